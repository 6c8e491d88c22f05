// The main window's construction: members, menus, accelerators, toolbar,
// controls and their layout, event table, the state rules of its commands,
// the session engine, the hidden render-jobs window, the poll timer, and its
// destruction.
#include <algorithm>
#include <tuple>
#include <utility>

#include <wx/accel.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/settings.h>
#include <wx/toolbar.h>

#include "guibitmap.h"
#include "guihelp.h"
#include "guiprofile.h"
#include "guiwindowstate.h"
#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmplayerglobals.h"
#include "qmresources.h"
#include "qmsplashscreen.h"
#include "qmtasksdlg.h"
#include "qmtimer.h"

namespace {

using F = QMPlayerFrame;
// Rows in the tables below have four columns, and U in a column leaves that value as an earlier
// row set it. Most transitions write only the third column of a command's row. The Air, Dynamics
// and EQ on/off transitions write only the fourth.
constexpr int U = GuiStateUnchanged;

// The starting row of each command. Only IdOpen, wxID_EXIT, wxID_PREFERENCES, IdHelpContents, 1001
// and wxID_ABOUT have 1 in the third column here; every other command starts at 0 until a session
// transition raises it.
const GuiStateTransitionAction pInitialAppState[] = {
    {F::IdOpen, 1, 1, 0},          {F::IdClose, 1, 0, 0},       {F::IdFileRecordAs, 1, 0, 0},
    {wxID_EXIT, 1, 1, 0},          {F::IdStop, 1, 0, 0},        {F::IdPlay, 1, 0, 0},
    {F::IdEqRecordAs, 1, 0, 0},    {F::IdEq, 1, 0, 0},          {F::IdAir, 1, 0, 0},
    {F::IdDynamics, 1, 0, 0},      {wxID_PREFERENCES, 1, 1, 0}, {F::IdHelpContents, 1, 1, 0},
    {1001, 1, 1, 0},               {wxID_ABOUT, 1, 1, 0},       {F::IdTimeDisplay, 1, 0, 0},
    {F::IdCueSlider, 1, 0, 0},
};

// Air, EQ and Dynamics start at 1. Playing, playable and session-open start at 0, matching the
// closed, idle window that Init sets up.
const GuiStateValueData pInitialStateValue[] = {
    {F::ValueAir, 1},     {F::ValueEq, 1},       {F::ValueDynamics, 1},
    {F::ValuePlaying, 0}, {F::ValuePlayable, 0}, {F::ValueSessionOpen, 0},
};

// Raises only the commands that need an open session and leaves Stop, Play and the processing
// toggles to the pST_EQ_Stop rows that SessionOpened also registers.
const GuiStateTransitionAction pST_NewSession[] = {
    {F::IdClose, U, 1, U}, {F::IdFileRecordAs, U, 1, U}, {F::IdTimeDisplay, U, 1, U}, {F::IdCueSlider, U, 1, U},
};
// 412 and 413 have no command state in this window and are skipped.
const GuiStateTransitionAction pST_EQ_Stop[] = {
    {F::IdStop, U, 0, U}, {F::IdPlay, U, 1, U}, {F::IdEq, U, 1, U},         {F::IdAir, U, 1, U},
    {F::IdDynamics, U, 1, U}, {412, U, 1, U},   {413, U, 1, U},              {F::IdEqRecordAs, U, 1, U},
};
// Lowers all ten commands that the session and playback rows can raise. It leaves Open, Exit,
// Preferences and Help as they are, so those stay usable with no session.
const GuiStateTransitionAction pST_CloseSession[] = {
    {F::IdClose, U, 0, U}, {F::IdFileRecordAs, U, 0, U}, {F::IdTimeDisplay, U, 0, U}, {F::IdCueSlider, U, 0, U},
    {F::IdStop, U, 0, U},  {F::IdPlay, U, 0, U},         {F::IdEqRecordAs, U, 0, U},  {F::IdEq, U, 0, U},
    {F::IdAir, U, 0, U},   {F::IdDynamics, U, 0, U},
};
// Used with PlaybackStopped to give back the File commands that pST_SessionDisable took away while
// playing.
const GuiStateTransitionAction pST_SessionEnable[] = {
    {F::IdOpen, U, 1, U}, {F::IdClose, U, 1, U}, {F::IdFileRecordAs, U, 1, U},
};
// The reverse of pST_EQ_Stop for Stop, Play and the equalizer's Record As: while playing only Stop
// is offered of the three.
const GuiStateTransitionAction pST_EQ_Play[] = {
    {F::IdStop, U, 1, U}, {F::IdPlay, U, 0, U}, {F::IdEqRecordAs, U, 0, U},
};
// While playing, opening, closing or recording a file from the File menu is blocked.
// PlaybackStopped undoes this through pST_SessionEnable.
const GuiStateTransitionAction pST_SessionDisable[] = {
    {F::IdOpen, U, 0, U}, {F::IdClose, U, 0, U}, {F::IdFileRecordAs, U, 0, U},
};
// Each of these six one-row tables writes only the fourth column of one toggle command. The on/off
// pairs for Air, Dynamics and EQ keep the check state in step with the setting.
const GuiStateTransitionAction pST_EnableWidth[] = {{F::IdAir, U, U, 1}};
const GuiStateTransitionAction pST_DisableWidth[] = {{F::IdAir, U, U, 0}};
const GuiStateTransitionAction pST_EnableCompressor[] = {{F::IdDynamics, U, U, 1}};
const GuiStateTransitionAction pST_DisableCompressor[] = {{F::IdDynamics, U, U, 0}};
const GuiStateTransitionAction pST_EnableEQ[] = {{F::IdEq, U, U, 1}};
const GuiStateTransitionAction pST_DisableEQ[] = {{F::IdEq, U, U, 0}};

// Binds a transition id to one table of rows. Several entries share an id (SessionOpened,
// PlaybackStopped, PlaybackStarted), and Init registers each of them under that id.
struct Transition {
    // The transition this entry is registered under, one of the frame's transition ids such as
    // SessionOpened.
    int id;
    // The first row of the table this entry registers; it points into one of the static pST_
    // arrays, which live for the whole program.
    const GuiStateTransitionAction* actions;
    // Row count of the table, filled in by QM_ROWS so it always matches the array's size.
    int count;
    // When set, Init passes pIsPlayable with the table at registration; otherwise it passes null.
    bool playable;
};
// Expands to the array and its element count, for example pST_NewSession and 4. The sizeof
// division is right only for a true array, not for a pointer to one.
#define QM_ROWS(table) table, static_cast<int>(sizeof table / sizeof table[0])
// SessionOpened and PlaybackStopped both register pST_EQ_Stop with playable set. Only those two
// entries carry pIsPlayable.
const Transition pTransitions[] = {
    {F::SessionOpened, QM_ROWS(pST_NewSession), false},
    {F::SessionOpened, QM_ROWS(pST_EQ_Stop), true},
    {F::SessionClosed, QM_ROWS(pST_CloseSession), false},
    {F::PlaybackStopped, QM_ROWS(pST_EQ_Stop), true},
    {F::PlaybackStopped, QM_ROWS(pST_SessionEnable), false},
    {F::PlaybackStarted, QM_ROWS(pST_EQ_Play), false},
    {F::PlaybackStarted, QM_ROWS(pST_SessionDisable), false},
    {F::AirOn, QM_ROWS(pST_EnableWidth), false},
    {F::AirOff, QM_ROWS(pST_DisableWidth), false},
    {F::DynamicsOn, QM_ROWS(pST_EnableCompressor), false},
    {F::DynamicsOff, QM_ROWS(pST_DisableCompressor), false},
    {F::EqOn, QM_ROWS(pST_EnableEQ), false},
    {F::EqOff, QM_ROWS(pST_DisableEQ), false},
};

// Maps a menu command id to its help page path, relative to the help folder that Init gives
// GuiHelp.
const GuiMenuHelpAssociationInfo pHelpAssociationInfoArray[] = {
    {F::IdOpen, "Help/links/Menus~File~Player_Open.html"},
    {F::IdClose, "Help/links/Menus~File~Player_Close.html"},
    {F::IdFileRecordAs, "Help/links/Menus~File~Record_As.html"},
    {wxID_EXIT, "Help/links/Menus~File~Player_Exit.html"},
    {F::IdStop, "Help/links/menus~Equalizer~Stop.html"},
    {F::IdPlay, "Help/links/menus~Equalizer~Play.html"},
    {F::IdEq, "Help/links/menus~Equalizer~EQ_In.html"},
    {F::IdAir, "Help/links/menus~Equalizer~QM_Air_In.html"},
    {F::IdEqRecordAs, "Help/links/menus~Equalizer~Record.html"},
    {wxID_PREFERENCES, "Help/links/menus~Options~Preferences.html"},
    {F::IdHelpContents, "Help/links/menus~Help~Player~Contents.html"},
    {wxID_ABOUT, "Help/links/menus~Help~About.html"},
};

// Nine scroll events of one slider to one handler.
#define QM_SLIDER_EVENTS(id, handler)                                                 \
    EVT_COMMAND_SCROLL_TOP(id, handler) EVT_COMMAND_SCROLL_BOTTOM(id, handler)        \
    EVT_COMMAND_SCROLL_LINEUP(id, handler) EVT_COMMAND_SCROLL_LINEDOWN(id, handler)   \
    EVT_COMMAND_SCROLL_PAGEUP(id, handler) EVT_COMMAND_SCROLL_PAGEDOWN(id, handler)   \
    EVT_COMMAND_SCROLL_THUMBTRACK(id, handler) EVT_COMMAND_SCROLL_THUMBRELEASE(id, handler) \
    EVT_COMMAND_SCROLL_CHANGED(id, handler)

} // namespace

