// The player with the real service programs on the null audio device:
// first start, open, play, cue, switches, Record As followed to its end,
// close with the settings written, and a restart that restores the session;
// then service programs killed under the window and a sound device that
// fails while playing. Skipped while a service program is not staged.
#include "qmguitest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "qmasession_fixture.h"
#include "qmdemo.h"
#include "qmdemosession.h"
#include "qmdialogtest.h"
#include "qmdriveroptionsdlg.h"
#include "qmopenreferencedlg.h"
#include "qmotheropen.h"
#include "qmplayerglobals.h"
#include "qmprogressdlg.h"
#include "qmpreferencesdlg.h"
#include "qmresources.h"
#include "qmsoundfile.h"
#include "qmsplashscreen.h"
#include "qmaudiorecording.h"
#include "qmsflatrealisation.h"
#include "qmsprotocol.h"
#include "qmsstagedprograms.h"
#include "qmtasksdlg.h"
#include "qmsloadmodule.h"
#include "qmsoundfile.h"
#include "qmtestfiles.h"
#include "qmwindowmanager.h"

namespace {

using F = QMPlayerFrame;
namespace fs = std::filesystem;

// A generous deadline for what the services must do; a passing run returns
// as soon as the event arrives.
constexpr auto Patience = std::chrono::seconds(120);

bool waitFor(const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > Patience)
            return false;
        qmPumpEvents(1);
    }
    return true;
}

void command(F* frame, int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(event);
}

// What the window showed at each status of the player it handled: the
// furthest cue and the fullest limiter gauge while playing, and the
// statuses that said playback had stopped. Linked after the window's own
// observer, it looks once the window has shown each status, so a song that
// a loaded machine plays to its end between two looks of the test still
// shows what was shown while it played.
class ShownStatuses {
public:
    explicit ShownStatuses(F* frame) : frame_(frame), instance_(&ShownStatuses::observe, this)
    {
        instance_.link(&frame->sessionEngine()->MessageCallbacks);
    }
    ShownStatuses(const ShownStatuses&) = delete;
    ShownStatuses& operator=(const ShownStatuses&) = delete;

    int furthestCue = -1;
    int fullestGauge = -1;
    int stopped = 0;

private:
    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<ShownStatuses*>(user);
        const auto* service = static_cast<const QMsQuimerAppServiceMsg*>(message->data);
        if (message->kind != QMsQuimerAppMsg::PlayerNotification || !service || service->id != QMPN_Status
            || !service->payload)
            return false;
        if (static_cast<const QMPN_Status_Data*>(service->payload)->playing == 0) {
            ++self->stopped;
            return false;
        }
        self->furthestCue = std::max(self->furthestCue, self->frame_->cue()->GetValue());
        self->fullestGauge = std::max(self->fullestGauge, self->frame_->gauge()->GetValue());
        return false;
    }
    F* frame_;
    QMsQuimerAppMsgCallbackInstance instance_;
};

// Stops playback as a user does, with the play toggle that press() presses
// once (true once the window has heard it). A song that ended on its own
// before a press is played again by it, as it should be; once the player
// plays it, or stops it by itself, the next press stops it. True once the
// window shows stopped and the player has said so, false when the window or
// the player did not within the deadline. What follows such a stop needs a
// window that has settled stopped: Record As asks a playing window whether
// to stop first.
bool pressUntilStopped(F* frame, const std::function<bool()>& press)
{
    const auto windowPlays = [frame] { return frame->states()->stateValue(F::ValuePlaying) == 1; };
    for (int pressed = 0; pressed < 3; ++pressed) {
        if (!press())
            return false;
        // The player's own state changes only once it reports: a play that
        // it has not begun yet would take the next press for a stop of
        // nothing.
        if (windowPlays() && !waitFor([&] { return frame->sessionEngine()->Playing == 1 || !windowPlays(); }))
            return false;
        if (!windowPlays())
            return waitFor([frame] { return frame->sessionEngine()->Playing == 0; });
    }
    return false;
}

// Stops playback with the menu's play toggle as pressUntilStopped does, then
// waits for the player's own stopped status after the last press, so that
// nothing it sent while playing is still on its way. False when the window
// or the player never said stopped.
bool stopPlayback(F* frame, const ShownStatuses& statuses)
{
    int stoppedBefore = statuses.stopped;
    return pressUntilStopped(frame,
                             [&] {
                                 stoppedBefore = statuses.stopped;
                                 command(frame, F::IdPlayToggle);
                                 return true;
                             })
           && waitFor([&] { return statuses.stopped > stoppedBefore; });
}

// The user lets go of a slider's thumb at value.
void release(wxSlider* slider, int id, int value)
{
    slider->SetValue(value);
    wxScrollEvent event(wxEVT_SCROLL_THUMBRELEASE, id, value, wxHORIZONTAL);
    event.SetEventObject(slider);
    slider->GetEventHandler()->ProcessEvent(event);
}

// OK as the button does it: the dialog's checks, then the close.
void pressOk(wxDialog* dialog)
{
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    ok.SetEventObject(dialog->FindWindow(wxID_OK));
    dialog->GetEventHandler()->ProcessEvent(ok);
}

// The user picks the null device in the driver dialog, as on a machine
// without a sound card, waits for its channels and confirms; the dialog is
// shot once the channels are listed when a name is given.
void chooseNullDevice(QMDriverOptionsDlg* dialog, const char* screenshot = nullptr)
{
    QMDriverOptionsPanel* panel = dialog->panel();
    waitFor([&] { return panel->driverList()->FindString("null") != wxNOT_FOUND; });
    panel->driverList()->SetStringSelection("null");
    wxCommandEvent pick(wxEVT_LISTBOX, QMDriverOptionsPanel::DriverListId);
    pick.SetEventObject(panel->driverList());
    panel->driverList()->GetEventHandler()->ProcessEvent(pick);
    waitFor([&] { return panel->leftChoice()->GetCount() > 1; });
    if (screenshot)
        qmScreenshot(dialog, screenshot);
    pressOk(dialog);
}

// The first service program the end-to-end runs need that is not staged;
// empty when every one is.
std::string unstagedProgram()
{
    for (const char* program : {"QMPlayer", "QMRender", "QMUtil"})
        if (!fs::exists(std::string(QM_STAGE_DIR) + "/bin/" + program))
            return program;
    return "";
}

// The window keeps its settings in config, starts the staged programs, and
// has no driver chosen yet.
void useStage(const qmtest::TempFolder& config)
{
    setenv("XDG_CONFIG_HOME", config.dir().c_str(), 1);
    F::LibraryFolder = (std::string(QM_STAGE_DIR) + "/lib/").c_str();
    QMDriverOptionsPanel::CurrentDriver = "";
}

// The main window's settings for a start with the splash left out: the
// given lines follow.
void writeSettings(const qmtest::TempFolder& config, const std::string& lines)
{
    fs::create_directories(config.dir() + "/Quimer/Quimer 3.7");
    std::ofstream(config.dir() + "/Quimer/Quimer 3.7/QuimerDemo.ini")
        << "[EqualiserOptions]\nShowSplash=0\n" << lines;
}

// The modal driver dialog of a first start, once it shows.
QMDriverOptionsDlg* shownDriverDialog()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<QMDriverOptionsDlg*>(window); dialog && dialog->IsModal())
            return dialog;
    return nullptr;
}

// Starts the staged player; the driver dialog of a first start picks the
// null device. Null when the player did not start.
F* startOnNullDevice()
{
    wxTheApp->CallAfter([] {
        if (QMDriverOptionsDlg* dialog = shownDriverDialog())
            chooseNullDevice(dialog);
    });
    return QMPlayerApp::start() ? QMPlayerApp::MainFrame : nullptr;
}

