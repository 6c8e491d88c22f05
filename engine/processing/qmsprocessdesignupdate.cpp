// The real-time side of QMsProcessDesign: the mailbox that the audio side
// posts requests into, the update thread that reads the responses of the
// requested segment and loads them into the processor's stages, and the
// hand-over of stages that a mode change had to re-initialise.
#include <vector>

#include "cosync.h"
#include "qmscrosscoupledfilter.h"
#include "qmsimpulseresponses.h"
#include "qmsprocessdesign.h"

void QMsProcessDesign::QmsUpdateContext::initialise(QMsCrosscoupledFilter** stages, int blockLength, int step,
                                                    bool equaliser, bool air, bool roomEQ, bool& changed)
{
    if (valid)
        return;
    this->stages = stages;
    this->blockLength = blockLength;
    timeStep = step;
    this->equaliser = equaliser;
    this->air = air;
    this->roomEQ = roomEQ;
    this->changed = changed;
    changed = false;
    valid = true;
}

void QMsProcessDesign::trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser,
                                    bool air, bool roomEQ, bool& changed, bool wait) const
{
    if (!stages)
        return;
    if (!run_.load(std::memory_order_acquire)) {
        // No update thread (rendering): the record is read here, waiting for
        // the lock as a whole read does, so that no block is rendered with
        // the responses of another segment.
        std::lock_guard<std::mutex> guard(access_);
        if (readSegment(step, changed, true) == SegmentRead::Loaded)
            loadResponses(stages, blockLength, equaliser, air, roomEQ, false);
        return;
    }
    if (!atomicLock(&mailboxLock_, wait))
        return;
    if (handOverPending_)
        takeHandedOverStages(stages);
    mailbox_.initialise(stages, blockLength, step, equaliser, air, roomEQ, changed);
    atomicUnlock(&mailboxLock_);
}

void QMsProcessDesign::initialiseFilters(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                                         bool roomEQ) const
{
    if (stages)
        loadResponses(stages, blockLength, equaliser, air, roomEQ, false);
}

void QMsProcessDesign::loadResponses(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                                     bool roomEQ, bool handOver) const
{
    if (table_.empty() || filterCount_ < 1)
        return;
    const int v = variant(equaliser, air);
    for (int i = 0; i < filterCount_; ++i) {
        const QMsCrosscoupledImpulseResponses* set = impulseResponses(i, v);
        if (!set || !set->responseBuffer())
            continue;
        if (!handOver) {
            if (stages[i])
                set->initialiseFilter(stages[i], blockLength, roomEQ);
            continue;
        }
        if (std::size_t(i) >= pendingStages_.size())
            continue;
        // The stage the audio side runs, or the one it is about to take.
        QMsCrosscoupledFilter* target = nullptr;
        QMsCrosscoupledFilter* retired = nullptr;
        {
            OsiSpinLockHold hold(&mailboxLock_);
            target = pendingStages_[std::size_t(i)] ? pendingStages_[std::size_t(i)] : stages[i];
            std::swap(retired, retiredStages_[std::size_t(i)]);
        }
        if (retired)
            retired->removeReference();
        if (!target)
            continue;
        // Same mode and lengths: the module filters swap the responses in at
        // a block boundary while the stage runs.
        if (target->ready() && target->crossCoupled() == set->crossCoupled
            && target->responseLength() == set->length && target->blockLength() == blockLength) {
            set->initialiseFilter(target, blockLength, roomEQ);
            continue;
        }
        // Another mode: a fresh stage is made here and swapped in by the
        // audio side between blocks.
        auto* fresh = new QMsCrosscoupledFilter(blockLength);
        if (set->initialiseFilter(fresh, blockLength, roomEQ))
            handOverStage(i, fresh);
        else
            fresh->removeReference();
    }
}

void QMsProcessDesign::handOverStage(int filter, QMsCrosscoupledFilter* stage) const
{
    QMsCrosscoupledFilter* replaced = nullptr;
    {
        OsiSpinLockHold hold(&mailboxLock_);
        replaced = pendingStages_[std::size_t(filter)];
        pendingStages_[std::size_t(filter)] = stage;
        handOverPending_ = true;
    }
    // A stage that was never swapped in is unknown to the audio side.
    if (replaced)
        replaced->removeReference();
}