// An empty LibraryFolder makes Create load the engine from the application's path joined with
// pLibPath.
string_ext<char> QMPlayerFrame::LibraryFolder;
// An empty HelpFolder makes Init use the application's path as the help root.
string_ext<char> QMPlayerFrame::HelpFolder;

// Lets the toolkit create the frame through its type information, using the default constructor
// below.
wxIMPLEMENT_DYNAMIC_CLASS(QMPlayerFrame, wxFrame);

// clang-format off
wxBEGIN_EVENT_TABLE(QMPlayerFrame, wxFrame)
    EVT_SIZE(QMPlayerFrame::onWindowSize)
    EVT_CLOSE(QMPlayerFrame::onCloseWindow)
    EVT_MENU(IdOpen, QMPlayerFrame::onFileOpen)
    EVT_MENU(IdClose, QMPlayerFrame::onFileClose)
    EVT_MENU(IdFileRecordAs, QMPlayerFrame::onEqRecordAs)
    EVT_MENU(wxID_EXIT, QMPlayerFrame::onExit)
    EVT_MENU(IdStop, QMPlayerFrame::onEqPlayToggle)
    EVT_MENU(IdPlay, QMPlayerFrame::onEqPlayToggle)
    EVT_MENU(IdEqRecordAs, QMPlayerFrame::onEqRecordAs)
    EVT_MENU(IdEq, QMPlayerFrame::onEqToggle)
    EVT_MENU(IdPlayToggle, QMPlayerFrame::onEqPlayToggle)
    EVT_MENU(IdAir, QMPlayerFrame::onEqWidthToggle)
    EVT_MENU(IdDynamics, QMPlayerFrame::onEqCompressorToggle)
    EVT_MENU(wxID_PREFERENCES, QMPlayerFrame::onOptionsDriver)
    EVT_MENU(IdHelpContents, QMPlayerFrame::onHelpContents)
    EVT_MENU(wxID_ABOUT, QMPlayerFrame::onHelpAbout)
    EVT_MENU(IdSliderZero, QMPlayerFrame::onSliderZero)
    EVT_MENU(IdSliderUpBig, QMPlayerFrame::onSliderUpBig)
    EVT_MENU(IdSliderDownBig, QMPlayerFrame::onSliderDownBig)
    EVT_MENU(IdSliderUpSmall, QMPlayerFrame::onSliderUpSmall)
    EVT_MENU(IdSliderDownSmall, QMPlayerFrame::onSliderDownSmall)
    EVT_COMMAND_SCROLL_THUMBTRACK(IdCueSlider, QMPlayerFrame::onSliderThumbTrack)
    EVT_COMMAND_SCROLL_THUMBRELEASE(IdCueSlider, QMPlayerFrame::onSliderCue)
    QM_SLIDER_EVENTS(IdVolumeSlider, QMPlayerFrame::onVolumeSliderChanged)
    QM_SLIDER_EVENTS(IdGainSlider, QMPlayerFrame::onGainSliderChanged)
    EVT_TIMER(IdTimer, QMPlayerFrame::onTimer)
