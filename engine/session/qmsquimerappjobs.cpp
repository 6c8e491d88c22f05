// The engine's queue of impulse-response realisation jobs: one job in flight
// at the utilities service, equal waiting jobs merged, and the completion
// that (re)opens the session or the reference in the player.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cofilelock.h"
#include "costructuredfile.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmafilterattimestep.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsservices.h"

void QMsQuimerApp::updateFilterIRs(const char* audio, const char* filter, int option,
                                   UpdateIR_Mode mode, string_ext<char>* designOut)
{
    if (!filter || !*filter)
        return;
    const QMaConstructFileName design(filter, ImpulseResponseFile, FilterRealisationFile);
    if (designOut)
        *designOut = design.c_str();
    if (designOut == &ProcessDesignFile)
        LastSessionRealisation = SessionRealisation{audio ? audio : "", filter, option, mode};
    addRealiseIR_Job(audio, filter, design.c_str(), mode, option, MinimumPhase != 0);
}

bool QMsQuimerApp::designLeftIncomplete() const
{
    if (ProcessDesignFile.empty()
        || !OsiStructuredFile::leftIncomplete(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion,
                                              ProcessDesignFile.c_str()))
        return false;
    // A living writer that is patching it completes it itself.
    OsiFileLock writer;
    return writer.tryLock(ProcessDesignFile.c_str());
}

bool QMsQuimerApp::realiseDesignAgain()
{
    if (RealisingAgain)
        return true;
    if (!LastSessionRealisation || SessionAudio.empty() || realisationPending(UpdateIR_Session)
        || !designLeftIncomplete())
        return false;
    const SessionRealisation last = *LastSessionRealisation;
    updateFilterIRs(last.audio.c_str(), last.filter.c_str(), last.option, last.mode, &ProcessDesignFile);
    RealisingAgain = true;
    return true;
}

void QMsQuimerApp::endRealisingAgain()
{
    if (!RealisingAgain)
        return;
    RealisingAgain = false;
    OsiStructuredFile design(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion);
    const bool made = design.open(ProcessDesignFile.c_str(), false);
    design.close();
    std::string message;
    if (!made)
        message = "The process design \"" + std::string(OsiFileNameFromPath(ProcessDesignFile.c_str()).name().c_str())
                  + "\" was left incomplete and could not be made again";
    const auto held = std::move(HeldRenders);
    HeldRenders.clear();
    for (const auto& [output, format] : held) {
        if (made)
            sendRender(output.c_str(), format);
        else
            refuseRender(SessionAudio.c_str(), output.c_str(), message.c_str());
    }
}

void QMsQuimerApp::addRealiseIR_Job(const char* audio, const char* filter, const char* design,
                                    int mode, int option, bool minimumPhase)
{
    QMsQuimerRealiseIR_Job job(audio, filter, design, mode, option, minimumPhase,
                               [this] { keepServicesAlive(); });
    job.OpenNumber = SessionOpens;
    job.OwesOpen = !(mode & UpdateIR_Reference) && SessionOpens != OpenQueued;
    if (job.OwesOpen)
        OpenQueued = SessionOpens;
    for (QMsQuimerRealiseIR_Job& queued : RealiseIR_Jobs) {
        if (queued.matched(job)) {
            // The waiting job now serves the later open. The open it owed
            // before is served by nobody now: it is answered as replaced,
            // under its own number.
            const bool sameOpen = queued.OpenNumber == job.OpenNumber;
            if (queued.OwesOpen && !sameOpen)
                answerAsReplaced(queued.OpenNumber, queued.Audio.c_str(), job.Audio.c_str());
            queued.update(job);
            queued.OwesOpen = job.OwesOpen || (queued.OwesOpen && sameOpen);
            queued.OpenNumber = job.OpenNumber;
            return;
        }
    }
    RealiseIR_Jobs.push_back(job);
}

bool QMsQuimerApp::realisationPending(UpdateIR_Mode of) const
{
    const bool reference = (of & UpdateIR_Reference) != 0;
    const auto realises = [reference](const QMsQuimerRealiseIR_Job& job) {
        return ((job.Mode & UpdateIR_Reference) != 0) == reference;
    };
    // A job in flight the engine no longer knows realises either.
    if (JobBusy && (!InFlightJob || realises(*InFlightJob)))
        return true;
    return std::any_of(RealiseIR_Jobs.begin(), RealiseIR_Jobs.end(), realises);
}

