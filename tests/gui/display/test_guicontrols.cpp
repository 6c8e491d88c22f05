/*
 * Tests that a state manager's records drive a checkbox, a button, toolbar tools and menu items,
 * that each invoke overload of a record checks its target, and that a child-window search returns
 * the first window with an identifier. buildWindow makes a frame holding every kind of target, and
 * Window::apply hands each record to the toolbar, the menu bar and the child window with the
 * record's identifier. A test must set Window::children before the manager's first record arrives,
 * then call synchronise to apply the initial rows and invokeTransition to apply a transition.
 */
#include "qmguitest.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include "guistate.h"

namespace {

// Identifiers shared by the rows, controls, tools and menu items; no window, tool or item is made
// with Missing.
enum : int32_t { Loop = 10, Record = 11, Play = 20, Stop = 21, MenuLoop = 30, MenuOpen = 31, Missing = 99 };

// Judged by the test's expectations, the three flags after the identifier act as shown, enabled
// and checked: Loop is shown but disabled, Record is hidden, Stop is disabled and Play is enabled.
const GuiStateTransitionAction Initial[] = {
    {Loop, 1, 0, 0}, {Record, 0, 1, 0}, {Play, 1, 1, 0}, {Stop, 1, 0, 0},
    {MenuLoop, 1, 1, 0}, {MenuOpen, 1, 1, 0}, {Missing, 1, 1, 1},
};
const GuiStateValueData Values[] = {{1, 0}};
// Rows of transition 1; GuiStateUnchanged keeps whatever the initial rows set, so Stop stays shown
// and is only enabled.
const GuiStateTransitionAction StartPlaying[] = {
    {Loop, GuiStateTrue, GuiStateTrue, GuiStateTrue},
    {Record, GuiStateTrue, GuiStateUnchanged, GuiStateUnchanged},
    {Play, GuiStateUnchanged, GuiStateFalse, GuiStateTrue},
    {Stop, GuiStateUnchanged, GuiStateTrue, GuiStateUnchanged},
    {MenuLoop, GuiStateUnchanged, GuiStateUnchanged, GuiStateTrue},
    {MenuOpen, GuiStateUnchanged, GuiStateFalse, GuiStateTrue},
    {Missing, GuiStateUnchanged, GuiStateFalse, GuiStateTrue},
};

// A panel that counts its layouts, to see when a record lays out a parent.
class CountingPanel : public wxPanel {
public:
    explicit CountingPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {}
    // Counts before delegating, so a test can compare the count taken before a record with the
    // count after it.
    bool Layout() override
    {
        ++layouts;
        return wxPanel::Layout();
    }
    int layouts = 0;
};

// The player's way of applying records: find the control of the command and
// hand the record to the matching overload.
struct Window {
    wxFrame* frame;
    CountingPanel* panel;
    wxCheckBox* loop;
    wxButton* record;
    wxToolBar* toolBar;
    wxMenuBar* menuBar;
    GuiFindChildWindow* children = nullptr;
    int records = 0;

