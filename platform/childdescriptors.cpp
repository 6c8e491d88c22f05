/*
 * Marks every open descriptor from `lowest` upward close-on-exec, so a program started by exec
 * keeps only those below it; it makes one close_range call and, if that fails, sets the flag on
 * each descriptor in turn.
 */
#include "childdescriptors.h"

#include <climits>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void OsiCloseOnExecFrom(int lowest)
{
    if (lowest < 0)
        lowest = 0;
    // One call on kernels from 5.11; otherwise each possible descriptor below
    // the process's limit in turn.
    if (::syscall(SYS_close_range, unsigned(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit {};
    // Used when the limit cannot be read, is infinite or does not fit an int.
    int highest = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX)
        highest = int(limit.rlim_cur);
    for (int descriptor = lowest; descriptor < highest; ++descriptor) {
        const int flags = ::fcntl(descriptor, F_GETFD);
        // A negative result means no open descriptor has that number, so it is skipped.
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}
