/*
 * Builds, starts and tears down the session engine, and carries its shared open and close of an
 * analysis document. The constructor stores the library folder and calls start, which loads the
 * module, makes the service clients and, unless player-only, the analysis objects and both
 * analyser clients, then links each client's notification chain to the engine's callback for it.
 * The destructor undoes this in an order that matters: documents are closed while the player
 * client still exists, since close tells the player. open always closes the document first, then
 * on success initialises the accessor and filter-at-step from it and holds its working folder.
 * When the open fails, open can instead ask an analyser for the missing analysis.
 */
#include "qmsquimerapp.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <sys/stat.h>

#include "cofilelock.h"
#include "coheld.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmafilterattimestep.h"
#include "qmapass1.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsflatrealisation.h"
#include "qmsloadmodule.h"
#include "qmsprotocol.h"
#include "qmsservices.h"
#include "qmsworkingfolder.h"

namespace {

// A null client (the analysers of a player-only engine) is skipped. The callback is unlinked after
// the close and before the delete, so it is no longer chained to the freed client's notifications.
// The pointer is nulled so later checks such as isValid see the slot as empty.
template <class T>
void deleteClient(T*& client, OsiCallbackInstance& callback)
{
    if (!client)
        return;
    client->close(5000);
    callback.unlink();
    delete client;
    client = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

QMsQuimerApp::QMsQuimerApp(const char* folder, bool playerOnly)
    : UndoRedo(&QMsQuimerApp::undoRedoCallback, this), Settings(this),
      BatchCallback(&QMsQuimerApp::batchAnalysisCallback, this),
      OpenCallback(&QMsQuimerApp::openAnalysisCallback, this),
      PlayerCallback(&QMsQuimerApp::playerCallback, this),
      RenderCallback(&QMsQuimerApp::renderCallback, this),
      UtilitiesCallback(&QMsQuimerApp::utilitiesCallback, this), LibraryFolder(folder)
{
    start(playerOnly);
}

// The callbacks are bound to the new object, not to the copied one; start is not called, so
// isValid answers false.
QMsQuimerApp::QMsQuimerApp(const QMsQuimerApp&)
    : OsiReferenceCount(), UndoRedo(&QMsQuimerApp::undoRedoCallback, this), Settings(this),
      BatchCallback(&QMsQuimerApp::batchAnalysisCallback, this),
      OpenCallback(&QMsQuimerApp::openAnalysisCallback, this),
      PlayerCallback(&QMsQuimerApp::playerCallback, this),
      RenderCallback(&QMsQuimerApp::renderCallback, this),
      UtilitiesCallback(&QMsQuimerApp::utilitiesCallback, this)
{
}

// Clients are made before any link, because each callback joins the notification chain of the
// client made for it.
void QMsQuimerApp::start(bool playerOnly)
{
    const char* folder = LibraryFolder.c_str();
    loadModule(folder);
    Player = makeClient<QMPlayerService>(PlayerSlot);
    Render = makeClient<QMRenderService>(RenderSlot);
    Utilities = makeClient<QMUtilitiesService>(UtilitiesSlot);
    if (!playerOnly) {
        SessionAnalysis = new QMaAnalysisFile();
        ReferenceAnalysis = new QMaAnalysisFile();
        SessionAccessor = new QMaSpectrumByTimeStepAccessor();
        ReferenceAccessor = new QMaSpectrumByTimeStepAccessor();
        SessionFilterAtStep = new QMaFilterAtTimeStep();
        ReferenceFilterAtStep = new QMaFilterAtTimeStep();
        BatchAnalyser = makeClient<QMAnalyserService>(BatchSlot);
        OpenAnalyser = makeClient<QMAnalyserService>(OpenSlot);
    }
    // In a player-only engine both analysers stay null, so only the player, render and utilities
    // callbacks are linked.
    if (BatchAnalyser)
        BatchCallback.link(BatchAnalyser->notificationChain());
    if (OpenAnalyser)
        OpenCallback.link(OpenAnalyser->notificationChain());
    PlayerCallback.link(Player->notificationChain());
    RenderCallback.link(Render->notificationChain());
    UtilitiesCallback.link(Utilities->notificationChain());
}

QMsQuimerApp::~QMsQuimerApp()
{
    // The undo history is closed before the documents it records are closed and released.
    UndoRedo.close();
    SessionOpen = 0;
    // close calls Player->closeSession and closeReference, so both documents must be closed before
    // deleteClient below deletes the player.
    close(SessionAnalysis, SessionFilterAtStep, SessionAccessor);
    ReferenceOpen = 0;
    close(ReferenceAnalysis, ReferenceFilterAtStep, ReferenceAccessor);

    OsiReleaseCounted(SessionAnalysis);
    OsiReleaseCounted(ReferenceAnalysis);
    OsiReleaseCounted(SessionAccessor);
    OsiReleaseCounted(ReferenceAccessor);
    OsiReleaseCounted(SessionFilterAtStep);
    OsiReleaseCounted(ReferenceFilterAtStep);
    OsiReleaseCounted(RealisationFile);

    deleteClient(BatchAnalyser, BatchCallback);
    deleteClient(OpenAnalyser, OpenCallback);
    deleteClient(Player, PlayerCallback);
    deleteClient(Render, RenderCallback);
    deleteClient(Utilities, UtilitiesCallback);

    // Queued jobs are dropped unsent; their copies, and the copy of a job
    // whose completion never came, are the engine's own files.
    for (QMsQuimerRealiseIR_Job& job : RealiseIR_Jobs)
        job.deleteCopy();
    RealiseIR_Jobs.clear();
    // A failed removal is not checked.
    if (!InFlightCopy.empty())
        std::remove(InFlightCopy.c_str());
}

bool QMsQuimerApp::loadModule(const char* folder)
{
    return QmsLoadModule(folder);
}

bool QMsQuimerApp::isValid() const
{
    // Any missing client or object makes this false, so a player-only engine is never valid.
    return Player && Render && Utilities && SessionAnalysis && ReferenceAnalysis && SessionAccessor
        && ReferenceAccessor && SessionFilterAtStep && ReferenceFilterAtStep && BatchAnalyser
        && OpenAnalyser;
}

void QMsQuimerApp::keepServicesAlive()
{
    // Only clients that exist are visited; the analysers of a player-only engine are skipped.
    forEachClient([](QMsServiceClient& client) { client.keepAlive(); });
}

void QMsQuimerApp::notifyObservers(int32_t kind, void* data) const
{
    QMsQuimerAppMsg message{kind, data};
    // message lives on this stack frame, so observers must not keep its address.
    MessageCallbacks.notify(&message);
}

// ---------------------------------------------------------------------------
// Brackets and locks

void QMsQuimerApp::beginUpdate()
{
    ++UpdateDepth;
}

void QMsQuimerApp::endUpdate()
{
    // Only the outermost end calls update: begin, begin, end leaves depth 1 and does nothing; the
    // next end reaches 0 and calls update once.
    --UpdateDepth;
    if (UpdateDepth == 0)
        update();
}

void QMsQuimerApp::beginSend() const
{
    if (BatchAnalyser)
        BatchAnalyser->beginSend();
    if (OpenAnalyser)
        OpenAnalyser->beginSend();
}

void QMsQuimerApp::endSend() const
{
    if (BatchAnalyser)
        BatchAnalyser->endSend();
    if (OpenAnalyser)
        OpenAnalyser->endSend();
}

bool QMsQuimerApp::checkLocks(const char* audio, const char* filter, bool clear) const
{
    // A null or empty audio path never has locks.
    if (!audio || !*audio)
        return false;
    const char* given = filter ? filter : "";
    // The pair counts as current when the open, non-new session's filter name equals the given
    // one. With no such session, it counts only when no filter is given.
    const bool current = SessionAnalysis && !SessionAnalysis->isNew()
        ? SessionAnalysis->filterFileName() == given
        : *given == 0;
    // While FilterUpdating is set for the session's own audio and filter, the answer is false
    // without looking at any file.
    if (FilterUpdating && current && SessionAudio == audio)
        return false;

    const QMaConstructFileName folder(audio, WorkingFolder, SourceFile);
    string_ext<char> filterName = given;
    // With no filter given, the null-filter file named from the audio in its working folder is
    // checked instead.
    if (filterName.empty())
        filterName = QMaConstructFileName(audio, NullFilterFile, SourceFile, folder).c_str();
    const QMaConstructFileName realisation(filterName.c_str(), FilterRealisationFile, FilterFile, folder);
    const QMaConstructFileName design(filterName.c_str(), ImpulseResponseFile, FilterFile, folder);

    // Only stale lock files go: a living holder's lock stays, so the file it
    // reads or writes is never opened by another meanwhile.
    bool found = false;
    // Both the realisation and the design are checked. found is true if either has a lock, and
    // with clear each lock found is cleared.
    for (const char* name : {realisation.c_str(), design.c_str()}) {
        if (OsiFileLock::isLock(name)) {
            found = true;
            if (clear)
                OsiFileLock::clearLock(name);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// Shared open and close of a document

void QMsQuimerApp::analyseLater(QMAnalyserService* analyser, const char* audio)
{
    // Any analyser other than the batch one is taken as the open slot's.
    const ServiceSlot slot = analyser == BatchAnalyser ? BatchSlot : OpenSlot;
    if (serviceReady(slot))
        analyser->analyse(audio);
    else
        refuseAnalysis(analyser, audio, notRunningText(slot).c_str());
}

bool QMsQuimerApp::open(const char* audio, const char* filter, QMaAnalysisFile* document,
                        QMaFilterAtTimeStep* filterAtStep, QMaSpectrumByTimeStepAccessor* accessor,
                        QMAnalyserService* analyser)
{
    // A null filter is allowed and is passed to the document as an empty name.
    if (!audio || !document || !filterAtStep || !accessor)
        return false;
    // The earlier document is closed even if this open then fails, so its folder hold, selection
    // and player session are already gone.
    close(document, filterAtStep, accessor);
    // An outdated analysis that the open finds goes with what was made from
    // it only where no other hold of its working folder uses it (another
    // window, or the reference, playing the take before); where the folder
    // cannot be held, nothing is known of its uses and the files stay.
    bool opened = false;
    {
        // The braces keep the RemovalUnlessUsed object alive only around the document's own open
        // call.
        const QMsWorkingFolder::RemovalUnlessUsed removal(*document, audio);
        opened = document->open(audio, QMsAnalysisFrameOrder, QMsAnalysisTimeStep, QMsAnalysisBaseFrequency,
                                QMsAnalysisBandsPerOctave, filter ? filter : "");
    }
    if (opened) {
        accessor->initialise(document->firstPass(), nullptr);
        filterAtStep->initialise(document->tree());
        // Only the session and reference documents get a hold. The list names every intermediate
        // file of the audio, the realisation file when there is one, and the filter when one was
        // given.
        if (std::unique_ptr<QMsWorkingFolder>* held = heldFolderOf(document)) {
            // The analysis with all made from it, and the filter opened with
            // its realisation, are the session's while it is open.
            const char* folder = document->workingFolder().c_str();
            std::vector<string_ext<char>> uses = QMaAnalysisFile::intermediateFiles(audio, folder);
            if (document->realisationFile())
                uses.push_back(document->realisationFile()->fileName());
            if (filter && *filter)
                uses.emplace_back(filter);
            *held = QMsWorkingFolder::holding(audio, folder, uses);
        }
        return true;
    }
    // Analysis is requested only when an analyser is given and testOpen accepts the audio; either
    // way the open answers false.
    if (analyser && document->testOpen(audio))
        analyseLater(analyser, audio);
    return false;
}

std::unique_ptr<QMsWorkingFolder>* QMsQuimerApp::heldFolderOf(const QMaAnalysisFile* document)
{
    if (document == SessionAnalysis)
        return &SessionFolder;
    return document == ReferenceAnalysis ? &ReferenceFolder : nullptr;
}

bool QMsQuimerApp::close(QMaAnalysisFile* document, QMaFilterAtTimeStep* filterAtStep,
                         QMaSpectrumByTimeStepAccessor* accessor)
{
    // Any null argument leaves everything as it was and answers false.
    if (!document || !filterAtStep || !accessor)
        return false;
    document->close();
    filterAtStep->release();
    accessor->release();
    if (std::unique_ptr<QMsWorkingFolder>* held = heldFolderOf(document))
        held->reset();
    // Closing the session also clears the selection and closes the player's session. Closing the
    // reference closes the player's reference only while a player exists.
    if (document == SessionAnalysis) {
        resetSelection();
        if (Player)
            Player->closeSession();
    } else if (document == ReferenceAnalysis && Player) {
        Player->closeReference();
    }
    return true;
}
