// The engine's analysed sessions: opening a session with its filter, the
// selection the editing operations act on, the reference's realisation, the
// batch analysis requests, the time text and the session dump.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "qmadocument.h"
#include "qmafilterattimestep.h"
#include "qmaframework.h"
#include "qmapass1.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsquimerapp.h"

// ---------------------------------------------------------------------------
// Opening the session and its filter

bool QMsQuimerApp::open(const char* audio, const char* filter, int start)
{
    // SessionOpens is counted before the null checks, so a refused open still takes a new open
    // number; the session's refused opens compare their number with SessionOpens to tell the
    // latest open from a replaced one.
    LastOpenedSession = 1;
    ++SessionOpens;
    if (!audio || !SessionAnalysis)
        return false;
    LastOpenedAudio = audio;
    LastOpenedFilter = filter ? filter : "";
    SessionAudio = audio;
    // A negative start leaves the cue untouched; zero or more becomes the cue start and is cued
    // before the session is opened.
    if (start >= 0) {
        CueStart = start;
        cue(start, true);
    }
    // The overload fills the analysis, the filter at step and the accessor, using the open
    // analyser; its bool is stored as 1 or 0 in SessionOpen.
    SessionOpen = open(audio, filter, SessionAnalysis, SessionFilterAtStep, SessionAccessor,
                       OpenAnalyser)
        ? 1
        : 0;
    if (!SessionOpen)
        return false;
    // The new session starts with the complex selection cleared, step -1 selected and no target.
    selectRoot();
    // The session's impulse responses are queued only when the analysis has a realisation file;
    // ProcessDesignFile is handed in by address with the session mode.
    if (const QMaFilterRealisationFile* realisation = SessionAnalysis->realisationFile())
        updateFilterIRs(audio, realisation->fileName().c_str(), 0, UpdateIR_Session,
                        &ProcessDesignFile);
    // A reference that is already open is queued again, so its realisation follows the new
    // session.
    if (ReferenceOpen)
        requeueReference();
    return true;
}

// Does nothing without a reference realisation. Otherwise it reapplies the stored offset, takes
// the gain from the realisation's outer gain and queues a reference update with no design file
// pointer.
void QMsQuimerApp::requeueReference()
{
    const QMaFilterRealisationFile* realisation =
        ReferenceAnalysis ? ReferenceAnalysis->realisationFile() : nullptr;
    if (!realisation)
        return;
    referenceOffset(ReferenceOffset, true);
    ReferenceGain = realisation->outerGain();
    updateFilterIRs(ReferenceAnalysis->sourceFileName().c_str(), realisation->fileName().c_str(), 0,
                    UpdateIR_Reference, nullptr);
}

void QMsQuimerApp::updateReference(int offset)
{
    // The offset is stored only when the reference is open and realised; otherwise the call
    // changes nothing.
    if (!ReferenceOpen || !ReferenceAnalysis || !ReferenceAnalysis->realisationFile())
        return;
    ReferenceOffset = offset;
    requeueReference();
}

bool QMsQuimerApp::openFilter(const char* filter)
{
    if (!filter || !SessionAnalysis)
        return false;
    const bool ok = SessionAnalysis->openFilter(filter);
    // The tree was replaced whichever way the read went.
    selectRoot();
    if (ok) {
        // The filter-at-step object is released before it is initialised from the newly read tree.
        if (SessionFilterAtStep) {
            SessionFilterAtStep->release();
            SessionFilterAtStep->initialise(SessionAnalysis->tree());
        }
        if (const QMaFilterRealisationFile* realisation = SessionAnalysis->realisationFile())
            updateFilterIRs(SessionAudio.c_str(), realisation->fileName().c_str(), 0,
                            UpdateIR_Session, &ProcessDesignFile);
    }
    return ok;
}

void QMsQuimerApp::closeFilter()
{
    if (!SessionAnalysis)
        return;
    selectRoot();
    SessionAnalysis->closeFilter();
    // The old tree is gone: select its replacement's root.
    selectRoot();
    if (SessionFilterAtStep) {
        SessionFilterAtStep->release();
        SessionFilterAtStep->initialise(SessionAnalysis->tree());
    }
}

