#include "exepath.h"

#include <unistd.h>

bool osx_get_executable_path(char* buffer, size_t size)
{
    if (!buffer || size < 2)
        return false;
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1)
        return false;
    buffer[n] = '\0';
    return true;
}
