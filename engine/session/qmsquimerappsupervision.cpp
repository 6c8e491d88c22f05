// The engine's watch over its service programs: a program that ends while
// the engine runs (it crashed or was killed) is noticed at the next poll, its
// jobs end as failed on the road of its own notifications, the observers are
// told what was lost, and a new program takes its place with what the old one
// held: the player its driver and session at the last position, the
// utilities the realisation in flight (once).
#include <chrono>
#include <cstring>
#include <string>

#include "copath.h"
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
    return std::string("The ") + work + (names.size() > 1 ? "s" : "") + " of " + listed(names)
        + (names.size() > 1 ? " were" : " was") + " lost.";
}

// The failure text the jobs of an ended program carry.
std::string failureText(const QMsServiceClient& client)
{
    return client.program() + " stopped unexpectedly";
}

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

void QMsQuimerApp::superviseServices()
{
    auto ended = [this](QMsServiceClient* client, ServiceSlot slot) {
        return client && !Restarts[slot].abandoned && client->programEnded();
    };
    if (ended(BatchAnalyser, BatchSlot))
        recoverJobs(BatchAnalyser, BatchCallback, BatchSlot, "analysis", false);
    if (ended(OpenAnalyser, OpenSlot))
        recoverJobs(OpenAnalyser, OpenCallback, OpenSlot, "analysis", false);
    if (ended(Player, PlayerSlot))
        recoverPlayer();
    if (ended(Render, RenderSlot))
        recoverJobs(Render, RenderCallback, RenderSlot, "recording", true);
    if (ended(Utilities, UtilitiesSlot))
        recoverUtilities();
}

void QMsQuimerApp::drainEnded(QMsServiceClient& client)
{
    for (int turn = 0; turn < DrainTurns && client.isConnected(); ++turn)
        client.deliverNotifications();
    client.deliverNotifications();
}

template <class Client>
bool QMsQuimerApp::restartClient(Client*& client, OsiCallbackInstance& callback, ServiceSlot slot)
{
    ServiceRestarts& restarts = Restarts[slot];
    const int64_t now = nowMs();
    if (now - restarts.windowStartMs > RestartWindowMs) {
        restarts.windowStartMs = now;
        restarts.count = 0;
    }
    if (restarts.count >= RestartsPerWindow) {
        // A program that keeps ending would otherwise be started, and its
        // end reported, at every poll.
        restarts.abandoned = true;
        return false;
    }
    ++restarts.count;
    callback.unlink();
    delete client;
    client = new Client(LibraryFolder.c_str());
    callback.link(client->notificationChain());
    return client->isConnected();
}

void QMsQuimerApp::reportEnded(const QMsServiceClient& client, const std::string& lost, const std::string& resumed,
                               bool restarted, ServiceSlot slot)
{
    const std::string& program = client.program();
    std::string text = program + " stopped unexpectedly. " + lost + " ";
    if (restarted)
        text += "A new " + program + " has been started" + (resumed.empty() ? "." : "; " + resumed);
    else if (Restarts[slot].abandoned)
        text += program + " has stopped too often and was not started again.";
    else
        text += "A new " + program + " could not be started.";
    QMsQuimerAppServiceEndedMsg message{program.c_str(), text.c_str(), restarted};
    notifyObservers(QMsQuimerAppMsg::ServiceEnded, &message);
}

template <class Client>
void QMsQuimerApp::recoverJobs(Client*& client, OsiCallbackInstance& callback, ServiceSlot slot, const char* work,
                               bool byDestination)
{
    drainEnded(*client);
    const std::string lost = lostJobs(*client, work, byDestination);
    client->endJobsAsFailed(failureText(*client).c_str());
    client->deliverNotifications();
    const bool restarted = restartClient(client, callback, slot);
    reportEnded(*client, lost, {}, restarted, slot);
}

void QMsQuimerApp::recoverPlayer()
{
    drainEnded(*Player);
    std::string lost = "Nothing was playing.";
    const bool wasPlaying = Playing != 0;
    if (wasPlaying) {
        // The session closed with the program: a stop that keeps the
        // position, so the session opens again where it was heard last.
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
        Player->holdRecord(QMPN_Status, status);
        Player->deliverNotifications();
        lost = "Playback of " + shownName(SessionAudio.c_str()) + " stopped" + atPosition(*this) + ".";
    }
    const bool restarted = restartClient(Player, PlayerCallback, PlayerSlot);
    StatusCount = 0;
    std::string resumed;
    if (restarted) {
        if (SelectedDriver)
            Player->selectDriver(SelectedDriver->interfaceIndex, SelectedDriver->device.c_str(),
                                 SelectedDriver->streams.data(), SelectedDriver->channels.data(),
                                 int(SelectedDriver->streams.size()));
        // A realisation still to come opens the session (or the reference)
        // itself when it completes.
        if (!realisationPending() && !realiseDesignAgain()) {
            if (SessionOpen && !SessionAudio.empty() && !ProcessDesignFile.empty()) {
                // Playback ended with the program: the session opens again
                // where it was heard last, as an open with that start step,
                // so the next play starts there also when play returns to
                // the cue start.
                if (wasPlaying)
                    CueStart = Position;
                Player->openSession(SessionAudio.c_str(), ProcessDesignFile.c_str(), Position);
                resumed = shownName(SessionAudio.c_str())
                    + (wasPlaying ? " is open again at that position." : " is open again.");
            }
            if (ReferenceOpen && !ReferenceAudioOpened.empty())
                Player->openReference(ReferenceAudioOpened.c_str(), ReferenceDesignOpened.c_str(),
                                      ReferenceGain);
        }
    }
    reportEnded(*Player, lost, resumed, restarted, PlayerSlot);
}

void QMsQuimerApp::recoverUtilities()
{
    drainEnded(*Utilities);
    const bool inFlight = JobBusy && InFlightJob;
    const bool retry = inFlight && !InFlightRetried;
    const bool restarted = restartClient(Utilities, UtilitiesCallback, UtilitiesSlot);
    std::string lost = "Nothing was in progress.";
    std::string resumed;
    if (inFlight) {
        const std::string name = shownName(InFlightJob->RequestedFilter.c_str());
        if (retry && restarted) {
            // Once: a realisation that ends its program again is given up.
            InFlightRetried = true;
            InFlightJob->invoke(Utilities);
            lost = "The realisation of " + name + " was interrupted.";
            resumed = "it makes the realisation again.";
        } else {
            // The job ends here as a completion would end it, without
            // opening anything: the design file was not made.
            InFlightJob->deleteCopy();
            InFlightCopy.clear();
            InFlightJob.reset();
            notifyUpdateEnd();
            JobBusy = 0;
            endRealisingAgain();
            lost = "The realisation of " + name + " was lost.";
        }
    }
    reportEnded(*Utilities, lost, resumed, restarted, UtilitiesSlot);
}
