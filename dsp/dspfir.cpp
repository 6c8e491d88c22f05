#include "dspfir.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "cosync.h"
#include "dspfftkernel.h"

namespace {

// pi as the module's fade window takes it.
constexpr double Pi = 3.14159265359;

// Samples of a response buffer's channel 0 from frame on: responses are never
// read past the buffer's end.
int32_t samplesFrom(const MdlInterleavedBuffer* buffer, int32_t frame)
{
    if (!buffer->readBuffer(0) || frame < 0 || frame >= buffer->size())
        return 0;
    return buffer->size() - frame;
}

// A buffer holds `frames` frames from frame on.
bool holdsFrames(const MdlInterleavedBuffer* buffer, int32_t frame, int32_t frames)
{
    return buffer && buffer->readBuffer(0) && frame >= 0 && int64_t{frame} + frames <= buffer->size();
}

// Both channels lie in the buffer and the sample offset of frame, which the
// transform takes added to a channel number (32 bits), fits with either.
bool channelsAt(const MdlInterleavedBuffer* buffer, int32_t channelA, int32_t channelB, int32_t frame,
                int32_t& offset)
{
    if (channelA < 0 || channelB < 0 || channelA >= buffer->channels() || channelB >= buffer->channels())
        return false;
    const int64_t start = int64_t{frame} * buffer->alignment();
    if (start + std::max(channelA, channelB) > INT32_MAX)
        return false;
    offset = static_cast<int32_t>(start);
    return true;
}

// The spectra of the two real signals packed into one complex spectrum X at
// bins k and m = N - k (doubled: twice Xa[k] and twice Xb[k]).
struct SplitSpectra {
    OsiComplex a;
    OsiComplex b;
};

inline SplitSpectra splitDoubled(const OsiComplex& xk, const OsiComplex& xm)
{
    return {OsiComplex(xk.re + xm.re, xk.im - xm.im), OsiComplex(xk.im + xm.im, xm.re - xk.re)};
}

// Ya = Xa * Ra and Yb = Xb * Rb packed back: Y[k] = Ya + i Yb and, the outputs
// being real, Y[m] = conj(Ya) + i conj(Yb).
inline void packProducts(const OsiComplex& ya, const OsiComplex& yb, OsiComplex& yk, OsiComplex& ym)
{
    yk = OsiComplex(ya.re - yb.im, ya.im + yb.re);
    ym = OsiComplex(ya.re + yb.im, yb.re - ya.im);
}

} // namespace

// ---------------------------------------------------------------------------
// OsiTwoChannelFIR_Filter

bool OsiTwoChannelFIR_Filter::OsiFilterContext::load(int32_t samples, int32_t order,
                                                      const MdlInterleavedBuffer* responseA, int32_t frameA,
                                                      const MdlInterleavedBuffer* responseB, int32_t frameB)
{
    valid = false;
    if (transformA.order() != order || !transformA.writeArray()) {
        if (!transformA.initialise(order))
            return false;
    }
    if (transformB.order() != order || !transformB.writeArray()) {
        if (!transformB.initialise(order))
            return false;
    }
    if (!responseA || !responseB)
        return false;
    length = samples;
    auto fill = [&](OsiFourierTransform& transform, const MdlInterleavedBuffer* response, int32_t frame) {
        OsiComplex* x = transform.writeArray();
        const int32_t n = transform.size();
        const int32_t count = std::clamp(std::min(samples, samplesFrom(response, frame)), 0, n);
        const double* r = response->readBuffer(0);
        const int64_t stride = response->alignment();
        for (int32_t i = 0; i < count; ++i)
            x[i] = OsiComplex(r[(int64_t{frame} + i) * stride], 0.0);
        std::fill(x + count, x + n, OsiComplex());
        transform.fft(1.0);
    };
    fill(transformA, responseA, frameA);
    fill(transformB, responseB, frameB);
    valid = true;
    return true;
}

bool OsiTwoChannelFIR_Filter::hasClassNameAndVersion(const char* name, int32_t version) const
{
    return answersTo(name, version, "MdlTwoChannelFIR_Filter", 1);
}

