// A lock file held by another process, as the services hold the lock of a
// shared document while they write it.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofilelock.h"
#include "qmtestfiles.h"

namespace qmtest {

// A child process that holds the lock of path for `ms` milliseconds; the
// call returns once the child holds it (-1 when it could not). The child
// exits with 0 when the file did not change while it held the lock (a writer
// that waits for the lock writes only after it), 2 when it changed, 1 when
// it got no lock.
inline pid_t holdLock(const std::string& path, int ms)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        OsiFileLock lock;
        const bool held = lock.lock(path.c_str(), 5, 200);
        const Bytes before = readBytes(path);
        const char flag = held ? 1 : 0;
        (void)::write(ready[1], &flag, 1);
        ::usleep(useconds_t(ms) * 1000);
        const bool unchanged = readBytes(path) == before;
        lock.unlock();
        ::_exit(!held ? 1 : unchanged ? 0 : 2);
    }
    char flag = 0;
    (void)::read(ready[0], &flag, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return flag == 1 ? child : -1;
}

// A child process that holds the lock of path until this object goes (then
// it is killed and collected), for tests that show what a service does while
// a living process holds a lock.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) : child_(holdLock(path, 3600 * 1000)) {}
    ~LockHolder()
    {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holds() const { return child_ > 0; }

private:
    pid_t child_;
};

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int exitCode(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qmtest
