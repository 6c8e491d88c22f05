// What the service programs share: the library folder beside the program, the
// main loop that accepts the graphical program's one connection and runs the
// service's turns until it closes, the reading of one packet's requests per
// turn, and the job counters and percentages of the two job services.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "colist.h"
#include "coparallel.h"
#include "corefcount.h"
#include "coservice.h"
#include "costring.h"
#include "cosync.h"
#include "qmsprotocol.h"

// The folder that holds the DSP module library: "../lib/" beside the folder
// of the program's executable, which is found from the system, not from the
// command line. Empty (so the module is looked up by its bare name) when the
// executable's folder cannot be found.
string_ext<char> QMServiceLibraryFolder();

// A service writes to a socket whose peer may be gone at any moment; that
// must show as a failed send, never end the process by a signal.
void QMServiceIgnoreBrokenPipe();

// Reads the application records of at most one received packet and hands
// each to dispatch(id, size, payload) at once; the payload is valid only
// during that call. Records of the transport's own ids never arrive here.
template <class Dispatch>
void QMServiceProcessMessages(OsiServiceProvider* connection, Dispatch&& dispatch)
{
    if (!connection || !connection->isConnected())
        return;
    int32_t remaining = 0;
    do {
        int32_t id = 0;
        int32_t size = 0;
        void* payload = nullptr;
        if (connection->receive(id, size, payload, remaining))
            dispatch(id, size, static_cast<const void*>(payload));
    } while (remaining > 0 && connection->isConnected());
}

// The requests of a service that runs each one to completion. A request
// that arrives while one runs (it waits for a file lock another process
// holds, or takes its turn between the steps of long work) is kept and runs
// after it, in order; meanwhile the service goes on reading its client, so
// the heartbeat is answered and a close ends the wait. A request is never
// run inside another.
class QMServiceRequestQueue {
public:
    using Run = std::function<void(int32_t id, int32_t size, const void* payload)>;

    // connection: the provider's slot that the service's loop fills; run
    // acts on one request.
    QMServiceRequestQueue(OsiServiceProvider*& connection, Run run) : connection_(connection), run_(std::move(run)) {}
    QMServiceRequestQueue(const QMServiceRequestQueue&) = delete;
    QMServiceRequestQueue& operator=(const QMServiceRequestQueue&) = delete;

    // Keeps a copy of the request and, unless a request is running, runs the
    // kept ones in order; requests kept when the client has gone are dropped.
    void handle(int32_t id, int32_t size, const void* payload);

private:
    struct Kept {
        int32_t id;
        std::vector<uint8_t> payload;
    };
    bool clientGone() const { return connection_ && connection_->isClosed(); }

    OsiServiceProvider*& connection_;
    Run run_;
    std::deque<Kept> kept_;
    bool running_ = false;
};

// Longest wait of an idle service for its next request, ms. The wait ends
// as soon as a request arrives or the client goes, and sooner when the
// heartbeat is due (its next request, or the end of the silence it allows):
// an idle service wakes for nothing else, but for the socket taking bytes
// of its answers that its client has not read yet, which the wait sends on.
constexpr int32_t QMServiceIdleWaitMs = 60000;

// The loop of a service program. Builds the connection from the command line
// ("127.0.0.1" and the port: it listens and waits for the one client, the
// process that started the program; without them it stays unconnected and
// the loop idles until the process is killed) and makes it the provider's
// for the loop's life. A program that cannot listen, or whose client never
// came, ends at once with the provider's exit status, which tells its client
// why. Each turn hands the requests of one received packet to
// dispatch(id, size, payload) and, unless that closed the connection, runs
// work(): one step of the service's own work, true when it did some. After a
// turn without work the loop waits on the socket for the next request, up
// to the heartbeat's next due moment (QMServiceIdleWaitMs at most). It ends
// when the connection is closed: by the client's close record, a missed
// heartbeat, or the client's going (end of file or reset). Then finish()
// runs, the worker pool is closed and the connection destroyed, which sends
// the service's own close record.
// Answers 0 after a connection, else the provider's exit status.
template <class Dispatch, class Work, class Finish>
int QMServiceRun(int argc, char** argv, OsiServiceProvider*& connection, Dispatch&& dispatch, Work&& work,
                 Finish&& finish)
{
    OsiServiceProvider provider(argc, argv, false);
    if (provider.exitStatus() != 0)
        return provider.exitStatus();
    connection = &provider;
    while (!provider.isClosed()) {
        QMServiceProcessMessages(&provider, dispatch);
        if (provider.isClosed())
            break;
        // Work may read requests itself (a wait that keeps answering the
        // client) and find the connection closed: no wait then.
        if (!work() && !provider.isClosed())
            provider.waitForData(provider.heartbeatDueMs(QMServiceIdleWaitMs));
    }
    finish();
    closeThreadPool();
    connection = nullptr;
    return 0;
}

template <class Dispatch, class Work>
int QMServiceRun(int argc, char** argv, OsiServiceProvider*& connection, Dispatch&& dispatch, Work&& work)
{
    return QMServiceRun(argc, argv, connection, dispatch, work, [] {});
}

// Hands each request to provider.dispatch(id, size, payload).
template <class Provider>
auto QMServiceDispatcher(Provider& provider)
{
    return [&provider](int32_t id, int32_t size, const void* payload) { provider.dispatch(id, size, payload); };
}