TEST(QMPlayerEndToEnd, PlayRecordCloseAndRestore)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemoe2e");
    useStage(config);
    qmasession::Session session;
    // Long enough that playback still runs when the test stops it, however
    // slowly a loaded machine gets through the steps between.
    qmasession::SessionSettings settings;
    settings.audio.frames = 90 * 44100;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session, settings));

    // First start: the splash shows, and with no settings the driver dialog
    // runs with the splash hidden; it is confirmed once the playback service
    // has listed its devices.
    bool driverShown = false;
    bool splashMade = false;
    wxTheApp->CallAfter([&] {
        if (QMDriverOptionsDlg* dialog = shownDriverDialog()) {
            driverShown = true;
            splashMade = SplashScreen != nullptr;
            // The whole screen: the dialog over the main window, the
            // splash hidden (the toolkit's own shown flag can be set
            // again by the splash's first mapping, so the pixels say it).
            qmScreenshot(nullptr, "e2e_first_start");
            chooseNullDevice(dialog, "e2e_driver_options");
        }
    });
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(driverShown);
    EXPECT_TRUE(splashMade);
    ASSERT_NE(SplashScreen, nullptr);
    EXPECT_TRUE(SplashScreen->counting());
    EXPECT_TRUE(waitFor([&] { return !SplashScreen->counting(); }));

    // File > Open: the user types the two paths and presses OK.
    bool openShown = false;
    wxTheApp->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<QMOpenReferenceDlg*>(window); dialog && dialog->IsModal()) {
                openShown = true;
                dialog->sourceField()->SetValue(wxString::FromUTF8(session.audio));
                dialog->filterField()->SetValue(wxString::FromUTF8(session.realisationFile));
                qmScreenshot(dialog, "e2e_open");
                pressOk(dialog);
            }
    });
    command(frame, F::IdOpen);
    EXPECT_TRUE(openShown);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));

    ShownStatuses statuses(frame);
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return statuses.furthestCue > 0; }));
    const std::string startTime = frame->timeText()->GetLabel().utf8_string();
    EXPECT_TRUE(waitFor([&] { return frame->timeText()->GetLabel().utf8_string() != startTime; }))
        << "the time display follows playback";

    // The tone bursts peak at -12 dBFS: 20 dB more gain drives the limiter,
    // and its gauge shows the reduction.
    EXPECT_EQ(frame->gauge()->GetValue(), 0);
    release(frame->gainControl(), F::IdGainSlider, 200);
    EXPECT_TRUE(waitFor([&] { return statuses.fullestGauge > 0; }));
    qmScreenshot(frame, "e2e_playing");

    // Move the cue slider ahead: playback continues from there.
    const int target = frame->cue()->GetMax() / 2;
    release(frame->cue(), F::IdCueSlider, target);
    EXPECT_TRUE(waitFor([&] { return statuses.furthestCue >= target; }));
    command(frame, F::IdAir);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    // The toggle stops what plays. Cued once the player has stopped: the
    // position the restart must come back to.
    ASSERT_TRUE(stopPlayback(frame, statuses));
    const int cued = frame->cue()->GetMax() / 3;
    release(frame->cue(), F::IdCueSlider, cued);
    EXPECT_TRUE(waitFor([&] { return frame->sessionEngine()->Position == cued; }));

    // Record As, followed in the jobs window until it is complete.
    const std::string output = config.dir() + "/recorded_eq.wav";
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog&) {
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = 0;
        choice.paths.Add(output);
        return choice;
    };
    command(frame, F::IdEqRecordAs);
    GuiCommonFileForm::DialogRunner = nullptr;
    auto* jobs = dynamic_cast<wxListCtrl*>(frame->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(jobs, nullptr);
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() > 0 || fs::exists(output); }));
    qmScreenshot(frame->tasks(), "e2e_recording_jobs");
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() == 0 && fs::exists(output); }));
    EXPECT_GT(fs::file_size(output), 0u);

    // Close while a session is open at a known position; the restart
    // reopens it there.
    const int position = frame->sessionEngine()->Position;
    EXPECT_EQ(position, cued);
    frame->Close(true);
    qmPumpEvents(5);
    std::ifstream in(config.dir() + "/Quimer/Quimer 3.7/QuimerDemo.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    EXPECT_NE(ini.str().find("SessionOpened=1"), std::string::npos) << ini.str();
    EXPECT_NE(ini.str().find("CueTo=" + std::to_string(position)), std::string::npos) << ini.str();

    ASSERT_TRUE(QMPlayerApp::start());
    frame = QMPlayerApp::MainFrame;
    EXPECT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    EXPECT_EQ(frame->cue()->GetValue(), position);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    qmScreenshot(frame, "e2e_restored");
    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// Runs a modal dialog of type D when it shows: act on it, then OK (or
// Cancel).
template <class D>
void whenShown(const std::function<void(D*)>& act, bool ok = true)
{
    wxTheApp->CallAfter([act, ok] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<D*>(window); dialog && dialog->IsModal()) {
                act(dialog);
                if (ok)
                    pressOk(dialog);
                else
                    dialog->EndModal(wxID_CANCEL);
            }
    });
}

// Every control of the window lies whole inside its client area.
void expectInsideClientArea(wxWindow* frame, wxWindow* parent)
{
    const wxRect client(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
    for (wxWindow* child : parent->GetChildren()) {
        if (!child->IsShown())
            continue;
        EXPECT_TRUE(client.Contains(child->GetScreenRect()))
            << child->GetClassInfo()->GetClassName() << " " << child->GetLabel().utf8_string() << " at "
            << child->GetScreenRect().x << "," << child->GetScreenRect().y << " size "
            << child->GetScreenRect().width << "x" << child->GetScreenRect().height << " outside "
            << client.width << "x" << client.height;
        expectInsideClientArea(frame, child);
    }
}

// A key pressed on the keyboard, as the X server delivers it to the window
// with the focus.
void press(int key, int modifiers = wxMOD_NONE)
{
    qmPumpEvents(10);
    wxUIActionSimulator().Char(key, modifiers);
    qmPumpEvents(10);
}

// The message boxes of the window, answered at once, except one that is
// shown for real and photographed before the keyboard closes it.
struct ShownMessages {
    ShownMessages()
    {
        GuiMessageForm::BoxRunner = [this](const wxString& message, const wxString& caption, int style,
                                           wxWindow* parent, int, int) {
            messages.push_back(message.utf8_string());
            captions.push_back(caption.utf8_string());
            if (screenshot.empty() || std::system("command -v xdotool >/dev/null") != 0)
                return wxOK;
            const std::string name = "screenshot_" + screenshot + ".png";
            screenshot.clear();
            // Shot and answered once the box has the keyboard, however long a
            // loaded machine takes to show it: a key pressed before would
            // reach another window and leave the box open.
            std::string title = caption.utf8_string();
            for (size_t quote = title.find('\''); quote != std::string::npos; quote = title.find('\'', quote + 4))
                title.replace(quote, 1, "'\\''");
            std::thread([name, title] {
                const std::string active = "test \"$(xdotool getactivewindow getwindowname 2>/dev/null)\" = '" + title
                                           + "'";
                for (int look = 0; look < 1200 && std::system(active.c_str()) != 0; ++look)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Time to draw it, for the picture alone.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::system(("import -window root " + name + " 2>/dev/null; xdotool key Return").c_str());
            }).detach();
            const QmExpectedBoxes answered;
            return wxMessageBox(message, caption, style, parent);
        };
    }
    ~ShownMessages() { GuiMessageForm::BoxRunner = nullptr; }
    std::vector<std::string> messages, captions;
    std::string screenshot;
};

// Counts the play toggles the window hears (Space, the menu, the toolbar)
// while it lives; the window handles each as before.
struct PlayToggles {
    explicit PlayToggles(F* frame) : frame(frame)
    {
        frame->Bind(wxEVT_MENU, &PlayToggles::heard, this, F::IdPlayToggle);
    }
    ~PlayToggles() { frame->Unbind(wxEVT_MENU, &PlayToggles::heard, this, F::IdPlayToggle); }
    PlayToggles(const PlayToggles&) = delete;
    PlayToggles& operator=(const PlayToggles&) = delete;
    void heard(wxCommandEvent& event)
    {
        ++count;
        event.Skip();
    }
    F* frame;
    int count = 0;
};

// The newcomer's road: the staged programs, a window manager, and the demo
// session in a settings folder of the test's own. Skipped where the programs
// are not staged or openbox is not installed.
class QMPlayerNewcomer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = unstagedProgram(); !missing.empty())
            GTEST_SKIP() << missing << " is not staged in " QM_STAGE_DIR "/bin";
        if (!manager.running())
            GTEST_SKIP() << "openbox is not installed";
        useStage(config);
        QmsLoadModule(QM_STAGE_DIR "/lib/");
        std::string reason;
        ASSERT_TRUE(demo.make(reason)) << reason;
    }

    QmWindowManager manager;
    qmtest::TempFolder config{"qmdemonewcomer"};
    QMDemoSession demo{config.dir() + "/demo"};
};

