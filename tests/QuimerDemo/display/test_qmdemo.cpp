#include "qmguitest.h"

#include <cmath>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <sndfile.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

#include "guihelp.h"
#include "guiprofile.h"
#include "guiwindowstate.h"
#include "qmdemo.h"
#include "qmafilenames.h"
#include "qmdemosession.h"
#include "qmdialogtest.h"
#include "qmdriveroptionsdlg.h"
#include "qmequaliseroptionsdlg.h"
#include "qmplayerglobals.h"
#include "qmresources.h"
#include "qmsfakeservices.h"
#include "qmsloadmodule.h"
#include "qmsmodule.h"
#include "qmbaredesktop.h"
#include "qmsservicesupervisor.h"
#include "qmssupervisedengine.h"
#include "qmstubviewer.h"
#include "qmtestbuild.h"
#include "qmtasksdlg.h"
#include "qmwindowmanager.h"

namespace {

using F = QMPlayerFrame;
namespace fs = std::filesystem;

// Settings that name a driver, so that construction runs no dialog.
const char* const WithDriver = "[DriverOptions]\nCurrentDriver=null\n";

// The main window on an engine whose services are the test's fakes, with a
// configuration folder of the test's own.
class QMPlayerFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qmdemoconfigXXXXXX";
        config_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        QMPlayerFrame::LibraryFolder = folder_.path.c_str();
        QMDriverOptionsPanel::CurrentDriver = "";
        GuiKeyState::KeyDownMap.clear();
    }
    void TearDown() override
    {
        if (frame_)
            closeFrame();
        QMPlayerFrame::LibraryFolder.clear();
        QMPlayerFrame::HelpFolder.clear();
        GuiCommonFileForm::DialogRunner = nullptr;
        GuiKeyState::KeyDownMap.clear();
        fs::remove_all(config_);
    }

    std::string iniPath() const { return config_ + "/Quimer/Quimer 3.7/QuimerDemo.ini"; }
    void writeIni(const std::string& text)
    {
        fs::create_directories(fs::path(iniPath()).parent_path());
        std::ofstream(iniPath()) << text;
    }
    std::string iniText() const
    {
        std::ifstream in(iniPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    F* makeFrame(const std::string& ini = WithDriver)
    {
        writeIni(ini);
        frame_ = new F(nullptr, F::IdFrame, "Quimer Player", wxDefaultPosition, wxSize(520, -1),
                       wxDEFAULT_FRAME_STYLE);
        qmPumpEvents(2);
        return frame_;
    }
    void closeFrame()
    {
        frame_->Close(true);
        qmPumpEvents(3);
        frame_ = nullptr;
    }
    QMsQuimerApp& engine() { return *frame_->sessionEngine(); }
    GuiStateManager& states() { return *frame_->states(); }

    // The player's answer to an open request, as the engine forwards it.
    void answerOpen(bool ok, bool filterOnly = false, int steps = 1000, int format = SF_FORMAT_AIFF | SF_FORMAT_PCM_24)
    {
        QMPN_Open_Session_Data open{};
        open.ok = ok;
        open.filterOnlyReloaded = filterOnly;
        open.samplingFrequency = 44100.0;
        open.samplesPerTimeStep = 441;
        open.numberOfTimeSteps = steps;
        open.format = format;
        QmPlayerAnswers(engine()).notify(QMPN_Open_Session, &open);
    }
    void answerStatus(bool playing, int position, double gainFactor)
    {
        QMPN_Status_Data status{};
        status.playing = playing;
        status.position = position;
        status.gainFactor = gainFactor;
        QmPlayerAnswers(engine()).notify(QMPN_Status, &status);
    }
    void command(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        frame_->GetEventHandler()->ProcessEvent(event);
    }
    void scroll(wxSlider* slider, wxEventType type, int position)
    {
        slider->SetValue(position);
        wxScrollEvent event(type, slider->GetId(), position, wxHORIZONTAL);
        event.SetEventObject(slider);
        slider->GetEventHandler()->ProcessEvent(event);
    }
    // Commands enabled in the state manager, and how the menu bar and the
    // toolbar show them, which must agree.
    std::set<int> enabledCommands()
    {
        std::set<int> enabled;
        for (int id : {F::IdOpen, F::IdClose, F::IdFileRecordAs, F::IdStop, F::IdPlay, F::IdEqRecordAs, F::IdAir,
                       F::IdEq, F::IdDynamics, F::IdTimeDisplay, F::IdCueSlider}) {
            if (!states().isEnabled(id))
                continue;
            enabled.insert(id);
        }
        for (int id : {F::IdOpen, F::IdClose, F::IdFileRecordAs, F::IdStop, F::IdPlay, F::IdEqRecordAs, F::IdAir,
                       F::IdEq, F::IdDynamics})
            EXPECT_EQ(frame_->GetMenuBar()->IsEnabled(id), enabled.count(id) == 1) << "menu item " << id;
        for (int id : {F::IdOpen, F::IdStop, F::IdPlay, F::IdEqRecordAs, F::IdAir, F::IdEq, F::IdDynamics})
            EXPECT_EQ(frame_->tools()->GetToolEnabled(id), enabled.count(id) == 1) << "tool " << id;
        EXPECT_EQ(frame_->cue()->IsEnabled(), enabled.count(F::IdCueSlider) == 1);
        EXPECT_EQ(frame_->timeText()->IsEnabled(), enabled.count(F::IdTimeDisplay) == 1);
        return enabled;
    }
    std::set<int> checkedSwitches()
    {
        std::set<int> checked;
        for (int id : {F::IdAir, F::IdEq, F::IdDynamics}) {
            EXPECT_EQ(frame_->GetMenuBar()->IsChecked(id), states().isChecked(id)) << id;
            EXPECT_EQ(frame_->tools()->GetToolState(id), states().isChecked(id)) << id;
            if (states().isChecked(id))
                checked.insert(id);
        }
        return checked;
    }

    // Polls the engine and the window's events until done() holds.
    bool pumpUntil(const std::function<bool()>& done)
    {
        return qmsfake::waitUntil(done, [&] {
            engine().backgroundTask();
            qmPumpEvents(1);
        });
    }
    // What a look at the screen finds, looked at again until it finds what
    // is wanted: the X server draws after the toolkit asks, later on a busy
    // machine. Answers the last look when it never does.
    int lookUntil(const std::function<int()>& look, const std::function<bool(int)>& wanted)
    {
        int seen = -1;
        qmsfake::waitUntil(
            [&] {
                seen = look();
                return wanted(seen);
            },
            [] { qmPumpEvents(1); }, 20000);
        return seen;
    }
    // Two pairs to open one after the other: the demo session's, and a copy
    // of it under another name.
    struct Pair {
        std::string audio;
        std::string realisation;
    };
    std::pair<Pair, Pair> twoPairs(const QMDemoSession& demo)
    {
        std::string reason;
        EXPECT_TRUE(demo.make(reason)) << reason;
        const fs::path other = fs::path(config_) / "other";
        fs::create_directories(other);
        const Pair second{(other / "second.wav").string(),
                          (other / ("second" + fs::path(demo.realisation()).extension().string())).string()};
        fs::copy_file(demo.audio(), second.audio);
        fs::copy_file(demo.realisation(), second.realisation);
        return {Pair{demo.audio(), demo.realisation()}, second};
    }
    // The boxes that tell of a failed open.
    std::vector<std::string> openFailures() const
    {
        std::vector<std::string> failures;
        for (const std::string& message : boxes_.messages)
            if (message.find("could not be opened") != std::string::npos)
                failures.push_back(message);
        return failures;
    }

    // Two opens that reach the player before it answers either (defined
    // below, with the engine's answers it watches).
    struct TwoOpensCase {
        const char* what;
        bool stalls;
        bool replaced; // the player that serves the opens replaced the first one
    };
    void checkTheAnswersToTwoOpens(const std::vector<TwoOpensCase>& cases);

    qmsfake::Folder folder_;
    std::string config_;
    F* frame_ = nullptr;
    QmMessageCatcher boxes_;
};

// The engine's answers to opens of the session, each as it reaches the
// observers after the window has taken it: the open it names, the reason,
// and whether the window then shows a session.
class OpenAnswers {
public:
    OpenAnswers(QMsQuimerApp& engine, GuiStateManager& states)
        : instance_(&OpenAnswers::observe, this), states_(states)
    {
        instance_.link(&engine.MessageCallbacks);
    }
    struct Answer {
        int32_t open;
        bool ok;
        bool windowShowsSession;
    };
    std::vector<Answer> answers;
    std::vector<std::pair<int32_t, std::string>> reasons;
    int updatesEnded = 0;
    int servicesEnded = 0;

private:
    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<OpenAnswers*>(user);
        if (message->kind == QMsQuimerAppMsg::FilterUpdateEnd)
            ++self->updatesEnded;
        if (message->kind == QMsQuimerAppMsg::ServiceEnded)
            ++self->servicesEnded;
        if (message->kind != QMsQuimerAppMsg::PlayerNotification)
            return false;
        const auto* service = static_cast<const QMsQuimerAppServiceMsg*>(message->data);
        if (service->id == QMPN_Open_Session) {
            const auto* open = static_cast<const QMPN_Open_Session_Data*>(service->payload);
            self->answers.push_back({service->open, open->ok != 0, self->states_.stateValue(F::ValueSessionOpen) != 0});
        } else if (service->id == QMPN_Error) {
            const auto* error = static_cast<const QMPN_Error_Data*>(service->payload);
            if (error->requestId == QMPR_Open_Session)
                self->reasons.emplace_back(service->open, error->message);
        }
        return false;
    }

    QMsQuimerAppMsgCallbackInstance instance_;
    GuiStateManager& states_;
};

