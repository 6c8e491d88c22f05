// The session engine against fake service programs that log what arrives:
// the road of a player session (realisation job, openSession, transport,
// acknowledgements, render), the job queue's merging and its temporary
// copies, and the playback rules that hold without a real player.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cofilelock.h"
#include "costructuredfile.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmasession_fixture.h"
#include "qmsconvertmp3.h"
#include "qmsfakeservices.h"
#include "qmsflatrealisation.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsoundfile.h"
#include "qmsworkingfolder.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

// One message as an observer saw it.
struct Seen {
    int32_t kind = 0;
    int32_t id = 0;
    int32_t position = 0;      // player status: the position field
    std::string message;       // render failure: the message
};

struct EngineDeleter {
    void operator()(QMsQuimerApp* app) const { app->removeReference(); }
};
using Engine = std::unique_ptr<QMsQuimerApp, EngineDeleter>;

class QMsQuimerAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        sessionFolder_ = new qmtest::TempFolder("qmsengine");
        session_ = new qmasession::Session();
        sessionReady_ = qmasession::createSession(sessionFolder_->dir(), *session_);
    }
    static void TearDownTestSuite()
    {
        delete session_;
        delete sessionFolder_;
    }

    void SetUp() override { ASSERT_TRUE(sessionReady_); }

    void start(bool playerOnly = true)
    {
        engine.reset(new QMsQuimerApp(fakes.path.c_str(), playerOnly));
        observer.link(&engine->MessageCallbacks);
    }
    // Destroys the engine: every client's close handshake completes, so the
    // fakes have logged all that was sent.
    void finish() { engine.reset(); }

    bool pumpUntil(const std::function<bool()>& done)
    {
        return qmsfake::waitUntil(done, [&] { engine->backgroundTask(); });
    }
    int count(int32_t kind, int32_t id = -1) const
    {
        int n = 0;
        for (const Seen& message : seen)
            n += message.kind == kind && (id < 0 || message.id == id);
        return n;
    }

    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<QMsQuimerAppTest*>(user);
        Seen entry;
        entry.kind = message->kind;
        if (message->kind == QMsQuimerAppMsg::PlayerNotification) {
            auto* data = static_cast<QMsQuimerAppServiceMsg*>(message->data);
            entry.id = data->id;
            if (data->id == QMPN_Status)
                std::memcpy(&entry.position, static_cast<uint8_t*>(data->payload) + 32, 4);
            if (data->id == QMPN_Error)
                entry.message = static_cast<const QMPN_Error_Data*>(data->payload)->message;
        } else if (message->kind == QMsQuimerAppMsg::UtilitiesNotification) {
            entry.id = static_cast<QMsQuimerAppServiceMsg*>(message->data)->id;
        } else if (message->kind == QMsQuimerAppMsg::WriteFailed) {
            entry.message = static_cast<QMsQuimerAppWriteFailedMsg*>(message->data)->text;
        } else if (message->kind == QMsQuimerAppMsg::RenderNotification) {
            auto* data = static_cast<QMsQuimerAppJobMsg*>(message->data);
            entry.id = data->id;
            if (data->id == QmsJobFailed)
                entry.message = static_cast<const char*>(data->payload) + 8;
            if (data->id == QmsJobProgress && self->killOnProgress) {
                data->kill = true;
                data->jobId = 1;
            }
        }
        self->seen.push_back(entry);
        return false;
    }

    static std::vector<std::string> temporaryFiles(const std::string& folder)
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().find("tmp") != std::string::npos)
                found.push_back(entry.path().string());
        return found;
    }

    static qmtest::TempFolder* sessionFolder_;
    static qmasession::Session* session_;
    static bool sessionReady_;

    qmsfake::Folder fakes;
    qmtest::TempFolder work{"qmsjobs"};
    Engine engine;
    std::vector<Seen> seen;
    bool killOnProgress = false;
    QMsQuimerAppMsgCallbackInstance observer{&QMsQuimerAppTest::observe, this};
};

qmtest::TempFolder* QMsQuimerAppTest::sessionFolder_ = nullptr;
qmasession::Session* QMsQuimerAppTest::session_ = nullptr;
bool QMsQuimerAppTest::sessionReady_ = false;