TEST_F(QMPlayerNewcomer, PlaysTheDemoSession)
{
    writeSettings(config, "RestoreFiles=0\n[DriverOptions]\nCurrentDriver=null\n");
    ShownMessages shown;

    // The window at its default size shows every control whole.
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(waitFor([&] { return frame->IsShownOnScreen() && frame->GetMinClientSize().y > 0; }));
    qmPumpEvents(20);
    EXPECT_GE(frame->GetClientSize().y, frame->GetSizer()->GetMinSize().y);
    expectInsideClientArea(frame, frame);
    qmScreenshot(frame, "newcomer_main_window");
    const int thumbAtZero = qmSliderFillEnd(qmScreenshot(frame->gainControl(), "newcomer_gain_before_open", false));

    // Open the demo session; Space pressed at once plays it as soon as the
    // player has opened it.
    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(demo.audio()));
        dialog->filterField()->SetValue(wxString::FromUTF8(demo.realisation()));
        qmScreenshot(dialog, "newcomer_open_dialog");
    });
    ShownStatuses statuses(frame);
    command(frame, F::IdOpen);
    press(WXK_SPACE);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValuePlaying) == 1; }))
        << "the first Space after the open plays";
    EXPECT_TRUE(waitFor([&] { return statuses.furthestCue > 0; }));
    // The realisation's outer gain, -1.5 dB, in the text and the thumb.
    EXPECT_EQ(frame->gainControl()->GetValue(), -15);
    EXPECT_EQ(frame->FindWindow(F::IdGainText)->GetLabel(), "-1.5");
    const int thumbAfterOpen = qmSliderFillEnd(qmScreenshot(frame->gainControl(), "newcomer_gain_after_open", false));
    ASSERT_GT(thumbAtZero, 0);
    EXPECT_LT(thumbAfterOpen, thumbAtZero - 4) << "the thumb is drawn at -1.5 dB, left of 0 dB";
    qmScreenshot(frame, "newcomer_playing");
    // Space stops. The demo lasts 12 s: on a loaded machine it may have
    // ended on its own before the key is heard, and Space then plays it
    // again, to be stopped by the next.
    {
        PlayToggles toggles(frame);
        EXPECT_TRUE(pressUntilStopped(frame, [&] {
            const int heard = toggles.count;
            press(WXK_SPACE);
            return waitFor([&] { return toggles.count > heard; });
        })) << "Space is heard and stops the window and the player";
    }
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0) << "Space stops";

    // After the preferences and the driver options, Ctrl+E switches the
    // equaliser at once.
    whenShown<QMPreferencesDlg>([](QMPreferencesDlg*) {}, false);
    command(frame, wxID_PREFERENCES);
    EXPECT_EQ(frame->sessionEngine()->EqOn, 1);
    press('E', wxMOD_CONTROL);
    EXPECT_EQ(frame->sessionEngine()->EqOn, 0) << "the first Ctrl+E after the preferences";
    whenShown<QMDriverOptionsDlg>([](QMDriverOptionsDlg*) {}, false);
    frame->configureDriver();
    press('E', wxMOD_CONTROL);
    EXPECT_EQ(frame->sessionEngine()->EqOn, 1) << "the first Ctrl+E after the driver options";

    // Record As proposes the source's folder; a folder the user chooses
    // there is proposed the next time.
    const std::string renders = config.dir() + "/renders";
    fs::create_directories(renders);
    std::vector<std::string> proposed;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        proposed.push_back(fs::path(dialog.GetDirectory().utf8_string()).lexically_normal().string());
        GuiFileDialogChoice choice;
        choice.result = proposed.size() == 1 ? wxID_OK : wxID_CANCEL;
        choice.paths.Add(wxString::FromUTF8(renders + "/demo_eq.wav"));
        return choice;
    };
    command(frame, F::IdEqRecordAs);
    press('E', wxMOD_CONTROL);
    EXPECT_EQ(frame->sessionEngine()->EqOn, 0) << "the first Ctrl+E after Record As";
    EXPECT_TRUE(waitFor([&] { return fs::exists(renders + "/demo_eq.wav"); }))
        << proposed.size() << " file dialogs; messages: " << ::testing::PrintToString(shown.messages);
    command(frame, F::IdEqRecordAs);
    GuiCommonFileForm::DialogRunner = nullptr;
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0], (fs::path(demo.audio()).parent_path() / "").string()) << "the source's folder";
    EXPECT_EQ(proposed[1], (fs::path(renders) / "").string()) << "the folder chosen before";

    // Files that do not belong together: the open fails with a message in
    // the window's words, and the window shows no session.
    const std::string mono = config.dir() + "/mono.wav";
    const std::string fast = config.dir() + "/fast.wav";
    ASSERT_TRUE(qmasession::writeSignal(mono, 1, 44100, 44100, [](int64_t, int32_t) { return 0.1; }));
    ASSERT_TRUE(qmasession::writeSignal(fast, 2, 96000, 96000, [](int64_t, int32_t) { return 0.1; }));
    // Three times the demo's length: beyond the margin a slightly older
    // state of the same audio is given.
    const std::string longer = config.dir() + "/longer.wav";
    const int64_t demoFrames = qmtest::soundFileFrames(demo.audio());
    ASSERT_TRUE(qmasession::writeSignal(longer, 2, QMDemoSession::Rate, 3 * demoFrames,
                                        [](int64_t, int32_t) { return 0.1; }));
    // A new source typed into the Open dialog over the session's: the
    // realisation field follows it and empties; the session's realisation
    // put back is refused, and the message tells the two ways on.
    const char* const advice = "leave the filter realisation field empty to open the file with a flat realisation, "
                               "or choose the filter realisation made for it";
    shown.messages.clear();
    whenShown<QMOpenReferenceDlg>(
        [&](QMOpenReferenceDlg* dialog) {
            dialog->sourceField()->SetValue(wxString::FromUTF8(mono));
            EXPECT_EQ(dialog->filterField()->GetValue(), "");
            dialog->filterField()->SetValue(wxString::FromUTF8(demo.realisation()));
            EXPECT_FALSE(dialog->Validate());
        },
        false);
    command(frame, F::IdOpen);
    ASSERT_TRUE(waitFor([&] { return !shown.messages.empty(); }));
    EXPECT_NE(shown.messages.back().find("was made for another file"), std::string::npos) << shown.messages.back();
    EXPECT_NE(shown.messages.back().find(advice), std::string::npos) << shown.messages.back();
    struct Failure {
        std::string audio, realisation, reason, screenshot;
    } failures[] = {
        {mono, demo.realisation(), "another sampling rate or channel count", "newcomer_failed_open"},
        {fast, demo.realisation(), "another sampling rate or channel count", ""},
        {longer, demo.realisation(), "shorter than the audio file", "newcomer_realisation_too_short"},
        {demo.audio(), demo.audio(), "cannot be read", "newcomer_unreadable_realisation"},
    };
    for (const Failure& failure : failures) {
        shown.messages.clear();
        shown.screenshot = failure.screenshot;
        frame->open(failure.audio.c_str(), failure.realisation.c_str(), 0);
        ASSERT_TRUE(waitFor([&] { return !shown.messages.empty(); })) << failure.audio;
        EXPECT_EQ(shown.captions.back(), "Open");
        EXPECT_NE(shown.messages.back().find(failure.audio + " could not be opened with"), std::string::npos)
            << shown.messages.back();
        EXPECT_NE(shown.messages.back().find(failure.reason), std::string::npos) << shown.messages.back();
        EXPECT_NE(shown.messages.back().find(advice), std::string::npos) << shown.messages.back();
        EXPECT_EQ(frame->states()->stateValue(F::ValueSessionOpen), 0);
        EXPECT_FALSE(frame->isMenuEnabled(F::IdPlay));
        EXPECT_EQ(frame->gainControl()->GetValue(), 0) << "no gain of the closed session";
    }

    // Help without a viewer says where the page is.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", config.dir().c_str(), 1);
    shown.messages.clear();
    command(frame, F::IdHelpContents);
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_EQ(shown.captions.back(), "Quimer Player Help");
    EXPECT_NE(shown.messages.back().find("Resources/help/player.html"), std::string::npos) << shown.messages.back();

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// Shows each message box the window opens as a real dialog, shoots it under
// the name given for the next one, and answers OK; keeps every text.
class MessageShots {
public:
    MessageShots()
    {
        GuiMessageForm::BoxRunner = [this](const wxString& message, const wxString& caption, int style,
                                           wxWindow* parent, int, int) {
            texts.push_back(message.utf8_string());
            wxGenericMessageDialog dialog(parent, message, caption, style & (wxOK | wxICON_MASK));
            const std::string name = next;
            dialog.CallAfter([&dialog, name] {
                if (!name.empty())
                    qmScreenshot(&dialog, name.c_str());
                dialog.EndModal(wxID_OK);
            });
            next.clear();
            const QmExpectedBoxes answered;
            dialog.ShowModal();
            return wxOK;
        };
    }
    ~MessageShots() { GuiMessageForm::BoxRunner = nullptr; }
    MessageShots(const MessageShots&) = delete;
    MessageShots& operator=(const MessageShots&) = delete;