const std::set<int> StoppedSet = {F::IdOpen, F::IdClose, F::IdFileRecordAs, F::IdPlay, F::IdEqRecordAs,
                                  F::IdAir,  F::IdEq,    F::IdDynamics,     F::IdTimeDisplay, F::IdCueSlider};
const std::set<int> PlayingSet = {F::IdStop, F::IdAir, F::IdEq, F::IdDynamics, F::IdTimeDisplay, F::IdCueSlider};
const std::set<int> NoSessionSet = {F::IdOpen};

TEST_F(QMPlayerFrameTest, CommandStatesFollowTheSessionAndPlayback)
{
    makeFrame();
    EXPECT_EQ(enabledCommands(), NoSessionSet);
    // The readouts show tenths of a dB with no session too.
    EXPECT_EQ(frame_->FindWindow(F::IdGainText)->GetLabel(), "0.0");
    EXPECT_EQ(frame_->FindWindow(F::IdVolumeText)->GetLabel(), "0.0");
    for (int id : {int(wxID_EXIT), int(wxID_PREFERENCES), int(wxID_ABOUT), int(F::IdHelpContents)})
        EXPECT_TRUE(states().isEnabled(id)) << id;
    // No settings for the switches: their defaults check them.
    EXPECT_EQ(checkedSwitches(), (std::set<int>{F::IdAir, F::IdEq, F::IdDynamics}));

    answerOpen(true);
    EXPECT_EQ(enabledCommands(), StoppedSet);
    EXPECT_EQ(frame_->cue()->GetMax(), 1000);
    EXPECT_EQ(frame_->timeText()->GetLabel(), "  0:00:00 ");

    command(F::IdPlayToggle);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);
    EXPECT_EQ(enabledCommands(), PlayingSet);

    // Stop and Play are one toggle.
    command(F::IdStop);
    EXPECT_EQ(enabledCommands(), StoppedSet);
    command(F::IdPlay);
    EXPECT_EQ(enabledCommands(), PlayingSet);

    // The status that ends playback returns the window to stopped.
    answerStatus(false, 10, 1.0);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
    EXPECT_EQ(enabledCommands(), StoppedSet);

    command(F::IdClose);
    EXPECT_EQ(enabledCommands(), NoSessionSet);
    EXPECT_EQ(frame_->timeText()->GetLabel(), "");
    // Without a session the play toggle does nothing.
    command(F::IdPlayToggle);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
}

TEST_F(QMPlayerFrameTest, FailedOpenClosesButAFailedFilterReloadKeepsTheSession)
{
    makeFrame();
    answerOpen(false);
    EXPECT_EQ(enabledCommands(), NoSessionSet);

    answerOpen(true);
    command(F::IdPlayToggle);
    // A reload of the session's filter alone, good or bad, leaves the
    // session playing with the same commands.
    answerOpen(false, true);
    EXPECT_EQ(enabledCommands(), PlayingSet);
    answerOpen(true, true);
    EXPECT_EQ(enabledCommands(), PlayingSet);
    EXPECT_EQ(states().stateValue(F::ValueSessionOpen), 1);
}

TEST_F(QMPlayerFrameTest, FailedOpenTellsWhyAndSpaceDuringAnOpenPlays)
{
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    std::string reason;
    ASSERT_TRUE(demo.make(reason)) << reason;
    makeFrame();

    // The player refuses the pair with its reason: the window tells it, in
    // a message captioned with the dialog's name, and shows no session.
    frame_->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    EXPECT_TRUE(boxes_.messages.empty()) << "nothing to tell while the player opens";
    QMPN_Error_Data error{};
    error.requestId = QMPR_Open_Session;
    std::snprintf(error.message, sizeof error.message, "The design covers 240 time steps, the audio 900.");
    QmPlayerAnswers(engine()).notify(QMPN_Error, &error);
    answerOpen(false);
    qmPumpEvents(3);
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_EQ(boxes_.captions[0], "Open");
    EXPECT_NE(boxes_.messages[0].find(demo.audio() + " could not be opened with " + demo.realisation()),
              std::string::npos)
        << boxes_.messages[0];
    EXPECT_NE(boxes_.messages[0].find(error.message), std::string::npos) << boxes_.messages[0];
    EXPECT_EQ(enabledCommands(), NoSessionSet);

    // Without a reason from the player the window gives its own.
    frame_->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    answerOpen(false);
    qmPumpEvents(3);
    ASSERT_EQ(boxes_.messages.size(), 2u);
    EXPECT_NE(boxes_.messages[1].find("made for this audio file"), std::string::npos) << boxes_.messages[1];

    // A realisation file that does not read fails at once.
    frame_->open(demo.audio().c_str(), demo.audio().c_str(), 0);
    qmPumpEvents(3);
    ASSERT_EQ(boxes_.messages.size(), 3u);
    EXPECT_NE(boxes_.messages[2].find("cannot be read"), std::string::npos) << boxes_.messages[2];

    // Space pressed before the player has answered plays once it has.
    frame_->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    command(F::IdPlayToggle);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
    answerOpen(true);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);
    EXPECT_EQ(enabledCommands(), PlayingSet);
    EXPECT_EQ(boxes_.messages.size(), 3u);
}

// The two ways on (leave the realisation field empty, or choose the one made
// for the file) are told for a failure of the filter realisation, as the
// player marks it, whatever the wording says.
TEST_F(QMPlayerFrameTest, AFailedOpenAdvisesByTheKindOfItsFailure)
{
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    std::string reason;
    ASSERT_TRUE(demo.make(reason)) << reason;
    makeFrame();
    const std::string advice = "leave the filter realisation field empty";
    const struct {
        const char* text;
        bool realisation; // marked as a failure of the filter realisation
    } cases[] = {
        {"The player cannot start the threads that read the audio and its filter realisation ahead", false},
        {"The filter realisation was made for audio of another sampling rate or channel count", true},
        {"The design covers 240 time steps, the audio 900.", true},
        {"The lock file \"/a/.song.qmir.lock\" is still held by another process.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = boxes_.messages.size();
        frame_->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
        QMPN_Error_Data error{};
        error.requestId = QMPR_Open_Session;
        QmsCopyText(error.message, c.text);
        if (c.realisation)
            qmsMarkError(error, QmsRealisationErrorMark);
        QmPlayerAnswers(engine()).notify(QMPN_Error, &error);
        answerOpen(false);
        qmPumpEvents(3);
        ASSERT_EQ(boxes_.messages.size(), before + 1);
        const std::string& shown = boxes_.messages.back();
        EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
        EXPECT_EQ(shown.find(advice) != std::string::npos, c.realisation) << shown;
    }
}

// The user opens one file and then another while a new player is being
// started in place of one that ended: the engine answers the first open as
// replaced by the second, and the window, which replaced it itself, tells
// nothing of it and opens the second once the new player is in place.
TEST_F(QMPlayerFrameTest, AnOpenReplacedWhileANewPlayerStartsIsNotShownAsTheLaterOnesFailure)
{
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    const auto [first, second] = twoPairs(demo);
    makeFrame();
    OpenAnswers seen(engine(), states());
    // The next player waits before it listens until the test lets it go.
    const std::string waiting = folder_.path + "QMPlayer.waiting";
    folder_.flag("QMPlayer.wait", "1");
    ::kill(engine().Player->servicePid(), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(waiting); }));

    std::vector<int32_t> numbers;
    for (const Pair& pair : {first, second}) {
        const int ended = seen.updatesEnded;
        frame_->open(pair.audio.c_str(), pair.realisation.c_str(), 0);
        numbers.push_back(engine().sessionOpenNumber());
        ASSERT_TRUE(pumpUntil([&] { return seen.updatesEnded > ended; }));
    }
    // The first open was answered at once, as replaced, naming itself.
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_EQ(seen.answers[0].open, numbers[0]);
    EXPECT_FALSE(seen.answers[0].ok);
    ASSERT_EQ(seen.reasons.size(), 1u);
    EXPECT_EQ(seen.reasons[0].first, numbers[0]);
    EXPECT_NE(seen.reasons[0].second.find("was replaced by a later open of \"second.wav\""), std::string::npos)
        << seen.reasons[0].second;

    folder_.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return states().stateValue(F::ValueSessionOpen) == 1 || !openFailures().empty(); }));
    qmPumpEvents(3);
    ASSERT_EQ(openFailures(), std::vector<std::string>{});
    EXPECT_EQ(seen.answers.back().open, numbers[1]);
    EXPECT_EQ(std::string(engine().SessionAudio.c_str()), second.audio);
    EXPECT_EQ(enabledCommands(), StoppedSet);
}

