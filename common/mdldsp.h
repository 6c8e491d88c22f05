// Module interfaces of the DSP classes that hosts call: the interleaved
// sample buffer, the Fourier transform, the two-channel FIR filters and the
// window functions. Hosts create them through the class registry
// (identifiers in mdlinterface.h) and release them with unlock() and
// destroy(). Lengths and positions are in frames (samples of one channel).
#pragma once

#include <cstdint>

#include "mdlcomplex.h"
#include "mdlinterface.h"
#include "module.h"

// Multichannel block of 64-bit samples stored frame after frame with a
// power-of-two channel stride: sample of channel c in frame f lies at element
// f * alignment() + c of the storage. Class name "MdlInterleavedBuffer",
// version 1.
class MdlInterleavedBuffer : public MdlInterface {
public:
    // Storage + channel: the channel's first sample; walk frames by adding
    // alignment(). Channels are not checked; null while the buffer is empty.
    virtual const double* readBuffer(int32_t channel) const = 0;
    virtual double* writeBuffer(int32_t channel) = 0;
    // Sets every sample (stride slots included) to 0.0.
    virtual void reset() = 0;
    // Frames.
    virtual int32_t size() const = 0;
    // Channel stride in samples: the smallest power of two not below
    // channels(), 1 for one channel or none.
    virtual int32_t alignment() const = 0;
    virtual int32_t alignmentOrder() const = 0;
    virtual int32_t channels() const = 0;
    // Replaces the storage by size frames of the given channels, not
    // cleared. False, and the buffer left empty, when the storage cannot be
    // allocated.
    virtual bool initialise(int32_t channels, int32_t size) = 0;

protected:
    ~MdlInterleavedBuffer() = default;
};

// Complex radix-2 FFT of 2^order points on an array the object owns:
// forward X[k] = sum x[n] e^(-2 pi i k n / N), inverse with e^(+...), neither
// normalised: every operation multiplies its result by the caller's scale.
// Buffer forms treat two channels of an interleaved buffer as one complex
// signal, channel A the real part and channel B the imaginary part; a start
// frame f is passed by adding f * alignment() to both channel numbers.
// Class name "MdlFourierTransform", version 1.
class MdlFourierTransform : public MdlInterface {
public:
    // A new, empty transform (order 0) with one reference.
    virtual MdlFourierTransform* create() const = 0;
    // Replaces the array by 2^order zeroed points; orders 0 to 17. False for
    // other orders and when memory is short (the transform is then empty).
    virtual bool initialise(int32_t order) = 0;
    virtual int32_t size() const = 0;
    virtual int32_t order() const = 0;
    // Multiplies every value by 2^k.
    virtual void moduloTwoScale(int32_t k) = 0;
    virtual void reset() = 0;
    // Forward transform of the buffer channels into the array (natural
    // order); points from N - zeros on count as zero, and so do points past
    // the buffer's last frame.
    virtual MdlFourierTransform* fftFrom(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                                         double scale, int32_t zeros) = 0;
    // Forward transform of the array into the buffer channels (natural
    // order); the array is left in bit-reversed order, unscaled. Points past
    // the buffer's last frame are not written.
    virtual MdlFourierTransform* fftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                       double scale) = 0;
    virtual MdlFourierTransform* fft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                                     const MdlInterleavedBuffer* source, int32_t sourceA, int32_t sourceB,
                                     double scale) = 0;
    // In place, natural order.
    virtual MdlFourierTransform* fft(double scale) = 0;
    virtual MdlFourierTransform* ifftFrom(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                                          double scale, int32_t zeros) = 0;
    virtual MdlFourierTransform* ifftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                        double scale) = 0;
    virtual MdlFourierTransform* ifft(double scale) = 0;
    // The array of size() points, real and imaginary parts as adjacent doubles.
    virtual const OsiComplex* readArray() const = 0;
    virtual OsiComplex* writeArray() = 0;
    virtual MdlFourierTransform* conjugate() = 0;
    virtual MdlFourierTransform* ifft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                                      const MdlInterleavedBuffer* source, int32_t sourceA, int32_t sourceB,
                                      double scale) = 0;

protected:
    ~MdlFourierTransform() = default;
};

// Convolves channel A with response A and channel B with response B by FFT
// overlap-add in blocks of processSize() frames. A response is read from
// channel 0 of a response buffer from a given frame on. New responses handed
// over by impulseResponse() on another thread take effect at a later block
// boundary; process() never waits for them. Class name
// "MdlTwoChannelFIR_Filter", version 1.
class MdlTwoChannelFIR_Filter : public MdlInterface {
public:
    // Block length (from 1) and response length (from 0) in frames, the
    // longer of them at most 65536. False for a missing response buffer,
    // other lengths, or when memory is short.
    virtual bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* responseA,
                            int32_t frameA, const MdlInterleavedBuffer* responseB, int32_t frameB) = 0;
    // Clears the convolution history; the responses are kept.
    virtual void reset() = 0;
    // Hands over new responses of `length` frames, which must equal the
    // block length; they replace the current ones at the start of a later
    // block. False (current responses kept) otherwise, before initialise and
    // for a missing buffer.
    virtual bool impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA, int32_t frameA,
                                 const MdlInterleavedBuffer* responseB, int32_t frameB) = 0;
    // Filters one block from the input channels into the output channels,
    // written or, with accumulate, added. False, and nothing written, when
    // the filter is not ready or a buffer is missing, too short or lacks a
    // channel, or its frame offset (frame * alignment) passes 32 bits.
    virtual bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                         const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                         bool accumulate) const = 0;
    // Frames per process() call.
    virtual int32_t processSize() const = 0;
    // Half the FFT length in points.
    virtual int32_t size() const = 0;

