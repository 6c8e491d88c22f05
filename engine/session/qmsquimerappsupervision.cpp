// The engine's watch over its service programs: a program that ends while
// the engine runs (it crashed or was killed), that stops answering its
// heartbeat (stopped, caught in a loop) or that sends a malformed packet, is
// noticed at the next poll and killed (collected on a thread of its own,
// so the poll does not wait while the system tears it down); its jobs and
// unanswered requests (the player's opens of the session and the reference)
// end as failed at once on the road of its own notifications, what it was
// writing is removed once it is collected, and a new program is started on
// a thread of its own. A later poll puts the new program in place, gives it
// what the old one held (the player its driver and session at the last
// position, the utilities the realisation in flight, once) and tells the
// observers what was lost and who ended the program. Until then the slot's
// requests are refused as those of a program being started again. A slot
// whose program never started, sent a malformed packet or ended too often,
// is down: its requests are refused at once with the reason, and a request
// of the user after a pause starts it again.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "cofilelock.h"
#include "copath.h"
#include "qmafilenames.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsservices.h"

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name of a file for a message: its last path element.
std::string shownName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return "\"" + (slash == std::string::npos ? path : path.substr(slash + 1)) + "\"";
}

// The folder of a path, with its final slash; empty for a bare name.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The working folder beside an audio file, with its final slash.
std::string workingFolderOf(const std::string& audio)
{
    return std::string(QMaConstructFileName(audio.c_str(), WorkingFolder, SourceFile).c_str()) + "/";
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// "The recording of "a.wav" was lost.", "The opens of "a.wav" and "b.wav"
// were lost."
std::string lostText(const char* work, const std::vector<std::string>& names)
{
    return std::string("The ") + work + (names.size() > 1 ? "s" : "") + " of " + listed(names)
        + (names.size() > 1 ? " were" : " was") + " lost.";
}

// What a job service held, for the message: "The recording of "a.wav" was lost."
std::string lostJobs(const QMsJobServiceClient& client, const char* work, bool byDestination)
{
    std::vector<std::string> names;
    for (const QMsJobServiceClient::Job& job : client.jobs())
        names.push_back(shownName(byDestination ? job.destination : job.source));
    for (const QMsJobServiceClient::Job& job : client.unanswered())
        names.push_back(shownName(byDestination ? job.destination : job.source));
    if (names.empty())
        return "Nothing was in progress.";
    return lostText(work, names);
}

// Why a new program could not be started on the starter's thread.
constexpr const char* NoThreadText = "the system had no thread to start it on";
constexpr const char* NotAskedText = "its start could not be asked for";

// What the user may do about a slot left without a program.
constexpr const char* RetryText = "A new start is tried at your next request after a pause.";

// " at 0:12:34" for the play position, empty without a framework.
std::string atPosition(const QMsQuimerApp& app)
{
    string_ext<char> text;
    int minutes = -1, seconds = -1, hundredths = -1;
    app.time(text, app.Position, minutes, seconds, hundredths, "", "");
    const std::string shown = text.c_str();
    const size_t first = shown.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : " at " + shown.substr(first);
}

// A poll delivers one packet per client; an ended program's last packets
// are all read before its jobs are ended. The bound only guards against a
// connection that keeps delivering.
constexpr int DrainTurns = 256;

} // namespace

void QMsQuimerApp::setServiceTimes(int32_t heartbeatMs, int64_t retryPauseMs, int32_t startWaitMs)
{
    Supervisor.setHeartbeat(heartbeatMs);
    Supervisor.setRetryPause(retryPauseMs);
    Supervisor.setStartWait(startWaitMs);
    forEachClient([heartbeatMs](QMsServiceClient& client) { client.watchHeartbeat(heartbeatMs); });
}

void QMsQuimerApp::setServiceHeartbeat(QMsServiceSupervisor::Slot slot, int32_t heartbeatMs)
{
    Supervisor.setHeartbeat(slot, heartbeatMs);
    if (QMsServiceClient* client = clientOf(slot))
        client->watchHeartbeat(heartbeatMs);
}