wxEND_EVENT_TABLE()
// clang-format on

QMPlayerFrame::QMPlayerFrame()
    : outputFileFormState(OutputFileTypes, NumberOfOutputFileFormats),
      appMsgCallback(&QMPlayerFrame::appCallback, this),
      stateSetCallback(
          [](void* user, void* set) { return updateState(user, static_cast<GuiStateSet*>(set)); }, this)
{
    // Init builds the help and state managers before any window exists, so CreateControls can call
    // synchronise on the state manager and the menus can take their help texts.
    Init();
    // bindOnChar skips null pointers, so here only the frame itself is bound, since no control
    // exists yet.
    bindOnChar();
}

QMPlayerFrame::QMPlayerFrame(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style)
    : QMPlayerFrame()
{
    // Unbinding first keeps the frame from being bound twice. A second Bind of the same handler
    // would run onChar and onKeyDown twice for each key.
    unbindOnChar();
    // Create builds the panel and sliders, and the bindOnChar after it is the first to reach them.
    Create(parent, id, caption, pos, size, style);
    // Rebinds the frame and now also the panel and the three sliders. Key events do not travel up
    // to the parent window, so each window needs its own binding.
    bindOnChar();
}

QMPlayerFrame::~QMPlayerFrame()
{
    // Undoes the bindings that the constructors made on the frame and its controls.
    unbindOnChar();
    // The children outlive this part of the frame while the toolkit tears
    // them down, and may still lose the focus or paint then.
    unbindFocusRing();
    // The splash screen is a separate top-level window, so it is destroyed here rather than with
    // the frame's children.
    if (SplashScreen) {
        SplashScreen->Destroy();
        SplashScreen = nullptr;
    }
    // Stopping before the delete means no further onTimer arrives while the frame is partly torn
    // down.
    if (timer)
        timer->Stop();
    delete timer;
    timer = nullptr;
    // Detaches the table from the frame before the heap table it was set from is deleted.
    SetAcceleratorTable(wxNullAcceleratorTable);
    delete acceleratorTable;
    acceleratorTable = nullptr;
    // The callback is unlinked before the engine's reference is dropped, so no engine message is
    // routed to this frame from then on.
    if (engine) {
        appMsgCallback.unlink();
        engine->removeReference();
        engine = nullptr;
    }
    // Deleted before the state manager is released. updateState uses childFinder only when it is
    // non-null, and it is nulled here.
    delete childFinder;
    childFinder = nullptr;
    // Unregistering first ensures no later state change calls updateState with this frame as its
    // user pointer.
    if (stateManager) {
        stateManager->unRegisterCallback(stateSetCallback);
        stateManager->removeReference();
    }
    if (HelpManager)
        HelpManager->removeReference();
    // Other code reaches the state manager through GlobalStateManager, so it is cleared together
    // with the frame's own pointer.
    GlobalStateManager = nullptr;
    stateManager = nullptr;
    HelpManager = nullptr;
    // Cleared only when it points at this frame, so another main frame's entry is kept.
    if (QMPlayerApp::MainFrame == this)
        QMPlayerApp::MainFrame = nullptr;
}

void QMPlayerFrame::Init()
{
    // The help root is HelpFolder when set, otherwise the application's path. The first argument
    // names the start page.
    HelpManager = new GuiHelp("../Resources/help/player.html",
                              HelpFolder.empty() ? GuiGetAppPath(nullptr).c_str() : HelpFolder.c_str());
    // Gives each menu id in the table its help page.
    HelpManager->associateMenuAndHelpId(pHelpAssociationInfoArray,
                                        static_cast<int>(std::size(pHelpAssociationInfoArray)));
    // A page the desktop's viewer does not show, the window shows itself.
    HelpManager->fallback([this](const char* path) { QMShowHelpPage(this, path); });
    // The manager starts from the two tables above: one row per command and the six named values.
    stateManager = new GuiStateManager(pInitialAppState, static_cast<int>(std::size(pInitialAppState)),
                                       pInitialStateValue, static_cast<int>(std::size(pInitialStateValue)));
    GlobalStateManager = stateManager;
    // Every entry of pTransitions is registered in table order. Entries with playable set add
    // pIsPlayable, and the others pass null.
    for (const Transition& t : pTransitions)
        stateManager->registerStateTransition(t.id, t.actions, t.count, t.playable ? pIsPlayable : nullptr);
    // Registered before the first transition so that SessionClosed already reaches updateState.
    stateManager->registerCallback(stateSetCallback);
    // Applies pST_CloseSession on top of the starting rows, so the window begins with no session
    // open.
    stateManager->invokeTransition(SessionClosed);
}

