// The session engine with the real service programs, each killed with
// SIGKILL in the middle of its work: the engine notices the end at its next
// poll, ends the program's jobs as failed, tells its observers what was lost,
// collects the program (no zombie) and serves the next request with a new
// one: the player reopened at the last position on the chosen driver, a
// realisation in flight made again once. Skipped while the programs are not
// staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include "qmafilenames.h"
#include "qmasession_fixture.h"
#include "qmsfakeservices.h"
#include "qmsprotocol.h"
#include "qmsoundfile.h"
#include "qmsquimerapp.h"
#include "qmsservicesupervisor.h"
#include "cosync.h"
#include "qmsstagedprograms.h"
#include "qmssupervisedengine.h"
#include "qmtestbuild.h"

namespace {

// One engine message as an observer saw it.
struct Seen {
    int32_t kind;
    int32_t id;
    std::vector<uint8_t> payload; // the notification's record, when it has one
    std::string text;             // ServiceEnded: the text; job failures: the message
    bool restarted = false;
    bool aligned = true;          // a player's record lay where its type may be read
    int32_t open = 0;             // the number of the open of the session a player's record answers
};

class Observer {
public:
    explicit Observer(QMsQuimerApp& engine) : instance_(&Observer::observe, this)
    {
        instance_.link(&engine.MessageCallbacks);
    }

    std::vector<Seen> messages;
    // Runs inside the engine's poll for every message, after it is noted.
    std::function<void(const Seen&)> onMessage;

    size_t count(int32_t kind, int32_t id = 0, size_t from = 0) const
    {
        size_t n = 0;
        for (size_t i = from; i < messages.size(); ++i)
            n += messages[i].kind == kind && messages[i].id == id;
        return n;
    }
    // The index of the first message of that kind and id from `from` on;
    // -1 when none came.
    int indexOf(int32_t kind, int32_t id = 0, size_t from = 0) const
    {
        for (size_t i = from; i < messages.size(); ++i)
            if (messages[i].kind == kind && messages[i].id == id)
                return static_cast<int>(i);
        return -1;
    }
    // What the player (or the engine in its place) said of the open of the
    // session numbered open: its answers (id QMPN_Open_Session) or its
    // reasons (QMPN_Error), from `from` on.
    std::vector<const Seen*> toOpen(int32_t id, int32_t open, size_t from) const
    {
        std::vector<const Seen*> found;
        for (size_t i = from; i < messages.size(); ++i)
            if (messages[i].kind == QMsQuimerAppMsg::PlayerNotification && messages[i].id == id
                && messages[i].open == open)
                found.push_back(&messages[i]);
        return found;
    }
    const Seen* last(int32_t kind, int32_t id = 0) const
    {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->kind == kind && it->id == id)
                return &*it;
        return nullptr;
    }

private:
    template <class Record>
    static std::vector<uint8_t> bytes(const void* payload)
    {
        const auto* data = static_cast<const uint8_t*>(payload);
        return std::vector<uint8_t>(data, data + sizeof(Record));
    }

    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<Observer*>(user);
        Seen seen{message->kind, 0, {}, {}};
        switch (message->kind) {
        case QMsQuimerAppMsg::PlayerNotification: {
            auto* data = static_cast<QMsQuimerAppServiceMsg*>(message->data);
            seen.id = data->id;
            seen.aligned = reinterpret_cast<uintptr_t>(data->payload) % alignof(QMPN_Error_Data) == 0;
            seen.open = data->open;
            if (data->id == QMPN_Status)
                seen.payload = bytes<QMPN_Status_Data>(data->payload);
            else if (data->id == QMPN_Open_Session)
                seen.payload = bytes<QMPN_Open_Session_Data>(data->payload);
            else if (data->id == QMPN_Open_Reference)
                seen.payload = bytes<QMPN_Open_Reference_Data>(data->payload);
            else if (data->id == QMPN_Error)
                seen.payload = bytes<QMPN_Error_Data>(data->payload);
            break;
        }
        case QMsQuimerAppMsg::UtilitiesNotification:
            seen.id = static_cast<QMsQuimerAppServiceMsg*>(message->data)->id;
            break;
        case QMsQuimerAppMsg::RenderNotification: {
            auto* data = static_cast<QMsQuimerAppJobMsg*>(message->data);
            seen.id = data->id;
            if (data->id == QmsJobFailed) {
                const auto* failure = static_cast<const QMRenderJobFailedData*>(data->payload);
                seen.payload = bytes<QMRenderJobFailedData>(failure);
                seen.text = failure->message;
            }
            break;
        }
        case QMsQuimerAppMsg::AnalysisNotification: {
            auto* data = static_cast<QMsQuimerAppAnalysisMsg*>(message->data);
            seen.id = data->id;
            if (data->id == QmsJobFailed)
                seen.text = static_cast<const QMAnalyserJobFailedData*>(data->payload)->message;
            break;
        }
        case QMsQuimerAppMsg::ServiceEnded: {
            auto* data = static_cast<QMsQuimerAppServiceEndedMsg*>(message->data);
            seen.text = data->text;
            seen.restarted = data->restarted;
            break;
        }
        default:
            break;
        }
        self->messages.push_back(seen);
        if (self->onMessage)
            self->onMessage(self->messages.back());
        return false;
    }

    QMsQuimerAppMsgCallbackInstance instance_;
};

template <class Record>
Record recordOf(const Seen& seen)
{
    Record record{};
    std::memcpy(&record, seen.payload.data(), std::min(sizeof record, seen.payload.size()));
    return record;
}

// How long the tests give a new program to take its connection, ms, where
// one that never does is to fail its start: long enough for a program that
// serves, also in a sanitized build.
constexpr int32_t TestStartWaitMs = qmtest::SanitizedBuild ? 20000 : 4000;