    std::vector<std::string> texts;
    std::string next; // screenshot name for the next message
};

// Runs inside the engine's poll for every message the window sees too.
class EngineWatch {
public:
    explicit EngineWatch(QMsQuimerApp& engine) : instance_(&EngineWatch::observe, this)
    {
        instance_.link(&engine.MessageCallbacks);
    }
    std::function<void(QMsQuimerAppMsg*)> onMessage;

private:
    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<EngineWatch*>(user);
        if (self->onMessage)
            self->onMessage(message);
        return false;
    }
    QMsQuimerAppMsgCallbackInstance instance_;
};

// The service programs killed under the window: QMRender during Record As and
// QMPlayer while playing. Each time the window says which program stopped
// and what was lost, the jobs window shows the failed recording, playback
// stops where it was, and Record As and Play work again without a restart.
// Then a sound device that fails while playing: the window says so and stops.
TEST(QMPlayerEndToEnd, ServiceProgramsThatEndAreReportedAndReplaced)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemorecovery");
    useStage(config);
    qmasession::Session session;
    // Long enough that a recording is still being made when it is killed.
    qmasession::SessionSettings settings;
    settings.audio.frames = 40 * 44100;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session, settings));

    F* frame = startOnNullDevice();
    ASSERT_NE(frame, nullptr);
    QMsQuimerApp* engine = frame->sessionEngine();
    frame->open(session.audio.c_str(), session.realisationFile.c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    MessageShots messages;
    EngineWatch watch(*engine);
    auto* jobs = dynamic_cast<wxListCtrl*>(frame->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(jobs, nullptr);
    auto recordAs = [&](const std::string& output) {
        GuiCommonFileForm::DialogRunner = [&](wxFileDialog&) {
            GuiFileDialogChoice choice;
            choice.result = wxID_OK;
            choice.filterIndex = 0;
            choice.paths.Add(output);
            return choice;
        };
        command(frame, F::IdEqRecordAs);
        GuiCommonFileForm::DialogRunner = nullptr;
    };

    // Record As; QMRender is held at its first progress report and killed.
    const pid_t render = engine->Render->servicePid();
    ASSERT_GT(render, 0);
    bool held = false;
    watch.onMessage = [&](QMsQuimerAppMsg* message) {
        if (message->kind == QMsQuimerAppMsg::RenderNotification
            && static_cast<QMsQuimerAppJobMsg*>(message->data)->id == QmsJobProgress && !held) {
            ::kill(render, SIGSTOP);
            held = true;
        }
    };
    recordAs(config.dir() + "/lost_eq.wav");
    ASSERT_TRUE(waitFor([&] { return held; }));
    watch.onMessage = nullptr;
    EXPECT_EQ(jobs->GetItemCount(), 1);
    messages.next = "recovery_render_message";
    ::kill(render, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 1; }));
    EXPECT_NE(messages.texts[0].find("QMRender stopped unexpectedly"), std::string::npos) << messages.texts[0];
    EXPECT_NE(messages.texts[0].find("lost_eq.wav"), std::string::npos) << messages.texts[0];
    EXPECT_EQ(jobs->GetItemCount(), 0);
    EXPECT_TRUE(frame->tasks()->IsShown());
    EXPECT_NE(frame->tasks()->currentJobLabel()->GetLabel().utf8_string().find("QMRender"), std::string::npos);
    qmScreenshot(frame->tasks(), "recovery_render_jobs");
    EXPECT_NE(engine->Render->servicePid(), render);

    const std::string output = config.dir() + "/recorded_eq.wav";
    recordAs(output);
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() == 0 && fs::exists(output) && !frame->tasks()->IsShown(); }));
    EXPECT_EQ(qmtest::soundFileFrames(output), qmtest::soundFileFrames(session.audio));

    // Play, then QMPlayer is killed: the window stops where it was and the
    // session opens again there.
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 20; }));
    const pid_t player = engine->Player->servicePid();
    messages.next = "recovery_player_message";
    ::kill(player, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 2; }));
    EXPECT_NE(messages.texts[1].find("QMPlayer stopped unexpectedly"), std::string::npos) << messages.texts[1];
    EXPECT_NE(messages.texts[1].find("session.wav"), std::string::npos) << messages.texts[1];
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    const int stoppedAt = frame->cue()->GetValue();
    EXPECT_GT(stoppedAt, 20);
    EXPECT_EQ(stoppedAt, engine->Position);
    qmScreenshot(frame, "recovery_player_stopped");
    EXPECT_NE(engine->Player->servicePid(), player);

    // Space plays from where the display stands, also with play returning
    // to the cue start (on by default).
    EXPECT_EQ(engine->ReturnToCueStart, 1);
    int firstPlayed = -1;
    watch.onMessage = [&](QMsQuimerAppMsg* message) {
        const auto* service = static_cast<const QMsQuimerAppServiceMsg*>(message->data);
        if (message->kind != QMsQuimerAppMsg::PlayerNotification || service->id != QMPN_Status
            || !service->payload)
            return;
        const auto* status = static_cast<const QMPN_Status_Data*>(service->payload);
        if (status->playing && firstPlayed < 0)
            firstPlayed = status->position;
    };
    ShownStatuses statuses(frame);
    command(frame, F::IdPlayToggle);
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 1);
    ASSERT_TRUE(waitFor([&] { return firstPlayed >= 0; }));
    watch.onMessage = nullptr;
    EXPECT_GE(firstPlayed, stoppedAt) << "played from 0:00 while the display showed " << stoppedAt;
    EXPECT_TRUE(waitFor([&] { return statuses.furthestCue > stoppedAt + 10; }));
    EXPECT_TRUE(stopPlayback(frame, statuses));

    // A sound device that fails while playing: the next QMPlayer starts with
    // a null device that fails after 40 cycles (about half a second).
    {
        qmtest::NullDeviceFailure failure(40);
        ::kill(engine->Player->servicePid(), SIGKILL);
        ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 3; }));
        }
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    messages.next = "recovery_device_message";
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 4; }));
    EXPECT_NE(messages.texts[3].find("Playback stopped: The audio device failed during playback"),
              std::string::npos)
        << messages.texts[3];
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    EXPECT_EQ(engine->Playing, 0);

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// Starts the player as its program does, choosing the null device in the
// driver options its first start shows; null when it did not start.
F* startOnTheNullDevice()
{
    wxTheApp->CallAfter([] {
        if (QMDriverOptionsDlg* dialog = shownDriverDialog())
            chooseNullDevice(dialog);
    });
    return QMPlayerApp::start() ? QMPlayerApp::MainFrame : nullptr;
}

