// A lock file held by another process, as the services hold the lock of a
// shared document while they write it.
#pragma once

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofilelock.h"

namespace qmtest {

// A child process that holds the lock of path for `ms` milliseconds; the
// call returns once the child holds it (-1 when it could not).
inline pid_t holdLock(const std::string& path, int ms)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        OsiFileLock lock;
        const bool held = lock.lock(path.c_str(), 5, 200);
        const char flag = held ? 1 : 0;
        (void)::write(ready[1], &flag, 1);
        ::usleep(useconds_t(ms) * 1000);
        lock.unlock();
        ::_exit(held ? 0 : 1);
    }
    char flag = 0;
    (void)::read(ready[0], &flag, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return flag == 1 ? child : -1;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int exitCode(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qmtest
