#include "qmafilterattimestep.h"

#include <iterator>

#include "coheld.h"
#include "qmadocument.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"

namespace {

bool sameSegment(const QMaFilterPlanSegment& a, const QMaFilterPlanSegment& b)
{
    return a.BeginTime == b.BeginTime && a.EndTime == b.EndTime
           && a.CombinationId == b.CombinationId && a.Index == b.Index;
}

} // namespace

QMaFilterAtTimeStep::QMaFilterAtTimeStep() = default;

QMaFilterAtTimeStep::QMaFilterAtTimeStep(QMaSubAnalysis* node)
{
    initialise(node);
}

QMaFilterAtTimeStep::QMaFilterAtTimeStep(const QMaFilterAtTimeStep&) : OsiReferenceCount() {}

QMaFilterAtTimeStep::~QMaFilterAtTimeStep()
{
    release();
}

void QMaFilterAtTimeStep::release()
{
    OsiReleaseCounted(accessor_);
    OsiReleaseCounted(plan_);
    OsiReleaseCounted(node_);
    OsiReleaseCounted(document_);
    revisionSeen_ = 0;
    positioned_ = false;
    current_ = QMaFilterPlanSegment();
}

void QMaFilterAtTimeStep::initialise(QMaSubAnalysis* node)
{
    release();
    if (!node)
        return;
    node_ = node;
    node_->addReference();
    document_ = node->document();
    if (!document_)
        return;
    document_->addReference();
    plan_ = node->filterPlan();
    if (plan_) {
        plan_->addReference();
        accessor_ = new QMaFilterRealisationAccessor(document_->realisationFile());
    }
}

bool QMaFilterAtTimeStep::timeStep(int step) const
{
    if (!plan_ || !accessor_)
        return false;
    const QMaFilterPlan::Segments& segments = plan_->filterSegmentByTimeStep();
    if (segments.empty())
        return false;

    // The walk continues from the current segment as the plan holds it now;
    // a rebuilt plan, or segments replaced under the same revision, start
    // again from the first segment with the document's current realisation
    // file, which may have been replaced since.
    auto position = positioned_ ? segments.find(current_.BeginTime) : segments.end();
    bool changed = false;
    if (!positioned_ || plan_->revision() != revisionSeen_ || position == segments.end()
        || !sameSegment(position->second, current_)) {
        position = segments.begin();
        current_ = position->second;
        revisionSeen_ = plan_->revision();
        positioned_ = true;
        changed = true;
        accessor_->initialise(document_->realisationFile());
    }

    const auto holds = [step](const QMaFilterPlanSegment& segment) {
        return segment.BeginTime <= step && step < segment.EndTime;
    };
    bool found = false;
    if (step < current_.BeginTime) {
        while (position != segments.begin()) {
            --position;
            current_ = position->second;
            if (holds(current_)) {
                found = true;
                break;
            }
        }
    } else if (step < current_.EndTime) {
        // The accessor already holds this segment's filter.
        if (!changed)
            return true;
        found = true;
    } else {
        for (++position; position != segments.end(); ++position) {
            current_ = position->second;
            if (holds(current_)) {
                found = true;
                break;
            }
        }
    }
    load();
    return found;
}

void QMaFilterAtTimeStep::load() const
{
    // No handle is kept between look-ups: the file may be rewritten by
    // another process meanwhile.
    accessor_->open();
    accessor_->index(current_.Index, nullptr, &current_);
    accessor_->close();
}
