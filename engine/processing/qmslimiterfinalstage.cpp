// The look-ahead limiter's frame steps (QMsLimiter::FrameLoop): what a
// QMsLimiter does to each frame of a block, and so what the two-band
// limiter's final stage does.
//
// What it computes, per frame, with s and r the block's input and output
// scales, gA and gB the frame's envelope gains, and the stages' envelopes
// and smoothers as in qmslimitervectors.h:
//   1. input: A and B through the DC blockers when switched on; then
//      A' = gA s A, B' = gB s B;
//   2. dither, when its amplitude is above 0: A' and B' each get one
//      triangular value times the amplitude (qmslimiterdither.cpp);
//   3. (A', B') goes into the delay ring at the write position;
//   4. stage 1, slow, on the newest frame: envelope 1 follows
//      max(|A'|, |B'|) (attack 1, release 1), smoother 1 follows
//      envelope 1 - threshold 1 and gives s1;
//      gain 1 = threshold 1 / (threshold 1 + s1);
//   5. the frame (dA, dB) at the output tap, L - 1 frames old, feeds the
//      input meters;
//   6. stage 2, fast, a detection length ahead of the output: the frame at
//      the detection tap times gain 1 gives the peak max(|A|, |B|), or with
//      oversampled detection its inter-sample peak (qmslimiterpeaks.cpp);
//      envelope 2 follows it (attack 2 = 0: it jumps; release 2), smoother 2
//      follows envelope 2 - threshold 2 and gives s2;
//      gain 2 = threshold 2 / ((threshold 2 / threshold 1) s2 + threshold 2);
//   7. stage 3, catch, on the output frame: y = d gain 1 gain 2 per channel,
//      q = max(threshold 3, |yA|, |yB|),
//      envelope 3 = max(q, (envelope 3 - threshold 3) release 3 + threshold 3),
//      gain 3 = threshold 3 / envelope 3, y = y gain 3;
//   8. the total-gain sum grows by gain 1 gain 2 gain 3;
//   9. r yA and r yB are written to the output (or added to it); y feeds
//      the output meters;
//  10. every ring position moves on by one frame, wrapping at L.
//
// Only the envelopes and smoothers carry from frame to frame. The frames go
// through in runs, with stage 2 a run behind stage 1 and stage 3 a run
// behind stage 2, and what the gains divide and multiply is done a run at a
// time, several frames side by side (FrameLoop below); each frame still
// gets exactly the arithmetic above, in every vector width. The envelopes'
// per-frame gains are gathered here too (envelopeGains), for this loop and
// for the band stage's.
#include "qmslimiter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "covectorclones.h"
#include "qmscompression.h"
#include "qmslimiterdither.h"
#include "qmslimiterpeaks.h"
#include "qmslimitervectors.h"

using namespace qmslimiter;

