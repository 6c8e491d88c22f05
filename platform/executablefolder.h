// The folder of the running program's executable file, standing in for the
// platform's executable-path query. A program's first argument cannot serve:
// it may be relative to a directory since left, a name found on the search
// path, or any text the starting process chose.
#pragma once

#include <string>

// The folder of the executable as the system resolved it (/proc/self/exe,
// symbolic links followed), ending with '/'; empty when it cannot be read.
std::string osx_get_executable_folder();
