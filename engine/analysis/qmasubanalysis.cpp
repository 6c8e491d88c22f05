/*
 * Keeps a tree of analyses over stretches of a document's time steps: each node owns a time
 * selection and four spectra built from the document's first pass, the average and peak plus
 * filtered copies of both. Nodes are reference counted, and a parent holds one reference on each
 * child in subAnalyses_. Only a root built over an analysed document gets a filter plan, and the
 * root's NextId hands out every id in its tree. Edits set PendingChanges on nodes;
 * updateFilteredSpectrums later recalculates the filtered copies against the root's plan and
 * resynchronises the document's realisation file.
 */
#include "qmasubanalysis.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include "coheld.h"
#include "cofile.h"
#include "costructuredfile.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmapass1.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmatimeselection.h"

namespace {

// Level of the spectra built when there is no analysis to average.
constexpr double FloorLevel = -200.0;

// A negative indent gives no blanks.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

} // namespace

// ---- Construction and lifetime ----

QMaSubAnalysis::QMaSubAnalysis(QMaAnalysisFile* document, QMaAnalysisFramework* framework,
                               bool empty)
{
    // A root: no parent and no preset selection. With empty set, no spectra are averaged and the
    // plan gets no first build.
    initialise(document, framework, nullptr, nullptr, true, empty);
}

// With no parent the node is left uninitialised, without document, selection or spectra.
QMaSubAnalysis::QMaSubAnalysis(QMaSubAnalysis* parent, QMaTimeSelection* selection)
{
    if (parent)
        initialise(parent->document_, parent->analysisFramework(), selection, parent, false,
                   false);
}

QMaSubAnalysis::QMaSubAnalysis(QMaSubAnalysis* parent, int begin, int end)
{
    // The selection gets its owner and curves from initialise, once this
    // node knows its framework.
    const QMaTimeSegment segment{begin, end};
    // The holder's reference ends with the constructor, so after initialise the node holds the
    // only one; without a parent the selection is freed here.
    const OsiHeld<QMaTimeSelection> selection(new QMaTimeSelection(nullptr, &segment, 1));
    if (parent)
        initialise(parent->document_, parent->analysisFramework(), selection.get(), parent, false,
                   false);
}

QMaSubAnalysis::QMaSubAnalysis(QMaSubAnalysis* parent, QMaSelectionCriteria& criteria)
{
    const OsiHeld<QMaTimeSelection> selection(new QMaTimeSelection(nullptr, criteria, nullptr));
    // The segments are derived only when initialise left the node complete.
    if (parent && initialise(parent->document_, parent->analysisFramework(), selection.get(),
                             parent, false, false)) {
        // The segments need the owner's framework; the spectra follow them.
        selection->initialiseTimeSegment(criteria, parent->document_);
        updateAnalysis();
    }
}

// Only the base part is copied from other; the document argument is unused.
QMaSubAnalysis::QMaSubAnalysis(const QMaSubAnalysis& other, QMaAnalysisFile*)
    : QMaCommonFramework(other)
{
}

QMaSubAnalysis::~QMaSubAnalysis()
{
    // Drops children, plan, spectra and selection before the framework is detached.
    release();
    analysisFramework(nullptr);
}

// Sets the node up in a fixed order: old state is released, then parent_ is set before Id, because
// nextId walks parent_ to the root's counter. The node joins its parent's list before any spectra
// exist, so one that then fails stays listed. A missing document or framework returns false early.
// The result is whether the selection and all four spectra exist.
bool QMaSubAnalysis::initialise(QMaAnalysisFile* document, QMaAnalysisFramework* framework,
                                QMaTimeSelection* selection, QMaSubAnalysis* parent, bool root,
                                bool empty)
{
    release();
    if (!document)
        return false;
    document_ = document;
    parent_ = parent;
    Id = nextId();
    if (!framework)
        return false;
    analysisFramework(framework);
    if (parent)
        parent->registerChild(this);
    const bool analysed = document->firstPass() && document->secondPass();
    if (selection) {
        selection->addReference();
        selection_ = selection;
        // A selection made before this node had a framework gets its owner
        // and its missing curves now.
        selection_->initialise(this, false, false, 0.0);
    } else {
        // A root over an analysed document covers [0, number of time steps); any other default
        // selection is [0, 0).
        const QMaTimeSegment segment{
            0, root && analysed ? document->firstPass()->numberOfTimeSteps() : 0};
        selection_ = new QMaTimeSelection(this, &segment, 1);
    }
    // Spectra are averaged from the first pass only when both passes exist and empty is not set.
    buildSpectra(!empty && analysed);
    PendingChanges = AllChanged;
    if (root && analysed) {
        // The plan belongs to the root alone; filterPlan on every other node reaches it through
        // root.
        plan_ = new QMaFilterPlan(this);
        if (!empty)
            updateFilterPlan();
    }
    return complete();
}

