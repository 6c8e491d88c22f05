// The output stage of the processing chain: a look-ahead stereo peak limiter
// with three cascaded gain stages, optional inter-sample peak detection by a
// 4x polyphase interpolator, DC blocking, per-channel gain envelopes and
// triangular dither; and the two-band limiter that splits at 400 Hz, limits
// each band and passes the sum through a final wideband limiter.
// Samples are linear (full scale 1.0), gains in dB where named so, rates in
// Hz, lengths and positions in frames. process() only computes: it never
// allocates, locks or calls the system.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "qmsbiquad.h"
#include "qmsfilters.h"

class MdlInterleavedBuffer;
class QMsCompressionContext;
class QMsLimiter;

// 4x polyphase interpolator of two channels: four branches of one
// interpolation filter give the signal 8.75, 9, 9.25 and 9.5 samples back
// from the newest input, a quarter sample apart, each with a gain of about 1
// at low frequencies.
class QMsFourTimesOversampler {
public:
    static constexpr int HistoryLength = 32;
    static constexpr int IR0_Length = 20;
    static constexpr int IR1_Length = 19;
    static constexpr int IR2_Length = 19;
    static constexpr int IR3_Length = 19;
    // Branch k's taps; tap j weighs the sample j steps back from the newest.
    static constexpr double IR0[IR0_Length] = {
        0.002268777, -0.0038647, 0.007313873, -0.011550677, 0.013331593, -0.007352877, -0.01363818,
        0.061032624, -0.167327698, 0.621088548, 0.621088548, -0.167327698, 0.061032624, -0.01363818,
        -0.007352877, 0.013331593, -0.011550677, 0.007313873, -0.0038647, 0.002268777};
    static constexpr double IR1[IR1_Length] = {
        0.0008973061, -0.0029989394, 0.0078933789, -0.0162862885, 0.0267709396, -0.0352111201, 0.0343117733,
        -0.0112291037, -0.0721050177, 0.8078460215, 0.3687576348, -0.1674435921, 0.0913958772, -0.0457094645,
        0.0175716234, -0.0025430054, -0.003249018, 0.0038956105, -0.0029600757};
    static constexpr double IR2[IR2_Length] = {
        -0.0010764734, -0.0001482386, 0.0041992925, -0.0135851335, 0.0297193063, -0.0519509002, 0.0772826859,
        -0.1009722867, 0.117863217, 0.8766785043, 0.117863217, -0.1009722867, 0.0772826859, -0.0519509002,
        0.0297193063, -0.0135851335, 0.0041992925, -0.0001482386, -0.0010764734};
    static constexpr double IR3[IR3_Length] = {
        -0.0029600757, 0.0038956105, -0.003249018, -0.0025430054, 0.0175716234, -0.0457094645, 0.0913958772,
        -0.1674435921, 0.3687576348, 0.8078460215, -0.0721050177, -0.0112291037, 0.0343117733, -0.0352111201,
        0.0267709396, -0.0162862885, 0.0078933789, -0.0029989394, 0.0008973061};

    // Two doubles side by side: the A and B values of one frame, which go
    // through the same arithmetic in one vector.
    using Pair = double __attribute__((vector_size(16)));

    QMsFourTimesOversampler() = default;
    // The copy starts with an empty history.
    QMsFourTimesOversampler(const QMsFourTimesOversampler&) {}
    QMsFourTimesOversampler& operator=(const QMsFourTimesOversampler&) = delete;
    virtual ~QMsFourTimesOversampler() {}

    // Zeroes both histories; the write index stays.
    void reset();

    // Pushes one frame (a, b) and gives the four branch outputs of each
    // channel (branch k uses IRk).
    void oversample(double a, double b, double& a0, double& a1, double& a2, double& a3,
                    double& b0, double& b1, double& b2, double& b3);
    // Pushes one frame and gives per channel the largest magnitude of its
    // four branch outputs: the channel's inter-sample peak estimate.
    void oversampleAndDetect(double a, double b, double& peakA, double& peakB);

private:
    friend class QMsLimiter;
    // Pushes one frame and leaves the four branch outputs of each channel
    // in out[branch][channel].
    void push(double a, double b, Pair out[4]);
    // Pushes one frame (a, b) into the history without computing anything.
    void remember(double a, double b);
    // Pushes `count` frames (A, B interleaved, in time order).
    void remember(const double* frames, int count);
    // The newest `count` (up to HistoryLength) frames, A and B interleaved,
    // in time order (the newest last).
    void recall(double* frames, int count) const;

