/*
 * Clients of the QMPlayer, QMRender, QMAnalyser and QMUtil programs: each starts its program from
 * the given folder and connects to it, and each request method fills a zero-initialised record and
 * sends it with QmsSendRecord. Records that keepAlive receives are copied into a held queue, and
 * only deliverNotifications passes them down the notification chain. The job clients link a ledger
 * first in that chain, so their lists of known jobs and unanswered requests follow every new-job,
 * end and failure record; endJobsAsFailed fails them all. The player's ledger follows the opens it
 * owes an answer and whether playback runs.
 */
#include "qmsservices.h"

#include <algorithm>
#include <cstring>
#include <sys/wait.h>
#include <string>

#include "qmsprotocol.h"

namespace {

// The step in which the client looks for its program's listening socket, ms.
constexpr int32_t ConnectStepMs = 5;

// The folder is joined to the program with no separator, so it must end with one: "/opt/qm/" and
// "QMPlayer" give "/opt/qm/QMPlayer". A null folder leaves the program name alone, to be found by
// the open as given.
std::string programPath(const char* folder, const char* program)
{
    std::string path = folder ? folder : "";
    path += program;
    return path;
}

// A record of one int32, as closeSession, stop, kill and the others carry.
QmsIntRecord intRecord(int value)
{
    // Value-initialised, so every field but value goes out as zero.
    QmsIntRecord record{};
    record.value = value;
    return record;
}

QMPlayerSettingsBlock settingsBlock(bool eq, bool referenceSelected, bool air, bool compressor,
                                    bool roomEQ, int solo, double volume, double gain)
{
    // Flags go out as 0 or 1 in int fields, and padding and any further fields stay zero. play and
    // settings share this block.
    QMPlayerSettingsBlock block{};
    block.referenceSelected = referenceSelected ? 1 : 0;
    block.eq = eq ? 1 : 0;
    block.air = air ? 1 : 0;
    block.compressor = compressor ? 1 : 0;
    block.roomEQ = roomEQ ? 1 : 0;
    block.solo = solo;
    block.volume = volume;
    block.gain = gain;
    return block;
}

} // namespace

// The wait is at least one step: a waitMs of 2000 gives 400 tries 5 ms apart, and a waitMs of 3 is
// raised to 5, giving a single try.
QMsServiceClient::QMsServiceClient(const char* folder, const char* program, const QMsClientStart& start)
    : program_(program), startWaitMs_(start.waitMs > ConnectStepMs ? start.waitMs : ConnectStepMs)
{
    // The connection is tried as soon as the program may listen, in short
    // steps over the whole wait, so that a start is not held for a whole
    // step of the default; a program that has not taken the connection by
    // the end of the wait is killed and counts as one that did not start.
    setConnectAttempts(ConnectStepMs, startWaitMs_ / ConnectStepMs);
    setCancelFlag(start.cancelled);
    // started_ keeps whether the open succeeded; programEnded reads it, so a client that never
    // started never reports an end.
    started_ = open(programPath(folder, program).c_str(), false);
    // The flag's owner may go before the client; no other open follows.
    setCancelFlag(nullptr);
}

bool QMsServiceClient::programEnded()
{
    // A client whose program never started has nothing to lose and nothing
    // to restart: it stays the silent client it always was.
    return started_ && serviceHasEnded();
}

void QMsServiceClient::watchHeartbeat(int32_t milliseconds)
{
    setHeartbeatInterval(milliseconds);
    setHeartbeat(true);
}

