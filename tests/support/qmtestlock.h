// A lock file held by another process, as the services hold the lock of a
// shared document while they write it; writers' temporaries as a living
// writer holds them and as a killed one leaves them.
#pragma once

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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

// Runs take in a child process, which is then killed (SIGKILL) and
// collected, with whatever take left held or half written: a lock file, a
// writer's temporary. Whether take answered true there.
inline bool killedAfter(const std::function<bool()>& take)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        const char ok = take() ? 1 : 0;
        (void)::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    char ok = 0;
    const bool told = child != -1 && ::read(ready[0], &ok, 1) == 1;
    if (child != -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    return told && ok == 1;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int exitCode(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether path is a writer's temporary of this process that its writer
// holds: this process's id in its name (<name>.qmtmp<pid>-XXXXXX<extension>)
// and its kernel lock taken.
inline bool isHeldTemporaryOfThisProcess(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    if (!std::regex_search(name, std::regex("\\.qmtmp" + std::to_string(::getpid()) + "-[A-Za-z0-9]{6}(\\.|$)")))
        return false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor == -1)
        return false;
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

// The temporaries of this process in folder, by their paths.
inline std::vector<std::string> temporariesOfThisProcess(const std::string& folder)
{
    std::vector<std::string> found;
    const std::string marker = ".qmtmp" + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(marker) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// The id of a process that has ended.
inline pid_t endedProcessId()
{
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    return ended;
}

// Makes path look two minutes old, as what a writer killed a while ago left.
inline void ageTwoMinutes(const std::string& path)
{
    const timespec twoMinutesAgo{std::time(nullptr) - 120, 0};
    const timespec times[2] = {twoMinutesAgo, twoMinutesAgo};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Leaves in folder what a writer killed a while ago leaves: the temporary
// <name>.qmtmp<pid>-Killed<extension> of a process that has ended, two
// minutes old; answers its path.
inline std::string leftTemporaryOfAKilledWriter(const std::string& folder, const std::string& name,
                                                const std::string& extension)
{
    const std::string path =
        folder + "/" + name + ".qmtmp" + std::to_string(endedProcessId()) + "-Killed" + extension;
    writeBytes(path, Bytes{'h', 'a', 'l', 'f'});
    ageTwoMinutes(path);
    return path;
}

} // namespace qmtest
