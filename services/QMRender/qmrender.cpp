#include "qmrender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "qmserviceframe.h"
#include "qmsloadmodule.h"
#include "qmsmoduleobject.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"

namespace {

// Texts of the job notifications.
constexpr const char* FailedText = "Rendering failed";
constexpr const char* TerminatedText = "Rendering terminated";
constexpr const char* ProgressText = "Rendering";

// Why a job could not start, as its failure says it; a design that cannot
// be read is named in `named`.
const char* openFailureText(const QMsWaveStreamProcessor& stream, const char* design, string_ext<char>& named)
{
    using Failure = QMsWaveStreamProcessor::Failure;
    switch (stream.failure()) {
    case Failure::Locked:
        return stream.lockFailure().c_str();
    case Failure::Audio:
        return "Can't open source";
    case Failure::Format:
        return "The design was made for audio of another sampling rate or channel count";
    case Failure::Length:
        return "The design is shorter than the source: it was made for another file";
    case Failure::Setup:
        return "The render cannot be prepared";
    case Failure::Output:
        if (!stream.outputFailure().empty())
            return stream.outputFailure().c_str();
        return "Can't write the destination in this format";
    case Failure::TooLong:
        return stream.outputFailure().c_str();
    default:
        named.sprintf("The design file \"%s\" is missing, incomplete or damaged: ", design);
        named += QMServiceDesignReadFailure(design);
        return named.c_str();
    }
}

} // namespace

// ---- QMRenderJob ----

int32_t QMRenderJob::NewJobId = 0;

QMRenderJob::QMRenderJob(const char* source, const char* filter, const char* destination, int32_t format, bool eq,
                         bool air, bool compressor, bool roomEQ, QMsProcessorSolo solo, int32_t bitDepth,
                         double gain)
    : source_(source ? source : ""), filter_(filter ? filter : ""), destination_(destination ? destination : ""),
      format_(format), eq_(eq), air_(air), compressor_(compressor), roomEQ_(roomEQ), solo_(solo),
      bitDepth_(bitDepth), gain_(gain), jobId_(QMServiceNextJobId(NewJobId))
{
}

// ---- QMRenderServiceProvider ----

QMRenderServiceProvider::QMRenderServiceProvider(const char* folder)
{
    QmsLoadModule(folder);
    processor_ = std::make_unique<QMsWaveStreamProcessor>();
}

QMRenderServiceProvider::~QMRenderServiceProvider()
{
    // A job that was running when the service ended leaves no destination.
    if (jobs_.running())
        finishCurrentJob();
}

int QMRenderServiceProvider::run(int argc, char** argv)
{
    return QMServiceRunJobs(argc, argv, connection_, *this);
}

void QMRenderServiceProvider::processMessages()
{
    QMServiceProcessMessages(connection_, QMServiceDispatcher(*this));
}

void QMRenderServiceProvider::dispatch(int32_t id, int32_t size, const void* payload)
{
    switch (id) {
    case QMRR_Render: {
        QMRenderRequest request;
        if (!QmsReadRecord(size, payload, request))
            break;
        QmsTerminateText(request.sourcePath);
        QmsTerminateText(request.designPath);
        QmsTerminateText(request.destinationPath);
        newJob(connection_, request.sourcePath, request.designPath, request.destinationPath, request.format,
               request.eq != 0, request.air != 0, request.compressor != 0, request.roomEQ != 0, request.solo,
               request.bitDepth, request.gain);
        break;
    }
    case QMRR_Kill: {
        QmsIntRecord request;
        if (QmsReadRecord(size, payload, request))
            killJob(connection_, request.value);
        break;
    }
    default:
        break;
    }
}

