/*
 * Runs the analysis service: client requests to analyse a file or kill a job arrive through
 * dispatch, and each becomes a queued job or a removal from jobs_. Jobs run one at a time through
 * doJobs, which hands QMServiceJobStep three steps for the running job. startNextJob opens the
 * job's analysis, stepCurrentJob advances it and reports progress, and endCurrentJob stores it or
 * drops it. All jobs share the single analysis_ file and the status_, more_ and lastPercent_
 * state, and finishCurrentJob resets these for the next job. Every change of a job's state is sent
 * to the client as a notification record, and nothing is sent when there is no connection.
 */
#include "qmanalyser.h"

#include <cstring>

#include "cofile.h"
#include "cofilelock.h"
#include "qmserviceframe.h"
#include "qmsloadmodule.h"
#include "qmsprotocol.h"
#include "qmsworkingfolder.h"

namespace {

// Failure texts of the job notifications.
constexpr const char* OpenFailedText = "Open analysis failed";
constexpr const char* TerminatedText = "Analysis terminated";
// An analysis that ran but could not be stored (a read or write failed).
constexpr const char* FailedText = "Analysis failed";

} // namespace

// ---- QMAnalyserJob ----

int32_t QMAnalyserJob::NewJobId = 0;

// Each job draws its id from the counter NewJobId that all jobs share, through QMServiceNextJobId.
QMAnalyserJob::QMAnalyserJob(const char* path)
    : source_(path), jobId_(QMServiceNextJobId(NewJobId))
{
}

// ---- QMAnalyserServiceProvider ----

QMAnalyserServiceProvider::QMAnalyserServiceProvider(const char* folder)
    : analysis_(new QMaAnalysisFile())
{
    QmsLoadModule(folder);
}

QMAnalyserServiceProvider::~QMAnalyserServiceProvider()
{
    if (jobs_.running()) {
        // A job that was running when the service ended leaves no analysis.
        analysis_->endAnalysis(status_, false);
        finishCurrentJob();
    }
    analysis_->close();
}

int QMAnalyserServiceProvider::run(int argc, char** argv)
{
    return QMServiceRunJobs(argc, argv, connection_, *this);
}

void QMAnalyserServiceProvider::processMessages()
{
    QMServiceProcessMessages(connection_, QMServiceDispatcher(*this));
}

void QMAnalyserServiceProvider::dispatch(int32_t id, int32_t size, const void* payload)
{
    switch (id) {
    // A kill request carries only the job id; a record that cannot be read is ignored.
    case QMAR_Kill: {
        QmsIntRecord request;
        if (QmsReadRecord(size, payload, request))
            killJob(connection_, request.value);
        break;
    }
    case QMAR_Analyse: {
        QMAnalyserAnalyseRequest request;
        if (QmsReadRecord(size, payload, request)) {
            // The path is terminated inside its fixed field before it is used as a C string for
            // the job and its notification.
            QmsTerminateText(request.audioPath);
            newJob(connection_, request.audioPath);
        }
        break;
    }
    default:
        break;
    }
}

void QMAnalyserServiceProvider::newJob(OsiServiceProvider* connection, const char* path)
{
    // The job is only queued here, and startNextJob takes it up on a later step; the client learns
    // its id at once.
    auto* job = new QMAnalyserJob(path);
    jobs_.add(job);
    notifyNewJob(connection, job->jobId(), job->sourceFileNameAndPath().c_str());
}

void QMAnalyserServiceProvider::killJob(OsiServiceProvider* connection, int32_t jobId)
{
    // Only a job that kill hands back is reported and deleted here; when it hands back nothing, no
    // notice is sent.
    if (auto* job = jobs_.kill(jobId, QmsRunningJobId)) {
        notifyJobEnd(connection, job->jobId(), job->sourceFileNameAndPath().c_str(), false);
        delete job;
    }
}

bool QMAnalyserServiceProvider::doJobs(OsiServiceProvider* connection)
{
    // A step that waits for a file another process holds keeps answering
    // the client; a kill of the running job or the client's going ends the
    // wait.
    OsiFileLockWaitTurn waiting([this] { return answerWhileWaiting(); });
    // The second flag says the running job is to end: its analysis reported no more work, or it
    // was killed. The lambdas start, end and step the job.
    return QMServiceJobStep(
        jobs_.running() != nullptr, !more_ || jobs_.killed(), [&] { return startNextJob(connection); },
        [&] { endCurrentJob(connection); }, [&] { stepCurrentJob(connection); });
}

bool QMAnalyserServiceProvider::answerWhileWaiting()
{
    processMessages();
    // False ends the wait once the running job is killed or the client's connection has closed.
    return !jobs_.killed() && !(connection_ && connection_->isClosed());
}

