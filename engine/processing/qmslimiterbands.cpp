// The two-band limiter's band stage (QMsExtremeLimiter::BandLoop): the
// 400 Hz crossover and the low-band and high-band limiters.
//
// What it computes, per frame x (A and B alike; b and a the crossover's
// coefficients from K = tan(pi 400 / fs): b = K / (1 + K), a = (1 - K) / (1 + K)):
//   1. the raw input meters: peak of x * x, sum of x * x;
//   2. low = b (x + previous x) + a previous low; high = x - low;
//   3. each band through its own limiter, the frame steps of
//      qmslimiterfinalstage.cpp without dither, oversampled detection or
//      meters, with the same input scale and envelope gains; only the low
//      band's limiter may block DC;
//   4. the output frame = the low band's output + the high band's output
//      (output scale 1.0: the final stage alone applies the output gain).
// The final stage then limits the block in place (qmslimiter.cpp).
//
// BandLoop runs both bands in one vector of four lanes (low A, low B,
// high A, high B), a band's envelopes, smoothers and gains in both its
// lanes, so that each band's results are the ones its limiter would give
// alone; stage 1 of a frame goes beside stage 2 and stage 3 of earlier
// frames. Where the bands cannot go side by side, the block is split into
// the scratch buffer and each band's limiter runs on its own (split,
// runBandsApart), with the same results.
#include "qmslimiter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "covectorclones.h"
#include "mdldsp.h"
#include "qmslimitervectors.h"

using namespace qmslimiter;

// The 400 Hz crossover over a block's frames, channel A in lane 0 and B in
// lane 1, with the raw input's peak and sum of squares.
struct QMsExtremeLimiter::Crossover {
    // The low band of the next frame x (the high band is x minus it).
    [[gnu::always_inline]] Pair low(Pair x)
    {
        meter(x, peak, sum);
        const Pair l = wholeBandLow ? x : b * (x + previousInput) + a * previousLow;
        previousInput = x;
        previousLow = l;
        return l;
    }

    Pair previousInput, previousLow;
    Pair peak, sum;
    double b, a;
    bool wholeBandLow;
};

QMsExtremeLimiter::Crossover QMsExtremeLimiter::crossover() const
{
    return Crossover{{previousInputA_, previousInputB_},
                     {previousLowA_, previousLowB_},
                     {0.0, 0.0},
                     {0.0, 0.0},
                     crossoverB_,
                     crossoverA_,
                     wholeBandLow_};
}

void QMsExtremeLimiter::keep(const Crossover& c)
{
    previousInputA_ = c.previousInput[0];
    previousInputB_ = c.previousInput[1];
    previousLowA_ = c.previousLow[0];
    previousLowB_ = c.previousLow[1];
    rawInputPeakA_ = c.peak[0];
    rawInputPeakB_ = c.peak[1];
    rawInputMeanA_ = c.sum[0] / blockLength_;
    rawInputMeanB_ = c.sum[1] / blockLength_;
}

bool QMsExtremeLimiter::bandsInStep() const
{
    const QMsLimiter& l = *lowBand_;
    const QMsLimiter& h = *highBand_;
    return !l.metered_ && !h.metered_ && !l.oversampledDetection_ && !h.oversampledDetection_
           && l.ditherAmplitude_ == 0.0 && h.ditherAmplitude_ == 0.0 && !h.dcBlocking_
           && l.ringLength_ == h.ringLength_ && l.outputTap_ == h.outputTap_
           && l.plainDetectionTap_ == h.plainDetectionTap_ && l.writePosition_ == h.writePosition_;
}

void QMsExtremeLimiter::split(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset)
{
    const int inStride = in->alignment();
    const int scratchStride = scratch_->alignment();
    const double* xA = in->readBuffer(inA) + int64_t(inOffset) * inStride;
    const double* xB = in->readBuffer(inB) + int64_t(inOffset) * inStride;
    double* s = scratch_->writeBuffer(0);
    Crossover c = crossover();
    for (int i = 0; i < blockLength_; ++i, xA += inStride, xB += inStride, s += scratchStride) {
        const Pair x = {*xA, *xB};
        const Pair low = c.low(x);
        const Pair high = x - low;
        std::memcpy(s, &low, sizeof low);
        std::memcpy(s + 2, &high, sizeof high);
    }
    keep(c);
}