template <class Client>
Client* QMsQuimerApp::makeClient(ServiceSlot slot)
{
    QMsClientStart start;
    start.waitMs = Supervisor.startWait();
    auto* client = new Client(LibraryFolder.c_str(), start);
    client->watchHeartbeat(Supervisor.heartbeat(slot));
    return client;
}

template QMPlayerService* QMsQuimerApp::makeClient<QMPlayerService>(ServiceSlot);
template QMRenderService* QMsQuimerApp::makeClient<QMRenderService>(ServiceSlot);
template QMUtilitiesService* QMsQuimerApp::makeClient<QMUtilitiesService>(ServiceSlot);
template QMAnalyserService* QMsQuimerApp::makeClient<QMAnalyserService>(ServiceSlot);

QMsServiceClient* QMsQuimerApp::clientOf(ServiceSlot slot) const
{
    QMsServiceClient* clients[] = {BatchAnalyser, OpenAnalyser, Player, Render, Utilities};
    return clients[slot];
}

void QMsQuimerApp::superviseServices()
{
    installStarted();
    if (endedUnreplaced(BatchSlot))
        recoverJobs(BatchAnalyser, BatchSlot, "analysis", false);
    if (endedUnreplaced(OpenSlot))
        recoverJobs(OpenAnalyser, OpenSlot, "analysis", false);
    if (endedUnreplaced(PlayerSlot))
        recoverPlayer();
    if (endedUnreplaced(RenderSlot))
        recoverJobs(Render, RenderSlot, "recording", true);
    if (endedUnreplaced(UtilitiesSlot))
        recoverUtilities();
    for (int32_t slot = 0; slot < QMsServiceSupervisor::SlotCount; ++slot)
        noticeNeverStarted(static_cast<ServiceSlot>(slot));
}

bool QMsQuimerApp::endedUnreplaced(ServiceSlot slot)
{
    // A slot whose new program is being started has nothing more to lose.
    QMsServiceClient* client = clientOf(slot);
    return client && !Supervisor.isDown(slot) && !Starter.starting(slot) && client->programEnded();
}

bool QMsQuimerApp::playerBeingReplaced()
{
    return Starter.starting(PlayerSlot) || endedUnreplaced(PlayerSlot);
}

void QMsQuimerApp::noticeNeverStarted(ServiceSlot slot)
{
    const QMsServiceClient* client = clientOf(slot);
    if (!client || client->everStarted() || Supervisor.isDown(slot))
        return;
    Supervisor.down(slot, nowMs(), client->whyNotRunning());
    const std::string text = client->program() + " could not be started: " + Supervisor.reason(slot) + ". "
        + RetryText;
    QMsQuimerAppServiceEndedMsg message{client->program().c_str(), text.c_str(), false};
    notifyObservers(QMsQuimerAppMsg::ServiceEnded, &message);
}

bool QMsQuimerApp::serviceReady(ServiceSlot slot)
{
    QMsServiceClient* client = clientOf(slot);
    if (!client)
        return false;
    noticeNeverStarted(slot);
    // A program that ended and is not yet replaced (the outermost poll does
    // that) serves nothing either.
    if (!Supervisor.isDown(slot))
        return client->isConnected();
    // A client is never replaced while it hands out notifications itself:
    // the request may come from an observer inside that delivery. Another
    // client's delivery is no obstacle (an open is sent from the completion
    // of a realisation, inside the utilities' delivery).
    if (client->delivering() || !Supervisor.retryDue(slot, nowMs()))
        return false;
    return startAgain(slot);
}

std::string QMsQuimerApp::notRunningText(ServiceSlot slot) const
{
    const QMsServiceClient* client = clientOf(slot);
    const std::string program = client ? client->program() : std::string("The service");
    if (!Supervisor.isDown(slot))
        return program + " has stopped; a new one is being started.";
    return program + " is not running: " + Supervisor.reason(slot) + ". " + RetryText;
}

