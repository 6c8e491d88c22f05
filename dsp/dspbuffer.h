// OsiInterleavedBuffer: the module's multichannel sample buffer, frames of
// 64-bit samples with a power-of-two channel stride (see MdlInterleavedBuffer).
#pragma once

#include <cstdint>

#include "mdldsp.h"
#include "modmain.h"

class OsiInterleavedBuffer : public OsiModuleObject<MdlInterleavedBuffer> {
public:
    OsiInterleavedBuffer() = default;
    // initialise(channels, size); an allocation failure leaves it empty.
    OsiInterleavedBuffer(int32_t channels, int32_t size);
    // Same channels, size and stride, its own copy of the samples.
    OsiInterleavedBuffer(const OsiInterleavedBuffer& other);
    OsiInterleavedBuffer& operator=(const OsiInterleavedBuffer&) = delete;
    ~OsiInterleavedBuffer() override;

    const char* className() const override { return "MdlInterleavedBuffer"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override;

    // Null while the buffer is empty (no pointer arithmetic on null).
    const double* readBuffer(int32_t channel) const override
    {
        return data_ ? data_ + channel : nullptr;
    }
    double* writeBuffer(int32_t channel) override { return data_ ? data_ + channel : nullptr; }
    void reset() override;
    int32_t size() const override { return size_; }
    int32_t alignment() const override { return alignment_; }
    int32_t alignmentOrder() const override { return alignmentOrder_; }
    int32_t channels() const override { return channels_; }
    bool initialise(int32_t channels, int32_t size) override;

private:
    void release();

    int32_t channels_ = 0;
    int32_t size_ = 0;
    int32_t alignment_ = 0;
    int32_t alignmentOrder_ = 0;
    double* data_ = nullptr;
};
