// The player's disk thread for one stream: reads the audio file ahead, block
// by block, into a ring of a few seconds, so that the thread that produces
// audio takes its blocks without touching the file, and watches the lock of
// a design file that a switch waits for, so that the switch is tried again
// only once that lock may be had. The thread sleeps until it is asked (a
// block taken, a seek, a new loop), and while it watches a lock it looks at
// it every LockProbeMs. Positions are time steps of blockLength frames.
//
// The audio side (take, seek, loop, whether a switch may be tried) never
// waits, locks or allocates; start, stop, watchLock and waitFor belong to
// the requests, between blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmsmoduleobject.h"

// Zeroes frames from .. size - 1 of every channel of buffer.
void QMsClearFrames(MdlInterleavedBuffer* buffer, int from);
// Copies the frames and channels the two buffers have in common from `from`
// into `into`.
void QMsCopyFrames(const MdlInterleavedBuffer* from, MdlInterleavedBuffer* into);

class QMsReadAhead {
public:
    // Seconds of audio the ring holds, and its fewest blocks.
    static constexpr double AheadSeconds = 4.0;
    static constexpr int MinimumBlocks = 4;
    // How often a watched lock is looked at (ms).
    static constexpr int LockProbeMs = 20;
    // What take answers for a block that is not read yet.
    static constexpr int NotRead = -1;

    QMsReadAhead() = default;
    QMsReadAhead(const QMsReadAhead&) = delete;
    QMsReadAhead& operator=(const QMsReadAhead&) = delete;
    ~QMsReadAhead() { stop(); }

    // Makes the ring for blocks of blockLength frames of `channels` channels
    // (rate in Hz sets its length) and starts the thread, which from now on
    // alone reads and seeks the stream (frames long) until stop; it reads
    // from step 0. False, nothing started, when a buffer or the thread cannot
    // be made.
    bool start(MdlSndStream* stream, int channels, int blockLength, int64_t frames, double rate);
    // Ends the thread and forgets the ring; the stream is the caller's again.
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    int ringBlocks() const { return int(ring_.size()); }

    // Audio side. Reading goes on at step (below 0: at 0) unless the block
    // of step is already the next one read or to be read.
    void seek(int step);
    // After the block endStep reading goes on at loopStart; an endStep below
    // 0 ends the loop. The blocks already read stay as they are.
    void loop(int endStep, int loopStart);
    // Reading starts again at step (below 0: at 0) whatever was read ahead,
    // for a loop that changed under blocks already read.
    void reread(int step) { restart(std::max(step, 0)); }
    // Copies the block of step into `into` (blockLength frames, the frames
    // after a short read zeroed) and answers the frames read from the file;
    // NotRead, with `into` untouched, when that block is not read yet (the
    // thread restarts there when it was reading elsewhere).
    int take(int step, MdlInterleavedBuffer* into);
    // Requests only: waits up to timeoutMs for the block of step to be read;
    // true when it is there (or lies outside the file, where nothing is read).
    bool waitFor(int step, int timeoutMs);

    // Requests only: waits up to timeoutMs until the ring is full or the
    // file is read to its end; true when it is.
    bool waitForRing(int timeoutMs);

    // Requests only: looks at the lock of the design file at path from now
    // on (replacing a path watched before), or at none with an empty path.
    void watchLock(const std::string& path);
    // Audio side: looks at no lock any more.
    void endWatch()
    {
        watching_.store(false, std::memory_order_release);
        lockFree_.store(false, std::memory_order_release);
    }
    // Audio side: true once after a look found the watched lock free, or
    // failing for another reason than a living holder (a switch then
    // learns that reason at once).
    bool takeLockFree() { return lockFree_.exchange(false, std::memory_order_acq_rel); }

private:
    struct Slot {
        QMsModuleObject<MdlInterleavedBuffer> buffer;
        int32_t step = 0;
        int32_t frames = 0;
        uint32_t generation = 0;
    };

    static uint64_t pack(uint32_t high, int32_t low) { return uint64_t(high) << 32 | uint32_t(low); }
    static uint32_t high(uint64_t packed) { return uint32_t(packed >> 32); }
    static int32_t low(uint64_t packed) { return int32_t(uint32_t(packed)); }

    void run();
    // Reads the next block into the ring when there is room; false when
    // there is nothing to read now.
    bool readNext(uint32_t generation, int32_t& next, int64_t& streamFrame);
    // The step read after step, following the loop.
    int32_t following(int32_t step) const;
    bool inFile(int32_t step) const { return step >= 0 && int64_t(step) * blockLength_ < frames_; }
    // Audio side: reading restarts at step.
    void restart(int32_t step);
    // Audio side: the step the thread reads next for the current request.
    int32_t nextToRead() const;
    void wake() { wakeUp_.release(); }
    void probeLock();

    MdlSndStream* stream_ = nullptr;
    int blockLength_ = 0;
    int64_t frames_ = 0;
    std::vector<Slot> ring_;
    // Blocks published by the thread and blocks given back by the audio side
    // (counters; slot = counter modulo the ring's size).
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> taken_{0};
    // Audio side's request: generation and first step; the thread answers
    // with the generation it reads for and its next step.
    std::atomic<uint64_t> request_{0};
    std::atomic<uint64_t> reading_{0};
    uint32_t generation_ = 0;           // audio side
    // Loop end and start, packed.
    std::atomic<uint64_t> loop_{pack(uint32_t(-1), 0)};
    std::atomic<bool> stop_{false};
    std::counting_semaphore<1 << 30> wakeUp_{0};
    std::thread thread_;

    // Requests waiting for a block.
    std::mutex readLock_;
    std::condition_variable blockRead_;

    std::mutex watchLock_;
    std::string watched_;               // under watchLock_
    std::atomic<bool> watching_{false};
    std::atomic<bool> lockFree_{false};
};
