/*
 * Checks how GuiWindowState records a top-level window's extent and state through trackState and
 * puts them back on a window through synchroniseState, and how copies, assignment and a GuiProfile
 * carry them. trackState records nothing until synchroniseState has turned tracking on, and its
 * record arrives only once events are pumped, so every trackState here is followed by
 * qmPumpEvents. Extents keep inclusive edges, right being left plus width minus one. GuiKeyState,
 * GuiTopmostWindow and GuiShowBusyCursor are checked at the end.
 */
#include "qmguitest.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include "guiprofile.h"
#include "guiwindowstate.h"

namespace {

// A frame whose maximised and minimised states are kept by the frame itself,
// since the test server runs without a window manager to grant them; it
// logs the order of the calls a restore makes.
class StatefulFrame : public wxFrame {
public:
    StatefulFrame() : wxFrame(nullptr, wxID_ANY, "State", wxPoint(10, 10), wxSize(200, 150)) {}
    bool IsMaximized() const override { return maximised; }
    bool IsIconized() const override { return iconised; }
    void Maximize(bool on) override
    {
        maximised = on;
        calls.push_back(on ? "maximise" : "unmaximise");
    }
    void Iconize(bool on) override
    {
        iconised = on;
        calls.push_back(on ? "iconise" : "restore");
    }
    bool maximised = false;
    bool iconised = false;
    std::vector<std::string> calls;

protected:
    // Each SetSize reaches DoSetSize in wxWidgets, so logging "size" here shows where a restore
    // sizes the window between its Maximize and Iconize calls.
    void DoSetSize(int x, int y, int width, int height, int flags) override
    {
        calls.push_back("size");
        wxFrame::DoSetSize(x, y, width, height, flags);
    }
};

// GuiRect has no comparison of its own here, so all four edges are compared one by one.
bool extentIs(const GuiRect& r, int left, int top, int right, int bottom)
{
    return r.left == left && r.top == top && r.right == right && r.bottom == bottom;
}

TEST(GuiWindowState, RecordsAndRestoresTheExtentOfARealWindow)
{
    GuiWindowState state;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Render jobs");
    new wxButton(new wxPanel(frame), wxID_ANY, "Kill job");
    frame->SetSize(100, 50, 400, 300);
    frame->Show();
    qmPumpEvents();

    state.trackState(frame);  // not synchronised yet: nothing is queued
    qmPumpEvents();
    EXPECT_TRUE(extentIs(state.extent(), 0, 0, 0, 0));

    state.synchroniseState(frame);  // an empty extent moves nothing
    // Even with nothing recorded, the first synchroniseState turns tracking on, so the next
    // trackState queues a record.
    EXPECT_TRUE(state.tracking());
    state.trackState(frame);
    qmPumpEvents();
    // From position (100, 50) and size 400x300: right = 100 + 400 - 1 = 499 and bottom = 50 + 300
    // - 1 = 349.
    EXPECT_TRUE(extentIs(state.extent(), 100, 50, 499, 349));
    EXPECT_EQ(state.state(), GuiWindowState::Normal);
    qmScreenshot(frame, "window_state_recorded");

    // Recording and restoring again and again keeps the same place.
    for (int round = 0; round < 3; ++round) {
        // Each round starts the frame at (0, 0) with 120x90, so a match below can only come from
        // the restore.
        auto* again = new wxFrame(nullptr, wxID_ANY, "Render jobs", wxPoint(0, 0), wxSize(120, 90));
        again->Show();
        state.synchroniseState(again);
        qmPumpEvents();
        // The restore is checked after pumping, and it must give back exactly the recorded extent
        // in every round, with no drift.
        EXPECT_EQ(again->GetScreenPosition(), wxPoint(100, 50)) << round;
        EXPECT_EQ(again->GetSize(), wxSize(400, 300)) << round;
        state.trackState(again);
        qmPumpEvents();
        EXPECT_TRUE(extentIs(state.extent(), 100, 50, 499, 349)) << round;
        again->Destroy();
        qmPumpEvents();
    }

    // Events about windows that are not top-level are ignored.
    wxCommandEvent aboutPanel(STATE_CHANGE_TYPE, 0);
    // The frame's first child is the panel, which is not top-level.
    aboutPanel.SetEventObject(frame->GetChildren().GetFirst()->GetData());
    frame->SetSize(300, 300, 200, 100);
    // Called directly with the event, the state keeps its old extent even though the frame has
    // just been moved to (300, 300).
    state.onStateChangeEvent(aboutPanel);
    EXPECT_TRUE(extentIs(state.extent(), 100, 50, 499, 349));

    // Hidden windows queue nothing.
    frame->Hide();
    // The move to (300, 300) is still not recorded, because a hidden window queues nothing.
    state.trackState(frame);
    qmPumpEvents();
    EXPECT_TRUE(extentIs(state.extent(), 100, 50, 499, 349));
    frame->Destroy();
    qmPumpEvents();
}

TEST(GuiWindowState, MaximisedKeepsTheNormalExtentAndRestoresInOrder)
{
    auto* frame = new StatefulFrame;
    frame->Show();
    GuiWindowState state;
    // The extent is still empty here, so this only turns tracking on and leaves the frame where it
    // is.
    state.synchroniseState(frame);
    frame->SetSize(30, 40, 300, 200);
    state.trackState(frame);
    qmPumpEvents();
    // 30 + 300 - 1 = 329 and 40 + 200 - 1 = 239.
    EXPECT_TRUE(extentIs(state.extent(), 30, 40, 329, 239));

    // StatefulFrame::Maximize only sets its flag, so the size stays put and the recorded extent
    // remains the normal one.
    frame->Maximize(true);
    state.trackState(frame);
    qmPumpEvents();
    EXPECT_EQ(state.state(), GuiWindowState::Maximised);
    EXPECT_TRUE(extentIs(state.extent(), 30, 40, 329, 239));
    frame->Maximize(false);
    frame->Iconize(true);
    state.trackState(frame);
    qmPumpEvents();
    EXPECT_EQ(state.state(), GuiWindowState::Minimised);

    // A copy keeps extent and state but tracks only once synchronised.
    GuiWindowState copy(state);
    // A copy keeps the synchronised flag but starts with tracking off.
    EXPECT_TRUE(copy.synchronised());
    EXPECT_FALSE(copy.tracking());
    auto* other = new StatefulFrame;
    // The target starts maximised, so the restore has to take that state off before it sizes the
    // window.
    other->maximised = true;
    other->Show();
    // Clears whatever was logged before, so only the restore's calls are compared.
    other->calls.clear();
    GuiWindowState assigned;
    assigned = state;
    EXPECT_EQ(assigned.state(), GuiWindowState::Minimised);
    EXPECT_FALSE(assigned.tracking());
    copy.synchroniseState(other);
    // First unmaximise, then size to the normal extent, then iconise, because the recorded state
    // is Minimised.
    std::vector<std::string> expected = {"unmaximise", "size", "iconise"};
    EXPECT_EQ(other->calls, expected);
    other->Destroy();
    frame->Destroy();
    qmPumpEvents();
}

TEST(GuiWindowState, StoredInTheProfile)
{
    std::string pattern = ::testing::TempDir() + "guiwindowXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string path = pattern + "/settings.ini";
    auto* frame = new StatefulFrame;
    frame->Show();
    GuiWindowState state;
    state.synchroniseState(frame);
    frame->SetSize(5, 6, 70, 80);
    frame->Maximize(true);
    // Maximize(true) has set the flag, so clearing it by hand makes the first trackState record
    // the normal extent.
    frame->maximised = false;
    state.trackState(frame);
    qmPumpEvents();
    // With the flag set again, the second record changes only the state to Maximised and keeps the
    // extent.
    frame->maximised = true;
    state.trackState(frame);
    qmPumpEvents();
    {
        GuiProfile profile(path.c_str(), "RenderJobs");
        // The profile is destroyed at the end of this block, which writes its file so that the
        // second profile can read it.
        state.write(profile, "Dialog");
    }
    GuiProfile profile(path.c_str(), "RenderJobs");
    GuiWindowState restored;
    restored.read(profile, "Dialog");
    // 5 + 70 - 1 = 74 and 6 + 80 - 1 = 85.
    EXPECT_TRUE(extentIs(restored.extent(), 5, 6, 74, 85));
    EXPECT_EQ(restored.state(), GuiWindowState::Maximised);
    string_ext<char> text;
    ASSERT_TRUE(profile.readData("DialogExtent", text));
    // write stores the extent under the given prefix with "Extent" appended, as four
    // comma-separated inclusive edges.
    EXPECT_EQ(text, "5,6,74,85");
    frame->Destroy();
    qmPumpEvents();
    std::system(("rm -rf '" + pattern + "'").c_str());
}

TEST(GuiKeyState, KeysFollowDownUpAndApplicationActivation)
{
    GuiKeyState keys;
    // KeyDownMap is reached through the class, so it is shared by all GuiKeyState objects and is
    // cleared here so the test starts with no keys down.
    GuiKeyState::KeyDownMap.clear();
    wxKeyEvent down(wxEVT_KEY_DOWN);
    down.m_keyCode = WXK_SHIFT;
    wxKeyEvent up(wxEVT_KEY_UP);
    up.m_keyCode = WXK_SHIFT;
    wxKeyEvent character(wxEVT_CHAR);
    character.m_keyCode = 'A';
    keys.trackEvent(down);
    EXPECT_TRUE(keys.isKeyDown(WXK_SHIFT));
    keys.trackEvent(character);
    // A character event does not mark its key as down; only key-down events do.
    EXPECT_FALSE(keys.isKeyDown('A'));
    keys.trackEvent(up);
    EXPECT_FALSE(keys.isKeyDown(WXK_SHIFT));
    keys.trackEvent(down);
    wxActivateEvent deactivated(wxEVT_ACTIVATE_APP, false);
    // Losing application activation clears the Shift that the second key-down left held.
    keys.trackEvent(deactivated);
    EXPECT_FALSE(keys.isKeyDown(WXK_SHIFT));
}

TEST(GuiWindows, TopmostAncestorAndBusyCursor)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Top");
    auto* panel = new wxPanel(frame);
    auto* button = new wxButton(panel, wxID_ANY, "Deep");
    // The button sits two levels deep, yet GuiTopmostWindow climbs all the way to the frame; a
    // frame gives itself and null gives null.
    EXPECT_EQ(GuiTopmostWindow(button).window, frame);
    EXPECT_EQ(GuiTopmostWindow(frame).window, frame);
    EXPECT_EQ(GuiTopmostWindow(nullptr).window, nullptr);

    wxCursor before = panel->GetCursor();
    {
        // The hourglass stays on the panel only for the guard's lifetime, and the cursor from
        // before comes back when the guard is destroyed.
        GuiShowBusyCursor busy(panel);
        EXPECT_TRUE(panel->GetCursor().IsSameAs(*wxHOURGLASS_CURSOR));
    }
    EXPECT_TRUE(panel->GetCursor().IsSameAs(before));
    frame->Destroy();
    qmPumpEvents();
}

}  // namespace
