// A toolkit timer that drops the ticks still queued when it was stopped, so
// an owner sees no timer event after Stop. GUI thread only.
#pragma once

#include <wx/timer.h>

class QMTimer : public wxTimer {
public:
    // Notifies itself (owner: the timer, id -1).
    QMTimer() = default;
    // Ticks arrive at the owner as timer events with the id.
    QMTimer(wxEvtHandler* owner, int id) : wxTimer(owner, id) {}
    ~QMTimer() override;

    // Period in milliseconds; active from a successful start until Stop.
    bool Start(int milliseconds = -1, bool oneShot = wxTIMER_CONTINUOUS) override;
    void Stop() override;
    // Sends the timer event only while active.
    void Notify() override;

    bool isActive() const { return active_; }

private:
    bool active_ = false;
};