// Space while a new player is being started in place of one that ended: the
// engine refuses the play, saying why, and the window stands stopped with
// Open enabled, as the engine answered; once the new player is in place, the
// next Space plays.
TEST_F(QMPlayerFrameTest, SpaceWhileANewPlayerStartsIsRefusedAndTheNextSpacePlays)
{
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    std::string reason;
    ASSERT_TRUE(demo.make(reason)) << reason;
    makeFrame();
    OpenAnswers seen(engine(), states());
    frame_->open(demo.audio().c_str(), demo.realisation().c_str(), 0);
    ASSERT_TRUE(pumpUntil([&] { return states().stateValue(F::ValueSessionOpen) == 1; }));
    // The next player waits before it listens until the test lets it go.
    const std::string waiting = folder_.path + "QMPlayer.waiting";
    folder_.flag("QMPlayer.wait", "1");
    ::kill(engine().Player->servicePid(), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(waiting); }));

    command(F::IdPlayToggle);
    qmPumpEvents(3);
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_EQ(boxes_.messages[0], "Playback could not start: QMPlayer has stopped; a new one is being started.");
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
    EXPECT_EQ(enabledCommands(), StoppedSet);

    folder_.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return seen.servicesEnded > 0; }));
    const size_t plays = folder_.logged("QMPlayer", QMPR_Play, true).size();
    const size_t stops = folder_.logged("QMPlayer", QMPR_Stop, true).size();
    command(F::IdPlayToggle);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);
    EXPECT_EQ(enabledCommands(), PlayingSet);
    EXPECT_TRUE(pumpUntil([&] { return folder_.logged("QMPlayer", QMPR_Play, true).size() > plays; }))
        << "the Space after the new player was in place did not play";
    EXPECT_EQ(folder_.logged("QMPlayer", QMPR_Stop, true).size(), stops);
}

// Both opens reach the player before it answers either. Its answer to the
// first comes after the window sent the second, or it stops answering and
// is ended owing both: the first open's answer is not the second's. The
// player that stops answering may itself have been started in place of one
// that ended.
void QMPlayerFrameTest::checkTheAnswersToTwoOpens(const std::vector<TwoOpensCase>& cases)
{
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    const auto [first, second] = twoPairs(demo);
    for (const TwoOpensCase& c : cases) {
        SCOPED_TRACE(c.what);
        const bool stalls = c.stalls;
        boxes_.messages.clear();
        folder_.flag("QMPlayer.stalled", nullptr);
        makeFrame();
        if (c.replaced) {
            // The new player serves once the engine has put it in place and
            // reported the end of the one killed: an open sent while it is
            // still being started is left for it, and only the last is sent.
            const OpenAnswers replacing(engine(), states());
            const pid_t ended = engine().Player->servicePid();
            ::kill(ended, SIGKILL);
            ASSERT_TRUE(pumpUntil([&] {
                const pid_t serving = engine().Player->servicePid();
                return replacing.servicesEnded > 0 && serving > 0 && serving != ended
                    && engine().Player->isConnected();
            }));
        }
        OpenAnswers seen(engine(), states());
        folder_.hold("QMPlayer", true);
        std::vector<int32_t> numbers;
        for (const Pair& pair : {first, second}) {
            const size_t sent = folder_.logged("QMPlayer", QMPR_Open_Session, true).size();
            frame_->open(pair.audio.c_str(), pair.realisation.c_str(), 0);
            numbers.push_back(engine().sessionOpenNumber());
            ASSERT_TRUE(pumpUntil([&] { return folder_.logged("QMPlayer", QMPR_Open_Session, true).size() > sent; }));
        }
        if (stalls)
            folder_.flag("QMPlayer.stall", "once");
        folder_.hold("QMPlayer", false);
        // Short for the player that stalls alone, from the moment it stalls,
        // so that it is found in moments; one that answers keeps the long
        // period of a session.
        if (stalls) {
            ASSERT_TRUE(qmsupervised::watchOnceStalled(
                engine(), QMsServiceSupervisor::PlayerSlot, [&] { return folder_.stalled("QMPlayer"); },
                [&] {
                    engine().backgroundTask();
                    qmPumpEvents(1);
                },
                QMsServiceSupervisor::DefaultStartWaitMs, qmtest::SanitizedBuild ? 10000 : 2000));
        }
        // An ended player's opens are answered before its end is reported.
        ASSERT_TRUE(pumpUntil([&] { return stalls ? seen.servicesEnded > 0 : seen.answers.size() >= 2; }));
        qmPumpEvents(3);

        // Each open is answered, in order, naming itself.
        ASSERT_EQ(seen.answers.size(), 2u);
        EXPECT_EQ(seen.answers[0].open, numbers[0]);
        EXPECT_EQ(seen.answers[1].open, numbers[1]);
        // The window shows no session on the first open's answer.
        EXPECT_FALSE(seen.answers[0].windowShowsSession);
        EXPECT_EQ(seen.answers[1].windowShowsSession, !stalls);
        const std::vector<std::string> failures = openFailures();
        if (!stalls) {
            EXPECT_EQ(failures, std::vector<std::string>{});
        } else {
            // The second open fails with its own reason, once.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].rfind(second.audio + " could not be opened", 0), 0u) << failures[0];
            EXPECT_NE(failures[0].find("The open of \"second.wav\" was lost."), std::string::npos) << failures[0];
            EXPECT_EQ(failures[0].find(fs::path(first.audio).filename().string()), std::string::npos) << failures[0];
        }
        closeFrame();
    }
}

TEST_F(QMPlayerFrameTest, TheAnswerToAnOpenTheWindowReplacedIsNotTakenForTheLaterOne)
{
    checkTheAnswersToTwoOpens({{"the player answers both in order", false, false},
                               {"the player is ended owing both", true, false}});
}

TEST_F(QMPlayerFrameTest, TheAnswerToAnOpenAPlayerStartedInPlaceOfOneKilledOwesIsNotTakenForTheLaterOne)
{
    checkTheAnswersToTwoOpens({{"the player started in place of one that ended is ended owing both", true, true}});
}

TEST_F(QMPlayerFrameTest, SwitchesToggleTheirChecksAndTheEngine)
{
    makeFrame();
    answerOpen(true);
    struct Case {
        int command;
        uint8_t QMsQuimerApp::*engineSwitch;
    };
    for (Case c : {Case{F::IdAir, &QMsQuimerApp::AirOn}, Case{F::IdEq, &QMsQuimerApp::EqOn},
                   Case{F::IdDynamics, &QMsQuimerApp::CompressorOn}}) {
        command(c.command);
        EXPECT_FALSE(states().isChecked(c.command)) << c.command;
        EXPECT_EQ(engine().*c.engineSwitch, 0) << c.command;
        command(c.command);
        EXPECT_TRUE(states().isChecked(c.command)) << c.command;
        EXPECT_EQ(engine().*c.engineSwitch, 1) << c.command;
    }
    checkedSwitches();
}

TEST_F(QMPlayerFrameTest, LimiterGaugeShowsTheReductionWithinItsRange)
{
    makeFrame();
    answerOpen(true);
    command(F::IdPlayToggle);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double factor;
        int gauge;
    } cases[] = {{0.5, 40}, {1.0, 0}, {2.0, 0}, {0.01, 100}, {0.0, 100}, {-1.0, 100}, {nan, 100}, {inf, 100}};
    for (const Case& c : cases) {
        answerStatus(true, 5, c.factor);
        EXPECT_EQ(frame_->gauge()->GetValue(), c.gauge) << c.factor;
    }
    EXPECT_EQ(F::limiterPercent(std::pow(10.0, -0.75)), 100);
}

// The status that ends playback (the user's stop, the end of the file)
// empties the gauge; the next playback fills it again.
TEST_F(QMPlayerFrameTest, LimiterGaugeEmptiesWhenPlaybackStops)
{
    makeFrame();
    answerOpen(true);
    for (int round = 0; round < 2; ++round) {
        command(F::IdPlayToggle);
        answerStatus(true, 5, 0.5);
        EXPECT_EQ(frame_->gauge()->GetValue(), 40);
        answerStatus(false, 6, 0.5);
        EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
        EXPECT_EQ(frame_->gauge()->GetValue(), 0) << "round " << round;
    }
    qmScreenshot(frame_, "gauge_after_playback");
}

// The gain slider's thumb is drawn where the opened session's gain puts it,
// as the window draws it by itself after the open dialog (no repaint asked
// for), and after the next open too.
TEST_F(QMPlayerFrameTest, GainThumbIsDrawnAtTheOpenedGain)
{
    QmWindowManager manager;
    makeFrame();
    frame_->Raise();
    qmPumpEvents(20);
    const int atZero = lookUntil(
        [&] { return qmSliderFillEnd(qmScreenshot(frame_->gainControl(), "gain_thumb_before_open", false)); },
        [](int end) { return end > 0; });
    ASSERT_GT(atZero, 0);
    for (int open = 0; open < 2; ++open) {
        wxTheApp->CallAfter([] {
            for (wxWindow* window : wxTopLevelWindows)
                if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                    dialog->EndModal(wxID_CANCEL);
        });
        command(F::IdOpen);
        frame_->close();
        qmPumpEvents(20);
        engine().Gain = -1.5;
        answerOpen(true);
        qmPumpEvents(20);
        EXPECT_EQ(frame_->gainControl()->GetValue(), -15);
        const int drawn = lookUntil(
            [&] { return qmSliderFillEnd(qmScreenshot(frame_->gainControl(), "gain_thumb_after_open", false)); },
            [&](int end) { return end >= 0 && end < atZero - 4; });
        EXPECT_GE(drawn, 0);
        EXPECT_LT(drawn, atZero - 4) << "open " << open << ": the thumb is drawn at -1.5 dB, left of 0 dB";
    }
}