bool OsiTwoChannelFIR_Filter::initialise(int32_t blockLength, int32_t responseLength,
                                         const MdlInterleavedBuffer* responseA, int32_t frameA,
                                         const MdlInterleavedBuffer* responseB, int32_t frameB)
{
    if (!responseA || !responseB || blockLength < 1 || responseLength < 0)
        return false;
    const int32_t longest = std::max(blockLength, responseLength);
    int32_t order = 1;
    while ((int64_t{1} << (order - 1)) < longest)
        ++order;
    if (order > OsiFourierTransform::MaximumOrder)
        return false;

    ready_ = false;
    swapPending_ = false;
    order_ = order;
    fftSize_ = int32_t{1} << order;
    halfSize_ = fftSize_ / 2;
    blockLength_ = blockLength;
    resultIndex_ = 0;
    currentContext_ = 0;
    idleContext_ = 1;
    if (!transform_.initialise(order) || !results_[0].initialise(2, fftSize_) ||
        !results_[1].initialise(2, fftSize_))
        return false;
    const bool loadedA = contexts_[0].load(responseLength, order, responseA, frameA, responseB, frameB);
    const bool loadedB = contexts_[1].load(responseLength, order, responseA, frameA, responseB, frameB);
    results_[0].reset();
    results_[1].reset();
    ready_ = loadedA && loadedB;
    return ready_;
}

void OsiTwoChannelFIR_Filter::reset()
{
    results_[0].reset();
    results_[1].reset();
    resultIndex_ = 0;
}

bool OsiTwoChannelFIR_Filter::impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA,
                                              int32_t frameA, const MdlInterleavedBuffer* responseB,
                                              int32_t frameB)
{
    // A missing buffer would leave the idle set invalid and, once swapped
    // in, silence the filter: it is refused and the current set kept.
    if (!ready_ || length != blockLength_ || !responseA || !responseB)
        return false;
    OsiSpinLockHold hold(&lock_);
    if (!contexts_[idleContext_].load(blockLength_, order_, responseA, frameA, responseB, frameB))
        return false;
    swapPending_ = true;
    return true;
}

bool OsiTwoChannelFIR_Filter::process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB,
                                      int32_t outFrame, const MdlInterleavedBuffer* in, int32_t inChannelA,
                                      int32_t inChannelB, int32_t inFrame, bool accumulate) const
{
    if (!ready_)
        return false;
    // The audio thread never waits: when the updating thread holds the lock
    // this block keeps the current responses.
    if (atomicLock(&lock_, false)) {
        if (swapPending_) {
            std::swap(currentContext_, idleContext_);
            swapPending_ = false;
        }
        atomicUnlock(&lock_);
    }
    // A missing or short buffer, or channels it lacks, is a failure; the
    // history stays as it was.
    int32_t inStart = 0;
    int32_t outStart = 0;
    if (!contexts_[currentContext_].valid || !holdsFrames(in, inFrame, blockLength_) ||
        !holdsFrames(out, outFrame, blockLength_) || !channelsAt(in, inChannelA, inChannelB, inFrame, inStart) ||
        !channelsAt(out, outChannelA, outChannelB, outFrame, outStart))
        return false;

    // A release by another thread during the call must not delete the filter.
    lock();
    convolve(out, outChannelA, outChannelB, outFrame, in, inChannelA + inStart, inChannelB + inStart,
             accumulate);
    if (unlock())
        destroy();
    return true;
}