namespace {

// Frames that go through one stage after another at a time.
constexpr int StageRun = 32;
static_assert(StageRun <= DitherRun && StageRun % 4 == 0,
              "a run's dither comes from one generator run, in whole stretches of eight values");

// A ring pointer moves on by one frame of two samples, wrapping from the
// ring's end to its start by compare, not division.
inline double* advance(double* pointer, double* ring, const double* end)
{
    pointer += 2;
    return pointer == end ? ring : pointer;
}

// Stage 1's gains of a run from its smoothed envelope values (in place),
// and the frames at the detection tap (A, B) times them. The divisions go
// side by side, in the widest vectors the processor has, off the stage's
// chain; they round exactly at any width.
QM_VECTOR_CLONES void stageOneGains(double threshold, int frames, double* gains, double* detected)
{
    for (int i = 0; i < frames; ++i) {
        const double gain = threshold / (threshold + gains[i]);
        gains[i] = gain;
        detected[2 * i] *= gain;
        detected[2 * i + 1] *= gain;
    }
}

// Stage 2's gains of a run from its smoothed envelope values (in place),
// the frames leaving the ring (A, B) times both stages' gains into output,
// and the peak stage 3 follows per frame into peaks3.
QM_VECTOR_CLONES void stageTwoGains(double threshold2, double ratio2, double threshold3, int frames,
                                 const double* gains1, double* gains2, const double* leaving, double* output,
                                 double* peaks3)
{
    for (int i = 0; i < frames; ++i) {
        const double gain1 = gains1[i];
        const double gain2 = threshold2 / (ratio2 * gains2[i] + threshold2);
        gains2[i] = gain2;
        const double yA = leaving[2 * i] * gain1 * gain2;
        const double yB = leaving[2 * i + 1] * gain1 * gain2;
        output[2 * i] = yA;
        output[2 * i + 1] = yB;
        peaks3[i] = std::max(threshold3, largestMagnitude(yA, yB));
    }
}

// Stage 3's gains of a run from its envelope values: the output frames
// (A, B) times them, and each envelope value replaced by the frame's
// product of the three stages' gains.
QM_VECTOR_CLONES void stageThreeGains(double threshold, int frames, const double* gains1, const double* gains2,
                                   double* envelopes, double* output)
{
    for (int i = 0; i < frames; ++i) {
        const double gain3 = threshold / envelopes[i];
        envelopes[i] = gains1[i] * gains2[i] * gain3;
        output[2 * i] *= gain3;
        output[2 * i + 1] *= gain3;
    }
}

// What one stage hands the next over a run of frames: the dither; the frames
// at the output tap (A, B); the frames at the detection tap times stage 1's
// gain, behind DetectionHistory frames of the oversampler's history; their
// peaks; the stage gains (stage 3's envelope first, then the product of
// all three) and the output frames. Kept apart from the frame
// loop's state, so that handing them to the peak pass leaves that state in
// registers.
struct StageBuffers {
    double leaving[2 * StageRun];
    alignas(64) double detected[2 * (DetectionHistory + StageRun + PeakLanes)];
    double peaks[StageRun + PeakLanes];
    double gains1[StageRun], gains2[StageRun], gains3[StageRun];
    double output[2 * StageRun];
    double noise[2 * StageRun];
};

// Where a run's output goes: its scale, the stride, whether it adds to the
// buffer, and the next frame's place per channel.
struct RunOutput {
    double scale;
    int stride;
    bool accumulate;
    double* a;
    double* b;
};

// A block's sums so far: meters with channel A in lane 0 and B in lane 1,
// and the sum of the per-frame gains.
struct RunMeters {
    Pair inputPeak, inputSquare, outputPeak, outputSquare;
    double totalGain;
};

// The run's output frames with their scale to the buffer, in frame order,
// with the meters and the gains' sum. A function of its own, so that the
// sums stay in registers: inlined into the frame loop, where registers are
// short, they were kept in memory, and each frame's store and load lay on
// their chains.
template <bool Metered>
[[gnu::noinline]] void writeRun(const StageBuffers& buffers, int count, RunOutput& out, RunMeters& meters)
{
    RunMeters m = meters;
    double* a = out.a;
    double* b = out.b;
    for (int i = 0; i < count; ++i) {
        m.totalGain += buffers.gains3[i];
        const Pair y = loadPair(buffers.output + 2 * i);
        if (Metered) {
            meter(loadPair(buffers.leaving + 2 * i), m.inputPeak, m.inputSquare);
            meter(y, m.outputPeak, m.outputSquare);
        }
        const Pair scaled = out.scale * y;
        if (out.accumulate) {
            *a += scaled[0];
            *b += scaled[1];
        } else {
            *a = scaled[0];
            *b = scaled[1];
        }
        a += out.stride;
        b += out.stride;
    }
    meters = m;
    out.a = a;
    out.b = b;
}

// The limiter's own stages 1 and 2 side by side: stage 1 in lane 0,
// stage 2 in lane 1.
using StagePairSmoothers = SmootherSteps<Pair>;

} // namespace

