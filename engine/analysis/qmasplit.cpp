// The edits that reshape a sub-analysis tree: splitting a stretch of time in
// two, merging two neighbours, moving the boundary between them, complex
// selections, and new filters. Split, merge and move act on the time
// partition only (the nodes made by splits and merges); complex selections
// are derived from criteria and are never cut or joined by them.
#include <algorithm>

#include "coheld.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"

namespace {

// Criteria from the edit's arguments: two corner points of the level line,
// each as frequency (Hz) then power (dB).
QMaSelectionCriteria criteriaFor(const QMaAnalysisFramework* framework, const char* spectrumName,
                                 double beginFrequency, double beginPower, double endFrequency,
                                 double endPower)
{
    // Without both a framework and a name the criteria carry spectrum index -1. The criteria take
    // both frequencies before both powers, so the arguments are reordered here.
    const int index = framework && spectrumName ? framework->spectrumIndex(spectrumName, false) : -1;
    return QMaSelectionCriteria(index, beginFrequency, endFrequency, beginPower, endPower);
}

} // namespace

// The root's filter plan is rebuilt before the filtered spectra of the collected ids, because
// those spectra are calculated against it. A repeated id only refinalises its filter, since its
// PendingChanges was already cleared the first time it was handled.
void QMaSubAnalysis::completeEdit(std::vector<int>& ids)
{
    updateFilterPlan();
    updateFilteredSpectrums(ids);
}

// Cuts the deepest partition node holding step in two: [10, 30) split at 20 gives [10, 20) and
// [20, 30). Below the root the pieces replace the node among its siblings; at the root they become
// its children and the root stays. Returns false when no node is found or step lies on an edge.
bool QMaSubAnalysis::splitAtTime(int step, void** removed, int* removedCount)
{
    QMaSubAnalysis* node = findPartitionNode(step);
    if (!node || !node->selection_)
        return false;
    const QMaTimeSegment segment = node->selection_->timeSegments().front();
    // Held through the edit: unregistering it drops the parent's reference.
    const OsiHeld<QMaSubAnalysis> held = OsiHoldShared(node);
    std::vector<int> ids;
    bool result = false;
    // A step on either edge would leave one piece with no time steps.
    if (step != segment.BeginTime && step != segment.EndTime) {
        const bool atRoot = !node->parent_;
        QMaSubAnalysis* parent = atRoot ? node : node->parent_;
        if (!atRoot)
            parent->unRegisterChild(node);
        // The constructor registers the piece with parent, adding the reference that outlives this
        // holder.
        const OsiHeld<QMaSubAnalysis> first(new QMaSubAnalysis(parent, segment.BeginTime, step));
        const OsiHeld<QMaSubAnalysis> second(new QMaSubAnalysis(parent, step, segment.EndTime));
        for (QMaSubAnalysis* piece : {first.get(), second.get()}) {
            // Below the root the pieces carry on the old node's filter; at
            // the root they start flat. Either way they and the root must be
            // recalculated.
            if (!atRoot && piece->selection_)
                piece->selection_->copyAttributes(node->selection_);
            // Flags the piece and each ancestor up to the root and collects their ids.
            piece->markAsDirtyInner(AllChanged, ids);
            piece->notifyModified();
        }
        result = true;
    }
    completeEdit(ids);
    if (result)
        notifyModified();
    if (removed && removedCount) {
        removed[0] = node;
        *removedCount = 1;
    }
    return result;
}