// Overlap-add of one block of L frames: the block's transform of N >= 2
// max(L, M) points holds its whole linear convolution (L + M - 1 points).
// Its first L points plus the history owed to this block are the output; the
// rest, added to the history beyond L, becomes the history owed to the next
// blocks. So every block length and response length convolve correctly.
void OsiTwoChannelFIR_Filter::convolve(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB,
                                       int32_t outFrame, const MdlInterleavedBuffer* in, int32_t inSampleA,
                                       int32_t inSampleB, bool accumulate) const
{
    const int32_t n = fftSize_;
    const int32_t blockLength = blockLength_;
    const OsiFilterContext& context = contexts_[currentContext_];
    OsiInterleavedBuffer& history = results_[resultIndex_];
    resultIndex_ = 1 - resultIndex_;
    OsiInterleavedBuffer& current = results_[resultIndex_];

    transform_.fftFrom(in, inSampleA, inSampleB, 1.0, n - blockLength);

    OsiComplex* x = transform_.writeArray();
    const OsiComplex* ra = context.transformA.readArray();
    const OsiComplex* rb = context.transformB.readArray();
    const int32_t half = n / 2;
    x[0] = OsiComplex(x[0].re * ra[0].re, x[0].im * rb[0].re);
    x[half] = OsiComplex(x[half].re * ra[half].re, x[half].im * rb[half].re);
    for (int32_t k = 1; k < half; ++k) {
        const int32_t m = n - k;
        const SplitSpectra s = splitDoubled(x[k], x[m]);
        packProducts(s.a * ra[k] * 0.5, s.b * rb[k] * 0.5, x[k], x[m]);
    }
    transform_.ifftTo(&current, 0, 1, 1.0 / n);

    double* c = current.writeBuffer(0);
    const double* h = history.readBuffer(0);
    double* outA = out->writeBuffer(outChannelA);
    double* outB = out->writeBuffer(outChannelB);
    const int64_t outStride = out->alignment();
    const int64_t outStart = int64_t{outFrame} * outStride;
    for (int32_t i = 0; i < blockLength; ++i) {
        const double a = c[2 * i] + h[2 * i];
        const double b = c[2 * i + 1] + h[2 * i + 1];
        double& targetA = outA[outStart + i * outStride];
        double& targetB = outB[outStart + i * outStride];
        targetA = accumulate ? targetA + a : a;
        targetB = accumulate ? targetB + b : b;
    }
    const int32_t owed = n - blockLength;
    for (int32_t i = 0; i < 2 * owed; ++i)
        c[i] = c[2 * blockLength + i] + h[2 * blockLength + i];
    std::fill(c + 2 * owed, c + 2 * n, 0.0);
}

// ---------------------------------------------------------------------------
// OsiPartitionedFIR
//
// The filter keeps every spectrum split: the packed transform of two real
// signals (A real, B imaginary, 2P points) becomes the spectra Xa and Xb of
// the two signals, P + 1 bins each (the other bins are their conjugate
// mirror). Responses are split once when loaded and each input block once
// when it arrives, so a pass only multiplies and sums: Ya = sum Xa * Ha and
// Yb = sum Xb * Hb over the partitions (crossed: Ya = sum Xa * Haa + Xb *
// Hba and Yb = sum Xb * Hbb + Xa * Hab), then packs Ya + i Yb once and runs
// one inverse transform (the transform is linear, so summing before it
// equals summing the K results after it). Products need no order of the
// bins, so the spectra stay in the bit-reversed order the forward stages
// leave, and the inverse stages take them from there: no reordering.

namespace {

int64_t splitDoubles(int32_t p)
{
    return int64_t{p / FftSplitChunkBins + 1} * FftSplitChunkDoubles;
}

} // namespace

OsiPartitionedFIR::~OsiPartitionedFIR()
{
    release();
}

void OsiPartitionedFIR::release()
{
    delete[] responseSpectra_;
    delete[] inputSpectra_;
    delete[] productSum_;
    delete[] tail_;
    delete[] fadeWindow_;
    responseSpectra_ = nullptr;
    inputSpectra_ = nullptr;
    productSum_ = nullptr;
    tail_ = nullptr;
    fadeWindow_ = nullptr;
    responseLength_ = 0;
    fftSize_ = 0;
    blockSize_ = 0;
    blockLength_ = 0;
    partitions_ = 0;
    spectrumStride_ = 0;
    partitionStride_ = 0;
    setStride_ = 0;
}

