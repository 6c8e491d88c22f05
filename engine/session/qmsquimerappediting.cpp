// The engine's editing of the session's filter: values and switches of the
// selected time selection, new filters, EQ sections, loudness matching, the
// automatic designs, dynamic-range points, complex selections, the time
// structure, and the replay of undo records. Every edit ends by queueing a
// realisation of the session's filter (one for a whole update bracket).
#include <cmath>
#include <cstring>

#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmadynamics.h"
#include "qmaframework.h"
#include "qmanotes.h"
#include "qmarecords.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsautoeq.h"
#include "qmsquimerapp.h"

namespace {

// Section magnitudes at or below this (-150 dB) count as a stop: the band is
// lowered by StopAttenuation_dB instead of by the logarithm of almost zero.
constexpr double MinimumMagnitude = 3.162277660168379e-08;
constexpr double StopAttenuation_dB = 200.0;
// 20 / ln 10: decibels of a natural logarithm of a magnitude.
constexpr double DecibelsPerNeper = 8.685889638065037;

} // namespace

// Every edit in this file ends here rather than calling update() directly. While UpdateDepth is
// above zero the call does nothing, so edits made inside an update bracket do not each trigger a
// realisation.
void QMsQuimerApp::realiseEdit()
{
    if (UpdateDepth == 0)
        update();
}

// ---------------------------------------------------------------------------
// Values

bool QMsQuimerApp::air(double value)
{
    // The result is whatever Settings.air reports. This setter does not call realiseEdit itself.
    return Settings.air(value);
}

double QMsQuimerApp::air() const
{
    const QMaTimeSelection* selection = SelectedAnalysis ? SelectedAnalysis->timeSelection() : nullptr;
    if (!selection)
        return 0.0;
    double total = selection->Air;
    double gain = 0.0;
    selection->addParentParameters(total, gain);
    return total;
}

// ---------------------------------------------------------------------------
// Filters

QMaSubAnalysis* QMsQuimerApp::editedNode(bool onComplexSelection) const
{
    // Either pointer may be null. Every caller checks the result before using it.
    return onComplexSelection ? ComplexSelection : SelectedAnalysis;
}

void QMsQuimerApp::newFilter(QMsNewFilterType type, bool keepGain, bool keepAir,
                             bool onComplexSelection, const char* spectrumName)
{
    if (onComplexSelection) {
        if (!ComplexSelection)
            return;
        // A single new filter cuts the tree back to its root, taking the
        // complex selection with it.
        QMaSubAnalysis* node = ComplexSelection;
        // The extra reference keeps the node alive through newFilter, so that its parent can still
        // be read afterwards. If removeReference reports true, or the node no longer has a parent,
        // the borrowed pointer is dropped so it is never used again.
        node->addReference();
        node->newFilter(type, keepGain, keepAir, spectrumName, nullptr);
        const bool detached = !node->parent();
        if (node->removeReference() || detached)
            ComplexSelection = nullptr;
        realiseEdit();
        return;
    }
    if (!SelectedAnalysis)
        return;
    // The steps and the target are saved before the edit and reapplied after it, because newFilter
    // can reshape the tree beneath the current selection.
    int targetStep = TargetTimeStep;
    int selectedStep = SelectedTimeStep;
    QMaSubAnalysis* target = TargetAnalysis;
    // The target is held for the same reason as the complex selection above: it must survive
    // newFilter until the saved step is reapplied.
    if (target)
        target->addReference();
    // For a single new filter the borrowed complex selection is forgotten before the call. This
    // follows the rule stated above that a single new filter cuts the tree back to its root.
    if (type == SingleNewFilter)
        ComplexSelection = nullptr;
    SelectedAnalysis->newFilter(type, keepGain, keepAir, spectrumName, target);
    const QMaSubAnalysis* root = SessionAnalysis ? SessionAnalysis->tree() : nullptr;
    // If the session tree has no sub-analyses left after the edit, both saved steps become -1
    // instead of pointing at steps that no longer exist.
    if (!root || root->subAnalyses().empty()) {
        targetStep = -1;
        selectedStep = -1;
    }
    if (target)
        target->removeReference();
    selectTargetAnalysis(targetStep);
    selectedTimeStep(selectedStep);
    realiseEdit();
}