void QMsQuimerApp::runRealiseIR_Jobs()
{
    while (!JobBusy && !RealiseIR_Jobs.empty()) {
        QMsQuimerRealiseIR_Job job = RealiseIR_Jobs.front();
        RealiseIR_Jobs.pop_front();
        // A job without a path to send would never complete and would hold
        // the queue for good: it ends here, its copy deleted.
        if (job.Audio.empty() || job.Filter.empty() || job.ProcessDesign.empty()) {
            job.deleteCopy();
            failOwedOpen(job, "The open names no audio file or no filter realisation file.");
            continue;
        }
        if (!serviceReady(UtilitiesSlot)) {
            RealiseIR_Jobs.push_front(job);
            // A QMUtil being started in place of one that ended takes the
            // queue once it is in place.
            if (!Starter.starting(UtilitiesSlot))
                failRealisations(notRunningText(UtilitiesSlot));
            return;
        }
        JobBusy = 1;
        InFlightCopy = job.OwnsCopy ? job.Filter : string_ext<char>();
        job.invoke(Utilities);
        InFlightJob = job;
        InFlightRetried = false;
        notifyUpdateBegin();
    }
}

void QMsQuimerApp::backgroundTask()
{
    ++BackgroundDepth;
    answerReplacedOpens();
    forEachClient([](QMsServiceClient& client) { client.deliverNotifications(); });
    // A poll run from inside an observer may stand inside a client's
    // delivery: clients are replaced by the outermost poll only.
    if (BackgroundDepth == 1)
        superviseServices();
    runRealiseIR_Jobs();
    --BackgroundDepth;
}

void QMsQuimerApp::notifyUpdateBegin()
{
    FilterUpdating = 1;
    notifyObservers(QMsQuimerAppMsg::FilterUpdateBegin, nullptr);
}

void QMsQuimerApp::notifyUpdateEnd()
{
    FilterUpdating = 0;
    notifyObservers(QMsQuimerAppMsg::FilterUpdateEnd, nullptr);
}

void QMsQuimerApp::update()
{
    if (SessionAnalysis && SessionAnalysis->realisationFile())
        updateFilterIRs(SessionAudio.c_str(), SessionAnalysis->realisationFile()->fileName().c_str(),
                        0, UpdateIR_TemporaryFilter, &ProcessDesignFile);
}

void QMsQuimerApp::initialiseGain()
{
    if (!SessionAnalysis)
        return;
    const QMaSubAnalysis* root = SessionAnalysis->tree();
    if (root && root->timeSelection())
        Gain = root->timeSelection()->Gain;
}

bool QMsQuimerApp::utilitiesCallback(void* user, void* data)
{
    auto* app = static_cast<QMsQuimerApp*>(user);
    auto* notification = static_cast<OsiServiceNotification*>(data);
    if (!app || !notification)
        return false;
    QMsQuimerAppServiceMsg message{notification->id, notification->payload};
    QMUtilFileUpdatedData update{};
    QMUtilFileUpdateFailedData failed{};
    if (notification->id == QMUN_File_Update_Failed
        && QmsReadRecord(notification->size, notification->payload, failed)) {
        QmsTerminateText(failed.update.path1);
        QmsTerminateText(failed.update.path2);
        QmsTerminateText(failed.update.path3);
        QmsTerminateText(failed.message);
        message.payload = &failed;
        if (failed.update.op == QMUR_Realise_IRs)
            app->completeRealisation(failed.update, failed.message);
    } else if (notification->id == QMUN_File_Updated
        && QmsReadRecord(notification->size, notification->payload, update)) {
        QmsTerminateText(update.path1);
        QmsTerminateText(update.path2);
        QmsTerminateText(update.path3);
        // Handling may wait for a lock while the services' heartbeats are
        // answered, which receives into the transport's buffer: the windows
        // get the copy.
        message.payload = &update;
        if (update.op == QMUR_Realise_IRs)
            app->completeRealisation(update);
        else if (update.op >= QMUR_Split_At_Time && update.op <= QMUR_Update_Complex_Selection)
            app->completeEdit(update);
    }
    app->notifyObservers(QMsQuimerAppMsg::UtilitiesNotification, &message);
    return false;
}