void QMsExtremeLimiter::runBandsApart(QmsLimiterProcessContext& low, QmsLimiterProcessContext& high,
                                      const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB)
{
    // The envelopes' gains are read once for both bands: each read moves an
    // envelope on, so a second read for the high band would start where the
    // low band's left it. Span by span, the low band writes the output
    // frames before the high band adds to them.
    for (int done = 0; done < blockLength_; done += GainRun) {
        const int span = std::min(GainRun, blockLength_ - done);
        double gainsA[GainRun], gainsB[GainRun];
        const bool enveloped = envelopeGains(envelopeA, envelopeB, done + 1, span, gainsA, gainsB);
        const double* a = enveloped ? gainsA : nullptr;
        const double* b = enveloped ? gainsB : nullptr;
        lowBand_->run(low, nullptr, nullptr, a, b, span);
        highBand_->run(high, nullptr, nullptr, a, b, span);
    }
}

// The band loop and its helpers, one frame of both bands in a vector of
// four lanes. They give such vectors (32 bytes) by value and are always
// inlined, so no call passes one (the build turns the compiler's note on
// their calling convention off for this file, see CMakeLists.txt).
namespace {

// One frame of both band limiters: low band A and B, then high band A and
// B. What a band has once (an envelope, a gain) stands in both its lanes.
using BandFrame = Double4;

[[gnu::always_inline]] inline BandFrame bands(double low, double high)
{
    return BandFrame{low, low, high, high};
}

// Four values of the two band limiters' first two stages: stage 1 of the
// low band and of the high band, then stage 2 of the low band and of the
// high band. A band's stage has one envelope and one gain for both its
// channels, so one lane each carries it.
using StageLanes = Double4;

[[gnu::always_inline]] inline StageLanes stageLanes(double low1, double high1, double low2, double high2)
{
    return StageLanes{low1, high1, low2, high2};
}

// The four smoothers of the bands' first two stages, in the lanes of
// StageLanes.
using StageSmoothers = SmootherSteps<StageLanes>;

// The lane-wise forms of largestMagnitude (qmslimitervectors.h), with the
// same comparisons in the same order, so that each lane comes out as it
// does.

// Each band's largest magnitude of its A and B, in both its lanes: lane 0
// (2) compares A with B as largestMagnitude(A, B) does, and its result
// goes to lane 1 (3) too, so ties and NaNs come out as in the scalar form.
// In place, as a 32-byte vector passed by value would change the calling
// convention between the clones built with and without AVX.
[[gnu::always_inline]] inline void bandPeaks(BandFrame& frame)
{
    clearSigns(frame);
    const BandFrame swapped = __builtin_shufflevector(frame, frame, 1, 0, 3, 2);
    const BandFrame peak = frame < swapped ? swapped : frame;
    frame = __builtin_shufflevector(peak, peak, 0, 0, 2, 2);
}

// The peaks of two band frames, one lane per band and frame in the order
// of StageLanes: each band's A compared with its B as largestMagnitude(A, B)
// does. In place in `first`, like bandPeaks.
[[gnu::always_inline]] inline void stagePeaks(BandFrame& first, const BandFrame& other)
{
    clearSigns(first);
    BandFrame second = other;
    clearSigns(second);
    const StageLanes a = __builtin_shufflevector(first, second, 0, 2, 4, 6);
    const StageLanes b = __builtin_shufflevector(first, second, 1, 3, 5, 7);
    first = a < b ? b : a;
}

} // namespace