template <class Visit>
void QMsQuimerApp::visitSlot(ServiceSlot slot, Visit&& visit)
{
    switch (slot) {
    case BatchSlot:
        visit(BatchAnalyser, BatchCallback);
        break;
    case OpenSlot:
        visit(OpenAnalyser, OpenCallback);
        break;
    case PlayerSlot:
        visit(Player, PlayerCallback);
        break;
    case RenderSlot:
        visit(Render, RenderCallback);
        break;
    case UtilitiesSlot:
        visit(Utilities, UtilitiesCallback);
        break;
    default:
        break;
    }
}

namespace {

// The client class a slot's member points to.
template <class Member>
using ClientOf = std::remove_pointer_t<std::remove_reference_t<Member>>;

} // namespace

bool QMsQuimerApp::startAgain(ServiceSlot slot)
{
    bool running = false;
    visitSlot(slot, [&](auto*& client, OsiCallbackInstance& callback) {
        running = installClient(client, callback, slot, makeClient<ClientOf<decltype(client)>>(slot));
    });
    if (running && slot == PlayerSlot)
        resumePlayer(false);
    return running;
}

void QMsQuimerApp::installStarted()
{
    for (int32_t index = 0; index < QMsServiceSupervisor::SlotCount; ++index) {
        const auto slot = static_cast<ServiceSlot>(index);
        QMsServiceClient* made = Starter.take(slot);
        if (!made)
            continue;
        bool running = false;
        visitSlot(slot, [&](auto*& client, OsiCallbackInstance& callback) {
            // The starter made the slot's own class.
            running = installClient(client, callback, slot, static_cast<ClientOf<decltype(client)>*>(made));
        });
        const AfterStart after = std::move(AfterStarts[index]);
        AfterStarts[index] = nullptr;
        if (after)
            after(running);
    }
}

void QMsQuimerApp::drainEnded(QMsServiceClient& client)
{
    for (int turn = 0; turn < DrainTurns && client.isConnected(); ++turn)
        client.deliverNotifications();
    client.deliverNotifications();
}

std::string QMsQuimerApp::failureText(const QMsServiceClient& client, ServiceEnd end)
{
    switch (end) {
    case ServiceEnd::Silent:
        return client.program() + " stopped answering and was ended by the engine";
    case ServiceEnd::Malformed:
        return client.program() + " sent a malformed packet and was ended by the engine";
    default:
        return client.program() + " stopped unexpectedly";
    }
}

QMsQuimerApp::ServiceEnd QMsQuimerApp::endProgramOf(QMsServiceClient& client, const std::set<std::string>& folders)
{
    client.reapEndedService();
    // A program whose connection still stands was given up by the heartbeat;
    // one whose packet could not be believed was cut off by the transport.
    const bool running = client.servicePid() > 0;
    ServiceEnd end = ServiceEnd::ByItself;
    if (client.malformed())
        end = ServiceEnd::Malformed;
    else if (client.isConnected() && running)
        end = ServiceEnd::Silent;
    // Whatever still runs is killed now: a close would wait for a program
    // that answers nothing, and it may hold locked files. Its temporaries
    // are those of a writer that is gone once it is collected, however
    // young they are.
    const pid_t killed = client.killProgram();
    const pid_t ended = killed > 0 ? killed : client.lastCollectedPid();
    auto removeLeftovers = [folders, ended] {
        for (const std::string& folder : folders)
            if (!folder.empty())
                OsiWriterTemporary::removeLeftoversOf(folder.c_str(), ended);
    };
    if (killed > 0)
        EndedPrograms.collect(killed, removeLeftovers);
    else if (ended > 0)
        removeLeftovers();
    return end;
}

std::set<std::string> QMsQuimerApp::jobFolders(const QMsJobServiceClient& client, bool byDestination)
{
    // A render writes beside its destination, an analysis in the working
    // folder of its audio file.
    std::set<std::string> folders;
    auto note = [&folders, byDestination](const QMsJobServiceClient::Job& job) {
        if (byDestination)
            folders.insert(folderOf(job.destination));
        else if (!job.source.empty())
            folders.insert(workingFolderOf(job.source));
    };
    for (const QMsJobServiceClient::Job& job : client.jobs())
        note(job);
    for (const QMsJobServiceClient::Job& job : client.unanswered())
        note(job);
    return folders;
}