void QMaSubAnalysis::buildSpectra(bool analyse)
{
    QMaAnalysisFramework* framework = analysisFramework();
    // Old spectra are released before new ones take their place.
    dropSpectra();
    if (analyse && selection_) {
        // The peak is built after the average is in place: building it
        // renews the filter curve's loudness against this node's average.
        const QMaSpectrumByTimeStep* pass = document_ ? document_->firstPass() : nullptr;
        average_ = new QMaAverageSpectrum(framework, pass, selection_, false);
        peak_ = new QMaAverageSpectrum(framework, pass, selection_, true);
    } else {
        average_ = new QMaAverageSpectrum(framework, false, FloorLevel);
        peak_ = new QMaAverageSpectrum(framework, true, FloorLevel);
    }
    // The filtered copies start equal to the unfiltered spectra until the first filtered
    // calculation.
    filteredAverage_ = new QMaAverageSpectrum(*average_);
    filteredPeak_ = new QMaAverageSpectrum(*peak_);
}

void QMaSubAnalysis::dropSpectra()
{
    OsiReleaseCounted(average_);
    OsiReleaseCounted(peak_);
    OsiReleaseCounted(filteredAverage_);
    OsiReleaseCounted(filteredPeak_);
}

// Empties the node and, while more than one reference remains, detaches it from its parent. With
// exactly one reference left the node stays in the parent's list; when the parent no longer lists
// it, only parent_ is cleared.
void QMaSubAnalysis::release()
{
    flush();
    OsiReleaseCounted(plan_);
    dropSpectra();
    OsiReleaseCounted(selection_);
    PendingChanges = AllChanged;
    if (!parent_ || referenceCount() <= 0)
        return;
    auto& siblings = parent_->subAnalyses_;
    const auto found = std::find(siblings.begin(), siblings.end(), this);
    if (found == siblings.end()) {
        parent_ = nullptr;
    } else if (referenceCount() > 1) {
        // The parent's reference is dropped only while another one keeps
        // this node alive through the rest of the call.
        siblings.erase(found);
        parent_ = nullptr;
        removeReference();
    }
}

// Children are taken from the back; parent_ is cleared before each reference is dropped, so a
// child freed here does not search this list from its own release.
void QMaSubAnalysis::flush()
{
    while (!subAnalyses_.empty()) {
        QMaSubAnalysis* child = subAnalyses_.back();
        subAnalyses_.pop_back();
        child->parent_ = nullptr;
        child->removeReference();
    }
}

// Adds the parent's reference; a child already listed is not checked for and would be listed
// twice.
void QMaSubAnalysis::registerChild(QMaSubAnalysis* child)
{
    if (!child)
        return;
    child->addReference();
    subAnalyses_.push_back(child);
}

// Only the first match is removed; a child not in the list keeps its reference.
void QMaSubAnalysis::unRegisterChild(QMaSubAnalysis* child)
{
    const auto found = std::find(subAnalyses_.begin(), subAnalyses_.end(), child);
    if (!child || found == subAnalyses_.end())
        return;
    subAnalyses_.erase(found);
    child->removeReference();
}

// Reuses candidate when it belongs to this document; otherwise drops the caller's reference on it
// and makes a new empty root. With no document null is returned and candidate is left alone.
QMaSubAnalysis* QMaSubAnalysis::createCompatibleEmptySubAnalysis(QMaSubAnalysis* candidate) const
{
    if (!document_)
        return nullptr;
    if (candidate && candidate->document_ == document_)
        return candidate;
    if (candidate)
        candidate->removeReference();
    return new QMaSubAnalysis(document_, analysisFramework(), true);
}

bool QMaSubAnalysis::complete() const
{
    return selection_ && average_ && peak_ && filteredAverage_ && filteredPeak_;
}