void QMsQuimerApp::adjustFilter(const char* spectrumName, const QMaGenericFilterSection* section,
                                bool invert, bool onComplexSelection)
{
    QMaSubAnalysis* node = editedNode(onComplexSelection);
    if (!spectrumName || !section || !node)
        return;
    // beginFilterChange opens a bracket that endFilterChange must close. No path between the two
    // returns early, so the bracket is closed even when the curve or record is missing.
    QMaAverageSpectrum* curve = node->beginFilterChange();
    const QMaAnalysisFramework* framework = node->analysisFramework();
    const int index = framework ? framework->spectrumIndex(spectrumName, false) : -1;
    QMaSpectrumRecord* record = curve && index >= 0 ? curve->SpectrumBuffers[index] : nullptr;
    if (record) {
        // Each band's level in dB has the section's response in dB added to it. Example: a
        // magnitude of 0.5 gives ln 0.5 × 8.6859 ≈ −6.02 dB, and 2.0 gives about +6.02 dB. A
        // magnitude of 1e-9 is below MinimumMagnitude, so it lowers the band by 200 dB.
        for (int band = 0; band < framework->numberOfBands(); ++band) {
            double frequency = 0.0;
            double level = 0.0;
            // Bands for which band_dB reports failure are left as they are.
            if (!record->band_dB(band, frequency, level))
                continue;
            const double magnitude = section->magnitude(frequency, invert);
            level += magnitude > MinimumMagnitude ? std::log(magnitude) * DecibelsPerNeper
                                                  : -StopAttenuation_dB;
            record->bandMagnitude_dB(band, level);
        }
    }
    node->endFilterChange(FilterChanged);
    realiseEdit();
}

void QMsQuimerApp::matchLoudness(double first, double second)
{
    if (!SessionAnalysis || !SelectedAnalysis || !SelectedAnalysis->timeSelection())
        return;
    // When a target analysis is chosen, loudness is matched within the session's own file;
    // otherwise it is matched against the reference file. Either way, a null file ends the call.
    QMaAnalysisFile* other = TargetAnalysis ? SessionAnalysis : ReferenceAnalysis;
    if (!other)
        return;
    const double g =
        SessionAnalysis->loudnessMatchGain(first, second, SelectedTimeStep, TargetTimeStep, other);
    // The gain is applied inside a filter-change bracket and closed with GainChanged rather than
    // FilterChanged.
    SelectedAnalysis->beginFilterChange();
    gain(g);
    SelectedAnalysis->endFilterChange(GainChanged);
}

// ---------------------------------------------------------------------------
// Automatic designs

void QMsQuimerApp::sensQ(const char* spectrumName, double limit1, double limit2,
                         double smoothingWidth, double knotSpacing, bool onComplexSelection,
                         bool useAverage)
{
    QMaSubAnalysis* node = editedNode(onComplexSelection);
    if (!spectrumName || !node)
        return;
    OsiFindOptimumAverageFilter design;
    if (QMaAverageSpectrum* curve = node->beginFilterChange()) {
        // useAverage picks the node's average spectrum, otherwise its peak spectrum, as the
        // measurement the smoothing design works from. The design runs only if a curve is
        // returned, but the bracket is always closed.
        const QMaAverageSpectrum* source = useAverage ? node->averageSpectrum() : node->peakSpectrum();
        design.designSmoothingFilter(curve, source, spectrumName, smoothingWidth, knotSpacing, limit1,
                                     limit2);
    }
    node->endFilterChange(FilterChanged);
    realiseEdit();
}