TEST_F(QMPlayerFrameTest, CueSliderFollowsThePlayerUnlessTheUserDragsIt)
{
    makeFrame();
    answerOpen(true);
    command(F::IdPlayToggle);
    answerStatus(true, 300, 1.0);
    EXPECT_EQ(frame_->cue()->GetValue(), 300);
    EXPECT_EQ(frame_->timeText()->GetLabel(), "  0:03:00 ");

    scroll(frame_->cue(), wxEVT_SCROLL_THUMBTRACK, 700);
    EXPECT_TRUE(frame_->isCueTracking());
    EXPECT_EQ(frame_->timeText()->GetLabel(), "  0:07:00 ");
    answerStatus(true, 310, 1.0);
    EXPECT_EQ(frame_->cue()->GetValue(), 700);

    scroll(frame_->cue(), wxEVT_SCROLL_THUMBRELEASE, 700);
    EXPECT_FALSE(frame_->isCueTracking());
    EXPECT_EQ(engine().Position, 700);
    answerStatus(true, 705, 1.0);
    EXPECT_EQ(frame_->cue()->GetValue(), 705);
}

TEST_F(QMPlayerFrameTest, SliderKeysMoveTheSliderOfTheHeldKey)
{
    makeFrame();
    answerOpen(true);
    // Neither V nor G held: nothing moves.
    command(F::IdSliderUpBig);
    EXPECT_EQ(frame_->volumeControl()->GetValue(), 0);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 0);

    GuiKeyState::KeyDownMap['V'] = 1;
    frame_->sliderSet(frame_->volumeControl(), nullptr, -3, false);
    for (int i = 0; i < 5; ++i)
        command(F::IdSliderUpBig);
    EXPECT_EQ(frame_->volumeControl()->GetValue(), 0);
    EXPECT_DOUBLE_EQ(engine().Volume, 0.0);
    command(F::IdSliderDownSmall);
    EXPECT_EQ(frame_->volumeControl()->GetValue(), -1);
    EXPECT_DOUBLE_EQ(engine().Volume, -0.1);
    GuiKeyState::KeyDownMap['V'] = 0;

    GuiKeyState::KeyDownMap['G'] = 1;
    command(F::IdSliderUpBig);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 10);
    command(F::IdSliderZero);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 0);

    // The volume slider's own scroll reaches the engine in dB.
    scroll(frame_->volumeControl(), wxEVT_SCROLL_CHANGED, -125);
    EXPECT_DOUBLE_EQ(engine().Volume, -12.5);
}

// The limiter is driven at 0 dB while Dynamics is out, whatever the gain:
// the gain row is disabled then, its tooltip says why, and the G keys leave
// it alone; Dynamics in brings it back. A window started with Dynamics out
// shows it so at once.
TEST_F(QMPlayerFrameTest, GainIsDisabledWhileDynamicsIsOut)
{
    makeFrame();
    answerOpen(true);
    auto gainUsable = [&](bool usable, const char* when) {
        EXPECT_EQ(frame_->gainControl()->IsEnabled(), usable) << when;
        EXPECT_EQ(frame_->gainReadout()->IsEnabled(), usable) << when;
        const std::string tip = frame_->gainControl()->GetToolTipText().utf8_string();
        EXPECT_EQ(tip.find("Dynamics is out") != std::string::npos, !usable) << when << ": " << tip;
        EXPECT_EQ(frame_->gainReadout()->GetToolTipText(), frame_->gainControl()->GetToolTipText()) << when;
    };
    gainUsable(true, "Dynamics in");
    GuiKeyState::KeyDownMap['G'] = 1;
    command(F::IdSliderUpBig);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 10);

    command(F::IdDynamics);
    ASSERT_FALSE(states().isChecked(F::IdDynamics));
    gainUsable(false, "Dynamics out");
    command(F::IdSliderUpBig);
    command(F::IdSliderZero);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 10) << "the G keys leave the disabled gain alone";
    qmScreenshot(frame_, "gain_disabled_while_dynamics_out");

    command(F::IdDynamics);
    gainUsable(true, "Dynamics in again");
    command(F::IdSliderZero);
    EXPECT_EQ(frame_->gainControl()->GetValue(), 0);
    GuiKeyState::KeyDownMap['G'] = 0;
    closeFrame();

    makeFrame(std::string(WithDriver) + "[PlayerSettings]\nCompressorEnabled=0\n");
    gainUsable(false, "started with Dynamics out");
}

TEST_F(QMPlayerFrameTest, RecordAsProposesTheSessionTypeAndRendersTheChosenOne)
{
    makeFrame();
    answerOpen(true);
    const std::string output = config_ + "/out_eq.paf";
    int shownType = -1;
    int chosenType = NumberOfOutputFileFormats - 1;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        shownType = dialog.GetFilterIndex();
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = chosenType;
        choice.paths.Add(output);
        return choice;
    };
    command(F::IdEqRecordAs);
    // A type index past the list renders with the last format, never past
    // the table.
    chosenType = NumberOfOutputFileFormats + 5;
    command(F::IdEqRecordAs);
    int expected = -1;
    defaultFormat(SF_FORMAT_AIFF | SF_FORMAT_PCM_24, expected);
    EXPECT_EQ(shownType, expected);
    EXPECT_EQ(frame_->outputState().path(), output.c_str());
    EXPECT_TRUE(boxes_.messages.empty());
    closeFrame();

    const auto renders = folder_.logged("QMRender", QMRR_Render);
    ASSERT_EQ(renders.size(), 2u);
    for (const auto& render : renders) {
        EXPECT_EQ(render.int32At(offsetof(QMRenderRequest, format)), OutputFileFormats[NumberOfOutputFileFormats - 1]);
        EXPECT_EQ(render.textAt(offsetof(QMRenderRequest, destinationPath)), output);
    }
}

TEST_F(QMPlayerFrameTest, RecordAsOntoTheSourceFileIsRefusedAndTheUserTold)
{
    makeFrame();
    answerOpen(true);
    const std::string source = config_ + "/song.aif";
    std::ofstream(source) << "audio";
    engine().SessionAudio = source.c_str();
    // The same file by another spelling.
    const std::string sameFile = config_ + "/./song.aif";
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = dialog.GetFilterIndex();
        choice.paths.Add(sameFile);
        return choice;
    };
    command(F::IdFileRecordAs);
    // The refusal is told as the jobs window tells a recording's failure,
    // with the advice for its cause.
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_EQ(boxes_.messages[0], "Recording \"" + sameFile
                                      + "\" failed: Can't render onto the source.\n\nNothing of it was kept. To "
                                        "record it, use Record As again and choose another name.");
    EXPECT_EQ(fs::file_size(source), 5u);
    closeFrame();
    EXPECT_TRUE(folder_.logged("QMRender", QMRR_Render).empty());
}

// Record As proposes the source's name followed by "_eq" and the type's
// extension; for a source named with as many bytes as its folder takes,
// that name is fitted to the folder as every name made from another is (the
// source's name shortened, "_eq" and the extension kept), so that the
// proposal accepted as it stands can be written.
TEST_F(QMPlayerFrameTest, RecordAsProposesANameItsFolderTakesForASourceOfAnyNameLength)
{
    const std::string folder = config_ + "/takes";
    fs::create_directories(folder);
    makeFrame();
    std::string proposed;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        proposed = dialog.GetFilename().utf8_string();
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = dialog.GetFilterIndex();
        choice.paths.Add(wxString::FromUTF8(folder + "/" + proposed));
        return choice;
    };
    std::vector<std::string> written;
    for (const size_t bytes : {20, 248, 249, 253, 255}) {
        SCOPED_TRACE("a source name of " + std::to_string(bytes) + " bytes");
        const std::string stem(bytes - 4, 's');
        const std::string audio = folder + "/" + stem + ".wav";
        std::ofstream(audio) << "audio";
        engine().SessionAudio = audio.c_str();
        engine().ProcessDesignFile =
            QMaConstructFileName((audio + ".null").c_str(), ImpulseResponseFile, SourceFile, (folder + "/w").c_str())
                .c_str();
        answerOpen(true, false, 1000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        command(F::IdEqRecordAs);
        const std::string ending = "_eq.wav";
        ASSERT_GE(proposed.size(), ending.size());
        EXPECT_LE(proposed.size(), 255u);
        EXPECT_EQ(proposed.compare(proposed.size() - ending.size(), ending.size(), ending), 0) << proposed;
        if (stem.size() + ending.size() <= 255)
            EXPECT_EQ(proposed, stem + ending);
        else
            EXPECT_EQ(proposed.compare(0, 100, stem, 0, 100), 0) << proposed;
        EXPECT_TRUE(std::ofstream(folder + "/" + proposed).good()) << "the proposal can be written";
        written.push_back(folder + "/" + proposed);
        fs::remove(audio);
    }
    EXPECT_TRUE(boxes_.messages.empty());
    closeFrame();
    const auto renders = folder_.logged("QMRender", QMRR_Render);
    ASSERT_EQ(renders.size(), written.size());
    for (size_t n = 0; n < renders.size(); ++n)
        EXPECT_EQ(renders[n].textAt(offsetof(QMRenderRequest, destinationPath)), written[n]);
}

