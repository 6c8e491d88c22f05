// The engine's playback and rendering control: opening a file pair for
// playback, the transport, the settings sent to the player, rendering, and
// the player's, render service's and analysis services' notifications.
#include <cstddef>
#include <cstring>


#include "copath.h"
#include "qmadocument.h"
#include "qmapass1.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsconvertmp3.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsservices.h"
#include "qmsworkingfolder.h"

namespace {

// The player's statuses are acknowledged this many at once.
constexpr int32_t StatusesPerAcknowledgement = 10;

// The message sent to the observers when a render onto the source is refused.
constexpr const char* RenderOntoSourceMessage = "Can't render onto the source";

// A player's notification as the windows read it: an aligned copy of a
// record of its id's size.
union PlayerRecord {
    QMPN_Open_Session_Data open;
    QMPN_Open_Reference_Data reference;
    QMPN_Status_Data status;
    QMPN_Query_Drivers_Record driver;
    QMPN_Query_Channels_Record channel;
    QmsIntRecord mark;
    QMPN_Error_Data error;
};

// The size in bytes of the record a player's notification id carries; 0
// for an id that carries none the windows know.
int32_t playerRecordSize(int32_t id)
{
    switch (id) {
    case QMPN_Open_Session:
        return int32_t(sizeof(QMPN_Open_Session_Data));
    case QMPN_Open_Reference:
        return int32_t(sizeof(QMPN_Open_Reference_Data));
    case QMPN_Status:
        return int32_t(sizeof(QMPN_Status_Data));
    case QMPN_Query_Drivers_Data:
        return int32_t(sizeof(QMPN_Query_Drivers_Record));
    case QMPN_Query_Channels_Data:
        return int32_t(sizeof(QMPN_Query_Channels_Record));
    case QMPN_Query_Drivers_Begin:
    case QMPN_Query_Drivers_End:
    case QMPN_Query_Channels_Begin:
    case QMPN_Query_Channels_End:
        return int32_t(sizeof(QmsIntRecord));
    case QMPN_Error:
        return int32_t(sizeof(QMPN_Error_Data));
    default:
        return 0;
    }
}

// Copies a player's notification into record when its size is its id's;
// false (nothing for the windows) otherwise. Texts are ended within their
// fields, save the error's, whose last byte is its device mark and which is
// read up to its field's end.
bool readPlayerRecord(const OsiServiceNotification& notification, PlayerRecord& record)
{
    const int32_t size = playerRecordSize(notification.id);
    if (size == 0 || notification.size != size || !notification.payload)
        return false;
    std::memcpy(&record, notification.payload, size_t(size));
    if (notification.id == QMPN_Query_Drivers_Data)
        QmsTerminateText(record.driver.device);
    else if (notification.id == QMPN_Query_Channels_Data)
        QmsTerminateText(record.channel.label);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Opening and closing

bool QMsQuimerApp::openPlayer(const char* audio, const char* filter, int start)
{
    // Every open replaces the one before, also one that fails here.
    ++SessionOpens;
    if (!audio || !filter || !Player) {
        SessionOpen = 0;
        letGoOfPlayerFolders();
        return false;
    }
    // The working folder the session plays from stays held while it is
    // open, using the realisation, its stamp and the design made from it:
    // another open's clean-up leaves them. So does, for an MP3's converted
    // AIFF, the folder that keeps the AIFF's stamp: a cancelled conversion
    // of the same MP3 leaves the AIFF played.
    const QMaConstructFileName design(filter, ImpulseResponseFile, FilterRealisationFile);
    PlayerFolder = QMsWorkingFolder::holding(audio, OsiFolderOf(filter).c_str(),
                                             {filter, QMaSourceStamp::besideMade(filter), design.c_str()});
    PlayerStampFolder = QMsConvertMp3::holdingStampOf(audio);
    if (start >= 0) {
        CueStart = start;
        cue(start, true);
    }
    SelectedTimeStep = -1;
    SelectedAnalysis = SessionAnalysis ? SessionAnalysis->findSubAnalysis(-1, true) : nullptr;
    Settings.select(SelectedAnalysis);
    TargetTimeStep = -1;
    TargetAnalysis = nullptr;

    if (RealisationFile)
        RealisationFile->removeReference();
    RealisationFile = new QMaFilterRealisationFile(filter);
    SessionInPlayer = false;
    if (!RealisationFile->read()) {
        SessionOpen = 0;
        letGoOfPlayerFolders();
        return false;
    }
    gain(RealisationFile->outerGain());
    updateFilterIRs(audio, filter, 0, UpdateIR_RealisationGain, &ProcessDesignFile);
    SessionAudio = audio;
    SessionOpen = 1;
    return true;
}

bool QMsQuimerApp::closePlayer()
{
    if (RealisationFile)
        RealisationFile->removeReference();
    RealisationFile = nullptr;
    letGoOfPlayerFolders();
    SessionOpen = 0;
    SessionInPlayer = false;
    SessionAudio.clear();
    return SessionOpen != 0;
}

void QMsQuimerApp::letGoOfPlayerFolders()
{
    PlayerFolder.reset();
    PlayerStampFolder.reset();
}

bool QMsQuimerApp::openReference(const char* audio, const char* filter, int offset)
{
    LastOpenedSession = 0;
    if (!audio || !ReferenceAnalysis) {
        ReferenceOpen = 0;
        return false;
    }
    LastOpenedAudio = audio;
    LastOpenedFilter = filter ? filter : "";
    ReferenceOpen = open(audio, filter, ReferenceAnalysis, ReferenceFilterAtStep, ReferenceAccessor,
                         OpenAnalyser)
        ? 1
        : 0;
    if (!ReferenceOpen)
        return false;
    if (const QMaFilterRealisationFile* realisation = ReferenceAnalysis->realisationFile()) {
        referenceOffset(offset, true);
        ReferenceGain = realisation->outerGain();
        updateFilterIRs(ReferenceAnalysis->sourceFileName().c_str(), realisation->fileName().c_str(),
                        0, UpdateIR_Reference, nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transport

void QMsQuimerApp::sendSettings()
{
    if (Player && Playing)
        Player->settings(EqOn, ReferenceSelected, AirOn, CompressorOn, RoomEqOn, Solo, Volume, Gain);
}

void QMsQuimerApp::sendPlay(int cueStart, void* window)
{
    Player->play(EqOn, ReferenceSelected, AirOn, CompressorOn, RoomEqOn, Solo, Volume, Gain, cueStart,
                 LoopEnd, ReferenceOffset, window);
}

void QMsQuimerApp::play(void* window)
{
    if (!Player)
        return;
    if (!serviceReady(PlayerSlot)) {
        refusePlay();
        return;
    }
    if (!Playing && ReturnToCueStart)
        Position = CueStart;
    sendPlay(Position, window);
    PlayUnanswered = true;
}

void QMsQuimerApp::stop()
{
    if (Player)
        Player->stop();
}

void QMsQuimerApp::cue(int step, bool restart)
{
    if (step < 0)
        return;
    Position = step;
    if (Playing) {
        if (restart && Player)
            sendPlay(step, nullptr);
    } else {
        CueStart = step;
    }
    syncAccessor();
}

void QMsQuimerApp::loopTimeStep(int step, bool apply)
{
    LoopEnd = CueStart >= step || Position >= step ? -1 : step;
    if (Playing && apply && Player)
        Player->setLoop(LoopEnd);
}

void QMsQuimerApp::referenceOffset(int offset, bool apply)
{
    ReferenceOffset = offset;
    if (Playing && apply && Player)
        sendPlay(Position, nullptr);
    syncAccessor();
}

void QMsQuimerApp::syncAccessor()
{
    if (ReferenceSelected) {
        if (ReferenceAccessor)
            ReferenceAccessor->timeStep(Position - ReferenceOffset);
    } else if (SessionAccessor) {
        SessionAccessor->timeStep(Position);
    }
}

// ---------------------------------------------------------------------------
// Settings

bool QMsQuimerApp::volume(double value)
{
    if (value == Volume)
        return false;
    Volume = value;
    sendSettings();
    return true;
}

bool QMsQuimerApp::gain(double value)
{
    bool changed = false;
    QMaTimeSelection* selection = SelectedAnalysis ? SelectedAnalysis->timeSelection() : nullptr;
    if (selection) {
        changed = selection->gain(value);
        if (!SelectedAnalysis->parent()) {
            // The root's gain is the outer gain, applied in playback.
            Gain = value;
        } else {
            realiseEdit();
        }
    } else {
        if (!RealisationFile)
            return false;
        changed = value != Gain;
        Gain = value;
    }
    sendSettings();
    return changed;
}

void QMsQuimerApp::updateSettings()
{
    sendSettings();
}

void QMsQuimerApp::queryDrivers(int interfaceIndex) const
{
    if (Player)
        Player->queryDrivers(interfaceIndex);
}

void QMsQuimerApp::queryChannels(int interfaceIndex, const char* device) const
{
    if (Player)
        Player->queryChannels(interfaceIndex, device);
}

void QMsQuimerApp::selectDriver(int interfaceIndex, const char* device, const int* streams,
                                const int* channels, int count)
{
    if (!Player)
        return;
    if (!serviceReady(PlayerSlot))
        refusePlayerRequest(QMPR_Select_Driver);
    Player->selectDriver(interfaceIndex, device, streams, channels, count);
    // Kept for a new QMPlayer should this one end; what the client does not
    // send is not kept either.
    if (device && streams && channels && count >= 1 && count <= QMPlayerSelectDriverRequest::MaxChannels)
        SelectedDriver = DriverSelection{interfaceIndex, device, std::vector<int>(streams, streams + count),
                                         std::vector<int>(channels, channels + count)};
}

// ---------------------------------------------------------------------------
// Rendering

void QMsQuimerApp::render(const char* output, int format)
{
    if (!output || !Render)
        return;
    if (!SessionAudio.empty() && OsiSameFile(output, SessionAudio.c_str())) {
        // Rendering reads the source while it writes the output: the source
        // would be destroyed. The refusal reaches the windows as a failed job.
        refuseRender(SessionAudio.c_str(), output, RenderOntoSourceMessage);
        return;
    }
    if (!serviceReady(RenderSlot)) {
        refuseRender(SessionAudio.c_str(), output, notRunningText(RenderSlot).c_str());
        return;
    }
    // A design a killed writer left incomplete is made again first; the
    // render goes out when it is there.
    if (realiseDesignAgain()) {
        HeldRenders.emplace_back(output, format);
        return;
    }
    sendRender(output, format);
}

void QMsQuimerApp::sendRender(const char* output, int format)
{
    if (Render)
        Render->render(SessionAudio.c_str(), ProcessDesignFile.c_str(), output, format, EqOn, AirOn,
                       CompressorOn, RoomEqOn, Solo, -1, Gain);
}

// ---------------------------------------------------------------------------
// Notifications

bool QMsQuimerApp::playerCallback(void* user, void* data)
{
    auto* app = static_cast<QMsQuimerApp*>(user);
    auto* notification = static_cast<OsiServiceNotification*>(data);
    if (!app || !notification)
        return false;
    // A record of another size than its id's (only a misbehaving program
    // sends one) is refused: the windows read each record through its type,
    // so it would be read past its end, or as the rest of an earlier one.
    // They get an aligned copy, since a record may lie at any offset of its
    // packet.
    PlayerRecord record;
    if (!readPlayerRecord(*notification, record))
        return false;
    QMsQuimerAppServiceMsg message{notification->id, &record, app->answeredOpen(notification->id, &record)};
    if (notification->id == QMPN_Open_Session) {
        const QMPN_Open_Session_Data& opened = record.open;
        // A reload of the design alone carries no step count: the position stays.
        if (!opened.filterOnlyReloaded && app->Position > opened.numberOfTimeSteps)
            app->Position = 0;
        // The player holds the session once it has opened its last open;
        // an open replaced since holds what is no longer the session.
        app->SessionInPlayer = app->SessionInPlayer || (opened.ok != 0 && message.open == app->SessionOpens);
        app->syncAccessor();
    } else if (notification->id == QMPN_Status) {
        QMPN_Status_Data& status = record.status;
        app->Playing = status.playing ? 1 : 0;
        app->PlayUnanswered = false;
        app->Position = status.position;
        if (status.code == QMPS_Ended && app->ReturnToCueStart) {
            app->Position = app->CueStart;
            status.position = app->CueStart;
        }
        // The player stops sending positions while more than nine statuses
        // wait for acknowledgement: every tenth is acknowledged.
        if (app->StatusCount++ >= StatusesPerAcknowledgement - 1) {
            if (app->Player)
                app->Player->acknowledgeStatus(app->StatusCount);
            app->StatusCount = 0;
        }
        app->syncAccessor();
    }
    app->notifyObservers(QMsQuimerAppMsg::PlayerNotification, &message);
    // The report of a player's end waits for the answer to the open that
    // opens the session again, not for another open's.
    if (notification->id == QMPN_Open_Session && app->ReopenReport && message.open == app->ReopenReport->open)
        app->reportReopen(true, record.open.ok != 0);
    return false;
}

int32_t QMsQuimerApp::answeredOpen(int32_t id, const void* record) const
{
    const bool error = id == QMPN_Error
        && static_cast<const QMPN_Error_Data*>(record)->requestId == QMPR_Open_Session;
    if (id != QMPN_Open_Session && !error)
        return 0;
    if (RefusingOpen)
        return *RefusingOpen;
    if (!Player)
        return SessionOpens;
    // The player answers in order: an answer settled the oldest open it
    // owed; its reason comes before it, while that open is still owed. A
    // design switch refused while playing is told after its answer.
    if (error)
        for (const QMPlayerService::OwedOpen& owed : Player->owedOpens())
            if (owed.request == QMPR_Open_Session)
                return owed.number;
    return Player->lastAnswered(QMPR_Open_Session);
}

bool QMsQuimerApp::renderCallback(void* user, void* data)
{
    auto* app = static_cast<QMsQuimerApp*>(user);
    auto* notification = static_cast<OsiServiceNotification*>(data);
    if (!app || !notification)
        return false;
    QMsQuimerAppJobMsg message{notification->id, -1, false, notification->payload};
    app->notifyObservers(QMsQuimerAppMsg::RenderNotification, &message);
    if (message.kill && app->Render)
        app->Render->kill(message.jobId);
    return false;
}

void QMsQuimerApp::handleAnalysisNotification(QMAnalyserService* service, int32_t mode, void* data)
{
    auto* notification = static_cast<OsiServiceNotification*>(data);
    QMsQuimerAppAnalysisMsg message{mode, notification->id, -1, false, notification->payload};
    notifyObservers(QMsQuimerAppMsg::AnalysisNotification, &message);
    if (message.kill && service)
        service->kill(message.jobId);
}

bool QMsQuimerApp::batchAnalysisCallback(void* user, void* data)
{
    auto* app = static_cast<QMsQuimerApp*>(user);
    if (app && data)
        app->handleAnalysisNotification(app->BatchAnalyser, 2, data);
    return false;
}

bool QMsQuimerApp::openAnalysisCallback(void* user, void* data)
{
    auto* app = static_cast<QMsQuimerApp*>(user);
    if (app && data)
        app->handleAnalysisNotification(app->OpenAnalyser, app->LastOpenedSession ? 0 : 1, data);
    return false;
}