void QMsQuimerApp::sensMatch(const char* spectrumName, double limit1, double limit2,
                             double smoothingWidth, double knotSpacing, bool useAverage)
{
    // Without a chosen target analysis, the match falls back to the root of the reference file. If
    // neither exists the call does nothing.
    QMaSubAnalysis* target = TargetAnalysis;
    if (!target && ReferenceAnalysis)
        target = ReferenceAnalysis->tree();
    if (!spectrumName || !SelectedAnalysis || !target)
        return;
    // The target's filtered spectra are brought up to date before one is read, so the design sees
    // the target's current filter.
    target->updateFilteredSpectrums(false);
    const QMaAverageSpectrum* targetSpectrum =
        useAverage ? target->filteredAverageSpectrum() : target->filteredPeakSpectrum();
    // Checked before the filter-change bracket opens, so that no bracket is
    // left open when there is nothing to match.
    if (!targetSpectrum)
        return;
    const QMaAverageSpectrum* source =
        useAverage ? SelectedAnalysis->averageSpectrum() : SelectedAnalysis->peakSpectrum();
    // This design always edits the selected analysis; unlike its neighbours it has no
    // complex-selection option.
    OsiFindOptimumAverageFilter design;
    if (QMaAverageSpectrum* curve = SelectedAnalysis->beginFilterChange())
        design.designMatchingFilter(curve, source, targetSpectrum, spectrumName, smoothingWidth,
                                    knotSpacing, limit1, limit2);
    SelectedAnalysis->endFilterChange(FilterChanged);
    realiseEdit();
}

void QMsQuimerApp::sensNull(const char* spectrumName, double limit1, double limit2, double width,
                            bool onComplexSelection)
{
    QMaSubAnalysis* node = editedNode(onComplexSelection);
    if (!spectrumName || !node)
        return;
    OsiFindOptimumAverageFilter design;
    // The null design takes no measured spectrum, only the two limits and the width.
    if (QMaAverageSpectrum* curve = node->beginFilterChange())
        design.nullFilter(curve, spectrumName, limit1, limit2, width);
    node->endFilterChange(FilterChanged);
    realiseEdit();
}

// ---------------------------------------------------------------------------
// Dynamics

namespace {

QMsDynamicRangeCharacteristic* dynamicsOf(const QMaSubAnalysis* node)
{
    const QMaTimeSelection* selection = node ? node->timeSelection() : nullptr;
    return selection ? selection->dynamicRangeCharacteristic() : nullptr;
}

} // namespace

bool QMsQuimerApp::addDynamicRangeControlPoint(QMsDynamicRangeControlPt& point, double input,
                                               double output, double third)
{
    QMsDynamicRangeCharacteristic* curve = dynamicsOf(SelectedAnalysis);
    // A non-null curve implies SelectedAnalysis is non-null, so the later doFilterChange call is
    // reached only with a valid node. The change is announced only when newPt succeeds.
    if (!curve || !curve->newPt(point, input, output, third))
        return false;
    SelectedAnalysis->doFilterChange(DynamicsChanged);
    realiseEdit();
    return true;
}

bool QMsQuimerApp::adjustDynamicRangeControlPoint(QMsDynamicRangeControlPt& point, double input,
                                                  double output, double third)
{
    QMsDynamicRangeCharacteristic* curve = dynamicsOf(SelectedAnalysis);
    // Same pattern as adding: a failed changePt leaves the filter unannounced and returns false.
    if (!curve || !curve->changePt(point, input, output, third))
        return false;
    SelectedAnalysis->doFilterChange(DynamicsChanged);
    realiseEdit();
    return true;
}

bool QMsQuimerApp::removeDynamicRangeControlPoint(double input)
{
    QMsDynamicRangeCharacteristic* curve = dynamicsOf(SelectedAnalysis);
    // The point is found by its input value alone. A failed deletePt returns false with no change
    // notice.
    if (!curve || !curve->deletePt(input))
        return false;
    SelectedAnalysis->doFilterChange(DynamicsChanged);
    realiseEdit();
    return true;
}

// ---------------------------------------------------------------------------
// Complex selections

int QMsQuimerApp::createComplexSelection(const char* spectrumName, double beginFrequency,
                                         double endFrequency, double beginPower, double endPower)
{
    if (!SelectedAnalysis)
        return -1;
    // The node's call takes the begin frequency and begin power before the end values, unlike this
    // method's own parameter order. Whatever id comes back, the filter is still realised.
    const int id = SelectedAnalysis->createComplexSelection(spectrumName, beginFrequency, beginPower,
                                                            endFrequency, endPower);
    realiseEdit();
    return id;
}