// Both band limiters frame by frame in one vector of four lanes, low band A
// and B, high band A and B, as the scratch buffer holds them: every lane
// goes through the arithmetic of the limiter's own frame steps (without
// oversampling, dither or meters), and a band's envelopes, smoothers and
// gains stand in both its lanes, so each band's results are the ones it
// would give alone. The output frame is the low band's plus the high
// band's. Frame k's stage 1 goes beside stage 2 and stage 3 of earlier
// frames, whose chains are independent.
template <bool LowDcBlocking, bool Enveloped>
class QMsExtremeLimiter::BandLoop {
public:
    // The frames come from inputA and inputB (stride apart) through the
    // crossover; the contexts give the output and the bands' input scales.
    [[gnu::always_inline]] BandLoop(QMsLimiter& low, QMsLimiter& high, QmsLimiterProcessContext& lowContext,
                                    QmsLimiterProcessContext& highContext, const Crossover& crossover,
                                    const double* inputA, const double* inputB, int inputStride)
        : low_(low),
          high_(high),
          lowContext_(lowContext),
          highContext_(highContext),
          state_{{low.dcBlockerA_.previousOutput, low.dcBlockerB_.previousOutput},
                 {low.dcBlockerA_.previousInput, low.dcBlockerB_.previousInput},
                 StageSmoothers(low.smoother1_, high.smoother1_, low.smoother2_, high.smoother2_),
                 stageLanes(low.envelope1_, high.envelope1_, low.envelope2_, high.envelope2_),
                 bands(low.envelope3_, high.envelope3_),
                 bands(lowContext.totalGain, highContext.totalGain),
                 2 * std::ptrdiff_t(low.outputTap_),
                 2 * std::ptrdiff_t(low.plainDetectionTap_),
                 2 * std::ptrdiff_t(low.writePosition_),
                 crossover,
                 inputA,
                 inputB,
                 lowContext.outputA,
                 lowContext.outputB},
          dcPole_{low.dcBlockerA_.k, low.dcBlockerB_.k},
          threshold_(stageLanes(low.threshold1_, high.threshold1_, low.threshold2_, high.threshold2_)),
          ratio_(stageLanes(1.0, 1.0, low.threshold2_ / low.threshold1_, high.threshold2_ / high.threshold1_)),
          attack_(stageLanes(low.attack1_, high.attack1_, low.attack2_, high.attack2_)),
          release_(stageLanes(low.release1_, high.release1_, low.release2_, high.release2_)),
          threshold3_(bands(low.threshold3_, high.threshold3_)),
          release3_(bands(low.release3_, high.release3_)),
          inputScale_(bands(lowContext.inputScale, highContext.inputScale)),
          lowRing_(low.ring_),
          highRing_(high.ring_),
          ringSamples_(2 * std::ptrdiff_t(low.ringLength_)),
          inputStride_(inputStride),
          outputStride_(lowContext.outputStride)
    {
    }

    // count (1 .. GainRun) frames into stage 1, with per-frame input gains
    // (Enveloped; otherwise null, 1.0 throughout). Stages 2 and 3 follow
    // Skew and 2 Skew frames behind, across calls: the block's first call
    // starts them, and its last call (last) takes them to its end. The
    // state goes through the call as a local: kept in this object, every
    // store to a ring or the output could change it, and the compiler
    // would store and reload it each frame.
    [[gnu::always_inline]] void run(const double* gainsA, const double* gainsB, int count, bool first, bool last)
    {
        gainsA_ = gainsA;
        gainsB_ = gainsB;
        State s = state_;
        // Frames from `from` on are in the stages: on the block's first
        // call only this call's, on a later one also the call before's last
        // 2 Skew.
        const int from = first ? 0 : -2 * Skew;
        const int lead = first ? std::min(count, 2 * Skew) : 0;
        int k = 0;
        for (; k < lead; ++k)
            step(s, k, from, count);
        for (; k < count; ++k)
            step<true, true, true>(s, k);
        if (last) {
            for (; k < count + 2 * Skew; ++k)
                step(s, k, from, count);
        } else {
            // The frames still in stages 2 and 3 become the next call's
            // frames -2 Skew .. -1.
            run_.keepTail(count);
        }
        state_ = s;
    }