// A session on a disk that has filled since it was analysed: its design
// cannot be written when it is opened. The open fails with a message that
// says what happened and where.
TEST(QMPlayerEndToEnd, ADesignThatDoesNotFitItsDiskIsReportedAndNotOpened)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";
    qmtest::SmallFileSystem disk(16u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";

    qmtest::TempFolder config("qmdemofull");
    useStage(config);
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(disk.path(""), session));
    disk.fill();

    F* frame = startOnTheNullDevice();
    ASSERT_NE(frame, nullptr);
    MessageShots messages;
    messages.next = "design_does_not_fit_message";
    frame->open(session.audio.c_str(), session.realisationFile.c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return !messages.texts.empty(); }));
    EXPECT_NE(messages.texts[0].find("could not be opened"), std::string::npos) << messages.texts[0];
    EXPECT_NE(messages.texts[0].find("No space left on the device that holds \"" + disk.path("")),
              std::string::npos)
        << messages.texts[0];
    EXPECT_NE(messages.texts[0].find(".qmir\""), std::string::npos) << messages.texts[0];
    qmPumpEvents(20);
    EXPECT_EQ(messages.texts.size(), 1u);
    EXPECT_EQ(frame->states()->stateValue(F::ValueSessionOpen), 0);

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// The first line a shell command prints; empty when it prints none.
std::string firstLineOf(const std::string& command)
{
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The staged player program, started with arguments and ended with the
// object when it has not ended by itself.
class PlayerProgram {
public:
    explicit PlayerProgram(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{std::string(QM_STAGE_DIR) + "/bin/QuimerDemo"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~PlayerProgram()
    {
        if (pid_ > 0 && !ended()) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status_, 0);
        }
    }
    PlayerProgram(const PlayerProgram&) = delete;
    PlayerProgram& operator=(const PlayerProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool ended()
    {
        if (pid_ <= 0 || done_)
            return true;
        done_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return done_;
    }
    int exitStatus() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    // Ended by a signal (a crash) rather than by returning from main.
    bool signalled() const { return done_ && WIFSIGNALED(status_); }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

// The largest magnitude of a recording's samples.
float peakOf(const qmtest::RecordedSound& sound)
{
    float peak = 0.0f;
    for (float sample : sound.samples)
        peak = std::max(peak, std::fabs(sample));
    return peak;
}

// A sound file of one's own in folder: 20 s of bursts.
std::string writeOwnSong(const qmtest::TempFolder& folder, const char* name)
{
    const std::string song = folder.dir() + "/" + name;
    qmasession::BurstSignal bursts;
    bursts.frames = 20 * 44100;
    return qmasession::writeBursts(song, bursts) ? song : std::string();
}

// Whether the null device records sound of what plays, waited for: its first
// blocks may be the device's silent lead-in.
bool soundIsHeard(const qmtest::NullRecording& recording)
{
    return waitFor([&] {
        const qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
        return sound.ok && peakOf(sound) > 0.01f;
    });
}

// The newcomer's road: the program started with the demo session's two files
// opens them, and Space, pressed on the keyboard, plays them on the null
// device. The window on the demo is kept as a screenshot.
TEST_F(QMPlayerNewcomer, TheProgramOpensTheFilesOfItsCommandLine)
{
    if (std::system("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    writeSettings(config, "RestoreFiles=0\n[DriverOptions]\nCurrentDriver=null\n");
    qmtest::NullRecording recording;

    PlayerProgram player({demo.audio(), demo.realisation()});
    ASSERT_GT(player.pid(), 0);
    std::string window;
    ASSERT_TRUE(waitFor([&] {
        window = firstLineOf("xdotool search --onlyvisible --pid " + std::to_string(player.pid())
                             + " --name '^Quimer Player$' 2>/dev/null");
        return !window.empty() || player.ended();
    }));
    ASSERT_FALSE(window.empty()) << "the player ended with status " << player.exitStatus();
    // The session opens while the keyboard reaches the window: Space pressed
    // at once plays it as soon as it is open.
    ASSERT_EQ(std::system(("xdotool windowactivate --sync " + window + " key space").c_str()), 0);
    // The recording grows while the demo plays; its first blocks may be the
    // device's silent lead-in.
    EXPECT_TRUE(waitFor([&] {
        const qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
        return sound.ok && peakOf(sound) > 0.01f;
    })) << "Space played nothing that is heard";
    std::system(("import -window " + window + " screenshot_command_line_demo.png 2>/dev/null").c_str());

    std::system(("xdotool windowactivate --sync " + window + " key F4").c_str());
    // F4 closes the window and the program ends; a sanitizer build may
    // report what the desktop libraries keep in its exit status, so only a
    // crash counts here.
    EXPECT_TRUE(waitFor([&] { return player.ended(); }));
    EXPECT_FALSE(player.signalled());
    F::LibraryFolder.clear();
}

// Space pressed while the Open dialog makes what a file of one's own needs
// (its analysis and flat realisation, behind the progress window), as the
// keyboard sends it to the window with the focus, plays the file once the
// window shows it open: the key is neither lost nor taken for the progress
// window's Cancel.
TEST_F(QMPlayerNewcomer, SpaceWhileTheOpenDialogWorksPlaysOnceTheFileIsOpen)
{
    writeSettings(config, "RestoreFiles=0\n[DriverOptions]\nCurrentDriver=null\n");
    ShownMessages shown;
    qmtest::NullRecording recording;
    // Long enough for its analysis to take a while after the key.
    qmasession::BurstSignal bursts;
    bursts.frames = 120 * 44100;
    const std::string song = config.dir() + "/long song.wav";
    ASSERT_TRUE(qmasession::writeBursts(song, bursts));
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitFor([&] { return frame->IsShownOnScreen(); }));

    bool pressed = false;
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The key goes where the keyboard is: it is pressed once the window
        // manager has given it to the dialog or its progress window, as it
        // has for a user who pressed OK there (on a busy machine the
        // dialog, shown and confirmed at once here, may not have it yet).
        const wxWindow* active = wxGetActiveWindow();
        const bool ours = active
            && (active->GetId() == QMWorkProgress::ProgressDialogId
                || dynamic_cast<const QMOpenReferenceDlg*>(active) != nullptr);
        for (wxWindow* window : wxTopLevelWindows) {
            if (!pressed && ours && window->GetId() == QMWorkProgress::ProgressDialogId && window->IsShown()) {
                pressed = true;
                wxUIActionSimulator().Char(WXK_SPACE);
            }
            // An open that was cancelled (or failed) leaves the dialog up,
            // told in a message: it is closed, and the test fails below.
            auto* dialog = dynamic_cast<QMOpenReferenceDlg*>(window);
            if (dialog && dialog->IsModal() && !shown.messages.empty())
                dialog->EndModal(wxID_CANCEL);
        }
    });
    watch.Start(5);
    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(song));
        dialog->filterField()->SetValue("");
    });
    command(frame, F::IdOpen);
    watch.Stop();
    ASSERT_TRUE(pressed) << "no progress window while the file was analysed";
    ASSERT_TRUE(shown.messages.empty()) << shown.messages.back();
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }))
        << (shown.messages.empty() ? "" : shown.messages.back());
    EXPECT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValuePlaying) == 1; }))
        << "Space pressed while the file opened did not play it";
    EXPECT_TRUE(soundIsHeard(recording));
    qmScreenshot(frame, "space_during_open_plays");

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// A real click of the mouse's left button on a control, sent through the X
// server as a user's, once the window manager has made the control's window
// the active one (mapped where it stands, with the keyboard): false, and
// nothing clicked, while another window is active.
bool clickOnceActive(wxWindow* control)
{
    wxWindow* window = wxGetTopLevelParent(control);
    const std::string active = firstLineOf("xdotool getactivewindow 2>/dev/null");
    if (active.empty()
        || firstLineOf("xdotool getwindowname " + active + " 2>/dev/null") != window->GetLabel().utf8_string())
        return false;
    const wxRect rect = control->GetScreenRect();
    const wxPoint at = rect.GetPosition() + rect.GetSize() / 2 - window->ClientToScreen(wxPoint(0, 0));
    std::system(("xdotool mousemove --window " + active + " " + std::to_string(at.x) + " " + std::to_string(at.y)
                 + " click 1").c_str());
    return true;
}

