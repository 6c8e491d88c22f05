// The session engine's watch over its service programs: for each client slot
// how often its program was started again lately and whether the slot is
// down (its program could not be started, or ended too often), since when
// and why, and the times that rule restarts. The engine notices the ends and
// replaces the clients; this is the state it keeps about them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class QMsServiceSupervisor {
public:
    // The engine's client slots, in the order batch, open, player, render,
    // utilities.
    enum Slot : int32_t { BatchSlot, OpenSlot, PlayerSlot, RenderSlot, UtilitiesSlot, SlotCount };

    // Ends of a slot's program that are answered by a new start within any
    // RestartWindowMs (a sliding minute): one more end within the minute
    // leaves the slot down.
    static constexpr int32_t RestartsPerWindow = 3;
    static constexpr int64_t RestartWindowMs = 60000;
    // How long a down slot waits before a request of the user may try a
    // new start, ms.
    static constexpr int64_t DefaultRetryPauseMs = 10000;
    // A program that sends nothing, not even a heartbeat reply, for this
    // long is taken for hung, ms.
    static constexpr int32_t DefaultHeartbeatMs = 120000;
    // A new program that has not taken its connection this long after its
    // start (stopped between its listen and its accept, caught in a loop)
    // is killed, and its start counts as failed, ms.
    static constexpr int32_t DefaultStartWaitMs = 30000;

    // An end of the slot's program was noticed at nowMs (not earlier than
    // the ends before it): true when a new program may be started at once,
    // false when this end is the (RestartsPerWindow + 1)th within the
    // RestartWindowMs that ends at nowMs. Every end is counted.
    bool mayRestart(Slot slot, int64_t nowMs);
    // A program serves the slot.
    void running(Slot slot);
    // No program serves the slot from nowMs on, for the reason given (a
    // text that completes "QMRender is not running: ...").
    void down(Slot slot, int64_t nowMs, std::string reason);
    bool isDown(Slot slot) const { return slots_[slot].down; }
    const std::string& reason(Slot slot) const { return slots_[slot].reason; }
    // Whether a request of the user may try a new start of a down slot.
    bool retryDue(Slot slot, int64_t nowMs) const;

    void setRetryPause(int64_t milliseconds) { retryPauseMs_ = milliseconds; }
    int64_t retryPause() const { return retryPauseMs_; }
    // The heartbeat period of every slot, or of one slot alone (a test
    // that stops one program watches that one closely and leaves the idle
    // others the long period), ms.
    void setHeartbeat(int32_t milliseconds) { heartbeatMs_.fill(milliseconds); }
    void setHeartbeat(Slot slot, int32_t milliseconds) { heartbeatMs_[slot] = milliseconds; }
    int32_t heartbeat(Slot slot) const { return heartbeatMs_[slot]; }
    void setStartWait(int32_t milliseconds) { startWaitMs_ = milliseconds; }
    int32_t startWait() const { return startWaitMs_; }

private:
    static std::array<int32_t, SlotCount> filled(int32_t milliseconds)
    {
        std::array<int32_t, SlotCount> periods{};
        periods.fill(milliseconds);
        return periods;
    }
    struct SlotState {
        // The times of the last RestartsPerWindow ends, oldest first; the
        // ones never filled are far enough in the past to count for none.
        std::array<int64_t, RestartsPerWindow> endsMs;
        SlotState() { endsMs.fill(INT64_MIN / 2); }
        bool down = false;
        int64_t downSinceMs = 0;
        std::string reason;
    };
    std::array<SlotState, SlotCount> slots_{};
    int64_t retryPauseMs_ = DefaultRetryPauseMs;
    std::array<int32_t, SlotCount> heartbeatMs_ = filled(DefaultHeartbeatMs);
    int32_t startWaitMs_ = DefaultStartWaitMs;
};