void QMsProcessDesign::takeHandedOverStages(QMsCrosscoupledFilter** stages) const
{
    bool left = false;
    for (std::size_t i = 0; i < pendingStages_.size(); ++i) {
        if (!pendingStages_[i])
            continue;
        // The previous stage goes back to the update thread for release; a
        // slot still holding one waits for the next block.
        if (retiredStages_[i]) {
            left = true;
            continue;
        }
        retiredStages_[i] = stages[i];
        stages[i] = pendingStages_[i];
        pendingStages_[i] = nullptr;
    }
    handOverPending_ = left;
}

void QMsProcessDesign::releaseHandOver()
{
    std::vector<QMsCrosscoupledFilter*> stages;
    {
        OsiSpinLockHold hold(&mailboxLock_);
        for (auto* slots : {&pendingStages_, &retiredStages_}) {
            for (QMsCrosscoupledFilter* stage : *slots) {
                if (stage)
                    stages.push_back(stage);
            }
            slots->clear();
        }
        handOverPending_ = false;
    }
    for (QMsCrosscoupledFilter* stage : stages)
        stage->removeReference();
}

bool QMsProcessDesign::openRealTime()
{
    if (run_.load())
        return true;
    {
        OsiSpinLockHold hold(&mailboxLock_);
        pendingStages_.assign(std::size_t(filterCount_), nullptr);
        retiredStages_.assign(std::size_t(filterCount_), nullptr);
        handOverPending_ = false;
    }
    run_.store(true);
    running_.store(false);
    thread_ = new OsdThread(&QMsProcessDesign::updateThreadCallback, static_cast<OsiReferenceCount*>(this), 0);
    if (thread_->isOpen())
        return true;
    thread_->removeReference();
    thread_ = nullptr;
    run_.store(false);
    return false;
}

void QMsProcessDesign::closeRealTime()
{
    if (!thread_) {
        run_.store(false);
        return;
    }
    run_.store(false);
    // Joining (rather than polling a flag) guarantees that the thread no
    // longer touches the table or the stages when this returns.
    thread_->waitForThreadClosure();
    thread_->removeReference();
    thread_ = nullptr;
    releaseHandOver();
    // Stages handed over but never taken are gone: the next read must load
    // the segment again.
    forgetCache();
}

unsigned QMsProcessDesign::updateThreadCallback(void* design, unsigned)
{
    auto* self = static_cast<QMsProcessDesign*>(design);
    if (!self)
        return 0;
    self->addReference();
    self->updateThread();
    self->removeReference();
    return 0;
}

unsigned QMsProcessDesign::updateThread()
{
    running_.store(true);
    QmsUpdateContext request;
    int lastStep = -1;
    std::vector<QMsCrosscoupledFilter*> retired;
    retired.reserve(pendingStages_.size());
    while (run_.load()) {
        if (atomicLock(&mailboxLock_, false)) {
            // A switch change not yet read (the file was locked) stays
            // pending: the copy never clears it.
            const bool changed = request.changed || mailbox_.changed;
            request = mailbox_;
            request.changed = changed;
            mailbox_.changed = false;
            mailbox_.valid = false;
            for (auto*& stage : retiredStages_) {
                if (stage)
                    retired.push_back(stage);
                stage = nullptr;
            }
            atomicUnlock(&mailboxLock_);
            for (QMsCrosscoupledFilter* stage : retired)
                stage->removeReference();
            retired.clear();
        }
        if (!request.stages || (request.timeStep == lastStep && !request.changed)) {
            msSleep(UpdatePollMs);
            continue;
        }
        SegmentRead result;
        {
            std::lock_guard<std::mutex> guard(access_);
            result = readSegment(request.timeStep, request.changed, false);
            if (result == SegmentRead::Loaded)
                loadResponses(request.stages, request.blockLength, request.equaliser, request.air, request.roomEQ,
                              true);
        }
        // A locked file is tried again shortly: the step is not marked done
        // and the changed flag stays set.
        if (result == SegmentRead::Locked) {
            msSleep(UpdatePollMs);
            continue;
        }
        lastStep = request.timeStep;
    }
    running_.store(false);
    return 0;
}
