#include "qmsdesignupdater.h"

#include <algorithm>
#include <chrono>

#include "cofilelock.h"
#include "cosync.h"

using SegmentRead = QMsDesignReader::SegmentRead;

QMsDesignUpdater::QMsDesignUpdater(QMsDesignSource& source) : source_(source)
{
    // Tables of the file's shape: three to hand over (one for the thread
    // to read into, one waiting, one on the audio side), the one that plays
    // and the audio side's store.
    slots_.resize(3);
    store_.resize(StoredSegments);
    for (std::vector<Prepared>* tables : {&slots_, &store_}) {
        for (Prepared& entry : *tables)
            entry.table = source_.reader().createTable();
    }
    loaded_.table = source_.reader().createTable();
}

QMsDesignUpdater::~QMsDesignUpdater()
{
    stop();
}

bool QMsDesignUpdater::start()
{
    if (thread_)
        return true;
    run_.store(true);
    thread_.reset(new OsdThread(&QMsDesignUpdater::threadCallback, this, 0));
    if (thread_->isOpen())
        return true;
    thread_.reset();
    run_.store(false);
    return false;
}

void QMsDesignUpdater::stop()
{
    if (!thread_)
        return;
    run_.store(false);
    wake();
    // Joining (rather than polling a flag) guarantees that the thread no
    // longer touches its table when this returns.
    thread_->waitForThreadClosure();
    thread_.reset();
}

void QMsDesignUpdater::headerChanged()
{
    wake();
}

void QMsDesignUpdater::wake()
{
    // The fence orders what the caller published (a request, a table taken,
    // a new header) before the look at woken_; the thread's fence in
    // sleepUntil orders its clearing of woken_ before its next look at
    // that state. Of the two fences one comes first: either this exchange
    // sees the flag cleared and signals, or the thread's look sees what was
    // published. Without them the thread could read the old request while
    // this exchange still saw its wake pending, and sleep on it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // One pending wake at most: a wake already given is not given again.
    if (!woken_.exchange(true))
        wakeUp_.wake();
}

void QMsDesignUpdater::sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    if (!wakeUp_.sleepUntil(deadline))
        return;
    woken_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// ---- Audio side ----

void QMsDesignUpdater::trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser,
                                    bool air, bool roomEQ, bool& changed, bool wait)
{
    collect();
    playing_.store(step, std::memory_order_relaxed);
    const bool inHand = loaded_.filled && loaded_.segment.holds(step);
    if (inHand && current(loaded_)) {
        readAhead();
        // A switch change within the segment in hand loads another variant
        // of the same record, as a render's read of it would.
        if (!changed)
            return;
    } else if (!takeSegment(step, wait) && !(inHand && changed)) {
        // A switch change is not held back by a read of the file that
        // changed: the table in hand gives the other variant meanwhile.
        return;
    }
    QMsDesignReader::loadResponses(loaded_.table, stages, blockLength, equaliser, air, roomEQ);
    changed = false;
}

QMsDesignUpdater::Tag QMsDesignUpdater::now() const
{
    return Tag{source_.generation(), changes_.load(std::memory_order_acquire)};
}

bool QMsDesignUpdater::takeSegment(int step, bool wait)
{
    Prepared* found = stored(step);
    if (!found && wait) {
        // Before playback starts nothing plays yet: the thread's read is
        // waited for a while (another reader may hold the file's lock).
        // The wait is as long as a lock wait and takes the waiting thread's
        // turn as often, so that a service keeps answering its client (its
        // heartbeat) meanwhile.
        const auto turnEvery = std::chrono::milliseconds(QMsDesignReader::LockSleepMs);
        auto nextTurn = std::chrono::steady_clock::now() + turnEvery;
        const auto end = std::chrono::steady_clock::now()
                         + std::chrono::milliseconds(int64_t(StartLockTries) * QMsDesignReader::LockSleepMs);
        while (!found && std::chrono::steady_clock::now() < end) {
            const uint64_t request = ask(step);
            msSleep(1);
            collect();
            found = stored(step);
            if (!found && unreadable_.load(std::memory_order_acquire) == request)
                break;
            if (!found && std::chrono::steady_clock::now() >= nextTurn) {
                if (!OsiFileLockWaitTurn::takeTurn())
                    break;
                nextTurn = std::chrono::steady_clock::now() + turnEvery;
            }
        }
    }
    if (!found) {
        // The stages keep what they have until the thread has the record.
        ask(step);
        return false;
    }
    // The segment that played stays in the store for a return to it.
    std::swap(loaded_, *found);
    found->used = ++uses_;
    loaded_.used = uses_;
    readAhead();
    return true;
}

