#include "qmsreadahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

void QMsClearFrames(MdlInterleavedBuffer* buffer, int from)
{
    const int64_t stride = buffer->alignment();
    for (int c = 0; c < buffer->channels(); ++c) {
        double* x = buffer->writeBuffer(c) + from * stride;
        for (int i = from; i < buffer->size(); ++i, x += stride)
            *x = 0.0;
    }
}

void QMsCopyFrames(const MdlInterleavedBuffer* from, MdlInterleavedBuffer* into)
{
    const int64_t fromStride = from->alignment();
    const int64_t intoStride = into->alignment();
    const int channels = std::min(from->channels(), into->channels());
    const int frames = std::min(from->size(), into->size());
    for (int c = 0; c < channels; ++c) {
        const double* x = from->readBuffer(c);
        double* y = into->writeBuffer(c);
        for (int i = 0; i < frames; ++i)
            y[i * intoStride] = x[i * fromStride];
    }
}

bool QMsReadAhead::start(MdlSndStream* stream, int channels, int blockLength, int64_t frames, double rate)
{
    stop();
    if (!stream || channels < 1 || blockLength < 1 || frames < 0 || !(rate > 0.0))
        return false;
    const int blocks = std::max(MinimumBlocks, int(std::ceil(AheadSeconds * rate / blockLength)));
    ring_.resize(std::size_t(blocks));
    for (Slot& slot : ring_) {
        slot.buffer = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
        if (!slot.buffer || !slot.buffer->initialise(channels, blockLength)) {
            ring_.clear();
            return false;
        }
    }
    stream_ = stream;
    blockLength_ = blockLength;
    frames_ = frames;
    written_.store(0);
    truncate_.store(0);
    cap_ = NoCap;
    taken_.store(0);
    generation_ = 0;
    request_.store(pack(0, 0));
    reading_.store(pack(0, 0));
    loop_.store(pack(uint32_t(-1), 0));
    stop_.store(false);
    held_.store(false);
    waits_.store(0);
    choreBusy_.store(false);
    cancel_.store(false);
    thread_.reset(new OsdThread(&QMsReadAhead::threadCallback, this, 0));
    if (!thread_->isOpen()) {
        // No thread to be had (the process's limit): no read-ahead either.
        thread_.reset();
        ring_.clear();
        stream_ = nullptr;
        return false;
    }
    return true;
}

void QMsReadAhead::stop()
{
    if (thread_) {
        stop_.store(true, std::memory_order_release);
        wake();
        thread_->waitForThreadClosure();
        thread_.reset();
    }
    ring_.clear();
    stream_ = nullptr;
}

unsigned QMsReadAhead::threadCallback(void* reader, unsigned)
{
    if (auto* self = static_cast<QMsReadAhead*>(reader))
        self->run();
    return 0;
}

void QMsReadAhead::run()
{
    uint32_t generation = uint32_t(-1);
    int32_t next = 0;
    // The stream's frame, -1 when unknown (a seek comes first).
    int64_t streamFrame = -1;
    auto lastRun = std::chrono::steady_clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
        const uint64_t request = request_.load(std::memory_order_acquire);
        if (high(request) != generation) {
            generation = high(request);
            next = low(request);
            // What the audio side gave up with the request is written over.
            written_.store(truncate_.load(std::memory_order_acquire), std::memory_order_release);
            reading_.store(pack(generation, next), std::memory_order_release);
        }
        const bool held = held_.load(std::memory_order_acquire);
        const bool chore = !held && runChore(lastRun);
        if (!held && readNext(generation, next, streamFrame))
            continue;
        if (chore)
            wakeUp_.try_acquire_for(std::chrono::milliseconds(LockProbeMs));
        else
            wakeUp_.acquire();
    }
}

bool QMsReadAhead::runChore(std::chrono::steady_clock::time_point& lastRun)
{
    if (!choreBusy_.load(std::memory_order_acquire))
        return false;
    const uint32_t ticket = choreTicket_.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (ticket == choreRan_ && now - lastRun < std::chrono::milliseconds(LockProbeMs))
        return true;
    choreRan_ = ticket;
    lastRun = now;
    if (!cancel_.exchange(false, std::memory_order_acq_rel) && !chore_(choreContext_))
        return true;
    choreBusy_.store(false, std::memory_order_release);
    return false;
}

bool QMsReadAhead::post(Chore chore, void* context)
{
    if (!isRunning() || !chore || choreBusy_.load(std::memory_order_acquire))
        return false;
    chore_ = chore;
    choreContext_ = context;
    cancel_.store(false, std::memory_order_relaxed);
    choreTicket_.fetch_add(1, std::memory_order_relaxed);
    choreBusy_.store(true, std::memory_order_release);
    wake();
    return true;
}

bool QMsReadAhead::readNext(uint32_t generation, int32_t& next, int64_t& streamFrame)
{
    const uint64_t written = written_.load(std::memory_order_relaxed);
    if (written - taken_.load(std::memory_order_acquire) >= ring_.size() || !inFile(next))
        return false;
    Slot& slot = ring_[written % ring_.size()];
    const int64_t at = int64_t(next) * blockLength_;
    if (streamFrame != at)
        stream_->seekAbsolute(at);
    int32_t bufferFrame = 0;
    const int n = std::max(0, int(stream_->read(slot.buffer.get(), bufferFrame, blockLength_)));
    slot.error = n < blockLength_ ? errno : 0;
    streamFrame = n == blockLength_ ? at + n : -1;
    if (n < blockLength_)
        QMsClearFrames(slot.buffer.get(), n);
    slot.step = next;
    slot.frames = n;
    slot.generation = generation;
    written_.store(written + 1, std::memory_order_release);
    next = following(next);
    reading_.store(pack(generation, next), std::memory_order_release);
    // A request may wait for this block.
    { std::lock_guard<std::mutex> hold(readLock_); }
    blockRead_.notify_all();
    return true;
}