bool QMPlayerFrame::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style)
{
    // The frame window must exist before it can own the timer, the engine's callbacks and the
    // controls.
    wxFrame::Create(parent, id, caption, pos, size, style, wxASCII_STR(wxFrameNameStr));
    // Its id, IdTimer, is the one the event table routes to onTimer.
    timer = new QMTimer(this, IdTimer);
    const string_ext<char> folder =
        LibraryFolder.empty() ? GuiGetAppPath(pLibPath).path() : LibraryFolder;
    engine = new QMsQuimerApp(folder.c_str(), true);
    // Linked before the controls are built, so engine messages reach appCallback from the start.
    appMsgCallback.link(&engine->MessageCallbacks);
    CreateControls();
    SetIcon(wxIcon(QMIcon32x32_xpm));
    // The render-jobs window is created with the frame as its parent but is not shown here.
    tasksDialog = new QMTasksDlg(this, IdTasksDialog, "Recording jobs", wxDefaultPosition, wxSize(700, 300),
                                 wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER);
    // Fires every 15 milliseconds until the destructor stops it. Each tick calls onTimer.
    timer->Start(15, wxTIMER_CONTINUOUS);
    Show(true);
    // The menu bar's height is known once the window is mapped: the window
    // is fitted again then.
    CallAfter(&QMPlayerFrame::fitToControls);
    // With no output driver chosen yet, the splash screen is hidden so the driver configuration is
    // not covered by it.
    if (QMDriverOptionsPanel::CurrentDriver.empty()) {
        if (SplashScreen)
            SplashScreen->Show(false);
        configureDriver();
    }
    // Answers true in every case, whatever wxFrame::Create returned.
    return true;
}

void QMPlayerFrame::CreateMenu()
{
    // Kept in menuBar so that updateState can apply state rows to the menus and fitToControls can
    // measure the bar.
    menuBar = new wxMenuBar;
    auto* file = new wxMenu;
    // The "\t" part of a label is the shortcut the menu shows and serves.
    file->Append(IdOpen, "&Open...\tCtrl+O", "", wxITEM_NORMAL);
    file->Append(IdClose, "&Close", "", wxITEM_NORMAL);
    file->Append(IdFileRecordAs, "Record &As...", "", wxITEM_NORMAL);
    file->Append(wxID_PREFERENCES, "&Preferences...", QMaHelpText(wxID_PREFERENCES), wxITEM_NORMAL);
    menuBar->Append(file, "&File");

    // Space is the accelerator table's play/stop toggle; the toolkit knows
    // no key named "Spacebar", so the label names it as "Space".
    auto* eq = new wxMenu;
    eq->Append(IdStop, "&Stop\tSpace", QMaHelpText(IdStop), wxITEM_NORMAL);
    eq->Append(IdPlay, "&Play\tSpace", QMaHelpText(IdPlay), wxITEM_NORMAL);
    // RawCtrl names the Control key itself on macOS, where Ctrl means Command; elsewhere both are
    // the same key.
    eq->Append(IdEqRecordAs, "Record &As...\tRawCtrl+D", QMaHelpText(IdEqRecordAs), wxITEM_NORMAL);
    eq->AppendSeparator();
    // The three toggles are check items, so the fourth state column shows as a check mark on them.
    eq->Append(IdAir, "QM &Air In\tRawCtrl+A", QMaHelpText(IdAir), wxITEM_CHECK);
    eq->Append(IdEq, "&EQ In\tRawCtrl+Q", QMaHelpText(IdEq), wxITEM_CHECK);
    eq->Append(IdDynamics, "&Dynamics In\tRawCtrl+C", QMaHelpText(IdDynamics), wxITEM_CHECK);
    menuBar->Append(eq, "Equ&alizer");

    auto* help = new wxMenu;
    help->Append(IdHelpContents, "&Contents", QMaHelpText(IdHelpContents), wxITEM_NORMAL);
    help->AppendSeparator();
    help->Append(wxID_ABOUT, "&About...", QMaHelpText(wxID_ABOUT), wxITEM_NORMAL);
    menuBar->Append(help, "&Help");
    SetMenuBar(menuBar);

    // Sixteen entries; the count passed to wxAcceleratorTable below must stay equal to this size.
    wxAcceleratorEntry entries[16];
    // '0' and the arrow keys send the slider commands. The plain arrows are the big step and Shift
    // with an arrow the small one.
    entries[0].Set(wxACCEL_NORMAL, '0', IdSliderZero);
    entries[1].Set(wxACCEL_NORMAL, WXK_UP, IdSliderUpBig);
    entries[2].Set(wxACCEL_NORMAL, WXK_DOWN, IdSliderDownBig);
    entries[3].Set(wxACCEL_SHIFT, WXK_UP, IdSliderUpSmall);
    entries[4].Set(wxACCEL_SHIFT, WXK_DOWN, IdSliderDownSmall);
    // Ctrl with '?' (with or without Shift) opens the help contents.
    entries[5].Set(wxACCEL_RAW_CTRL, '?', IdHelpContents);
    entries[6].Set(wxACCEL_RAW_CTRL | wxACCEL_SHIFT, '?', IdHelpContents);
    // Plain F4 sends wxID_EXIT, which onExit handles.
    entries[7].Set(wxACCEL_NORMAL, WXK_F4, wxID_EXIT);
    entries[8].Set(wxACCEL_CTRL, 'O', IdOpen);
    entries[9].Set(wxACCEL_RAW_CTRL, 'A', IdAir);
    entries[10].Set(wxACCEL_RAW_CTRL, 'E', IdEq);
    entries[11].Set(wxACCEL_RAW_CTRL, 'C', IdDynamics);
    // Space sends IdPlayToggle, which the event table routes to onEqPlayToggle, the same handler
    // as Stop and Play.
    entries[12].Set(wxACCEL_NORMAL, WXK_SPACE, IdPlayToggle);
    // The shortcuts that only the menu labels name: the toolkit does not
    // serve a menu label's shortcut while the table is set on the window
    // and its sliders, so the table carries them too.
    entries[13].Set(wxACCEL_RAW_CTRL, 'Q', IdEq);
    // Matches the Record As menu label's RawCtrl+D.
    entries[14].Set(wxACCEL_RAW_CTRL, 'D', IdEqRecordAs);
    // The toolkit names a key press by its unshifted key: where '?' is
    // Shift with '/', Ctrl+'?' arrives as Ctrl+Shift+'/'.
    entries[15].Set(wxACCEL_RAW_CTRL | wxACCEL_SHIFT, '/', IdHelpContents);
    // The table is kept on the heap because the sliders are given the same table in
    // CreateControls.
    acceleratorTable = new wxAcceleratorTable(16, entries);
    // Set on the frame; makeSlider and the cue slider set it on each slider too, so the shortcuts
    // work while a slider has the focus.
    SetAcceleratorTable(*acceleratorTable);
}

