// The player with the real service programs on the null audio device:
// first start, open, play, cue, switches, Record As followed to its end,
// close with the settings written, and a restart that restores the session;
// then service programs killed under the window and a sound device that
// fails while playing. Skipped while a service program is not staged.
#include "qmguitest.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "qmasession_fixture.h"
#include "qmaudiorecording.h"
#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmopenreferencedlg.h"
#include "qmplayerglobals.h"
#include "qmresources.h"
#include "qmsplashscreen.h"
#include "qmsprotocol.h"
#include "qmsstagedprograms.h"
#include "qmtasksdlg.h"
#include "qmtestfiles.h"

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

// The modal driver dialog of a first start, once it shows.
QMDriverOptionsDlg* shownDriverDialog()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<QMDriverOptionsDlg*>(window); dialog && dialog->IsModal())
            return dialog;
    return nullptr;
}

TEST(QMPlayerEndToEnd, PlayRecordCloseAndRestore)
{
    const std::string stage = QM_STAGE_DIR;
    for (const char* program : {"QMPlayer", "QMRender", "QMUtil"})
        if (!fs::exists(stage + "/bin/" + program))
            GTEST_SKIP() << program << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemoe2e");
    setenv("XDG_CONFIG_HOME", config.dir().c_str(), 1);
    F::LibraryFolder = (stage + "/lib/").c_str();
    QMDriverOptionsPanel::CurrentDriver = "";
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session));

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

    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 0; }));
    const std::string startTime = frame->timeText()->GetLabel().utf8_string();
    EXPECT_TRUE(waitFor([&] { return frame->timeText()->GetLabel().utf8_string() != startTime; }))
        << "the time display follows playback";

    // The tone bursts peak at -12 dBFS: 20 dB more gain drives the limiter,
    // and its gauge shows the reduction.
    EXPECT_EQ(frame->gauge()->GetValue(), 0);
    release(frame->gainControl(), F::IdGainSlider, 200);
    EXPECT_TRUE(waitFor([&] { return frame->gauge()->GetValue() > 0; }));
    qmScreenshot(frame, "e2e_playing");

    // Move the cue slider ahead: playback continues from there.
    const int target = frame->cue()->GetMax() / 2;
    release(frame->cue(), F::IdCueSlider, target);
    EXPECT_TRUE(waitFor([&] { return frame->cue()->GetValue() >= target; }));
    command(frame, F::IdAir);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    command(frame, F::IdPlayToggle);
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    // Cued once the player has stopped: the position the restart must come
    // back to.
    EXPECT_TRUE(waitFor([&] { return frame->sessionEngine()->Playing == 0; }));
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

// A program killed while it read the design leaves the design's lock file;
// taking over a lock whose holder has ended is the lock's own concern, so
// this test, which is about the programs, clears such files itself.
void clearLeftLocks(const std::string& folder)
{
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".lck")
            fs::remove(entry.path());
}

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
    for (const char* program : {"QMPlayer", "QMRender", "QMUtil"})
        if (!fs::exists(stage + "/bin/" + program))
            GTEST_SKIP() << program << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemorecovery");
    setenv("XDG_CONFIG_HOME", config.dir().c_str(), 1);
    F::LibraryFolder = (stage + "/lib/").c_str();
    QMDriverOptionsPanel::CurrentDriver = "";
    qmasession::Session session;
    // Long enough that a recording is still being made when it is killed.
    qmasession::SessionSettings settings;
    settings.audio.frames = 40 * 44100;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session, settings));

    wxTheApp->CallAfter([&] {
        if (QMDriverOptionsDlg* dialog = shownDriverDialog())
            chooseNullDevice(dialog);
    });
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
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
    clearLeftLocks(config.dir());

    const std::string output = config.dir() + "/recorded_eq.wav";
    recordAs(output);
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() == 0 && fs::exists(output) && !frame->tasks()->IsShown(); }));
    EXPECT_EQ(qmstaged::framesOf(output), qmstaged::framesOf(session.audio));

    // Play, then QMPlayer is killed: the window stops where it was and the
    // session opens again there.
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 20; }));
    const pid_t player = engine->Player->servicePid();
    messages.next = "recovery_player_message";
    ::kill(player, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 2; }));
    clearLeftLocks(config.dir());
    EXPECT_NE(messages.texts[1].find("QMPlayer stopped unexpectedly"), std::string::npos) << messages.texts[1];
    EXPECT_NE(messages.texts[1].find("session.wav"), std::string::npos) << messages.texts[1];
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    const int stoppedAt = frame->cue()->GetValue();
    EXPECT_GT(stoppedAt, 20);
    EXPECT_EQ(stoppedAt, engine->Position);
    qmScreenshot(frame, "recovery_player_stopped");
    EXPECT_NE(engine->Player->servicePid(), player);

    engine->ReturnToCueStart = 0;
    command(frame, F::IdPlayToggle);
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 1);
    EXPECT_TRUE(waitFor([&] { return frame->cue()->GetValue() > stoppedAt + 10; }));
    command(frame, F::IdPlayToggle);
    EXPECT_TRUE(waitFor([&] { return engine->Playing == 0; }));

    // A sound device that fails while playing: the next QMPlayer starts with
    // a null device that fails after 40 cycles (about half a second).
    {
        qmtest::NullDeviceFailure failure(40);
        ::kill(engine->Player->servicePid(), SIGKILL);
        ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 3; }));
        clearLeftLocks(config.dir());
    }
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    messages.next = "recovery_device_message";
    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return messages.texts.size() == 4; }));
    EXPECT_NE(messages.texts[3].find("The audio device failed during playback"), std::string::npos)
        << messages.texts[3];
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    EXPECT_EQ(engine->Playing, 0);

    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

} // namespace