std::string QMsServiceClient::whyNotRunning() const
{
    // The causes are checked from the earliest failure to the latest: the program could not be
    // run, it did not connect in time, then what its exit status says.
    if (startError() != 0)
        return std::string("the program cannot be run (") + std::strerror(startError()) + ")";
    // A program that never took its connection was killed at the end of
    // the wait: its status would only name that signal.
    if (openTimedOut())
        return "it did not take its connection within " + std::to_string((startWaitMs_ + 999) / 1000) + " s";
    const int status = lastExitStatus();
    // -1 stands for no recorded status.
    if (status == -1)
        return "no connection was made to it";
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        // The signal's name is added only when strsignal gives one; otherwise only its number is
        // shown.
        return "it was ended by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) {
        // These two statuses are the program's own ways of saying that its side of the connection
        // failed.
        if (WEXITSTATUS(status) == OsiServiceCannotListenStatus)
            return "it could not listen for its connection";
        if (WEXITSTATUS(status) == OsiServiceNoClientStatus)
            return "its connection never came";
        return "it ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return "no connection was made to it";
}

void QMsServiceClient::holdRecord(int32_t id, const void* payload, int32_t size)
{
    // size bytes are copied from payload, so payload must hold at least that many; the record
    // waits in held_ until deliverNotifications runs.
    const auto* bytes = static_cast<const uint8_t*>(payload);
    held_.push_back({id, std::vector<uint8_t>(bytes, bytes + size)});
}

void QMsServiceClient::keepAlive()
{
    if (!isConnected())
        return;
    // A consumed heartbeat answers false; the loop ends when nothing more
    // is complete. The bound only guards against a peer that floods.
    for (int turn = 0; turn < 4096 && isConnected(); ++turn) {
        int32_t id = 0;
        int32_t size = 0;
        void* payload = nullptr;
        int32_t remaining = 0;
        // receive answers true for an application record and false for a consumed heartbeat;
        // remaining tells whether more input is already complete.
        const bool application = receive(id, size, payload, remaining);
        if (application) {
            const auto* bytes = static_cast<const uint8_t*>(payload);
            // The payload is copied into the held queue, so it is delivered later by
            // deliverNotifications and not during this loop.
            held_.push_back({id, std::vector<uint8_t>(bytes, bytes + size)});
        }
        if (!application && remaining == 0)
            break;
    }
}

void QMsServiceClient::deliverNotifications()
{
    // Guards against re-entry: an observer that calls this during notify returns at once. Records
    // held meanwhile are still delivered, because the outer loop runs until held_ is empty.
    if (delivering_)
        return;
    delivering_ = true;
    while (!held_.empty()) {
        // The record is taken off the queue before notify, so an observer that holds new records
        // appends behind it and never sees this one again.
        HeldRecord record = std::move(held_.front());
        held_.pop_front();
        OsiServiceNotification notification{record.id, static_cast<int32_t>(record.payload.size()),
                                            record.payload.data()};
        notificationChain()->notify(&notification);
    }
    delivering_ = false;
    // Runs only after the held queue is drained.
    processNotifications();
}

// ---------------------------------------------------------------------------

namespace {

std::string fieldText(const char* field, size_t width)
{
    // strnlen stops at width, so a fixed field filled to the end with no terminator still yields
    // exactly width characters.
    return std::string(field, strnlen(field, width));
}

} // namespace

QMsJobServiceClient::QMsJobServiceClient(const char* folder, const char* program, bool withDestination,
                                         const QMsClientStart& start)
    : QMsServiceClient(folder, program, start), ledger_(&QMsJobServiceClient::follow, this),
      withDestination_(withDestination)
{
    // Linked first, so the ledger is up to date before any observer runs.
    ledger_.link(notificationChain());
}

void QMsJobServiceClient::requestSent(const char* source, const char* destination)
{
    // An entry is made only while connected, since no answer can come otherwise. Its id of -1
    // marks it as not yet a job, and a null destination is stored as empty. The callers make this
    // entry before they send.
    if (isConnected())
        unanswered_.push_back({-1, source, destination ? destination : ""});
}