template <class Client>
void QMsQuimerApp::replaceProgram(Client*& client, ServiceSlot slot, AfterStart after)
{
    const int64_t now = nowMs();
    // Every end counts in the minute. A program that broke the framing is
    // not started again at once: the same program would send the same
    // packet again.
    if (!Supervisor.mayRestart(slot, now) || client->malformed()) {
        // A program that keeps ending would otherwise be started, and its
        // end reported, at every poll.
        Supervisor.down(slot, now,
                        client->malformed()
                            ? std::string("it sent a malformed packet")
                            : "it stopped " + std::to_string(QMsServiceSupervisor::RestartsPerWindow + 1)
                                  + " times within a minute");
        after(false);
        return;
    }
    // The new program is executed and connected on the starter's thread:
    // the poll, on the window's thread, goes on and puts the client in
    // place once it is made.
    const std::string folder = LibraryFolder.c_str();
    const int32_t waitMs = Supervisor.startWait();
    const bool asked = Starter.start(slot, [folder, waitMs](const std::atomic<bool>& cancelled) {
        return new Client(folder.c_str(), QMsClientStart{waitMs, &cancelled});
    });
    if (!asked) {
        // No thread to start it on: the start failed, and the slot is down
        // until a request of the user tries again after the pause.
        Supervisor.down(slot, now, Starter.threadRefused() ? std::string(NoThreadText) : std::string(NotAskedText));
        after(false);
        return;
    }
    AfterStarts[slot] = std::move(after);
}

template <class Client>
bool QMsQuimerApp::installClient(Client*& client, OsiCallbackInstance& callback, ServiceSlot slot, Client* made)
{
    callback.unlink();
    delete client;
    client = made;
    client->watchHeartbeat(Supervisor.heartbeat(slot));
    callback.link(client->notificationChain());
    if (client->isConnected()) {
        Supervisor.running(slot);
        return true;
    }
    Supervisor.down(slot, nowMs(), client->whyNotRunning());
    return false;
}

void QMsQuimerApp::reportEnded(const QMsServiceClient& client, const std::string& lost, const std::string& resumed,
                               bool restarted, ServiceSlot slot, ServiceEnd end)
{
    const std::string& program = client.program();
    std::string text = failureText(client, end) + ". " + lost + " ";
    if (restarted)
        text += "A new " + program + " has been started" + (resumed.empty() ? "." : "; " + resumed);
    else
        text += "No new " + program + " was started: " + Supervisor.reason(slot) + ". " + RetryText;
    QMsQuimerAppServiceEndedMsg message{program.c_str(), text.c_str(), restarted};
    notifyObservers(QMsQuimerAppMsg::ServiceEnded, &message);
}

template <class Client>
void QMsQuimerApp::recoverJobs(Client*& client, ServiceSlot slot, const char* work, bool byDestination)
{
    drainEnded(*client);
    const ServiceEnd end = endProgramOf(*client, jobFolders(*client, byDestination));
    const std::string lost = lostJobs(*client, work, byDestination);
    client->endJobsAsFailed(failureText(*client, end).c_str());
    client->deliverNotifications();
    replaceProgram(client, slot, [this, slot, lost, end](bool restarted) {
        reportEnded(*clientOf(slot), lost, {}, restarted, slot, end);
    });
}

