// Small services that windows share: where a top-level window is and whether
// it is maximised or minimised (recorded, restored and stored in the
// settings), which keys are held down, a window's outermost ancestor and a
// wait cursor for a scope. GUI thread only.
#pragma once

#include <cstdint>
#include <map>

#include <wx/cursor.h>
#include <wx/event.h>

#include "guigeometry.h"

class GuiProfile;
class wxTopLevelWindow;
class wxWindow;

// The event that asks a window state to record its window.
wxDECLARE_EVENT(STATE_CHANGE_TYPE, wxCommandEvent);

// A top-level window's last normal extent (right and bottom inclusive, all 0
// for none) and its state: 0 normal, 1 maximised, 2 minimised. Derived from
// wxEvtHandler so that its recorder can be bound to the window's events; the
// binding goes away with this object.
class GuiWindowState : public wxEvtHandler {
public:
    enum : int32_t { Normal = 0, Maximised = 1, Minimised = 2 };

    GuiWindowState() = default;
    // Copies the extent, the state and the synchronised flag; the copy does
    // not track until it is synchronised itself.
    GuiWindowState(const GuiWindowState& other);
    GuiWindowState& operator=(const GuiWindowState& other);
    ~GuiWindowState() override = default;

    // Records the event's window: its state, and its extent when normal.
    void onStateChangeEvent(wxCommandEvent& event);
    // Queues a recording for after a move or resize has taken effect.
    void trackState(wxTopLevelWindow* window);
    // Applies the remembered extent and state to the window and starts
    // tracking it.
    void synchroniseState(wxTopLevelWindow* window);

    // Under prefix + "Extent" and prefix + "State" in the current group.
    void write(GuiProfile& profile, const char* prefix) const;
    void read(GuiProfile& profile, const char* prefix);

    const GuiRect& extent() const { return extent_; }
    int32_t state() const { return state_; }
    bool synchronised() const { return synchronised_; }
    bool tracking() const { return tracking_; }

private:
    GuiRect extent_;
    int32_t state_ = Normal;
    bool synchronised_ = false;
    bool tracking_ = false;
};

// Which keys are held down, fed from the application's event filter. The map
// is emptied when the application is activated or deactivated, so keys
// released while another application had the focus do not stay down.
class GuiKeyState {
public:
    virtual ~GuiKeyState() = default;

    void trackEvent(wxEvent& event);
    bool isKeyDown(int keyCode) const;

    static std::map<int, int> KeyDownMap;
};

// The outermost ancestor of a window (the window itself without a parent,
// none for a null window).
struct GuiTopmostWindow {
    explicit GuiTopmostWindow(wxWindow* window);
    wxWindow* window = nullptr;
};

// Shows the wait cursor on a window for the life of this object. The window
// must not be null and must outlive it.
class GuiShowBusyCursor {
public:
    explicit GuiShowBusyCursor(wxWindow* window);
    GuiShowBusyCursor(const GuiShowBusyCursor&) = delete;
    GuiShowBusyCursor& operator=(const GuiShowBusyCursor&) = delete;
    virtual ~GuiShowBusyCursor();

private:
    wxCursor saved_;
    wxWindow* window_;
};