namespace {

// Makes a horizontal slider at 0 within min to max. A null table leaves the slider without
// shortcuts.
wxSlider* makeSlider(wxWindow* parent, int id, int min, int max, const wxAcceleratorTable* table)
{
    auto* slider = new wxSlider(parent, id, 0, min, max, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL);
    if (table)
        slider->SetAcceleratorTable(*table);
    return slider;
}

// Room around each slider for the focus ring the panel draws.
constexpr int SliderBorder = 3;
// The ring's distance outside the slider and its width.
constexpr int RingOffset = 2;
// The ring's rectangle is the slider's, inflated by RingOffset + RingWidth / 2 = 3 pixels. A pen 2
// wide centred on it covers 2 to 4 pixels outside the slider, while SliderBorder leaves 3.
constexpr int RingWidth = 2;

// A row of label, slider, value text and unit; answers the label and the
// unit.
std::pair<wxStaticText*, wxStaticText*> addSliderRow(wxWindow* panel, wxSizer* column, const char* label,
                                                     wxSlider* slider, wxStaticText* text)
{
    // One row per slider, added to the column with a 5-pixel border all round.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    column->Add(row, 0, wxEXPAND | wxALL, 5);
    // Fixed at 80 pixels and right-aligned, so the sliders of the rows start at the same x.
    auto* name = new wxStaticText(panel, wxID_STATIC, label, wxDefaultPosition, wxSize(80, -1), wxALIGN_RIGHT);
    row->Add(name, 0, wxALIGN_CENTER_VERTICAL | wxALL, 1);
    // Proportion 1 gives the slider all the row's spare width. SliderBorder keeps room for the
    // ring.
    row->Add(slider, 1, wxALIGN_CENTER_VERTICAL | wxALL, SliderBorder);
    row->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxALL, 1);
    auto* unit = new wxStaticText(panel, wxID_STATIC, "dB", wxDefaultPosition, wxDefaultSize, 0);
    row->Add(unit, 0, wxALIGN_CENTER_VERTICAL | wxALL, 1);
    // The caller keeps these two only where it must enable and disable them later.
    return {name, unit};
}

} // namespace