// A killed program is gone for good: collected, so no longer a process.
bool collected(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process id a fake wrote to path; -1 until it has.
pid_t pidIn(const std::string& path)
{
    int pid = -1;
    std::ifstream(path) >> pid;
    return pid;
}

// Whether the child of this process has stopped (SIGSTOP).
bool stoppedChild(pid_t pid)
{
    for (const qmstaged::Child& child : qmstaged::children())
        if (child.pid == pid)
            return child.state == 'T';
    return false;
}

// Whether the child of this process has ended whole (every thread of it),
// so that its parent may collect it; it is left to be collected. A thread
// group's leader shows as a zombie before its last thread has gone.
bool endedChild(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills, when a test ends, the fake that stopped itself and is still a child
// of this process: a failing test would otherwise leave it behind.
class StoppedFake {
public:
    explicit StoppedFake(std::string pidFile) : pidFile_(std::move(pidFile)) {}
    StoppedFake(const StoppedFake&) = delete;
    StoppedFake& operator=(const StoppedFake&) = delete;
    ~StoppedFake() { release(); }
    pid_t pid() const { return pidIn(pidFile_); }
    void release() const
    {
        const pid_t stopped = pid();
        for (const qmstaged::Child& child : qmstaged::children())
            if (stopped > 0 && child.pid == stopped)
                ::kill(stopped, SIGKILL);
    }

private:
    std::string pidFile_;
};

// The files in folder that a writer of process pid left being written.
std::vector<std::string> temporariesOf(const std::string& folder, pid_t pid)
{
    std::vector<std::string> found;
    const std::string mark = ".qmtmp" + std::to_string(pid) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(mark) != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

class QMsQuimerAppSupervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"QMUtil", "QMPlayer", "QMRender", "QMAnalyser"})
            if (!qmstaged::staged(program))
                GTEST_SKIP() << program << " is not staged";
        library_ = qmstaged::libraryFolder(work_, {"QMUtil", "QMPlayer", "QMRender", "QMAnalyser"});
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        // Long enough that a render or an analysis is still running when
        // its first progress report arrives.
        qmasession::SessionSettings settings;
        settings.audio.frames = 40 * 44100;
        ASSERT_TRUE(qmasession::createSession(work_.dir(), session_, settings));
    }
    void TearDown() override
    {
        if (engine_)
            engine_->removeReference();
    }

    // On the fixture's library folder, or on another one given.
    void startEngine(bool playerOnly, const std::string& library = {})
    {
        engine_ = new QMsQuimerApp((library.empty() ? library_ : library).c_str(), playerOnly);
        observer_ = std::make_unique<Observer>(*engine_);
    }
    bool pumpUntil(const std::function<bool()>& done)
    {
        return qmsfake::waitUntil(done, [&] { engine_->backgroundTask(); });
    }
    // Waits until the fake that serves slot has stalled, and watches it
    // closely from then on, as a test that stops a program does.
    bool stalledAndWatched(const qmsfake::Folder& fakes, QMsServiceSupervisor::Slot slot,
                           int32_t startWaitMs = QMsServiceSupervisor::DefaultStartWaitMs)
    {
        const std::string program = qmsupervised::clientIn(*engine_, slot)->program();
        return qmsupervised::watchOnceStalled(
            *engine_, slot, [&] { return fakes.stalled(program); }, [&] { engine_->backgroundTask(); }, startWaitMs);
    }
    void openSession()
    {
        const size_t mark = observer_->messages.size();
        ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
        ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark) > 0; }));
        ASSERT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 1);
    }
    // Waits until the ended program is collected and nothing of what it was
    // writing is left in the folders given: the engine does both off its
    // poll, once the system has torn the program down.
    bool settled(pid_t pid, const std::vector<std::string>& folders = {})
    {
        return pumpUntil([&] {
            return collected(pid)
                && std::all_of(folders.begin(), folders.end(),
                               [&](const std::string& folder) { return temporariesOf(folder, pid).empty(); });
        });
    }
    // Kills the program and waits for the engine to report its end and
    // collect the program.
    const Seen* killAndWaitForReport(pid_t pid)
    {
        const size_t before = observer_->count(QMsQuimerAppMsg::ServiceEnded);
        ::kill(pid, SIGKILL);
        if (!pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded) > before; }) || !settled(pid))
            return nullptr;
        return observer_->last(QMsQuimerAppMsg::ServiceEnded);
    }

    // Kills the slot's program at each of its restarts until the engine
    // leaves the slot down; answers the last report.
    const Seen* killUntilDown(const std::function<pid_t()>& pidOf)
    {
        const int ends = QMsServiceSupervisor::RestartsPerWindow + 1;
        const Seen* report = nullptr;
        for (int end = 0; end < ends; ++end) {
            const pid_t pid = pidOf();
            EXPECT_GT(pid, 0) << "end " << end;
            if (pid <= 0)
                return nullptr;
            report = killAndWaitForReport(pid);
            if (!report)
                return nullptr;
            EXPECT_EQ(report->restarted, end + 1 < ends) << report->text;
        }
        EXPECT_NE(report->text.find("4 times within a minute"), std::string::npos) << report->text;
        EXPECT_FALSE(qmstaged::zombieLeft());
        return report;
    }

    // The open a stalled player owed fails with its notice, the error naming
    // the file and who ended the player, then the open's own answer as
    // failed, before the report of the player's end, which names them too
    // and says a new player was started. Answers the failed answer and the
    // report; nulls when one did not come.
    std::pair<const Seen*, const Seen*> lostOpenBeforeReport(size_t mark, int32_t answer, int32_t request)
    {
        const int error = observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark);
        const int failed = observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, answer, mark);
        const int reported = observer_->indexOf(QMsQuimerAppMsg::ServiceEnded, 0, mark);
        EXPECT_GE(error, 0) << "the open that was never answered ends without a word";
        EXPECT_GE(failed, 0);
        EXPECT_GE(reported, 0);
        if (error < 0 || failed < 0 || reported < 0)
            return {nullptr, nullptr};
        EXPECT_LT(error, failed);
        EXPECT_LT(failed, reported);
        const auto why = recordOf<QMPN_Error_Data>(observer_->messages[static_cast<size_t>(error)]);
        EXPECT_EQ(why.requestId, request);
        EXPECT_NE(std::string(why.message).find("The open of \"session.wav\" was lost. QMPlayer stopped answering and "
                                                "was ended by the engine."),
                  std::string::npos)
            << why.message;
        const Seen& report = observer_->messages[static_cast<size_t>(reported)];
        EXPECT_TRUE(report.restarted);
        EXPECT_NE(report.text.find("QMPlayer stopped answering and was ended by the engine"), std::string::npos)
            << report.text;
        EXPECT_NE(report.text.find("The open of \"session.wav\" was lost"), std::string::npos) << report.text;
        return {&observer_->messages[static_cast<size_t>(failed)], &report};
    }

    // Kills the player; the one started in its place waits before it
    // listens until the test removes the fakes' "QMPlayer.wait". Answers
    // the file the waiting player has written its process id to.
    std::string killPlayerHoldingTheNext(const qmsfake::Folder& fakes)
    {
        const std::string waiting = fakes.path + "QMPlayer.waiting";
        fakes.flag("QMPlayer.wait", "1");
        ::kill(engine_->Player->servicePid(), SIGKILL);
        EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(waiting); }));
        return waiting;
    }

    // Records the session into output and waits for the job's end: true
    // when it ended well (not failed).
    bool recordsWhole(const std::string& output)
    {
        const size_t mark = observer_->messages.size();
        engine_->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const bool answered = pumpUntil([&] {
            return observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobEnd, mark)
                + observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, mark) > 0;
        });
        return answered && observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobEnd, mark) == 1;
    }

    // Opens the session `opens` times in a row, apartMs apart, the engine
    // polled in between; answers the numbers of the opens.
    std::vector<int32_t> opensApart(int opens, int apartMs)
    {
        std::vector<int32_t> numbers;
        for (int open = 0; open < opens; ++open) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(open > 0 ? apartMs : 0);
            while (std::chrono::steady_clock::now() < until) {
                engine_->backgroundTask();
                msSleep(1);
            }
            EXPECT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
            numbers.push_back(engine_->sessionOpenNumber());
        }
        return numbers;
    }
    // Waits until each of the opens numbered `numbers` is answered and no
    // realisation is left (with reported, until the player's end is
    // reported too), then expects each open answered exactly once from mark
    // on, the last one served, and every failure to say why: lost with a
    // player that ended, or replaced by a later open.
    void expectEachAnsweredOnceAndTheLastServed(const std::vector<int32_t>& numbers, size_t mark, bool reported)
    {
        const auto unanswered = [&] {
            std::vector<int32_t> left;
            for (const int32_t number : numbers)
                if (observer_->toOpen(QMPN_Open_Session, number, mark).empty())
                    left.push_back(number);
            return left;
        };
        const bool settledAll = pumpUntil([&] {
            return unanswered().empty() && !engine_->JobBusy && engine_->RealiseIR_Jobs.empty()
                && (!reported || observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0);
        });
        EXPECT_TRUE(settledAll) << ::testing::PrintToString(unanswered()) << " of opens "
                                << ::testing::PrintToString(numbers) << " never answered";
        for (size_t open = 0; open < numbers.size(); ++open) {
            SCOPED_TRACE("open " + std::to_string(open + 1) + ", numbered " + std::to_string(numbers[open]));
            const std::vector<const Seen*> answers = observer_->toOpen(QMPN_Open_Session, numbers[open], mark);
            ASSERT_EQ(answers.size(), 1u);
            const int32_t ok = recordOf<QMPN_Open_Session_Data>(*answers[0]).ok;
            const std::vector<const Seen*> reasons = observer_->toOpen(QMPN_Error, numbers[open], mark);
            const std::string why = reasons.empty() ? std::string() : recordOf<QMPN_Error_Data>(*reasons[0]).message;
            if (open + 1 == numbers.size()) {
                EXPECT_EQ(ok, 1) << "the last open is served: " << why;
            } else if (ok == 0) {
                ASSERT_EQ(reasons.size(), 1u);
                EXPECT_EQ(recordOf<QMPN_Error_Data>(*reasons[0]).requestId, QMPR_Open_Session);
                EXPECT_NE(why, "");
            }
        }
    }

    qmtest::TempFolder work_{"qmssupervise"};
    std::string library_;
    qmasession::Session session_;
    QMsQuimerApp* engine_ = nullptr;
    std::unique_ptr<Observer> observer_;
};

