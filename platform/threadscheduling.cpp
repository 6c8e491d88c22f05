/*
 * Moves the calling thread into first-in-first-out real-time scheduling, or back to ordinary
 * scheduling, with one call for each.
 */
#include "threadscheduling.h"

#include <sched.h>
#include <sys/resource.h>

bool osx_set_thread_realtime(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    rlimit limit{};
    // A lower positive soft limit replaces the priority, so 20 under a limit of 5 asks for 5; a
    // limit of 0 or unlimited leaves it as asked.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(param.sched_priority))
        param.sched_priority = int(limit.rlim_cur);
    // On Linux, process id 0 is the calling thread.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

bool osx_set_thread_ordinary()
{
    sched_param param{};
    return sched_setscheduler(0, SCHED_OTHER, &param) == 0;
}
