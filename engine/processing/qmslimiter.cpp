// The limiters' set-up and block calls.
//
// What they compute:
//   initialise, for a rate fs: the delay ring of L = lrint(4 fs / (2 pi 25))
//     frames (about 25 ms); the plain detection length
//     n = lrint(4 fs / (2 pi 175)) and, with oversampled detection,
//     m = lrint(4 fs / (2 pi 175) + 9.75) (else m = n); ring positions output
//     tap 0, detection taps n - 1 and m - 1, write position L - 1, all moving
//     together, so the output leaves L - 1 frames after it came in; the
//     envelope coefficients exp(-2 pi f / fs) for f = 30 Hz (attack 1) and
//     0.6, 17.5 and 35 Hz (releases 1 to 3); the dither amplitude
//     threshold 1 / 2^(bits - 1) for 8 bits or more, else none.
//   a block of QMsLimiter: input scale s = exp(input dB ln(10) / 20), output
//     scale r likewise; each frame through the frame steps with its envelope
//     gains (qmslimiterfinalstage.cpp); level = the frames' total gain /
//     block length, mean squares = the sums of squares / block length.
//   a block of QMsExtremeLimiter: the crossover and both band limiters into
//     the output (qmslimiterbands.cpp), then this object's own limiter over
//     the output in place, without envelopes: the wideband final stage.
// The limiter's units call one way: this one calls the band stage and the
// frame steps, the band stage calls the frame steps, and the frame steps
// call neither (only the peak estimate and the dither below them).
#include "qmslimiter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

#include "coheld.h"
#include "mdldsp.h"
#include "mdlinterface.h"
#include "qmsmodule.h"

namespace {

// ln(10) / 20: a level d in dB is the linear gain exp(d * DbToGain).
constexpr double DbToGain = 0.11512925464970228;
// pi as the limiter's time constants have always written it.
constexpr double Pi = 3.14159265359;
// tan(pi * 400 / fs) is tan(CrossoverPiF / fs).
constexpr double CrossoverPiF = 1256.637061436;

// Corner frequencies (Hz) and quality factor of the two envelope smoothers.
constexpr double Smoother1Frequency = 25.0;
constexpr double Smoother2Frequency = 175.0;
constexpr double SmootherQ = 0.6;
constexpr double DcBlockerFrequency = 5.0;
// The oversampler's branches lag 8.75 to 9.5 samples; the oversampled
// detection tap reads that much earlier so that its peaks line up.
constexpr double OversamplerLag = 9.75;
// Corner frequencies (Hz) of the one-pole envelope coefficients
// exp(-2 pi f / fs).
constexpr double Attack1Rate = 30.0;
constexpr double Release1Rate = 0.6;
constexpr double Release2Rate = 17.5;
constexpr double Release3Rate = 35.0;
constexpr int MinimumDitherBits = 8;

double dbToGain(double db)
{
    return std::exp(db * DbToGain);
}

} // namespace

QmsLimiterProcessContext::QmsLimiterProcessContext(QMsLimiter& limiter, MdlInterleavedBuffer* out, int outA,
                                                   int outB, int outOffset, const MdlInterleavedBuffer* in,
                                                   int inA, int inB, int inOffset, double inputScale,
                                                   double outputScale, bool accumulate)
    : inputScale(inputScale), outputScale(outputScale), accumulate(accumulate)
{
    inputStride = in->alignment();
    outputStride = out->alignment();
    inputA = in->readBuffer(inA) + int64_t(inOffset) * inputStride;
    inputB = in->readBuffer(inB) + int64_t(inOffset) * inputStride;
    outputA = out->writeBuffer(outA) + int64_t(outOffset) * outputStride;
    outputB = out->writeBuffer(outB) + int64_t(outOffset) * outputStride;
    double* ring = limiter.ring_;
    outputTap = ring + 2 * limiter.outputTap_;
    plainDetectionTap = ring + 2 * limiter.plainDetectionTap_;
    oversampledDetectionTap = ring + 2 * limiter.oversampledDetectionTap_;
    writePosition = ring + 2 * limiter.writePosition_;
}