// How a render ends in the middle of its job, and what the report says of it.
struct RenderEnd {
    bool killed;       // SIGKILL; otherwise left stopped for the heartbeat to find
    const char* said;  // in the report and the job's failure
};

class QMsQuimerAppRenderEnd : public QMsQuimerAppSupervision, public ::testing::WithParamInterface<RenderEnd> {};

TEST_P(QMsQuimerAppRenderEnd, RenderFailsItsJobLeavesNoPartialFileAndTheNextRecordingIsMade)
{
    const RenderEnd end = GetParam();
    startEngine(true);
    openSession();
    const pid_t render = engine_->Render->servicePid();
    ASSERT_GT(render, 0);

    // Stopped at its first progress report, so the job is surely running
    // when the kill lands or the heartbeat misses.
    observer_->onMessage = [&](const Seen& seen) {
        if (seen.kind == QMsQuimerAppMsg::RenderNotification && seen.id == QmsJobProgress)
            ::kill(render, SIGSTOP);
    };
    const std::string lostOutput = work_.path("lost_eq.wav");
    engine_->render(lostOutput.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobProgress) > 0; }));
    observer_->onMessage = nullptr;
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobEnd), 0u) << "the render ended too soon";

    ASSERT_FALSE(temporariesOf(work_.dir(), render).empty()) << "the render writes beside its destination";
    // A killed program is noticed by its connection's end. The stopped one
    // alone is watched with a short heartbeat, which stands for the long
    // one of a real session: the programs that work (the realisation, the
    // render up to its stop, the next recording) keep the long period, so
    // that a slow step on a busy machine is never taken for a hang.
    if (end.killed)
        ::kill(render, SIGKILL);
    else
        qmsupervised::watchClosely(*engine_, QMsServiceSupervisor::RenderSlot);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded) > 0; }));
    const Seen* report = observer_->last(QMsQuimerAppMsg::ServiceEnded);
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->text.find(std::string("QMRender ") + end.said), std::string::npos) << report->text;
    EXPECT_NE(report->text.find("lost_eq.wav"), std::string::npos) << report->text;
    // The partial file of the ended process is gone once it is collected.
    EXPECT_TRUE(settled(render, {work_.dir()}));
    const Seen* failure = observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed);
    ASSERT_NE(failure, nullptr) << "the job in the jobs window ends as failed";
    const auto failed = recordOf<QMRenderJobFailedData>(*failure);
    EXPECT_EQ(failed.code, QmsJobFailureCode);
    EXPECT_EQ(std::string(failed.destinationPath), lostOutput);
    EXPECT_NE(failure->text.find(end.said), std::string::npos) << failure->text;
    // A stopped program is killed: none is left running or uncollected.
    EXPECT_FALSE(qmstaged::zombieLeft());
    const pid_t next = engine_->Render->servicePid();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, render);

    // The new program renders, and an answering one is left alone.
    const std::string output = work_.path("recorded_eq.wav");
    EXPECT_TRUE(recordsWhole(output));
    EXPECT_EQ(qmtest::soundFileFrames(output), qmtest::soundFileFrames(session_.audio));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, QMsQuimerAppRenderEnd,
                         ::testing::Values(RenderEnd{true, "stopped unexpectedly"}, RenderEnd{false, "stopped answering"}),
                         [](const ::testing::TestParamInfo<RenderEnd>& info) {
                             return std::string(info.param.killed ? "Killed" : "Stopped");
                         });

// How a program left a request unanswered, and what the notices say of it.
struct UnansweredEnd {
    const char* name;
    bool malformed; // the program's answer is a packet of absurd size; otherwise it is killed
    const char* said;
    bool restarted;
};

class QMsQuimerAppUnanswered : public QMsQuimerAppSupervision, public ::testing::WithParamInterface<UnansweredEnd> {};

TEST_P(QMsQuimerAppUnanswered, ARequestNeverAnsweredFailsBeforeTheEndIsReported)
{
    const UnansweredEnd end = GetParam();
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    if (end.malformed)
        fakes.flag("QMRender.malformed", "1");
    else
        fakes.hold("QMRender", true);
    const pid_t render = engine_->Render->servicePid();
    const std::string output = work_.path("unanswered.wav");
    const size_t mark = observer_->messages.size();
    engine_->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    if (!end.malformed) {
        ASSERT_TRUE(pumpUntil([&] { return !fakes.logged("QMRender", QMRR_Render, true).empty(); }));
        ::kill(render, SIGKILL);
    }
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));

    // The render's own failure comes first, then the report.
    const int failed = observer_->indexOf(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, mark);
    const int reported = observer_->indexOf(QMsQuimerAppMsg::ServiceEnded, 0, mark);
    ASSERT_GE(failed, 0) << "the request that was never answered ends without a word";
    EXPECT_LT(failed, reported);
    const Seen& failure = observer_->messages[static_cast<size_t>(failed)];
    EXPECT_EQ(std::string(recordOf<QMRenderJobFailedData>(failure).destinationPath), output);
    EXPECT_NE(failure.text.find(end.said), std::string::npos) << failure.text;
    const Seen& report = observer_->messages[static_cast<size_t>(reported)];
    EXPECT_NE(report.text.find(end.said), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("unanswered.wav"), std::string::npos) << report.text;
    EXPECT_EQ(report.restarted, end.restarted) << report.text;
    EXPECT_TRUE(settled(render));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark), 1u);
    if (end.restarted)
        return;
    // A program that broke the framing is not started again at once: the
    // next request is refused with the reason.
    EXPECT_EQ(engine_->Render->servicePid(), -1);
    const size_t next = observer_->messages.size();
    engine_->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, next), 1u);
    const std::string refusal = observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed)->text;
    EXPECT_NE(refusal.find("QMRender is not running: it sent a malformed packet"), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, QMsQuimerAppUnanswered,
    ::testing::Values(UnansweredEnd{"Killed", false, "QMRender stopped unexpectedly", true},
                      UnansweredEnd{"Malformed", true, "QMRender sent a malformed packet and was ended by the engine", false}),
    [](const ::testing::TestParamInfo<UnansweredEnd>& info) { return std::string(info.param.name); });

TEST_F(QMsQuimerAppSupervision, StalledPlayerIsReportedOpenAgainOnlyOnceTheNewOneHasAnswered)
{
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const pid_t player = engine_->Player->servicePid();
    const size_t mark = observer_->messages.size();
    ::kill(player, SIGSTOP);
    qmsupervised::watchClosely(*engine_, QMsServiceSupervisor::PlayerSlot);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    const int reported = observer_->indexOf(QMsQuimerAppMsg::ServiceEnded, 0, mark);
    const Seen& report = observer_->messages[static_cast<size_t>(reported)];
    EXPECT_NE(report.text.find("QMPlayer stopped answering and was ended by the engine"), std::string::npos)
        << report.text;
    EXPECT_NE(report.text.find("session.wav\" is open again"), std::string::npos) << report.text;
    const int reopened = observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark);
    ASSERT_GE(reopened, 0);
    EXPECT_LT(reopened, reported) << "reported open again before the new player answered";
    EXPECT_TRUE(settled(player));
}

TEST_F(QMsQuimerAppSupervision, PlayerStalledInTheMiddleOfAnAnswerFailsTheOpenItOwesAndSaysWhoEndedIt)
{
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    // Every player sends half of its answer to an open and stalls.
    fakes.flag("QMPlayer.stall", "1");
    const pid_t player = engine_->Player->servicePid();
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(stalledAndWatched(fakes, QMsServiceSupervisor::PlayerSlot));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));

    // The open fails with its notice, then the report says who ended the
    // program, at once: the new player is not handed the open that stalled
    // the old one.
    const auto [failed, report] = lostOpenBeforeReport(mark, QMPN_Open_Session, QMPR_Open_Session);
    ASSERT_NE(failed, nullptr);
    const auto open = recordOf<QMPN_Open_Session_Data>(*failed);
    EXPECT_EQ(open.ok, 0);
    EXPECT_EQ(open.filterOnlyReloaded, 0);
    EXPECT_NE(engine_->Player->servicePid(), player);
    EXPECT_TRUE(engine_->Player->owedOpens().empty());
    EXPECT_TRUE(settled(player));
    EXPECT_FALSE(qmstaged::zombieLeft());
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark), 1u);
}