bool QMsQuimerApp::adjustComplexSelection(int id, const char* spectrumName, double beginFrequency,
                                          double endFrequency, double beginPower, double endPower)
{
    if (!SelectedAnalysis)
        return false;
    // The argument order is swapped in the same way as for creation. The filter is realised even
    // when the adjustment reports failure.
    const bool ok = SelectedAnalysis->adjustComplexSelection(id, spectrumName, beginFrequency,
                                                             beginPower, endFrequency, endPower);
    realiseEdit();
    return ok;
}

bool QMsQuimerApp::removeComplexSelection(int id, const char* spectrumName)
{
    if (!SelectedAnalysis)
        return false;
    // The removed node may be the one borrowed as the complex selection,
    // whatever name it was chosen under.
    const bool borrowed = ComplexSelection && ComplexSelection->Id == id;
    const bool ok = SelectedAnalysis->removeComplexSelection(id);
    if (ok && borrowed)
        ComplexSelection = nullptr;
    // The spectrum's recorded choice is reset only when it names the id just removed.
    // deselectComplexSelection also clears the borrowed pointer.
    if (ok && spectrumName && selectedComplexSelection(spectrumName) == id)
        deselectComplexSelection(spectrumName);
    realiseEdit();
    return ok;
}

void QMsQuimerApp::selectComplexSelection(const char* spectrumName, int id)
{
    // A null name is ignored. Otherwise the id is recorded under that spectrum name, replacing any
    // earlier one.
    if (spectrumName)
        ComplexSelections[spectrumName] = id;
}

int QMsQuimerApp::selectedComplexSelection(const char* spectrumName) const
{
    // Returns −1 for a null name, for a name never recorded, and for a name that has been
    // deselected.
    if (!spectrumName)
        return -1;
    const auto found = ComplexSelections.find(spectrumName);
    return found == ComplexSelections.end() ? -1 : found->second;
}

void QMsQuimerApp::deselectComplexSelection(const char* spectrumName)
{
    // The entry is set to −1 rather than erased. The borrowed pointer is cleared even when the
    // name is null.
    if (spectrumName)
        ComplexSelections[spectrumName] = -1;
    ComplexSelection = nullptr;
}

void QMsQuimerApp::clearComplexSelection()
{
    ComplexSelection = nullptr;
}

QMaTimeSelection* QMsQuimerApp::lookUpComplexSelection(int id, QMaSubAnalysis* base)
{
    // Every lookup replaces the borrowed ComplexSelection. It is kept only if the found node is a
    // complex selection whose direct parent is base; otherwise it ends up null along with the
    // result.
    ComplexSelection = base ? base->findSubAnalysis(id) : nullptr;
    if (ComplexSelection && ComplexSelection->isComplexSelection()
        && ComplexSelection->parent() == base)
        return ComplexSelection->timeSelection();
    ComplexSelection = nullptr;
    return nullptr;
}

QMaTimeSelection* QMsQuimerApp::selectedComplexTimeSelection(const char* spectrumName)
{
    // A negative recorded id, which includes the −1 left by deselection, returns null without a
    // lookup. A null return here therefore leaves the borrowed pointer unchanged.
    const int id = selectedComplexSelection(spectrumName);
    if (id < 0)
        return nullptr;
    return lookUpComplexSelection(id, SelectedAnalysis);
}

QMaTimeSelection* QMsQuimerApp::findComplexSelection(int id, bool fromSelected)
{
    // Lookups start either from the selected analysis or from the root of the session tree.
    QMaSubAnalysis* base = fromSelected ? SelectedAnalysis
                                        : (SessionAnalysis ? SessionAnalysis->tree() : nullptr);
    return lookUpComplexSelection(id, base);
}

// ---------------------------------------------------------------------------
// Time structure