QMsLimiter::QMsLimiter(const QMsLimiter& other)
    : OsiReferenceCount(),
      dcBlockerA_(other.dcBlockerA_),
      dcBlockerB_(other.dcBlockerB_),
      smoother1_(other.smoother1_),
      smoother2_(other.smoother2_),
      blockLength_(other.blockLength_),
      channels_(other.channels_),
      ringLength_(other.ringLength_),
      oversampledDetectionLength_(other.oversampledDetectionLength_),
      plainDetectionLength_(other.plainDetectionLength_),
      outputTap_(other.outputTap_),
      plainDetectionTap_(other.plainDetectionTap_),
      oversampledDetectionTap_(other.oversampledDetectionTap_),
      writePosition_(other.writePosition_),
      level_(other.level_),
      inputPeakA_(other.inputPeakA_),
      inputPeakB_(other.inputPeakB_),
      inputMeanA_(other.inputMeanA_),
      inputMeanB_(other.inputMeanB_),
      outputPeakA_(other.outputPeakA_),
      outputPeakB_(other.outputPeakB_),
      outputMeanA_(other.outputMeanA_),
      outputMeanB_(other.outputMeanB_),
      attack1_(other.attack1_),
      attack2_(other.attack2_),
      release1_(other.release1_),
      release2_(other.release2_),
      release3_(other.release3_),
      threshold1_(other.threshold1_),
      threshold2_(other.threshold2_),
      threshold3_(other.threshold3_),
      envelope1_(other.envelope1_),
      envelope2_(other.envelope2_),
      envelope3_(other.envelope3_),
      ditherAmplitude_(other.ditherAmplitude_),
      dcBlocking_(other.dcBlocking_),
      oversampledDetection_(other.oversampledDetection_),
      metered_(other.metered_),
      randomState_(other.randomState_)
{
    // Without a ring of its own the copy refuses to process.
    if (other.ring_) {
        const size_t samples = size_t(channels_) * size_t(ringLength_);
        ring_ = new (std::nothrow) double[samples];
        if (ring_)
            std::copy(other.ring_, other.ring_ + samples, ring_);
    }
}

QMsLimiter::~QMsLimiter()
{
    releaseRing();
}

void QMsLimiter::releaseRing()
{
    delete[] ring_;
    ring_ = nullptr;
}

bool QMsLimiter::initialise(double samplingRate, int blockLength, bool dcBlocking, bool oversampledDetection,
                            int bits)
{
    // The comparison also refuses NaN.
    if (!(samplingRate > 0.0) || blockLength < 1)
        return false;
    // Ring length in frames: four radians of the slow smoother, about 25 ms;
    // detection lengths: four radians of the fast one, plus the
    // oversampler's lag.
    const double ringFrames = 4.0 * QMsBiquad(samplingRate, Smoother1Frequency, SmootherQ).d;
    const double detectionFrames = 4.0 * QMsBiquad(samplingRate, Smoother2Frequency, SmootherQ).d;
    if (!(ringFrames < double(INT_MAX / 2)))
        return false;
    // At low rates the ring shrinks faster than the oversampler's lag: the
    // detection taps must lie within the ring, the plain one at least one
    // frame from its start. Both are checked whatever the switch, so that a
    // rate either works with both settings or with neither (below about
    // 420 Hz).
    if (std::lrint(detectionFrames) < 1 || std::lrint(detectionFrames + OversamplerLag) > std::lrint(ringFrames))
        return false;
    releaseRing();

    const double T = 1.0 / samplingRate;
    oversampler_.reset();
    oversampledDetection_ = oversampledDetection;
    dcBlockerA_.initialise(samplingRate, DcBlockerFrequency);
    dcBlockerB_.initialise(samplingRate, DcBlockerFrequency);
    smoother1_.initialise(samplingRate, Smoother1Frequency, SmootherQ);
    smoother2_.initialise(samplingRate, Smoother2Frequency, SmootherQ);

    channels_ = 2;
    ringLength_ = int(std::lrint(ringFrames));
    plainDetectionLength_ = int(std::lrint(4.0 * smoother2_.d));
    oversampledDetectionLength_ =
        oversampledDetection ? int(std::lrint(4.0 * smoother2_.d + OversamplerLag)) : plainDetectionLength_;
    blockLength_ = blockLength;
    ring_ = new (std::nothrow) double[size_t(channels_) * size_t(ringLength_)];
    if (!ring_)
        return false;
    std::fill(ring_, ring_ + size_t(channels_) * size_t(ringLength_), 0.0);
    // All positions advance together: a tap at position p reads the frame
    // written L - 1 - p frames earlier.
    outputTap_ = 0;
    plainDetectionTap_ = plainDetectionLength_ - 1;
    oversampledDetectionTap_ = oversampledDetectionLength_ - 1;
    writePosition_ = ringLength_ - 1;

    const double u = -2.0 * Pi * T;
    attack1_ = std::exp(Attack1Rate * u);
    attack2_ = 0.0;
    release1_ = std::exp(Release1Rate * u);
    release2_ = std::exp(Release2Rate * u);
    release3_ = std::exp(Release3Rate * u);

    envelope1_ = threshold1_;
    envelope2_ = envelope3_ = threshold2_;
    ditherAmplitude_ = bits >= MinimumDitherBits ? threshold1_ / std::ldexp(1.0, bits - 1) : 0.0;

    level_ = 1.0;
    inputPeakA_ = inputPeakB_ = inputMeanA_ = inputMeanB_ = 0.0;
    outputPeakA_ = outputPeakB_ = outputMeanA_ = outputMeanB_ = 0.0;
    dcBlocking_ = dcBlocking;
    return true;
}

