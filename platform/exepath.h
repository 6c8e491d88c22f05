// The path of the running executable, as the kernel knows it
// (/proc/self/exe), standing in for the application bundle's path.
#pragma once

#include <cstddef>

// Writes the absolute path of the executable, NUL-terminated, into buffer;
// false when it cannot be read or does not fit in size bytes.
bool osx_get_executable_path(char* buffer, size_t size);