// The frame steps of one setting of the switches. The state lives in this
// object's members, a local of runFrames, through a call: kept in the
// limiter, every store to the output or the ring (doubles too) could change
// it, and the compiler would reload it after each.
//
// Each stage carries only its own envelope from frame to frame. Run one
// after the other within a frame, the chain through all three is too long
// for the processor to overlap consecutive frames; so the frames go through
// in runs, and stage 1 of one run goes beside stage 2 of the run before it
// and stage 3 of the run before that: three independent chains. Only the
// envelopes and their smoothers go frame by frame; the gains they give,
// with their divisions, and what the gains multiply are computed between
// the stages, a run at a time and several frames side by side. The values
// one stage hands the next wait in the run's buffers (three, used in turn);
// the taps' frames are copied as each frame is written, before a later
// frame can overwrite them. With oversampled detection, the inter-sample
// peaks of a whole run are computed after its stage 1, several frames side
// by side.
template <bool DcBlocking, bool Dither, bool Oversampled>
class QMsLimiter::FrameLoop {
public:
    // buffers: three, used in turn.
    FrameLoop(QMsLimiter& limiter, QmsLimiterProcessContext& context, StageBuffers* buffers);
    // count (0 .. StageRun) frames through the stages, with per-frame input
    // gains (both or neither; null: 1.0 throughout). Stage 2 of a run goes
    // beside stage 1 of the next and stage 3 beside stage 1 of the one
    // after, so a run reaches the output two calls later or with finish().
    void run(const double* gainsA, const double* gainsB, int count);
    // Takes the runs still in the stages to the output.
    void finish();
    // Hands the state back to the limiter and the cursor to the context.
    void save();

private:
    template <bool Enveloped>
    double stage1(StageBuffers& buffers, int i, const double* gainsA, const double* gainsB);
    double stage2Peak(const StageBuffers& buffers, int i) const;
    template <bool First, bool Second>
    void firstStages(StageBuffers& now, StageBuffers& before, int i, double peak1, double peak2);
    void stage3(StageBuffers& buffers, int i);
    template <bool Enveloped>
    void stages(const double* gainsA, const double* gainsB, int count);
    void peaksAfterStage1(int count);
    // Stage 3's gains first.
    void meterAndWrite(StageBuffers& buffers, int count);
    void makeNoise(StageBuffers& buffers, int count);

    QMsLimiter& limiter_;
    QmsLimiterProcessContext& context_;
    QMsAC_Coupling dcBlockerA_, dcBlockerB_;
    // Stage 1 in lane 0, stage 2 in lane 1.
    StagePairSmoothers smoothers_;
    Pair envelopes_;
    double envelope3_;
    // Meters with channel A in lane 0 and B in lane 1.
    Pair inputPeak_, outputPeak_, inputSquare_, outputSquare_;
    double totalGain_;
    uint32_t random_;
    const double threshold1_, threshold2_, threshold3_, ratio2_;
    const Pair stageThresholds_, stageAttacks_, stageReleases_;   // stages 1 and 2
    const double release3_;
    const double dither_, inputScale_, outputScale_;
    const bool accumulate_;
    double* const ring_;
    const double* const ringEnd_;
    const double* inputA_;
    const double* inputB_;
    double* outputA_;
    double* outputB_;
    const int inputStride_, outputStride_;
    double* outputTap_;
    double* plainTap_;
    double* oversampledTap_;
    double* write_;

    // The run going into stage 1, the one going into stage 2 (pending) and
    // the one going into stage 3 (last), with their frames (0: none).
    StageBuffers* current_;
    StageBuffers* pending_;
    StageBuffers* last_;
    int pendingCount_ = 0;
    int lastCount_ = 0;
};

template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::FrameLoop(QMsLimiter& l, QmsLimiterProcessContext& c,
                                                                  StageBuffers* buffers)
    : limiter_(l),
      context_(c),
      dcBlockerA_(l.dcBlockerA_),
      dcBlockerB_(l.dcBlockerB_),
      smoothers_(l.smoother1_, l.smoother2_),
      envelopes_{l.envelope1_, l.envelope2_},
      envelope3_(l.envelope3_),
      inputPeak_{l.inputPeakA_, l.inputPeakB_},
      outputPeak_{l.outputPeakA_, l.outputPeakB_},
      inputSquare_{c.inputSquareA, c.inputSquareB},
      outputSquare_{c.outputSquareA, c.outputSquareB},
      totalGain_(c.totalGain),
      random_(l.randomState_),
      threshold1_(l.threshold1_),
      threshold2_(l.threshold2_),
      threshold3_(l.threshold3_),
      ratio2_(l.threshold2_ / l.threshold1_),
      stageThresholds_{l.threshold1_, l.threshold2_},
      stageAttacks_{l.attack1_, l.attack2_},
      stageReleases_{l.release1_, l.release2_},
      release3_(l.release3_),
      dither_(l.ditherAmplitude_),
      inputScale_(c.inputScale),
      outputScale_(c.outputScale),
      accumulate_(c.accumulate),
      ring_(l.ring_),
      ringEnd_(l.ring_ + 2 * l.ringLength_),
      inputA_(c.inputA),
      inputB_(c.inputB),
      outputA_(c.outputA),
      outputB_(c.outputB),
      inputStride_(c.inputStride),
      outputStride_(c.outputStride),
      outputTap_(c.outputTap),
      plainTap_(c.plainDetectionTap),
      oversampledTap_(c.oversampledDetectionTap),
      write_(c.writePosition),
      current_(buffers),
      pending_(buffers + 1),
      last_(buffers + 2)
{
}