void writeFile(const std::string& path, size_t bytes)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

} // namespace

TEST_F(QMsQuimerAppTest, PlayerSessionRoadFromRealisationToRender)
{
    start();
    EXPECT_FALSE(engine->isValid());
    EXPECT_EQ(engine->BatchAnalyser, nullptr);
    ASSERT_TRUE(engine->Player->isConnected() && engine->Render->isConnected()
                && engine->Utilities->isConnected());

    const std::string& audio = session_->audio;
    ASSERT_TRUE(engine->openPlayer(audio.c_str(), session_->realisationFile.c_str(), 0));
    EXPECT_DOUBLE_EQ(engine->Gain, -1.5); // the realisation file's outer gain
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session) == 1; }));
    // Begin, end, then the utilities notification, then the player's answer.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, QMsQuimerAppMsg::FilterUpdateBegin);
    EXPECT_EQ(seen[1].kind, QMsQuimerAppMsg::FilterUpdateEnd);
    EXPECT_EQ(seen[2].kind, QMsQuimerAppMsg::UtilitiesNotification);
    EXPECT_EQ(engine->FilterUpdating, 0);
    const std::string design = engine->ProcessDesignFile;
    EXPECT_EQ(design, std::string(QMaConstructFileName(session_->realisationFile.c_str(),
                                                       ImpulseResponseFile, FilterRealisationFile)));

    engine->play(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::PlayerNotification, QMPN_Status) == 20; }));
    EXPECT_EQ(engine->Playing, 1);
    EXPECT_EQ(engine->Position, 19);
    engine->stop();
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::PlayerNotification, QMPN_Status) == 21; }));
    EXPECT_EQ(engine->Playing, 0);
    EXPECT_EQ(engine->Position, 0); // the cue start, not the service's 33
    EXPECT_EQ(seen.back().position, 0);

    killOnProgress = true;
    const std::string output = sessionFolder_->path("rendered.aif");
    engine->render(output.c_str(), 0x020002);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::RenderNotification, QmsJobEnd) == 1; }));
    EXPECT_EQ(count(QMsQuimerAppMsg::RenderNotification), 4);
    const double gain = engine->Gain;
    finish();

    const auto realise = fakes.logged("QMUtil", QMUR_Realise_IRs);
    ASSERT_EQ(realise.size(), 1u);
    EXPECT_EQ(realise[0].textAt(0), audio);
    EXPECT_EQ(realise[0].textAt(1024), session_->realisationFile);
    EXPECT_EQ(realise[0].textAt(2048), design);
    EXPECT_EQ(realise[0].int32At(3072), UpdateIR_RealisationGain);
    EXPECT_EQ(realise[0].bytes[3080], 1);

    const auto opened = fakes.logged("QMPlayer", QMPR_Open_Session);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].textAt(0), audio);
    EXPECT_EQ(opened[0].textAt(1024), design);
    EXPECT_EQ(opened[0].int32At(2048), 0);
    const auto acknowledged = fakes.logged("QMPlayer", QMPR_Acknowledge_Status);
    ASSERT_EQ(acknowledged.size(), 2u); // after the tenth and the twentieth status
    EXPECT_EQ(acknowledged[0].int32At(0), 10);
    EXPECT_EQ(acknowledged[1].int32At(0), 10);
    // A player-only engine has no session document to close in the player.
    EXPECT_TRUE(fakes.logged("QMPlayer", QMPR_Close_Session).empty());
    EXPECT_TRUE(fakes.logged("QMPlayer", QMPR_Close_Reference).empty());

    const auto rendered = fakes.logged("QMRender", QMRR_Render);
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].textAt(0), audio);
    EXPECT_EQ(rendered[0].textAt(1024), design);
    EXPECT_EQ(rendered[0].textAt(2048), output);
    EXPECT_EQ(rendered[0].int32At(3072), 0x020002);
    EXPECT_EQ(rendered[0].int32At(3084), -1);
    EXPECT_DOUBLE_EQ(rendered[0].doubleAt(3088), gain);
    const auto killed = fakes.logged("QMRender", QMRR_Kill);
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].int32At(0), 1);
}

