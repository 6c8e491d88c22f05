// QMRender: renders audio files through the processing chain into new sound
// files as queued jobs, one block per loop turn, answering with the job
// notifications (new job, begin, progress in 5 % steps, end, failure). A job
// can be killed while queued or while running.
#pragma once

#include <cstdint>
#include <memory>

#include "cofilelock.h"
#include "colist.h"
#include "coservice.h"
#include "costring.h"
#include "qmserviceframe.h"
#include "qmsprocessor.h"

class QMsWaveStreamProcessor;

// One queued render: the source, its process design (".qmir"), the file to
// write, the output format and the chain's settings.
class QMRenderJob {
public:
    // A job under the next id of the process. format: libsndfile format
    // code (negative: the source's own); bitDepth: handed to the processor's
    // open; gain in dB.
    QMRenderJob(const char* source, const char* filter, const char* destination, int32_t format, bool eq,
                bool air, bool compressor, bool roomEQ, QMsProcessorSolo solo, int32_t bitDepth, double gain);
    // Copies every field, the id included.
    QMRenderJob(const QMRenderJob& other) = default;
    QMRenderJob& operator=(const QMRenderJob&) = delete;
    virtual ~QMRenderJob() = default;

    const string_ext<char>& sourceFileNameAndPath() const { return source_; }
    const string_ext<char>& filterFileNameAndPath() const { return filter_; }
    const string_ext<char>& destFileNameAndPath() const { return destination_; }
    int32_t format() const { return format_; }
    bool eq_Enable() const { return eq_; }
    bool airEnable() const { return air_; }
    bool compressorEnable() const { return compressor_; }
    bool roomEQ_Enable() const { return roomEQ_; }
    QMsProcessorSolo soloMode() const { return solo_; }
    int32_t bitDepth() const { return bitDepth_; }
    double gain() const { return gain_; }
    int32_t jobId() const { return jobId_; }

    // The last id given; the next job takes the one after (never -1).
    static int32_t NewJobId;

private:
    string_ext<char> source_;
    string_ext<char> filter_;
    string_ext<char> destination_;
    int32_t format_;
    bool eq_;
    bool air_;
    bool compressor_;
    bool roomEQ_;
    QMsProcessorSolo solo_;
    int32_t bitDepth_;
    double gain_;
    int32_t jobId_;
};

// The queue of jobs, in arrival order.
class QMRenderJobList : public OsiList {};
class QMRenderJobListIter : public OsiListIter {
public:
    using OsiListIter::OsiListIter;
};

// The service's state and request handling. Used on the program's main
// thread only. A job renders into a temporary file beside its destination,
// which is renamed to the destination only when the whole file was written
// and closed; a failed or killed job removes it, so the destination never
// holds a partial render. The temporary carries the service's process id: one
// left by a service that was killed is removed by the next job in its folder.
class QMRenderServiceProvider {
public:
    // Loads the DSP module from the library folder (a failure shows later as
    // jobs that cannot open their source) and creates the processor.
    explicit QMRenderServiceProvider(const char* folder);
    QMRenderServiceProvider(const QMRenderServiceProvider&) = delete;
    QMRenderServiceProvider& operator=(const QMRenderServiceProvider&) = delete;
    // Ends a running job without a destination; deletes every job.
    virtual ~QMRenderServiceProvider();

    // The service's loop: requests, then one job step; after a turn in which
    // no job ran it waits up to 100 ms for the next request. Answers the
    // program's exit status.
    int run(int argc, char** argv);
    // Acts on the requests of at most one received packet.
    void processMessages();
    // Acts on one request: render (id 1, 3096 bytes) or kill (id 2, 4
    // bytes); any other id or size is dropped without an answer.
    void dispatch(int32_t id, int32_t size, const void* payload);