    // Each record goes to the toolbar and the menu bar unconditionally, since tools and menu items
    // are not child windows.
    static bool apply(void* user, void* data)
    {
        auto* self = static_cast<Window*>(user);
        auto* set = static_cast<GuiStateSet*>(data);
        ++self->records;
        set->invoke(self->toolBar);
        set->invoke(self->menuBar);
        // find yields null for identifiers that only tools, menu items or Missing carry, so the
        // wxWindow overload must accept null.
        wxWindow* window = self->children->find(set->stateId);
        // The cast picks the checkbox overload, which can set the check state as well as enabled
        // and shown.
        if (auto* check = dynamic_cast<wxCheckBox*>(window))
            set->invoke(check);
        else
            set->invoke(window);
        return false;
    }
};

// The frame owns every control, tool and menu, so a caller releases everything with
// frame->Destroy(); children is left null for the caller to set.
Window buildWindow()
{
    Window w;
    w.frame = new wxFrame(nullptr, wxID_ANY, "State rules", wxPoint(40, 40), wxSize(420, 220));
    w.toolBar = w.frame->CreateToolBar(wxTB_HORIZONTAL | wxTB_TEXT | wxTB_NOICONS);
    w.toolBar->AddCheckTool(Play, "Play", wxNullBitmap);
    w.toolBar->AddTool(Stop, "Stop", wxNullBitmap);
    w.toolBar->Realize();
    auto* menu = new wxMenu;
    menu->AppendCheckItem(MenuLoop, "Loop");
    menu->Append(MenuOpen, "Open...");
    w.menuBar = new wxMenuBar;
    w.menuBar->Append(menu, "Player");
    w.frame->SetMenuBar(w.menuBar);
    w.panel = new CountingPanel(w.frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    w.loop = new wxCheckBox(w.panel, Loop, "Loop playback");
    w.record = new wxButton(w.panel, Record, "Record As...");
    sizer->Add(new wxStaticText(w.panel, wxID_ANY, "Controls driven by state transitions"), 0, wxALL, 6);
    sizer->Add(w.loop, 0, wxALL, 6);
    sizer->Add(w.record, 0, wxALL, 6);
    w.panel->SetSizer(sizer);
    w.frame->Show();
    return w;
}

// The manager gets 7 initial rows and 1 value entry, matching the array sizes.
TEST(GuiStateSet, TransitionsDriveControlsToolsAndMenus)
{
    Window w = buildWindow();
    GuiFindChildWindow children(w.frame);
    w.children = &children;
    auto* manager = new GuiStateManager(Initial, 7, Values, 1);
    manager->registerStateTransition(1, StartPlaying, 7, nullptr);
    GuiStateSetCallbackInstance observer(&Window::apply, &w);
    manager->registerCallback(observer);

    manager->synchronise();
    qmPumpEvents();
    qmScreenshot(w.frame, "state_rules_initial");
    EXPECT_FALSE(w.loop->IsEnabled());
    EXPECT_FALSE(w.record->IsShown());
    EXPECT_FALSE(w.toolBar->GetToolEnabled(Stop));
    EXPECT_TRUE(w.toolBar->GetToolEnabled(Play));

    // Taken after the initial records, so only a layout caused by showing Record counts.
    int layoutsBefore = w.panel->layouts;
    manager->invokeTransition(1);
    qmPumpEvents();
    qmScreenshot(w.frame, "state_rules_playing");
    EXPECT_TRUE(w.loop->IsEnabled());
    EXPECT_TRUE(w.loop->GetValue());
    EXPECT_TRUE(w.record->IsShown());
    EXPECT_GT(w.panel->layouts, layoutsBefore);  // shown: the parent is laid out
    EXPECT_TRUE(w.toolBar->GetToolState(Play));
    EXPECT_FALSE(w.toolBar->GetToolEnabled(Play));
    EXPECT_TRUE(w.toolBar->GetToolEnabled(Stop));
    EXPECT_TRUE(w.menuBar->IsChecked(MenuLoop));
    EXPECT_FALSE(w.menuBar->IsEnabled(MenuOpen));  // a normal item is only disabled
    // synchronise sends one record per initial row and the transition one per row, 7 each.
    EXPECT_EQ(w.records, 7 + 7);  // the missing command still reaches the observer

    // Showing what is shown already lays out nothing.
    layoutsBefore = w.panel->layouts;
    // A record built by hand, with only visibility set, is invoked directly on the button that the
    // transition already showed.
    GuiStateSet show;
    show.stateId = Record;
    show.setVisible = show.visible = true;
    EXPECT_TRUE(show.invoke(static_cast<wxWindow*>(w.record)));
    EXPECT_EQ(w.panel->layouts, layoutsBefore);

    // The manager is reference counted and released rather than deleted.
    manager->removeReference();
    w.frame->Destroy();
    qmPumpEvents();
}

// Missing matches none of the targets, so only overloads that skip or ignore the identifier can
// change anything.
TEST(GuiStateSet, OverloadsCheckTheirTarget)
{
    Window w = buildWindow();
    GuiStateSet set;
    set.stateId = Missing;
    set.setChecked = set.checked = true;
    set.setEnabled = true;
    set.enabled = false;
    EXPECT_FALSE(set.invoke(static_cast<wxWindow*>(nullptr)));
    EXPECT_FALSE(set.invoke(static_cast<wxToolBar*>(nullptr)));
    EXPECT_FALSE(set.invoke(static_cast<wxMenu*>(nullptr)));
    EXPECT_FALSE(set.invoke(w.loop));          // another identifier: untouched
    EXPECT_TRUE(w.loop->IsEnabled());
    EXPECT_TRUE(set.invoke(w.toolBar));         // no such tool: nothing, but true
    EXPECT_TRUE(set.invoke(w.menuBar));
    EXPECT_TRUE(set.invoke(w.menuBar->GetMenu(0)));
    // invokeEnableOrShow applies the record without comparing identifiers, so the enabled=false
    // set above disables the checkbox.
    set.invokeEnableOrShow(w.loop);             // no identifier test
    EXPECT_FALSE(w.loop->IsEnabled());
    w.frame->Destroy();
    qmPumpEvents();
}

// first->GetParent() is panel, so inner and its nested button sit under panel, between the two
// buttons with identifier 42.
TEST(GuiFindChildWindow, FirstWindowOfAnIdentifierWins)
{
    auto* frame = new wxFrame(nullptr, 500, "Find");
    auto* panel = new wxPanel(frame, wxID_ANY);
    auto* first = new wxButton(panel, 42, "first");
    auto* inner = new wxPanel(first->GetParent(), 43);
    new wxButton(inner, 44, "nested");
    new wxButton(panel, 42, "second");
    GuiFindChildWindow children(frame);
    EXPECT_EQ(children.find(42), first);
    // The frame's own identifier is found too, so the search includes its root.
    EXPECT_EQ(children.find(500), frame);
    EXPECT_NE(children.find(44), nullptr);
    EXPECT_EQ(children.find(wxID_ANY), nullptr);
    EXPECT_EQ(GuiFindChildWindow(nullptr).find(42), nullptr);
    frame->Destroy();
    qmPumpEvents();
}

}  // namespace