// Input, ring and the peak of the newest frame, which stage 1 follows,
// slowly.
template <bool DcBlocking, bool Dither, bool Oversampled>
template <bool Enveloped>
[[gnu::always_inline]] inline double
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::stage1(StageBuffers& buffers, int i, const double* gainsA,
                                                               const double* gainsB)
{
    double a = *inputA_;
    double b = *inputB_;
    if (DcBlocking) {
        a = dcBlockerA_.step(a);
        b = dcBlockerB_.step(b);
    }
    // Without gains the factor 1.0 changes no value and is left out.
    a = Enveloped ? gainsA[i] * inputScale_ * a : inputScale_ * a;
    b = Enveloped ? gainsB[i] * inputScale_ * b : inputScale_ * b;
    if (Dither) {
        a += buffers.noise[2 * i];
        b += buffers.noise[2 * i + 1];
    }
    write_[0] = a;
    write_[1] = b;

    buffers.leaving[2 * i] = outputTap_[0];
    buffers.leaving[2 * i + 1] = outputTap_[1];
    const double* detectionTap = Oversampled ? oversampledTap_ : plainTap_;
    double* detected = buffers.detected + 2 * (DetectionHistory + i);
    detected[0] = detectionTap[0];
    detected[1] = detectionTap[1];

    outputTap_ = advance(outputTap_, ring_, ringEnd_);
    plainTap_ = advance(plainTap_, ring_, ringEnd_);
    if (Oversampled)
        oversampledTap_ = advance(oversampledTap_, ring_, ringEnd_);
    write_ = advance(write_, ring_, ringEnd_);
    inputA_ += inputStride_;
    inputB_ += inputStride_;
    return largestMagnitude(a, b);
}

// The peak stage 2 follows, fast: the frame a detection length ahead of the
// output, or its inter-sample peaks.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline double
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::stage2Peak(const StageBuffers& buffers, int i) const
{
    const double* detected = buffers.detected + 2 * (DetectionHistory + i);
    return Oversampled ? buffers.peaks[i] : largestMagnitude(detected[0], detected[1]);
}

// Stage 1 of frame i of the current run and stage 2 of frame i of the
// pending one, those the switches name, side by side: their envelopes and
// smoothers. The gains themselves come after the run (stageOneGains,
// stageTwoGains).
template <bool DcBlocking, bool Dither, bool Oversampled>
template <bool First, bool Second>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::firstStages(StageBuffers& now, StageBuffers& before, int i,
                                                                    double peak1, double peak2)
{
    const Pair smoothed = qmslimiter::firstStages<First, Second>(envelopes_, smoothers_, Pair{peak1, peak2},
                                                                  stageThresholds_, stageAttacks_, stageReleases_);
    if (First)
        now.gains1[i] = smoothed[0];
    if (Second)
        before.gains2[i] = smoothed[1];
}

// Stage 3: catches what still exceeds its threshold at the output. Its
// peaks wait in gains3 (stageTwoGains), where its envelope replaces them.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::stage3(StageBuffers& buffers, int i)
{
    // The envelope releases first and then takes the frame's peak when that
    // is higher: releasing below a peak it had already caught would let
    // that frame out above the threshold.
    envelope3_ = std::max(buffers.gains3[i], (envelope3_ - threshold3_) * release3_ + threshold3_);
    buffers.gains3[i] = envelope3_;
}