void QMsQuimerApp::recoverPlayer()
{
    drainEnded(*Player);
    // A report still waiting for its reopen goes first.
    reportReopen(false, false);
    const ServiceEnd end = endProgramOf(*Player, {});
    std::string lost = "Nothing was playing.";
    // A play it had not answered yet was taken for begun by whoever asked.
    const bool wasPlaying = Playing != 0 || PlayUnanswered;
    PlayUnanswered = false;
    if (wasPlaying) {
        // The session closed with the program: a stop that keeps the
        // position, so the session opens again where it was heard last.
        Player->holdRecord(QMPN_Status, stoppedWithTheSession());
        Player->deliverNotifications();
        lost = "Playback of " + shownName(SessionAudio.c_str()) + " stopped" + atPosition(*this) + ".";
    }
    // An open the program read and never answered may be what stopped it:
    // it fails with its notice now and is not sent to the new program. One
    // it never read (it had ended, unnoticed, before the open came) is the
    // new program's, as one left for it. No player holds what it opened any
    // more.
    // Each open of the session fails once, also one that a later open
    // replaced: the number it answers tells them apart.
    const std::string why = failureText(*Player, end) + ".";
    std::vector<std::string> opens;
    std::set<int32_t> sessionsLost;
    for (const QMPlayerService::OwedOpen& open : Player->takeOwedOpens()) {
        if (end == ServiceEnd::ByItself && Player->neverRead(open)) {
            if (open.request == QMPR_Open_Session)
                SessionInPlayer = false;
            leaveUnreadOpenForNewPlayer(open);
            continue;
        }
        const std::string name = shownName(open.audio);
        const std::string notice = "The open of " + name + " was lost. " + why;
        if (open.request == QMPR_Open_Session) {
            if (!sessionsLost.insert(open.number).second)
                continue;
            SessionInPlayer = false;
            refuseOpenSession(open.number, notice);
        } else {
            ReferenceAudioOpened.clear();
            ReferenceDesignOpened.clear();
            refuseOpenReference(notice);
        }
        if (std::find(opens.begin(), opens.end(), name) == opens.end())
            opens.push_back(name);
    }
    if (!opens.empty())
        lost = wasPlaying ? lost + " " + lostText("open", opens) : lostText("open", opens);
    const bool sessionLost = !sessionsLost.empty();
    replaceProgram(Player, PlayerSlot, [this, lost, wasPlaying, sessionLost, end](bool restarted) {
        StatusCount = 0;
        // An open that came while the new player was being started is the
        // session's now, also when the open before it was lost: the new
        // player opens it, or, when none could be started, it fails.
        const std::optional<WaitingOpen> sessionOpen = std::exchange(SessionOpenWaits, std::nullopt);
        const bool sessionWaits = sessionOpen.has_value();
        const bool referenceWaits = std::exchange(ReferenceOpenWaits, std::nullopt).has_value();
        if (!restarted)
            refuseWaitingOpens(sessionWaits ? std::optional<int32_t>(sessionOpen->number) : std::nullopt,
                               referenceWaits);
        // The session's open that waited was replaced since by one the new
        // player does not open from here (a realisation opens it, or it
        // failed before it was sent): it is answered as replaced.
        if (restarted && sessionWaits && sessionOpen->number != SessionOpens)
            refuseOpenSession(sessionOpen->number, "The open of " + shownName(sessionOpen->audio)
                                  + " was replaced by a later open while a new " + Player->program()
                                  + " was being started.");
        const std::string resumed = restarted ? resumePlayer(wasPlaying, !sessionLost || sessionWaits) : std::string();
        if (!resumed.empty()) {
            // "Open again" is said once the new player has answered the open.
            ReopenReport = PendingReopen{Player->program(),
                                         failureText(*Player, end) + ". " + lost + " A new " + Player->program()
                                             + " has been started",
                                         resumed, shownName(SessionAudio.c_str()), SessionOpens};
            return;
        }
        reportEnded(*Player, lost, resumed, restarted, PlayerSlot, end);
    });
}

void QMsQuimerApp::leaveOpenForNewPlayer(int32_t request, const char* audio, int32_t number)
{
    const bool session = request == QMPR_Open_Session;
    std::optional<WaitingOpen>& waiting = session ? SessionOpenWaits : ReferenceOpenWaits;
    const std::string later = audio ? audio : "";
    // Every open is answered: the one left before is served by nobody now,
    // since the new player opens only the last. Its answer names its own
    // number, so that it is not taken for the later open's.
    if (waiting)
        answerReplacedWhileStarting(request, *waiting, later);
    waiting = WaitingOpen{later, number};
}

