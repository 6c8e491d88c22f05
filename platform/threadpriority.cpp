/*
 * Moves the calling thread into first-in-first-out real-time scheduling or, for a priority below
 * 1, back to ordinary scheduling.
 */
#include "threadpriority.h"

#include <sched.h>
#include <sys/resource.h>

bool OsiSetThreadRealtime(int priority)
{
    sched_param param{};
    // On Linux, process id 0 is the calling thread.
    if (priority < 1)
        return sched_setscheduler(0, SCHED_OTHER, &param) == 0;
    param.sched_priority = priority;
    rlimit limit{};
    // Example: asking for 10 under a limit of 5 asks for 5; an unlimited or zero limit leaves 10.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0
        && limit.rlim_cur < rlim_t(param.sched_priority))
        param.sched_priority = int(limit.rlim_cur);
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}