// A design that a writer killed while patching it left incomplete is made
// again from its realisation before a render uses it: the render goes out
// once it is there, or fails with a message naming the design when the
// realisation left it incomplete again. A complete design, or one a living
// writer holds, is rendered at once.
TEST_F(QMsQuimerAppTest, ADesignLeftIncompleteIsRealisedAgainBeforeItIsRendered)
{
    start();
    ASSERT_TRUE(engine->openPlayer(session_->audio.c_str(), session_->realisationFile.c_str(), -1));
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 1; }));
    const std::string design = engine->ProcessDesignFile.c_str();
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{design};
    const auto writeDesign = [&](bool complete) {
        OsiStructuredFile file(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion);
        return file.open(design.c_str(), true) && file.close(complete);
    };
    const auto render = [&](const char* name) { engine->render(work.path(name).c_str(), 0x010002); };

    ASSERT_TRUE(writeDesign(true));
    render("complete.aif");
    ASSERT_TRUE(writeDesign(false));
    {
        OsiFileLock writer;
        ASSERT_TRUE(writer.tryLock(design.c_str()));
        render("patching.aif");
    }
    EXPECT_EQ(count(QMsQuimerAppMsg::FilterUpdateBegin), 1);

    fakes.hold("QMUtil", true);
    render("again.aif");
    engine->backgroundTask();
    EXPECT_EQ(count(QMsQuimerAppMsg::FilterUpdateBegin), 2);
    ASSERT_TRUE(writeDesign(true)); // what the realisation writes
    fakes.hold("QMUtil", false);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 2; }));
    EXPECT_EQ(count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed), 0);

    ASSERT_TRUE(writeDesign(false));
    render("lost.aif");
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 3; }));
    ASSERT_EQ(count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed), 1);
    for (const Seen& message : seen) {
        if (message.kind == QMsQuimerAppMsg::RenderNotification && message.id == QmsJobFailed) {
            EXPECT_EQ(message.message, "The process design \"" + std::filesystem::path(design).filename().string()
                                           + "\" was left incomplete and could not be made again");
        }
    }
    finish();

    const auto rendered = fakes.logged("QMRender", QMRR_Render);
    ASSERT_EQ(rendered.size(), 3u);
    EXPECT_EQ(rendered[0].textAt(2048), work.path("complete.aif"));
    EXPECT_EQ(rendered[1].textAt(2048), work.path("patching.aif"));
    EXPECT_EQ(rendered[2].textAt(2048), work.path("again.aif"));
    EXPECT_EQ(fakes.logged("QMUtil", QMUR_Realise_IRs).size(), 3u);
}

TEST_F(QMsQuimerAppTest, RenderOntoTheSourceIsRefusedByFileIdentity)
{
    start();
    const std::string& audio = session_->audio;
    ASSERT_TRUE(engine->openPlayer(audio.c_str(), session_->realisationFile.c_str(), -1));
    const std::string folder = sessionFolder_->dir();
    const std::string symlink = work.path("link.wav");
    const std::string hardlink = work.path("hard.wav");
    std::filesystem::create_symlink(audio, symlink);
    std::filesystem::create_hard_link(audio, hardlink);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const std::vector<std::string> spellings{audio, folder + "/./session.wav",
                                             folder + "/../" + std::filesystem::path(folder).filename().string() + "/session.wav",
                                             "session.wav", symlink, hardlink};
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const size_t before = seen.size();
        engine->render(spelling.c_str(), 0x010002);
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().kind, QMsQuimerAppMsg::RenderNotification);
        EXPECT_EQ(seen.back().id, QmsJobFailed);
        EXPECT_EQ(seen.back().message, "Can't render onto the source");
    }
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(std::filesystem::exists(audio));
    finish();
    EXPECT_TRUE(fakes.logged("QMRender", QMRR_Render).empty());
}