// The saved file's extension and content agree for each of the 22 types:
// choosing a type in the list gives the proposed name that type's
// extension, and a name typed with a type's extension takes that type
// whatever the list shows.
TEST_F(QMPlayerFrameTest, RecordAsNameAndFormatAgreeForEveryType)
{
    struct Type {
        const char* extension;
        int major;
    } const types[NumberOfOutputFileFormats] = {
        {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},
        {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},   {"wav", SF_FORMAT_WAV},
        {"wav", SF_FORMAT_WAV},   {"aif", SF_FORMAT_AIFF},  {"aif", SF_FORMAT_AIFF},  {"aif", SF_FORMAT_AIFF},
        {"aif", SF_FORMAT_AIFF},  {"aif", SF_FORMAT_AIFF},  {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG},
        {"au", SF_FORMAT_AU},     {"au", SF_FORMAT_AU},     {"iff", SF_FORMAT_SVX},   {"nist", SF_FORMAT_NIST},
        {"raw", SF_FORMAT_RAW},   {"paf", SF_FORMAT_PAF},
    };
    makeFrame();
    answerOpen(true); // a 24-bit AIFF source: the list shows that type first
    const std::string folder = config_ + "/";
    struct Expected {
        std::string path;
        int type;
    };
    std::vector<Expected> expected;
    std::string proposedName;
    auto recordAs = [&](int listType, const std::string& name) {
        GuiCommonFileForm::DialogRunner = [&, listType, name](wxFileDialog& dialog) {
            proposedName = dialog.GetFilename().utf8_string();
            GuiFileDialogChoice choice;
            choice.result = wxID_OK;
            choice.filterIndex = listType < 0 ? dialog.GetFilterIndex() : listType;
            choice.paths.Add(wxString::FromUTF8(folder + (name.empty() ? proposedName : name)));
            return choice;
        };
        command(F::IdEqRecordAs);
    };
    for (int i = 0; i < NumberOfOutputFileFormats; ++i) {
        frame_->outputState().fileNameAndPath((folder + "demo_eq.wav").c_str());
        recordAs(i, "");
        EXPECT_EQ(proposedName, "demo_eq.aif") << "the proposal carries the shown type's extension";
        expected.push_back({folder + "demo_eq." + types[i].extension, i});
    }
    for (int i = 0; i < NumberOfOutputFileFormats; ++i) {
        recordAs(-1, std::string("typed.") + types[i].extension);
        expected.push_back({folder + "typed." + types[i].extension, -1 - types[i].major});
    }
    // A name without an extension, or with one no type has, gets the
    // chosen type's.
    recordAs(14, "plain");
    expected.push_back({folder + "plain.flac", 14});
    recordAs(0, "mix.v2");
    expected.push_back({folder + "mix.v2.wav", 0});
    // A typed name is the file written, in the type its extension names,
    // also when the list shows another type and the proposal had the same
    // extension.
    frame_->outputState().fileNameAndPath((folder + "demo_eq.wav").c_str());
    recordAs(14, "t2.wav");
    expected.push_back({folder + "t2.wav", -1 - SF_FORMAT_WAV});
    recordAs(14, "t3.aif");
    expected.push_back({folder + "t3.aif", -1 - SF_FORMAT_AIFF});
    // A name changed to follow the type that is an existing file is
    // replaced only when the user says so (the message catcher answers OK,
    // not Yes).
    std::ofstream(folder + "kept.flac") << "earlier";
    recordAs(14, "kept");
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_NE(boxes_.messages[0].find("kept.flac already exists"), std::string::npos) << boxes_.messages[0];
    closeFrame();

    const auto renders = folder_.logged("QMRender", QMRR_Render);
    ASSERT_EQ(renders.size(), expected.size());
    for (size_t n = 0; n < renders.size(); ++n) {
        const int format = renders[n].int32At(offsetof(QMRenderRequest, format));
        EXPECT_EQ(renders[n].textAt(offsetof(QMRenderRequest, destinationPath)), expected[n].path) << n;
        if (expected[n].type >= 0)
            EXPECT_EQ(format, OutputFileFormats[expected[n].type]) << expected[n].path;
        else
            EXPECT_EQ(format & SF_FORMAT_TYPEMASK, -1 - expected[n].type) << expected[n].path;
    }
    EXPECT_EQ(fs::file_size(folder + "kept.flac"), 7u);
}

// Where both music_vol6.wav and music_vol6.aif exist, the file written is
// one the user was asked about by its name. A type chosen in the list gives
// the dialog's name that type's extension, so that the dialog's own
// question names it. A name the user typed over the one shown keeps its
// extension and is written in that extension's type, whether it was typed
// before or after a type was chosen in the list.
TEST_F(QMPlayerFrameTest, RecordAsAsksAboutTheFileItWritesInEitherOrder)
{
    makeFrame();
    answerOpen(true, false, 1000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string folder = config_ + "/";
    std::ofstream(folder + "music_vol6.wav") << "wave";
    std::ofstream(folder + "music_vol6.aif") << "aiff";
    int wavType = -1, aifType = -1;
    defaultFormat(SF_FORMAT_WAV | SF_FORMAT_PCM_16, wavType);
    defaultFormat(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, aifType);
    ASSERT_NE(wavType, aifType);
    struct Case {
        const char* order;
        const char* typed;       // the name typed before the type is chosen; null: the proposal
        int type;                // the type chosen in the dialog's list
        const char* typedAfter;  // the name typed after the type was chosen; null: none
        const char* shown;       // the name the dialog shows when confirmed
        int answer;              // the player's own question answered so; 0: no question
        const char* written;     // the file rendered; null: none
        int major;
    } const cases[] = {
        {"type changed", nullptr, aifType, nullptr, "music_vol6.aif", 0, "music_vol6.aif", SF_FORMAT_AIFF},
        {"type changed, then the .wav name typed", nullptr, aifType, "music_vol6.wav", "music_vol6.wav", 0,
         "music_vol6.wav", SF_FORMAT_WAV},
        {"name typed", "music_vol6.aif", wavType, nullptr, "music_vol6.aif", 0, "music_vol6.aif", SF_FORMAT_AIFF},
        {"name typed, then type changed", "music_vol6.aif", wavType + 1, nullptr, "music_vol6.aif", 0,
         "music_vol6.aif", SF_FORMAT_AIFF},
        {"another name typed, then type changed", "take2.wav", aifType, nullptr, "take2.wav", 0, "take2.wav",
         SF_FORMAT_WAV},
    };
    std::vector<std::string> asked;
    int answer = wxNO;
    GuiMessageForm::BoxRunner = [&](const wxString& message, const wxString&, int, wxWindow*, int, int) {
        asked.push_back(message.utf8_string());
        return answer;
    };
    std::vector<const Case*> rendered;
    for (const Case& c : cases) {
        asked.clear();
        answer = c.answer ? c.answer : wxNO;
        frame_->outputState().fileNameAndPath((folder + "music_vol6.wav").c_str());
        std::string shown;
        GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
            EXPECT_EQ(dialog.GetFilename(), "music_vol6.wav") << c.order;
            EXPECT_EQ(dialog.GetFilterIndex(), wavType) << c.order;
            if (c.typed)
                dialog.SetFilename(c.typed);
            qmPumpEvents(3);
            // The user picks the type; the name follows while the dialog
            // is shown.
            const wxString before = dialog.GetFilename();
            dialog.SetFilterIndex(c.type);
            // A typed name stays: the dialog is given a few looks at the
            // type to change it, and must not.
            for (int i = 0; i < 500 && dialog.GetFilename() == before && c.type != wavType && !c.typed; ++i)
                qmPumpEvents(1);
            if (c.typed)
                qmPumpEvents(5 * GuiCommonFileForm::TypeFollowMs / 10);
            if (c.typedAfter)
                dialog.SetFilename(c.typedAfter);
            shown = dialog.GetFilename().utf8_string();
            GuiFileDialogChoice choice;
            choice.result = wxID_OK;
            choice.filterIndex = dialog.GetFilterIndex();
            choice.paths.Add(wxString::FromUTF8(folder + shown));
            return choice;
        };
        command(F::IdEqRecordAs);
        EXPECT_EQ(shown, c.shown) << c.order;
        if (c.answer) {
            ASSERT_EQ(asked.size(), 1u) << c.order;
            EXPECT_NE(asked[0].find(folder + "music_vol6.aif already exists"), std::string::npos) << asked[0];
        } else {
            EXPECT_TRUE(asked.empty()) << c.order << ": " << (asked.empty() ? "" : asked[0]);
        }
        if (c.written)
            rendered.push_back(&c);
    }
    closeFrame();
    GuiMessageForm::BoxRunner = nullptr;
    const auto renders = folder_.logged("QMRender", QMRR_Render);
    ASSERT_EQ(renders.size(), rendered.size());
    for (size_t n = 0; n < renders.size(); ++n) {
        EXPECT_EQ(renders[n].textAt(offsetof(QMRenderRequest, destinationPath)), folder + rendered[n]->written)
            << rendered[n]->order;
        EXPECT_EQ(renders[n].int32At(offsetof(QMRenderRequest, format)) & SF_FORMAT_TYPEMASK, rendered[n]->major)
            << rendered[n]->order;
    }
}

