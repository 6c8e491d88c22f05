#include "qmsservicesupervisor.h"

#include <algorithm>
#include <utility>

bool QMsServiceSupervisor::mayRestart(Slot slot, int64_t nowMs)
{
    SlotState& state = slots_[slot];
    // The oldest of the last RestartsPerWindow ends within the minute before
    // this one makes this end one too many.
    const bool tooMany = nowMs - state.endsMs.front() <= RestartWindowMs;
    std::rotate(state.endsMs.begin(), state.endsMs.begin() + 1, state.endsMs.end());
    state.endsMs.back() = nowMs;
    return !tooMany;
}

void QMsServiceSupervisor::running(Slot slot)
{
    SlotState& state = slots_[slot];
    state.down = false;
    state.reason.clear();
}

void QMsServiceSupervisor::down(Slot slot, int64_t nowMs, std::string reason)
{
    SlotState& state = slots_[slot];
    state.down = true;
    state.downSinceMs = nowMs;
    state.reason = std::move(reason);
}

bool QMsServiceSupervisor::retryDue(Slot slot, int64_t nowMs) const
{
    const SlotState& state = slots_[slot];
    return state.down && nowMs - state.downSinceMs >= retryPauseMs_;
}