    // Hands the state back to the limiters and the output cursor to the
    // low band's context; gives the crossover's state.
    [[gnu::always_inline]] Crossover save()
    {
        const State& s = state_;
        if (LowDcBlocking) {
            for (int c = 0; c < 2; ++c) {
                QMsAC_Coupling& blocker = c == 0 ? low_.dcBlockerA_ : low_.dcBlockerB_;
                blocker.output = blocker.previousOutput = s.dcOutput[c];
                blocker.previousInput = s.dcInput[c];
            }
        }
        s.smoothers.save(low_.smoother1_, 0);
        s.smoothers.save(high_.smoother1_, 1);
        s.smoothers.save(low_.smoother2_, 2);
        s.smoothers.save(high_.smoother2_, 3);
        low_.envelope1_ = s.envelopes[0];
        high_.envelope1_ = s.envelopes[1];
        low_.envelope2_ = s.envelopes[2];
        high_.envelope2_ = s.envelopes[3];
        low_.envelope3_ = s.envelope3[0];
        high_.envelope3_ = s.envelope3[2];
        lowContext_.totalGain = s.totalGain[0];
        highContext_.totalGain = s.totalGain[2];
        lowContext_.outputA = s.outputA;
        lowContext_.outputB = s.outputB;
        for (QMsLimiter* band : {&low_, &high_}) {
            band->outputTap_ = int(s.outputTap / 2);
            band->plainDetectionTap_ = int(s.detectionTap / 2);
            band->writePosition_ = int(s.write / 2);
        }
        for (QmsLimiterProcessContext* context : {&lowContext_, &highContext_}) {
            double* ring = context == &lowContext_ ? lowRing_ : highRing_;
            context->outputTap = ring + s.outputTap;
            context->plainDetectionTap = ring + s.detectionTap;
            context->writePosition = ring + s.write;
        }
        return s.crossover;
    }

private:
    // What carries from frame to frame: the low band's DC blockers (A, B),
    // filter states, envelopes, the gains' sum, ring positions, the
    // crossover and the input and output cursors.
    struct State {
        Pair dcOutput, dcInput;
        StageSmoothers smoothers;
        StageLanes envelopes;   // stages 1 and 2
        BandFrame envelope3;
        BandFrame totalGain;
        std::ptrdiff_t outputTap, detectionTap, write;   // ring places (samples)
        Crossover crossover;
        const double* inputA;
        const double* inputB;
        double* outputA;
        double* outputB;
    };

    // Frames between the stages a step works on: the chain from one
    // stage's envelope through its gain's division to the next stage's
    // envelope is long, and the processor overlaps it with the frames in
    // between only when there are enough of them.
    static constexpr int Skew = 8;

    // A ring place (in samples, two a frame) one frame on.
    std::ptrdiff_t advance(std::ptrdiff_t place) const { return place + 2 == ringSamples_ ? 0 : place + 2; }

    // The frames of both rings at a place, in lane order.
    [[gnu::always_inline]] BandFrame ringFrame(std::ptrdiff_t place) const
    {
        const Pair low = loadPair(lowRing_ + place);
        const Pair high = loadPair(highRing_ + place);
        return __builtin_shufflevector(low, high, 0, 1, 2, 3);
    }

    // Stage 1 of frame k, stage 2 of frame k - Skew and stage 3 of frame
    // k - 2 Skew, those the switches name. Stages 1 and 2 share their
    // envelopes' and smoothers' arithmetic in the lanes of StageLanes.
    template <bool First, bool Second, bool Third>
    [[gnu::always_inline]] void step(State& s, int k)
    {
        if (First || Second) {
            BandFrame peaks = First ? stage1(s, k) : BandFrame{};
            const BandFrame detected =
                Second ? run_.detected(k - Skew) * run_.gains1(k - Skew) : BandFrame{};
            stagePeaks(peaks, detected);
            const StageLanes gains = threshold_ / divisors<First, Second>(s, peaks);
            if (First)
                run_.gains1(k) = __builtin_shufflevector(gains, gains, 0, 0, 1, 1);
            if (Second)
                run_.gains2(k - Skew) = __builtin_shufflevector(gains, gains, 2, 2, 3, 3);
        }
        if (Third)
            output(s, k - 2 * Skew, threshold3_ / stage3(s, k - 2 * Skew));
    }