protected:
    ~MdlTwoChannelFIR_Filter() = default;
};

// The same convolution, uniformly partitioned: the response is cut into
// partitions of processSize() frames, so long responses run with short
// blocks; a new response set is cross-faded in over one block. Class name
// "MdlGeneralisedTwoChannelFIR_Filter", version 1.
class MdlGeneralisedTwoChannelFIR_Filter : public MdlInterface {
public:
    // blockLength from 3 to 32767 frames (rounded up to a power of two,
    // processSize()); responseLength at least 1 frame.
    virtual bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* responseA,
                            int32_t frameA, const MdlInterleavedBuffer* responseB, int32_t frameB) = 0;
    virtual void reset() = 0;
    // Hands over new responses, of which min(length, responseLength)
    // samples are taken; they are cross-faded in over a later block.
    virtual bool impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA, int32_t frameA,
                                 const MdlInterleavedBuffer* responseB, int32_t frameB) = 0;
    // Filters processSize() frames, as the plain filter's process does.
    virtual bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                         const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                         bool accumulate) const = 0;
    virtual int32_t processSize() const = 0;

protected:
    ~MdlGeneralisedTwoChannelFIR_Filter() = default;
};

// A 2x2 convolution stage in one partitioned filter: out A = aToA * in A +
// bToA * in B and out B = aToB * in A + bToB * in B, one forward and one
// inverse transform per block for all four responses. Lengths, hand-over
// and cross-fade as the generalised filter's. Class name
// "MdlCrossCoupledFIR_Filter", version 1.
class MdlCrossCoupledFIR_Filter : public MdlInterface {
public:
    virtual bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* aToA,
                            int32_t frameAToA, const MdlInterleavedBuffer* bToA, int32_t frameBToA,
                            const MdlInterleavedBuffer* aToB, int32_t frameAToB, const MdlInterleavedBuffer* bToB,
                            int32_t frameBToB) = 0;
    virtual void reset() = 0;
    virtual bool impulseResponse(int32_t length, const MdlInterleavedBuffer* aToA, int32_t frameAToA,
                                 const MdlInterleavedBuffer* bToA, int32_t frameBToA, const MdlInterleavedBuffer* aToB,
                                 int32_t frameAToB, const MdlInterleavedBuffer* bToB, int32_t frameBToB) = 0;
    virtual bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                         const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                         bool accumulate) const = 0;
    virtual int32_t processSize() const = 0;

protected:
    ~MdlCrossCoupledFIR_Filter() = default;
};

// Kinds answered by MdlWindowFunction::type().
enum MdlWindowType : int32_t {
    MdlWindowBartlett = 0,
    MdlWindowBlackman = 1,
    MdlWindowHamming = 2,
    MdlWindowHanning = 3,
    MdlWindowCustom = 4,
};

// A window table of 2^order points with its mean and mean square. Every
// window answers to ("MdlWindowFunction", 1) besides its own class name.
class MdlWindowFunction : public MdlInterface {
public:
    const char* className() const override { return "MdlWindowFunction"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return version == 1 && OsiClass::isMatch("MdlWindowFunction", name);
    }

    // Builds the table for 2^order points; the same order again recomputes
    // nothing.
    virtual bool initialise(int32_t order) = 0;
    // Null before the first table.
    virtual const double* data() const = 0;
    // Points.
    virtual int32_t size() const = 0;
    virtual int32_t order() const = 0;
    virtual double mean() const = 0;
    virtual double meanSquare() const = 0;
    // The table exists and was made for exactly that order.
    virtual bool valid(int32_t order) const = 0;
    virtual int32_t type() const = 0;
    virtual const char* windowName() const = 0;

protected:
    ~MdlWindowFunction() = default;
};

// Periodic Bartlett (triangle) window. Class name "MdlBartlettWindow".
class MdlBartlettWindow : public MdlWindowFunction {
protected:
    ~MdlBartlettWindow() = default;
};

// Periodic Blackman window. Class name "MdlBlackmanWindow".
class MdlBlackmanWindow : public MdlWindowFunction {
protected:
    ~MdlBlackmanWindow() = default;
};

// Periodic Hamming window. Class name "MdlHammingWindow".
class MdlHammingWindow : public MdlWindowFunction {
protected:
    ~MdlHammingWindow() = default;
};

// Periodic Hanning window. Class name "MdlHanningWindow".
class MdlHanningWindow : public MdlWindowFunction {
protected:
    ~MdlHanningWindow() = default;
};

// A window taken from an array, from a text file of 2^k numbers, or by
// decimating another custom window. Class name "MdlCustomWindow".
class MdlCustomWindow : public MdlWindowFunction {
public:
    using MdlWindowFunction::initialise;
    // Decimates the source (a reference is held on it) to 2^order points.
    virtual bool initialise(int32_t order, MdlCustomWindow* source) = 0;
    // Copies 2^order values; name (may be null) becomes the window name.
    virtual bool initialise(const double* values, int32_t order, const char* name) = 0;
    // Reads 2^k numbers separated by tabs, line ends, commas or spaces.
    virtual bool initialise(const char* path) = 0;
    // The path last given to initialise(path); empty when none.
    virtual const char* fileName() const = 0;

protected:
    ~MdlCustomWindow() = default;
};