QMsDesignUpdater::Prepared* QMsDesignUpdater::stored(int step)
{
    for (Prepared& entry : store_) {
        if (current(entry) && entry.segment.holds(step))
            return &entry;
    }
    return nullptr;
}

void QMsDesignUpdater::collect()
{
    if (!(middle_.load(std::memory_order_acquire) & Fresh))
        return;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~Fresh;
    Prepared& fresh = slots_[front_];
    if (!current(fresh)) {
        wake();
        return;
    }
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
    std::swap(*victim, fresh);
    victim->used = ++uses_;
    fresh.filled = false;
    // The thread hands over the next table only once this one was taken.
    wake();
}

void QMsDesignUpdater::readAhead()
{
    // The thread reads the segments after the one that plays, as far as the
    // store keeps them beside one entry for the way back.
    if (!current(loaded_))
        return;
    int step = loaded_.segment.endStep;
    for (std::size_t ahead = 0; step < source_.reader().timeSteps(); ++ahead) {
        const Prepared* next = stored(step);
        if (!next) {
            if (ahead + 1 < store_.size())
                ask(step);
            return;
        }
        step = next->segment.endStep;
    }
}

uint64_t QMsDesignUpdater::ask(int step)
{
    // The same step asked for the same file is on its way, or could not be
    // read: asking again would only read it again. A table that was read and
    // is no longer stored (the store gave its place to another) is asked
    // again, and once the file changed or another was switched to it is a
    // new request.
    const Tag tag = now();
    if (step == askedStep_ && tag == askedTag_
        && (finished_.load(std::memory_order_acquire) != asked_
            || unreadable_.load(std::memory_order_acquire) == asked_))
        return asked_;
    askedStep_ = step;
    askedTag_ = tag;
    asked_ = uint64_t(++tickets_) << 32 | uint32_t(step);
    request_.store(asked_, std::memory_order_release);
    wake();
    return asked_;
}

// ---- Update thread ----

unsigned QMsDesignUpdater::threadCallback(void* updater, unsigned)
{
    if (auto* self = static_cast<QMsDesignUpdater*>(updater))
        self->threadLoop();
    return 0;
}