bool QMsJobServiceClient::follow(void* self, void* data)
{
    auto* client = static_cast<QMsJobServiceClient*>(self);
    const auto* notification = static_cast<const OsiServiceNotification*>(data);
    // The job id is the payload's first four bytes, so a shorter payload is ignored.
    if (!client || !notification || !notification->payload || notification->size < 4)
        return false;
    int32_t jobId = 0;
    // memcpy reads the id whatever the payload's alignment.
    std::memcpy(&jobId, notification->payload, sizeof jobId);
    std::vector<Job>& jobs = client->jobs_;
    if (notification->id == QmsJobNewJob) {
        // Requests are answered in the order they were sent.
        if (!client->unanswered_.empty())
            client->unanswered_.pop_front();
        Job job{jobId, {}, {}};
        QMRenderNewJobData render{};
        QMAnalyserNewJobData analysis{};
        // The render layout, which carries source and destination, is tried only on a client with
        // destinations. If it does not read, the analyser layout is tried, and if neither reads
        // the job is kept with empty paths.
        if (client->withDestination_ && QmsReadRecord(notification->size, notification->payload, render)) {
            job.source = fieldText(render.sourcePath, sizeof render.sourcePath);
            job.destination = fieldText(render.destinationPath, sizeof render.destinationPath);
        } else if (QmsReadRecord(notification->size, notification->payload, analysis)) {
            job.source = fieldText(analysis.audioPath, sizeof analysis.audioPath);
        }
        jobs.push_back(job);
    } else if (notification->id == QmsJobEnd || notification->id == QmsJobFailed) {
        // Every job with that id is removed; an unknown id changes nothing.
        std::erase_if(jobs, [jobId](const Job& job) { return job.id == jobId; });
    }
    // Answers false in every case, as the player's follow does.
    return false;
}

void QMsJobServiceClient::endJobsAsFailed(const char* message)
{
    // A request the program never answered fails as a request refused on
    // the spot does: with job id 0, since no job was made for it.
    auto fail = [this, message](int32_t jobId, const Job& job) {
        // The failure record is built in the layout of this client's program, render or analyser,
        // so observers read it as one the program sent.
        if (withDestination_) {
            QMRenderJobFailedData failure{};
            failure.jobId = jobId;
            failure.code = QmsJobFailureCode;
            QmsCopyText(failure.message, message);
            QmsCopyText(failure.sourcePath, job.source.c_str());
            QmsCopyText(failure.destinationPath, job.destination.c_str());
            holdRecord(QmsJobFailed, failure);
        } else {
            QMAnalyserJobFailedData failure{};
            failure.jobId = jobId;
            failure.code = QmsJobFailureCode;
            QmsCopyText(failure.message, message);
            QmsCopyText(failure.audioPath, job.source.c_str());
            holdRecord(QmsJobFailed, failure);
        }
    };
    // jobs_ is not cleared here: each held failure, once deliverNotifications passes it through
    // follow, erases its own job by id.
    for (const Job& job : jobs_)
        fail(job.id, job);
    for (const Job& job : unanswered_)
        fail(0, job);
    // Unanswered requests are dropped here, since their failures carry id 0 and follow would not
    // remove them.
    unanswered_.clear();
}

// ---------------------------------------------------------------------------

QMPlayerService::QMPlayerService(const char* folder, const QMsClientStart& start)
    : QMsServiceClient(folder, "QMPlayer", start), ledger_(&QMPlayerService::follow, this)
{
    // Linked first, so the count is up to date before any observer runs.
    ledger_.link(notificationChain());
}

bool QMPlayerService::follow(void* self, void* data)
{
    auto* client = static_cast<QMPlayerService*>(self);
    const auto* notification = static_cast<const OsiServiceNotification*>(data);
    if (!client || !notification)
        return false;
    // An open notification settles the oldest owed open of the same kind.
    if (notification->id == QMPN_Open_Session) {
        client->answered(QMPR_Open_Session);
    } else if (notification->id == QMPN_Open_Reference) {
        client->answered(QMPR_Open_Reference);
    } else if (notification->id == QMPN_Status) {
        // The program sends a status that does not play only when its
        // playback stopped.
        QMPN_Status_Data status{};
        // playing_ is cleared only by a status that reads correctly and says it is not playing; a
        // short or unreadable status leaves it as it was.
        if (QmsReadRecord(notification->size, notification->payload, status) && !status.playing)
            client->playing_ = false;
    }
    return false;
}

