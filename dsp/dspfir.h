// Two-channel FIR filters by FFT block convolution: channel A with response
// A and channel B with response B, both packed into one complex transform.
// OsiTwoChannelFIR_Filter convolves whole blocks (one transform of twice the
// block length, new responses switch at a block boundary);
// OsiGeneralisedTwoChannelFIR_Filter cuts the response into partitions of
// the block length (long responses, short blocks, new responses cross-faded
// over one block); OsiCrossCoupledFIR_Filter is the same partitioned
// convolution with four responses, each output channel the sum of both
// inputs through their own. Lengths in frames; responses are read from
// channel 0.
#pragma once

#include <cstdint>

#include "dspbuffer.h"
#include "dspfourier.h"
#include "mdldsp.h"
#include "modmain.h"

class OsiTwoChannelFIR_Filter : public OsiModuleObject<MdlTwoChannelFIR_Filter> {
public:
    // One response set: the spectra of responses A and B.
    class OsiFilterContext {
    public:
        // Transforms `length` samples of each response (zero-padded to the
        // transform's 2^order points); false, and the context invalid, when
        // a buffer is missing or memory is short.
        bool load(int32_t length, int32_t order, const MdlInterleavedBuffer* responseA, int32_t frameA,
                  const MdlInterleavedBuffer* responseB, int32_t frameB);

        OsiFourierTransform transformA;
        OsiFourierTransform transformB;
        int32_t length = 0;
        bool valid = false;
    };

    OsiTwoChannelFIR_Filter() = default;
    ~OsiTwoChannelFIR_Filter() override = default;

    const char* className() const override { return "MdlTwoChannelFIR_Filter"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override;

    // Any block length L from 1 and response length M from 0 with
    // max(L, M) up to 65536 frames (the transform has 2 * max(L, M) points,
    // rounded up to a power of two).
    bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* responseA,
                    int32_t frameA, const MdlInterleavedBuffer* responseB, int32_t frameB) override;
    void reset() override;
    // length must equal the block length; false (current responses kept)
    // otherwise, before initialise, and for a missing buffer.
    bool impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA, int32_t frameA,
                         const MdlInterleavedBuffer* responseB, int32_t frameB) override;
    bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                 const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                 bool accumulate) const override;
    int32_t processSize() const override { return blockLength_; }
    int32_t size() const override { return halfSize_; }

private:
    // inSampleA/B: the input channels plus the block's start frame times the
    // input's alignment, as the transform takes them.
    void convolve(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                  const MdlInterleavedBuffer* in, int32_t inSampleA, int32_t inSampleB, bool accumulate) const;

    int32_t order_ = 0;
    int32_t fftSize_ = 0;
    int32_t halfSize_ = 0;
    int32_t blockLength_ = 0;
    bool ready_ = false;
    // Which result buffer receives the next block; the other holds the
    // history still owed to the coming blocks.
    mutable int32_t resultIndex_ = 0;
    mutable int32_t currentContext_ = 0;
    mutable int32_t idleContext_ = 1;
    // Spin lock over idleContext_'s loading and the swap of contexts.
    mutable int32_t lock_ = 0;
    mutable bool swapPending_ = false;
    OsiFilterContext contexts_[2];
    mutable OsiFourierTransform transform_;
    mutable OsiInterleavedBuffer results_[2];
};

// Uniformly partitioned overlap-add convolution of two real channels packed
// into one complex transform, with a frequency-domain delay line, behind
// both partitioned module filters. With two responses each channel meets its
// own (A with the first, B with the second); with four (crossed, in the
// order aToA, bToA, aToB, bToB) output A is aToA * in A + bToA * in B and
// output B is aToB * in A + bToB * in B, so one forward and one inverse
// transform serve a whole 2x2 stage.
class OsiPartitionedFIR {
public:
    // Block lengths accepted by initialise.
    static constexpr int32_t MinimumBlock = 3;
    static constexpr int32_t MaximumBlock = 32767;

    // A response: channel 0 of a buffer from a frame on.
    struct Response {
        const MdlInterleavedBuffer* buffer = nullptr;
        int32_t frame = 0;
    };

    explicit OsiPartitionedFIR(bool crossed) : crossed_(crossed) {}
    ~OsiPartitionedFIR();
    OsiPartitionedFIR(const OsiPartitionedFIR&) = delete;
    OsiPartitionedFIR& operator=(const OsiPartitionedFIR&) = delete;

    // Where each of four crossed responses stands in a responses array.
    enum CrossedResponse : int32_t { AToA = 0, BToA = 1, AToB = 2, BToB = 3 };

    // responses: two, or four when crossed. As the generalised filter's.
    bool initialise(int32_t blockLength, int32_t responseLength, const Response* responses);
    void reset();
    bool impulseResponse(int32_t length, const Response* responses);
    bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                 const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                 bool accumulate) const;
    int32_t processSize() const { return blockSize_; }

