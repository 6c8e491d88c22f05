// The real-time side of QMsProcessDesign: the audio side loads a segment's
// responses into the processor's stages at the block where the segment
// begins, as a render does. In a player the update thread reads the records
// (the next segment's ahead of time, trying a locked file again and again)
// and hands each over through a lock-free triple buffer, so that the audio
// side never waits for a lock or a read and never reads the file itself.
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
        if (readSegment(step, changed, LockTries, cache_, table_) == SegmentRead::Loaded)
            loadResponses(stages, blockLength, equaliser, air, roomEQ);
        return;
    }
    const bool inHand = loaded_.firstStep <= step && step < loaded_.endStep;
    if (inHand && !changed)
        return;
    // A switch change within the segment in hand loads another variant of
    // the same record, as a render's read of it would.
    if (!inHand && !takeSegment(step, wait))
        return;
    loadResponses(stages, blockLength, equaliser, air, roomEQ);
    changed = false;
}

bool QMsProcessDesign::takeSegment(int step, bool wait) const
{
    Prepared* prepared = newestPrepared();
    bool taken = false;
    if (prepared && holds(*prepared, step)) {
        table_.swap(prepared->table);
        prepared->taken = true;
        loaded_ = cache_ = prepared->segment;
        taken = true;
    } else if (wait) {
        // Before playback starts nothing plays yet: the record is read here,
        // waiting a while for another reader's lock.
        std::lock_guard<std::mutex> guard(access_);
        bool force = true;
        taken = readSegment(step, force, StartLockTries, cache_, table_) == SegmentRead::Loaded;
        if (taken)
            loaded_ = cache_;
    }
    if (!taken) {
        // The stages keep what they have until the thread has the record.
        ask(step);
        return false;
    }
    // The next segment is read while this one plays.
    if (loaded_.endStep < NumberOfTimeSteps)
        ask(loaded_.endStep);
    return true;
}

QMsProcessDesign::Prepared* QMsProcessDesign::newestPrepared() const
{
    if (slots_.size() != 3)
        return nullptr;
    if (middle_.load(std::memory_order_acquire) & Fresh)
        front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~Fresh;
    return &slots_[front_];
}

bool QMsProcessDesign::holds(const Prepared& prepared, int step) const
{
    return !prepared.taken && prepared.generation == generation_ && prepared.segment.firstStep <= step
           && step < prepared.segment.endStep;
}

void QMsProcessDesign::ask(int step) const
{
    const uint64_t request = uint64_t(generation_) << 32 | uint32_t(step);
    if (request == asked_)
        return;
    asked_ = request;
    request_.store(request, std::memory_order_release);
}

bool QMsProcessDesign::segmentInHand(int step) const
{
    const Prepared* prepared = newestPrepared();
    return (loaded_.firstStep <= step && step < loaded_.endStep) || (prepared && holds(*prepared, step));
}

QMsProcessDesign::SegmentRead QMsProcessDesign::prepare(uint64_t request) const
{
    std::lock_guard<std::mutex> guard(access_);
    const uint32_t generation = uint32_t(request >> 32);
    // A request from before the header was read again is not served.
    if (generation != generation_)
        return SegmentRead::Failed;
    if (generation != threadGeneration_) {
        threadGeneration_ = generation;
        threadCache_ = Cache();
    }
    Prepared& work = slots_[back_];
    bool force = true;
    const SegmentRead result = readSegment(int32_t(uint32_t(request)), force, 1, threadCache_, work.table);
    if (result != SegmentRead::Loaded)
        return result;
    work.segment = threadCache_;
    work.generation = generation;
    work.taken = false;
    back_ = middle_.exchange(back_ | Fresh, std::memory_order_acq_rel) & ~Fresh;
    return result;
}

void QMsProcessDesign::initialiseFilters(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                                         bool roomEQ) const
{
    if (stages)
        loadResponses(stages, blockLength, equaliser, air, roomEQ);
}

void QMsProcessDesign::loadResponses(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                                     bool roomEQ) const
{
    if (table_.empty() || filterCount_ < 1)
        return;
    const int v = variant(equaliser, air);
    for (int i = 0; i < filterCount_; ++i) {
        const QMsCrosscoupledImpulseResponses* set = impulseResponses(i, v);
        if (set && set->responseBuffer() && stages[i])
            set->initialiseFilter(stages[i], blockLength, roomEQ);
    }
}

void QMsProcessDesign::createHandOver()
{
    // Three tables of the design's shape, one for the update thread to read
    // into, one waiting and one on the audio side.
    releaseHandOver();
    slots_.resize(3);
    for (Prepared& slot : slots_) {
        slot.table.resize(table_.size());
        for (auto*& entry : slot.table)
            entry = new QMsCrosscoupledImpulseResponses();
    }
    middle_.store(1);
    front_ = 0;
    back_ = 2;
    request_.store(NoRequest);
    asked_ = NoRequest;
}

void QMsProcessDesign::releaseHandOver()
{
    for (Prepared& slot : slots_) {
        for (auto* entry : slot.table)
            entry->removeReference();
    }
    slots_.clear();
}

bool QMsProcessDesign::openRealTime()
{
    if (run_.load())
        return true;
    createHandOver();
    run_.store(true);
    running_.store(false);
    thread_ = new OsdThread(&QMsProcessDesign::updateThreadCallback, static_cast<OsiReferenceCount*>(this), 0);
    if (thread_->isOpen())
        return true;
    thread_->removeReference();
    thread_ = nullptr;
    run_.store(false);
    releaseHandOver();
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
    // longer touches its table when this returns.
    thread_->waitForThreadClosure();
    thread_->removeReference();
    thread_ = nullptr;
    releaseHandOver();
    // Without the thread the next read starts afresh.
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
    uint64_t served = NoRequest;
    while (run_.load()) {
        const uint64_t request = request_.load(std::memory_order_acquire);
        if (request == served) {
            msSleep(UpdatePollMs);
            continue;
        }
        // A file whose lock another process holds is tried again shortly,
        // until it is read or a newer request replaces this one.
        if (prepare(request) == SegmentRead::Locked) {
            msSleep(LockRetryMs);
            continue;
        }
        served = request;
    }
    running_.store(false);
    return 0;
}