TEST_F(QMPlayerFrameTest, RenderNotificationsReachTheJobsWindow)
{
    makeFrame();
    QMRenderNewJobData job{};
    job.jobId = 7;
    Osi_strncpy2(job.sourcePath, "/music/song.wav", sizeof job.sourcePath);
    QMsQuimerAppJobMsg message{QmsJobNewJob, -1, false, &job};
    engine().notifyObservers(QMsQuimerAppMsg::RenderNotification, &message);
    auto* list = dynamic_cast<wxListCtrl*>(frame_->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0), "/music/song.wav");

    QMRenderJobEndData end{};
    end.jobId = 7;
    end.success = 1;
    QMsQuimerAppJobMsg ended{QmsJobEnd, -1, false, &end};
    engine().notifyObservers(QMsQuimerAppMsg::RenderNotification, &ended);
    qmPumpEvents(2);
    EXPECT_EQ(list->GetItemCount(), 0);
}

// A fresh player whose recordings fail at once, one after the other (a type
// the destination cannot take): the jobs window shows each failure whole in
// a window of a readable size that lies inside the screen (at 1366x768 too,
// where a test run gives that screen), and the tenth failure, as long as the
// first, leaves it the size the first gave it. The first failure comes with
// the job that shows the window, while the window manager gives the window
// its first size or before: after 3, 0 and 10 rounds of events, each in a
// fresh player (the first, in a program that has shown no dialog yet where
// the test runs alone, meets the window the toolkit has not measured).
TEST_F(QMPlayerFrameTest, TheJobsWindowKeepsAReadableSizeInsideTheScreenFailureAfterFailure)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    const auto notify = [&](int id, void* data) {
        QMsQuimerAppJobMsg message{id, -1, false, data};
        engine().notifyObservers(QMsQuimerAppMsg::RenderNotification, &message);
    };
    const auto failOnce = [&](int jobId, int rounds) {
        const std::string destination = "/home/user/Music/Recordings/take " + std::to_string(jobId % 10) + ".iff";
        QMRenderNewJobData job{};
        job.jobId = jobId;
        Osi_strncpy2(job.sourcePath, "/home/user/Music/take.wav", sizeof job.sourcePath);
        Osi_strncpy2(job.destinationPath, destination.c_str(), sizeof job.destinationPath);
        notify(QmsJobNewJob, &job);
        qmPumpEvents(rounds);
        int32_t begun = jobId;
        notify(QmsJobBegin, &begun);
        QMRenderJobFailedData failed{};
        failed.jobId = jobId;
        failed.code = QmsJobFailureCode;
        Osi_strncpy2(failed.message, "Can't write the destination in this format", sizeof failed.message);
        Osi_strncpy2(failed.sourcePath, job.sourcePath, sizeof failed.sourcePath);
        Osi_strncpy2(failed.destinationPath, destination.c_str(), sizeof failed.destinationPath);
        notify(QmsJobFailed, &failed);
        qmPumpEvents(30);
    };
    const auto shown = [](const wxSize& size) { return std::to_string(size.x) + "x" + std::to_string(size.y); };
    for (const int rounds : {3, 0, 10}) {
        makeFrame();
        frame_->Raise();
        qmPumpEvents(20);
        QMTasksDlg* tasks = frame_->tasks();
        const wxRect screen = wxDisplay(tasks).GetClientArea();
        wxSize first;
        for (int failure = 1; failure <= 10; ++failure) {
            SCOPED_TRACE("failure " + std::to_string(failure) + ", " + std::to_string(rounds) + " rounds");
            failOnce(failure, rounds);
            ASSERT_TRUE(tasks->IsShown());
            const wxRect at = tasks->GetScreenRect();
            EXPECT_TRUE(screen.Contains(at)) << "the window " << shown(at.GetSize()) << " at " << at.x << ","
                                             << at.y << " leaves the screen's area " << shown(screen.GetSize());
            EXPECT_GE(tasks->GetClientSize().x, tasks->jobList()->GetSize().x) << "narrower than its list";
            wxStaticText* label = tasks->currentJobLabel();
            const wxString text = label->GetLabelText();
            EXPECT_NE(text.Find("failed"), wxNOT_FOUND) << text;
            const wxRect labelAt(tasks->ScreenToClient(label->GetScreenPosition()), label->GetSize());
            EXPECT_TRUE(wxRect(tasks->GetClientSize()).Contains(labelAt)) << "the failure is cut";
            for (const wxString& line : wxSplit(text, '\n', '\0'))
                EXPECT_LE(label->GetTextExtent(line).x, label->GetSize().x) << line;
            if (failure == 1) {
                first = tasks->GetSize();
                qmScreenshot(nullptr, "jobs_window_after_the_first_failure");
            }
        }
        qmScreenshot(nullptr, "jobs_window_after_the_tenth_failure");
        EXPECT_EQ(shown(tasks->GetSize()), shown(first)) << rounds << " rounds: the tenth failure resized the window";
        closeFrame();
    }
}

TEST_F(QMPlayerFrameTest, AFileTheEngineCouldNotWriteIsToldInAMessage)
{
    makeFrame();
    const std::string text = "The filter's process design could not be written: No space left on the device "
                             "that holds \"/music/song.qmir\".";
    QMsQuimerAppWriteFailedMsg failed{"Filter", text.c_str()};
    engine().notifyObservers(QMsQuimerAppMsg::WriteFailed, &failed);
    qmPumpEvents(3);
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_EQ(boxes_.messages[0], text);
    EXPECT_EQ(boxes_.captions[0], "Filter");
}

TEST_F(QMPlayerFrameTest, SettingsAreWrittenAtCloseAndReadAtStart)
{
    makeFrame();
    answerOpen(true);
    command(F::IdAir);
    command(F::IdPlayToggle);
    answerStatus(true, 321, 1.0);
    engine().cue(321, false);
    closeFrame();
    const std::string text = iniText();
    for (const char* line : {"[PlayerSettings]", "WidthEnabled=0", "EQ_Enabled=1", "CompressorEnabled=1",
                             "SessionOpened=1", "CueTo=321", "[DriverOptions]", "[EqualiserOptions]"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

    // Dynamics stored off: unchecked and off in the engine; the session is
    // reopened at its cue step because RestoreFiles is on by default.
    ASSERT_TRUE(QmsLoadModule(QM_STAGE_DIR "/lib/") || Module->isValid());
    const QMDemoSession demo(config_ + "/demo");
    std::string reason;
    ASSERT_TRUE(demo.make(reason)) << reason;
    writeIni(std::string(WithDriver) +
             "[PlayerSettings]\nWidthEnabled=1\nEQ_Enabled=1\nCompressorEnabled=0\nSessionOpened=1\nCueTo=321\n"
             "[OpenTrackSourceFileFormState]\nFileNameAndPath=" + demo.audio() + "\n"
             "[OpenTrackFilterRealisationFileFormState]\nFileNameAndPath=" + demo.realisation() + "\n");
    frame_ = new F(nullptr, F::IdFrame, "Quimer Player", wxDefaultPosition, wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
    EXPECT_EQ(checkedSwitches(), (std::set<int>{F::IdAir, F::IdEq}));
    EXPECT_EQ(engine().CompressorOn, 0);
    EXPECT_EQ(engine().EqOn, 1);
    EXPECT_EQ(engine().Position, 321);
    closeFrame();

    writeIni(std::string(WithDriver) + "[PlayerSettings]\nSessionOpened=1\nCueTo=321\n"
                                       "[EqualiserOptions]\nRestoreFiles=0\n");
    frame_ = new F(nullptr, F::IdFrame, "Quimer Player", wxDefaultPosition, wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
    EXPECT_EQ(engine().Position, 0);
}

TEST_F(QMPlayerFrameTest, FirstStartRunsTheDriverDialogAndCreatesTheSettingsFile)
{
    fs::remove_all(config_);
    std::string shown;
    wxTheApp->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal()) {
                shown = dialog->GetTitle().utf8_string();
                qmScreenshot(dialog, "driver_options_first_start");
                dialog->EndModal(wxID_CANCEL);
            }
    });
    frame_ = new F(nullptr, F::IdFrame, "Quimer Player", wxDefaultPosition, wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
    EXPECT_EQ(shown, "Driver Options");
    EXPECT_TRUE(fs::exists(iniPath()));
    EXPECT_TRUE(frame_->IsShown());
    closeFrame();
    EXPECT_NE(iniText().find("[PlayerSettings]"), std::string::npos);
}

TEST_F(QMPlayerFrameTest, PreferencesChangeNothingWhilePlaying)
{
    makeFrame();
    answerOpen(true);
    command(F::IdPlayToggle);
    engine().ReturnToCueStart = 1;
    QMEqualiserOptionsPanel::ReturnToStart = false;
    wxTheApp->CallAfter([] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                dialog->EndModal(wxID_OK);
    });
    command(wxID_PREFERENCES);
    EXPECT_EQ(engine().ReturnToCueStart, 1);

    command(F::IdPlayToggle);
    wxTheApp->CallAfter([] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                dialog->EndModal(wxID_OK);
    });
    command(wxID_PREFERENCES);
    EXPECT_EQ(engine().ReturnToCueStart, 0);
}