void QMPlayerFrame::CreateControls()
{
    // Index of the closest of five image DPIs. It selects the toolbar size and each tool's bitmap
    // data.
    const int variant = GuiDpiScale().closestIndex(ImageDPIs, 5);
    const int toolSize = ToolbarSizes[variant];
    // The menu comes first because it creates acceleratorTable, which the sliders below are given.
    CreateMenu();

    panel = new wxPanel(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, 0);
    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    panel->SetSizer(panelSizer);

    auto* toolRow = new wxBoxSizer(wxHORIZONTAL);
    panelSizer->Add(toolRow, 0, wxEXPAND | wxALL, 0);
    toolBar = new wxToolBar(panel, IdToolBar, wxDefaultPosition, wxDefaultSize,
                            wxTB_HORIZONTAL | wxTB_FLAT | wxTB_NODIVIDER | wxTB_NOALIGN);
    // The bitmap size is set before any tool is added, so all tools use it.
    toolBar->SetToolBitmapSize(wxSize(toolSize, toolSize));
    struct Tool {
        int id;
        const char* label;
        const unsigned char* const* data;
        const unsigned long* size;
        wxItemKind kind;
    };
    // Separator rows are recognised by their kind alone; their id and null pointers are never
    // read.
    const Tool tools[] = {
        {IdOpen, "Open", tbOpenFile_Data, tbOpenFile_Size, wxITEM_NORMAL},
        {-1, nullptr, nullptr, nullptr, wxITEM_SEPARATOR},
        {IdStop, "Stop", tbStop_Data, tbStop_Size, wxITEM_NORMAL},
        {IdPlay, "Play", tbPlay_Data, tbPlay_Size, wxITEM_NORMAL},
        {IdEqRecordAs, "Record", tbRecord_Data, tbRecord_Size, wxITEM_NORMAL},
        {-1, nullptr, nullptr, nullptr, wxITEM_SEPARATOR},
        {IdAir, "Air", tbToggleAir_Data, tbToggleAir_Size, wxITEM_CHECK},
        {IdEq, "EQ", tbToggleEQ_Data, tbToggleEQ_Size, wxITEM_CHECK},
        {IdDynamics, "Dynamics", tbToggleDynamics_Data, tbToggleDynamics_Size, wxITEM_CHECK},
    };
    for (const Tool& tool : tools) {
        if (tool.kind == wxITEM_SEPARATOR) {
            toolBar->AddSeparator();
            continue;
        }
        // Takes the bitmap data and its byte size for the chosen DPI variant and builds the normal
        // and disabled images from them.
        GuiCreateToolbarBitmaps bitmaps(tool.data[variant], tool.size[variant]);
        toolBar->AddTool(tool.id, tool.label, bitmaps.normal(), bitmaps.disabled(), tool.kind,
                         QMaToolHelpText(tool.id), QMaHelpText(tool.id), nullptr);
    }
    // Realize lays out the tools; it runs once, after the last one is added.
    toolBar->Realize();
    toolRow->Add(toolBar, 1, wxALIGN_CENTER_VERTICAL, 0);

    auto* body = new wxBoxSizer(wxVERTICAL);
    panelSizer->Add(body, 1, wxEXPAND | wxALL, 1);

    auto* timeBox = new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ""), wxHORIZONTAL);
    body->Add(timeBox, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 5);
    // The time readout. wxST_NO_AUTORESIZE keeps its width from following the text it shows.
    timeDisplay = new wxStaticText(panel, IdTimeDisplay, "", wxDefaultPosition, wxSize(110, -1),
                                   wxALIGN_RIGHT | wxST_NO_AUTORESIZE | wxBORDER_SUNKEN);
    timeDisplay->SetForegroundColour(wxColour(255, 255, 0, 255));
    timeDisplay->SetBackgroundColour(wxColour(0, 0, 0, 255));
    // A face the system lacks falls back through the font matcher to a
    // monospaced face of the same family.
    timeDisplay->SetFont(wxFont(18, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false,
                                "Courier New", wxFONTENCODING_DEFAULT));
    // 110 pixels hold the widest time at 72 pixels per inch; on a denser
    // screen the box grows to it, since a label wider than its box is not
    // drawn at all.
    const wxSize widest = timeDisplay->GetTextExtent("888:88:88 ");
    // For example, if the sample measures 130 by 27 pixels, the minimum is max(110, 136) by 31,
    // that is 136 by 31.
    timeDisplay->SetMinSize(wxSize(std::max(110, widest.GetWidth() + 6), widest.GetHeight() + 4));
    timeBox->Add(timeDisplay, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxLEFT | wxRIGHT, 2);
    // Starts with the range 0 to 1 and at 0.
    cueSlider = new wxSlider(panel, IdCueSlider, 0, 0, 1, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL);
    timeBox->Add(cueSlider, 1, wxALIGN_CENTER_VERTICAL | wxALL, SliderBorder);
    if (acceleratorTable)
        cueSlider->SetAcceleratorTable(*acceleratorTable);

    auto* controlBox = new wxStaticBoxSizer(new wxStaticBox(panel, wxID_ANY, ""), wxHORIZONTAL);
    body->Add(controlBox, 1, wxEXPAND | wxBOTTOM | wxLEFT | wxRIGHT, 5);
    auto* meterColumn = new wxBoxSizer(wxVERTICAL);
    controlBox->Add(meterColumn, 0, wxALL, 1);
    auto* meterRow = new wxBoxSizer(wxHORIZONTAL);
    meterColumn->Add(meterRow, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 1);
    auto* meterBox = new wxBoxSizer(wxVERTICAL);
    meterRow->Add(meterBox, 1, wxALIGN_BOTTOM | wxALL, 1);
    // Range 0 to 100, starting empty.
    limiterGauge = new wxGauge(panel, IdLimiterGauge, 100, wxDefaultPosition, wxSize(106, 16), wxGA_HORIZONTAL);
    limiterGauge->SetValue(0);
    meterBox->Add(limiterGauge, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 2);
    meterBox->Add(new wxStaticText(panel, wxID_STATIC, "Limiter Indicator", wxDefaultPosition, wxDefaultSize, 0),
                  0, wxALL, 3);

    auto* sliderColumn = new wxBoxSizer(wxVERTICAL);
    controlBox->Add(sliderColumn, 1, wxALL, 1);
    // The tooltips give -20 to +20 dB for gain and -60 to 0 dB for volume, so one step of these
    // sliders is a tenth of a dB.
    gainSlider = makeSlider(panel, IdGainSlider, -200, 200, acceleratorTable);
    gainText = new wxStaticText(panel, IdGainText, "0", wxDefaultPosition, wxSize(30, -1), wxALIGN_RIGHT);
    // Label and unit are kept because showGainAvailability enables and disables them with the
    // slider.
    std::tie(gainLabel, gainUnit) = addSliderRow(panel, sliderColumn, "Limiter Gain", gainSlider, gainText);
    volumeSlider = makeSlider(panel, IdVolumeSlider, -600, 0, acceleratorTable);
    volumeText = new wxStaticText(panel, IdVolumeText, "0", wxDefaultPosition, wxSize(30, -1), wxALIGN_RIGHT);
    // The volume row's label and unit are not kept; nothing here ever disables them.
    addSliderRow(panel, sliderColumn, "Volume", volumeSlider, volumeText);
    // The readouts show their value as they do once a session is open.
    sliderTextUpdate(gainSlider, gainText);
    sliderTextUpdate(volumeSlider, volumeText);
    volumeSlider->SetToolTip("Volume: the output level, from -60 dB to 0 dB. Hold V and press Up or Down to "
                             "change it from anywhere in the window.");
    // The focused slider gets a ring drawn around it on the panel: the
    // toolkit's own focus mark is a faint dotted line.
    for (wxWindow* slider : ringedControls()) {
        // Both focus events go to one handler, which tells them apart by event type.
        slider->Bind(wxEVT_SET_FOCUS, &QMPlayerFrame::onControlFocus, this);
        slider->Bind(wxEVT_KILL_FOCUS, &QMPlayerFrame::onControlFocus, this);
    }
    // The ring is drawn by the panel's paint handler, since the sliders are the panel's children.
    panel->Bind(wxEVT_PAINT, &QMPlayerFrame::onPanelPaint, this);

    // Created after every control exists, so updateState can find each control by its command id.
    childFinder = new GuiFindChildWindow(this);
    // Called only once childFinder exists, so updateState can reach the new controls as well as
    // the menu bar and toolbar.
    if (stateManager)
        stateManager->synchronise();
    // The panel's best size is the smallest the window may become, so that
    // every control is shown whole; the window is at least 520 wide.
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND, 0);
    // The frame's sizer holds only the panel, stretched to the whole client area.
    SetSizer(frameSizer);
    // Before the window is shown the menu bar's height is not counted in
    // the frame's size: room for it is given here, so that the controls
    // are never laid out in less than they need.
    fitToControls();
    if (menuBar)
        SetClientSize(GetClientSize() + wxSize(0, menuBar->GetBestSize().y));

    // The saved profile is read last, after every control it may restore exists.
    GuiProfile profile(iniFilePath().c_str(), "");
    read(profile);
}