void QMsQuimerApp::leaveUnreadOpenForNewPlayer(const QMPlayerService::OwedOpen& open)
{
    // An open left for the new player since the end was noticed came after
    // this one, and replaces it.
    const std::optional<WaitingOpen>& waiting = open.request == QMPR_Open_Session ? SessionOpenWaits : ReferenceOpenWaits;
    if (waiting)
        answerReplacedWhileStarting(open.request, WaitingOpen{open.audio, open.number}, waiting->audio);
    else
        leaveOpenForNewPlayer(open.request, open.audio.c_str(), open.number);
}

void QMsQuimerApp::answerReplacedWhileStarting(int32_t request, const WaitingOpen& replaced, const std::string& later)
{
    const std::string text = "The open of " + shownName(replaced.audio) + " was replaced by a later open of "
        + shownName(later) + " while a new " + Player->program() + " was being started.";
    if (request == QMPR_Open_Session)
        refuseOpenSession(replaced.number, text);
    else
        refuseOpenReference(text);
}

void QMsQuimerApp::answerAsReplaced(int32_t number, const char* audio, const char* later)
{
    ReplacedOpens.emplace_back(number, "The open of " + shownName(audio ? audio : "") + " was replaced by a later open of "
                                           + shownName(later ? later : "") + ".");
}

void QMsQuimerApp::answerReplacedOpens()
{
    // Taken whole first: an observer may open again while it is told.
    for (const auto& [number, text] : std::exchange(ReplacedOpens, {}))
        refuseOpenSession(number, text);
}

void QMsQuimerApp::failOwedOpen(const QMsQuimerRealiseIR_Job& job, const std::string& why)
{
    if (job.OwesOpen && SessionOpen)
        refuseOpenSession(job.OpenNumber, why);
}

void QMsQuimerApp::refuseWaitingOpens(std::optional<int32_t> session, bool reference)
{
    if (session && SessionOpen)
        refuseOpenSession(*session);
    if (reference) {
        ReferenceAudioOpened.clear();
        ReferenceDesignOpened.clear();
        refuseOpenReference(notRunningText(PlayerSlot));
    }
}

void QMsQuimerApp::reportReopen(bool answered, bool opened)
{
    if (!ReopenReport)
        return;
    const PendingReopen report = std::move(*ReopenReport);
    ReopenReport.reset();
    // The session opened again is said to be open only while no later open
    // or close has replaced it: the report's observers may show it later
    // still, and are given what to say once it has been replaced.
    const bool stillOpen = SessionOpen && report.open == SessionOpens;
    std::string text = report.text;
    const std::string withoutReopen = text + ".";
    if (!answered)
        text += "; it ended before " + report.name + " was open again.";
    else if (opened && stillOpen)
        text += "; " + report.resumed;
    else if (opened)
        text += ".";
    else
        text += "; it could not open " + report.name + " again.";
    QMsQuimerAppServiceEndedMsg message{report.program.c_str(), text.c_str(), true};
    if (answered && opened && stillOpen) {
        message.reopened = report.open;
        message.withoutReopen = withoutReopen.c_str();
    }
    notifyObservers(QMsQuimerAppMsg::ServiceEnded, &message);
}