    // The ring of HistoryLength frames (A, B interleaved), kept twice in a
    // row so that the newest frame and the ones before it always lie
    // contiguous; index is the newest frame's place (0 .. 31).
    alignas(16) double history_[4 * HistoryLength] = {};
    int index_ = 0;
};

// The cursor that one limiter step advances through a block: where the
// current input and output frames are, where the limiter's ring taps point,
// and the block's sums.
struct QmsLimiterProcessContext {
    // Pointers into the limiter's ring and the buffers for frame 0 of the
    // block at the given offsets (frames). Input scale and output scale are
    // linear factors; with accumulate the output is added to the buffer.
    QmsLimiterProcessContext(QMsLimiter& limiter, MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                             const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                             double inputScale, double outputScale, bool accumulate);

    const double* inputA;
    const double* inputB;
    double* outputA;
    double* outputB;
    double* outputTap;              // ring frames, two samples each
    double* plainDetectionTap;
    double* oversampledDetectionTap;
    double* writePosition;
    int inputStride;                // samples between frames
    int outputStride;
    double totalGain = 0.0;         // sum of the per-frame gains
    double inputSquareA = 0.0;      // sums of squares over the block
    double inputSquareB = 0.0;
    double outputSquareA = 0.0;
    double outputSquareB = 0.0;
    double inputScale;
    double outputScale;
    bool accumulate;
};

// Look-ahead stereo peak limiter. Stage 1 follows the newest frame slowly,
// stage 2 reacts fast to the frame a short detection length ahead of the
// output (optionally to its inter-sample peaks), stage 3 catches whatever
// still exceeds its threshold at the output. The output is delayed by
// delayLength() frames. Meters are squares of linear samples, per block.
class QMsLimiter : public OsiReferenceCount {
public:
    // Stage thresholds (linear), about -0.70, -0.50 and -0.30 dBFS.
    static constexpr double Threshold1 = 0.9225119365822853;
    static constexpr double Threshold2 = 0.944011155443313;
    static constexpr double Threshold3 = 0.965510374304341;
    QMsLimiter() = default;
    // Same settings, filter states, envelopes and meters; a ring of its own
    // with the same content and an empty oversampler history.
    QMsLimiter(const QMsLimiter& other);
    QMsLimiter& operator=(const QMsLimiter&) = delete;
    ~QMsLimiter() override;

    // Sizes the delay ring for the rate (Hz) and sets the filters, stage
    // coefficients and envelopes; blockLength frames go through each block
    // call; with bits of 8 or more, triangular dither of one step of that
    // word length (relative to threshold 1) is added. False, the limiter
    // unchanged, for a rate that is not above 0, one so low (below about
    // 420 Hz) that the detection taps would not fit in the delay ring, a
    // block below 1 frame or a ring too long to address; false, without a
    // ring, when the ring cannot be allocated.
    virtual bool initialise(double samplingRate, int blockLength, bool dcBlocking, bool oversampledDetection, int bits);
    // One block of blockLength frames from channels inA/inB of `in` at
    // inOffset to channels outA/outB of `out` at outOffset (the same buffer
    // and place works in place). Gains in dB scale the input and the output;
    // envelopes (may be null) give per-frame input gains: envelopeA alone,
    // or envelopeB equal to it, drives both channels. False, with level 1.0
    // and no buffer touched, without a ring, without either buffer, or when
    // a buffer lacks those channels or frames.
    virtual bool process(double inputGainDb, double outputGainDb, MdlInterleavedBuffer* out, int outA, int outB,
                         int outOffset, const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                         const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB);
    // Clears the ring, the oversampler's history, the filter states and the
    // envelopes; level 1.0.
    virtual void reset();
    // Level (mean gain of the last block) and the block's meters.
    virtual void status(double& level, double& inPeakA, double& inPeakB, double& inMeanA, double& inMeanB,
                        double& outPeakA, double& outPeakB, double& outMeanA, double& outMeanB) const;
    // Frames from input to output: L - 1.
    virtual int delayLength() const;