TEST_F(QMsQuimerAppSupervision, PlayerStalledOnAnOpenOfTheReferenceFailsItAndTheNewOneIsNotSentIt)
{
    qmsfake::Folder fakes;
    startEngine(false, fakes.path);
    openSession();
    const pid_t player = engine_->Player->servicePid();
    // This player sends half of its answer to the reference's open and
    // stalls; the next one serves.
    fakes.flag("QMPlayer.stall", "once");
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openReference(session_.audio.c_str(), session_.filterFile.c_str(), 0));
    ASSERT_TRUE(stalledAndWatched(fakes, QMsServiceSupervisor::PlayerSlot));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));

    const auto [failed, report] = lostOpenBeforeReport(mark, QMPN_Open_Reference, QMPR_Open_Reference);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(recordOf<QMPN_Open_Reference_Data>(*failed).ok, 0);
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark), 1u) << "the session's open was answered";
    // The session, whose open was answered, is open again in the new player.
    EXPECT_NE(report->text.find("\"session.wav\" is open again"), std::string::npos) << report->text;
    // The new player opened the session again and was not handed the open
    // that stalled the old one.
    EXPECT_NE(engine_->Player->servicePid(), player);
    EXPECT_TRUE(engine_->Player->owedOpens().empty());
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Reference, true).size(), 1u);
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Session, true).size(), 2u);
    EXPECT_TRUE(settled(player));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark), 1u);
}

TEST_F(QMsQuimerAppSupervision, ANewPlayerIsStartedWhileThePollGoesOnAndServesOnceItIsUp)
{
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const pid_t player = engine_->Player->servicePid();
    // The next player to start waits before it listens until the test lets
    // it go.
    const std::string waiting = fakes.path + "QMPlayer.waiting";
    fakes.flag("QMPlayer.wait", "1");
    const size_t mark = observer_->messages.size();
    ::kill(player, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(waiting); }));

    // The poll returns while the new program's start is pending: nothing is
    // reported yet, and a request meanwhile is refused as one to a program
    // being started again.
    engine_->backgroundTask();
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark), 0u) << observer_->last(QMsQuimerAppMsg::ServiceEnded)->text;
    engine_->play(nullptr);
    const Seen* refusal = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error);
    ASSERT_NE(refusal, nullptr);
    const auto refused = recordOf<QMPN_Error_Data>(*refusal);
    EXPECT_EQ(refused.requestId, QMPR_Play);
    EXPECT_NE(std::string(refused.message).find("QMPlayer has stopped; a new one is being started."), std::string::npos)
        << refused.message;
    // Nothing plays, as a status that follows the reason says.
    const int stopped = observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, QMPN_Status, mark);
    ASSERT_GE(stopped, 0) << "no status followed the refused play";
    EXPECT_GT(stopped, observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark));
    EXPECT_EQ(recordOf<QMPN_Status_Data>(observer_->messages[size_t(stopped)]).playing, 0);
    EXPECT_EQ(engine_->Playing, 0);

    // Let go, the new player is put in place, opens the session again and
    // is reported as before.
    fakes.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    const Seen* report = observer_->last(QMsQuimerAppMsg::ServiceEnded);
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->text.find("QMPlayer stopped unexpectedly"), std::string::npos) << report->text;
    EXPECT_NE(report->text.find("\"session.wav\" is open again"), std::string::npos) << report->text;
    // The program that waited serves, or, where another suite took its port
    // before it listened, the one started again in its place.
    EXPECT_TRUE(qmstaged::servedByStartOf(pidIn(waiting), engine_->Player->servicePid()));
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Session, true).size(), 2u);
    EXPECT_TRUE(settled(player));

    // The next request goes to it.
    engine_->play(nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !fakes.logged("QMPlayer", QMPR_Play, true).empty(); }));
    EXPECT_FALSE(qmstaged::zombieLeft());
}

// A play the player had not answered when it ended was taken for begun by
// whoever asked: it ends stopped, as a playback that the end stopped.
TEST_F(QMsQuimerAppSupervision, APlayThePlayerNeverAnsweredEndsStoppedWithIt)
{
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const pid_t player = engine_->Player->servicePid();
    fakes.hold("QMPlayer", true);
    engine_->play(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !fakes.logged("QMPlayer", QMPR_Play, true).empty(); }));
    const size_t mark = observer_->messages.size();
    ::kill(player, SIGKILL);
    fakes.hold("QMPlayer", false);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    const int stopped = observer_->indexOf(QMsQuimerAppMsg::PlayerNotification, QMPN_Status, mark);
    ASSERT_GE(stopped, 0) << "nothing said the play had ended";
    EXPECT_LT(stopped, observer_->indexOf(QMsQuimerAppMsg::ServiceEnded, 0, mark));
    EXPECT_EQ(recordOf<QMPN_Status_Data>(observer_->messages[size_t(stopped)]).playing, 0);
    EXPECT_EQ(engine_->Playing, 0);
    const std::string report = observer_->last(QMsQuimerAppMsg::ServiceEnded)->text;
    EXPECT_NE(report.find("Playback of \"session.wav\" stopped"), std::string::npos) << report;
    EXPECT_TRUE(settled(player));
}

TEST_F(QMsQuimerAppSupervision, KilledPlayerStopsAndReopensAtTheLastPosition)
{
    startEngine(true);
    openSession();
    const int streams[2] = {0, 0};
    const int channels[2] = {0, 1};
    engine_->selectDriver(0, "null", streams, channels, 2);
    engine_->play(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return engine_->Playing && engine_->Position > 20; }));
    const pid_t player = engine_->Player->servicePid();
    ASSERT_GT(player, 0);

    const size_t mark = observer_->messages.size();
    const Seen* report = killAndWaitForReport(player);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->text.find("QMPlayer"), std::string::npos) << report->text;
    EXPECT_NE(report->text.find("session.wav"), std::string::npos) << report->text;
    // The window is told playback stopped, at the position it last showed.
    const int stoppedAt = engine_->Position;
    EXPECT_EQ(engine_->Playing, 0);
    const Seen* stop = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Status);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(recordOf<QMPN_Status_Data>(*stop).playing, 0);
    EXPECT_GT(stoppedAt, 20);
    EXPECT_FALSE(qmstaged::zombieLeft());

    // The new player opens the session there, on the null device chosen.
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark) > 0; }));
    const auto reopened = recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session));
    EXPECT_EQ(reopened.ok, 1);
    EXPECT_EQ(reopened.timeStep, stoppedAt);
    EXPECT_NE(engine_->Player->servicePid(), player);

    engine_->ReturnToCueStart = 0;
    engine_->play(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return engine_->Playing && engine_->Position > stoppedAt + 5; }));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark), 0u);
    engine_->stop();
    EXPECT_TRUE(pumpUntil([&] { return engine_->Playing == 0; }));
}

TEST_F(QMsQuimerAppSupervision, KilledUtilitiesRealiseTheJobInFlightOnceMore)
{
    startEngine(true);
    const pid_t util = engine_->Utilities->servicePid();
    ASSERT_GT(util, 0);
    // Held still while the job goes out, so it is in flight and untouched.
    ::kill(util, SIGSTOP);
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateBegin) > 0; }));

    const Seen* report = killAndWaitForReport(util);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->text.find("QMUtil"), std::string::npos) << report->text;
    EXPECT_NE(report->text.find("again"), std::string::npos) << report->text;
    EXPECT_FALSE(qmstaged::zombieLeft());

    // The new QMUtil makes the design and the player opens the session.
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session) > 0; }));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::FilterUpdateEnd), 1u);
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 1);
    EXPECT_EQ(engine_->JobBusy, 0);
}

