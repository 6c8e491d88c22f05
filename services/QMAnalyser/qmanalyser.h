// QMAnalyser: analyses audio files into their spectral analysis files
// (".qma") as queued jobs, one analysis step per loop turn, answering with
// the job notifications (new job, begin, progress in 5 % steps, end, failure).
#pragma once

#include <cstdint>
#include <memory>

#include "coheld.h"
#include "colist.h"
#include "coservice.h"
#include "costring.h"
#include "qmadocument.h"
#include "qmapass1.h"
#include "qmserviceframe.h"

// One queued analysis: the audio file and the job's id.
class QMAnalyserJob {
public:
    // A job for the audio file at path under the next id of the process.
    explicit QMAnalyserJob(const char* path);
    QMAnalyserJob(const QMAnalyserJob& other) = default;
    QMAnalyserJob& operator=(const QMAnalyserJob&) = delete;
    virtual ~QMAnalyserJob() = default;

    const string_ext<char>& sourceFileNameAndPath() const { return source_; }
    int32_t jobId() const { return jobId_; }

    // The last id given; the next job takes the one after (never -1).
    static int32_t NewJobId;

private:
    string_ext<char> source_;
    int32_t jobId_;
};

// The queue of jobs, in arrival order.
class QMAnalyserJobList : public OsiList {};
class QMAnalyserJobListIter : public OsiListIter {
public:
    using OsiListIter::OsiListIter;
};

// The service's state and request handling. Used on the program's main
// thread only.
class QMAnalyserServiceProvider {
public:
    // Analysis constants: FFT frame order, time step (s), base frequency
    // (Hz) and bands per octave.
    static constexpr int FrameOrder = 13;
    static constexpr double TimeStep = 0.05;
    static constexpr double BaseFrequency = 10.0;
    static constexpr int BandsPerOctave = 12;

    // Loads the DSP module from the library folder (a failure shows later as
    // analyses that cannot open their audio).
    explicit QMAnalyserServiceProvider(const char* folder);
    QMAnalyserServiceProvider(const QMAnalyserServiceProvider&) = delete;
    QMAnalyserServiceProvider& operator=(const QMAnalyserServiceProvider&) = delete;
    // Ends a running analysis without keeping it; deletes every job.
    virtual ~QMAnalyserServiceProvider();

    // The service's loop: requests, then one analysis step; after a turn in
    // which no job ran it waits up to 100 ms for the next request. Answers
    // the program's exit status.
    int run(int argc, char** argv);
    // Acts on the requests of at most one received packet.
    void processMessages();
    // Acts on one request: kill (id 1, 4 bytes) or analyse (id 2, 1024
    // bytes); any other id or size is dropped without an answer.
    void dispatch(int32_t id, int32_t size, const void* payload);

    // Queues a job and answers its new id.
    void newJob(OsiServiceProvider* connection, const char* path);
    // Marks the running job (its id, or -1) to end at its next step; a
    // queued job of that id leaves the queue at once, answered as ended
    // without success; other ids are ignored.
    void killJob(OsiServiceProvider* connection, int32_t jobId);
    // One step of the job service: starts the next job, runs one analysis
    // step, or ends the running job. True when a job ran.
    bool doJobs(OsiServiceProvider* connection);

    void notifyNewJob(OsiServiceProvider* connection, int32_t jobId, const char* path);
    void notifyJobBegin(OsiServiceProvider* connection, int32_t jobId);
    void notifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent,
                           const char* text);
    void notifyJobEnd(OsiServiceProvider* connection, int32_t jobId, const char* path, bool success);
    void notifyJobFailed(OsiServiceProvider* connection, int32_t jobId, const char* path, int32_t code,
                         const char* message);

private:
    // The turn of a job step that waits for a file lock: reads the requests
    // of one packet; false (stop waiting) once the running job is killed or
    // the client has gone.
    bool answerWhileWaiting();
    bool startNextJob(OsiServiceProvider* connection);
    void endCurrentJob(OsiServiceProvider* connection);
    void stepCurrentJob(OsiServiceProvider* connection);
    // Forgets the running job and closes the document between jobs.
    void finishCurrentJob();
    // Why the analysis could not begin or was not stored: the file concerned
    // and the cause, as the analysis tells it (kept in failureText_), or
    // `unknown` when it tells none.
    const char* failureText(const char* unknown);

    QMaAnalysisFileStatus status_{};
    OsiHeld<QMaAnalysisFile> analysis_;
    QMServiceJobQueue<QMAnalyserJob, QMAnalyserJobList> jobs_;
    OsiServiceProvider* connection_ = nullptr;
    // Percentage last reported for the running job; -1 before the first.
    double lastPercent_ = -1.0;
    bool more_ = false;
    string_ext<char> failureText_;
};
