#include "wakesignal.h"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

OsiWakeSignal::OsiWakeSignal() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

OsiWakeSignal::~OsiWakeSignal()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void OsiWakeSignal::wake()
{
    const uint64_t one = 1;
    // A full counter (never reached) already wakes the sleeper.
    while (descriptor_ >= 0 && ::write(descriptor_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool OsiWakeSignal::sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    if (descriptor_ < 0) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    for (;;) {
        // poll counts whole milliseconds: rounded up, so that the sleep never
        // ends before its deadline and is then taken again at once.
        const auto left = deadline - steady_clock::now();
        const int timeout = left <= steady_clock::duration::zero()
                                ? 0
                                : int(std::min<int64_t>(ceil<milliseconds>(left).count(), 1 << 30));
        pollfd wait{descriptor_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        uint64_t count = 0;
        // Taking the counter clears it: the wakes given so far count as one.
        return ::read(descriptor_, &count, sizeof count) == ssize_t(sizeof count);
    }
}
