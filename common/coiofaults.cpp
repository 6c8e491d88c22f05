#include "coiofaults.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> Armed{false};
std::mutex Guard;
int64_t Counted = 0;
int64_t FailAt = 0;
int Error = ENOSPC;
bool Lasting = false;
std::vector<OsiIoFaults::Call> Calls;

} // namespace

void OsiIoFaults::arm(int64_t failAt, int error, bool lasting)
{
    std::lock_guard<std::mutex> hold(Guard);
    Counted = 0;
    FailAt = failAt;
    Error = error;
    Lasting = lasting;
    Calls.clear();
    Armed.store(true, std::memory_order_release);
}

void OsiIoFaults::disarm()
{
    std::lock_guard<std::mutex> hold(Guard);
    Armed.store(false, std::memory_order_release);
    FailAt = 0;
}

int64_t OsiIoFaults::count()
{
    std::lock_guard<std::mutex> hold(Guard);
    return Counted;
}

std::vector<OsiIoFaults::Call> OsiIoFaults::trace()
{
    std::lock_guard<std::mutex> hold(Guard);
    return Calls;
}

bool OsiIoFaults::fails(OsiIoCall kind, const char* path, int64_t position)
{
    if (!Armed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> hold(Guard);
    if (!Armed.load(std::memory_order_relaxed))
        return false;
    Calls.push_back({kind, path ? path : "", position});
    ++Counted;
    if (FailAt < 1 || (Lasting ? Counted < FailAt : Counted != FailAt))
        return false;
    errno = Error;
    return true;
}