// Stage 1 of the current run's count frames beside stage 2 of the pending
// run and stage 3 of the last (each of them may be empty), whose chains are
// independent; then the gains of stages 1 and 2 and, with oversampled
// detection, the current run's peaks.
template <bool DcBlocking, bool Dither, bool Oversampled>
template <bool Enveloped>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::stages(const double* gainsA, const double* gainsB, int count)
{
    StageBuffers& now = *current_;
    StageBuffers& before = *pending_;
    StageBuffers& earlier = *last_;
    const int pending = pendingCount_;
    const int last = lastCount_;
    const int frames = std::max(count, std::max(pending, last));
    // Every run but a block's last is whole, so the comparisons always go
    // the same way.
    for (int k = 0; k < frames; ++k) {
        const bool first = k < count;
        const bool second = k < pending;
        const double peak1 = first ? stage1<Enveloped>(now, k, gainsA, gainsB) : 0.0;
        const double peak2 = second ? stage2Peak(before, k) : 0.0;
        if (first && second)
            firstStages<true, true>(now, before, k, peak1, peak2);
        else if (first)
            firstStages<true, false>(now, before, k, peak1, peak2);
        else if (second)
            firstStages<false, true>(now, before, k, peak1, peak2);
        if (k < last)
            stage3(earlier, k);
    }
    if (count > 0) {
        stageOneGains(threshold1_, count, now.gains1, now.detected + 2 * DetectionHistory);
        if (Oversampled)
            peaksAfterStage1(count);
    }
    stageTwoGains(threshold2_, ratio2_, threshold3_, pending, before.gains1, before.gains2, before.leaving,
                  before.output, before.gains3);
}

// The inter-sample peaks of the current run: the oversampler's history goes
// in front of the run's frames, and the newest of them go back to it.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::peaksAfterStage1(int count)
{
    double* detected = current_->detected;
    limiter_.oversampler_.recall(detected, DetectionHistory);
    // The lanes past the run compute on zeros, not on stale values.
    std::fill_n(detected + 2 * (DetectionHistory + count), 2 * (PeakLanes - 1), 0.0);
    interSamplePeaks(detected, count, current_->peaks);
    limiter_.oversampler_.remember(detected + 2 * count, DetectionHistory);
}

// The run's dither, ahead of the stages: the generator's chain and the
// folding then stay off stage 1's path. The generator's steps are inlined
// here, where they overlap the loop's other work; the folding is a call.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::makeNoise(StageBuffers& buffers, int count)
{
    uint32_t values[2 * DitherRun];
    randomRun<2 * DitherRun>(random_, 2 * count, values);
    triangularNoise(values, count, dither_, buffers.noise);
}

// Stage 3's gains, then the input and output meters in frame order, and the
// output with its scale.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::meterAndWrite(StageBuffers& buffers, int count)
{
    stageThreeGains(threshold3_, count, buffers.gains1, buffers.gains2, buffers.gains3, buffers.output);
    RunOutput out{outputScale_, outputStride_, accumulate_, outputA_, outputB_};
    RunMeters meters{inputPeak_, inputSquare_, outputPeak_, outputSquare_, totalGain_};
    if (limiter_.metered_)
        writeRun<true>(buffers, count, out, meters);
    else
        writeRun<false>(buffers, count, out, meters);
    outputA_ = out.a;
    outputB_ = out.b;
    inputPeak_ = meters.inputPeak;
    inputSquare_ = meters.inputSquare;
    outputPeak_ = meters.outputPeak;
    outputSquare_ = meters.outputSquare;
    totalGain_ = meters.totalGain;
}

template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::run(const double* gainsA, const double* gainsB, int count)
{
    if (Dither && count > 0)
        makeNoise(*current_, count);
    if (gainsA)
        stages<true>(gainsA, gainsB, count);
    else
        stages<false>(gainsA, gainsB, count);
    if (lastCount_ > 0)
        meterAndWrite(*last_, lastCount_);
    StageBuffers* const done = last_;
    last_ = pending_;
    lastCount_ = pendingCount_;
    pending_ = current_;
    pendingCount_ = count;
    current_ = done;
}

template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::finish()
{
    while (pendingCount_ > 0 || lastCount_ > 0)
        run(nullptr, nullptr, 0);
}

