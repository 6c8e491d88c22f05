// The path and folder of the running executable, as the kernel knows it
// (/proc/self/exe), standing in for the platform's executable-path query and
// the application bundle's path. A program's first argument cannot serve: it
// may be relative to a directory since left, a name found on the search path,
// or any text the starting process chose.
#pragma once

#include <cstddef>
#include <string>

// Writes the absolute path of the executable, NUL-terminated, into buffer;
// false when it cannot be read or does not fit in size bytes.
bool osx_get_executable_path(char* buffer, size_t size);

// The folder of the executable (symbolic links followed), ending with '/';
// empty when it cannot be read.
std::string osx_get_executable_folder();

// Whether an executable of that name is found in a folder of PATH.
bool osx_on_path(const char* program);
