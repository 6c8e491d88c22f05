// The real-time side of QMsProcessDesign: the audio side loads a segment's
// responses into the processor's stages at the block where the segment
// begins, as a render does. In a player the update thread reads the records
// (the next segment's ahead of time, trying a locked file again and again)
// and hands each over through a lock-free triple buffer, so that the audio
// side never waits for a lock or a read and never reads the file itself.
#include <vector>

#include "copath.h"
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
    collect();
    if (loaded_.firstStep <= step && step < loaded_.endStep) {
        readAhead();
        // A switch change within the segment in hand loads another variant
        // of the same record, as a render's read of it would.
        if (!changed)
            return;
    } else if (!takeSegment(step, wait)) {
        return;
    }
    loadResponses(stages, blockLength, equaliser, air, roomEQ);
    changed = false;
}

bool QMsProcessDesign::takeSegment(int step, bool wait) const
{
    Prepared* found = stored(step);
    if (!found && wait) {
        // Before playback starts nothing plays yet: the update thread's read
        // is waited for a while (another reader may hold the file's lock).
        const uint64_t request = ask(step);
        for (int tries = 0; !found && tries < StartLockTries && finished_.load() != request; ++tries) {
            msSleep(LockSleepMs);
            collect();
            found = stored(step);
        }
        collect();
        found = stored(step);
    }
    if (!found) {
        // The stages keep what they have until the thread has the record.
        ask(step);
        return false;
    }
    // The segment that played stays in the store for a return to it.
    table_.swap(found->table);
    const Cache played = loaded_;
    loaded_ = cache_ = found->segment;
    found->segment = played;
    std::swap(found->changes, loadedChanges_);
    found->taken = played.firstStep < 0;
    found->used = ++uses_;
    readAhead();
    return true;
}

QMsProcessDesign::Prepared* QMsProcessDesign::stored(int step) const
{
    for (Prepared& entry : store_) {
        if (current(entry) && entry.segment.firstStep <= step && step < entry.segment.endStep)
            return &entry;
    }
    return nullptr;
}

bool QMsProcessDesign::current(const Prepared& table) const
{
    return !table.taken && table.generation == generation_
           && table.changes == fileChanges_.load(std::memory_order_acquire);
}

void QMsProcessDesign::collect() const
{
    if (slots_.size() != 3 || !(middle_.load(std::memory_order_acquire) & Fresh))
        return;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~Fresh;
    Prepared& fresh = slots_[front_];
    if (!current(fresh) || store_.empty())
        return;
    // The new table replaces an empty or stale entry, else the one used
    // longest ago; the slot takes that entry's table for a later read.
    Prepared* victim = &store_.front();
    for (Prepared& entry : store_) {
        if (!current(entry)) {
            victim = &entry;
            break;
        }
        if (entry.used < victim->used)
            victim = &entry;
    }
    victim->table.swap(fresh.table);
    victim->segment = fresh.segment;
    victim->generation = fresh.generation;
    victim->changes = fresh.changes;
    victim->taken = false;
    victim->used = ++uses_;
    fresh.taken = true;
}

void QMsProcessDesign::readAhead() const
{
    // The thread reads the segments after the one that plays, as far as the
    // store keeps them beside one entry for the way back.
    int step = loaded_.endStep;
    for (std::size_t ahead = 0; loaded_.firstStep >= 0 && step < NumberOfTimeSteps; ++ahead) {
        const Prepared* next = stored(step);
        if (!next) {
            if (ahead + 1 < store_.size())
                ask(step);
            return;
        }
        step = next->segment.endStep;
    }
}

uint64_t QMsProcessDesign::ask(int step) const
{
    const uint64_t request = uint64_t(generation_) << 32 | uint32_t(step);
    if (request != asked_) {
        asked_ = request;
        request_.store(request, std::memory_order_release);
    }
    return request;
}

bool QMsProcessDesign::segmentInHand(int step) const
{
    collect();
    readAhead();
    return (loaded_.firstStep <= step && step < loaded_.endStep) || stored(step);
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
        threadPath_ = path_;
        threadStamp_ = stampOf(threadPath_.c_str());
    }
    Prepared& work = slots_[back_];
    // Tagged before the read: a change noticed meanwhile makes it stale.
    work.changes = fileChanges_.load();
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
    // Tables of the design's shape: three to hand over (one for the update
    // thread to read into, one waiting, one on the audio side) and the
    // audio side's store.
    releaseHandOver();
    slots_.resize(3);
    store_.resize(StoredSegments);
    for (std::vector<Prepared>* tables : {&slots_, &store_}) {
        for (Prepared& slot : *tables) {
            slot.table.resize(table_.size());
            for (auto*& entry : slot.table)
                entry = new QMsCrosscoupledImpulseResponses();
        }
    }
    middle_.store(1);
    front_ = 0;
    back_ = 2;
    request_.store(NoRequest);
    finished_.store(NoRequest);
    threadGeneration_ = generation_;
    threadCache_ = Cache();
    threadPath_ = path_;
    threadStamp_ = stampOf(threadPath_.c_str());
    asked_ = NoRequest;
}

void QMsProcessDesign::releaseHandOver()
{
    for (std::vector<Prepared>* tables : {&slots_, &store_}) {
        for (Prepared& slot : *tables) {
            for (auto* entry : slot.table)
                entry->removeReference();
        }
        tables->clear();
    }
}

QMsProcessDesign::FileStamp QMsProcessDesign::stampOf(const char* path)
{
    const OsiFileStatus status(path);
    return FileStamp{{int64_t(status.st_ino), int64_t(status.st_size), status.modificationNanoseconds()}};
}

void QMsProcessDesign::noticeChange() const
{
    // A synchronisation that patched the file in place keeps its header: the
    // tables kept of it are read again when their segments come back.
    if (threadPath_.empty())
        return;
    const FileStamp now = stampOf(threadPath_.c_str());
    if (now == threadStamp_)
        return;
    threadStamp_ = now;
    fileChanges_.fetch_add(1, std::memory_order_acq_rel);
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
            noticeChange();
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
        finished_.store(request);
    }
    running_.store(false);
    return 0;
}