bool QMsQuimerApp::exportAsReference(const char* path) const
{
    // The export is made for the selected time step; without a session it is false.
    return SessionAnalysis && SessionAnalysis->exportAsReference(path, SelectedTimeStep);
}

bool QMsQuimerApp::playableSession() const
{
    return SessionAnalysis && SessionAnalysis->isPlayable();
}

bool QMsQuimerApp::playableReference() const
{
    // Both analyses must exist and the reference must be opened before the session is asked
    // whether it can play against it.
    return SessionAnalysis && ReferenceAnalysis && ReferenceAnalysis->opened()
        && SessionAnalysis->isPlayable(ReferenceAnalysis);
}

bool QMsQuimerApp::modified() const
{
    return SessionAnalysis && SessionAnalysis->modified();
}

void QMsQuimerApp::notifyModified() const
{
    // The method is const, but it marks the analysis it points to as modified.
    if (SessionAnalysis)
        SessionAnalysis->modified(true);
}

void QMsQuimerApp::clearModified() const
{
    if (SessionAnalysis)
        SessionAnalysis->modified(false);
}

bool QMsQuimerApp::analyze(const char* audio)
{
    if (!audio || !BatchAnalyser)
        return false;
    // When the batch slot is not ready, the refusal goes through refuseAnalysis. The batch
    // callback then sees an ordinary job failure carrying the reason, and the call returns false.
    if (!serviceReady(BatchSlot)) {
        refuseAnalysis(BatchAnalyser, audio, notRunningText(BatchSlot).c_str());
        return false;
    }
    BatchAnalyser->analyse(audio);
    return true;
}

// ---------------------------------------------------------------------------
// Selection

void QMsQuimerApp::resetSelection()
{
    // Only the pointers are cleared; SelectedTimeStep and TargetTimeStep keep their values.
    SelectedAnalysis = nullptr;
    Settings.select(nullptr);
    ComplexSelection = nullptr;
    TargetAnalysis = nullptr;
}

void QMsQuimerApp::selectAnalysis(QMaSubAnalysis* node)
{
    SelectedAnalysis = node;
    Settings.select(node);
}

void QMsQuimerApp::selectRoot()
{
    // The complex selection belonged to the tree that is being left.
    ComplexSelection = nullptr;
    // Step -1 is looked up like any other step, through findSubAnalysis with true.
    selectedTimeStep(-1);
    selectTargetAnalysis(-1);
}

QMaSubAnalysis* QMsQuimerApp::selectedTimeStep(int step)
{
    // Without a session, the selection and the target are both cleared and both steps become -1.
    if (!SessionAnalysis) {
        SelectedTimeStep = -1;
        TargetTimeStep = -1;
        TargetAnalysis = nullptr;
        selectAnalysis(nullptr);
        return nullptr;
    }
    SelectedTimeStep = step;
    selectAnalysis(SessionAnalysis->findSubAnalysis(step, true));
    return SelectedAnalysis;
}

QMaSubAnalysis* QMsQuimerApp::selectTargetAnalysis(int step)
{
    // A negative step, or no session, clears the target and returns null.
    if (step < 0 || !SessionAnalysis) {
        TargetTimeStep = -1;
        TargetAnalysis = nullptr;
        return nullptr;
    }
    TargetTimeStep = step;
    TargetAnalysis = SessionAnalysis->findSubAnalysis(step, true);
    return TargetAnalysis;
}

QMaSubAnalysis* QMsQuimerApp::findAnalysis(int id) const
{
    // Looked up by id, without the true flag that the step lookups pass.
    return SessionAnalysis ? SessionAnalysis->findSubAnalysis(id) : nullptr;
}

void QMsQuimerApp::updateSelectedAnalyses(void** removed, int count)
{
    // removed holds the addresses of the analyses being removed, and they are compared by address.
    // Each reset happens at most once, even when the same address appears twice. The notifications
    // are sent after the loop, so observers see both resets already done.
    if (!removed || count < 1)
        return;
    bool selectionReset = false;
    bool targetCleared = false;
    for (int i = 0; i < count; ++i) {
        if (!selectionReset && SelectedAnalysis && removed[i] == SelectedAnalysis) {
            selectionReset = true;
            SelectedTimeStep = -1;
            selectAnalysis(SessionAnalysis ? SessionAnalysis->findSubAnalysis(-1, true) : nullptr);
        }
        if (!targetCleared && TargetAnalysis && removed[i] == TargetAnalysis) {
            targetCleared = true;
            TargetTimeStep = -1;
            TargetAnalysis = nullptr;
        }
    }
    if (selectionReset)
        notifyObservers(QMsQuimerAppMsg::SelectedAnalysisReset, nullptr);
    if (targetCleared)
        notifyObservers(QMsQuimerAppMsg::TargetAnalysisReset, nullptr);
}