// The loop of a job service (QMRender, QMAnalyser): the provider's dispatch
// for the requests and one doJobs step as the work of each turn.
template <class Provider>
int QMServiceRunJobs(int argc, char** argv, OsiServiceProvider*& connection, Provider& provider)
{
    return QMServiceRun(argc, argv, connection, QMServiceDispatcher(provider),
                        [&provider, &connection] { return provider.doJobs(connection); });
}

// One step of a job service's work. With no job running, start() starts the
// next queued one and answers whether one runs now; otherwise end() ends the
// running job when it is ending (no work left, or killed), else step() runs
// one step of it. True when a job ran.
template <class Start, class End, class Step>
bool QMServiceJobStep(bool running, bool ending, Start&& start, End&& end, Step&& step)
{
    if (!running)
        return start();
    if (ending)
        end();
    else
        step();
    return true;
}

// The main of a service program whose provider is built from the library
// folder and runs the loop: the provider loads the DSP module from that
// folder itself. The exit code is the loop's.
template <class Provider>
int QMServiceMain(int argc, char** argv)
{
    QMServiceIgnoreBrokenPipe();
    const string_ext<char> folder = QMServiceLibraryFolder();
    auto* provider = new Provider(folder.c_str());
    const int status = provider->run(argc, argv);
    delete provider;
    return status;
}

// The next job id of a service's counter: 1, 2, 3 ..., skipping -1, which
// names the running job in a kill request.
int32_t QMServiceNextJobId(int32_t& counter);

// A job's progress in percent, floor(done x 20 / total) x 5: a multiple of 5
// from 0 to 100. Without a total it is 0 while the job has work left and 100
// once it has none, never a value of a division by zero.
double QMServiceJobPercent(int64_t done, int64_t total, bool finished);

// Why the process design file at path could not be opened, read once more
// to learn it: the system's reason, or that it is incomplete or damaged;
// the sentence names the file.
string_ext<char> QMServiceDesignReadFailure(const char* path);

// A text made to fit in at most `bytes` bytes. The text names files in the
// folders of `paths` (the files it is about, given as they were put into it,
// and so the file kept beside one, its lock file too, also where the lock
// file's name was shortened to fit its folder, and the lock file of a
// symbolic link, which lies beside the file the link leads to: the links
// are followed only for a text that does not fit); each such
// folder, wherever it stands in the text, is shortened in its middle
// ("/home/me/…/Music/song.wav"), the longest first, and where that is not
// enough the names of those files are too ("/home/me/…/Music/Sonata No…
// Allegro.wav"), the longest first, so that the rest of the text, the cause
// above all, is kept whole whatever the paths hold (quote marks, any
// script). Only a text that still does not fit is cut at its end. Never
// splits a UTF-8 character. Null and empty paths are passed over.
std::string QMServiceFitText(const char* text, size_t bytes, const std::vector<const char*>& paths);

// Copies a service's answer into a record's text field, fitted to it as
// QMServiceFitText fits it with the paths the answer is about: a long folder,
// and then a long name, is shortened in its middle, and the cause is kept
// whole.
template <size_t N>
void QMServiceCopyFittedText(char (&field)[N], const char* text, const std::vector<const char*>& paths)
{
    QmsCopyText(field, QMServiceFitText(text, N - 1, paths).c_str());
}

// The jobs of a job service (QMRender, QMAnalyser): the queue in arrival
// order, in the service's typed list, and the running job, which leaves the
// queue as it starts, so that a kill by its id can only mark it and nothing
// runs it a second time. The queue owns its jobs.
template <class Job, class List>
class QMServiceJobQueue {
public:
    QMServiceJobQueue() = default;
    QMServiceJobQueue(const QMServiceJobQueue&) = delete;
    QMServiceJobQueue& operator=(const QMServiceJobQueue&) = delete;
    // Deletes the queued jobs and the running one.
    ~QMServiceJobQueue()
    {
        finishRunning();
        while (auto* job = static_cast<Job*>(queued_.removeFirst()))
            delete job;
    }

    // Appends a job at the end of the queue and answers it.
    Job* add(Job* job)
    {
        queued_.append(job);
        return job;
    }
    // Makes the oldest queued job the running one; null when none waits.
    Job* startNext()
    {
        running_ = static_cast<Job*>(queued_.removeFirst());
        killed_ = false;
        return running_;
    }
    Job* running() const { return running_; }
    // Whether the running job was marked to end at its next step.
    bool killed() const { return killed_; }
    // A kill of jobId: marks the running job when it has that id (or the id
    // names the running one) and answers null; otherwise takes the first
    // queued job of that id off the queue and hands it to the caller, null
    // when none has it.
    Job* kill(int32_t jobId, int32_t runningJobId)
    {
        if (running_ && (jobId == runningJobId || jobId == running_->jobId())) {
            killed_ = true;
            return nullptr;
        }
        OsiListIter iter(queued_);
        for (auto* job = static_cast<Job*>(iter.first()); job; job = static_cast<Job*>(iter.next())) {
            if (job->jobId() == jobId) {
                queued_.remove(job);
                return job;
            }
        }
        return nullptr;
    }
    // Deletes the running job and clears its kill mark.
    void finishRunning()
    {
        delete running_;
        running_ = nullptr;
        killed_ = false;
    }

private:
    List queued_;
    Job* running_ = nullptr;
    bool killed_ = false;
};

// The job notifications whose records the two job services share: begin
// (4) and progress (5, percent and a text cut to its field). Nothing without
// a connection.
void QMServiceNotifyJobBegin(OsiServiceProvider* connection, int32_t jobId);
void QMServiceNotifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent, const char* text);
