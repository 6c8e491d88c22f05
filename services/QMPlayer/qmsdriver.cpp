#include "qmsdriver.h"

#include <cmath>

#include "coheld.h"
#include "mdlinterface.h"
#include "qmsmodule.h"

namespace {

constexpr int BufferChannels = 2;

} // namespace

QMsGenericDriver::~QMsGenericDriver()
{
    destroyBuffers();
}

int QMsGenericDriver::notificationPeriodFor(double sampleRate, int framesPerBuffer)
{
    if (framesPerBuffer < 1)
        return 0;
    double blocks = std::floor(sampleRate / framesPerBuffer / 20.0);
    return blocks < 1.0 ? 0 : int(blocks) - 1;
}

int QMsGenericDriver::ringCount(int deviceFrames, int framesPerBuffer, int minimumCount)
{
    if (framesPerBuffer < 1)
        return 0;
    // The blocks one device cycle takes, and one more: while the device
    // plays from one block the next waits whole, so a producer one block
    // late costs no cycle; a deeper ring would only delay every block.
    const int perCycle = (std::max(deviceFrames, 0) + framesPerBuffer - 1) / framesPerBuffer;
    return std::max({perCycle + 1, minimumCount, MinimumCount});
}

bool QMsGenericDriver::createBuffers(int framesPerBuffer, int minimumCount, QMsBufferInitCallback initCallback,
                                     void* context)
{
    destroyBuffers();
    if (framesPerBuffer < 1)
        return false;
    framesPerBuffer_ = framesPerBuffer;
    count_ = ringCount(deviceFrames_, framesPerBuffer, minimumCount);
    ring_ = new MdlInterleavedBuffer*[count_]();
    bool complete = true;
    for (int slot = 0; slot < count_ && complete; ++slot) {
        auto* buffer = static_cast<MdlInterleavedBuffer*>(Module->create(MdlInterleavedBufferClassId, 1));
        if (!buffer || !buffer->initialise(BufferChannels, framesPerBuffer)) {
            OsiCountedRelease()(buffer);
            complete = false;
            break;
        }
        ring_[slot] = buffer;
        buffer->reset();
    }
    // The first slot holds the first block the device plays and is queued;
    // every other slot is free for the producer at once.
    if (complete && initCallback)
        initCallback(ring_[0], context);
    semaphore_ = new OsdSemaphore(nullptr, count_ - 1, count_);
    writeIndex_ = 1 % count_;
    readIndex_ = 0;
    filled_.store(1, std::memory_order_release);
    ioBuffer_ = nullptr;
    ioPosition_ = 0;
    if (!complete)
        destroyBuffers();
    return complete;
}

bool QMsGenericDriver::destroyBuffers()
{
    if (semaphore_) {
        semaphore_->removeReference();
        semaphore_ = nullptr;
    }
    if (!ring_)
        return false;
    for (int slot = 0; slot < count_; ++slot)
        OsiCountedRelease()(ring_[slot]);
    delete[] ring_;
    ring_ = nullptr;
    count_ = 0;
    ioBuffer_ = nullptr;
    ioPosition_ = 0;
    filled_.store(0, std::memory_order_release);
    return true;
}

void QMsGenericDriver::initNotificationDecimation(double sampleRate, int framesPerBuffer)
{
    notificationPeriod_ = notificationPeriodFor(sampleRate, framesPerBuffer);
    notificationCounter_ = 0;
}

void QMsGenericDriver::processNotify(bool* notify)
{
    bool tick = notificationCounter_ >= notificationPeriod_;
    notificationCounter_ = tick ? 0 : notificationCounter_ + 1;
    if (notify)
        *notify = tick;
}

MdlInterleavedBuffer* QMsGenericDriver::getBuffer(int timeoutMs, bool* notify)
{
    OsdWaitOnSemaphore wait(semaphore_, uint32_t(std::max(timeoutMs, 0)));
    if (wait.result() != OsdWaitAcquired)
        return nullptr;
    processNotify(notify);
    return ring_ ? ring_[writeIndex_] : nullptr;
}

void QMsGenericDriver::releaseBuffer(MdlInterleavedBuffer* buffer)
{
    if (!buffer || !ring_)
        return;
    writeIndex_ = (writeIndex_ + 1) % count_;
    filled_.fetch_add(1, std::memory_order_acq_rel);
}

bool QMsGenericDriver::drainBuffers(int timeoutMs)
{
    if (!ring_)
        return false;
    // Every slot comes back free once the device has played every block
    // queued; the slots taken here stay with the producer until the ring
    // goes, so nothing more is queued.
    for (int free = 0; free < count_; ++free) {
        OsdWaitOnSemaphore wait(semaphore_, uint32_t(std::max(timeoutMs, 0)));
        if (wait.result() != OsdWaitAcquired)
            return false;
    }
    return true;
}
