// The player's disk thread for one stream: reads the audio file ahead, block
// by block, into a ring of a few seconds, so that the thread that produces
// audio takes its blocks without touching the file, and does the file work
// that thread hands it (a switch's design header, tried again every
// LockProbeMs while another process holds its lock). The thread sleeps
// until it is asked (a block taken, a seek, a new loop, a chore). Positions
// are time steps of blockLength frames.
//
// The audio side (take, seek, loop, follow, post, the chore's state) never
// waits, locks or allocates; start, stop and the waits belong to the
// requests, before playback starts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <vector>

#include "cosync.h"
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
    bool isRunning() const { return thread_ != nullptr; }
    int ringBlocks() const { return int(ring_.size()); }

    // Audio side. Reading goes on at step (below 0: at 0) unless the block
    // of step is already the next one read or to be read.
    void seek(int step);
    // After the block endStep reading goes on at loopStart; an endStep below
    // 0 ends the loop. The blocks already read stay as they are.
    void loop(int endStep, int loopStart);
    // The loop changes while the blocks from step on are read ahead along
    // the old one: those that lie on the new loop's way stay, and reading
    // goes on after the last of them (at step when none does).
    void follow(int endStep, int loopStart, int step);
    // Copies the block of step into `into` (blockLength frames, the frames
    // after a short read zeroed) and answers the frames read from the file;
    // NotRead, with `into` untouched, when that block is not read yet (the
    // thread restarts there when it was reading elsewhere).
    int take(int step, MdlInterleavedBuffer* into);
    // Audio side: the system's error number of the read that came short in
    // the block take last gave, 0 when it ended at the file's end or was
    // whole.
    int takenError() const { return takenError_; }
    // Requests only: waits up to timeoutMs for the block of step to be read;
    // true when it is there (or lies outside the file, where nothing is read).
    bool waitFor(int step, int timeoutMs);

    // Requests only: waits up to timeoutMs until the ring is full or the
    // file is read to its end; true when it is.
    bool waitForRing(int timeoutMs);
    // How many times a request waited (waitFor, waitForRing) since start.
    int64_t waits() const { return waits_.load(std::memory_order_relaxed); }
    // For tests: a held thread reads nothing and runs no chore until it is
    // let go.
    void hold(bool held)
    {
        held_.store(held, std::memory_order_release);
        wake();
    }

    // Work for the thread beside its reads (a design file's header read for
    // a switch, so that the thread that produces audio never touches the
    // file): chore(context) runs on the thread as soon as it is posted and
    // again every LockProbeMs while it answers false (a lock that a living
    // holder keeps), until it answers true. Audio side, never waits: false,
    // nothing posted, while a chore posted before is still with the thread.
    using Chore = bool (*)(void* context);
    bool post(Chore chore, void* context);
    // Audio side: the chore with the thread is dropped before its next run.
    void cancelChore()
    {
        cancel_.store(true, std::memory_order_release);
        wake();
    }
    // Audio side: no chore is with the thread (the last one posted answered
    // true or was dropped): its context is the poster's again.
    bool choreIdle() const { return !choreBusy_.load(std::memory_order_acquire); }

private:
    struct Slot {
        QMsModuleObject<MdlInterleavedBuffer> buffer;
        int32_t step = 0;
        int32_t frames = 0;
        int32_t error = 0; // errno of a read that came short
        uint32_t generation = 0;
    };

    static uint64_t pack(uint32_t high, int32_t low) { return uint64_t(high) << 32 | uint32_t(low); }
    static uint32_t high(uint64_t packed) { return uint32_t(packed >> 32); }
    static int32_t low(uint64_t packed) { return int32_t(uint32_t(packed)); }

    static unsigned threadCallback(void* reader, unsigned threadId);
    void run();
    // Reads the next block into the ring when there is room; false when
    // there is nothing to read now.
    bool readNext(uint32_t generation, int32_t& next, int64_t& streamFrame);
    // The step read after step, following the loop.
    int32_t following(int32_t step) const;
    bool inFile(int32_t step) const { return step >= 0 && int64_t(step) * blockLength_ < frames_; }
    // Audio side: reading restarts at step.
    void restart(int32_t step);
    // Audio side: posts the request of generation_ to read on at step,
    // giving up the ring from the counter end on.
    void request(uint64_t end, int32_t step);
    // Audio side: the step the thread reads next for the current request.
    int32_t nextToRead() const;
    // Audio side: the counter after the last block it may look at.
    uint64_t published() const;
    void wake() { wakeUp_.release(); }
    // Thread: runs the posted chore when it is due; answers whether one is
    // still with the thread.
    bool runChore(std::chrono::steady_clock::time_point& lastRun);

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
    int takenError_ = 0;                // audio side
    // Where the latest request gives the ring up (the thread sets written_
    // there when it takes the request), and the audio side's copy.
    static constexpr uint64_t NoCap = ~uint64_t(0);
    std::atomic<uint64_t> truncate_{0};
    uint64_t cap_ = NoCap;              // audio side
    // Loop end and start, packed.
    std::atomic<uint64_t> loop_{pack(uint32_t(-1), 0)};
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<int64_t> waits_{0};
    std::counting_semaphore<1 << 30> wakeUp_{0};
    OsiHeld<OsdThread> thread_;

    // Requests waiting for a block.
    std::mutex readLock_;
    std::condition_variable blockRead_;

    // The chore: set by the audio side while none is busy, run by the thread
    // while busy; a new ticket is run at once.
    Chore chore_ = nullptr;
    void* choreContext_ = nullptr;
    std::atomic<bool> choreBusy_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<uint32_t> choreTicket_{0};
    uint32_t choreRan_ = 0;   // thread: the ticket it ran last
};