TEST_F(QMsQuimerAppSupervision, KilledRealisationLeavesNoPartialDesign)
{
    startEngine(true);
    // Without a design the realisation writes one whole, in a private
    // folder beside it.
    const std::string design =
        QMaConstructFileName(session_.realisationFile.c_str(), ImpulseResponseFile, FilterRealisationFile).c_str();
    const std::string folder = std::filesystem::path(design).parent_path().string();
    const pid_t util = engine_->Utilities->servicePid();
    ASSERT_GT(util, 0);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    const std::string mark = ".qmtmp" + std::to_string(util) + "-";

    // QMUtil is held still as soon as its folder appears, so it is caught
    // in the middle of the write; a round in which it finished first is
    // tried again.
    bool caught = false;
    for (int round = 0; round < 5 && !caught; ++round) {
        std::filesystem::remove(design);
        const size_t ends = observer_->count(QMsQuimerAppMsg::FilterUpdateEnd);
        ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
        bool seen = false;
        pumpUntil([&] {
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (!seen && event->len > 0 && std::string(event->name).find(mark) != std::string::npos) {
                    ::kill(util, SIGSTOP);
                    seen = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            return seen || observer_->count(QMsQuimerAppMsg::FilterUpdateEnd) > ends;
        });
        caught = seen && !temporariesOf(folder, util).empty();
        if (!caught) {
            ::kill(util, SIGCONT);
            ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateEnd) > ends; }));
        }
    }
    ::close(watch);
    ASSERT_TRUE(caught) << "every realisation ended before it was caught";

    const size_t killed = observer_->messages.size();
    ASSERT_NE(killAndWaitForReport(util), nullptr);
    // What the killed realisation was writing is gone once it is collected.
    EXPECT_TRUE(settled(util, {folder}));
    // The realisation made again by the next QMUtil opens the session.
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, killed) > 0; }));
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 1);
}

TEST_F(QMsQuimerAppSupervision, RealisationWhoseProgramEndsTwiceIsGivenUp)
{
    startEngine(true);
    const pid_t first = engine_->Utilities->servicePid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGSTOP);
    // The program started in its place is held still as soon as it is
    // reported, before it can read the job sent again.
    pid_t second = -1;
    observer_->onMessage = [&](const Seen& seen) {
        if (seen.kind == QMsQuimerAppMsg::ServiceEnded && second < 0) {
            second = engine_->Utilities->servicePid();
            ::kill(second, SIGSTOP);
        }
    };
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateBegin) > 0; }));
    ASSERT_NE(killAndWaitForReport(first), nullptr);
    observer_->onMessage = nullptr;
    ASSERT_GT(second, 0);

    const size_t mark = observer_->messages.size();
    const Seen* report = killAndWaitForReport(second);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(report->text.find("was lost"), std::string::npos) << report->text;
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::FilterUpdateEnd), 1u);
    EXPECT_EQ(engine_->JobBusy, 0);
    EXPECT_FALSE(qmstaged::zombieLeft());
    // Nothing is opened from a design that was not made: the open that
    // waited on it fails with the reason, before the report.
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session), 1u);
    const Seen* refused = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session);
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*refused).ok, 0);
    EXPECT_LT(refused, report);
    const Seen* error = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error);
    ASSERT_NE(error, nullptr);
    const auto why = recordOf<QMPN_Error_Data>(*error);
    EXPECT_EQ(why.requestId, QMPR_Open_Session);
    EXPECT_NE(std::string(why.message).find("was lost"), std::string::npos) << why.message;
    EXPECT_NE(std::string(why.message).find("QMUtil"), std::string::npos) << why.message;
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark), 1u);
    // The queue is free for the next open, which the third program serves,
    // taking over the lock files the killed one left.
    openSession();
}

TEST_F(QMsQuimerAppSupervision, KilledAnalyserFailsItsJobAndTheNextAnalysisIsMade)
{
    // An audio file without an analysis yet.
    const std::string audio = work_.path("fresh.wav");
    qmasession::BurstSignal bursts;
    bursts.frames = 60 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    startEngine(false);
    const pid_t analyser = engine_->BatchAnalyser->servicePid();
    ASSERT_GT(analyser, 0);

    observer_->onMessage = [&](const Seen& seen) {
        if (seen.kind == QMsQuimerAppMsg::AnalysisNotification && seen.id == QmsJobProgress)
            ::kill(analyser, SIGSTOP);
    };
    ASSERT_TRUE(engine_->analyze(audio.c_str()));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::AnalysisNotification, QmsJobProgress) > 0; }));
    observer_->onMessage = nullptr;
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::AnalysisNotification, QmsJobEnd), 0u) << "the analysis ended too soon";

    const std::string workingFolder = QMaConstructFileName(audio.c_str(), WorkingFolder, SourceFile).c_str();
    ASSERT_FALSE(temporariesOf(workingFolder, analyser).empty()) << "the analysis writes in the working folder";
    const Seen* report = killAndWaitForReport(analyser);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->text.find("fresh.wav"), std::string::npos) << report->text;
    // What the killed analysis was writing is gone once it is collected.
    EXPECT_TRUE(settled(analyser, {workingFolder}));
    const Seen* failure = observer_->last(QMsQuimerAppMsg::AnalysisNotification, QmsJobFailed);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->text.find("QMAnalyser"), std::string::npos) << failure->text;
    EXPECT_FALSE(qmstaged::zombieLeft());
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded), 1u) << "the other analyser serves on";

    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->analyze(audio.c_str()));
    ASSERT_TRUE(pumpUntil([&] {
        return observer_->count(QMsQuimerAppMsg::AnalysisNotification, QmsJobEnd, mark)
            + observer_->count(QMsQuimerAppMsg::AnalysisNotification, QmsJobFailed, mark) > 0;
    }));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::AnalysisNotification, QmsJobEnd, mark), 1u);
}

TEST_F(QMsQuimerAppSupervision, ServiceThatEndsTooOftenRefusesAtOnceAndStartsAgainAfterAPause)
{
    constexpr int64_t pauseMs = 3000;
    startEngine(true);
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, pauseMs);
    openSession();
    // Every end but the last is answered by a new program.
    ASSERT_NE(killUntilDown([&] { return engine_->Render->servicePid(); }), nullptr);
    EXPECT_EQ(engine_->Render->servicePid(), -1);

    // A request now is answered at once, as a failed job the window shows.
    const std::string output = work_.path("again_eq.wav");
    const size_t mark = observer_->messages.size();
    engine_->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Seen* refusal = observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, mark), 1u);
    EXPECT_NE(refusal->text.find("QMRender is not running"), std::string::npos) << refusal->text;
    EXPECT_EQ(std::string(recordOf<QMRenderJobFailedData>(*refusal).destinationPath), output);

    // After the pause the next request starts a new program, which serves it.
    msSleep(static_cast<unsigned int>(pauseMs + 100));
    EXPECT_TRUE(recordsWhole(output));
    EXPECT_GT(engine_->Render->servicePid(), 0);
    EXPECT_EQ(qmtest::soundFileFrames(output), qmtest::soundFileFrames(session_.audio));
}

TEST_F(QMsQuimerAppSupervision, PlayerLeftDownStartsAgainAtAnOpenAfterThePause)
{
    constexpr int64_t pauseMs = 1000;
    startEngine(true);
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, pauseMs);
    openSession();
    ASSERT_NE(killUntilDown([&] { return engine_->Player->servicePid(); }), nullptr);
    EXPECT_EQ(engine_->Player->servicePid(), -1);

    // The open is answered from the realisation's completion, inside the
    // utilities' delivery: after the pause it starts a new player all the same.
    msSleep(static_cast<unsigned int>(pauseMs + 100));
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark) > 0; }));
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, mark), 0u);
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 1);
    EXPECT_GT(engine_->Player->servicePid(), 0);
}