// Keys typed at the window: each shortcut acts once, whether the menu's
// label or the accelerator table names it.
TEST_F(QMPlayerFrameTest, ShortcutsActOnce)
{
    makeFrame();
    answerOpen(true);
    frame_->Raise();
    frame_->SetFocus();
    qmPumpEvents(10);
    wxUIActionSimulator keys;
    auto type = [&](int key, int modifiers) {
        keys.Char(key, modifiers);
        qmPumpEvents(5);
    };
    type(WXK_SPACE, wxMOD_NONE);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);
    type(WXK_SPACE, wxMOD_NONE);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
    struct Case {
        int key;
        int command;
    } cases[] = {{'A', F::IdAir}, {'E', F::IdEq}, {'Q', F::IdEq}, {'C', F::IdDynamics}};
    for (const Case& c : cases) {
        const bool before = states().isChecked(c.command);
        type(c.key, wxMOD_RAW_CONTROL);
        EXPECT_NE(states().isChecked(c.command), before) << char(c.key);
    }

    // Ctrl+D while playing: Record As waits for playback to stop, and the
    // window asks whether to stop and record rather than letting the key
    // pass unanswered. No keeps playing.
    // The player's answers to the stop before and to this play have come
    // in, so none of them changes the state meanwhile.
    auto settle = [&](uint8_t playing) {
        for (int i = 0; i < 12000 && engine().Playing != playing; ++i)
            qmPumpEvents(1);
    };
    settle(0);
    type(WXK_SPACE, wxMOD_NONE);
    settle(1);
    ASSERT_EQ(states().stateValue(F::ValuePlaying), 1);
    type('D', wxMOD_RAW_CONTROL);
    ASSERT_EQ(boxes_.messages.size(), 1u);
    EXPECT_NE(boxes_.last().find("while playback is stopped"), std::string::npos) << boxes_.last();
    EXPECT_EQ(boxes_.captions.back(), "Record As");
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);

    // Yes stops playback and goes on to the file dialog.
    GuiMessageForm::BoxRunner = [](const wxString&, const wxString&, int, wxWindow*, int, int) { return wxYES; };
    bool fileDialogShown = false;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog&) {
        fileDialogShown = true;
        GuiFileDialogChoice choice;
        choice.result = wxID_CANCEL;
        return choice;
    };
    type('D', wxMOD_RAW_CONTROL);
    GuiMessageForm::BoxRunner = nullptr;
    EXPECT_TRUE(fileDialogShown);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
}

// The menus open from the keyboard, Alt with a menu title's underlined
// letter or F10, also with a slider holding the focus as it does after every
// dialog; the window's own shortcuts still act.
TEST_F(QMPlayerFrameTest, MenusOpenFromTheKeyboard)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    makeFrame();
    answerOpen(true);
    int opened = 0;
    int closed = 0;
    frame_->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        ++opened;
        event.Skip();
    });
    frame_->Bind(wxEVT_MENU_CLOSE, [&](wxMenuEvent& event) {
        ++closed;
        event.Skip();
    });
    wxUIActionSimulator keys;
    auto type = [&](int key, int modifiers) {
        qmPumpEvents(10);
        keys.Char(key, modifiers);
        qmPumpEvents(20);
    };
    struct Case {
        int key;
        int modifiers;
        const char* name;
    } cases[] = {{'F', wxMOD_ALT, "Alt+F"}, {'A', wxMOD_ALT, "Alt+A"}, {'H', wxMOD_ALT, "Alt+H"},
                 {WXK_F10, wxMOD_NONE, "F10"}};
    for (wxWindow* focus : {static_cast<wxWindow*>(frame_), static_cast<wxWindow*>(frame_->volumeControl())}) {
        for (const Case& c : cases) {
            // The window manager gives the window the focus, and the X
            // server delivers a key and the toolkit opens a menu, each as
            // soon as a busy machine lets it: the test waits for each.
            frame_->Raise();
            focus->SetFocus();
            ASSERT_TRUE(pumpUntil([&] { return frame_->IsActive(); })) << "the window never had the focus";
            const int before = opened;
            type(c.key, c.modifiers);
            EXPECT_TRUE(pumpUntil([&] { return opened > before; }))
                << c.name << " with the focus on " << focus->GetClassInfo()->GetClassName();
            const int closedBefore = closed;
            type(WXK_ESCAPE, wxMOD_NONE);
            if (opened > before)
                ASSERT_TRUE(pumpUntil([&] { return closed > closedBefore; })) << "Escape closes the menu " << c.name << " opened";
        }
    }
    frame_->takeFocusBack();
    const bool eq = states().isChecked(F::IdEq);
    type('Q', wxMOD_RAW_CONTROL);
    EXPECT_NE(states().isChecked(F::IdEq), eq) << "Ctrl+Q still switches the equaliser";

    // Ctrl+'?' (Shift with '/' on this keyboard) opens the help.
    QmStubViewer viewer;
    type('/', wxMOD_RAW_CONTROL | wxMOD_SHIFT);
    EXPECT_EQ(viewer.opened(1).size(), 1u) << "Ctrl+? opens the help";
}

// The keyboard: Tab and Shift+Tab go round the enabled sliders, the focused
// one has a ring drawn around it, the focused position slider moves by a
// second, ten seconds and to either end, a focused volume slider moves with
// the arrows, and the window's shortcuts keep their keys meanwhile. It runs
// with a window manager, after the tests that type without one: for a few
// seconds after a window manager ended, the toolkit still asks it for the
// focus instead of taking it.
TEST_F(QMPlayerFrameTest, KeyboardMovesTheFocusAndThePosition)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    makeFrame();
    // 300 seconds in steps of 441 samples at 44.1 kHz: 100 steps a second.
    answerOpen(true, false, 30000);
    frame_->Raise();
    qmPumpEvents(10);
    wxUIActionSimulator keys;
    auto type = [&](int key, int modifiers = wxMOD_NONE) {
        qmPumpEvents(5);
        keys.Char(key, modifiers);
        qmPumpEvents(10);
    };
    wxWindow* cue = frame_->cue();
    wxWindow* gain = frame_->gainControl();
    wxWindow* volume = frame_->volumeControl();
    cue->SetFocus();
    qmPumpEvents(10);
    ASSERT_EQ(wxWindow::FindFocus(), cue);
    EXPECT_EQ(frame_->focusRing(), cue);

    struct Move {
        int modifiers;
        wxWindow* to;
    } const moves[] = {{wxMOD_NONE, gain}, {wxMOD_NONE, volume}, {wxMOD_NONE, cue},
                       {wxMOD_SHIFT, volume}, {wxMOD_SHIFT, gain}, {wxMOD_SHIFT, cue}};
    for (const Move& m : moves) {
        type(WXK_TAB, m.modifiers);
        EXPECT_EQ(wxWindow::FindFocus(), m.to) << (m.modifiers ? "Shift+Tab" : "Tab") << " to " << m.to->GetId();
        EXPECT_EQ(frame_->focusRing(), m.to);
    }
    // Dynamics out: the disabled gain slider is passed over.
    command(F::IdDynamics);
    type(WXK_TAB);
    EXPECT_EQ(wxWindow::FindFocus(), volume);
    command(F::IdDynamics);

    // The ring is drawn on the panel just left of the focused slider, and
    // only there.
    auto ringShown = [&](wxWindow* control) {
        wxWindow* panel = control->GetParent();
        const std::string png = qmScreenshot(panel, "focus_ring", true);
        wxImage image;
        if (!qmLoadScreenshot(png, image))
            return -1;
        const wxColour ring = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
        const wxRect r = control->GetRect();
        int hits = 0;
        for (int y = r.y + 4; y < r.GetBottom() - 4; ++y) {
            const int x = r.x - 3;
            hits += std::abs(image.GetRed(x, y) - ring.Red()) < 40 && std::abs(image.GetGreen(x, y) - ring.Green()) < 40 &&
                    std::abs(image.GetBlue(x, y) - ring.Blue()) < 40;
        }
        return hits * 2 > r.height - 8 ? 1 : 0;
    };
    type(WXK_TAB, wxMOD_SHIFT);
    ASSERT_EQ(wxWindow::FindFocus(), gain);
    if (std::system("command -v import >/dev/null") == 0) {
        EXPECT_EQ(lookUntil([&] { return ringShown(gain); }, [](int ring) { return ring == 1; }), 1)
            << "a ring around the focused gain slider";
        EXPECT_EQ(lookUntil([&] { return ringShown(volume); }, [](int ring) { return ring >= 0; }), 0)
            << "no ring around the volume slider";
        EXPECT_EQ(lookUntil([&] { return ringShown(cue); }, [](int ring) { return ring >= 0; }), 0)
            << "no ring around the position slider";
    }

    // The focused volume slider moves with the arrows by a tenth of a dB.
    type(WXK_TAB);
    ASSERT_EQ(wxWindow::FindFocus(), volume);
    type(WXK_LEFT);
    EXPECT_EQ(frame_->volumeControl()->GetValue(), -1);
    EXPECT_DOUBLE_EQ(engine().Volume, -0.1);

    type(WXK_TAB);
    ASSERT_EQ(wxWindow::FindFocus(), cue);
    struct Cue {
        int key;
        int position;
        const char* name;
    } const cues[] = {{WXK_RIGHT, 100, "Right"},    {WXK_PAGEUP, 1100, "Page Up"}, {WXK_LEFT, 1000, "Left"},
                      {WXK_PAGEDOWN, 0, "Page Down"}, {WXK_LEFT, 0, "Left at the start"},
                      {WXK_END, 30000, "End"},      {WXK_RIGHT, 30000, "Right at the end"},
                      {WXK_HOME, 0, "Home"}};
    for (const Cue& c : cues) {
        type(c.key);
        EXPECT_EQ(frame_->cue()->GetValue(), c.position) << c.name;
        EXPECT_EQ(engine().Position, c.position) << c.name;
    }
    type(WXK_PAGEUP);
    EXPECT_EQ(frame_->timeText()->GetLabel(), "  0:10:00 ");

    // The shortcuts keep their keys with the position slider focused.
    type(WXK_SPACE);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 1);
    type(WXK_SPACE);
    EXPECT_EQ(states().stateValue(F::ValuePlaying), 0);
    GuiKeyState::KeyDownMap['V'] = 1;
    type(WXK_UP);
    GuiKeyState::KeyDownMap['V'] = 0;
    EXPECT_EQ(frame_->volumeControl()->GetValue(), 0) << "V with Up raises the volume from -0.1 dB";
    const bool eq = states().isChecked(F::IdEq);
    type('Q', wxMOD_RAW_CONTROL);
    EXPECT_NE(states().isChecked(F::IdEq), eq);
}