// Equal edits while a job is in flight collapse into one waiting job that
// carries the newest copy; the engine deletes only the copies it made, by
// the paths it stored, whatever path the service echoes.
TEST_F(QMsQuimerAppTest, WaitingJobsMergeAndOnlyTheEnginesOwnCopiesAreDeleted)
{
    start();
    const std::string audio = work.path("a.wav");
    const std::string filter = work.path("a.qmfr");
    const std::string design = work.path("a.qmir");
    const std::string victim = work.path("victim.qmfr");
    writeFile(filter, 4096);
    writeFile(victim, 16);
    fakes.hold("QMUtil", true);
    fakes.flag("QMUtil.echo", victim.c_str());
    const std::string left = qmtest::leftTemporaryOfAKilledWriter(work.dir(), "a", ".qmfr");

    engine->addRealiseIR_Job(audio.c_str(), filter.c_str(), design.c_str(), UpdateIR_TemporaryFilter, 0, true);
    engine->backgroundTask();
    ASSERT_EQ(engine->JobBusy, 1);
    ASSERT_FALSE(engine->jobInFlightCopy().empty());
    EXPECT_FALSE(std::filesystem::exists(left)) << "a killed program's copy goes with the next";
    for (int i = 0; i < 3; ++i)
        engine->addRealiseIR_Job(audio.c_str(), filter.c_str(), design.c_str(), UpdateIR_TemporaryFilter, 0, true);
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    EXPECT_EQ(temporaryFiles(work.dir()).size(), 2u); // the one in flight and the newest waiting copy
    // Each copy is a temporary of this process that it holds while a job
    // holds it.
    for (const std::string& copy : temporaryFiles(work.dir()))
        EXPECT_TRUE(qmtest::isHeldTemporaryOfThisProcess(copy)) << copy;
    engine->addRealiseIR_Job(audio.c_str(), filter.c_str(), design.c_str(), UpdateIR_Session, 0, true);
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 2u); // a mode 0 job does not merge with a copy job

    fakes.hold("QMUtil", false);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 3; }));
    EXPECT_EQ(engine->JobBusy, 0);
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
    EXPECT_TRUE(temporaryFiles(work.dir()).empty());
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_TRUE(std::filesystem::exists(filter));
    finish();
    const auto sent = fakes.logged("QMUtil", QMUR_Realise_IRs);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& record : sent) {
        EXPECT_FALSE(record.textAt(0).empty());
        EXPECT_FALSE(record.textAt(1024).empty());
        EXPECT_FALSE(record.textAt(2048).empty());
    }
    EXPECT_EQ(sent[2].textAt(1024), filter);
}

TEST_F(QMsQuimerAppTest, AJobWithoutACopyIsSentWithTheCallersFileWhichSurvives)
{
    start();
    const std::string audio = work.path("a.wav");
    const std::string filter = work.path("a.qmfr");
    writeFile(filter, 256 * 1024);
    {
        // The copy fails part-way: the file cannot grow past the limit.
        qmasession::FileSizeLimit limit(64 * 1024);
        engine->addRealiseIR_Job(audio.c_str(), filter.c_str(), work.path("a.qmir").c_str(),
                                 UpdateIR_TemporaryFilter, 0, true);
    }
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Filter, filter);
    EXPECT_TRUE(temporaryFiles(work.dir()).empty());
    // A job that lacks a path is ended here rather than holding the queue.
    engine->addRealiseIR_Job("", filter.c_str(), work.path("a.qmir").c_str(), UpdateIR_Session, 0, true);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 1; }));
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
    EXPECT_EQ(engine->JobBusy, 0);
    EXPECT_TRUE(std::filesystem::exists(filter));
    finish();
    const auto sent = fakes.logged("QMUtil", QMUR_Realise_IRs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].textAt(1024), filter);
}

TEST_F(QMsQuimerAppTest, DestroyingTheEngineSendsNoQueuedJobAndRemovesItsCopies)
{
    start();
    const std::string filter = work.path("a.qmfr");
    writeFile(filter, 1024);
    fakes.hold("QMUtil", true);
    engine->addRealiseIR_Job(work.path("a.wav").c_str(), filter.c_str(), work.path("a.qmir").c_str(),
                             UpdateIR_TemporaryFilter, 0, true);
    engine->backgroundTask();
    engine->addRealiseIR_Job(work.path("b.wav").c_str(), filter.c_str(), work.path("b.qmir").c_str(),
                             UpdateIR_TemporaryFilter, 0, true);
    EXPECT_EQ(temporaryFiles(work.dir()).size(), 2u);
    finish();
    EXPECT_TRUE(temporaryFiles(work.dir()).empty());
    EXPECT_TRUE(std::filesystem::exists(filter));
    const auto sent = fakes.logged("QMUtil", QMUR_Realise_IRs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].textAt(0), work.path("a.wav"));
}