TEST_F(QMsQuimerAppSupervision, ProgramsThatNeverStartedAreReportedAndTheirRequestsFail)
{
    // A library folder without QMRender and QMUtil.
    qmtest::TempFolder partial{"qmssupervisepartial"};
    const std::string library = qmstaged::libraryFolder(partial, {"QMPlayer"});
    startEngine(true, library);
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, 0);
    engine_->backgroundTask();
    std::vector<std::string> reports;
    for (const Seen& seen : observer_->messages)
        if (seen.kind == QMsQuimerAppMsg::ServiceEnded)
            reports.push_back(seen.text);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("QMRender could not be started: the program cannot be run"), std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find("QMUtil could not be started"), std::string::npos) << reports[1];
    engine_->backgroundTask();
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded), 2u) << "reported once";

    // The realisation that opens the session fails at once with its reason,
    // and leaves the queue free.
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    engine_->backgroundTask();
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded), 3u);
    const std::string notMade = observer_->last(QMsQuimerAppMsg::ServiceEnded)->text;
    EXPECT_NE(notMade.find("was not made"), std::string::npos) << notMade;
    EXPECT_NE(notMade.find("QMUtil is not running"), std::string::npos) << notMade;
    EXPECT_EQ(engine_->JobBusy, 0);
    // The open that waited on it is answered as failed, with that reason.
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session), 1u);
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 0);
    const std::string openFailed = recordOf<QMPN_Error_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error)).message;
    EXPECT_NE(openFailed.find("was not made. QMUtil is not running"), std::string::npos) << openFailed;

    const size_t mark = observer_->messages.size();
    engine_->render(work_.path("never_eq.wav").c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, mark), 1u);
    EXPECT_NE(observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed)->text.find("QMRender is not running"),
              std::string::npos);

    // Once the programs are there, the next requests start them.
    for (const char* program : {"QMRender", "QMUtil"})
        std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/bin/" + program, library + program);
    const size_t again = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, again) > 0; }));
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 1);
    EXPECT_TRUE(recordsWhole(work_.path("made_eq.wav")));
}

TEST_F(QMsQuimerAppSupervision, PlayerThatNeverStartedAnswersTheOpenAndPlayAsFailed)
{
    qmtest::TempFolder partial{"qmssupervisenoplayer"};
    startEngine(true, qmstaged::libraryFolder(partial, {"QMRender", "QMUtil"}));
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs);
    // The realisation is made; the open that follows fails at once instead
    // of leaving the window waiting for it.
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session) > 0; }));
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 0);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error), 1u);
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded), 1u) << "QMPlayer's start failure is reported once";

    engine_->play(nullptr);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error), 2u);
    const Seen* refusal = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error);
    const auto error = recordOf<QMPN_Error_Data>(*refusal);
    EXPECT_EQ(error.requestId, QMPR_Play);
    EXPECT_NE(std::string(error.message).find("QMPlayer is not running"), std::string::npos) << error.message;
}

// An open that comes while a new player is being started, after the open
// before it was lost with the old player: the new player answers it, or,
// when none could be started, it fails with the reason. Of several, each is
// answered: all but the last fail at once as replaced by the next.
struct OpenWhileStarting {
    const char* name;
    bool newPlayerStarts; // otherwise the new player never listens and its start fails
    int opens = 1;        // sent one after another while the new player is being started
};

class QMsQuimerAppOpenWhileStarting : public QMsQuimerAppSupervision,
                                      public ::testing::WithParamInterface<OpenWhileStarting> {};

TEST_P(QMsQuimerAppOpenWhileStarting, AnOpenAfterALostOneIsAnsweredByTheNewPlayerOrFailsWithTheReason)
{
    const OpenWhileStarting start = GetParam();
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    // This player stalls in the middle of its answer to the open; the next
    // one waits before it listens.
    fakes.flag("QMPlayer.stall", "once");
    fakes.flag("QMPlayer.wait", "1");
    const std::string waiting = fakes.path + "QMPlayer.waiting";
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(stalledAndWatched(fakes, QMsServiceSupervisor::PlayerSlot,
                                  start.newPlayerStarts ? QMsServiceSupervisor::DefaultStartWaitMs : TestStartWaitMs));
    ASSERT_TRUE(pumpUntil([&] {
        return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark) > 0
            && std::filesystem::exists(waiting);
    }));
    ASSERT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 0)
        << "the first open is lost with the stalled player";

    // Opened again while the new player is being started: the realisation
    // completes and leaves the open to it. An open left before is answered
    // at once as replaced by the next.
    const size_t again = observer_->messages.size();
    for (int open = 0; open < start.opens; ++open) {
        const size_t sent = observer_->messages.size();
        ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
        ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateEnd, 0, sent) > 0; }));
        EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, again), size_t(open))
            << "open " << open << ": the one before it is answered at once";
    }
    if (start.newPlayerStarts)
        fakes.flag("QMPlayer.wait", nullptr);
    const auto answers = [&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, again); };
    const bool answered = pumpUntil([&] { return answers() >= size_t(start.opens); });
    fakes.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(answered) << answers() << " of " << start.opens << " opens answered";
    // Each open but the last failed as replaced by the next, its reason
    // before its answer.
    std::vector<std::string> reasons;
    std::vector<int> oks;
    size_t last = again; // where what answers the last open begins
    for (size_t i = again; i < observer_->messages.size(); ++i) {
        const Seen& seen = observer_->messages[i];
        if (seen.kind == QMsQuimerAppMsg::PlayerNotification && seen.id == QMPN_Open_Session) {
            oks.push_back(recordOf<QMPN_Open_Session_Data>(seen).ok);
            if (oks.size() + 1 == size_t(start.opens))
                last = i + 1;
        }
        if (seen.kind == QMsQuimerAppMsg::PlayerNotification && seen.id == QMPN_Error
            && oks.size() + 1 < size_t(start.opens))
            reasons.push_back(recordOf<QMPN_Error_Data>(seen).message);
    }
    ASSERT_EQ(oks.size(), size_t(start.opens));
    EXPECT_EQ(reasons, std::vector<std::string>(size_t(start.opens - 1),
                                                "The open of \"session.wav\" was replaced by a later open of "
                                                "\"session.wav\" while a new QMPlayer was being started."));
    EXPECT_EQ(std::vector<int>(oks.begin(), oks.end() - 1), std::vector<int>(size_t(start.opens - 1), 0));
    const auto open = recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session));
    if (start.newPlayerStarts) {
        EXPECT_EQ(open.ok, 1);
        EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Error, last), 0u);
        EXPECT_TRUE(qmstaged::servedByStartOf(pidIn(waiting), engine_->Player->servicePid()));
        ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
        const std::string report = observer_->last(QMsQuimerAppMsg::ServiceEnded)->text;
        EXPECT_NE(report.find("\"session.wav\" is open again"), std::string::npos) << report;
        return;
    }
    EXPECT_EQ(open.ok, 0);
    const Seen* refusal = observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error);
    ASSERT_NE(refusal, nullptr);
    const auto error = recordOf<QMPN_Error_Data>(*refusal);
    EXPECT_EQ(error.requestId, QMPR_Open_Session);
    EXPECT_NE(std::string(error.message).find("QMPlayer is not running: it did not take its connection within"),
              std::string::npos)
        << error.message;
    // The player that never took its connection is not left running.
    EXPECT_TRUE(settled(pidIn(waiting)));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, QMsQuimerAppOpenWhileStarting,
    ::testing::Values(OpenWhileStarting{"NewPlayerStarts", true}, OpenWhileStarting{"NewPlayerNeverListens", false},
                      OpenWhileStarting{"ThreeOpensNewPlayerStarts", true, 3},
                      OpenWhileStarting{"ThreeOpensNewPlayerNeverListens", false, 3}),
    [](const ::testing::TestParamInfo<OpenWhileStarting>& info) { return std::string(info.param.name); });

// Opens of one session in a row, as a user clicking through files (or a
// client of the engine) makes them, with the engine polled between two of
// them while the first one's realisation takes its time: each open is
// answered exactly once, by the player, as failed with its reason, or as
// replaced by a later open, and the last one is served, also when the
// player was killed just before and a new one takes its place.
enum class PlayerKill {
    None,
    BeforeTheOpens, // ended whole, not yet noticed by the engine: a new player serves
};

class QMsQuimerAppOpensInARow : public QMsQuimerAppSupervision,
                                public ::testing::WithParamInterface<std::tuple<int, PlayerKill>> {
protected:
    // Kills the player and waits until it has ended whole; the engine is
    // not polled meanwhile, so that it has not noticed.
    void killPlayer()
    {
        const pid_t player = engine_->Player->servicePid();
        ::kill(player, SIGKILL);
        ASSERT_TRUE(qmsfake::waitUntil([&] { return endedChild(player); }, [] {}));
    }
};