bool QMsLimiter::fits(const MdlInterleavedBuffer* buffer, int channelA, int channelB, int offset) const
{
    const int channels = buffer->channels();
    return channelA >= 0 && channelA < channels && channelB >= 0 && channelB < channels && offset >= 0
           && int64_t(offset) + blockLength_ <= buffer->size();
}

void QMsLimiter::beginBlock()
{
    inputPeakA_ = inputPeakB_ = outputPeakA_ = outputPeakB_ = 0.0;
}

void QMsLimiter::endBlock(const QmsLimiterProcessContext& context)
{
    level_ = context.totalGain / blockLength_;
    inputMeanA_ = context.inputSquareA / blockLength_;
    inputMeanB_ = context.inputSquareB / blockLength_;
    outputMeanA_ = context.outputSquareA / blockLength_;
    outputMeanB_ = context.outputSquareB / blockLength_;
}

bool QMsLimiter::process(double inputGainDb, double outputGainDb, MdlInterleavedBuffer* out, int outA, int outB,
                         int outOffset, const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                         const QMsCompressionContext* envelopeA, const QMsCompressionContext* envelopeB)
{
    if (!ring_ || !out || !in || !fits(out, outA, outB, outOffset) || !fits(in, inA, inB, inOffset)) {
        level_ = 1.0;
        return false;
    }
    QmsLimiterProcessContext context(*this, out, outA, outB, outOffset, in, inA, inB, inOffset,
                                     dbToGain(inputGainDb), dbToGain(outputGainDb), false);
    beginBlock();
    run(context, envelopeA, envelopeB, nullptr, nullptr, blockLength_);
    endBlock(context);
    return true;
}

void QMsLimiter::reset()
{
    if (ring_)
        std::fill(ring_, ring_ + size_t(channels_) * size_t(ringLength_), 0.0);
    // The oversampler's history too, so no sample from before the reset
    // reaches the detection afterwards.
    oversampler_.reset();
    dcBlockerA_.reset();
    dcBlockerB_.reset();
    smoother1_.reset();
    smoother2_.reset();
    envelope1_ = threshold1_;
    envelope2_ = envelope3_ = threshold2_;
    level_ = 1.0;
}

void QMsLimiter::status(double& level, double& inPeakA, double& inPeakB, double& inMeanA, double& inMeanB,
                        double& outPeakA, double& outPeakB, double& outMeanA, double& outMeanB) const
{
    level = level_;
    inPeakA = inputPeakA_;
    inPeakB = inputPeakB_;
    inMeanA = inputMeanA_;
    inMeanB = inputMeanB_;
    outPeakA = outputPeakA_;
    outPeakB = outputPeakB_;
    outMeanA = outputMeanA_;
    outMeanB = outputMeanB_;
}

int QMsLimiter::delayLength() const
{
    return ringLength_ - 1;
}

QMsExtremeLimiter::QMsExtremeLimiter(const QMsExtremeLimiter& other)
    : QMsLimiter(other),
      rawInputPeakA_(other.rawInputPeakA_),
      rawInputPeakB_(other.rawInputPeakB_),
      rawInputMeanA_(other.rawInputMeanA_),
      rawInputMeanB_(other.rawInputMeanB_),
      previousInputA_(other.previousInputA_),
      previousInputB_(other.previousInputB_),
      previousLowA_(other.previousLowA_),
      previousLowB_(other.previousLowB_),
      crossoverB_(other.crossoverB_),
      crossoverA_(other.crossoverA_),
      wholeBandLow_(other.wholeBandLow_)
{
    if (other.highBand_)
        highBand_ = new (std::nothrow) QMsLimiter(*other.highBand_);
    if (other.lowBand_)
        lowBand_ = new (std::nothrow) QMsLimiter(*other.lowBand_);
    if (other.scratch_) {
        scratch_ = static_cast<MdlInterleavedBuffer*>(Module->create(MdlInterleavedBufferClassId, 1));
        if (scratch_ && !scratch_->initialise(other.scratch_->channels(), other.scratch_->size()))
            OsiReleaseCounted(scratch_);
    }
}

QMsExtremeLimiter::~QMsExtremeLimiter()
{
    releaseParts();
}

void QMsExtremeLimiter::releaseParts()
{
    OsiReleaseCounted(scratch_);
    OsiReleaseCounted(highBand_);
    OsiReleaseCounted(lowBand_);
}