void QMPlayerService::answered(int32_t request)
{
    // The first owed open of this kind is the one answered.
    const auto it = std::find_if(owed_.begin(), owed_.end(),
                                 [request](const OwedOpen& open) { return open.request == request; });
    if (it == owed_.end())
        return;
    (request == QMPR_Open_Session ? answeredSession_ : answeredReference_) = it->number;
    // Owed opens queued before the match are dropped with it. With [session 3, reference, session
    // 4] owed, a reference answer leaves [session 4], and answeredSession_ is not changed for the
    // dropped session 3.
    owed_.erase(owed_.begin(), it + 1);
}

int32_t QMPlayerService::lastAnswered(int32_t request) const
{
    // Any request other than QMPR_Open_Session reads the reference's number.
    return request == QMPR_Open_Session ? answeredSession_ : answeredReference_;
}

std::deque<QMPlayerService::OwedOpen> QMPlayerService::takeOwedOpens()
{
    std::deque<OwedOpen> owed;
    // owed_ is left empty, so answers that arrive afterwards find nothing to settle until new
    // opens are queued.
    owed.swap(owed_);
    return owed;
}

void QMPlayerService::openSession(const char* audio, const char* design, int startStep, int32_t number)
{
    // A null audio path sends nothing and owes nothing.
    if (!audio)
        return;
    QMPlayerOpenSessionRequest record{};
    QmsCopyText(record.audioPath, audio);
    QmsCopyText(record.designPath, design);
    record.startStep = startStep;
    // While playing, only a reload of the design of the session that plays
    // is answered.
    if (isConnected() && !playing_)
        sessionAudio_ = audio;
    // Worked through: while a.wav plays, a reopen of a.wav is owed an answer, but b.wav is still
    // sent with nothing owed, and sessionAudio_ stays a.wav.
    const bool owed = isConnected() && (!playing_ || sessionAudio_ == audio);
    QmsSendRecord(*this, QMPR_Open_Session, record);
    if (owed)
        owed_.push_back({QMPR_Open_Session, audio, number, recordsSent()});
}

void QMPlayerService::closeSession()
{
    // playing_ is cleared before sending, even when not connected, so a later open counts as owed
    // once connected.
    playing_ = false;
    QmsSendRecord(*this, QMPR_Close_Session, intRecord(0));
}

void QMPlayerService::openReference(const char* audio, const char* design, double gain)
{
    if (!audio)
        return;
    QMPlayerOpenReferenceRequest record{};
    QmsCopyText(record.audioPath, audio);
    QmsCopyText(record.designPath, design);
    record.gain = gain;
    // A reference open is owed only while nothing plays, and it carries no open number.
    const bool owed = isConnected() && !playing_;
    QmsSendRecord(*this, QMPR_Open_Reference, record);
    if (owed)
        owed_.push_back({QMPR_Open_Reference, audio, 0, recordsSent()});
}

void QMPlayerService::closeReference()
{
    playing_ = false;
    QmsSendRecord(*this, QMPR_Close_Reference, intRecord(0));
}

void QMPlayerService::play(bool eq, bool referenceSelected, bool air, bool compressor, bool roomEQ,
                           int solo, double volume, double gain, int cueStart, int cueEnd,
                           int referenceOffset, void* window)
{
    QMPlayerPlayRequest record{};
    record.settings = settingsBlock(eq, referenceSelected, air, compressor, roomEQ, solo, volume, gain);
    record.cueStart = cueStart;
    record.cueEnd = cueEnd;
    record.referenceOffset = referenceOffset;
    // The record has room for a 32-bit handle only; the service stores it
    // and never uses it.
    record.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    // playing_ is set whether or not the send reaches the program; a not-playing status or a stop
    // or close clears it.
    playing_ = true;
    QmsSendRecord(*this, QMPR_Play, record);
}