template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::save()
{
    QMsLimiter& l = limiter_;
    QmsLimiterProcessContext& c = context_;
    l.dcBlockerA_ = dcBlockerA_;
    l.dcBlockerB_ = dcBlockerB_;
    smoothers_.save(l.smoother1_, 0);
    smoothers_.save(l.smoother2_, 1);
    l.envelope1_ = envelopes_[0];
    l.envelope2_ = envelopes_[1];
    l.envelope3_ = envelope3_;
    l.inputPeakA_ = inputPeak_[0];
    l.inputPeakB_ = inputPeak_[1];
    l.outputPeakA_ = outputPeak_[0];
    l.outputPeakB_ = outputPeak_[1];
    l.randomState_ = random_;
    c.totalGain = totalGain_;
    c.inputSquareA = inputSquare_[0];
    c.inputSquareB = inputSquare_[1];
    c.outputSquareA = outputSquare_[0];
    c.outputSquareB = outputSquare_[1];
    c.inputA = inputA_;
    c.inputB = inputB_;
    c.outputA = outputA_;
    c.outputB = outputB_;
    c.outputTap = outputTap_;
    c.plainDetectionTap = plainTap_;
    c.oversampledDetectionTap = oversampledTap_;
    c.writePosition = write_;
    // The positions follow the pointers, two samples a frame.
    l.outputTap_ = int((outputTap_ - ring_) / 2);
    l.plainDetectionTap_ = int((plainTap_ - ring_) / 2);
    l.oversampledDetectionTap_ = int((oversampledTap_ - ring_) / 2);
    l.writePosition_ = int((write_ - ring_) / 2);
}

bool QMsLimiter::envelopeGains(const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB,
                               int first, int frames, double* gainsA, double* gainsB)
{
    if (!envelopeA)
        return false;
    envelopeA->frameGains(first, frames, gainsA);
    if (envelopeB && envelopeB != envelopeA)
        envelopeB->frameGains(first, frames, gainsB);
    else
        std::copy(gainsA, gainsA + frames, gainsB);
    return true;
}

template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::runFrames(QmsLimiterProcessContext& context, const QMsCompressionContext* envelopeA,
                      const QMsCompressionContext* envelopeB, const double* gainsA, const double* gainsB, int frames)
{
    static_assert(GainRun % StageRun == 0, "only a pass's last run may be short");
    StageBuffers buffers[3];
    FrameLoop<DcBlocking, Dither, Oversampled> loop(*this, context, buffers);
    // The envelopes' gains are gathered GainRun frames at a time; the runs
    // go on through the stages across those spans without draining them.
    for (int done = 0; done < frames; done += GainRun) {
        const int span = std::min(GainRun, frames - done);
        double gatheredA[GainRun], gatheredB[GainRun];
        const bool enveloped = envelopeGains(envelopeA, envelopeB, done + 1, span, gatheredA, gatheredB);
        const double* a = enveloped ? gatheredA : gainsA ? gainsA + done : nullptr;
        const double* b = enveloped ? gatheredB : gainsB ? gainsB + done : nullptr;
        for (int first = 0; first < span; first += StageRun) {
            const int count = std::min(StageRun, span - first);
            loop.run(a ? a + first : nullptr, b ? b + first : nullptr, count);
        }
    }
    loop.finish();
    loop.save();
}

// One frame loop per setting of the switches, built per vector width like
// the passes it calls: the wider processors' three-operand instructions
// spare the register copies the baseline's two-operand ones need.
QM_VECTOR_CLONES void QMsLimiter::run(QmsLimiterProcessContext& context, const QMsCompressionContext* envelopeA,
                                   const QMsCompressionContext* envelopeB, const double* gainsA, const double* gainsB,
                                   int frames)
{
    switch ((dcBlocking_ ? 4 : 0) + (ditherAmplitude_ > 0.0 ? 2 : 0) + (oversampledDetection_ ? 1 : 0)) {
    case 0: runFrames<false, false, false>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 1: runFrames<false, false, true>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 2: runFrames<false, true, false>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 3: runFrames<false, true, true>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 4: runFrames<true, false, false>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 5: runFrames<true, false, true>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    case 6: runFrames<true, true, false>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    default: runFrames<true, true, true>(context, envelopeA, envelopeB, gainsA, gainsB, frames); break;
    }
}

// One frame through the same loop. Defined after the loop's versions, since
// clang lets no function become one with versions after a call to it.
void QMsLimiter::process(QmsLimiterProcessContext& context, double gainA, double gainB)
{
    run(context, nullptr, nullptr, &gainA, &gainB, 1);
}