void QMPlayerFrame::fitToControls()
{
    // Without a sizer there is nothing to fit to.
    if (!GetSizer())
        return;
    const wxSize best = GetSizer()->GetMinSize();
    // The user cannot shrink the client area below what the controls need.
    SetMinClientSize(best);
    // At least 520 wide, as the window was asked to be, and as high as the
    // controls need.
    const wxSize frame = GetSize();
    const wxSize client = GetClientSize();
    // For example, a frame 540 wide with a client 520 wide has 20 pixels of border. With best.x =
    // 450 the width is max(450, 520, 500) = 520, and the height is always set to best.y.
    const wxSize wanted(std::max({best.x, client.x, 520 - (frame.x - client.x)}), best.y);
    // Resizes only when the size changes, so a call with nothing to change does not resize.
    if (wanted != client)
        SetClientSize(wanted);
}

// Static so it can be the state manager's plain callback. The user pointer is the frame this
// constructor passed.
bool QMPlayerFrame::updateState(void* user, GuiStateSet* set)
{
    auto* frame = static_cast<QMPlayerFrame*>(user);
    if (!frame || !set)
        return false;
    // The control whose id is the row's command, if any, gets the row. Then the menu bar and the
    // toolbar get it too.
    if (frame->childFinder)
        if (wxWindow* window = frame->childFinder->find(set->stateId))
            set->invoke(window);
    set->invoke(frame->menuBar);
    set->invoke(frame->toolBar);
    // A change to Dynamics' check state also enables or disables the whole gain row.
    if (set->stateId == IdDynamics && set->setChecked)
        frame->showGainAvailability(set->checked);
    // Answers false in every case.
    return false;
}

bool QMPlayerFrame::isMenuEnabled(int id) const
{
    // False when no state manager exists, as before Init or after the destructor.
    return stateManager && stateManager->isEnabled(id);
}

void QMPlayerFrame::bindOnChar()
{
    // Windows not yet created are null and are skipped. That is why the constructors call this
    // both before and after Create.
    wxWindow* windows[] = {this, panel, cueSlider, volumeSlider, gainSlider};
    for (wxWindow* window : windows)
        if (window) {
            window->Bind(wxEVT_CHAR, &QMPlayerFrame::onChar, this);
            window->Bind(wxEVT_KEY_DOWN, &QMPlayerFrame::onKeyDown, this);
        }
}

void QMPlayerFrame::unbindOnChar()
{
    wxWindow* windows[] = {this, panel, cueSlider, volumeSlider, gainSlider};
    for (wxWindow* window : windows)
        if (window) {
            window->Unbind(wxEVT_CHAR, &QMPlayerFrame::onChar, this);
            window->Unbind(wxEVT_KEY_DOWN, &QMPlayerFrame::onKeyDown, this);
        }
}

namespace {

// The keys with which the toolkit moves a focused slider by itself.
bool isSliderMoveKey(const wxKeyEvent& event)
{
    // Only unmodified keys count, so Shift with an arrow still reaches the shortcut table.
    if (event.GetModifiers() != wxMOD_NONE)
        return false;
    switch (event.GetKeyCode()) {
    case WXK_LEFT:
    case WXK_RIGHT:
    case WXK_PAGEUP:
    case WXK_PAGEDOWN:
    case WXK_HOME:
    case WXK_END:
        return true;
    default:
        return false;
    }
}

} // namespace

void QMPlayerFrame::onChar(wxKeyEvent& event)
{
    // Typed characters stop here; the keys that open the menus go on to the
    // menu bar, and the focused volume or gain slider moves with its own
    // keys (its scroll events reach the engine).
    const bool levelSlider = event.GetEventObject() == volumeSlider || event.GetEventObject() == gainSlider;
    // Skip(true) passes the key on to the toolkit's own handling, and Skip(false) swallows it.
    // Only menu keys and a level slider's move keys get through.
    event.Skip(isMenuKey(event) || (levelSlider && isSliderMoveKey(event)));
}