void QMPlayerService::stop()
{
    playing_ = false;
    QmsSendRecord(*this, QMPR_Stop, intRecord(0));
}

void QMPlayerService::settings(bool eq, bool referenceSelected, bool air, bool compressor,
                               bool roomEQ, int solo, double volume, double gain)
{
    QmsSendRecord(*this, QMPR_Settings,
                  settingsBlock(eq, referenceSelected, air, compressor, roomEQ, solo, volume, gain));
}

void QMPlayerService::queryDrivers(int interfaceIndex)
{
    QmsSendRecord(*this, QMPR_Query_Drivers, intRecord(interfaceIndex));
}

void QMPlayerService::queryChannels(int interfaceIndex, const char* device)
{
    if (!device)
        return;
    QMPlayerQueryChannelsRequest record{};
    record.interfaceIndex = interfaceIndex;
    QmsCopyText(record.device, device);
    QmsSendRecord(*this, QMPR_Query_Channels, record);
}

void QMPlayerService::selectDriver(int interfaceIndex, const char* device, const int* streams,
                                   const int* channels, int count)
{
    // count must be from 1 to MaxChannels, so the arrays fit the record; otherwise nothing is
    // sent.
    if (!device || !streams || !channels || count < 1
        || count > QMPlayerSelectDriverRequest::MaxChannels)
        return;
    QMPlayerSelectDriverRequest record{};
    record.interfaceIndex = interfaceIndex;
    QmsCopyText(record.device, device);
    record.count = count;
    // Only count pairs are copied; the rest of both arrays stays zero.
    for (int i = 0; i < count; ++i) {
        record.streams[i] = streams[i];
        record.channels[i] = channels[i];
    }
    QmsSendRecord(*this, QMPR_Select_Driver, record);
}

void QMPlayerService::setLoop(int loopEnd)
{
    QmsSendRecord(*this, QMPR_Set_Loop, intRecord(loopEnd));
}

void QMPlayerService::acknowledgeStatus(int count)
{
    QmsSendRecord(*this, QMPR_Acknowledge_Status, intRecord(count));
}

// ---------------------------------------------------------------------------

QMRenderService::QMRenderService(const char* folder, const QMsClientStart& start)
    : QMsJobServiceClient(folder, "QMRender", true, start)
{
}

void QMRenderService::render(const char* source, const char* design, const char* destination,
                             int format, bool eq, bool air, bool compressor, bool roomEQ, int solo,
                             int bitDepth, double gain)
{
    // Any null path sends nothing and records no unanswered request.
    if (!source || !design || !destination)
        return;
    QMRenderRequest record{};
    QmsCopyText(record.sourcePath, source);
    QmsCopyText(record.designPath, design);
    QmsCopyText(record.destinationPath, destination);
    record.format = format;
    record.eq = eq ? 1 : 0;
    record.air = air ? 1 : 0;
    record.compressor = compressor ? 1 : 0;
    record.roomEQ = roomEQ ? 1 : 0;
    record.solo = solo;
    record.bitDepth = bitDepth;
    record.gain = gain;
    // The unanswered entry is made before the send, so it is in place before any answer can be
    // followed.
    requestSent(source, destination);
    QmsSendRecord(*this, QMRR_Render, record);
}

void QMRenderService::kill(int jobId)
{
    // Nothing is removed locally: the job leaves jobs_ when its end or failure record is followed.
    QmsSendRecord(*this, QMRR_Kill, intRecord(jobId));
}

// ---------------------------------------------------------------------------

QMAnalyserService::QMAnalyserService(const char* folder, const QMsClientStart& start)
    : QMsJobServiceClient(folder, "QMAnalyser", false, start)
{
}

void QMAnalyserService::kill(int jobId)
{
    QmsSendRecord(*this, QMAR_Kill, intRecord(jobId));
}