void QMsQuimerApp::notifyWriteFailure(const char* operation, const std::string& text)
{
    QMsQuimerAppWriteFailedMsg message{operation, text.c_str()};
    notifyObservers(QMsQuimerAppMsg::WriteFailed, &message);
}

void QMsQuimerApp::completeRealisation(const QMUtilFileUpdatedData& update, const char* failure)
{
    const int32_t mode = update.value;
    // The open of the session the job served; one completed without a job
    // in flight serves the last.
    const int32_t open = InFlightJob ? InFlightJob->OpenNumber : SessionOpens;
    // Only the copy the engine made for the job in flight is deleted, by the
    // path it stored; the path the service echoes is never trusted for that.
    if (!InFlightCopy.empty()) {
        std::remove(InFlightCopy.c_str());
        InFlightCopy.clear();
    }
    InFlightJob.reset();
    const std::string notWritten = failure ? std::string("The filter's process design could not be written: ") + failure
                                           : std::string();
    if (failure && SessionOpen && (mode & UpdateIR_RealisationGain) && !(mode & UpdateIR_Reference)) {
        // A session being opened is not opened on a design that is not its
        // own: the window's open fails with the reason.
        refuseOpenSession(open, notWritten);
    } else if (failure) {
        // A design on disk that is still whole is the one before the edit:
        // the player keeps playing it, and the window says that the edit is
        // not heard. Of one left incomplete the service's message says so.
        OsiStructuredFile before(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion);
        const bool stays = before.open(update.path3, false);
        before.close();
        notifyWriteFailure("Filter", stays ? notWritten + "\nWhat plays is the design as it was before." : notWritten);
    } else if (Player) {
        if (mode & UpdateIR_Reference) {
            // As the session's below: a player being started opens the
            // reference once it is in place; without a player the open
            // fails at once.
            ReferenceAudioOpened = update.path1;
            ReferenceDesignOpened = update.path3;
            if (playerBeingReplaced()) {
                leaveOpenForNewPlayer(QMPR_Open_Reference, update.path1);
            } else if (serviceReady(PlayerSlot)) {
                Player->openReference(update.path1, update.path3, ReferenceGain);
            } else {
                ReferenceAudioOpened.clear();
                ReferenceDesignOpened.clear();
                refuseOpenReference(notRunningText(PlayerSlot));
            }
            if (ReferenceAnalysis && ReferenceFilterAtStep) {
                ReferenceFilterAtStep->release();
                ReferenceFilterAtStep->initialise(ReferenceAnalysis->tree());
            }
        } else if (SessionOpen) {
            // A session closed while its job ran is not opened again. A
            // player that is not running answers the open as failed; one
            // being started in place of one that ended (also one whose end
            // the next poll is to find) opens the session once it is in
            // place.
            if (playerBeingReplaced())
                leaveOpenForNewPlayer(QMPR_Open_Session, update.path1, open);
            else if (serviceReady(PlayerSlot))
                Player->openSession(update.path1, update.path3, Position, open);
            else
                refuseOpenSession(open);
            if (SessionAnalysis && SessionFilterAtStep) {
                SessionFilterAtStep->release();
                SessionFilterAtStep->initialise(SessionAnalysis->tree());
            }
        }
    }
    if (mode & UpdateIR_RealisationGain) {
        if (RealisationFile)
            gain(RealisationFile->outerGain());
    } else {
        initialiseGain();
    }
    notifyUpdateEnd();
    JobBusy = 0;
    if (!(mode & UpdateIR_Reference))
        endRealisingAgain();
}

void QMsQuimerApp::completeEdit(const QMUtilFileUpdatedData& update)
{
    if (!SessionAnalysis)
        return;
    SessionAnalysis->restoreFromTemporaryFilter(update.path2);
    SessionAnalysis->modified(true);
    SelectedAnalysis = SessionAnalysis->findSubAnalysis(SelectedTimeStep, true);
    Settings.select(SelectedAnalysis);
    if (TargetTimeStep >= 0) {
        TargetAnalysis = SessionAnalysis->findSubAnalysis(TargetTimeStep, true);
    } else {
        TargetTimeStep = -1;
        TargetAnalysis = nullptr;
    }
    if (UpdateDepth == 0 && SessionAnalysis->realisationFile())
        updateFilterIRs(SessionAudio.c_str(), SessionAnalysis->realisationFile()->fileName().c_str(),
                        0, UpdateIR_TemporaryFilter, &ProcessDesignFile);
}