private:
    static constexpr int32_t Sets = 3;

    void release();
    bool initialised() const { return responseSpectra_ != nullptr; }
    int32_t responseCount() const { return crossed_ ? 4 : 2; }
    double* partition(int32_t set, int32_t index) const
    {
        return responseSpectra_ + set * setStride_ + index * partitionStride_;
    }
    void loadSet(int32_t set, int32_t length, const Response* responses);
    // The input block's split spectrum into the delay line's current slot.
    void transformInput(const MdlInterleavedBuffer* in, int32_t sampleA, int32_t sampleB) const;
    // One pass with the responses of a set: the products of every partition
    // with its delayed input spectrum summed, then one inverse transform;
    // the block's result (2P points) is left in the input transform's array.
    void convolveSet(int32_t set) const;

    const bool crossed_;
    mutable OsiFourierTransform inputTransform_;
    OsiFourierTransform responseTransform_;
    // Split spectra (as fftKernelSplit makes them): sets x K partitions of
    // one (two responses) or two (crossed: the responses that keep each
    // channel, then those that cross) split spectra.
    double* responseSpectra_ = nullptr;
    // Frequency-domain delay line: K slots of split input spectra.
    double* inputSpectra_ = nullptr;
    // The sum of one pass's products, a split spectrum.
    double* productSum_ = nullptr;
    // Second half of the last block's result (P points).
    OsiComplex* tail_ = nullptr;
    double* fadeWindow_ = nullptr;
    int32_t responseLength_ = 0;
    int32_t fftSize_ = 0;
    int32_t blockSize_ = 0;
    // The block length the caller gave the last full initialise (P is it
    // rounded up).
    int32_t blockLength_ = 0;
    int32_t partitions_ = 0;
    // In doubles: one split spectrum, one partition's spectra, one set.
    int64_t spectrumStride_ = 0;
    int64_t partitionStride_ = 0;
    int64_t setStride_ = 0;
    mutable int32_t delayLinePosition_ = 0;
    mutable int32_t currentSet_ = 0;
    mutable int32_t previousSet_ = 0;
    mutable int32_t loadSet_ = 0;
    mutable bool pending_ = false;
    // Reset and not run since: responses handed over now are taken without
    // fading, as a newly initialised filter takes its first ones.
    mutable bool fresh_ = false;
    // Spin lock over the loading of loadSet_ and the hand-over.
    mutable int32_t lock_ = 0;
};

// What the partitioned module filters share: the convolution, its reset and
// its blocks.
template <class Interface, bool Crossed>
class OsiPartitionedFIR_Filter : public OsiModuleObject<Interface> {
public:
    // Clears the history; responses handed over before the next block are
    // then taken without fading.
    void reset() override { convolution_.reset(); }
    // Filters P frames; false, and nothing written, before initialise or
    // when a buffer is missing or holds fewer than frame + P frames.
    bool process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB, int32_t outFrame,
                 const MdlInterleavedBuffer* in, int32_t inChannelA, int32_t inChannelB, int32_t inFrame,
                 bool accumulate) const override
    {
        return convolution_.process(out, outChannelA, outChannelB, outFrame, in, inChannelA, inChannelB, inFrame,
                                    accumulate);
    }
    int32_t processSize() const override { return convolution_.processSize(); }

protected:
    OsiPartitionedFIR convolution_{Crossed};
};

class OsiGeneralisedTwoChannelFIR_Filter
    : public OsiPartitionedFIR_Filter<MdlGeneralisedTwoChannelFIR_Filter, false> {
public:
    // Block lengths accepted by initialise.
    static constexpr int32_t MinimumBlock = OsiPartitionedFIR::MinimumBlock;
    static constexpr int32_t MaximumBlock = OsiPartitionedFIR::MaximumBlock;

    OsiGeneralisedTwoChannelFIR_Filter() = default;
    ~OsiGeneralisedTwoChannelFIR_Filter() override = default;

    const char* className() const override { return "MdlGeneralisedTwoChannelFIR_Filter"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override;

    // P = blockLength rounded up to a power of two, K = ceil(M / P)
    // partitions. Called again with the same blockLength and M it keeps the
    // history and hands the responses over as impulseResponse does.
    bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* responseA,
                    int32_t frameA, const MdlInterleavedBuffer* responseB, int32_t frameB) override;
    // Takes min(length, M) samples of each response (the rest of the K * P
    // partitions is zero); false before initialise and for a missing buffer.
    bool impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA, int32_t frameA,
                         const MdlInterleavedBuffer* responseB, int32_t frameB) override;
};

// The 2x2 stage in one filter: out A = aToA * in A + bToA * in B and out B =
// aToB * in A + bToB * in B, partitioned as the generalised filter is.
class OsiCrossCoupledFIR_Filter : public OsiPartitionedFIR_Filter<MdlCrossCoupledFIR_Filter, true> {
public:
    OsiCrossCoupledFIR_Filter() = default;
    ~OsiCrossCoupledFIR_Filter() override = default;

    const char* className() const override { return "MdlCrossCoupledFIR_Filter"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override;

    bool initialise(int32_t blockLength, int32_t responseLength, const MdlInterleavedBuffer* aToA,
                    int32_t frameAToA, const MdlInterleavedBuffer* bToA, int32_t frameBToA,
                    const MdlInterleavedBuffer* aToB, int32_t frameAToB, const MdlInterleavedBuffer* bToB,
                    int32_t frameBToB) override;
    bool impulseResponse(int32_t length, const MdlInterleavedBuffer* aToA, int32_t frameAToA,
                         const MdlInterleavedBuffer* bToA, int32_t frameBToA, const MdlInterleavedBuffer* aToB,
                         int32_t frameAToB, const MdlInterleavedBuffer* bToB, int32_t frameBToB) override;
};