// Help > Contents hands the start page to xdg-open. Here xdg-open hands it
// on to a browser that runs already and ends at once, and no window comes
// (a tab in a browser that is not raised): the busy cursor goes with it.
TEST_F(QMPlayerFrameTest, HelpContentsOpensTheStartPage)
{
    QmStubViewer viewer;
    makeFrame();
    // Only the viewer's end may take the cursor away, not the busy limit.
    HelpManager->busyLimit(600000);
    command(F::IdHelpContents);
    EXPECT_TRUE(wxIsBusy()) << "nothing shows that the page is coming";
    const std::vector<std::string> opened = viewer.opened(1);
    ASSERT_EQ(opened.size(), 1u);
    const std::string page = "/../Resources/help/player.html";
    EXPECT_EQ(opened[0].substr(0, 2), "1|");
    EXPECT_EQ(opened[0].substr(opened[0].size() - page.size()), page) << opened[0];
    for (int i = 0; i < 6000 && wxIsBusy(); ++i)
        qmPumpEvents(1);
    EXPECT_FALSE(wxIsBusy()) << "the busy cursor stays once the viewer has handed the page on";
    EXPECT_TRUE(boxes_.messages.empty());
}

// Where nothing on the desktop shows web pages, Help > Contents shows the
// page in the player's own window at once, titled with the page's title,
// without asking xdg-open (which could only fail, after seconds); where the
// desktop has a browser but xdg-open fails all the same, and where it has no
// xdg-open at all, the page shows there too.
TEST_F(QMPlayerFrameTest, HelpWithoutABrowserShowsThePageInThePlayer)
{
    QmWindowManager manager;
    QMPlayerFrame::HelpFolder = QM_STAGE_DIR "/bin/";
    const std::string pageTitle = "Quimer 3.7 Player";
    auto shownPage = [] {
        for (int i = 0; i < 6000; ++i) {
            GuiHelpWindow* window = GuiHelpWindow::current();
            // Shown, the page read and laid out in the window's room.
            if (window && window->IsShownOnScreen() && !window->html()->GetOpenedPageTitle().empty() &&
                window->html()->GetClientSize().x > 600)
                return window;
            qmPumpEvents(1);
        }
        return static_cast<GuiHelpWindow*>(nullptr);
    };
    auto closeShown = [](GuiHelpWindow* window) {
        window->Destroy();
        qmPumpEvents(5);
    };
    makeFrame();
    {
        QmBareDesktop desktop;
        QmStubViewer viewer(0, false);
        command(F::IdHelpContents);
        EXPECT_NE(GuiHelpWindow::current(), nullptr) << "the window is made before the command returns";
        EXPECT_FALSE(wxIsBusy());
        GuiHelpWindow* window = shownPage();
        ASSERT_NE(window, nullptr) << "the page is shown by the player";
        EXPECT_EQ(window->GetTitle().utf8_string(), pageTitle);
        EXPECT_EQ(window->html()->GetOpenedPageTitle().utf8_string(), pageTitle);
        EXPECT_NE(window->html()->ToText().find("Playing a file"), wxNOT_FOUND);
        qmScreenshot(window, "help_page_shown_by_the_player");
        closeShown(window);
        EXPECT_FALSE(viewer.asked()) << "xdg-open was asked";
    }
    {
        QmStubViewer failingViewer(3);
        command(F::IdHelpContents);
        ASSERT_EQ(failingViewer.opened(1).size(), 1u) << "with a browser, the desktop's viewer is asked first";
        GuiHelpWindow* window = shownPage();
        ASSERT_NE(window, nullptr) << "the page is shown by the player";
        EXPECT_EQ(window->GetTitle().utf8_string(), pageTitle);
        closeShown(window);
    }
    const qmtest::ScopedEnvironment browser("BROWSER", "a-browser");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", config_.c_str(), 1);
    command(F::IdHelpContents);
    setenv("PATH", path.c_str(), 1);
    GuiHelpWindow* window = shownPage();
    ASSERT_NE(window, nullptr) << "without xdg-open too";
    EXPECT_EQ(window->GetTitle().utf8_string(), pageTitle);
    qmScreenshot(window, "help_page_shown_again", false);
    EXPECT_TRUE(boxes_.messages.empty());
}

// The demo session lies in the player's data folder, which the user does
// not look into: its Record As proposes the music folder.
TEST_F(QMPlayerFrameTest, RecordAsOfTheDemoProposesTheMusicFolder)
{
    const qmtest::ScopedEnvironment data("XDG_DATA_HOME", config_ + "/data");
    const std::string demo = config_ + "/data/" + F::PlayerSubfolder + "Demo";
    const std::string music = config_ + "/Music";
    fs::create_directories(demo);
    fs::create_directories(music);
    const qmtest::ScopedEnvironment musicFolder("XDG_MUSIC_DIR", music);
    std::ofstream(demo + "/demo.wav") << "audio";
    makeFrame();
    engine().SessionAudio = (demo + "/demo.wav").c_str();
    answerOpen(true);
    std::string proposed;
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
        proposed = dialog.GetDirectory().utf8_string();
        GuiFileDialogChoice choice;
        choice.result = wxID_CANCEL;
        return choice;
    };
    command(F::IdEqRecordAs);
    EXPECT_EQ(proposed, music + "/");
}

// Record As proposes the folder the last Record As wrote to, however the
// user named it: also the folder it proposed itself, as for the demo's
// "~/Music/take.wav" typed into the name (the dialog hands the path on with
// "~" read as the home folder), for the next session from another folder.
TEST_F(QMPlayerFrameTest, RecordAsProposesTheFolderTheLastRecordingWentTo)
{
    const qmtest::ScopedEnvironment data("XDG_DATA_HOME", config_ + "/data");
    const std::string demo = config_ + "/data/" + F::PlayerSubfolder + "Demo";
    const std::string music = config_ + "/Music";
    const std::string browsed = config_ + "/takes";
    const std::string shelf = config_ + "/shelf";
    for (const std::string& folder : {demo, music, browsed, shelf})
        fs::create_directories(folder);
    const qmtest::ScopedEnvironment musicFolder("XDG_MUSIC_DIR", music);
    std::ofstream(demo + "/demo.wav") << "audio";
    std::ofstream(shelf + "/song.aif") << "audio";
    struct Case {
        const char* road;
        std::string written;
    } cases[] = {
        {"a path typed into the folder proposed", music + "/tilde_demo.wav"},
        {"another folder", browsed + "/demo_eq.wav"},
    };
    for (const Case& c : cases) {
        makeFrame();
        std::vector<std::string> proposed;
        GuiCommonFileForm::DialogRunner = [&](wxFileDialog& dialog) {
            proposed.push_back(dialog.GetDirectory().utf8_string());
            GuiFileDialogChoice choice;
            choice.result = proposed.size() == 1 ? wxID_OK : wxID_CANCEL;
            choice.filterIndex = dialog.GetFilterIndex();
            choice.paths.Add(wxString::FromUTF8(c.written));
            return choice;
        };
        engine().SessionAudio = (demo + "/demo.wav").c_str();
        answerOpen(true);
        command(F::IdEqRecordAs);
        engine().SessionAudio = (shelf + "/song.aif").c_str();
        answerOpen(true);
        command(F::IdEqRecordAs);
        ASSERT_EQ(proposed.size(), 2u) << c.road;
        EXPECT_EQ(proposed[0], music + "/") << c.road;
        EXPECT_EQ(proposed[1], fs::path(c.written).parent_path().string() + "/") << c.road;
        closeFrame();
        GuiCommonFileForm::DialogRunner = nullptr;
    }
    EXPECT_EQ(folder_.logged("QMRender", QMRR_Render).size(), 2u);
    EXPECT_TRUE(boxes_.messages.empty());
}

TEST_F(QMPlayerFrameTest, MainWindowScreenshot)
{
    makeFrame();
    answerOpen(true, false, 30000);
    command(F::IdPlayToggle);
    answerStatus(true, 12345, 0.7);
    EXPECT_EQ(frame_->timeText()->GetLabel(), "  2:03:45 ");
    qmScreenshot(frame_, "main_window");
}

} // namespace
