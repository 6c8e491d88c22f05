#include "executablefolder.h"

#include <climits>

#include <unistd.h>

std::string osx_get_executable_folder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // A result that fills the buffer may have been cut short.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof path))
        return {};
    std::string folder(path, static_cast<size_t>(length));
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        return {};
    folder.erase(slash + 1);
    return folder;
}