// Joins the partition node holding step - 1 with the sibling holding step. Usually left ends at
// step and right starts there: [10, 20) and [20, 30) merged at 20 give [10, 30). The other form
// applies when left starts at step - 1. The root cannot be merged, and both nodes must share a
// parent.
bool QMaSubAnalysis::mergeAtTime(int step, void** removed, int* removedCount)
{
    QMaSubAnalysis* left = findPartitionNode(step - 1);
    if (!left || !left->selection_ || !left->parent_)
        return false;
    const QMaTimeSegment l = left->selection_->timeSegments().front();
    const bool formA = l.BeginTime == step - 1;
    if (!formA && l.EndTime != step)
        return false;
    // Keeps left alive once its parent drops it: it may be registered again, and the joined node
    // copies its attributes.
    const OsiHeld<QMaSubAnalysis> held = OsiHoldShared(left);
    if (removed && removedCount) {
        removed[0] = left;
        *removedCount = 1;
    }
    QMaSubAnalysis* parent = left->parent_;
    // Removed before the search for step, so that search cannot return left itself.
    parent->unRegisterChild(left);

    std::vector<int> ids;
    bool result = false;
    QMaSubAnalysis* right = findPartitionNode(step);
    QMaTimeSegment merged{};
    bool fits = right && right->selection_ && right->parent_ == parent;
    if (fits) {
        const QMaTimeSegment r = right->selection_->timeSegments().front();
        if (formA) {
            fits = r.BeginTime != step && r.EndTime == step + 1;
            merged = {r.BeginTime, l.EndTime};
        } else {
            fits = r.BeginTime == step;
            merged = {l.BeginTime, r.EndTime};
        }
    }
    if (!fits) {
        // Not mergeable: left is appended again, at the end of the sibling list.
        parent->registerChild(left);
    } else {
        if (removed && removedCount) {
            removed[1] = right;
            *removedCount = 2;
        }
        parent->unRegisterChild(right);
        // No joined node is made when left and right were the parent's only children.
        if (parent->subAnalyses_.empty()) {
            // The parent takes its whole range back.
            parent->markAsDirtyInner(AllChanged, ids);
            parent->notifyModified();
        } else {
            const OsiHeld<QMaSubAnalysis> joined(
                new QMaSubAnalysis(parent, merged.BeginTime, merged.EndTime));
            // The joined node takes left's attributes; right's are dropped.
            if (joined->selection_)
                joined->selection_->copyAttributes(left->selection_);
            joined->markAsDirtyInner(AllChanged, ids);
            joined->notifyModified();
        }
        result = true;
    }
    completeEdit(ids);
    if (result)
        notifyModified();
    return result;
}

// Moves the boundary between two sibling partition nodes: [10, 20) and [20, 30) moved from 20 to
// 25 become [10, 25) and [25, 30). Here toStep must lie strictly between 10 and 30. Complex
// selections under both nodes are re-derived over their new ranges.
bool QMaSubAnalysis::splitMove(int fromStep, int toStep)
{
    QMaSubAnalysis* left = findPartitionNode(fromStep - 1);
    if (!left || !left->selection_ || !left->parent_)
        return false;
    const QMaTimeSegment l = left->selection_->timeSegments().front();
    QMaSubAnalysis* right = findPartitionNode(fromStep);
    if (!right || right == left || !right->selection_ || !right->parent_)
        return false;
    const QMaTimeSegment r = right->selection_->timeSegments().front();
    // Only a boundary between two siblings moves, and both keep at least one
    // time step.
    if (l.EndTime != fromStep || r.BeginTime != fromStep || left->parent_ != right->parent_
        || !(l.BeginTime < toStep && toStep < r.EndTime))
        return false;
    std::vector<int> ids;
    // The spectra are rebuilt only when updateTimeSegment reports a change.
    if (left->selection_->updateTimeSegment(l.BeginTime, toStep))
        left->updateAnalysis();
    left->refreshComplexSelections(ids);
    if (right->selection_->updateTimeSegment(toStep, r.EndTime))
        right->updateAnalysis();
    right->refreshComplexSelections(ids);
    QMaSubAnalysis* parent = left->parent_;
    std::vector<int> scratch;
    // Ancestors above parent are flagged too, but only the three ids pushed below reach
    // completeEdit.
    parent->markAsDirtyInner(AllChanged, scratch);
    parent->notifyModified();
    ids.push_back(left->Id);
    ids.push_back(right->Id);
    ids.push_back(parent->Id);
    completeEdit(ids);
    notifyModified();
    return true;
}

// Appends partition end steps depth first, children before their parent, skipping complex
// selections and any node without exactly one segment. The root adds its own end only if nothing
// is collected: a root [0, 30) with children [0, 10) and [10, 30) gives 10, 30; a root alone gives
// 30.
void QMaSubAnalysis::enumerateSplitTimes(std::vector<int>& times) const
{
    if (!document_ || !selection_ || selection_->timeSegments().size() != 1)
        return;
    for (const QMaSubAnalysis* child : subAnalyses_) {
        if (!child->selection_ || !child->isComplexSelection())
            child->enumerateSplitTimes(times);
    }
    const int end = selection_->timeSegments().front().EndTime;
    if (parent_ || times.empty())
        times.push_back(end);
}

int QMaSubAnalysis::createComplexSelection(const char* spectrumName, double beginFrequency,
                                           double beginPower, double endFrequency,
                                           double endPower)
{
    QMaSelectionCriteria criteria = criteriaFor(analysisFramework(), spectrumName, beginFrequency,
                                                beginPower, endFrequency, endPower);
    // Adds the complex selection under this node; the constructor registers it and derives its
    // segments and spectra from the criteria.
    const OsiHeld<QMaSubAnalysis> child(new QMaSubAnalysis(this, criteria));
    const int id = child->Id;
    std::vector<int> ids;
    child->markAsDirtyInner(AllChanged, ids);
    child->notifyModified();
    completeEdit(ids);
    notifyModified();
    return id;
}

