#include "cosync.h"

#include <sched.h>
#include <unistd.h>

void msSleep(unsigned int milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    usleep(static_cast<useconds_t>(milliseconds) * 1000u);
}