bool QMsQuimerApp::reshape(bool (QMaAnalysisFile::*edit)(int, void**, int*), int step)
{
    if (!SessionAnalysis)
        return false;
    // The complex selection is held across the tree call: a node the tree
    // takes out is destroyed inside the call unless someone else holds it.
    QMaSubAnalysis* held = ComplexSelection;
    if (held)
        held->addReference();
    // removed has room for two pointers; the tree call fills it and sets count.
    // updateSelectedAnalyses is handed both, so the selections can move off nodes the call took
    // out.
    void* removed[2] = {nullptr, nullptr};
    int count = 0;
    const bool ok = (SessionAnalysis->*edit)(step, removed, &count);
    updateSelectedAnalyses(removed, count);
    // If the held node was released by the tree call, or left without a parent, the borrowed
    // pointer is cleared and observers are told with ComplexSelectionReleased.
    if (held) {
        const bool detached = !held->parent();
        if (held->removeReference() || detached) {
            ComplexSelection = nullptr;
            notifyObservers(QMsQuimerAppMsg::ComplexSelectionReleased, nullptr);
        }
    }
    realiseEdit();
    return ok;
}

bool QMsQuimerApp::splitAtTime(int step)
{
    // Splitting and merging share reshape, so both keep the complex selection alive across the
    // tree edit.
    return reshape(&QMaAnalysisFile::splitAtTime, step);
}

bool QMsQuimerApp::mergeAtTime(int step)
{
    return reshape(&QMaAnalysisFile::mergeAtTime, step);
}

bool QMsQuimerApp::splitMove(int fromStep, int toStep)
{
    if (!SessionAnalysis)
        return false;
    // Unlike reshape, this edit neither holds the complex selection nor reports removed nodes.
    const bool ok = SessionAnalysis->splitMove(fromStep, toStep);
    realiseEdit();
    return ok;
}

// ---------------------------------------------------------------------------
// Undo replay

void QMsQuimerApp::undoRedoCallback(OsiStructuredFile& file, int op, const QMsUndoRedoState& state,
                                    void* header, int headerSize, bool undoAvailable,
                                    bool redoAvailable, void* payload, int payloadSize, void* user)
{
    // user carries the engine. A null user makes the callback a no-op.
    auto* app = static_cast<QMsQuimerApp*>(user);
    if (!app)
        return;
    if (op == UndoNotKept) {
        // Nothing is replayed: the window hears what could not be kept.
        if (payload && payloadSize > 0)
            app->notifyWriteFailure("Undo", std::string(static_cast<const char*>(payload), std::size_t(payloadSize)));
        return;
    }
    // Observers hear the replay twice: first with the second field true, before the selection is
    // restored and the record replayed, and then again after message.before is set false.
    QMsQuimerAppUndoRedoMsg message{op,          true,        state,        header,     headerSize,
                                    undoAvailable, redoAvailable, payload, payloadSize};
    app->notifyObservers(QMsQuimerAppMsg::UndoRedoReplay, &message);
    app->restoreSelection(state);
    app->replay(file, op, state, payload, payloadSize);
    message.before = false;
    app->notifyObservers(QMsQuimerAppMsg::UndoRedoReplay, &message);
}

void QMsQuimerApp::restoreSelection(const QMsUndoRedoState& state)
{
    // The selected time step is restored before the target.
    selectedTimeStep(state.selectedTimeStep);
    selectTargetAnalysis(state.selectedTargetTimeStep);
}

void QMsQuimerApp::completeCurve(QMaTimeSelection* selection, QMaFilterPlanChanged changed)
{
    QMaAverageSpectrum* curve = selection->filter();
    const QMaSubAnalysis* owner = selection->owner();
    // Nothing happens while a filter-change bracket on the selection is still open, or when the
    // curve or owner is missing. Otherwise the curve is finalised against the owner's average
    // spectrum, the owner is marked dirty and its filtered spectra are refreshed.
    if (selection->FilterChangeDepth != 0 || !curve || !owner)
        return;
    curve->finaliseSpectrumResult(1, owner->averageSpectrum());
    owner->markAsDirty(changed);
    owner->updateFilteredSpectrums(false);
}

void QMsQuimerApp::readFilterCurve(OsiStructuredFile& file, QMaTimeSelection* selection)
{
    // The depth is raised for the read and lowered before completeCurve, which would otherwise
    // return at once. If a bracket was already open when replay began, completeCurve still returns
    // without finalising.
    ++selection->FilterChangeDepth;
    if (QMaAverageSpectrum* curve = selection->filter())
        curve->read(file);
    --selection->FilterChangeDepth;
    completeCurve(selection, AllChanged);
}