// ---------------------------------------------------------------------------
// Time text and dump

void QMsQuimerApp::timeOfStep(int step, int samplesPerTimeStep, double samplingFrequency, int& minutes,
                              int& seconds, int& hundredths)
{
    // The product is taken in 64 bits so a large step cannot overflow int. Example: step 441 with
    // 1000 samples per step at 44100 Hz gives 441000 samples, which is 1000 hundredths, or 0
    // minutes, 10 seconds, 0 hundredths; floor rounds a partial hundredth down.
    const double samples = double(int64_t(step) * samplesPerTimeStep);
    const int64_t total = int64_t(std::floor(samples * 100.0 / samplingFrequency));
    minutes = static_cast<int>(total / 6000);
    seconds = static_cast<int>(total / 100 % 60);
    hundredths = static_cast<int>(total % 100);
}

bool QMsQuimerApp::time(string_ext<char>& text, int step, int& minutes, int& seconds,
                        int& hundredths, const char* prefix, const char* suffix) const
{
    // The session accessor is preferred as the framework source, and the realisation file is used
    // when there is no accessor.
    const QMaCommonFramework* source = SessionAccessor
        ? static_cast<const QMaCommonFramework*>(SessionAccessor)
        : RealisationFile;
    const QMaAnalysisFramework* framework = source ? source->analysisFramework() : nullptr;
    // An unknown time sets all three values to -1, empties the text and counts as a change.
    if (!SessionOpen || !framework || framework->samplingFrequency() <= 0.0) {
        minutes = seconds = hundredths = -1;
        text.clear();
        return true;
    }
    int m = 0, s = 0, h = 0;
    timeOfStep(step, framework->samplesPerTimeStep(), framework->samplingFrequency(), m, s, h);
    // The values passed in act as the last time shown; an unchanged time returns false and leaves
    // the text as it was.
    if (m == minutes && s == seconds && h == hundredths)
        return false;
    char buffer[128];
    // %3d pads the minutes to three columns, so 10 seconds reads "  0:10:00" between the prefix
    // and the suffix.
    std::snprintf(buffer, sizeof buffer, "%s%3d:%02d:%02d%s", prefix ? prefix : "", m, s, h,
                  suffix ? suffix : "");
    text = buffer;
    minutes = m;
    seconds = s;
    hundredths = h;
    return true;
}

bool QMsQuimerApp::time(string_ext<char>& text, int& minutes, int& seconds, int& hundredths,
                        const char* prefix, const char* suffix) const
{
    if (!SessionAccessor)
        return false;
    // The current play position is formatted.
    return time(text, Position, minutes, seconds, hundredths, prefix, suffix);
}

void QMsQuimerApp::dump() const
{
    // Without a source file name there is no target to write beside, so nothing is dumped.
    if (!SessionAnalysis || SessionAnalysis->sourceFileName().empty())
        return;
    // Written into a writer's temporary beside the target and renamed over
    // it once complete, so that an interrupted dump never leaves half a file
    // and a killed program's goes with the next writer in the folder.
    const string_ext<char> target = OsiFittedPath((SessionAnalysis->sourceFileName() + ".txt").c_str());
    OsiWriterTemporary temporary;
    if (!temporary.createFile(target.c_str()))
        return;
    bool ok = false;
    {
        OsiFileStream out;
        if (out.open(temporary.path().c_str(), "w")) {
            int indent = 0;
            SessionAnalysis->dump(out, indent, "SessionAnalysisFile");
            ok = !out.error();
            // close() is called before && ok, so the stream is closed even after a write error,
            // and both must succeed.
            ok = out.close() && ok;
        }
    }
    // keep() is called only once the rename has succeeded.
    if (ok && std::rename(temporary.path().c_str(), target.c_str()) == 0)
        temporary.keep();
}