// The message boxes of the window, each shown for real and answered by a
// real click on its OK once it has the keyboard; one the click does not reach is closed from here after a while, so that
// the test goes on, and counts as not answered.
class ClickedMessages {
public:
    struct Box {
        std::string text;
        bool closed = false;
        bool clicked = false;
    };

    ClickedMessages()
    {
        GuiMessageForm::BoxRunner = [this](const wxString& message, const wxString& caption, int style,
                                           wxWindow* parent, int, int) {
            // Each box has a title of its own, which the window manager names
            // as the active window.
            wxGenericMessageDialog dialog(parent, message,
                                          wxString::Format("%s (%zu)", caption, boxes.size() + 1),
                                          style & (wxOK | wxICON_MASK));
            boxes.push_back({message.utf8_string()});
            const size_t index = boxes.size() - 1;
            shown_.push_back(&dialog);
            const QmExpectedBoxes answered;
            const bool clicked = dialog.ShowModal() == wxID_OK;
            shown_.pop_back();
            boxes[index].closed = true;
            boxes[index].clicked = clicked;
            return wxOK;
        };
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { answer(); });
        timer_.Start(50);
    }
    ~ClickedMessages() { GuiMessageForm::BoxRunner = nullptr; }
    ClickedMessages(const ClickedMessages&) = delete;
    ClickedMessages& operator=(const ClickedMessages&) = delete;

    // The boxes shown so far whose text holds part (closed ones only, with
    // closed).
    size_t count(const std::string& part, bool closed = false) const
    {
        return std::count_if(boxes.begin(), boxes.end(), [&](const Box& box) {
            return box.text.find(part) != std::string::npos && (box.closed || !closed);
        });
    }
    bool open() const { return !shown_.empty(); }

    std::vector<Box> boxes;

private:
    void answer()
    {
        if (shown_.empty())
            return;
        // Boxes are told apart by their number: one may take the place in
        // memory of the one before.
        wxDialog* box = shown_.back();
        const auto now = std::chrono::steady_clock::now();
        if (boxes.size() != clicking_) {
            clicking_ = boxes.size();
            clickedAt_.reset();
            since_ = now;
        }
        if (!clickedAt_ && clickOnceActive(box->FindWindow(wxID_OK)))
            clickedAt_ = now;
        if (now - (clickedAt_ ? *clickedAt_ : since_) > std::chrono::seconds(clickedAt_ ? 20 : 120))
            box->EndModal(wxID_CANCEL);
    }

    std::vector<wxDialog*> shown_;
    wxTimer timer_;
    size_t clicking_ = 0;
    std::chrono::steady_clock::time_point since_;
    std::optional<std::chrono::steady_clock::time_point> clickedAt_;
};