std::string QMsQuimerApp::resumePlayer(bool wasPlaying, bool reopenSession)
{
    SessionInPlayer = false;
    if (SelectedDriver)
        Player->selectDriver(SelectedDriver->interfaceIndex, SelectedDriver->device.c_str(),
                             SelectedDriver->streams.data(), SelectedDriver->channels.data(),
                             int(SelectedDriver->streams.size()));
    // A realisation still to come opens what it realises once it
    // completes: one of the session's design (also of a design left
    // incomplete that is being made again) the session, one of the
    // reference's the reference. What none is to open is opened here.
    const bool sessionRealised = realisationPending(UpdateIR_Session) || realiseDesignAgain();
    std::string resumed;
    if (!sessionRealised && reopenSession && SessionOpen && !SessionAudio.empty() && !ProcessDesignFile.empty()) {
        // Playback ended with the program: the session opens again where it
        // was heard last, as an open with that start step, so the next play
        // starts there also when play returns to the cue start.
        if (wasPlaying)
            CueStart = Position;
        Player->openSession(SessionAudio.c_str(), ProcessDesignFile.c_str(), Position, SessionOpens);
        resumed = shownName(SessionAudio.c_str()) + (wasPlaying ? " is open again at that position." : " is open again.");
    }
    if (!realisationPending(UpdateIR_Reference) && ReferenceOpen && !ReferenceAudioOpened.empty())
        Player->openReference(ReferenceAudioOpened.c_str(), ReferenceDesignOpened.c_str(), ReferenceGain);
    return resumed;
}

void QMsQuimerApp::recoverUtilities()
{
    drainEnded(*Utilities);
    // A realisation writes beside its design, a filter edit in the session's
    // working folder.
    std::set<std::string> folders;
    if (InFlightJob)
        folders.insert(folderOf(InFlightJob->ProcessDesign.c_str()));
    if (!SessionAudio.empty())
        folders.insert(workingFolderOf(SessionAudio.c_str()));
    const ServiceEnd end = endProgramOf(*Utilities, folders);
    const bool inFlight = JobBusy && InFlightJob;
    // Once: a realisation that ends its program again is given up at once.
    const bool retry = inFlight && !InFlightRetried;
    std::string lost = "Nothing was in progress.";
    if (inFlight && !retry)
        lost = dropInFlightRealisation(end);
    replaceProgram(Utilities, UtilitiesSlot, [this, retry, lost, end](bool restarted) {
        std::string reported = lost;
        std::string resumed;
        if (retry && JobBusy && InFlightJob) {
            if (restarted) {
                InFlightRetried = true;
                InFlightJob->invoke(Utilities);
                reported = "The realisation of " + shownName(InFlightJob->RequestedFilter.c_str()) + " was interrupted.";
                resumed = "it makes the realisation again.";
            } else {
                reported = dropInFlightRealisation(end);
            }
        }
        reportEnded(*Utilities, reported, resumed, restarted, UtilitiesSlot, end);
    });
}

std::string QMsQuimerApp::dropInFlightRealisation(ServiceEnd end)
{
    // The job ends here as a completion would end it, without opening
    // anything: the design file was not made. The open that waited on it
    // fails with its own notice first.
    const std::string lost = "The realisation of " + shownName(InFlightJob->RequestedFilter.c_str()) + " was lost.";
    const bool openWaits = SessionOpen && !(InFlightJob->Mode & UpdateIR_Reference);
    const int32_t open = InFlightJob->OpenNumber;
    InFlightJob->deleteCopy();
    InFlightCopy.clear();
    InFlightJob.reset();
    notifyUpdateEnd();
    JobBusy = 0;
    endRealisingAgain();
    if (openWaits)
        refuseOpenSession(open, lost + " " + failureText(*Utilities, end) + ".");
    return lost;
}

// ---------------------------------------------------------------------------
// Requests that no program can serve are answered at once, on the road the
// program's own answer would take.

void QMsQuimerApp::refuseRender(const char* source, const char* destination, const char* message)
{
    QMRenderJobFailedData failure{};
    failure.jobId = 0;
    failure.code = QmsJobFailureCode;
    QmsCopyText(failure.message, message);
    QmsCopyText(failure.sourcePath, source);
    QmsCopyText(failure.destinationPath, destination);
    OsiServiceNotification notification{QmsJobFailed, static_cast<int32_t>(sizeof failure), &failure};
    renderCallback(this, &notification);
}

void QMsQuimerApp::refuseAnalysis(QMAnalyserService* analyser, const char* audio, const char* message)
{
    QMAnalyserJobFailedData failure{};
    failure.jobId = 0;
    failure.code = QmsJobFailureCode;
    QmsCopyText(failure.message, message);
    QmsCopyText(failure.audioPath, audio);
    OsiServiceNotification notification{QmsJobFailed, static_cast<int32_t>(sizeof failure), &failure};
    if (analyser == BatchAnalyser)
        batchAnalysisCallback(this, &notification);
    else
        openAnalysisCallback(this, &notification);
}

