/*
 * Records a top-level window's placement through a queued STATE_CHANGE_TYPE event and restores it;
 * it also tracks held keys, finds a window's topmost ancestor and shows a wait cursor for a scope.
 * A GuiWindowState ignores trackState until synchroniseState has applied the remembered extent and
 * state, bound onStateChangeEvent and switched tracking on. After that, each trackState queues an
 * event whose handler records the window later. read and write move the extent and state through
 * the profile under a prefix.
 */
#include "guiwindowstate.h"

#include <string>

#include <wx/toplevel.h>

#include "guiprofile.h"

wxDEFINE_EVENT(STATE_CHANGE_TYPE, wxCommandEvent);

// ---- window state ----

GuiWindowState::GuiWindowState(const GuiWindowState& other)
    : wxEvtHandler(), extent_(other.extent_), state_(other.state_),
      synchronised_(other.synchronised_)
{
}

// Leaves this object's tracking flag and event binding as they are.
GuiWindowState& GuiWindowState::operator=(const GuiWindowState& other)
{
    extent_ = other.extent_;
    state_ = other.state_;
    synchronised_ = other.synchronised_;
    return *this;
}

void GuiWindowState::onStateChangeEvent(wxCommandEvent& event)
{
    if (!tracking_)
        return;
    auto* window = dynamic_cast<wxTopLevelWindow*>(event.GetEventObject());
    if (!window)
        return;
    // The extent is taken only in the normal state, so maximised or minimised geometry never
    // replaces the extent restored later; for example, position (10,20) and size 300x200 give
    // {10,20,309,219}.
    if (window->IsMaximized()) {
        state_ = Maximised;
    } else if (window->IsIconized()) {
        state_ = Minimised;
    } else {
        state_ = Normal;
        wxPoint position = window->GetScreenPosition();
        wxSize size = window->GetSize();
        extent_ = {position.x, position.y, position.x + size.x - 1, position.y + size.y - 1};
    }
}

void GuiWindowState::trackState(wxTopLevelWindow* window)
{
    if (!window || !tracking_ || !window->IsShown() || !synchronised_)
        return;
    wxCommandEvent event(STATE_CHANGE_TYPE, 0);
    event.SetEventObject(window);
    window->GetEventHandler()->AddPendingEvent(event);
}

void GuiWindowState::synchroniseState(wxTopLevelWindow* window)
{
    if (!window)
        return;
    // Leaving the maximised or minimised state first lets SetSize act on the normal geometry
    // before the saved state is applied again.
    if (window->IsMaximized())
        window->Maximize(false);
    else if (window->IsIconized())
        window->Iconize(false);
    if (extent_.right > extent_.left && extent_.bottom > extent_.top)
        window->SetSize(extent_.left, extent_.top, extent_.right - extent_.left + 1,
                        extent_.bottom - extent_.top + 1);
    if (state_ == Minimised)
        window->Iconize(true);
    else if (state_ == Maximised)
        window->Maximize(true);
    // Bound once, however often the state is synchronised.
    window->Unbind(STATE_CHANGE_TYPE, &GuiWindowState::onStateChangeEvent, this);
    window->Bind(STATE_CHANGE_TYPE, &GuiWindowState::onStateChangeEvent, this);
    synchronised_ = true;
    tracking_ = true;
}

void GuiWindowState::write(GuiProfile& profile, const char* prefix) const
{
    std::string base = prefix ? prefix : "";
    profile.write(extent_, (base + "Extent").c_str());
    profile.write(state_, (base + "State").c_str());
}

void GuiWindowState::read(GuiProfile& profile, const char* prefix)
{
    std::string base = prefix ? prefix : "";
    // The current values serve as defaults, so a missing key leaves them unchanged.
    GuiRect extent = extent_;
    int32_t state = state_;
    profile.read(extent_, (base + "Extent").c_str(), extent);
    profile.read(state_, (base + "State").c_str(), state);
}

// ---- keys ----

std::map<int, int> GuiKeyState::KeyDownMap;

void GuiKeyState::trackEvent(wxEvent& event)
{
    wxEventType type = event.GetEventType();
    if (type == wxEVT_KEY_DOWN)
        KeyDownMap[static_cast<wxKeyEvent&>(event).GetKeyCode()] = 1;
    else if (type == wxEVT_KEY_UP)
        KeyDownMap[static_cast<wxKeyEvent&>(event).GetKeyCode()] = 0;
    else if (type == wxEVT_ACTIVATE_APP)
        KeyDownMap.clear();
}

bool GuiKeyState::isKeyDown(int keyCode) const
{
    auto it = KeyDownMap.find(keyCode);
    // Keys never seen answer false.
    return it != KeyDownMap.end() && it->second == 1;
}

// ---- windows ----

GuiTopmostWindow::GuiTopmostWindow(wxWindow* w) : window(w)
{
    while (window && window->GetParent())
        window = window->GetParent();
}

// The previous cursor is saved here and restored by the destructor.
GuiShowBusyCursor::GuiShowBusyCursor(wxWindow* window) : saved_(window->GetCursor()), window_(window)
{
    window_->SetCursor(*wxHOURGLASS_CURSOR);
}

GuiShowBusyCursor::~GuiShowBusyCursor() { window_->SetCursor(saved_); }