void QMRenderServiceProvider::newJob(OsiServiceProvider* connection, const char* source, const char* filter,
                                     const char* destination, int32_t format, bool eq, bool air, bool compressor,
                                     bool roomEQ, QMsProcessorSolo solo, int32_t bitDepth, double gain)
{
    auto* job = new QMRenderJob(source, filter, destination, format, eq, air, compressor, roomEQ, solo, bitDepth,
                                gain);
    jobs_.add(job);
    notifyNewJob(connection, job->jobId(), job->sourceFileNameAndPath().c_str(),
                 job->destFileNameAndPath().c_str());
}

void QMRenderServiceProvider::killJob(OsiServiceProvider* connection, int32_t jobId)
{
    if (auto* job = jobs_.kill(jobId, QmsRunningJobId)) {
        notifyJobEnd(connection, job->jobId(), job->sourceFileNameAndPath().c_str(),
                     job->destFileNameAndPath().c_str(), false);
        delete job;
    }
}

bool QMRenderServiceProvider::doJobs(OsiServiceProvider* connection)
{
    // A step that waits for a design another process is writing keeps
    // answering the client; a kill of the running job or the client's going
    // ends the wait.
    OsiFileLockWaitTurn waiting([this] { return answerWhileWaiting(); });
    return QMServiceJobStep(
        jobs_.running() != nullptr, !more_ || jobs_.killed(), [&] { return startNextJob(connection); },
        [&] { endCurrentJob(connection); }, [&] { stepCurrentJob(connection); });
}

bool QMRenderServiceProvider::answerWhileWaiting()
{
    processMessages();
    return !jobs_.killed() && !(connection_ && connection_->isClosed());
}

bool QMRenderServiceProvider::destinationIsAnInput(const char* destination, const char* source,
                                                   const char* filter)
{
    // A destination that does not exist yet cannot be an input.
    if (!destination || !*destination || !OsiFileStatus().statusOf(destination))
        return false;
    return OsiSameFile(destination, source) || OsiSameFile(destination, filter);
}

int QMRenderServiceProvider::destinationError(const char* destination)
{
    if (!destination || !*destination)
        return ENOENT;
    // Only a destination that is not there yet is free to be made: any
    // other failure to look at it (a name too long, a folder that may not
    // be searched, a device's error) is told by its own cause.
    struct stat status {};
    if (::stat(destination, &status) != 0)
        return errno == ENOENT ? 0 : errno;
    // An existing destination is replaced only when it is a file its user
    // may write; a folder never is.
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    if (!S_ISREG(status.st_mode))
        return EINVAL;
    return ::access(destination, W_OK) == 0 ? 0 : errno;
}

bool QMRenderServiceProvider::startNextJob(OsiServiceProvider* connection)
{
    lastPercent_ = -1.0;
    framesDone_ = 0;
    sourceFrames_ = 0;
    if (!jobs_.startNext())
        return false;
    const QMRenderJob& job = *jobs_.running();
    const char* refusal = openJob(job);
    if (!refusal)
        sourceFrames_ = framesOf(job.sourceFileNameAndPath().c_str());
    notifyJobBegin(connection, job.jobId());
    if (refusal) {
        // A kill that ended the wait for the design ends the job as killed.
        failCurrentJob(connection, jobs_.killed() ? TerminatedText : refusal);
        return false;
    }
    QMsProcessor* chain = processor_->processor();
    chain->volume(0.0);
    chain->gain(job.gain());
    // A switch that changes makes the design load other responses.
    chain->switches(job.eq_Enable(), job.airEnable(), job.roomEQ_Enable(), job.compressorEnable());
    chain->solo = job.soloMode();
    more_ = true;
    return true;
}