// The first pass counts as analysed only once the second pass exists.
const QMaSpectrumByTimeStep* QMaSubAnalysis::analysedPass() const
{
    if (!document_ || !document_->secondPass())
        return nullptr;
    return document_->firstPass();
}

// ---- Tree queries ----

QMaSubAnalysis* QMaSubAnalysis::root() const
{
    const QMaSubAnalysis* node = this;
    while (node->parent_)
        node = node->parent_;
    return const_cast<QMaSubAnalysis*>(node);
}

QMaFilterPlan* QMaSubAnalysis::filterPlan() const
{
    return root()->plan_;
}

// Post-increment on the root's counter, so every node of a tree draws from the same sequence.
int QMaSubAnalysis::nextId() const
{
    return root()->NextId++;
}

// Pre-order search by id; a node without selection or document hides its whole subtree.
QMaSubAnalysis* QMaSubAnalysis::findSubAnalysis(int id) const
{
    if (!selection_ || !document_)
        return nullptr;
    if (Id == id)
        return const_cast<QMaSubAnalysis*>(this);
    for (const QMaSubAnalysis* child : subAnalyses_) {
        if (QMaSubAnalysis* found = child->findSubAnalysis(id))
            return found;
    }
    return nullptr;
}

// Children are searched before the node itself, so the deepest match wins, and among siblings the
// first in list order.
QMaSubAnalysis* QMaSubAnalysis::findSubAnalysis(int step, bool singleSegment) const
{
    if (!selection_ || !document_)
        return nullptr;
    for (const QMaSubAnalysis* child : subAnalyses_) {
        if (QMaSubAnalysis* found = child->findSubAnalysis(step, singleSegment))
            return found;
    }
    return selection_->contains(step, singleSegment) ? const_cast<QMaSubAnalysis*>(this)
                                                     : nullptr;
}

// Like the step search, but complex selections and everything below them are never returned, and
// containment is tested on a single segment.
QMaSubAnalysis* QMaSubAnalysis::findPartitionNode(int step) const
{
    if (!selection_ || !document_ || selection_->isComplex())
        return nullptr;
    for (const QMaSubAnalysis* child : subAnalyses_) {
        if (QMaSubAnalysis* found = child->findPartitionNode(step))
            return found;
    }
    return selection_->contains(step, true) ? const_cast<QMaSubAnalysis*>(this) : nullptr;
}

// Returns the non-root node holding step, with its segment limits. With atEdge, step must be the
// segment's first or last step and only the opposite limit is written: for [10, 20), step 10 sets
// end to 20, step 19 sets begin to 10, and step 15 returns null. A one-step segment matches the
// first case.
QMaSubAnalysis* QMaSubAnalysis::findSubAnalysisAndLimits(int step, int& begin, int& end,
                                                         bool atEdge) const
{
    QMaSubAnalysis* node = findSubAnalysis(step, true);
    if (!node || !node->selection_ || !node->parent_)
        return nullptr;
    const QMaTimeSegment segment = node->selection_->timeSegments().front();
    if (!atEdge) {
        begin = segment.BeginTime;
        end = segment.EndTime;
        return node;
    }
    if (segment.BeginTime == step) {
        end = segment.EndTime;
        return node;
    }
    if (segment.EndTime == step + 1) {
        begin = segment.BeginTime;
        return node;
    }
    return nullptr;
}

bool QMaSubAnalysis::contains(int step, bool singleSegment) const
{
    return selection_ && selection_->contains(step, singleSegment);
}

QMaAverageSpectrum* QMaSubAnalysis::filter() const
{
    return selection_ ? selection_->filter() : nullptr;
}

int QMaSubAnalysis::timeCount() const
{
    return selection_ ? selection_->timeCount() : 0;
}

// ---- Change tracking ----

void QMaSubAnalysis::markAsDirtyInner(QMaFilterPlanChanged changed, std::vector<int>& ids) const
{
    // Walks from this node to the root, overwriting each PendingChanges and collecting ids from
    // this node upwards.
    for (const QMaSubAnalysis* node = this; node; node = node->parent_) {
        node->PendingChanges = changed;
        ids.push_back(node->Id);
    }
}

void QMaSubAnalysis::markAllAsDirtyInner(QMaFilterPlanChanged changed, std::vector<int>& ids) const
{
    // Pre-order over this node's whole subtree.
    PendingChanges = changed;
    ids.push_back(Id);
    for (const QMaSubAnalysis* child : subAnalyses_)
        child->markAllAsDirtyInner(changed, ids);
}