    // One frame: reads the context's input frame with linear gains gainA and
    // gainB, writes its output frame and advances the context.
    void process(QmsLimiterProcessContext& context, double gainA, double gainB);

    // Dither amplitude (linear) in effect; 0 without dither.
    double ditherAmplitude() const { return ditherAmplitude_; }
    int ringLength() const { return ringLength_; }

protected:
    friend struct QmsLimiterProcessContext;
    // The two-band limiter drives its band limiters over runs of frames.
    friend class QMsExtremeLimiter;

    // Frames whose envelope gains are gathered at a time, on the stack.
    static constexpr int GainRun = 256;

    // Zeroes the block's peak meters before a block of frame steps.
    void beginBlock();
    // Level and mean squares from the context's sums after a block.
    void endBlock(const QmsLimiterProcessContext& context);
    // Gains of frames first .. first + frames - 1 (1 .. block length) from
    // the envelopes, in frame order; false, nothing written, without
    // envelopeA (every gain is then 1.0).
    static bool envelopeGains(const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB,
                              int first, int frames, double* gainsA, double* gainsB);
    // `frames` frame steps from the context in one pass, with per-frame
    // input gains from the envelopes when envelopeA is given (the span's
    // first frame is the block's frame 1), otherwise from gainsA and gainsB
    // (both or neither; null: 1.0 throughout).
    void run(QmsLimiterProcessContext& context, const QMsCompressionContext* envelopeA,
             const QMsCompressionContext* envelopeB, const double* gainsA, const double* gainsB, int frames);
    // Whether the buffer holds the two channels and the block's frames from
    // offset on.
    bool fits(const MdlInterleavedBuffer* buffer, int channelA, int channelB, int offset) const;

private:
    // The frame steps themselves, for one setting of the switches: the
    // stages and the state they carry (qmslimiterfinalstage.cpp), and the
    // loop that drives them over runs of frames.
    template <bool DcBlocking, bool Dither, bool Oversampled>
    class FrameLoop;
    template <bool DcBlocking, bool Dither, bool Oversampled>
    void runFrames(QmsLimiterProcessContext& context, const QMsCompressionContext* envelopeA,
                   const QMsCompressionContext* envelopeB, const double* gainsA, const double* gainsB, int frames);
    void releaseRing();

    QMsFourTimesOversampler oversampler_;
    QMsAC_Coupling dcBlockerA_;
    QMsAC_Coupling dcBlockerB_;
    QMsBiquad smoother1_;
    QMsBiquad smoother2_;
    int blockLength_ = 0;
    int channels_ = 2;
    int ringLength_ = 0;                    // L
    int oversampledDetectionLength_ = 0;
    int plainDetectionLength_ = 0;
    int outputTap_ = 0;                     // ring positions (frames)
    int plainDetectionTap_ = 0;
    int oversampledDetectionTap_ = 0;
    int writePosition_ = 0;
    double* ring_ = nullptr;                // channels x L, interleaved A/B
    double level_ = 1.0;
    double inputPeakA_ = 0.0, inputPeakB_ = 0.0;
    double inputMeanA_ = 0.0, inputMeanB_ = 0.0;
    double outputPeakA_ = 0.0, outputPeakB_ = 0.0;
    double outputMeanA_ = 0.0, outputMeanB_ = 0.0;
    double attack1_ = 0.0, attack2_ = 0.0;  // one-pole coefficients per frame
    double release1_ = 0.0, release2_ = 0.0, release3_ = 0.0;
    double threshold1_ = Threshold1;
    double threshold2_ = Threshold2;
    double threshold3_ = Threshold3;
    double envelope1_ = 0.0, envelope2_ = 0.0, envelope3_ = 0.0;
    double ditherAmplitude_ = 0.0;
    bool dcBlocking_ = true;
    bool oversampledDetection_ = false;
    bool metered_ = true;                   // false: the block's meters stay 0
    uint32_t randomState_ = 0x9e3779b9u;
};