    // The same at the start and the end of a call, where some of the
    // stages have no frame: the frames in the stages are from .. count - 1
    // (k from 0 to count + 2 Skew - 1).
    [[gnu::always_inline]] void step(State& s, int k, int from, int count)
    {
        const bool first = k < count;
        const bool second = k - Skew >= from && k - Skew < count;
        if (first && second)
            step<true, true, false>(s, k);
        else if (first)
            step<true, false, false>(s, k);
        else if (second)
            step<false, true, false>(s, k);
        if (k - 2 * Skew >= from)
            step<false, false, true>(s, k);
    }

    // Input and ring of both bands: the frame stage 1 follows; the taps'
    // frames are kept before a later frame overwrites them.
    [[gnu::always_inline]] BandFrame stage1(State& s, int k)
    {
        const Pair input = {*s.inputA, *s.inputB};
        Pair low = s.crossover.low(input);
        const Pair high = input - low;
        if (LowDcBlocking) {
            // QMsAC_Coupling::step on the low band's A and B.
            const Pair y = dcPole_ * s.dcOutput + low - s.dcInput;
            s.dcOutput = y;
            s.dcInput = low;
            low = y;
        }
        BandFrame x = __builtin_shufflevector(low, high, 0, 1, 2, 3);
        // Without gains the factor 1.0 changes no value and is left out.
        if (Enveloped)
            x = BandFrame{gainsA_[k], gainsB_[k], gainsA_[k], gainsB_[k]} * inputScale_ * x;
        else
            x = inputScale_ * x;
        const Pair lowScaled = {x[0], x[1]};
        const Pair highScaled = {x[2], x[3]};
        std::memcpy(lowRing_ + s.write, &lowScaled, sizeof lowScaled);
        std::memcpy(highRing_ + s.write, &highScaled, sizeof highScaled);
        run_.leaving(k) = ringFrame(s.outputTap);
        run_.detected(k) = ringFrame(s.detectionTap);

        s.outputTap = advance(s.outputTap);
        s.detectionTap = advance(s.detectionTap);
        s.write = advance(s.write);
        s.inputA += inputStride_;
        s.inputB += inputStride_;
        return x;
    }

    // The divisors of the gains of stages 1 and 2: threshold + smoothed
    // envelope for stage 1 (times a ratio of 1.0, which changes no value)
    // and ratio 2 times it plus the threshold for stage 2.
    template <bool First, bool Second>
    [[gnu::always_inline]] StageLanes divisors(State& s, const StageLanes& peaks)
    {
        return ratio_ * firstStages<First, Second>(s.envelopes, s.smoothers, peaks, threshold_, attack_, release_)
               + threshold_;
    }

    // Stage 3 up to the divisor of gain 3: the envelope.
    [[gnu::always_inline]] BandFrame stage3(State& s, int k)
    {
        const BandFrame y = run_.leaving(k) * run_.gains1(k) * run_.gains2(k);
        BandFrame peak = y;
        bandPeaks(peak);
        const BandFrame q = threshold3_ < peak ? peak : threshold3_;
        const BandFrame released = (s.envelope3 - threshold3_) * release3_ + threshold3_;
        s.envelope3 = q < released ? released : q;
        return s.envelope3;
    }

    // The output of frame k with gain 3: the low band's frame plus the high
    // band's.
    [[gnu::always_inline]] void output(State& s, int k, const BandFrame& gain3)
    {
        const BandFrame gain1 = run_.gains1(k), gain2 = run_.gains2(k);
        const BandFrame y = run_.leaving(k) * gain1 * gain2;
        s.totalGain += gain1 * gain2 * gain3;
        // The bands' output scale is 1.0 (the final stage alone applies
        // the output gain), and a factor of 1.0 changes no value.
        const BandFrame out = y * gain3;
        const Pair sum = Pair{out[0], out[1]} + Pair{out[2], out[3]};
        *s.outputA = sum[0];
        *s.outputB = sum[1];
        s.outputA += outputStride_;
        s.outputB += outputStride_;
    }

