// Threads, semaphores, mutexes, spin locks and sleeping.
#pragma once

// Sleeps the given milliseconds; 0 gives up the processor once.
void msSleep(unsigned int milliseconds);