const char* QMRenderServiceProvider::openJob(const QMRenderJob& job)
{
    const char* source = job.sourceFileNameAndPath().c_str();
    const char* filter = job.filterFileNameAndPath().c_str();
    const char* destination = job.destFileNameAndPath().c_str();
    // The render writes a temporary file beside the destination; a
    // destination that is one of the job's inputs or cannot be written is
    // refused before anything is opened, and so is an output format the
    // writer cannot produce (the processor's open checks it).
    if (destinationIsAnInput(destination, source, filter))
        return "The destination is one of the render's inputs";
    if (const int error = destinationError(destination))
        return writeFailure(destination, error);
    if (const char* refusal = makeTemporary(destination))
        return refusal;
    if (!processor_->open(source, filter, temporary_.path().c_str(), job.format(), job.bitDepth())) {
        if (processor_->outputError() != 0)
            return writeFailure(destination, processor_->outputError());
        // A source the system could not read is named with the reason.
        if (processor_->failure() == QMsWaveStreamProcessor::Failure::Audio && processor_->sourceError() != 0) {
            failureText_ = OsiReadFailureText(processor_->sourceError(), source);
            return failureText_.c_str();
        }
        return openFailureText(*processor_, filter, failureText_);
    }
    return nullptr;
}

const char* QMRenderServiceProvider::makeTemporary(const char* destination)
{
    // Held only while the temporary is made: the render itself may take
    // minutes, and readers of the destination read the file it replaces
    // meanwhile. A wait for a living holder answers the client, and a kill
    // or the client's going ends it.
    OsiFileLock lock;
    if (!lock.lockWhenFree(destination, DestinationWaitTurnMs)) {
        // A lock file that cannot be made beside the destination tells why
        // the destination cannot be written there.
        if (lock.error() != 0)
            return writeFailure(destination, lock.error());
        failureText_ = lock.failure();
        return failureText_.c_str();
    }
    errno = 0;
    if (!temporary_.createFile(destination))
        return errno != 0 ? writeFailure(destination, errno) : "Can't write in the destination's folder";
    return nullptr;
}

void QMRenderServiceProvider::endCurrentJob(OsiServiceProvider* connection)
{
    const int32_t id = jobs_.running()->jobId();
    const char* source = jobs_.running()->sourceFileNameAndPath().c_str();
    const char* destination = jobs_.running()->destFileNameAndPath().c_str();
    if (jobs_.killed()) {
        failCurrentJob(connection, TerminatedText);
        return;
    }
    // The destination appears only as a whole file that closed cleanly.
    if (!processor_->close()) {
        failCurrentJob(connection, outputFailureText(destination));
        return;
    }
    // The whole file is on the disk before it takes the destination's name,
    // and the name is durable before the job ends; a file the output would
    // replace is kept under a writer's name until then, and put back when
    // the folder cannot be synced.
    const string_ext<char> kept = OsiWriterTemporary::keptName(temporary_.path().c_str());
    OsiOldFileKept oldFile;
    if (!OsiSyncPath(temporary_.path().c_str())
        || !OsiRenameDurably(temporary_.path().c_str(), destination, kept.c_str(), &oldFile)) {
        writeFailure(destination, errno);
        // Where the rename could not be taken back the destination holds
        // the new recording, and the failure says where the file it replaced
        // is kept.
        failureText_ += OsiOldFileKeptText(oldFile, "recording");
        failCurrentJob(connection, failureText_.c_str());
        return;
    }
    temporary_.keep();
    notifyJobEnd(connection, id, source, destination, true);
    finishCurrentJob();
}

void QMRenderServiceProvider::stepCurrentJob(OsiServiceProvider* connection)
{
    int frames = 0;
    if (!processor_->fillBuffer(nullptr, more_, &frames)) {
        // A source cut short while it was read is named, as a source that
        // does not open is; otherwise the output's failure names its cause.
        failCurrentJob(connection, processor_->sourceEndedEarly()
                                       ? processor_->sourceEndedMessage().c_str()
                                       : outputFailureText(jobs_.running()->destFileNameAndPath().c_str()));
        return;
    }
    framesDone_ += frames;
    const double percent = QMServiceJobPercent(framesDone_, sourceFrames_, !more_);
    if (percent != lastPercent_) {
        notifyJobProgress(connection, jobs_.running()->jobId(), percent, ProgressText);
        lastPercent_ = percent;
    }
}