void QMsQuimerApp::refusePlayerRequest(int32_t requestId, const std::string& message, int32_t open)
{
    QMPN_Error_Data error{};
    error.requestId = requestId;
    QmsCopyText(error.message, (message.empty() ? notRunningText(PlayerSlot) : message).c_str());
    OsiServiceNotification notification{QMPN_Error, static_cast<int32_t>(sizeof error), &error};
    const std::optional<int32_t> outer = std::exchange(RefusingOpen, open);
    playerCallback(this, &notification);
    RefusingOpen = outer;
}

QMPN_Status_Data QMsQuimerApp::stoppedWithTheSession() const
{
    QMPN_Status_Data status{};
    status.code = QMPS_Stopped_By_Close_Session;
    status.playing = 0;
    status.referenceSelected = ReferenceSelected;
    status.eq = EqOn;
    status.air = AirOn;
    status.compressor = CompressorOn;
    status.roomEQ = RoomEqOn;
    status.solo = Solo;
    status.volume = Volume;
    status.gain = Gain;
    status.position = Position;
    status.gainFactor = 1.0;
    return status;
}

void QMsQuimerApp::refusePlay()
{
    refusePlayerRequest(QMPR_Play);
    // Nothing plays: the stop follows the reason, as it follows a player's
    // own failure to start, so that whoever took the play for begun stands
    // stopped again. The engine says it in the player's place; it is not
    // one of the player's statuses, which are counted for acknowledgement.
    Playing = 0;
    QMPN_Status_Data status = stoppedWithTheSession();
    QMsQuimerAppServiceMsg message{QMPN_Status, &status, 0};
    notifyObservers(QMsQuimerAppMsg::PlayerNotification, &message);
}

void QMsQuimerApp::refuseOpenSession(int32_t open, const std::string& message)
{
    refusePlayerRequest(QMPR_Open_Session, message, open);
    QMPN_Open_Session_Data failed{};
    // The session the player already plays stays open: only the new filter
    // did not come. An open replaced since is no reload of the session.
    failed.filterOnlyReloaded = SessionInPlayer && open == SessionOpens ? 1 : 0;
    OsiServiceNotification notification{QMPN_Open_Session, static_cast<int32_t>(sizeof failed), &failed};
    const std::optional<int32_t> outer = std::exchange(RefusingOpen, open);
    playerCallback(this, &notification);
    RefusingOpen = outer;
}

void QMsQuimerApp::refuseOpenReference(const std::string& message)
{
    refusePlayerRequest(QMPR_Open_Reference, message);
    QMPN_Open_Reference_Data failed{};
    OsiServiceNotification notification{QMPN_Open_Reference, static_cast<int32_t>(sizeof failed), &failed};
    playerCallback(this, &notification);
}

void QMsQuimerApp::failRealisations(const std::string& why)
{
    std::vector<std::string> names;
    std::list<QMsQuimerRealiseIR_Job> jobs = std::move(RealiseIR_Jobs);
    RealiseIR_Jobs.clear();
    for (QMsQuimerRealiseIR_Job& job : jobs) {
        names.push_back(shownName(job.RequestedFilter.c_str()));
        job.deleteCopy();
    }
    if (names.empty())
        return;
    const std::string text = "The realisation of " + listed(names) + " was not made. " + why;
    // An open that waited on one fails with the reason before the report.
    for (const QMsQuimerRealiseIR_Job& job : jobs)
        failOwedOpen(job, "The realisation of " + shownName(job.RequestedFilter.c_str()) + " was not made. " + why);
    QMsQuimerAppServiceEndedMsg message{Utilities ? Utilities->program().c_str() : "QMUtil", text.c_str(), false};
    notifyObservers(QMsQuimerAppMsg::ServiceEnded, &message);
}