// Messages that come while an open works behind its progress window (a
// service program killed, a playback reported failed) wait for the open:
// its work goes on while they wait, the first real click on its Cancel
// cancels it, and each message then shows above the player's windows,
// where a real click on its OK answers it. The open waits for another
// open's analysis of the file until both messages have come.
TEST_F(QMPlayerNewcomer, MessagesThatComeDuringAnOpenWaitForItAndAnswerTheMouse)
{
    if (std::system("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    writeSettings(config, "RestoreFiles=0\n[DriverOptions]\nCurrentDriver=null\n");
    // Long enough that its analysis is still running when Cancel is clicked.
    qmasession::BurstSignal bursts;
    bursts.frames = 600 * 44100;
    const std::string song = config.dir() + "/long song.wav";
    ASSERT_TRUE(qmasession::writeBursts(song, bursts));
    QmOtherOpen other(song);
    ASSERT_TRUE(other.began());
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitFor([&] { return frame->IsShownOnScreen(); }));
    QMsQuimerApp* engine = frame->sessionEngine();
    ASSERT_NE(engine, nullptr);
    const pid_t util = engine->Utilities->servicePid();
    ASSERT_GT(util, 0);
    EngineWatch watch(*engine);
    bool ended = false;
    watch.onMessage = [&](QMsQuimerAppMsg* message) {
        ended = ended || message->kind == QMsQuimerAppMsg::ServiceEnded;
    };
    ClickedMessages messages;

    enum Stage { Waiting, Killed, Analysing, Clicked } stage = Waiting;
    bool movedWhileUnanswered = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    wxTimer watchOpen;
    watchOpen.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxWindow* progress = nullptr;
        QMOpenReferenceDlg* dialog = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            if (window->GetId() == QMWorkProgress::ProgressDialogId && window->IsShown() && !window->IsBeingDeleted())
                progress = window;
            if (auto* open = dynamic_cast<QMOpenReferenceDlg*>(window); open && open->IsModal())
                dialog = open;
        }
        wxWindow* focus = wxWindow::FindFocus();
        const bool progressActive = progress && focus && wxGetTopLevelParent(focus) == progress;
        const std::string caption = progress ? progress->GetLabel().utf8_string() : "";
        const int percent = progress
            ? static_cast<wxGauge*>(progress->FindWindow(QMProgressDlg::GaugeId))->GetValue()
            : -1;
        switch (stage) {
        case Waiting:
            // The open waits for the other's analysis behind its window.
            if (progressActive && caption.rfind("Opening ", 0) == 0) {
                ::kill(util, SIGKILL);
                QMPN_Error_Data failure{};
                failure.requestId = QMPR_Play;
                Osi_strncpy2(failure.message, QmsDeviceFailure, sizeof failure.message);
                QmPlayerAnswers(*engine).notify(QMPN_Error, &failure);
                stage = Killed;
            }
            break;
        case Killed:
            // Once the engine has told of the killed program, the open
            // analyses the file itself.
            if (ended) {
                other.letGo(true);
                stage = Analysing;
            }
            break;
        case Analysing:
            if (caption.rfind("Analysing ", 0) == 0 && percent > 0) {
                movedWhileUnanswered = messages.count("QMUtil stopped unexpectedly", true) == 0;
                if (clickOnceActive(progress->FindWindow(QMProgressDlg::CancelId)))
                    stage = Clicked;
            }
            break;
        case Clicked:
            break;
        }
        // The dialog, left open by a cancel, is closed once every message
        // was shown; or where the test went astray.
        if (dialog && !messages.open()
            && ((stage == Clicked && !progress && messages.count("was cancelled") > 0
                 && messages.count("QMUtil stopped unexpectedly") > 0 && messages.count("Playback") > 0)
                || std::chrono::steady_clock::now() > giveUp))
            dialog->EndModal(wxID_CANCEL);
    });
    watchOpen.Start(20);
    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(song));
        dialog->filterField()->SetValue("");
    });
    command(frame, F::IdOpen);
    // An open that ran to its end shows the messages over the main window.
    EXPECT_TRUE(waitFor([&] {
        return !messages.open() && messages.count("QMUtil stopped unexpectedly") > 0 && messages.count("Playback") > 0;
    }));
    watchOpen.Stop();
    other.letGo(true);

    EXPECT_EQ(stage, Clicked) << "the open did not go on to its analysis while the messages waited";
    EXPECT_TRUE(movedWhileUnanswered) << "the open stood still while a message was shown";
    EXPECT_EQ(messages.count("was cancelled"), 1u) << "the first click on Cancel was lost";
    EXPECT_EQ(frame->states()->stateValue(F::ValueSessionOpen), 0);
    EXPECT_EQ(messages.count("QMUtil stopped unexpectedly"), 1u);
    EXPECT_EQ(messages.count("A new QMUtil has been started"), 1u);
    EXPECT_EQ(messages.count("Playback could not start"), 1u);
    for (const ClickedMessages::Box& box : messages.boxes)
        EXPECT_TRUE(box.clicked) << "a click on its OK did not reach the message: " << box.text;

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// QMPlayer killed while an open works behind its progress window: the new
// player opens the session that was open, and the report of the end waits
// for the open, which runs to its end and opens another file. Once it
// shows, the report says what ended and that a new player was started, and
// not that the session the open replaced is open again.
TEST_F(QMPlayerNewcomer, AReportThatWaitedForAnOpenSaysNothingOfTheSessionTheOpenReplaced)
{
    writeSettings(config, "RestoreFiles=0\n[DriverOptions]\nCurrentDriver=null\n");
    const std::string song = writeOwnSong(config, "own song.wav");
    ASSERT_FALSE(song.empty());
    // The open waits behind its progress window for another open's analysis
    // of the song until the test lets it go.
    QmOtherOpen other(song);
    ASSERT_TRUE(other.began());
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    QMsQuimerApp* engine = frame->sessionEngine();
    ASSERT_NE(engine, nullptr);
    frame->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    const pid_t player = engine->Player->servicePid();
    ASSERT_GT(player, 0);
    std::string reported;
    EngineWatch watch(*engine);
    watch.onMessage = [&](QMsQuimerAppMsg* message) {
        if (message->kind == QMsQuimerAppMsg::ServiceEnded)
            reported = static_cast<const QMsQuimerAppServiceEndedMsg*>(message->data)->text;
    };
    ShownMessages shown;

    bool killed = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    wxTimer watchOpen;
    watchOpen.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            if (!killed && window->GetId() == QMWorkProgress::ProgressDialogId && window->IsShown()
                && window->GetLabel().utf8_string().rfind("Opening ", 0) == 0) {
                ::kill(player, SIGKILL);
                killed = true;
            }
            // An open that failed leaves the dialog up, told in a message.
            auto* dialog = dynamic_cast<QMOpenReferenceDlg*>(window);
            if (dialog && dialog->IsModal() && (!shown.messages.empty() || std::chrono::steady_clock::now() > giveUp))
                dialog->EndModal(wxID_CANCEL);
        }
        // The new player has opened the demo session again and the end is
        // reported while the open still waits: it goes on to its end.
        if (killed && !reported.empty())
            other.letGo(true);
    });
    watchOpen.Start(20);
    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(song));
        dialog->filterField()->SetValue("");
    });
    command(frame, F::IdOpen);
    watchOpen.Stop();
    other.letGo(true);
    ASSERT_TRUE(killed) << "no progress window while the song was opened";
    const std::string demoName = "\"" + fs::path(demo.audio()).filename().string() + "\"";
    EXPECT_NE(reported.find(demoName + " is open again"), std::string::npos)
        << "the report came before the demo was open again: " << reported;
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1 && !shown.messages.empty(); }));
    EXPECT_EQ(std::string(engine->SessionAudio.c_str()), song);
    ASSERT_EQ(shown.messages.size(), 1u) << shown.messages.back();
    EXPECT_EQ(shown.captions[0], "QMPlayer");
    EXPECT_EQ(shown.messages[0], "QMPlayer stopped unexpectedly. Nothing was playing. A new QMPlayer has been started.");

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// What the user meets on a first start without a sound device: the last
// session's audio file has gone, and the driver dialog was cancelled. Each
// message says what is missing and where to choose it.
TEST_F(QMPlayerNewcomer, MessagesNameTheMissingFileAndTheDeviceToChoose)
{
    const std::string gone = config.dir() + "/moved away.wav";
    writeSettings(config, "RestoreFiles=1\n[PlayerSettings]\nSessionOpened=1\nCueTo=40\n"
                          "[OpenTrackSourceFileFormState]\nFileNameAndPath=" + gone + "\n"
                          "[OpenTrackFilterRealisationFileFormState]\nFileNameAndPath=" + demo.realisation() + "\n");
    MessageShots messages;
    messages.next = "lost_session_message";
    // No output device chosen yet: the first start's driver dialog, cancelled.
    wxTheApp->CallAfter([] {
        if (QMDriverOptionsDlg* dialog = shownDriverDialog())
            dialog->EndModal(wxID_CANCEL);
    });
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(waitFor([&] { return !messages.texts.empty(); })) << "the lost session is not told";
    const std::string lost = messages.texts.empty() ? "" : messages.texts[0];
    EXPECT_NE(lost.find(gone + " does not exist."), std::string::npos) << lost;
    EXPECT_NE(lost.find("last session"), std::string::npos) << lost;
    EXPECT_EQ(frame->states()->stateValue(F::ValueSessionOpen), 0);

    frame->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    messages.next = "no_device_message";
    const size_t before = messages.texts.size();
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == before + 1; }));
    const std::string refused = messages.texts.back();
    EXPECT_NE(refused.find("Playback could not start: Failed to open driver."), std::string::npos) << refused;
    EXPECT_NE(refused.find("choose an output device in Driver Options"), std::string::npos) << refused;
    EXPECT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValuePlaying) == 0; }));

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// A sound file of one's own, opened with the realisation field left empty:
// it opens with a flat realisation made for it in its working folder, plays
// on the null device, and Record As renders it through the chain.
TEST(QMPlayerEndToEnd, AFileOfOnesOwnPlaysAndRendersWithTheRealisationFieldEmpty)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemoown");
    useStage(config);
    const std::string own = writeOwnSong(config, "my own song.wav");
    ASSERT_FALSE(own.empty());
    qmtest::NullRecording recording;

    F* frame = startOnNullDevice();
    ASSERT_NE(frame, nullptr);

    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(own));
        dialog->filterField()->SetValue("");
        qmScreenshot(dialog, "own_file_open_dialog");
    });
    command(frame, F::IdOpen);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    const std::string flat = own + ".qmc/my own song.wav.null.qmfr";
    EXPECT_TRUE(fs::is_regular_file(flat));
    EXPECT_EQ(QMOpenReferenceDlg::filterRealisationFileNameAndPath(), flat);
    EXPECT_EQ(frame->gainControl()->GetValue(), 0) << "a flat realisation has no gain of its own";

    command(frame, F::IdPlayToggle);
    EXPECT_TRUE(soundIsHeard(recording)) << "nothing of the file was heard";
    EXPECT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 0; }));
    qmScreenshot(frame, "own_file_playing");
    // The song may have ended on its own by now.
    ASSERT_TRUE(pressUntilStopped(frame, [frame] {
        command(frame, F::IdPlayToggle);
        return true;
    }));

    const std::string output = config.dir() + "/my own song_eq.wav";
    std::string proposed;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        proposed = dialog.GetFilename().utf8_string();
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = 0;
        choice.paths.Add(wxString::FromUTF8(output));
        return choice;
    };
    command(frame, F::IdEqRecordAs);
    GuiCommonFileForm::DialogRunner = nullptr;
    EXPECT_EQ(proposed, "my own song_eq.wav") << "named after the source";
    auto* jobs = dynamic_cast<wxListCtrl*>(frame->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(jobs, nullptr);
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() == 0 && fs::exists(output); }));
    EXPECT_EQ(qmtest::soundFileFrames(output), qmtest::soundFileFrames(own));
    const qmtest::RecordedSound rendered = qmtest::readRecording(output);
    EXPECT_TRUE(rendered.ok);
    EXPECT_GT(peakOf(rendered), 0.01f) << "the rendering is not silent";
    qmScreenshot(frame, "own_file_rendered");

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// Two opens of one new file: the first made its working folder and all in
// it, the window's File > Open used what it made, and the first is
// cancelled once the window's open has ended. The window's session keeps
// the folder and what it plays from while it is open: its realisation stays,
// the analysis it does not use goes with the cancelled open, and it plays
// on.
TEST(QMPlayerEndToEnd, AnotherOpensCancelLeavesTheWorkingFolderOfAnOpenSession)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemoheld");
    useStage(config);
    const std::string song = writeOwnSong(config, "song.wav");
    ASSERT_FALSE(song.empty());
    qmtest::NullRecording recording;
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(song.c_str(), nullptr, nullptr)) << first.reason().c_str();
    const std::string flat = first.path().c_str();

    F* frame = startOnNullDevice();
    ASSERT_NE(frame, nullptr);
    whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
        dialog->sourceField()->SetValue(wxString::FromUTF8(song));
        dialog->filterField()->SetValue("");
    });
    command(frame, F::IdOpen);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    ASSERT_EQ(QMOpenReferenceDlg::filterRealisationFileNameAndPath(), flat);
    // The dialog is gone: the session's own hold is what keeps the folder.
    qmPumpEvents(5);

    first.discard();
    EXPECT_TRUE(fs::is_regular_file(flat));
    EXPECT_FALSE(fs::exists(song + ".qmc/song.wav.qma"));
    ShownStatuses statuses(frame);
    command(frame, F::IdPlayToggle);
    EXPECT_TRUE(soundIsHeard(recording)) << "it plays on";
    ASSERT_TRUE(stopPlayback(frame, statuses));

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