void QMRenderServiceProvider::failCurrentJob(OsiServiceProvider* connection, const char* message)
{
    // The partial output, or the temporary of a job refused at its start,
    // goes before the failure is reported, so a client that hears of it
    // finds nothing left behind.
    processor_->close();
    temporary_.remove();
    notifyJobFailed(connection, jobs_.running()->jobId(), jobs_.running()->sourceFileNameAndPath().c_str(),
                    jobs_.running()->destFileNameAndPath().c_str(), QmsJobFailureCode, message);
    finishCurrentJob();
}

void QMRenderServiceProvider::finishCurrentJob()
{
    if (processor_->isOpen())
        processor_->close();
    temporary_.remove();
    jobs_.finishRunning();
    more_ = false;
}

const char* QMRenderServiceProvider::writeFailure(const char* destination, int error)
{
    failureText_ = OsiWriteFailureText(error, destination);
    // The device's input/output error is told in the same words of the
    // source, which the render reads: the answer says first, in words no
    // fitting to its field shortens, that it is the destination's.
    if (error == EIO)
        failureText_.insert(0, QmsDestinationFailurePrefix);
    return failureText_.c_str();
}

const char* QMRenderServiceProvider::outputFailureText(const char* destination)
{
    const int error = processor_->outputError();
    if (error != 0)
        return writeFailure(destination, error);
    if (processor_->designDamaged()) {
        failureText_ = QMsWaveStreamProcessor::designDamagedMessage(jobs_.running()->filterFileNameAndPath().c_str(),
                                                                    processor_->designKeptChanging(),
                                                                    processor_->designLockFailure());
        return failureText_.c_str();
    }
    return FailedText;
}

int64_t QMRenderServiceProvider::framesOf(const char* path)
{
    auto stream = QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, QMsWaveStreamProcessor::SndStreamVersion);
    if (!stream || !stream->openForReading(path))
        return 0;
    const int64_t frames = stream->samples();
    stream->close();
    return frames;
}

// ---- notifications ----

void QMRenderServiceProvider::notifyNewJob(OsiServiceProvider* connection, int32_t jobId, const char* source,
                                           const char* destination)
{
    if (!connection)
        return;
    QMRenderNewJobData record{};
    record.jobId = jobId;
    QmsCopyText(record.sourcePath, source);
    QmsCopyText(record.destinationPath, destination);
    QmsSendRecord(*connection, QmsJobNewJob, record);
}

void QMRenderServiceProvider::notifyJobBegin(OsiServiceProvider* connection, int32_t jobId)
{
    QMServiceNotifyJobBegin(connection, jobId);
}

void QMRenderServiceProvider::notifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent,
                                                const char* text)
{
    QMServiceNotifyJobProgress(connection, jobId, percent, text);
}

void QMRenderServiceProvider::notifyJobEnd(OsiServiceProvider* connection, int32_t jobId, const char* source,
                                           const char* destination, bool success)
{
    if (!connection)
        return;
    QMRenderJobEndData record{};
    record.jobId = jobId;
    record.success = success ? 1 : 0;
    QmsCopyText(record.sourcePath, source);
    QmsCopyText(record.destinationPath, destination);
    QmsSendRecord(*connection, QmsJobEnd, record);
}

void QMRenderServiceProvider::notifyJobFailed(OsiServiceProvider* connection, int32_t jobId, const char* source,
                                              const char* destination, int32_t code, const char* message)
{
    if (!connection)
        return;
    QMRenderJobFailedData record{};
    record.jobId = jobId;
    record.code = code;
    // The answer may name the design as well as the two files of the job.
    const char* design = jobs_.running() ? jobs_.running()->filterFileNameAndPath().c_str() : nullptr;
    QMServiceCopyFittedText(record.message, message, {source, destination, design});
    QmsCopyText(record.sourcePath, source);
    QmsCopyText(record.destinationPath, destination);
    QmsSendRecord(*connection, QmsJobFailed, record);
}