bool OsiPartitionedFIR::initialise(int32_t blockLength, int32_t responseLength, const Response* responses)
{
    if (responseLength < 1 || blockLength < MinimumBlock || blockLength > MaximumBlock)
        return false;
    for (int32_t r = 0; r < responseCount(); ++r)
        if (!responses[r].buffer)
            return false;
    // The caller's own lengths decide, not the rounded P: a block length that
    // is not a power of two keeps its history as any other does.
    if (initialised() && blockLength_ == blockLength && responseLength_ == responseLength)
        return impulseResponse(responseLength, responses);

    release();
    int32_t order = 0;
    while ((int32_t{1} << order) < blockLength)
        ++order;
    const int32_t p = int32_t{1} << order;
    const int64_t partitions = (int64_t{responseLength} + p - 1) / p;
    const int64_t spectrum = splitDoubles(p);
    const int64_t perPartition = spectrum * (responseCount() / 2);
    auto doubles = [](int64_t count) { return new (std::nothrow) double[static_cast<size_t>(count)](); };
    responseSpectra_ = doubles(Sets * partitions * perPartition);
    inputSpectra_ = doubles(partitions * spectrum);
    productSum_ = doubles(spectrum);
    tail_ = new (std::nothrow) OsiComplex[p];
    fadeWindow_ = new (std::nothrow) double[p];
    if (!responseSpectra_ || !inputSpectra_ || !productSum_ || !tail_ || !fadeWindow_ ||
        !inputTransform_.initialise(order + 1) || !responseTransform_.initialise(order + 1)) {
        release();
        return false;
    }
    fftSize_ = 2 * p;
    blockSize_ = p;
    blockLength_ = blockLength;
    partitions_ = static_cast<int32_t>(partitions);
    spectrumStride_ = spectrum;
    partitionStride_ = perPartition;
    setStride_ = partitions * perPartition;
    responseLength_ = responseLength;
    // The arrays were cleared by their construction.
    for (int32_t i = 0; i < p; ++i)
        fadeWindow_[i] = (std::cos(i * Pi / p) + 1.0) / 2.0;

    loadSet(0, responseLength, responses);
    loadSet(1, responseLength, responses);
    currentSet_ = 1;
    previousSet_ = 0;
    loadSet_ = 2;
    pending_ = false;
    delayLinePosition_ = 0;
    return true;
}

void OsiPartitionedFIR::reset()
{
    if (!initialised())
        return;
    std::fill_n(inputSpectra_, partitions_ * spectrumStride_, 0.0);
    std::fill_n(productSum_, spectrumStride_, 0.0);
    std::fill_n(tail_, blockSize_, OsiComplex());
    delayLinePosition_ = 0;
    fresh_ = true;
}

bool OsiPartitionedFIR::impulseResponse(int32_t length, const Response* responses)
{
    if (!initialised())
        return false;
    for (int32_t r = 0; r < responseCount(); ++r)
        if (!responses[r].buffer)
            return false;
    OsiSpinLockHold hold(&lock_);
    loadSet(loadSet_, length, responses);
    pending_ = true;
    return true;
}

// Partition p of a set is the split transform of response samples p*P ..
// p*P + P - 1 (one response real, the other imaginary, scaled by 1 / 2P so
// the unscaled inverse of a product is the convolution) zero-padded to 2P
// points; crossed, the partition holds two of them. Only the responses' own
// min(length, M) samples are read, and none past a buffer's end.
void OsiPartitionedFIR::loadSet(int32_t set, int32_t length, const Response* responses)
{
    // The responses of each packed pair (real side, imaginary side). Crossed,
    // the pair that keeps each channel comes first (A to A real, B to B
    // imaginary), then the pair that crosses (B to A on the real side, where
    // input B's spectrum meets it, and A to B on the imaginary side).
    static constexpr int32_t PlainPairs[1][2] = {{0, 1}};
    static constexpr int32_t CrossedPairs[2][2] = {{AToA, BToB}, {BToA, AToB}};
    const int32_t p = blockSize_;
    const int32_t samples = std::max(0, std::min(length, responseLength_));
    OsiComplex* x = responseTransform_.writeArray();
    for (int32_t pair = 0; pair < responseCount() / 2; ++pair) {
        const int32_t* packed = crossed_ ? CrossedPairs[pair] : PlainPairs[pair];
        const Response& ra = responses[packed[0]];
        const Response& rb = responses[packed[1]];
        const int32_t countA = std::min(samples, samplesFrom(ra.buffer, ra.frame));
        const int32_t countB = std::min(samples, samplesFrom(rb.buffer, rb.frame));
        const double* a = ra.buffer->readBuffer(0);
        const double* b = rb.buffer->readBuffer(0);
        const int64_t strideA = ra.buffer->alignment();
        const int64_t strideB = rb.buffer->alignment();
        for (int32_t index = 0; index < partitions_; ++index) {
            const int32_t first = index * p;
            for (int32_t i = 0; i < p; ++i) {
                const int32_t sample = first + i;
                const double va = sample < countA ? a[(int64_t{ra.frame} + sample) * strideA] : 0.0;
                const double vb = sample < countB ? b[(int64_t{rb.frame} + sample) * strideB] : 0.0;
                x[i] = OsiComplex(va, vb);
            }
            std::fill(x + p, x + 2 * p, OsiComplex());
            responseTransform_.fftToBitReversed();
            fftKernelSplit(partition(set, index) + pair * spectrumStride_, x, p, 1.0 / fftSize_);
        }
    }
}

