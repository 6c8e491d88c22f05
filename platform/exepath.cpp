/*
 * Reads the executable's path from /proc/self/exe, cuts it after its last slash for the folder,
 * and looks for programs on PATH as a shell does.
 */
#include "exepath.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <unistd.h>

bool osx_get_executable_path(char* buffer, size_t size)
{
    if (!buffer || size < 2)
        return false;
    // A result that fills the buffer may have been cut short.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1)
        return false;
    // readlink writes no terminator, so it is added here.
    buffer[n] = '\0';
    return true;
}

std::string osx_get_executable_folder()
{
    char path[PATH_MAX + 1];
    if (!osx_get_executable_path(path, sizeof path))
        return {};
    std::string folder(path);
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        return {};
    // Keeps the trailing slash: "/opt/app/bin/tool" gives "/opt/app/bin/".
    folder.erase(slash + 1);
    return folder;
}

bool osx_on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    if (!path || !program || !*program)
        return false;
    const std::string folders = path;
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        // An empty PATH entry means the current folder: "/usr/bin::/bin" also tries "./program".
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        if (access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}