TEST_F(QMsQuimerAppTest, AJobCompletingAfterClosePlayerDoesNotReopenTheSession)
{
    start();
    fakes.hold("QMUtil", true);
    ASSERT_TRUE(engine->openPlayer(session_->audio.c_str(), session_->realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateBegin) == 1; }));
    EXPECT_FALSE(engine->closePlayer());
    fakes.hold("QMUtil", false);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 1; }));
    finish();
    EXPECT_TRUE(fakes.logged("QMPlayer", QMPR_Open_Session).empty());
}

// A realisation whose design could not be written (the disk is full) keeps
// the player on the design it plays, tells the window why, and moves the
// queue on; an open whose design could not be written ends as failed.
TEST_F(QMsQuimerAppTest, ADesignThatCouldNotBeWrittenIsNotOpenedAndTheWindowIsTold)
{
    start();
    ASSERT_TRUE(engine->openPlayer(session_->audio.c_str(), session_->realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session) == 1; }));
    const std::string design = engine->ProcessDesignFile;

    fakes.flag("QMUtil.full", "1");
    engine->updateFilterIRs(session_->audio.c_str(), session_->realisationFile.c_str(), 0,
                            UpdateIR_TemporaryFilter, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::FilterUpdateEnd) == 2; }));
    EXPECT_EQ(count(QMsQuimerAppMsg::UtilitiesNotification, QMUN_File_Update_Failed), 1);
    ASSERT_EQ(count(QMsQuimerAppMsg::WriteFailed), 1);
    for (const Seen& message : seen) {
        if (message.kind == QMsQuimerAppMsg::WriteFailed) {
            EXPECT_NE(message.message.find("No space left on the device that holds \"" + design + "\""),
                      std::string::npos)
                << message.message;
        }
    }
    EXPECT_EQ(engine->JobBusy, 0);

    // Opened anew on a full disk: the open fails with the reason, nothing
    // is opened.
    ASSERT_TRUE(engine->openPlayer(session_->audio.c_str(), session_->realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session) == 2; }));
    EXPECT_EQ(count(QMsQuimerAppMsg::WriteFailed), 1);
    ASSERT_EQ(count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error), 1);
    for (const Seen& message : seen) {
        if (message.kind == QMsQuimerAppMsg::PlayerNotification && message.id == QMPN_Error) {
            EXPECT_NE(message.message.find("No space left on the device"), std::string::npos) << message.message;
        }
    }
    finish();
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Session).size(), 1u);
}

TEST_F(QMsQuimerAppTest, PlayerNotificationsMoveThePositionAsTheRulesSay)
{
    start();
    struct Case {
        const char* name;
        int32_t position;
        QMPN_Open_Session_Data opened;
        int32_t expected;
    };
    QMPN_Open_Session_Data fewer{};
    fewer.ok = 1;
    fewer.numberOfTimeSteps = 40;
    QMPN_Open_Session_Data reloaded{};
    reloaded.filterOnlyReloaded = 1; // every other byte 0, the step count too
    QMPN_Open_Session_Data enough{};
    enough.numberOfTimeSteps = 500;
    for (const Case& c : {Case{"fewer steps than the position", 50, fewer, 0},
                          Case{"design reloaded alone", 50, reloaded, 50},
                          Case{"position inside the session", 50, enough, 50}}) {
        SCOPED_TRACE(c.name);
        engine->Position = c.position;
        QMPN_Open_Session_Data payload = c.opened;
        OsiServiceNotification notification{QMPN_Open_Session, sizeof payload, &payload};
        QMsQuimerApp::playerCallback(engine.get(), &notification);
        EXPECT_EQ(engine->Position, c.expected);
    }

    // An ended status while return-to-cue-start is set reports the cue start.
    engine->CueStart = 7;
    QMPN_Status_Data status{};
    status.code = QMPS_Ended;
    status.position = 90;
    OsiServiceNotification notification{QMPN_Status, sizeof status, &status};
    QMsQuimerApp::playerCallback(engine.get(), &notification);
    EXPECT_EQ(engine->Position, 7);
    // The observers get a copy that says so; the record as received stays.
    EXPECT_EQ(seen.back().position, 7);
    EXPECT_EQ(status.position, 90);
    engine->ReturnToCueStart = 0;
    status.position = 90;
    QMsQuimerApp::playerCallback(engine.get(), &notification);
    EXPECT_EQ(engine->Position, 90);
}