void QMAnalyserService::analyse(const char* audio)
{
    if (!audio)
        return;
    QMAnalyserAnalyseRequest record{};
    QmsCopyText(record.audioPath, audio);
    // Analysis jobs have no destination; the entry stores an empty one.
    requestSent(audio, nullptr);
    QmsSendRecord(*this, QMAR_Analyse, record);
}

// ---------------------------------------------------------------------------

namespace {

bool fillPaths(QMUtilPaths& paths, const char* audio, const char* filter)
{
    // On a null path the record is left unfilled and every caller returns without sending.
    if (!audio || !filter)
        return false;
    QmsCopyText(paths.audioPath, audio);
    QmsCopyText(paths.filterPath, filter);
    return true;
}

} // namespace

QMUtilitiesService::QMUtilitiesService(const char* folder, const QMsClientStart& start)
    : QMsServiceClient(folder, "QMUtil", start)
{
}

void QMUtilitiesService::splitAtTime(const char* audio, const char* filter, int step)
{
    QMUtilTimeStepRequest record{};
    if (!fillPaths(record.paths, audio, filter))
        return;
    record.step = step;
    QmsSendRecord(*this, QMUR_Split_At_Time, record);
}

void QMUtilitiesService::mergeAtTime(const char* audio, const char* filter, int step)
{
    QMUtilTimeStepRequest record{};
    if (!fillPaths(record.paths, audio, filter))
        return;
    record.step = step;
    QmsSendRecord(*this, QMUR_Merge_At_Time, record);
}

void QMUtilitiesService::splitMove(const char* audio, const char* filter, int fromStep, int toStep)
{
    QMUtilSplitMoveRequest record{};
    if (!fillPaths(record.paths, audio, filter))
        return;
    record.fromStep = fromStep;
    record.toStep = toStep;
    QmsSendRecord(*this, QMUR_Split_Move, record);
}

void QMUtilitiesService::createComplexSelection(const char* audio, const char* filter,
                                                const char* spectrumName, int subAnalysisId,
                                                double beginFrequency, double endFrequency,
                                                double beginPower, double endPower)
{
    QMUtilCreateComplexSelectionRequest record{};
    // A null spectrum name is checked first, and it also sends nothing.
    if (!spectrumName || !fillPaths(record.paths, audio, filter))
        return;
    QmsCopyText(record.spectrumName, spectrumName);
    record.subAnalysisId = subAnalysisId;
    record.beginFrequency = beginFrequency;
    record.endFrequency = endFrequency;
    record.beginPower = beginPower;
    record.endPower = endPower;
    QmsSendRecord(*this, QMUR_Create_Complex_Selection, record);
}

void QMUtilitiesService::updateComplexSelection(const char* audio, const char* filter,
                                                int selectionId, double beginFrequency,
                                                double endFrequency, double beginPower,
                                                double endPower)
{
    QMUtilUpdateComplexSelectionRequest record{};
    if (!fillPaths(record.paths, audio, filter))
        return;
    record.selectionId = selectionId;
    record.beginFrequency = beginFrequency;
    record.endFrequency = endFrequency;
    record.beginPower = beginPower;
    record.endPower = endPower;
    QmsSendRecord(*this, QMUR_Update_Complex_Selection, record);
}

void QMUtilitiesService::realiseIRs(const char* audio, const char* filterRealisation,
                                    const char* design, int mode, int n, bool minimumPhase)
{
    // Any null path sends nothing; the job that calls this has already checked that none of its
    // paths is empty.
    if (!audio || !filterRealisation || !design)
        return;
    QMUtilRealiseIRsRequest record{};
    QmsCopyText(record.audioPath, audio);
    QmsCopyText(record.realisationPath, filterRealisation);
    QmsCopyText(record.designPath, design);
    record.mode = mode;
    record.unused = n;
    record.minimumPhase = minimumPhase ? 1 : 0;
    QmsSendRecord(*this, QMUR_Realise_IRs, record);
}