int32_t QMsReadAhead::following(int32_t step) const
{
    const uint64_t loop = loop_.load(std::memory_order_acquire);
    const int32_t end = int32_t(high(loop));
    const int32_t start = low(loop);
    // The player goes back to the loop's start after its end, and after
    // the file's end when the loop reaches past it.
    const bool looping = end >= 0 && start <= end && inFile(start);
    if (looping && (step >= end || !inFile(step + 1)))
        return start;
    return step + 1;
}

void QMsReadAhead::restart(int32_t step)
{
    // Everything read so far is given back.
    ++generation_;
    request(taken_.load(std::memory_order_relaxed), step);
}

uint64_t QMsReadAhead::published() const
{
    // Until the thread takes the latest request, the blocks behind the
    // point that request gave up are not the audio side's.
    const uint64_t reading = reading_.load(std::memory_order_acquire);
    const uint64_t written = written_.load(std::memory_order_acquire);
    return high(reading) == generation_ ? written : std::min(written, cap_);
}

void QMsReadAhead::request(uint64_t end, int32_t step)
{
    // The audio side owns the published blocks until it gives them back,
    // so it may move them into the new request (follow); the thread writes
    // over the blocks from end on when it takes the request (the audio side
    // no longer looks at them), so that the ring has room at once.
    cap_ = end;
    truncate_.store(end, std::memory_order_relaxed);
    request_.store(pack(generation_, step), std::memory_order_release);
    wake();
}

void QMsReadAhead::follow(int endStep, int loopStart, int step)
{
    loop(endStep, loopStart);
    if (!isRunning())
        return;
    // The blocks of the current request that the new loop plays, in its
    // order: a loop cut shorter than the position skips the old loop's rest
    // and finds its start further on. The blocks skipped stay with the old
    // request, which take drops.
    const uint64_t end = published();
    const uint32_t old = generation_;
    ++generation_;
    int32_t expected = std::max(step, 0);
    uint64_t kept = taken_.load(std::memory_order_relaxed);
    for (uint64_t at = kept; at < end; ++at) {
        Slot& slot = ring_[at % ring_.size()];
        if (slot.generation == old && slot.step == expected) {
            slot.generation = generation_;
            expected = following(slot.step);
            kept = at + 1;
        }
    }
    // The thread may have chosen its next block along the old loop: it is
    // sent to the one that follows the last block kept.
    request(kept, expected);
}

void QMsReadAhead::seek(int step)
{
    step = std::max(step, 0);
    if (!isRunning())
        return;
    // Read before the ring: every block published before this answer is in
    // the ring by then.
    const int32_t next = nextToRead();
    for (uint64_t at = taken_.load(std::memory_order_relaxed), end = published();
         at < end; ++at) {
        const Slot& slot = ring_[at % ring_.size()];
        if (slot.generation == generation_) {
            if (slot.step != step)
                restart(step);
            return;
        }
    }
    if (next != step)
        restart(step);
}

int32_t QMsReadAhead::nextToRead() const
{
    // The thread's next block, or the request's first one when the thread
    // has not seen the request yet.
    const uint64_t reading = reading_.load(std::memory_order_acquire);
    return high(reading) == generation_ ? low(reading) : low(request_.load(std::memory_order_relaxed));
}

void QMsReadAhead::loop(int endStep, int loopStart)
{
    loop_.store(pack(uint32_t(endStep < 0 ? -1 : endStep), std::max(loopStart, 0)), std::memory_order_release);
    wake();
}

int QMsReadAhead::take(int step, MdlInterleavedBuffer* into)
{
    if (!isRunning() || !into)
        return NotRead;
    const int32_t next = nextToRead();
    bool freed = false;
    int result = NotRead;
    for (uint64_t at = taken_.load(std::memory_order_relaxed); at < published();) {
        const Slot& slot = ring_[at % ring_.size()];
        if (slot.generation == generation_ && slot.step != step) {
            // The blocks read follow another way (a loop that changed).
            restart(step);
            return NotRead;
        }
        if (slot.generation == generation_) {
            QMsCopyFrames(slot.buffer.get(), into);
            result = slot.frames;
            takenError_ = slot.error;
        }
        taken_.store(++at, std::memory_order_release);
        freed = true;
        if (result != NotRead)
            break;
    }
    // Nothing of this request in the ring: the thread is behind, or reads
    // elsewhere.
    if (result == NotRead && next != step)
        restart(step);
    if (freed)
        wake();
    return result;
}

bool QMsReadAhead::waitFor(int step, int timeoutMs)
{
    if (!isRunning() || !inFile(step))
        return true;
    waits_.fetch_add(1, std::memory_order_relaxed);
    auto queued = [&] {
        for (uint64_t at = taken_.load(std::memory_order_relaxed), end = published();
             at < end; ++at) {
            const Slot& slot = ring_[at % ring_.size()];
            if (slot.generation == generation_)
                return slot.step == step;
        }
        return false;
    };
    std::unique_lock<std::mutex> hold(readLock_);
    return blockRead_.wait_for(hold, std::chrono::milliseconds(timeoutMs), queued);
}

bool QMsReadAhead::waitForRing(int timeoutMs)
{
    if (!isRunning())
        return true;
    waits_.fetch_add(1, std::memory_order_relaxed);
    auto done = [&] {
        return published() - taken_.load(std::memory_order_relaxed) >= ring_.size() ||
               !inFile(nextToRead());
    };
    std::unique_lock<std::mutex> hold(readLock_);
    return blockRead_.wait_for(hold, std::chrono::milliseconds(timeoutMs), done);
}