bool QMaSubAnalysis::adjustComplexSelection(int id, const char* spectrumName,
                                            double beginFrequency, double beginPower,
                                            double endFrequency, double endPower)
{
    QMaSubAnalysis* node = findSubAnalysis(id);
    // Only nodes in this subtree are found, and a root is refused.
    if (!node || !node->parent_ || !node->selection_ || !node->isComplexSelection())
        return false;
    const QMaSelectionCriteria criteria = criteriaFor(
        analysisFramework(), spectrumName, beginFrequency, beginPower, endFrequency, endPower);
    // The result is ignored; the spectra are rebuilt either way.
    node->selection_->updateTimeSegment(criteria, document_);
    node->updateAnalysis();
    std::vector<int> ids;
    node->markAsDirtyInner(AllChanged, ids);
    node->notifyModified();
    completeEdit(ids);
    notifyModified();
    return true;
}

bool QMaSubAnalysis::removeComplexSelection(int id)
{
    QMaSubAnalysis* node = findSubAnalysis(id);
    if (!node || !node->parent_ || !node->selection_ || !node->isComplexSelection())
        return false;
    // Keeps the node alive past unregistering until this call returns.
    const OsiHeld<QMaSubAnalysis> held = OsiHoldShared(node);
    QMaSubAnalysis* parent = node->parent_;
    parent->unRegisterChild(node);
    std::vector<int> ids;
    parent->markAsDirtyInner(AllChanged, ids);
    parent->notifyModified();
    completeEdit(ids);
    notifyModified();
    return true;
}

// For direct children only: each complex one re-derives its segments from its stored criteria,
// rebuilds its spectra and is flagged together with its ancestors.
void QMaSubAnalysis::refreshComplexSelections(std::vector<int>& ids)
{
    for (QMaSubAnalysis* child : subAnalyses_) {
        if (!child->isComplexSelection())
            continue;
        const QMaSelectionCriteria criteria = child->selection_->SelectionCriteria;
        child->selection_->updateTimeSegment(criteria, document_);
        child->updateAnalysis();
        child->markAsDirtyInner(AllChanged, ids);
        child->notifyModified();
    }
}

// Appends direct complex children only; the list is not cleared first.
void QMaSubAnalysis::enumerateComplexSelections(std::list<QMaSubAnalysis*>& selections)
{
    for (QMaSubAnalysis* child : subAnalyses_) {
        if (child->isComplexSelection())
            selections.push_back(child);
    }
}

bool QMaSubAnalysis::isComplexSelection() const
{
    return selection_ && selection_->isComplex();
}

// SingleNewFilter flushes every sub-analysis from the root, rebuilds the plan and gives the root a
// filter from filterTemplate. NewFilterForAll renews every node's filter, children first, without
// a template. The other two renew only this node's filter, without or with filterTemplate. Any
// other type changes nothing but still marks the document modified.
void QMaSubAnalysis::newFilter(QMsNewFilterType type, bool keepGain, bool keepAir,
                               const char* spectrumName, const QMaSubAnalysis* filterTemplate)
{
    // Cutting the tree back may drop the last reference of this node.
    addReference();
    if (selection_) {
        switch (type) {
        case SingleNewFilter: {
            QMaSubAnalysis* top = root();
            top->flush();
            top->updateFilterPlan();
            if (top->selection_)
                top->selection_->newFilter(keepGain, keepAir, spectrumName, filterTemplate);
            break;
        }
        case NewFilterForAll:
            root()->newFilterInner(keepGain, keepAir, spectrumName);
            break;
        case NewFilterForSelected:
            selection_->newFilter(keepGain, keepAir, spectrumName, nullptr);
            break;
        case NewFilterFromTemplate:
            selection_->newFilter(keepGain, keepAir, spectrumName, filterTemplate);
            break;
        default:
            break;
        }
        notifyModified();
    }
    removeReference();
}

void QMaSubAnalysis::newFilterInner(bool keepGain, bool keepAir, const char* spectrumName)
{
    // Children go first, so each parent's new filter is made after those of its subtree.
    for (QMaSubAnalysis* child : subAnalyses_)
        child->newFilterInner(keepGain, keepAir, spectrumName);
    if (selection_)
        selection_->newFilter(keepGain, keepAir, spectrumName, nullptr);
}
