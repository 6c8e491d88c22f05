/*
 * Owns one block of interleaved 64-bit samples: frame f of channel c sits at data_[f * alignment +
 * c], the stride being the channel count rounded up to a power of two. initialise frees any old
 * block before allocating, so a refusal or a failed allocation leaves the buffer empty with every
 * count zero. The copy constructor reuses initialise to get the same layout.
 */
#include "dspbuffer.h"

#include <algorithm>
#include <new>

OsiInterleavedBuffer::OsiInterleavedBuffer(int32_t channels, int32_t size)
{
    initialise(channels, size);
}

OsiInterleavedBuffer::OsiInterleavedBuffer(const OsiInterleavedBuffer& other) : OsiModuleObject()
{
    if (!other.data_) {
        channels_ = other.channels_;
        size_ = other.size_;
        alignment_ = other.alignment_;
        alignmentOrder_ = other.alignmentOrder_;
        return;
    }
    // A failed allocation leaves the copy empty. Padding slots are copied along with the samples.
    if (initialise(other.channels_, other.size_))
        std::copy_n(other.data_, int64_t{size_} * alignment_, data_);
}

OsiInterleavedBuffer::~OsiInterleavedBuffer()
{
    delete[] data_;
}

bool OsiInterleavedBuffer::hasClassNameAndVersion(const char* name, int32_t version) const
{
    return answersTo(name, version, "MdlInterleavedBuffer", 1);
}

void OsiInterleavedBuffer::release()
{
    delete[] data_;
    data_ = nullptr;
    channels_ = 0;
    size_ = 0;
    alignment_ = 0;
    alignmentOrder_ = 0;
}

void OsiInterleavedBuffer::reset()
{
    // Padding slots between the channel count and the stride are zeroed as well.
    if (data_)
        std::fill_n(data_, int64_t{size_} * alignment_, 0.0);
}

bool OsiInterleavedBuffer::initialise(int32_t channels, int32_t size)
{
    release();
    // Frame or channel counts below zero and strides that do not fit 32 bits
    // have no storage to give; they are refused like an allocation that
    // fails, leaving the buffer empty.
    if (size < 0 || channels < 0 || channels > (1 << 30))
        return false;
    int32_t alignment = 1;
    int32_t alignmentOrder = 0;
    // 5 channels give stride 8 and order 3; 0 or 1 channel gives stride 1 and order 0.
    while (alignment < channels) {
        alignment *= 2;
        ++alignmentOrder;
    }
    // The product is taken in size_t, so large rings do not overflow int32.
    double* data = new (std::nothrow) double[static_cast<size_t>(size) * static_cast<size_t>(alignment)];
    if (!data)
        return false;
    data_ = data;
    channels_ = channels;
    size_ = size;
    alignment_ = alignment;
    alignmentOrder_ = alignmentOrder;
    return true;
}