namespace {

bool payloadDouble(const void* payload, int size, double& value)
{
    // Only a payload of exactly sizeof(double) bytes is accepted (eight on common platforms).
    // memcpy reads it without assuming the buffer is aligned for a double.
    if (!payload || size != static_cast<int>(sizeof value))
        return false;
    std::memcpy(&value, payload, sizeof value);
    return true;
}

bool payloadSwitch(const void* payload, int size, bool& on)
{
    // Only the first byte is read, and extra bytes are ignored: any nonzero value means on, and an
    // empty payload is rejected.
    if (!payload || size < 1)
        return false;
    on = *static_cast<const uint8_t*>(payload) != 0;
    return true;
}

} // namespace

void QMsQuimerApp::replay(OsiStructuredFile& file, int op, const QMsUndoRedoState& state,
                          void* payload, int payloadSize)
{
    // The selection is taken once, before any case runs. The subtree case alone re-selects
    // afterwards.
    QMaTimeSelection* selection = SelectedAnalysis ? SelectedAnalysis->timeSelection() : nullptr;
    double value = 0.0;
    bool on = false;
    switch (op) {
    case UndoSubAnalysis:
        if (SessionAnalysis && SessionAnalysis->tree()) {
            // The tree is replaced node by node: nothing borrowed from it
            // may be kept across the read.
            selectRoot();
            SessionAnalysis->tree()->read(file, true, nullptr, true);
            restoreSelection(state);
            realiseEdit();
        }
        break;
    case UndoSpectrum:
        if (selection) {
            readFilterCurve(file, selection);
            realiseEdit();
        }
        break;
    case UndoDynamics:
        if (selection) {
            if (QMsDynamicRangeCharacteristic* curve = selection->dynamicRangeCharacteristic())
                curve->read(file);
            completeCurve(selection, DynamicsChanged);
            realiseEdit();
        }
        break;
    case UndoGain:
        // Gain and air go through the engine's setters. The three switches below go straight to
        // Settings, and none of these cases calls realiseEdit here.
        if (payloadDouble(payload, payloadSize, value))
            gain(value);
        break;
    case UndoAir:
        if (payloadDouble(payload, payloadSize, value))
            air(value);
        break;
    case UndoFilterEnabled:
        if (payloadSwitch(payload, payloadSize, on))
            Settings.filterOn(on);
        break;
    case UndoAirEnabled:
        if (payloadSwitch(payload, payloadSize, on))
            Settings.airOn(on);
        break;
    case UndoDynamicsEnabled:
        if (payloadSwitch(payload, payloadSize, on))
            Settings.compressorOn(on);
        break;
    case UndoComplexSelectionSpectrum:
        replayComplexSelectionCurve(file, state);
        break;
    default:
        // The availability notice and the owner's own records carry
        // nothing the engine replays.
        break;
    }
}

void QMsQuimerApp::replayComplexSelectionCurve(OsiStructuredFile& file, const QMsUndoRedoState& state)
{
    // The record names its node by id. A node that is missing or has no parent ends the replay
    // with nothing read.
    QMaSubAnalysis* node = findAnalysis(state.selectedComplexSelectionId);
    QMaSubAnalysis* parent = node ? node->parent() : nullptr;
    if (!parent)
        return;
    // The parent becomes the selection first: the curve belongs to one of
    // its complex selections.
    int step = -1;
    // The step is the first segment's BeginTime of the parent's own time selection. When the
    // parent is the root, or has no segments, the step stays −1.
    const QMaTimeSelection* parentSelection = parent->parent() ? parent->timeSelection() : nullptr;
    if (parentSelection && !parentSelection->timeSegments().empty())
        step = parentSelection->timeSegments().front().BeginTime;
    selectedTimeStep(step);
    // A complex selection of one segment may hold that step itself and be
    // found in its parent's place; the parent is what the replay selects.
    if (SelectedAnalysis != parent)
        selectAnalysis(parent);
    // The node's id is recorded under the record's spectrum name before its curve is read, so the
    // selection matches the state the record was made in.
    selectComplexSelection(state.selectedComplexSelectionSpectrumName, state.selectedComplexSelectionId);
    if (QMaTimeSelection* selection = node->timeSelection()) {
        readFilterCurve(file, selection);
        realiseEdit();
    }
}