void QMaSubAnalysis::markAsDirty(QMaFilterPlanChanged changed) const
{
    // The collected ids are thrown away; only the flags remain.
    std::vector<int> scratch;
    markAsDirty(changed, scratch);
}

void QMaSubAnalysis::markAsDirty(QMaFilterPlanChanged changed, std::vector<int>& ids) const
{
    markAsDirtyInner(changed, ids);
    notifyModified();
}

void QMaSubAnalysis::markAllAsDirty(QMaFilterPlanChanged changed) const
{
    std::vector<int> scratch;
    markAllAsDirtyInner(changed, scratch);
    notifyModified();
}

void QMaSubAnalysis::notifyModified() const
{
    // The modified state lives in the document; a node without one notifies nothing and reports
    // unmodified.
    if (document_)
        document_->modified(true);
}

bool QMaSubAnalysis::modified() const
{
    return document_ && document_->modified();
}

void QMaSubAnalysis::clearModified() const
{
    if (document_)
        document_->modified(false);
}

// ---- Recalculation ----

void QMaSubAnalysis::updateFilteredSpectrums(bool recurse) const
{
    // A clean node returns before its children, so with recurse set, pending children under it are
    // not reached.
    if (PendingChanges == 0)
        return;
    if (document_ && selection_ && filteredAverage_ && filteredPeak_) {
        selection_->calculateFilteredSpectrums(filterPlan(), PendingChanges, filteredAverage_,
                                               filteredPeak_);
        if (recurse) {
            for (const QMaSubAnalysis* child : subAnalyses_)
                child->updateFilteredSpectrums(true);
        }
        // The realisation file is resynchronised with the whole tree's plan after each node's
        // calculation.
        const QMaSubAnalysis* tree = document_->tree();
        QMaFilterRealisationFile* realisation = document_->realisationFile();
        if (realisation && tree && tree->filterPlan())
            realisation->synchronise(tree->filterPlan()->spectrumFile());
    }
    // Cleared even when nothing could be calculated.
    PendingChanges = QMaFilterPlanChanged(0);
}

// Ids are looked up from this node, so ids outside its subtree are skipped. Each node's filter is
// finalised against its unfiltered average before its own filtered spectra are recalculated;
// children are not recursed into.
void QMaSubAnalysis::updateFilteredSpectrums(std::vector<int>& ids)
{
    for (int id : ids) {
        QMaSubAnalysis* node = findSubAnalysis(id);
        if (!node)
            continue;
        if (node->selection_ && node->selection_->filter())
            node->selection_->filter()->finaliseSpectrumResult(1, node->average_);
        node->updateFilteredSpectrums(false);
    }
}

void QMaSubAnalysis::updateFilterPlan()
{
    // The whole tree feeds the plan between beginUpdate and endUpdate, parents before children.
    QMaSubAnalysis* top = root();
    QMaFilterPlan* plan = top->plan_;
    if (!plan)
        return;
    plan->beginUpdate();
    top->updateFilterPlanInner(plan);
    plan->endUpdate();
}

void QMaSubAnalysis::updateFilterPlanInner(QMaFilterPlan* plan)
{
    if (selection_)
        selection_->updateFilterPlan(plan);
    for (QMaSubAnalysis* child : subAnalyses_)
        child->updateFilterPlanInner(plan);
}

// Re-averages average and peak from the first pass over the current selection; the filtered copies
// receive only the new time series, their spectra waiting for updateFilteredSpectrums.
bool QMaSubAnalysis::updateAnalysis()
{
    if (!average_ || !peak_ || !selection_ || !document_)
        return false;
    QMaAnalysisFramework* framework = analysisFramework();
    const QMaSpectrumByTimeStep* pass = document_->firstPass();
    average_->initialise(framework, pass, selection_, false);
    peak_->initialise(framework, pass, selection_, true);
    if (filteredAverage_ && filteredPeak_) {
        filteredAverage_->copyTimeSeries(average_);
        filteredPeak_->copyTimeSeries(peak_);
    }
    return true;
}

