// Which realised filter is in force at a time step of an analysis: the
// filter plan's segment holding the time step, and that segment's filter
// (gain in dB, air, filter curve in dB) loaded from the document's filter
// realisation file. Consecutive look-ups of neighbouring time steps cost a
// comparison unless the segment changes.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "qmafilterplan.h"

class QMaAnalysisFile;
class QMaFilterRealisationAccessor;
class QMaSubAnalysis;

// Attached to a tree, it holds counted references to the node, the root's
// plan and the node's document, so that a tree replaced or re-read in the
// meantime cannot leave it pointing at freed objects; it follows plan
// rebuilds through the plan's Revision, and its owner attaches it again to
// follow a new tree.
class QMaFilterAtTimeStep : public OsiReferenceCount {
public:
    // Detached: no node, plan or accessor; the current segment empty
    // (CombinationId -1).
    QMaFilterAtTimeStep();
    explicit QMaFilterAtTimeStep(QMaSubAnalysis* node);
    // A detached object; nothing is copied.
    QMaFilterAtTimeStep(const QMaFilterAtTimeStep& other);
    QMaFilterAtTimeStep& operator=(const QMaFilterAtTimeStep&) = delete;
    ~QMaFilterAtTimeStep() override;

    // Attaches to the tree of node: its root's plan and an accessor on the
    // document's realisation file (none without a plan). The next look-up
    // starts from the plan's first segment.
    void initialise(QMaSubAnalysis* node);
    // Detaches: drops the accessor and every reference.
    void release();
    // Finds the segment holding step (time steps) and loads its realised
    // filter into the accessor; true when a segment holds step. Before the
    // first or after the last segment, that segment becomes current and its
    // filter is loaded all the same (false). False, nothing loaded, while
    // detached or for a plan without segments.
    bool timeStep(int step) const;

    const QMaFilterPlanSegment& currentSegment() const { return current_; }
    // The loaded filter (and its entry's revision and times), or null.
    QMaFilterRealisationAccessor* accessor() const { return accessor_; }
    QMaSubAnalysis* subAnalysis() const { return node_; }
    QMaFilterPlan* filterPlan() const { return plan_; }
    int32_t revisionSeen() const { return revisionSeen_; }

private:
    // Copies the segment into the current one and loads its filter.
    void load() const;

    QMaSubAnalysis* node_ = nullptr;
    QMaFilterPlan* plan_ = nullptr;
    QMaAnalysisFile* document_ = nullptr;
    QMaFilterRealisationAccessor* accessor_ = nullptr;
    // The look-up state: the current segment (found by its BeginTime in the
    // plan), whether one is held, and the plan revision it was taken from.
    mutable QMaFilterPlanSegment current_;
    mutable bool positioned_ = false;
    mutable int32_t revisionSeen_ = 0;
};