TEST_F(QMsQuimerAppTest, TransportAndSettingsSendOnlyWhatTheRulesSay)
{
    start();
    EXPECT_FALSE(engine->gain(3.0)); // no realisation file and no selection: nothing sent
    engine->cue(4, true);           // stopped: the cue start moves with it
    EXPECT_EQ(engine->CueStart, 4);
    engine->Playing = 1;
    EXPECT_FALSE(engine->volume(0.0)); // the current value
    EXPECT_TRUE(engine->volume(-6.0)); // settings 1
    engine->cue(-1, true);
    EXPECT_EQ(engine->Position, 4);
    engine->cue(12, false);            // moves without a request
    EXPECT_EQ(engine->Position, 12);
    EXPECT_EQ(engine->CueStart, 4);
    engine->cue(14, true);             // play 1 at 14, no window
    engine->loopTimeStep(3, true);     // at or before the cue start: loop 1 with -1
    EXPECT_EQ(engine->LoopEnd, -1);
    engine->loopTimeStep(30, true);    // loop 2 with 30
    engine->Playing = 0;
    engine->play(reinterpret_cast<void*>(uintptr_t{77})); // play 2 from the cue start
    EXPECT_EQ(engine->Position, 4);
    finish();

    const auto settings = fakes.logged("QMPlayer", QMPR_Settings);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_DOUBLE_EQ(settings[0].doubleAt(12), -6.0);
    const auto plays = fakes.logged("QMPlayer", QMPR_Play);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[0].int32At(28), 14);
    EXPECT_EQ(plays[0].int32At(40), 0);
    EXPECT_EQ(plays[1].int32At(28), 4);
    EXPECT_EQ(plays[1].int32At(32), 30);
    EXPECT_EQ(plays[1].int32At(40), 77);
    const auto loops = fakes.logged("QMPlayer", QMPR_Set_Loop);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].int32At(0), -1);
    EXPECT_EQ(loops[1].int32At(0), 30);
}

TEST_F(QMsQuimerAppTest, FullEngineBracketsUpdatesAndClosesItsDocumentsInThePlayer)
{
    start(false);
    EXPECT_TRUE(engine->isValid());
    const std::string& audio = session_->audio;
    ASSERT_TRUE(engine->open(audio.c_str(), session_->filterFile.c_str(), engine->SessionAnalysis,
                             engine->SessionFilterAtStep, engine->SessionAccessor,
                             engine->OpenAnalyser));
    engine->SessionAudio = audio.c_str();
    engine->beginUpdate();
    engine->beginUpdate();
    engine->endUpdate();
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
    engine->endUpdate();
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Mode, UpdateIR_TemporaryFilter);
    finish();
    const auto log = fakes.log("QMPlayer");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].id, QMPR_Close_Session);
    EXPECT_EQ(log.back().id, QMPR_Close_Reference);
    EXPECT_TRUE(fakes.logged("QMUtil", QMUR_Realise_IRs).empty()); // the queued job was dropped
}