bool QMAnalyserServiceProvider::startNextJob(OsiServiceProvider* connection)
{
    // Resetting the last sent percent keeps the new job's first progress from being dropped as a
    // repeat of the previous job's last value.
    lastPercent_ = -1.0;
    if (!jobs_.startNext())
        return false;
    // path points into the running job's own string, so it is used only before finishCurrentJob
    // ends that job.
    const int32_t id = jobs_.running()->jobId();
    const char* path = jobs_.running()->sourceFileNameAndPath().c_str();
    bool alreadyComplete = false;
    bool ok = false;
    {
        // An outdated analysis goes with what was made from it only where
        // no other hold of its working folder uses it (a window playing the
        // take before); where the folder cannot be held, the files stay.
        const QMsWorkingFolder::RemovalUnlessUsed removal(*analysis_, path);
        ok = analysis_->beginAnalysis(path, FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, alreadyComplete,
                                      true);
    }
    // When a finished analysis already exists, the job is reported begun and ended with success,
    // and no step runs.
    if (alreadyComplete) {
        notifyJobBegin(connection, id);
        notifyJobEnd(connection, id, path, true);
        finishCurrentJob();
        return false;
    }
    if (!ok) {
        // A kill that ended a wait of the open ends the job as killed.
        notifyJobFailed(connection, id, path, QmsJobFailureCode,
                        jobs_.killed() ? TerminatedText : failureText(OpenFailedText));
        finishCurrentJob();
        return false;
    }
    notifyJobBegin(connection, id);
    // Setting more_ makes the next doJobs step this job instead of ending it at once.
    more_ = true;
    return true;
}

void QMAnalyserServiceProvider::endCurrentJob(OsiServiceProvider* connection)
{
    const bool killed = jobs_.killed();
    // A finished analysis is stored complete; a killed or failed one leaves
    // no analysis file behind.
    analysis_->endAnalysis(status_, !killed);
    const int32_t id = jobs_.running()->jobId();
    const char* path = jobs_.running()->sourceFileNameAndPath().c_str();
    // A kill counts first, then a stored analysis; otherwise the failure carries the analysis's
    // own text, or FailedText when it has none.
    if (killed)
        notifyJobFailed(connection, id, path, QmsJobFailureCode, TerminatedText);
    else if (analysis_->stored())
        notifyJobEnd(connection, id, path, true);
    else
        notifyJobFailed(connection, id, path, QmsJobFailureCode, failureText(FailedText));
    finishCurrentJob();
}

const char* QMAnalyserServiceProvider::failureText(const char* unknown)
{
    // The text is copied into a member, so the returned pointer stays valid after the analysis
    // closes, until the next call replaces it.
    failureText_ = analysis_->failureText();
    return failureText_.empty() ? unknown : failureText_.c_str();
}

void QMAnalyserServiceProvider::stepCurrentJob(OsiServiceProvider* connection)
{
    // The step fills status_ with done, total and text, and the percent counts the job as complete
    // once more_ is false.
    more_ = analysis_->moreAnalysis(status_);
    const double percent = QMServiceJobPercent(status_.done, status_.total, !more_);
    // A notice is sent only when the percent changes, so many steps at one percent send a single
    // notice.
    if (percent != lastPercent_) {
        // The text's last byte is zeroed, so that whatever the analysis wrote into the array, it
        // ends within it.
        status_.text[sizeof status_.text - 1] = 0;
        notifyJobProgress(connection, jobs_.running()->jobId(), percent, status_.text);
        lastPercent_ = percent;
    }
}

void QMAnalyserServiceProvider::finishCurrentJob()
{
    // With more_ cleared, the next doJobs starts a job rather than stepping one, and the analysis
    // file is closed for the next job.
    jobs_.finishRunning();
    more_ = false;
    analysis_->close();
}

// ---- notifications ----

void QMAnalyserServiceProvider::notifyNewJob(OsiServiceProvider* connection, int32_t jobId, const char* path)
{
    // Without a client connection, the notice is dropped.
    if (!connection)
        return;
    QMAnalyserNewJobData record{};
    record.jobId = jobId;
    QmsCopyText(record.audioPath, path);
    QmsSendRecord(*connection, QmsJobNewJob, record);
}

void QMAnalyserServiceProvider::notifyJobBegin(OsiServiceProvider* connection, int32_t jobId)
{
    QMServiceNotifyJobBegin(connection, jobId);
}

void QMAnalyserServiceProvider::notifyJobProgress(OsiServiceProvider* connection, int32_t jobId,
                                                  double percent, const char* text)
{
    QMServiceNotifyJobProgress(connection, jobId, percent, text);
}

void QMAnalyserServiceProvider::notifyJobEnd(OsiServiceProvider* connection, int32_t jobId, const char* path,
                                             bool success)
{
    if (!connection)
        return;
    QMAnalyserJobEndData record{};
    record.jobId = jobId;
    // On the wire, success is 1 and failure is 0.
    record.success = success ? 1 : 0;
    QmsCopyText(record.audioPath, path);
    QmsSendRecord(*connection, QmsJobEnd, record);
}

void QMAnalyserServiceProvider::notifyJobFailed(OsiServiceProvider* connection, int32_t jobId,
                                                const char* path, int32_t code, const char* message)
{
    if (!connection)
        return;
    QMAnalyserJobFailedData record{};
    record.jobId = jobId;
    record.code = code;
    QMServiceCopyFittedText(record.message, message, {path});
    QmsCopyText(record.audioPath, path);
    QmsSendRecord(*connection, QmsJobFailed, record);
}