    // Queues a job and answers its new id.
    void newJob(OsiServiceProvider* connection, const char* source, const char* filter, const char* destination,
                int32_t format, bool eq, bool air, bool compressor, bool roomEQ, QMsProcessorSolo solo,
                int32_t bitDepth, double gain);
    // Marks the running job (its id, or -1) to end at its next step; a
    // queued job of that id leaves the queue at once, answered as ended
    // without success; other ids are ignored.
    void killJob(OsiServiceProvider* connection, int32_t jobId);
    // One step of the job service: starts the next job, renders one block,
    // or ends the running job. True when a job is running or has just ended.
    bool doJobs(OsiServiceProvider* connection);

    void notifyNewJob(OsiServiceProvider* connection, int32_t jobId, const char* source, const char* destination);
    void notifyJobBegin(OsiServiceProvider* connection, int32_t jobId);
    void notifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent, const char* text);
    void notifyJobEnd(OsiServiceProvider* connection, int32_t jobId, const char* source, const char* destination,
                      bool success);
    void notifyJobFailed(OsiServiceProvider* connection, int32_t jobId, const char* source,
                         const char* destination, int32_t code, const char* message);

    // True when the destination names the same file as the source or the
    // design (same device and inode, through any link), which a render must
    // never overwrite.
    static bool destinationIsAnInput(const char* destination, const char* source, const char* filter);
    // 0 when a render may write destination: it does not exist yet, or it
    // is a file its user may write. Otherwise the system's error number that
    // tells why not, as a look at it or at its access gives it (a name
    // longer than its folder takes, a folder on its way that may not be
    // searched, a file that may not be written, ...; EISDIR for a folder).
    static int destinationError(const char* destination);

private:
    // The turn of a job step that waits for a file lock: reads the requests
    // of one packet; false (stop waiting) once the running job is killed or
    // the client has gone.
    bool answerWhileWaiting();
    bool startNextJob(OsiServiceProvider* connection);
    // Opens the job's source, design and temporary output; null when the
    // render can start, else why it cannot, for the job's failure.
    const char* openJob(const QMRenderJob& job);
    // Makes the temporary beside destination under the destination's lock
    // (OsiFileLock), as every writer of a file makes its temporaries: one
    // that takes that lock over from a killed holder removes the file's
    // temporaries whose kernel lock is free, and this one holds its own
    // before the lock is let go. Null when it was made, else why not.
    const char* makeTemporary(const char* destination);
    // How often (ms) a wait for the destination's lock answers the client.
    static constexpr int DestinationWaitTurnMs = 100;
    void endCurrentJob(OsiServiceProvider* connection);
    void stepCurrentJob(OsiServiceProvider* connection);
    // Fails the running job with message: closes the processor, removes the
    // temporary file and forgets the job.
    void failCurrentJob(OsiServiceProvider* connection, const char* message);
    // Closes the processor (when open), removes the temporary file unless it
    // was renamed, and forgets the running job.
    void finishCurrentJob();
    // The failure of a write to the destination with the system's error
    // number: names the destination and the cause (kept in failureText_); a
    // cause a read of the source meets as well begins with the words that
    // say it is the destination's (QmsDestinationFailurePrefix).
    const char* writeFailure(const char* destination, int error);
    // Why the running job's output failed: the cause the processor saw
    // (a full disk, ...) with the destination, else "Rendering failed".
    const char* outputFailureText(const char* destination);
    // Frames of the sound file at path (the progress total); 0 when it
    // does not open.
    static int64_t framesOf(const char* path);

    std::unique_ptr<QMsWaveStreamProcessor> processor_;
    QMServiceJobQueue<QMRenderJob, QMRenderJobList> jobs_;
    OsiServiceProvider* connection_ = nullptr;
    // The file the running job writes until it is renamed to its destination.
    OsiWriterTemporary temporary_;
    // Source frames the running job has read so far, of sourceFrames_.
    int64_t framesDone_ = 0;
    int64_t sourceFrames_ = 0;
    // Percentage last reported for the running job; -1 before the first.
    double lastPercent_ = -1.0;
    // The text of the last failure composed with a path and a cause.
    string_ext<char> failureText_;
    bool more_ = false;
};