    QMsLimiter& low_;
    QMsLimiter& high_;
    QmsLimiterProcessContext& lowContext_;
    QmsLimiterProcessContext& highContext_;
    State state_;
    const Pair dcPole_;
    const StageLanes threshold_, ratio_, attack_, release_;   // stages 1 and 2
    const BandFrame threshold3_, release3_;
    const BandFrame inputScale_;
    double* const lowRing_;
    double* const highRing_;
    const std::ptrdiff_t ringSamples_;
    const int inputStride_, outputStride_;
    const double* gainsA_ = nullptr;
    const double* gainsB_ = nullptr;
    // The frames of a call, frame k at k + Behind: the frames before the
    // first, from the call before, wait for stages 2 and 3 in front.
    struct Run {
        static constexpr int Behind = 2 * Skew;

        // Frames count - Behind .. count - 1 to the front.
        void keepTail(int count)
        {
            for (BandFrame* frames : {leavingFrames, detectedFrames, gains1Frames, gains2Frames})
                std::copy(frames + count, frames + count + Behind, frames);
        }

        // Frame k's values: the frame leaving the ring, the frame at the
        // detection tap, and the gains of stages 1 and 2.
        BandFrame& leaving(int k) { return leavingFrames[Behind + k]; }
        BandFrame& detected(int k) { return detectedFrames[Behind + k]; }
        BandFrame& gains1(int k) { return gains1Frames[Behind + k]; }
        BandFrame& gains2(int k) { return gains2Frames[Behind + k]; }

        BandFrame leavingFrames[Behind + GainRun], detectedFrames[Behind + GainRun];
        BandFrame gains1Frames[Behind + GainRun], gains2Frames[Behind + GainRun];
    };
    Run run_;
};

template <bool LowDcBlocking, bool Enveloped>
[[gnu::always_inline]] inline void
QMsExtremeLimiter::runBandFrames(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                                 QmsLimiterProcessContext& low, QmsLimiterProcessContext& high,
                                 const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB)
{
    const int stride = in->alignment();
    BandLoop<LowDcBlocking, Enveloped> loop(*lowBand_, *highBand_, low, high, crossover(),
                                            in->readBuffer(inA) + int64_t(inOffset) * stride,
                                            in->readBuffer(inB) + int64_t(inOffset) * stride, stride);
    for (int done = 0; done < blockLength_; done += GainRun) {
        const int frames = std::min(GainRun, blockLength_ - done);
        double gainsA[GainRun], gainsB[GainRun];
        const bool enveloped = envelopeGains(envelopeA, envelopeB, done + 1, frames, gainsA, gainsB);
        loop.run(enveloped ? gainsA : nullptr, enveloped ? gainsB : nullptr, frames, done == 0,
                 done + frames == blockLength_);
    }
    keep(loop.save());
}

QM_VECTOR_CLONES void QMsExtremeLimiter::runBands(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                                               QmsLimiterProcessContext& low, QmsLimiterProcessContext& high,
                                               const QMsCompressionContext* envelopeA,
                                               const QMsCompressionContext* envelopeB)
{
    switch ((lowBand_->dcBlocking_ ? 2 : 0) + (envelopeA ? 1 : 0)) {
    case 0: runBandFrames<false, false>(in, inA, inB, inOffset, low, high, envelopeA, envelopeB); break;
    case 1: runBandFrames<false, true>(in, inA, inB, inOffset, low, high, envelopeA, envelopeB); break;
    case 2: runBandFrames<true, false>(in, inA, inB, inOffset, low, high, envelopeA, envelopeB); break;
    default: runBandFrames<true, true>(in, inA, inB, inOffset, low, high, envelopeA, envelopeB); break;
    }
}