// A session holds the working folder it plays from while it is open, on
// the player's road and on the analysed one, beside the file or in the
// user's own folder: another open of the same file that made all in the
// folder and is cancelled leaves what the session uses (the player's
// realisation; the analysed session's analysis too) and the folder; once
// the session is closed, that cancel takes all it made.
TEST_F(QMsQuimerAppTest, AnOpenSessionKeepsItsWorkingFolderFromAnotherOpensCancel)
{
    start(false);
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", work.path("cache"));
    qmasession::BurstSignal bursts;
    bursts.frames = 4 * 44100;
    const std::string beside = work.path("take.wav");
    const std::string blocked = work.path("blocked.wav");
    for (const std::string& audio : {beside, blocked})
        ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    // A file in the way of the folder beside it: the user's own is used.
    qmtest::writeBytes(blocked + ".qmc", {1});
    struct Road {
        const char* name;
        const std::string& audio;
        std::function<bool(const char* audio, const char* realisation)> open;
        std::function<void()> close;
        bool usesAnalysis;
    };
    const auto player = [&](const char* audio, const char* realisation) {
        return engine->openPlayer(audio, realisation, -1);
    };
    const auto closePlayer = [&] { engine->closePlayer(); };
    const Road roads[] = {
        {"player", beside, player, closePlayer, false},
        {"analysed", beside, [&](const char* audio, const char*) { return engine->open(audio, nullptr, -1); },
         [&] { engine->close(engine->SessionAnalysis, engine->SessionFilterAtStep, engine->SessionAccessor); }, true},
        {"player, own folder", blocked, player, closePlayer, false},
    };
    for (const Road& road : roads) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (closed ? ", closed" : ", open"));
            for (const string_ext<char>& made : QMsWorkingFolder::existingFor(road.audio.c_str()))
                std::filesystem::remove_all(made.c_str());
            QMsFlatRealisation other;
            ASSERT_TRUE(other.make(road.audio.c_str(), nullptr, nullptr)) << other.reason().c_str();
            const std::string flat = other.path().c_str();
            const std::string working = std::filesystem::path(flat).parent_path().string();
            const std::string analysis = working + "/" + std::filesystem::path(road.audio).filename().string() + ".qma";
            ASSERT_TRUE(std::filesystem::exists(analysis));
            EXPECT_EQ(working.rfind(work.path("cache"), 0) == 0, road.audio == blocked) << working;
            ASSERT_TRUE(road.open(road.audio.c_str(), flat.c_str()));
            if (closed)
                road.close();
            other.discard();
            EXPECT_EQ(std::filesystem::exists(flat), !closed);
            EXPECT_EQ(std::filesystem::exists(analysis), !closed && road.usesAnalysis);
            EXPECT_EQ(std::filesystem::exists(working), !closed) << "the folder it made goes with it";
            road.close();
        }
    }
}

