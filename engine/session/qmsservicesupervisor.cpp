#include "qmsservicesupervisor.h"

#include <utility>

bool QMsServiceSupervisor::mayRestart(Slot slot, int64_t nowMs)
{
    SlotState& state = slots_[slot];
    if (nowMs - state.windowStartMs > RestartWindowMs) {
        state.windowStartMs = nowMs;
        state.restarts = 0;
    }
    if (state.restarts >= RestartsPerWindow)
        return false;
    ++state.restarts;
    return true;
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
