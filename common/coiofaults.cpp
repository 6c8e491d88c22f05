#include "coiofaults.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "appsupport.h"

namespace {

std::atomic<bool> Armed{false};
std::mutex Guard;
int64_t Counted = 0;
int64_t FailAt = 0;
int Error = ENOSPC;
bool Lasting = false;
// With armAll: the one kind of call counted and the text its paths hold.
bool OneKind = false;
OsiIoCall Kind = OsiIoCall::Write;
std::string Part;
std::vector<OsiIoFaults::Call> Calls;
// With holdBefore: the kind of call held, the text its paths hold, and the
// test's hold; the thread that is inside the hold.
std::atomic<bool> Holding{false};
OsiIoCall HeldKind = OsiIoCall::Write;
std::string HeldPart;
OsiIoFaults::Hold HeldBy;
thread_local bool InHold = false;

// Runs the test's hold for a call of kind on path, when it asks for it.
void holdIfAsked(OsiIoCall kind, const char* path)
{
    if (!Holding.load(std::memory_order_relaxed) || InHold)
        return;
    const std::string named = path ? path : "";
    OsiIoFaults::Hold hold;
    {
        std::lock_guard<std::mutex> lock(Guard);
        if (kind == HeldKind && (HeldPart.empty() || named.find(HeldPart) != std::string::npos))
            hold = HeldBy;
    }
    if (!hold)
        return;
    InHold = true;
    hold(named);
    InHold = false;
}

} // namespace

void OsiIoFaults::arm(int64_t failAt, int error, bool lasting)
{
    std::lock_guard<std::mutex> hold(Guard);
    Counted = 0;
    FailAt = failAt;
    Error = error;
    Lasting = lasting;
    OneKind = false;
    Part.clear();
    Calls.clear();
    Armed.store(true, std::memory_order_release);
}

void OsiIoFaults::armAll(OsiIoCall kind, int error, const std::string& part)
{
    std::lock_guard<std::mutex> hold(Guard);
    Counted = 0;
    FailAt = 1;
    Error = error;
    Lasting = true;
    OneKind = true;
    Kind = kind;
    Part = part;
    Calls.clear();
    Armed.store(true, std::memory_order_release);
}

void OsiIoFaults::disarm()
{
    std::lock_guard<std::mutex> hold(Guard);
    Armed.store(false, std::memory_order_release);
    FailAt = 0;
}

void OsiIoFaults::holdBefore(OsiIoCall kind, const std::string& part, Hold hold)
{
    std::lock_guard<std::mutex> lock(Guard);
    HeldKind = kind;
    HeldPart = part;
    HeldBy = std::move(hold);
    Holding.store(bool(HeldBy), std::memory_order_release);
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
    holdIfAsked(kind, path);
    if (!Armed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> hold(Guard);
    if (!Armed.load(std::memory_order_relaxed))
        return false;
    // Locks are seen only by an arming for them, so that the sweeps over
    // the writes of a run count what they always counted.
    const bool counted = OneKind ? kind == Kind && (Part.empty() || (path && std::strstr(path, Part.c_str())))
                                 : kind != OsiIoCall::Lock;
    if (!counted)
        return false;
    Calls.push_back({kind, path ? path : "", position});
    ++Counted;
    if (FailAt < 1 || (Lasting ? Counted < FailAt : Counted != FailAt))
        return false;
    errno = Error;
    return true;
}

bool OsiIoFaults::failsOn(OsiIoCall kind, int descriptor)
{
    if (!Armed.load(std::memory_order_relaxed) && !Holding.load(std::memory_order_relaxed))
        return false;
    void* pool = osx_alloc_pool();
    char* path = nullptr;
    const bool failing = fails(kind, osx_get_descriptor_path(&path, descriptor) && path ? path : "");
    osx_free_pool(pool);
    return failing;
}
