// A wake-up for one sleeping thread that any thread may give without waiting
// (a real-time one included): the sleeper sleeps until it is woken or its
// deadline passes, with no wake-up in between. Wakes given while it was
// awake are kept, as one, for its next sleep. Stands in for the platform's
// event object: an eventfd the sleeper waits on with a timeout.
#pragma once

#include <chrono>

class OsiWakeSignal {
public:
    OsiWakeSignal();
    OsiWakeSignal(const OsiWakeSignal&) = delete;
    OsiWakeSignal& operator=(const OsiWakeSignal&) = delete;
    ~OsiWakeSignal();

    // Any thread, never blocks: the sleeper's next (or current) sleep ends.
    void wake();
    // The sleeper: sleeps until a wake or deadline; true when woken (the
    // wake is taken). Without a descriptor (none could be made) it sleeps
    // to the deadline.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);

private:
    int descriptor_ = -1;
};