void QMsDesignUpdater::threadLoop()
{
    using Clock = std::chrono::steady_clock;
    // A read that waits for a copy over the file to stand still ends its
    // wait when the thread is stopped or another file was switched to.
    OsiFileLockWaitTurn turn([this] { return run_.load() && source_.generation() == threadGeneration_; });
    uint64_t served = NoRequest;
    auto lastLook = Clock::now();
    auto nextFollow = lastLook;
    while (run_.load()) {
        // A table handed over and not yet taken is replaced only once it went
        // stale; otherwise the next read waits until the audio side took it
        // (it wakes the thread).
        const bool handOverFree = !(middle_.load(std::memory_order_acquire) & Fresh)
                                  || !(handedTag_ == Tag{source_.generation(), changes_.load()});
        const uint64_t request = request_.load(std::memory_order_acquire);
        if (handOverFree && request != served) {
            // A file whose lock another process holds is tried again
            // shortly, until it is read or a newer request replaces this one.
            const SegmentRead result = prepare(int32_t(uint32_t(request)));
            if (result == SegmentRead::Locked) {
                sleepUntil(Clock::now() + std::chrono::milliseconds(LockRetryMs));
                continue;
            }
            served = request;
            if (result != SegmentRead::Loaded)
                unreadable_.store(request, std::memory_order_release);
            finished_.store(request, std::memory_order_release);
            continue;
        }
        // The file is looked at as soon as the system reports an event of
        // it, at once when the owner read a header (another file, or the
        // same one again), and on a timer: a slow one behind the watch,
        // which misses a folder above the file replaced and a change made
        // from the other side of a network file system, a fast one where
        // the system cannot report the file's events. The watch is set
        // again on the slow timer, at the folder the path leads to now.
        const auto now = Clock::now();
        bool look = false;
        if (!watchTried_ || source_.generation() != watchedGeneration_ || now >= nextFollow) {
            watchTried_ = true;
            followed_ = followFile();
            nextFollow = now + std::chrono::milliseconds(SlowLookMs);
            look = true;
        }
        if (followed_ && !watch_.watching())
            followed_ = false;
        const auto period = std::chrono::milliseconds(followed_ ? SlowLookMs : ChangeCheckMs);
        look = fileEvent_.exchange(false) || look;
        if (look || now >= lastLook + period || source_.generation() != stampGeneration_) {
            lastLook = now;
            uint32_t generation = 0;
            const OsiFileStamp stamp = source_.stampNow(generation);
            refresh_ = noticeChange(stamp, generation) || refresh_;
        }
        // The segment that plays is read again at once after the file changed
        // in place or another was switched to, so that the next block has it.
        if (handOverFree && refresh_ && playing_.load(std::memory_order_relaxed) >= 0) {
            if (prepare(playing_.load(std::memory_order_relaxed)) != SegmentRead::Locked)
                refresh_ = false;
            else
                sleepUntil(Clock::now() + std::chrono::milliseconds(LockRetryMs));
            continue;
        }
        if (followed_ && !watch_.watching())
            followed_ = false;
        const auto due = lastLook + std::chrono::milliseconds(followed_ ? SlowLookMs : ChangeCheckMs);
        sleepUntil(std::min(due, nextFollow));
    }
}

bool QMsDesignUpdater::followFile()
{
    // The watch is in force before the file's stamp is taken, so that no
    // change falls between the two.
    uint32_t generation = 0;
    const QMsDesignReader reader = source_.copy(generation);
    watchedGeneration_ = generation;
    return watch_.watch(reader.path().c_str());
}

SegmentRead QMsDesignUpdater::prepare(int step)
{
    Prepared& work = slots_[back_];
    // The reader is copied under the source's lock only: a switch or a read
    // of the header on the owner's thread never waits for the file's read,
    // and a table read of a file switched away from meanwhile keeps the
    // generation it was read under (it is not taken).
    uint32_t generation = 0;
    const QMsDesignReader reader = source_.copy(generation);
    if (generation != threadGeneration_) {
        threadGeneration_ = generation;
        threadSegment_ = QMsDesignReader::Segment();
    }
    OsiFileStamp stamp;
    bool force = true;
    const SegmentRead result = reader.read(step, force, 1, threadSegment_, work.table, source_.damage(), &stamp);
    const bool stamped = !force;
    // The table is tagged with the changes noticed up to its read, the one
    // it read included: a change noticed later makes it stale.
    if (stamped && noticeChange(stamp, threadGeneration_))
        refresh_ = true;
    if (result != SegmentRead::Loaded)
        return result;
    if (threadSegment_.holds(playing_.load(std::memory_order_relaxed)))
        refresh_ = false;
    work.segment = threadSegment_;
    work.tag = Tag{threadGeneration_, changes_.load()};
    work.filled = true;
    handedTag_ = work.tag;
    back_ = middle_.exchange(back_ | Fresh, std::memory_order_acq_rel) & ~Fresh;
    return result;
}

bool QMsDesignUpdater::noticeChange(const OsiFileStamp& stamp, uint32_t generation)
{
    // Another file, or the same one whose header was read again: tables of
    // the old generation are stale already; its stamp is the new reference.
    if (!stamped_ || generation != stampGeneration_) {
        const bool switched = stamped_;
        stampGeneration_ = generation;
        threadStamp_ = stamp;
        stamped_ = true;
        return switched;
    }
    if (stamp == threadStamp_)
        return false;
    // A file not there for a moment (its folder renamed away before a copy
    // is put back, a replacement under way) is looked at again: what plays
    // goes on until a file is there to be read.
    if (stamp == OsiFileStamp())
        return false;
    // Changed in place (a synchronisation that kept the header): every table
    // read before is stale and is read again when its segment comes back.
    threadStamp_ = stamp;
    changes_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}
