// The real-time side of QMsProcessDesign: the audio side loads a segment's
// responses into the processor's stages at the block where the segment
// begins, as a render does; the update thread, fed through the mailbox,
// reads the record of the next segment ahead so that the audio side seldom
// waits for the file.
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
                                    bool air, bool roomEQ, bool& changed, bool) const
{
    if (!stages)
        return;
    if (!run_.load(std::memory_order_acquire)) {
        // No update thread (rendering): the record is read here, waiting for
        // the lock as a whole read does, so that no block is rendered with
        // the responses of another segment.
        std::lock_guard<std::mutex> guard(access_);
        if (readSegment(step, changed, true) == SegmentRead::Loaded)
            loadResponses(stages, blockLength, equaliser, air, roomEQ);
        return;
    }
    // A player loads a segment's responses at the same block as a render,
    // so that both sound the same: inside the loaded segment nothing is
    // done; entering another one takes the record the update thread read
    // ahead, or reads it here when there is none.
    if (!changed && loadedFirstStep_ <= step && step < loadedEndStep_)
        return;
    std::lock_guard<std::mutex> guard(access_);
    const SegmentRead result = takeSegment(step, changed);
    if (result == SegmentRead::Loaded || result == SegmentRead::Unchanged) {
        loadResponses(stages, blockLength, equaliser, air, roomEQ);
        loadedFirstStep_ = cache_.firstStep;
        loadedEndStep_ = cache_.endStep;
        readAheadOfTable();
    }
}

QMsProcessDesign::SegmentRead QMsProcessDesign::takeSegment(int step, bool& changed) const
{
    bool taken = false;
    {
        OsiSpinLockHold hold(&mailboxLock_);
        // After a switch change the file is read again, as a render does.
        if (!changed && aheadReady_ && aheadCache_.firstStep <= step && step < aheadCache_.endStep) {
            table_.swap(ahead_);
            cache_ = aheadCache_;
            taken = true;
        }
        aheadReady_ = false;
        ++aheadGeneration_;
    }
    if (taken)
        return SegmentRead::Loaded;
    // Another reader (a render of the same design, another player) holds
    // the file's lock for a moment: a few tries, a small part of what the
    // queued blocks cover. A design that its writer holds longer keeps the
    // current responses, and the following blocks try once each until the
    // lock is free.
    const int tries = lockWaitedFor_ ? 1 : loadedFirstStep_ < 0 ? FirstLoadLockTries : MissLockTries;
    SegmentRead result = readSegment(step, changed, false);
    for (int tried = 1; result == SegmentRead::Locked && tried < tries; ++tried) {
        msSleep(MissLockSleepMs);
        result = readSegment(step, changed, false);
    }
    lockWaitedFor_ = result == SegmentRead::Locked;
    return result;
}

void QMsProcessDesign::readAheadOfTable() const
{
    if (cache_.entryPosition < 0 || cache_.endStep >= NumberOfTimeSteps || ahead_.size() != table_.size())
        return;
    OsiSpinLockHold hold(&mailboxLock_);
    mailbox_.timeStep = cache_.endStep;
    mailbox_.valid = true;
}

QMsProcessDesign::SegmentRead QMsProcessDesign::readAhead(int step, Cache& found) const
{
    std::lock_guard<std::mutex> guard(access_);
    if (ahead_.size() != table_.size())
        return SegmentRead::Failed;
    // The segment is read into the table read ahead, starting the scan of
    // the segment table from the segment that plays.
    const Cache playing = cache_;
    table_.swap(ahead_);
    bool force = true;
    const SegmentRead result = readSegment(step, force, false);
    found = cache_;
    table_.swap(ahead_);
    cache_ = playing;
    return result;
}

void QMsProcessDesign::forgetReadAhead(bool release) const
{
    std::vector<QMsCrosscoupledImpulseResponses*> released;
    {
        OsiSpinLockHold hold(&mailboxLock_);
        aheadReady_ = false;
        ++aheadGeneration_;
        mailbox_.valid = false;
        if (release)
            released.swap(ahead_);
    }
    loadedFirstStep_ = loadedEndStep_ = -1;
    for (auto* entry : released)
        entry->removeReference();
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

void QMsProcessDesign::releaseHandOver()
{
    forgetReadAhead(true);
}

bool QMsProcessDesign::openRealTime()
{
    if (run_.load())
        return true;
    releaseHandOver();
    {
        // The thread reads records into a table of its own, of the same
        // shape as the design's.
        std::vector<QMsCrosscoupledImpulseResponses*> ahead(table_.size(), nullptr);
        for (auto*& entry : ahead)
            entry = new QMsCrosscoupledImpulseResponses();
        OsiSpinLockHold hold(&mailboxLock_);
        ahead_.swap(ahead);
    }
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
    // longer touches the table or the stages when this returns.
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
    int step = -1;
    uint32_t generation = 0;
    while (run_.load()) {
        if (atomicLock(&mailboxLock_, false)) {
            if (mailbox_.valid) {
                step = mailbox_.timeStep;
                generation = aheadGeneration_;
                mailbox_.valid = false;
                mailbox_.changed = false;
            }
            atomicUnlock(&mailboxLock_);
        }
        if (step < 0) {
            msSleep(UpdatePollMs);
            continue;
        }
        Cache found;
        const SegmentRead result = readAhead(step, found);
        // A locked file is tried again shortly.
        if (result == SegmentRead::Locked) {
            msSleep(UpdatePollMs);
            continue;
        }
        step = -1;
        OsiSpinLockHold hold(&mailboxLock_);
        if (result == SegmentRead::Loaded && generation == aheadGeneration_) {
            aheadCache_ = found;
            aheadReady_ = true;
        }
    }
    running_.store(false);
    return 0;
}