void OsiPartitionedFIR::transformInput(const MdlInterleavedBuffer* in, int32_t sampleA, int32_t sampleB) const
{
    inputTransform_.fftFromToBitReversed(in, sampleA, sampleB, blockSize_);
    fftKernelSplit(inputSpectra_ + delayLinePosition_ * spectrumStride_, inputTransform_.readArray(), blockSize_,
                   1.0);
}

// Partition j meets the input spectrum of j blocks ago: slots position,
// position - 1, ..., 0 take partitions 0 .. position, and slots K - 1 down
// to position + 1 the rest.
void OsiPartitionedFIR::convolveSet(int32_t set) const
{
    const int32_t recent = delayLinePosition_ + 1;
    const double* newest = inputSpectra_ + delayLinePosition_ * spectrumStride_;
    const double* oldest = inputSpectra_ + (partitions_ - 1) * spectrumStride_;
    auto sum = [&](bool add, const double* x, const double* h, int32_t terms) {
        if (crossed_)
            fftKernelCrossProductSum(productSum_, add, x, -spectrumStride_, h, partitionStride_, spectrumStride_,
                                     terms, static_cast<int32_t>(spectrumStride_ / FftSplitChunkDoubles));
        else
            fftKernelProductSum(productSum_, add, x, -spectrumStride_, h, partitionStride_, terms,
                                static_cast<int32_t>(spectrumStride_ / 8));
    };
    sum(false, newest, partition(set, 0), recent);
    if (recent < partitions_)
        sum(true, oldest, partition(set, recent), partitions_ - recent);
    fftKernelPack(inputTransform_.writeArray(), productSum_, blockSize_);
    inputTransform_.ifftFromBitReversed();
}

bool OsiPartitionedFIR::process(MdlInterleavedBuffer* out, int32_t outChannelA, int32_t outChannelB,
                                int32_t outFrame, const MdlInterleavedBuffer* in, int32_t inChannelA,
                                int32_t inChannelB, int32_t inFrame, bool accumulate) const
{
    const int32_t p = blockSize_;
    int32_t inStart = 0;
    int32_t outStart = 0;
    if (!initialised() || !holdsFrames(in, inFrame, p) || !holdsFrames(out, outFrame, p) ||
        !channelsAt(in, inChannelA, inChannelB, inFrame, inStart) ||
        !channelsAt(out, outChannelA, outChannelB, outFrame, outStart))
        return false;

    // The audio thread never waits: when the updating thread holds the lock
    // the hand-over waits for a later block.
    bool fade = false;
    if (atomicLock(&lock_, false)) {
        if (pending_) {
            previousSet_ = currentSet_;
            currentSet_ = loadSet_;
            loadSet_ = (loadSet_ + 1) % Sets;
            pending_ = false;
            fade = !fresh_;
        }
        atomicUnlock(&lock_);
    }
    fresh_ = false;

    transformInput(in, inChannelA + inStart, inChannelB + inStart);

    double* outA = out->writeBuffer(outChannelA);
    double* outB = out->writeBuffer(outChannelB);
    const int64_t stride = out->alignment();
    const int64_t start = int64_t{outFrame} * stride;
    const OsiComplex* y = inputTransform_.readArray();

    // First pass: the set in use (the old one while fading), with the tail
    // of the last block.
    convolveSet(fade ? previousSet_ : currentSet_);
    for (int32_t i = 0; i < p; ++i) {
        const OsiComplex sum = tail_[i] + y[i];
        const OsiComplex v = fade ? sum * fadeWindow_[i] : sum;
        double& a = outA[start + i * stride];
        double& b = outB[start + i * stride];
        a = accumulate ? a + v.re : v.re;
        b = accumulate ? b + v.im : v.im;
    }
    if (fade) {
        // Second pass: the new set, faded in over this block.
        convolveSet(currentSet_);
        for (int32_t i = 0; i < p; ++i) {
            const OsiComplex v = y[i] * (1.0 - fadeWindow_[i]);
            outA[start + i * stride] += v.re;
            outB[start + i * stride] += v.im;
        }
    }
    std::copy_n(y + p, p, tail_);

    delayLinePosition_ = (delayLinePosition_ + 1) % partitions_;
    return true;
}