std::string opensInARowName(const ::testing::TestParamInfo<std::tuple<int, PlayerKill>>& info)
{
    const char* kills[] = {"PlayerAlive", "PlayerKilledBeforeTheOpens"};
    return std::to_string(std::get<0>(info.param)) + "MsApart" + kills[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(QMsQuimerAppOpensInARow, EachOpenIsAnsweredOnceAndTheLastIsServed)
{
    constexpr int Opens = 4;
    const auto [apartMs, kill] = GetParam();
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const size_t mark = observer_->messages.size();
    if (kill == PlayerKill::BeforeTheOpens)
        killPlayer();
    // The realisation is answered once the last open is made: the opens
    // after the first one that went out queue behind it.
    fakes.hold("QMUtil", true);
    const std::vector<int32_t> numbers = opensApart(Opens, apartMs);
    fakes.hold("QMUtil", false);
    // A killed player's end is reported once its successor is in place.
    expectEachAnsweredOnceAndTheLastServed(numbers, mark, kill != PlayerKill::None);
    EXPECT_FALSE(qmstaged::zombieLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Opens, QMsQuimerAppOpensInARow,
    ::testing::Combine(::testing::Values(0, 5, 100),
                       ::testing::Values(PlayerKill::None, PlayerKill::BeforeTheOpens)),
    opensInARowName);

// Opens of the session in a row right after the player was killed, through
// the real programs: the player's end may be noticed only after a
// realisation has sent it an open, which the ended player never read. Each
// open is answered once, and the last one is open in the new player.
class QMsQuimerAppOpensAfterAKill : public QMsQuimerAppSupervision, public ::testing::WithParamInterface<int> {};

TEST_P(QMsQuimerAppOpensAfterAKill, EachOpenIsAnsweredOnceAndTheLastIsOpenInTheNewPlayer)
{
    constexpr int Opens = 5;
    startEngine(true);
    openSession();
    const pid_t player = engine_->Player->servicePid();
    const size_t mark = observer_->messages.size();
    ::kill(player, SIGKILL);
    const std::vector<int32_t> numbers = opensApart(Opens, GetParam());
    expectEachAnsweredOnceAndTheLastServed(numbers, mark, true);
    EXPECT_NE(engine_->Player->servicePid(), player);
    EXPECT_EQ(engine_->Player->lastAnswered(QMPR_Open_Session), numbers.back()) << "the new player opened the last open";
    EXPECT_TRUE(settled(player));
    EXPECT_FALSE(qmstaged::zombieLeft());
}

INSTANTIATE_TEST_SUITE_P(Opens, QMsQuimerAppOpensAfterAKill, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "MsApart"; });

// An open left for a new player and replaced by one that never went out (its
// realisation file does not read) is answered as replaced once the new
// player is in place, and nothing is opened in it.
TEST_F(QMsQuimerAppSupervision, AnOpenLeftForANewPlayerAndReplacedByOneThatFailedAtOnceIsAnswered)
{
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const std::string waiting = killPlayerHoldingTheNext(fakes);
    ASSERT_TRUE(std::filesystem::exists(waiting));
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateEnd, 0, mark) > 0; }));
    EXPECT_FALSE(engine_->openPlayer(session_.audio.c_str(), session_.audio.c_str(), 0));

    fakes.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark), 1u);
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session)).ok, 0);
    const auto error = recordOf<QMPN_Error_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Error));
    EXPECT_EQ(error.requestId, QMPR_Open_Session);
    EXPECT_NE(std::string(error.message).find("The open of \"session.wav\" was replaced by a later open"),
              std::string::npos)
        << error.message;
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Session, true).size(), 1u) << "only the first player opened";
    EXPECT_TRUE(qmstaged::servedByStartOf(pidIn(waiting), engine_->Player->servicePid()));
}

// An open of the session left for a new player while only the reference's
// realisation is still to come: that realisation opens the reference alone,
// so the new player opens the session once it is in place, and the open is
// answered once; the reference follows once its realisation is made.
TEST_F(QMsQuimerAppSupervision, AnOpenLeftForANewPlayerWhileTheReferenceIsRealisedIsAnsweredByIt)
{
    qmsfake::Folder fakes;
    startEngine(false, fakes.path);
    openSession();
    const std::string waiting = killPlayerHoldingTheNext(fakes);
    ASSERT_TRUE(std::filesystem::exists(waiting));
    const size_t mark = observer_->messages.size();
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    const int32_t number = engine_->sessionOpenNumber();
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateEnd, 0, mark) > 0; }));
    // The reference's realisation is in flight, its answer held, when the
    // new player is put in place.
    fakes.hold("QMUtil", true);
    const size_t reference = observer_->messages.size();
    ASSERT_TRUE(engine_->openReference(session_.audio.c_str(), session_.filterFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::FilterUpdateBegin, 0, reference) > 0; }));

    fakes.flag("QMPlayer.wait", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    fakes.hold("QMUtil", false);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Reference, mark) > 0; }));
    EXPECT_EQ(recordOf<QMPN_Open_Reference_Data>(*observer_->last(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Reference)).ok, 1);
    // The player answers in order: the session's open, sent at its start,
    // is answered before the reference's.
    const std::vector<const Seen*> answers = observer_->toOpen(QMPN_Open_Session, number, mark);
    ASSERT_EQ(answers.size(), 1u) << "the open left for the new player was answered " << answers.size() << " times";
    EXPECT_EQ(recordOf<QMPN_Open_Session_Data>(*answers[0]).ok, 1);
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session, mark), 1u);
    const std::string report = observer_->last(QMsQuimerAppMsg::ServiceEnded)->text;
    EXPECT_NE(report.find("\"session.wav\" is open again"), std::string::npos) << report;
    EXPECT_TRUE(qmstaged::servedByStartOf(pidIn(waiting), engine_->Player->servicePid()));
    EXPECT_EQ(fakes.logged("QMPlayer", QMPR_Open_Reference, true).size(), 1u);
}

// Records of a player that sends them in sizes of its own, packet by
// packet: each is read by its size, never past its end nor as the rest of
// the record before it.
struct OddRecords {
    const char* name;
    // Packets of (id, payload), each a list of records, sent as one answer.
    std::vector<std::vector<std::pair<int32_t, std::vector<uint8_t>>>> packets;
    // The error texts the observers get, in order, and whether each is
    // marked as a device failure.
    std::vector<std::pair<std::string, bool>> errors;
};

// A record of no id the player has, to fill a packet.
constexpr int32_t FillerId = 999;

std::vector<uint8_t> errorRecord(const char* text, bool device)
{
    QMPN_Error_Data error{};
    error.requestId = QMPR_Play;
    QmsCopyText(error.message, text);
    if (device)
        qmsMarkDeviceFailure(error);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&error);
    return std::vector<uint8_t>(bytes, bytes + sizeof error);
}

// The first size bytes of a whole error record.
std::vector<uint8_t> errorHead(size_t size)
{
    std::vector<uint8_t> bytes = errorRecord("", false);
    bytes.resize(size);
    return bytes;
}

// A packet whose records fill exactly `bytes` bytes of body.
constexpr int32_t FirstBody = 100000;
// The receive buffer a first packet of FirstBody bytes leaves: the body and
// the transport's margin of growth.
constexpr int32_t BufferAfterFirst = FirstBody + 4096;

OddRecords fourBytesAtTheBuffersEnd()
{
    // The first packet grows the engine's receive buffer to a known size;
    // the second fills it, its last record a 4-byte error ending where the
    // buffer ends.
    const size_t header = 8;
    const std::vector<uint8_t> first(size_t(FirstBody) - header, 0);
    const std::vector<uint8_t> filler(size_t(BufferAfterFirst) - 2 * header - 4, 0);
    return {"FourBytesAtTheBuffersEnd",
            {{{FillerId, first}}, {{FillerId, filler}, {QMPN_Error, errorHead(4)}}},
            {}};
}

class QMsQuimerAppPlayerRecords : public QMsQuimerAppSupervision, public ::testing::WithParamInterface<OddRecords> {};