void QMPlayerFrame::onKeyDown(wxKeyEvent& event)
{
    const int modifiers = event.GetModifiers();
    // Plain Tab moves forward and Shift+Tab back. Not calling Skip keeps the toolkit from moving
    // the focus a second time.
    if (event.GetKeyCode() == WXK_TAB && (modifiers == wxMOD_NONE || modifiers == wxMOD_SHIFT)) {
        moveFocus(modifiers == wxMOD_NONE);
        return;
    }
    // A key that cueKey handles on the cue slider stops here.
    if (event.GetEventObject() == cueSlider && cueKey(event))
        return;
    event.Skip();
}

std::vector<wxWindow*> QMPlayerFrame::tabOrder() const
{
    std::vector<wxWindow*> order;
    // The gain slider drops out while Dynamics is out, because showGainAvailability disables it.
    for (wxWindow* control : ringedControls())
        if (control->IsEnabled() && control->IsShown())
            order.push_back(control);
    return order;
}

void QMPlayerFrame::moveFocus(bool forward)
{
    const std::vector<wxWindow*> order = tabOrder();
    if (order.empty())
        return;
    // The focus may be outside the order, for instance on the toolbar. Then forward starts at the
    // first control and back at the last.
    const auto at = std::find(order.begin(), order.end(), wxWindow::FindFocus());
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(order.size());
    std::ptrdiff_t next = forward ? 0 : count - 1;
    if (at != order.end())
        next = ((at - order.begin()) + (forward ? 1 : count - 1)) % count;
    order[static_cast<size_t>(next)]->SetFocus();
}

std::vector<wxWindow*> QMPlayerFrame::ringedControls() const
{
    std::vector<wxWindow*> controls;
    // Cue, gain and volume, in that order; tabOrder uses the same order.
    for (wxWindow* control : {static_cast<wxWindow*>(cueSlider), static_cast<wxWindow*>(gainSlider),
                              static_cast<wxWindow*>(volumeSlider)})
        if (control)
            controls.push_back(control);
    return controls;
}

void QMPlayerFrame::unbindFocusRing()
{
    for (wxWindow* slider : ringedControls()) {
        slider->Unbind(wxEVT_SET_FOCUS, &QMPlayerFrame::onControlFocus, this);
        slider->Unbind(wxEVT_KILL_FOCUS, &QMPlayerFrame::onControlFocus, this);
    }
    if (panel)
        panel->Unbind(wxEVT_PAINT, &QMPlayerFrame::onPanelPaint, this);
    // With no ringed control, any later paint draws nothing.
    ringed_ = nullptr;
}

void QMPlayerFrame::onControlFocus(wxFocusEvent& event)
{
    // The event object is the slider that gained or lost the focus.
    auto* control = dynamic_cast<wxWindow*>(event.GetEventObject());
    wxWindow* before = ringed_;
    // A kill-focus clears the ring only if it is on that control. The order of one control's
    // kill-focus and the next one's set-focus then does not matter.
    if (event.GetEventType() == wxEVT_SET_FOCUS)
        ringed_ = control;
    else if (ringed_ == control)
        ringed_ = nullptr;
    // The panel is repainted only when the ringed control changes.
    if (panel && before != ringed_)
        panel->Refresh();
    // Skipped so the slider keeps its own focus handling.
    event.Skip();
}

void QMPlayerFrame::onPanelPaint(wxPaintEvent&)
{
    // The paint context is made before any early return, since a paint handler must create one
    // even when it draws nothing.
    wxPaintDC dc(panel);
    if (!ringed_ || !ringed_->IsShown())
        return;
    // The slider's rectangle is already in the panel's coordinates, since the panel is its parent.
    wxRect ring = ringed_->GetRect();
    ring.Inflate(RingOffset + RingWidth / 2);
    dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT), RingWidth));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // Only the outline is drawn, in the system highlight colour with corner radius 3. The
    // transparent brush leaves the slider uncovered.
    dc.DrawRoundedRectangle(ring, 3.0);
}

void QMPlayerFrame::showGainAvailability(bool dynamicsIn)
{
    // The focus leaves a control that is disabled for the next one.
    if (!dynamicsIn && gainSlider && wxWindow::FindFocus() == gainSlider && volumeSlider)
        volumeSlider->SetFocus();
    // The tip matches the state: with Dynamics out it says why the row is off and how to turn it
    // back on.
    const char* tip = dynamicsIn
        ? "Limiter gain: the level into the limiter, from -20 dB to +20 dB. Hold G and press Up or Down to "
          "change it from anywhere in the window."
        : "Limiter gain is off while Dynamics is out: the limiter is then driven at 0 dB, whatever the gain. "
          "Switch Dynamics in (Equalizer > Dynamics In, Ctrl+C) to use it.";
    // The label, slider, value and unit are enabled and given the tip together. Any that was never
    // made is skipped.
    for (wxWindow* window : {static_cast<wxWindow*>(gainLabel), static_cast<wxWindow*>(gainSlider),
                             static_cast<wxWindow*>(gainText), static_cast<wxWindow*>(gainUnit)}) {
        if (!window)
            continue;
        window->Enable(dynamicsIn);
        window->SetToolTip(tip);
    }
}

bool QMPlayerFrame::isMenuKey(const wxKeyEvent& event)
{
    // F10 opens the first menu; Alt with a letter opens the menu whose
    // title underlines it (the letter is the menu bar's to match).
    if (event.GetModifiers() == wxMOD_NONE && event.GetKeyCode() == WXK_F10)
        return true;
    // Any key held with Alt alone counts, so the menu bar can match the underlined letter of a
    // menu title.
    return event.GetModifiers() == wxMOD_ALT;
}

void QMPlayerFrame::onWindowSize(wxSizeEvent& event)
{
    // The toolkit's own handling makes the panel fill the client area.
    event.Skip();
}