// ---------------------------------------------------------------------------
// OsiGeneralisedTwoChannelFIR_Filter

bool OsiGeneralisedTwoChannelFIR_Filter::hasClassNameAndVersion(const char* name, int32_t version) const
{
    return answersTo(name, version, "MdlGeneralisedTwoChannelFIR_Filter", 1);
}

bool OsiGeneralisedTwoChannelFIR_Filter::initialise(int32_t blockLength, int32_t responseLength,
                                                    const MdlInterleavedBuffer* responseA, int32_t frameA,
                                                    const MdlInterleavedBuffer* responseB, int32_t frameB)
{
    const OsiPartitionedFIR::Response responses[2] = {{responseA, frameA}, {responseB, frameB}};
    return convolution_.initialise(blockLength, responseLength, responses);
}

bool OsiGeneralisedTwoChannelFIR_Filter::impulseResponse(int32_t length, const MdlInterleavedBuffer* responseA,
                                                         int32_t frameA, const MdlInterleavedBuffer* responseB,
                                                         int32_t frameB)
{
    const OsiPartitionedFIR::Response responses[2] = {{responseA, frameA}, {responseB, frameB}};
    return convolution_.impulseResponse(length, responses);
}

// ---------------------------------------------------------------------------
// OsiCrossCoupledFIR_Filter

bool OsiCrossCoupledFIR_Filter::hasClassNameAndVersion(const char* name, int32_t version) const
{
    return answersTo(name, version, "MdlCrossCoupledFIR_Filter", 1);
}

bool OsiCrossCoupledFIR_Filter::initialise(int32_t blockLength, int32_t responseLength,
                                           const MdlInterleavedBuffer* aToA, int32_t frameAToA,
                                           const MdlInterleavedBuffer* bToA, int32_t frameBToA,
                                           const MdlInterleavedBuffer* aToB, int32_t frameAToB,
                                           const MdlInterleavedBuffer* bToB, int32_t frameBToB)
{
    const OsiPartitionedFIR::Response responses[4] = {
        {aToA, frameAToA}, {bToA, frameBToA}, {aToB, frameAToB}, {bToB, frameBToB}};
    return convolution_.initialise(blockLength, responseLength, responses);
}

bool OsiCrossCoupledFIR_Filter::impulseResponse(int32_t length, const MdlInterleavedBuffer* aToA,
                                                int32_t frameAToA, const MdlInterleavedBuffer* bToA,
                                                int32_t frameBToA, const MdlInterleavedBuffer* aToB,
                                                int32_t frameAToB, const MdlInterleavedBuffer* bToB,
                                                int32_t frameBToB)
{
    const OsiPartitionedFIR::Response responses[4] = {
        {aToA, frameAToA}, {bToA, frameBToA}, {aToB, frameAToB}, {bToB, frameBToB}};
    return convolution_.impulseResponse(length, responses);
}