bool QMsExtremeLimiter::initialise(double samplingRate, int blockLength, bool dcBlocking,
                                   bool oversampledDetection, int bits)
{
    // The final stage never blocks DC: the low band does when asked.
    const bool finalStage = QMsLimiter::initialise(samplingRate, blockLength, false, oversampledDetection, bits);
    crossoverB_ = crossoverA_ = 0.0;
    releaseParts();
    if (!finalStage)
        return false;

    highBand_ = new (std::nothrow) QMsLimiter;
    lowBand_ = new (std::nothrow) QMsLimiter;
    scratch_ = static_cast<MdlInterleavedBuffer*>(Module->create(MdlInterleavedBufferClassId, 1));
    // No oversampling and no dither in the bands. A half-built limiter keeps
    // no parts, so process refuses it instead of using an empty buffer.
    if (!highBand_ || !lowBand_ || !scratch_ || !scratch_->initialise(4, blockLength)
        || !lowBand_->initialise(samplingRate, blockLength, dcBlocking, false, -1)
        || !highBand_->initialise(samplingRate, blockLength, false, false, -1)) {
        releaseParts();
        return false;
    }
    // Only the bands' levels are read, never their meters.
    highBand_->metered_ = lowBand_->metered_ = false;

    // First-order low-pass at the crossover frequency by the bilinear
    // transform; the high band is what the low band leaves. At rates whose
    // band ends at or below the crossover (800 Hz and less) the transform
    // would give an unstable filter: the whole signal is then low band.
    wholeBandLow_ = samplingRate <= 2.0 * CrossoverFrequency;
    const double K = wholeBandLow_ ? 0.0 : std::tan(CrossoverPiF / samplingRate);
    crossoverB_ = K / (1.0 + K);
    crossoverA_ = (1.0 - K) / (1.0 + K);
    return true;
}

bool QMsExtremeLimiter::process(double inputGainDb, double outputGainDb, MdlInterleavedBuffer* out, int outA,
                                int outB, int outOffset, const MdlInterleavedBuffer* in, int inA, int inB,
                                int inOffset, const QMsCompressionContext* envelopeA,
                                const QMsCompressionContext* envelopeB)
{
    // Everything is checked before the first write, so a refused block
    // leaves the output as it was.
    if (!ring_ || !lowBand_ || !lowBand_->ring_ || !highBand_ || !highBand_->ring_ || !scratch_ || !out || !in
        || !fits(out, outA, outB, outOffset) || !fits(in, inA, inB, inOffset))
        return false;

    const double g = dbToGain(inputGainDb);
    QmsLimiterProcessContext low(*lowBand_, out, outA, outB, outOffset, scratch_, 0, 1, 0, g, 1.0, false);
    QmsLimiterProcessContext high(*highBand_, out, outA, outB, outOffset, scratch_, 2, 3, 0, g, 1.0, true);
    lowBand_->beginBlock();
    highBand_->beginBlock();
    // Both bands side by side, straight from the input, when their rings
    // are in step (always, unless a caller moved one) and no output frame
    // lands on an input frame not yet read; otherwise split into the
    // scratch buffer and band by band, the low band writing the output
    // frames before the high band adds to them.
    const bool together = bandsInStep() && (in != out || outOffset <= inOffset);
    if (together) {
        runBands(in, inA, inB, inOffset, low, high, envelopeA, envelopeB);
    } else {
        split(in, inA, inB, inOffset);
        runBandsApart(low, high, envelopeA, envelopeB);
    }
    // The bands' levels feed status().
    lowBand_->endBlock(low);
    highBand_->endBlock(high);

    // The wideband final stage, in place, with dither and, when enabled,
    // oversampled detection; it alone applies the output gain.
    return QMsLimiter::process(0.0, outputGainDb, out, outA, outB, outOffset, out, outA, outB, outOffset, nullptr,
                               nullptr);
}

void QMsExtremeLimiter::reset()
{
    QMsLimiter::reset();
    if (highBand_)
        highBand_->reset();
    if (lowBand_)
        lowBand_->reset();
    if (scratch_)
        scratch_->reset();
}

void QMsExtremeLimiter::status(double& level, double& inPeakA, double& inPeakB, double& inMeanA, double& inMeanB,
                               double& outPeakA, double& outPeakB, double& outMeanA, double& outMeanB) const
{
    // A missing band counts as no reduction.
    double bands = 1.0;
    for (const QMsLimiter* band : {highBand_, lowBand_}) {
        if (!band)
            continue;
        band->status(level, inPeakA, inPeakB, inMeanA, inMeanB, outPeakA, outPeakB, outMeanA, outMeanB);
        bands *= level;
    }
    QMsLimiter::status(level, inPeakA, inPeakB, inMeanA, inMeanB, outPeakA, outPeakB, outMeanA, outMeanB);
    level *= std::sqrt(bands);
    inPeakA = rawInputPeakA_;
    inPeakB = rawInputPeakB_;
    inMeanA = rawInputMeanA_;
    inMeanB = rawInputMeanB_;
}

int QMsExtremeLimiter::delayLength() const
{
    return 2 * ringLength() - 2;
}