// Another window plays a file from its analysis and flat realisation when
// the file is replaced by another take and opened here: the open finds the
// analysis outdated (and asks for a new one), and leaves every file the
// other window uses; what no one uses goes.
TEST_F(QMsQuimerAppTest, AnOpenThatFindsTheAnalysisOutdatedLeavesWhatAnotherSessionUses)
{
    start(false);
    qmasession::BurstSignal bursts;
    bursts.frames = 3 * 44100;
    const std::string audio = work.path("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    const std::string working = audio + ".qmc";
    for (const bool played : {true, false}) {
        SCOPED_TRACE(played ? "played by another window" : "used by no one");
        QMsFlatRealisation other;
        ASSERT_TRUE(other.make(audio.c_str(), nullptr, nullptr)) << other.reason().c_str();
        const std::vector<string_ext<char>> uses = QMaAnalysisFile::intermediateFiles(audio.c_str(), working.c_str());
        const std::vector<std::string> there = qmtest::existing(uses);
        ASSERT_GE(there.size(), 4u);
        std::unique_ptr<QMsWorkingFolder> playing;
        if (played)
            playing = QMsWorkingFolder::holding(audio.c_str(), working.c_str(), uses);
        ASSERT_EQ(bool(playing), played);
        other.discard();
        bursts.frames += 44100;
        ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
        EXPECT_FALSE(engine->open(audio.c_str(), nullptr, -1)) << "the new take is not analysed yet";
        for (const std::string& file : there)
            EXPECT_EQ(std::filesystem::exists(file), played) << file;
    }
}

// A session that plays an MP3's converted AIFF holds the working folder
// that keeps the AIFF's stamp too (beside the MP3, or the MP3's own folder
// where an AIFF of the user's lies beside it): the open that converted the
// MP3, cancelled, leaves the AIFF and its stamp while the session is open,
// and takes them once it is closed.
TEST_F(QMsQuimerAppTest, AnOpenSessionKeepsItsConvertedAiffFromTheConversionsCancel)
{
    start(false);
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", work.path("cache"));
    for (const bool usersAiff : {false, true}) {
        const std::string folder = work.path(usersAiff ? "users" : "music");
        std::filesystem::create_directories(folder);
        const std::string mp3 = folder + "/song.mp3";
        SF_INFO info = qmtest::soundDescription(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
        SNDFILE* sound = sf_open(mp3.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sound, nullptr);
        const std::vector<float> second(44100, 0.25f);
        EXPECT_EQ(sf_writef_float(sound, second.data(), sf_count_t(second.size())), sf_count_t(second.size()));
        ASSERT_EQ(sf_close(sound), 0);
        if (usersAiff)
            qmtest::writeBytes(folder + "/song.aif", {1, 2, 3});
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(std::string(usersAiff ? "own folder" : "beside") + (closed ? ", closed" : ", open"));
            QMsConvertMp3 conversion;
            ASSERT_TRUE(conversion.convert(mp3.c_str(), nullptr, nullptr)) << conversion.failure().c_str();
            const std::string aiff = conversion.resultPath().c_str();
            EXPECT_EQ(aiff.rfind(work.path("cache"), 0) == 0, usersAiff) << aiff;
            QMsFlatRealisation flat;
            ASSERT_TRUE(flat.make(aiff.c_str(), nullptr, nullptr)) << flat.reason().c_str();
            ASSERT_TRUE(engine->openPlayer(aiff.c_str(), flat.path().c_str(), -1));
            if (closed)
                engine->closePlayer();
            conversion.discard();
            EXPECT_EQ(std::filesystem::exists(aiff), !closed);
            EXPECT_EQ(QMsConvertMp3::sourceOf(aiff.c_str()), closed ? "" : mp3) << "its stamp with it";
            engine->closePlayer();
            // The next round converts afresh.
            for (const char* audio : {aiff.c_str(), mp3.c_str()})
                for (const string_ext<char>& made : QMsWorkingFolder::existingFor(audio))
                    std::filesystem::remove_all(made.c_str());
            if (!usersAiff)
                std::filesystem::remove(aiff);
        }
    }
}

TEST_F(QMsQuimerAppTest, CheckLocksReportsAndClearsOnlyWhenAsked)
{
    start();
    const std::string audio = work.path("a.wav");
    const std::string filter = work.path("a.qmf");
    const QMaConstructFileName folder(audio.c_str(), WorkingFolder, SourceFile);
    const std::string realisation = QMaConstructFileName(filter.c_str(), FilterRealisationFile, FilterFile, folder).c_str();
    const std::string design = QMaConstructFileName(filter.c_str(), ImpulseResponseFile, FilterFile, folder).c_str();
    std::filesystem::create_directories(folder.c_str());

    EXPECT_FALSE(engine->checkLocks("", filter.c_str(), true));
    EXPECT_FALSE(engine->checkLocks(audio.c_str(), filter.c_str(), true));
    for (const std::string& locked : {realisation, design}) {
        SCOPED_TRACE(locked);
        writeFile(locked + ".lck", 0);
        EXPECT_TRUE(engine->checkLocks(audio.c_str(), filter.c_str(), false));
        EXPECT_TRUE(std::filesystem::exists(locked + ".lck"));
        EXPECT_TRUE(engine->checkLocks(audio.c_str(), filter.c_str(), true));
        EXPECT_FALSE(std::filesystem::exists(locked + ".lck"));
        EXPECT_FALSE(engine->checkLocks(audio.c_str(), filter.c_str(), false));
    }
    // A living holder's lock is reported and stays.
    for (const std::string& locked : {realisation, design}) {
        SCOPED_TRACE(locked);
        OsiFileLock holder;
        ASSERT_TRUE(holder.tryLock(locked.c_str()));
        EXPECT_TRUE(engine->checkLocks(audio.c_str(), filter.c_str(), true));
        EXPECT_TRUE(std::filesystem::exists(locked + ".lck"));
        OsiFileLock other;
        EXPECT_FALSE(other.tryLock(locked.c_str()));
    }
}