// Two-band limiter: a first-order crossover at 400 Hz splits each channel,
// a limiter per band (the low band optionally DC blocking) limits it, and the
// sum runs through this object's own limiter, the wideband final stage with
// dither and, when enabled, oversampled detection. Delay 2L - 2 frames.
// The band limiters and the scratch buffer come from the process-wide module.
class QMsExtremeLimiter : public QMsLimiter {
public:
    // Crossover corner (Hz).
    static constexpr double CrossoverFrequency = 400.0;

    QMsExtremeLimiter() = default;
    // Copies the bands too; the scratch buffer is a new one of the same size
    // (missing, so process fails, when the module cannot make one).
    QMsExtremeLimiter(const QMsExtremeLimiter& other);
    ~QMsExtremeLimiter() override;

    // dcBlocking applies to the low band; the final stage never blocks DC.
    // False when the final stage cannot be set up, the module cannot make
    // the scratch buffer or either band limiter fails.
    bool initialise(double samplingRate, int blockLength, bool dcBlocking, bool oversampledDetection,
                    int bits) override;
    bool process(double inputGainDb, double outputGainDb, MdlInterleavedBuffer* out, int outA, int outB,
                 int outOffset, const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                 const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB) override;
    // Resets the final stage, both bands and the scratch buffer; the
    // crossover keeps its state.
    void reset() override;
    // The final stage's meters with the raw input's peaks and means; the
    // level also carries the bands' reduction (times the square root of the
    // product of their levels).
    void status(double& level, double& inPeakA, double& inPeakB, double& inMeanA, double& inMeanB,
                double& outPeakA, double& outPeakB, double& outMeanA, double& outMeanB) const override;
    // 2L - 2: band stage plus final stage.
    int delayLength() const override;

    using QMsLimiter::process;

private:
    // The two band limiters' frame steps side by side, both channels of
    // both bands in one vector (qmslimiterbands.cpp), with or without
    // per-frame input gains.
    template <bool LowDcBlocking, bool Enveloped>
    class BandLoop;
    // The crossover's state and the raw input's meters, as a block's frames
    // go through (qmslimiterbands.cpp).
    struct Crossover;
    // The crossover as this limiter left it, meters cleared.
    Crossover crossover() const;
    // Keeps the crossover's state and its meters as the block's.
    void keep(const Crossover& crossover);
    // Whether the bands can go through BandLoop: their rings alike in length
    // and positions, their meters off and neither oversampled nor dithered.
    bool bandsInStep() const;
    // The block's frames from the input through the crossover and both
    // bands side by side; the contexts give the bands' rings and output.
    void runBands(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset, QmsLimiterProcessContext& low,
                  QmsLimiterProcessContext& high, const QMsCompressionContext* envelopeA,
                  const QMsCompressionContext* envelopeB);
    template <bool LowDcBlocking, bool Enveloped>
    void runBandFrames(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset, QmsLimiterProcessContext& low,
                       QmsLimiterProcessContext& high, const QMsCompressionContext* envelopeA,
                       const QMsCompressionContext* envelopeB);
    // The bands one after the other from the scratch buffer (split): the
    // low band writes the output, the high band adds to it; both take the
    // same envelope gains.
    void runBandsApart(QmsLimiterProcessContext& low, QmsLimiterProcessContext& high,
                       const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB);
    void releaseParts();
    // Splits the block into the scratch buffer: low band in channels 0/1,
    // high band in 2/3; keeps the raw input meters.
    void split(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset);

    MdlInterleavedBuffer* scratch_ = nullptr;   // 4 channels x block length
    QMsLimiter* highBand_ = nullptr;
    QMsLimiter* lowBand_ = nullptr;
    double rawInputPeakA_ = 0.0, rawInputPeakB_ = 0.0;
    double rawInputMeanA_ = 0.0, rawInputMeanB_ = 0.0;
    double previousInputA_ = 0.0, previousInputB_ = 0.0;
    double previousLowA_ = 0.0, previousLowB_ = 0.0;
    double crossoverB_ = 0.0;   // low = b (x + previous x) + a previous low
    double crossoverA_ = 0.0;
    bool wholeBandLow_ = false;   // rate of 800 Hz or less: no high band
};