// At the root, with fits given, first checks the time extent against the first pass. For example
// 1000 steps against a selection of 900 gives a change of 0.1; at or above MaximumExtentChange
// with children present the call gives up with fits false, otherwise the extent is updated and the
// refresh is forced. A root without children accepts any change.
bool QMaSubAnalysis::updateAnalysis(int64_t modifiedTime, bool* fits)
{
    bool extentChanged = false;
    if (!parent_ && fits) {
        *fits = false;
        const QMaSpectrumByTimeStep* pass = document_ ? document_->firstPass() : nullptr;
        // Without a selection or pass fits stays false, yet the refresh below still runs.
        if (selection_ && pass) {
            const int n = pass->numberOfTimeSteps();
            const int d = n - selection_->timeCount();
            if (d == 0) {
                *fits = true;
            } else if (std::fabs(double(d)) / double(n) >= MaximumExtentChange
                       && !subAnalyses_.empty()) {
                return false;
            } else {
                *fits = updateTimeExtent(n, true);
                if (!*fits)
                    return false;
                extentChanged = true;
            }
        }
    }
    return refreshAnalysis(modifiedTime, fits, extentChanged);
}

// Children are refreshed before their parent. LastModifiedTime only moves forward and is kept in
// 32 bits. The root then flags itself, marks the document and rebuilds the plan, but no filtered
// spectra are calculated here.
bool QMaSubAnalysis::refreshAnalysis(int64_t modifiedTime, bool* fits, bool force)
{
    // A changed extent is recomputed even when the audio file is not newer.
    if (!force && modifiedTime <= LastModifiedTime)
        return false;
    for (QMaSubAnalysis* child : subAnalyses_)
        child->refreshAnalysis(modifiedTime, fits, force);
    if (modifiedTime > LastModifiedTime)
        LastModifiedTime = int32_t(modifiedTime);
    updateAnalysis();
    if (!parent_) {
        std::vector<int> scratch;
        markAsDirtyInner(AllChanged, scratch);
        notifyModified();
        updateFilterPlan();
    }
    return true;
}

// Fails when this selection cannot take the new extent, and when any partition child fails, though
// every child is still visited. For example, under a node ending at 100 with children ending at 40
// and 100, only the second is passed last set to true.
bool QMaSubAnalysis::updateTimeExtent(int timeSteps, bool last)
{
    if (!selection_)
        return false;
    const int32_t oldEnd = selection_->endTimeLimit();
    bool result = selection_->updateTimeExtent(timeSteps, last);
    if (!result)
        return false;
    // Only the partition child that ended where this node ended follows a
    // stretch; the others are only cut, so children stay inside this node
    // without overlapping. Complex selections are cut and never decide.
    for (QMaSubAnalysis* child : subAnalyses_) {
        const bool complex = child->isComplexSelection();
        const bool stretch = last && !complex && child->selection_
                             && child->selection_->endTimeLimit() == oldEnd;
        const bool adapted = child->updateTimeExtent(timeSteps, stretch);
        if (!complex && !adapted)
            result = false;
    }
    return result;
}

bool QMaSubAnalysis::updateTimeSegment(int begin, int end)
{
    if (!selection_ || !selection_->updateTimeSegment(begin, end))
        return false;
    return updateAnalysis();
}

// ---- Filter editing ----

QMaAverageSpectrum* QMaSubAnalysis::beginFilterChange()
{
    if (!selection_)
        return nullptr;
    // Nested changes count up; the matching endFilterChange calls finish the setting only at the
    // outermost one.
    ++selection_->FilterChangeDepth;
    return selection_->filter();
}

void QMaSubAnalysis::endFilterChange(QMaFilterPlanChanged changed)
{
    if (!selection_)
        return;
    if (--selection_->FilterChangeDepth == 0 && selection_->filter() && selection_->owner())
        selection_->completeSetting(changed);
}

void QMaSubAnalysis::doFilterChange(QMaFilterPlanChanged changed)
{
    // Applies a change at once, but only outside any begin and end bracket.
    if (selection_ && selection_->FilterChangeDepth == 0 && selection_->filter()
        && selection_->owner())
        selection_->completeSetting(changed);
}

// ---- Gain and file synchronisation ----

void QMaSubAnalysis::updateOuterGain(double gain) const
{
    // Only a node holding a plan updates its gain; the realisation file then follows the document
    // tree's plan.
    if (!plan_)
        return;
    if (QMaFilterPlanSpectrumFile* spectrumFile = plan_->spectrumFile())
        spectrumFile->updateOuterGain(gain);
    const QMaSubAnalysis* tree = document_ ? document_->tree() : nullptr;
    QMaFilterRealisationFile* realisation = document_ ? document_->realisationFile() : nullptr;
    if (realisation && tree && tree->filterPlan())
        realisation->synchroniseOuterGain(tree->filterPlan()->spectrumFile());
}

