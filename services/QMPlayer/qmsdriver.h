// The platform-independent half of the player's audio drivers: a ring of
// interleaved sample buffers between the producer (the player's main thread,
// which processes audio into the ring) and the platform's audio I/O thread
// (which copies the ring into the device), a semaphore that gives finished
// buffers back to the producer, and a decimation counter that marks every
// n-th buffer as a tick for status reports.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corefcount.h"
#include "costring.h"
#include "cosync.h"
#include "mdldsp.h"

// The play format record. The drivers read the sample rate only.
struct WAVEFORMATEX {
    int32_t formatTag;      // 1: integer PCM
    int32_t channels;
    int32_t sampleRate;     // Hz
    int32_t bytesPerSecond; // blockAlign * sampleRate
    int32_t blockAlign;     // 2 * channels
    int32_t bitsPerSample;  // 16
    int32_t size;           // 28, the record's own size in bytes
};
static_assert(sizeof(WAVEFORMATEX) == 28);
static_assert(offsetof(WAVEFORMATEX, formatTag) == 0 && offsetof(WAVEFORMATEX, channels) == 4 &&
              offsetof(WAVEFORMATEX, sampleRate) == 8 && offsetof(WAVEFORMATEX, bytesPerSecond) == 12 &&
              offsetof(WAVEFORMATEX, blockAlign) == 16 && offsetof(WAVEFORMATEX, bitsPerSample) == 20 &&
              offsetof(WAVEFORMATEX, size) == 24);

// Prepares the ring's first buffer (the first block that will be heard).
using QMsBufferInitCallback = void (*)(MdlInterleavedBuffer* buffer, void* context);

class QMsGenericDriver : public OsiReferenceCount {
public:
    QMsGenericDriver() = default;
    QMsGenericDriver(const QMsGenericDriver&) = delete;
    QMsGenericDriver& operator=(const QMsGenericDriver&) = delete;
    ~QMsGenericDriver() override;

    virtual void appendErrorDescription(string_ext<char>& text) const = 0;
    virtual bool supportsChannelSelection() const = 0;
    virtual bool supportsConfiguration() const = 0;
    virtual void configure() = 0;
    virtual int leftChannelNumber() const = 0;
    virtual int rightChannelNumber() const = 0;
    virtual int leftStreamNumber() const = 0;
    virtual int rightStreamNumber() const = 0;
    virtual bool channelNumbers(int leftStream, int leftChannel, int rightStream, int rightChannel) = 0;
    virtual bool isOpen() const { return open_; }
    virtual bool isRunning() const { return running_; }
    virtual bool open(const char* deviceName) = 0;
    virtual bool close() = 0;
    // callback(label, stream, channel, context) for each channel of the open
    // device.
    virtual void enumerateChannels(void (*callback)(const char*, int, int, void*), void* context) const = 0;
    // callback(name, context) for each device of the driver's direction.
    virtual void enumerateDrivers(void (*callback)(const char*, void*), void* context) const = 0;
    // The current device name; nothing sets it, so it stays empty.
    virtual const char* currentDriver() const { return name_.c_str(); }
    // The producer's next free buffer, or null when none was finished within
    // timeoutMs (or there is no ring). notify, when given, receives whether
    // this buffer is a notification tick; a time-out leaves the tick count.
    virtual MdlInterleavedBuffer* getBuffer(int timeoutMs, bool* notify);
    // The producer has filled the buffer from getBuffer; null is ignored.
    virtual void releaseBuffer(MdlInterleavedBuffer* buffer);

    // Builds the ring of ringCount buffers of framesPerBuffer frames and 2
    // channels. The first buffer goes to initCallback when one is given
    // (silent otherwise) and is queued as the first block the device plays;
    // the others are free for the producer. The queued count is exactly the
    // blocks made and not yet played: no silent lead. False, with no ring
    // left, for framesPerBuffer below 1 or when a buffer cannot be made.
    bool createBuffers(int framesPerBuffer, int minimumCount, QMsBufferInitCallback initCallback, void* context);
    // The ring's depth: the blocks one device cycle takes (rounded up) and
    // one more, so that a block waits whole while the device plays another,
    // at least minimumCount and MinimumCount; 0 for framesPerBuffer below 1.
    static int ringCount(int deviceFrames, int framesPerBuffer, int minimumCount);
    static constexpr int MinimumCount = 2;
    // Releases the ring and its semaphore; true when there was a ring. Only
    // while the I/O thread is stopped.
    bool destroyBuffers();
    // Ticks come every (period + 1) buffers: period = floor(sampleRate /
    // framesPerBuffer / 20) - 1, 0 when the floor is below 1.
    void initNotificationDecimation(double sampleRate, int framesPerBuffer);
    // Advances the tick counter as getBuffer does.
    void processNotify(bool* notify);
    // At the end of the data: waits until every buffer released before has
    // been played, so the last blocks are heard; the producer gets no buffer
    // afterwards. False when no buffer was finished for timeoutMs (the
    // device is stopped or slow) or there is no ring.
    bool drainBuffers(int timeoutMs);
    void playbackThreadPriority() {}
    void idleThreadPriority() {}