// Sources in a read-only folder, a WAV and an MP3 (converted into the
// user's working folder): Record As proposes the user's music folder, where
// the recording is found and can be written, and a folder chosen that
// cannot be written is told before any job is queued, with the dialog again.
TEST(QMPlayerEndToEnd, RecordAsProposesAFolderTheUserCanWrite)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";
    qmtest::TempFolder config("qmdemorecordfolder");
    useStage(config);
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", config.dir() + "/cache");
    const std::string music = config.dir() + "/Music";
    fs::create_directories(music);
    const qmtest::ScopedEnvironment musicFolder("XDG_MUSIC_DIR", music);
    const std::string shelf = config.dir() + "/shelf", view = config.dir() + "/view";
    fs::create_directories(shelf);
    fs::create_directories(view);
    qmasession::BurstSignal bursts;
    bursts.frames = 2 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(shelf + "/take.wav", bursts));
    {
        SF_INFO info = qmtest::soundDescription(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100);
        SNDFILE* mp3 = sf_open((shelf + "/song.mp3").c_str(), SFM_WRITE, &info);
        ASSERT_NE(mp3, nullptr) << sf_strerror(nullptr);
        const std::vector<float> samples(2 * 2 * 44100, 0.1f);
        EXPECT_EQ(sf_writef_float(mp3, samples.data(), 2 * 44100), 2 * 44100);
        ASSERT_EQ(sf_close(mp3), 0);
    }
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(shelf, view);
    if (!mount.ok())
        GTEST_SKIP() << mount.why();

    F* frame = startOnNullDevice();
    ASSERT_NE(frame, nullptr);
    auto* jobs = dynamic_cast<wxListCtrl*>(frame->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(jobs, nullptr);
    QmMessageCatcher boxes;
    for (const char* name : {"take.wav", "song.mp3"}) {
        const std::string source = view + "/" + name;
        whenShown<QMOpenReferenceDlg>([&](QMOpenReferenceDlg* dialog) {
            dialog->sourceField()->SetValue(wxString::FromUTF8(source));
            dialog->filterField()->SetValue("");
        });
        command(frame, F::IdOpen);
        ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; })) << name;

        std::vector<std::string> proposed;
        GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
            proposed.push_back(fs::path(dialog.GetDirectory().utf8_string()).lexically_normal().string());
            GuiFileDialogChoice choice;
            choice.result = proposed.size() == 1 ? wxID_OK : wxID_CANCEL;
            choice.filterIndex = dialog.GetFilterIndex();
            choice.paths.Add(wxString::FromUTF8(view + "/" + dialog.GetFilename().utf8_string()));
            return choice;
        };
        boxes.messages.clear();
        command(frame, F::IdEqRecordAs);
        GuiCommonFileForm::DialogRunner = nullptr;
        EXPECT_EQ(proposed.size(), 2u) << name << ": the dialog again after the message";
        EXPECT_EQ(proposed.front(), (fs::path(music) / "").string()) << name;
        EXPECT_EQ(proposed.back(), (fs::path(music) / "").string()) << name << ": again the folder proposed";
        EXPECT_EQ(boxes.messages.size(), 1u) << name;
        EXPECT_NE(boxes.last().find("cannot be written in " + view + ": Read-only file system"),
                  std::string::npos)
            << boxes.last();
        qmPumpEvents(5);
        EXPECT_EQ(jobs->GetItemCount(), 0) << name << ": no job queued";
    }
    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}


// Record As into a folder on a full disk: the recording fails, and the
// jobs window says so in words that read whole at its size: which file was
// not made (its name as it is, a '&' too), why, and what to do.
TEST(QMPlayerEndToEnd, ARecordingThatFailsOnAFullDiskReadsWholeInTheJobsWindow)
{
    const std::string stage = QM_STAGE_DIR;
    if (const std::string missing = unstagedProgram(); !missing.empty())
        GTEST_SKIP() << missing << " is not staged in " << stage << "/bin";
    qmtest::SmallFileSystem disk(1u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    qmtest::TempFolder config("qmdemorecordfull");
    useStage(config);
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session));
    disk.fill();

    F* frame = startOnNullDevice();
    ASSERT_NE(frame, nullptr);
    frame->open(session.audio.c_str(), session.realisationFile.c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    const std::string output = disk.path("Name & Friends.wav");
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog&) {
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = 0;
        choice.paths.Add(wxString::FromUTF8(output));
        return choice;
    };
    command(frame, F::IdEqRecordAs);
    GuiCommonFileForm::DialogRunner = nullptr;
    QMTasksDlg* tasks = frame->tasks();
    const auto shown = [&] {
        wxString text = tasks->currentJobLabel()->GetLabelText();
        text.Replace("\n", " ");
        return text.utf8_string();
    };
    ASSERT_TRUE(waitFor([&] { return shown().find("failed") != std::string::npos; })) << shown();
    qmPumpEvents(10);
    qmScreenshot(tasks, "record_as_full_disk_jobs_window");
    EXPECT_TRUE(tasks->IsShown());
    const std::string text = shown();
    EXPECT_NE(text.find("Recording \"" + output + "\" failed"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on the device"), std::string::npos) << text;
    EXPECT_NE(text.find("Record As again"), std::string::npos) << text;
    // Every line lies inside the window.
    wxStaticText* label = tasks->currentJobLabel();
    for (const wxString& line : wxSplit(label->GetLabelText(), '\n', '\0'))
        EXPECT_LE(label->GetTextExtent(line).x, tasks->GetClientSize().x) << line;
    EXPECT_FALSE(fs::exists(output)) << "nothing of the failed recording stays";

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

} // namespace
