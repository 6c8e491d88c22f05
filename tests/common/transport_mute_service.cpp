// A service program that never listens: the client's connection attempts all
// fail. It ends by itself after 20 s in case nobody kills it.
#include "cosync.h"

int main()
{
    for (int step = 0; step < 200; ++step)
        msSleep(100);
    return 0;
}
