// Real-time scheduling as the audio tests see it: whether the system lets
// this process have it, the scheduling policy of the calling thread, and a
// function run in a child process whose capability to raise priorities
// beyond its limit is dropped.
#pragma once

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qmtest {

// The calling thread's policy without the reset-on-fork flag.
inline int schedulingPolicy()
{
    return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

// What a child process running fn wrote on its standard output and error,
// and its exit status (-1 when it did not exit).
struct ChildRun {
    int status = -1;
    std::string output;
};

// Runs fn (answering an exit status) in a child process. With
// withoutPrivilege the child first drops the capability that lets it raise
// its priority beyond its limit, and its real-time priority limit is 0.
template <class Fn>
ChildRun runInChild(Fn fn, bool withoutPrivilege)
{
    ChildRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        if (withoutPrivilege) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            const unsigned word = CAP_SYS_NICE / 32, bit = 1u << (CAP_SYS_NICE % 32);
            if (::syscall(SYS_capget, &header, data) != 0)
                ::_exit(100);
            data[word].effective &= ~bit;
            data[word].permitted &= ~bit;
            data[word].inheritable &= ~bit;
            const rlimit none{0, 0};
            if (::syscall(SYS_capset, &header, data) != 0 || ::setrlimit(RLIMIT_RTPRIO, &none) != 0)
                ::_exit(101);
        }
        ::_exit(fn());
    }
    ::close(pipeFds[1]);
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// Whether the system gives this process real-time scheduling: a child
// process asks for it.
inline bool realtimeAllowed()
{
    return runInChild(
               [] {
                   sched_param param{};
                   param.sched_priority = 1;
                   return sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1;
               },
               false)
               .status == 0;
}

} // namespace qmtest