    // The ring's shape, for the player's status and for tests.
    int bufferCount() const { return count_; }
    int framesPerBuffer() const { return framesPerBuffer_; }
    int deviceFrames() const { return deviceFrames_; }
    int notificationPeriod() const { return notificationPeriod_; }
    int filledBuffers() const { return filled_.load(std::memory_order_acquire); }

    // Stored from the play request; never read.
    uint32_t windowHandle = 0;

protected:
    // One I/O cycle of the consumer side, on the platform's I/O thread: when
    // at least one buffer is queued, walks the ring from the buffer in use
    // for up to `frames` frames and calls copy(buffer, firstFrame, count,
    // cycleFrame) for each stretch. A buffer used up is handed back, and
    // the walk goes on into the next one only while that one is queued too,
    // so a buffer the producer may be writing is never read. Signals the
    // semaphore once with the buffers finished. Never allocates or waits.
    template <class Copy>
    void consumeCycle(int frames, Copy&& copy);

    static int notificationPeriodFor(double sampleRate, int framesPerBuffer);

    string_ext<char> name_;
    bool open_ = false;
    bool running_ = false;
    int32_t deviceFrames_ = 0;

    int32_t notificationPeriod_ = 0;
    int32_t notificationCounter_ = 0;

private:
    // Consumer side.
    int32_t ioPosition_ = 0;
    MdlInterleavedBuffer* ioBuffer_ = nullptr;
    int32_t readIndex_ = 0;
    // Shared.
    MdlInterleavedBuffer** ring_ = nullptr;
    int32_t count_ = 0;
    int32_t framesPerBuffer_ = 0;
    std::atomic<int32_t> filled_{0};
    OsdSemaphore* semaphore_ = nullptr;
    // Producer side.
    int32_t writeIndex_ = 0;
};

template <class Copy>
void QMsGenericDriver::consumeCycle(int frames, Copy&& copy)
{
    if (filled_.load(std::memory_order_acquire) < 1 || !ring_)
        return;
    int remaining = frames;
    int cycleFrame = 0;
    int finished = 0;
    while (remaining > 0) {
        MdlInterleavedBuffer* buffer = ioBuffer_;
        if (!buffer) {
            buffer = ring_[readIndex_];
            ioBuffer_ = buffer;
            ioPosition_ = 0;
        }
        int n = std::min(remaining, int(buffer->size()) - ioPosition_);
        if (n > 0)
            copy(buffer, ioPosition_, n, cycleFrame);
        n = n > 0 ? n : 0;
        ioPosition_ += n;
        cycleFrame += n;
        remaining -= n;
        if (ioPosition_ >= buffer->size()) {
            ++finished;
            ioBuffer_ = nullptr;
            ioPosition_ = 0;
            readIndex_ = (readIndex_ + 1) % count_;
            if (filled_.fetch_sub(1, std::memory_order_acq_rel) - 1 < 1)
                break;
        }
    }
    if (finished > 0 && semaphore_)
        semaphore_->signal(finished);
}

// Starts and stops playing.
class QMsGenericOutputDriver : public QMsGenericDriver {
public:
    // Builds the ring (its first buffer through initCallback) and starts the
    // device at the format's sample rate; blocks are framesPerBuffer frames.
    virtual bool beginPlay(const WAVEFORMATEX& format, int framesPerBuffer, QMsBufferInitCallback initCallback,
                           void* context) = 0;
    // Stops the device and releases the ring; the device stays open.
    virtual bool endPlay() = 0;
};

// Starts and stops recording; no program of this system records.
class QMsGenericInputDriver : public QMsGenericDriver {
public:
    virtual bool beginRecord(const WAVEFORMATEX& format, int framesPerBuffer, QMsBufferInitCallback initCallback,
                             void* context) = 0;
    virtual bool endRecord() = 0;
};