void QMaSubAnalysis::synchroniseOuterGain(QMaFilterRealisationFile* file)
{
    if (file && plan_)
        file->synchroniseOuterGain(plan_->spectrumFile());
}

void QMaSubAnalysis::synchronise(QMaFilterRealisationFile* file)
{
    if (file && plan_)
        file->synchronise(plan_->spectrumFile());
}

// ---- Conversion, attributes, reset ----

bool QMaSubAnalysis::convert(QMaAnalysisFramework* framework)
{
    // Needs a document; convertInner refuses a null framework as well.
    if (!framework || !document_)
        return false;
    return convertInner(framework);
}

bool QMaSubAnalysis::convertInner(QMaAnalysisFramework* framework)
{
    // A node never gives up its framework for none.
    if (!selection_ || !framework)
        return false;
    // Without both passes the existing spectra are converted in place; otherwise the framework is
    // set first so that buildSpectra averages in the new layout.
    if (!document_ || !document_->firstPass() || !document_->secondPass()) {
        for (QMaAverageSpectrum* spectrum : {average_, peak_, filteredAverage_, filteredPeak_}) {
            if (spectrum)
                spectrum->convert(framework);
        }
    } else {
        // Rebuilt from the first pass in the new layout.
        analysisFramework(framework);
        buildSpectra(true);
    }
    // The filter is converted too and refinalised against its owner's average.
    if (selection_->filter()) {
        selection_->filter()->convert(framework);
        if (selection_->owner())
            selection_->filter()->finaliseSpectrumResult(1, selection_->owner()->averageSpectrum());
    }
    for (QMaSubAnalysis* child : subAnalyses_)
        child->convertInner(framework);
    PendingChanges = AllChanged;
    // Set again at the end, which also covers the in-place branch.
    analysisFramework(framework);
    return true;
}

void QMaSubAnalysis::copyAttributes(const QMaSubAnalysis* other)
{
    if (other && selection_ && other->selection_)
        selection_->copyAttributes(other->selection_);
}

void QMaSubAnalysis::reset(double level, double seriesLevel)
{
    // Only the unfiltered average and peak are reset; filtered copies are left as they are, and
    // time series with no steps are skipped.
    for (QMaAverageSpectrum* spectrum : {average_, peak_}) {
        if (!spectrum || !spectrum->analysisFramework())
            continue;
        for (int32_t i = 0; i < spectrum->SpectrumBuffers.count(); ++i)
            spectrum->SpectrumBuffers[i]->reset(level);
        for (int32_t i = 0; i < spectrum->TimeSeriesBuffers.count(); ++i) {
            QMaTimeSeries* series = spectrum->TimeSeriesBuffers[i];
            if (series->numberOfTimeSteps() > 0)
                series->reset(seriesLevel);
        }
    }
}

// ---- Persistence and text ----

bool QMaSubAnalysis::write(OsiStructuredFile& file, bool keepName, const char* folder,
                           bool withPlan) const
{
    // The child count must fit the stored long.
    if (!complete() || !OsiCountFitsLong(subAnalyses_.size()))
        return false;
    updateFilteredSpectrums(false);
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    const int32_t longs[3] = {int32_t(subAnalyses_.size()), Id, NextId};
    const int32_t time = LastModifiedTime;
    out.write(longs, OsiFileStream::Long, 3);
    out.write(&time, OsiFileStream::TimeValue);
    bool ok = true;
    for (const QMaAverageSpectrum* spectrum : {average_, peak_, filteredAverage_, filteredPeak_})
        ok = spectrum->write(file) && ok;
    ok = selection_->write(file) && ok;
    for (const QMaSubAnalysis* child : subAnalyses_)
        ok = child->write(file, keepName, folder, withPlan) && ok;
    ok = file.endBlock(position) && ok;
    if (plan_ && withPlan)
        ok = plan_->write(file, keepName, folder) && ok;
    return ok && !out.error();
}