TEST_P(QMsQuimerAppPlayerRecords, ARecordOfAnotherSizeIsRefusedAndTheOthersAreReadWhole)
{
    const OddRecords odd = GetParam();
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    std::vector<uint8_t> described;
    const auto put = [&described](int32_t id, const std::vector<uint8_t>& payload) {
        const int32_t header[2] = {id, static_cast<int32_t>(payload.size())};
        const auto* bytes = reinterpret_cast<const uint8_t*>(header);
        described.insert(described.end(), bytes, bytes + sizeof header);
        described.insert(described.end(), payload.begin(), payload.end());
    };
    for (const auto& packet : odd.packets) {
        for (const auto& [id, payload] : packet)
            put(id, payload);
        put(0, {});
    }
    // A last packet that the test waits for: what came before it was handed on.
    put(QMPN_Open_Reference, {1});
    {
        std::ofstream out(fakes.path + "QMPlayer.send", std::ios::binary);
        out.write(reinterpret_cast<const char*>(described.data()), std::streamsize(described.size()));
    }
    const size_t mark = observer_->messages.size();
    engine_->play(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Reference, mark) > 0; }));

    std::vector<std::pair<std::string, bool>> errors;
    for (size_t i = mark; i < observer_->messages.size(); ++i) {
        const Seen& seen = observer_->messages[i];
        if (seen.kind != QMsQuimerAppMsg::PlayerNotification)
            continue;
        EXPECT_NE(seen.id, FillerId) << "a record of no known id was handed on";
        EXPECT_TRUE(seen.aligned) << "record " << seen.id << " handed on where its type may not be read";
        if (seen.id != QMPN_Error)
            continue;
        const auto error = recordOf<QMPN_Error_Data>(seen);
        errors.emplace_back(std::string(error.message, strnlen(error.message, sizeof error.message)),
                            qmsIsDeviceFailure(error));
    }
    EXPECT_EQ(errors, odd.errors);
    // The player is the same program: a record refused ends nothing.
    EXPECT_EQ(observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, QMsQuimerAppPlayerRecords,
    ::testing::Values(
        // A 5-byte error after a device failure: refused, not shown with the
        // text and mark of the one before it.
        OddRecords{"ShortErrorAfterADeviceFailure",
                   {{{QMPN_Error, errorRecord(QmsDeviceFailure, true)}}, {{QMPN_Error, errorHead(5)}}},
                   {{QmsDeviceFailure, true}}},
        fourBytesAtTheBuffersEnd(),
        // A 1-byte record before a whole error in one packet: the error lies
        // at an odd offset and is read whole all the same.
        OddRecords{"OneByteBeforeAnError",
                   {{{QMPN_Error, {7}}, {QMPN_Error, errorRecord("The audio file cannot be opened", false)}}},
                   {{"The audio file cannot be opened", false}}}),
    [](const ::testing::TestParamInfo<OddRecords>& info) { return std::string(info.param.name); });

TEST_F(QMsQuimerAppSupervision, NewProgramStoppedBeforeItsAcceptFailsItsStartAndIsGone)
{
    qmsfake::Folder fakes;
    StoppedFake stopped(fakes.path + "QMRender.stopped");
    startEngine(true, fakes.path);
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs,
                             TestStartWaitMs);
    openSession();
    const pid_t render = engine_->Render->servicePid();
    fakes.flag("QMRender.stopatlisten", "1");
    const size_t mark = observer_->messages.size();
    ::kill(render, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; }));
    const Seen* report = observer_->last(QMsQuimerAppMsg::ServiceEnded);
    EXPECT_FALSE(report->restarted);
    EXPECT_NE(report->text.find("No new QMRender was started: it did not take its connection within"), std::string::npos)
        << report->text;
    const pid_t stoppedPid = stopped.pid();
    ASSERT_GT(stoppedPid, 0) << "the new program never stopped itself";
    EXPECT_TRUE(settled(stoppedPid));
    EXPECT_TRUE(settled(render));

    // Requests are refused with the reason, not as a start under way.
    const size_t next = observer_->messages.size();
    engine_->render(work_.path("stopped.wav").c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, next), 1u);
    const std::string refusal = observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed)->text;
    EXPECT_NE(refusal.find("QMRender is not running: it did not take its connection within"), std::string::npos)
        << refusal;
    EXPECT_FALSE(qmstaged::zombieLeft());
}

TEST_F(QMsQuimerAppSupervision, EngineDestroyedWhileANewProgramIsStoppedBeforeItsAcceptLeavesNoProgram)
{
    qmsfake::Folder fakes;
    StoppedFake stopped(fakes.path + "QMRender.stopped");
    startEngine(true, fakes.path);
    // A start given far longer than the test waits: only its cancel can
    // let the engine go.
    engine_->setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs,
                             3600 * 1000);
    const pid_t render = engine_->Render->servicePid();
    fakes.flag("QMRender.stopatlisten", "1");
    ::kill(render, SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return stopped.pid() > 0 && stoppedChild(stopped.pid()); }));
    const pid_t stoppedPid = stopped.pid();

    QMsQuimerApp* engine = std::exchange(engine_, nullptr);
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    std::thread destroyer([engine, &destroyed] {
        engine->removeReference();
        destroyed.set_value();
    });
    const bool returned = done.wait_for(std::chrono::milliseconds(qmsfake::PatienceMs)) == std::future_status::ready;
    // A destruction still waiting is let go, so that the test ends.
    if (!returned)
        stopped.release();
    destroyer.join();
    EXPECT_TRUE(returned) << "the engine's destruction waited for the stopped program";
    EXPECT_TRUE(collected(stoppedPid));
    EXPECT_TRUE(collected(render));
    EXPECT_FALSE(qmstaged::zombieLeft());
}

// A thread the engine needs and the system does not give, for a program
// that stopped answering and is killed: the collector's (the killed program
// is collected all the same) or the starter's (the new program's start fails
// and says why).
struct RefusedThread {
    const char* name;
    int32_t nth;    // which thread start from the program's stop on is refused
    bool restarted; // a new program serves
};

class QMsQuimerAppRefusedThread : public QMsQuimerAppSupervision,
                                  public ::testing::WithParamInterface<RefusedThread> {};

TEST_P(QMsQuimerAppRefusedThread, AThreadThatCannotStartIsAFailureReportedNotAnException)
{
    const RefusedThread refused = GetParam();
    qmsfake::Folder fakes;
    startEngine(true, fakes.path);
    openSession();
    const pid_t render = engine_->Render->servicePid();
    const size_t mark = observer_->messages.size();
    OsdThread::refuseStart(refused.nth);
    ::kill(render, SIGSTOP);
    qmsupervised::watchClosely(*engine_, QMsServiceSupervisor::RenderSlot);
    const bool reported = pumpUntil([&] { return observer_->count(QMsQuimerAppMsg::ServiceEnded, 0, mark) > 0; });
    OsdThread::refuseStart(0);
    ASSERT_TRUE(reported);
    const Seen* report = observer_->last(QMsQuimerAppMsg::ServiceEnded);
    EXPECT_EQ(report->restarted, refused.restarted) << report->text;
    EXPECT_TRUE(settled(render));
    EXPECT_FALSE(qmstaged::zombieLeft());
    if (refused.restarted) {
        engine_->render(work_.path("refused.wav").c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_TRUE(pumpUntil([&] { return !fakes.logged("QMRender", QMRR_Render, true).empty(); }));
        return;
    }
    EXPECT_NE(report->text.find("No new QMRender was started: the system had no thread to start it on"),
              std::string::npos)
        << report->text;
    const size_t next = observer_->messages.size();
    engine_->render(work_.path("refused.wav").c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(observer_->count(QMsQuimerAppMsg::RenderNotification, QmsJobFailed, next), 1u);
    const std::string refusal = observer_->last(QMsQuimerAppMsg::RenderNotification, QmsJobFailed)->text;
    EXPECT_NE(refusal.find("QMRender is not running: the system had no thread to start it on"), std::string::npos)
        << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Threads, QMsQuimerAppRefusedThread,
    ::testing::Values(RefusedThread{"Collector", 1, true}, RefusedThread{"Starter", 2, false}),
    [](const ::testing::TestParamInfo<RefusedThread>& info) { return std::string(info.param.name); });

} // namespace
