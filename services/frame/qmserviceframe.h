// What the service programs share: the library folder beside the program, the
// main loop that accepts the graphical program's one connection and runs the
// service's turns until it closes, the reading of one packet's requests per
// turn, and the job counters and percentages of the two job services.
#pragma once

#include <cstdint>

#include "colist.h"
#include "coparallel.h"
#include "corefcount.h"
#include "coservice.h"
#include "costring.h"
#include "cosync.h"

// The folder that holds the DSP module library: "../lib/" beside the folder
// of the program's executable, which is found from the system, not from the
// command line. Empty (so the module is looked up by its bare name) when the
// executable's folder cannot be found.
string_ext<char> QMServiceLibraryFolder();

// A service writes to a socket whose peer may be gone at any moment; that
// must show as a failed send, never end the process by a signal.
void QMServiceIgnoreBrokenPipe();

// The loop of a service program. Builds the connection from the command line
// ("127.0.0.1" and the port: it listens and waits for the one client; without
// them it stays unconnected and the loop idles until the process is killed),
// makes it the provider's for the loop's life, and runs turn() until the
// connection is closed: by the client's close record, a missed heartbeat, or
// the client's going (end of file or reset). Then the worker pool is closed
// and the connection destroyed, which sends the service's own close record.
// Answers 0.
template <class Turn>
int QMServiceRun(int argc, char** argv, OsiServiceProvider*& connection, Turn&& turn)
{
    OsiServiceProvider provider(argc, argv, false);
    connection = &provider;
    while (!provider.isClosed())
        turn();
    closeThreadPool();
    connection = nullptr;
    return 0;
}

// The main of a service program whose provider is built from the library
// folder and runs the loop: the provider loads the DSP module from that
// folder itself. The exit code is 0 in every case.
template <class Provider>
int QMServiceMain(int argc, char** argv)
{
    QMServiceIgnoreBrokenPipe();
    const string_ext<char> folder = QMServiceLibraryFolder();
    auto* provider = new Provider(folder.c_str());
    provider->run(argc, argv);
    delete provider;
    return 0;
}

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

// Milliseconds a job service sleeps after a turn in which no job ran.
constexpr uint32_t QMServiceIdleSleepMs = 100;
// After a turn in which a job ran the next turn follows at once: the
// scheduler shares the processor among running programs anyway, and an
// explicit yield at every step hands the processor to any other runnable
// program on a loaded machine, several times slowing the job down.
inline void QMServiceSleepAfterTurn(bool busy)
{
    if (!busy)
        msSleep(QMServiceIdleSleepMs);
}

// The next job id of a service's counter: 1, 2, 3 ..., skipping -1, which
// names the running job in a kill request.
int32_t QMServiceNextJobId(int32_t& counter);

// A job's progress in percent, floor(done x 20 / total) x 5: a multiple of 5
// from 0 to 100. Without a total it is 0 while the job has work left and 100
// once it has none, never a value of a division by zero.
double QMServiceJobPercent(int64_t done, int64_t total, bool finished);

// Takes the queued job of that id (the first one) off the queue and hands it
// to the caller; null when the queue holds none.
template <class Job>
Job* QMServiceTakeQueuedJob(OsiList& jobs, int32_t jobId)
{
    OsiListIter iter(jobs);
    for (auto* job = static_cast<Job*>(iter.first()); job; job = static_cast<Job*>(iter.next())) {
        if (job->jobId() == jobId) {
            jobs.remove(job);
            return job;
        }
    }
    return nullptr;
}

// The job notifications whose records the two job services share: begin
// (4) and progress (5, percent and a text cut to its field). Nothing without
// a connection.
void QMServiceNotifyJobBegin(OsiServiceProvider* connection, int32_t jobId);
void QMServiceNotifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent, const char* text);
