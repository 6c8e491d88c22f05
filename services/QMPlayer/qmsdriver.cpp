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

bool QMsGenericDriver::createBuffers(int framesPerBuffer, int minimumCount, QMsBufferInitCallback initCallback,
                                     void* context)
{
    destroyBuffers();
    if (framesPerBuffer < 1)
        return false;
    framesPerBuffer_ = framesPerBuffer;
    // Enough buffers to cover two device cycles, so the producer can fill
    // one while the device plays the others.
    count_ = std::max(2 * deviceFrames_ / framesPerBuffer + 1, minimumCount);
    if (count_ < 1)
        count_ = 1;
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
        if (slot == count_ - 1 && initCallback)
            initCallback(buffer, context);
        else
            buffer->reset();
    }
    semaphore_ = new OsdSemaphore(nullptr, 0, count_ - 1);
    writeIndex_ = 0;
    readIndex_ = 0;
    filled_.store(count_ - 1, std::memory_order_release);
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
    // The ring holds count buffers; the count-th buffer handed back after the
    // last release is that buffer itself, so it has been played.
    for (int handed = 0; handed < count_; ++handed) {
        MdlInterleavedBuffer* buffer = getBuffer(timeoutMs, nullptr);
        if (!buffer)
            return false;
        if (handed == count_ - 1)
            break;
        buffer->reset();
        releaseBuffer(buffer);
    }
    return true;
}