// Reads what write stores, in the same order, into a node that is already complete. Children are
// rebuilt from the file, a changed child count or a failed plan read rebuilds the plan, and
// filtered spectra are recalculated at the end when a plan exists.
bool QMaSubAnalysis::read(OsiStructuredFile& file, bool keepName, const char* folder,
                          bool withPlan)
{
    if (!complete())
        return false;
    const std::size_t remembered = subAnalyses_.size();
    bool result = false;
    bool changed = false;
    int64_t end = 0;
    OsiFileStream& in = file.stream();
    if (file.beginClass(ClassName, ClassVersion, end)) {
        // The child count is bounded by the bytes left in the block: with 64 bytes left and an
        // 8-byte stored long long, at most 8 children are accepted.
        int32_t longs[3] = {};
        int32_t time = 0;
        // Every child record begins with its block length.
        bool ok = in.read(longs, OsiFileStream::Long, 3) && in.read(&time, OsiFileStream::TimeValue)
                  && longs[0] >= 0
                  && longs[0] <= (end - in.tell()) / in.storedSize(OsiFileStream::LongLong);
        if (ok) {
            Id = longs[1];
            NextId = longs[2];
            LastModifiedTime = time;
            // Identifiers stay unique whatever the file says.
            QMaSubAnalysis* top = root();
            // For example Id 7 read while the root's NextId is 5 sets it to 8.
            if (top->NextId <= Id)
                top->NextId = Id + 1;
            average_->read(file);
            peak_->read(file);
            filteredAverage_->read(file);
            filteredPeak_->read(file);
            selection_->read(file);
            // Existing children are dropped before the stored ones are read.
            flush();
            for (int32_t i = 0; ok && i < longs[0]; ++i) {
                // The child registers itself under this node; dropping the construction reference
                // leaves the parent's as its only one. A failed child ends the loop but stays
                // listed.
                auto* child = new QMaSubAnalysis(this, static_cast<QMaTimeSelection*>(nullptr));
                ok = child->read(file, keepName, folder, withPlan);
                child->removeReference();
            }
        }
        // Nothing is pending after a read unless the stored filtered series no longer matches the
        // unfiltered one in length.
        PendingChanges = QMaFilterPlanChanged(0);
        result = ok && !in.error();
        const QMaTimeSeries* analysed = average_->TimeSeriesBuffers[0];
        const QMaTimeSeries* filtered = filteredAverage_->TimeSeriesBuffers[0];
        if (analysed && filtered && analysed->numberOfTimeSteps() != filtered->numberOfTimeSteps())
            PendingChanges = FilterChanged;
        changed = subAnalyses_.size() != remembered;
    }
    // The block is closed even when its header did not match.
    file.endBlock(end);
    if (plan_) {
        // Without a stored plan the filtered spectra must be recalculated.
        if (!withPlan)
            PendingChanges = FilterChanged;
        else if (!plan_->read(file, keepName, folder))
            changed = true;
        if (changed)
            updateFilterPlan();
        plan_->checkSpectrumFile();
        updateFilteredSpectrums(false);
    }
    return result;
}

void QMaSubAnalysis::dump(OsiFileStream& out, int& indent, const char* label) const
{
    // Each level indents its body two more blanks and restores indent on leaving.
    const std::string p = blanks(indent);
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sQMaSubAnalysis %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("%sSubAnalyses=%d\n", q.c_str(), int(subAnalyses_.size()));
    out.printf("%sId=%d\n", q.c_str(), int(Id));
    out.printf("%sNextId=%d\n", q.c_str(), int(NextId));
    const std::time_t time = LastModifiedTime;
    const char* text = std::ctime(&time);
    // ctime ends its text with a newline; the fallback keeps the line break when it fails.
    out.printf("%sLastModifiedTime=%s\n", q.c_str(), text ? text : "\n");
    out.printf("\n");
    if (average_)
        average_->dump(out, indent, "AverageSpectrum");
    if (peak_)
        peak_->dump(out, indent, "PeakSpectrum");
    if (filteredAverage_)
        filteredAverage_->dump(out, indent, "FilteredAverageSpectrum");
    if (filteredPeak_)
        filteredPeak_->dump(out, indent, "FilteredPeakSpectrum");
    if (selection_)
        selection_->dump(out, indent, "TimeSelection");
    for (const QMaSubAnalysis* child : subAnalyses_)
        child->dump(out, indent, "pSubAnalysis");
    if (plan_)
        plan_->dump(out, indent, "FilterPlan");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}
