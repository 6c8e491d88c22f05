#include "qmslimiter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "coheld.h"
#include "mdldsp.h"
#include "mdlinterface.h"
#include "qmscompression.h"
#include "qmsmodule.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_RESOLVER_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QM_RESOLVER_INSTRUMENTED 1
#endif

// The peak estimator and the dither are built once per vector width on x86,
// and the loader picks the widest the processor has. The picking function runs while the
// program is relocated, before any sanitizer runtime is ready: under the
// thread or memory sanitizer it would be instrumented and crash every
// program at start-up, so those builds (and other processors) have the
// one portable version, which rounds alike.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(QM_RESOLVER_INSTRUMENTED)
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VECTOR_CLONES
#endif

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
// rand()'s range is 0 .. RandomMaximum; (RandomMaximum + 1) / 2 - 1 centres it.
constexpr double RandomMaximum = 2147483647.0;
constexpr double RandomCentre = 1073741823.0;

double dbToGain(double db)
{
    return std::exp(db * DbToGain);
}

// The branches' symmetries halve the multiplications: IR0 (20 taps) and IR2
// (19 taps) are symmetric, and IR3 is IR1 reversed, so with x[j] the sample
// j steps back, IR1's and IR3's outputs are S + D and S - D, where S weighs
// x[j] + x[18 - j] with the mean of IR1[j] and IR1[18 - j], and D weighs
// x[j] - x[18 - j] with half their difference.
struct Ir1Halves {
    double mean[9];
    double half[9];
};

constexpr Ir1Halves ir1Halves()
{
    using O = QMsFourTimesOversampler;
    Ir1Halves h{};
    for (int j = 0; j < 9; ++j) {
        h.mean[j] = 0.5 * (O::IR1[j] + O::IR1[18 - j]);
        h.half[j] = 0.5 * (O::IR1[j] - O::IR1[18 - j]);
    }
    return h;
}

constexpr Ir1Halves Ir1 = ir1Halves();

using Pair = QMsFourTimesOversampler::Pair;

// Frames of history the oversampler's taps reach back beyond the newest.
constexpr int DetectionHistory = QMsFourTimesOversampler::IR0_Length - 1;
// Frames whose inter-sample peaks are computed side by side.
constexpr int PeakLanes = 4;
// Frames that go through one stage after another at a time.
constexpr int StageRun = 32;
static_assert(StageRun % 4 == 0, "a run's dither takes whole stretches of eight generator values");

// Four frames side by side, A and B of each interleaved: the frames whose
// inter-sample peaks are computed together. The helpers that take or give
// one are always inlined, so the calling convention for wide vectors, which
// the compiler warns may differ between processor levels, never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
using Quad = double __attribute__((vector_size(64)));
// Four values side by side: the inter-sample peaks of four frames, or one
// frame of both band limiters (BandFrame).
using Four = double __attribute__((vector_size(32)));
// One frame of both band limiters: low band A and B, then high band A and
// B. What a band has once (an envelope, a gain) stands in both its lanes.
using BandFrame = Four;

[[gnu::always_inline]] inline BandFrame bands(double low, double high)
{
    return BandFrame{low, low, high, high};
}

template <class Vector>
[[gnu::always_inline]] inline Vector load(const double* p)
{
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Pair loadPair(const double* p)
{
    return load<Pair>(p);
}

// The integers of a vector's width, for work on the bits of its values.
template <class Vector>
struct BitsOf;
template <>
struct BitsOf<Pair> {
    using Type = int64_t __attribute__((vector_size(16)));
};
template <>
struct BitsOf<Quad> {
    using Type = int64_t __attribute__((vector_size(64)));
};
template <>
struct BitsOf<BandFrame> {
    using Type = int64_t __attribute__((vector_size(32)));
};

// Magnitudes, by clearing the sign bits, in place: a 64-byte vector passed
// or returned by value would change the calling convention between the
// clones built with and without AVX-512.
template <class Vector>
[[gnu::always_inline]] inline void clearSigns(Vector& v)
{
    typename BitsOf<Vector>::Type bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= INT64_MAX;
    std::memcpy(&v, &bits, sizeof v);
}

double largestMagnitude(double a, double b)
{
    return std::max(std::fabs(a), std::fabs(b));
}

// An envelope stage: it attacks towards a peak above it and otherwise
// releases towards its threshold. Peaks below the threshold count as the
// threshold. Lane by lane, several stages side by side; both ways are
// computed and one is chosen, which a noisy signal's unpredictable
// comparisons make cheaper than a branch.
template <class Lanes>
[[gnu::always_inline]] inline void follow(Lanes& envelope, const Lanes& peak, const Lanes& threshold,
                                          const Lanes& attack, const Lanes& release)
{
    const Lanes q = threshold < peak ? peak : threshold;
    const Lanes attacked = (envelope - q) * attack + q;
    const Lanes released = (envelope - threshold) * release + threshold;
    envelope = q > envelope ? attacked : released;
}

// A ring pointer moves on by one frame of two samples, wrapping from the
// ring's end to its start by compare, not division.
double* advance(double* pointer, double* ring, const double* end)
{
    pointer += 2;
    return pointer == end ? ring : pointer;
}

// The limiter's own generator (rand() locks): a 32-bit xorshift. Each value
// is the state after one more step; its top 31 bits give a uniform value in
// 0 .. 2^31 - 1, the range of the C library's rand().
constexpr uint32_t xorshiftStep(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The step is linear in the state's bits (over exclusive or), and so are
// eight of them: the state eight steps on is the exclusive or of what each
// byte of the state becomes on its own, looked up per byte.
struct EightSteps {
    uint32_t byte[4][256];
};

constexpr EightSteps eightStepTable()
{
    EightSteps t{};
    for (int b = 0; b < 4; ++b)
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t x = v << (8 * b);
            for (int i = 0; i < 8; ++i)
                x = xorshiftStep(x);
            t.byte[b][v] = x;
        }
    return t;
}

constexpr EightSteps EightStepTable = eightStepTable();

uint32_t eightSteps(uint32_t x)
{
    const auto& t = EightStepTable.byte;
    return t[0][x & 255] ^ t[1][(x >> 8) & 255] ^ t[2][(x >> 16) & 255] ^ t[3][x >> 24];
}

// Values of a run: the generator's next `Count` (a multiple of 8) states in
// order; the state moves on by `used` (1 .. Count) steps. One step after
// another, each value waits for the one before it; here the run splits into
// stretches of eight, whose first states come by table, so the stretches
// go side by side and give the same values.
template <int Count>
[[gnu::always_inline]] inline void randomRun(uint32_t& state, int used, uint32_t* values)
{
    constexpr int Stretches = Count / 8;
    uint32_t x[Stretches];
    x[0] = state;
    for (int j = 1; j < Stretches; ++j)
        x[j] = eightSteps(x[j - 1]);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < Stretches; ++j) {
            x[j] = xorshiftStep(x[j]);
            values[8 * j + i] = x[j];
        }
    state = values[used - 1];
}

// Block maxima and sums of the squares of one frame, both channels side by
// side.
void meter(Pair frame, Pair& peak, Pair& sum)
{
    const Pair square = frame * frame;
    peak = peak < square ? square : peak;
    sum += square;
}

// The four branch outputs of the frames at `newest` (a Pair: one frame; a
// Quad: four consecutive frames), where the frames j steps back lie at
// newest + step * j (step 2 for the ring, which runs backwards; -2 for
// frames in time order). Both channels go through the same arithmetic side
// by side. Even and odd taps sum apart, which halves the chains of
// dependent additions. The sums start from zero; where only the outputs'
// magnitudes are wanted (Magnitudes), from their first terms instead: a
// zero added changes no value but the sign of a zero, which the magnitude
// drops.
// `frames.template back<j>()` gives the frames j steps back.
template <class Vector, bool Magnitudes, int J, class Frames>
[[gnu::always_inline]] inline void branchTaps(const Frames& frames, Vector out0[2], Vector out2[2], Vector sum[2],
                                              Vector difference[2])
{
    using O = QMsFourTimesOversampler;
    if constexpr (J < 9) {
        constexpr int p = J & 1;
        const Vector now = frames.template back<J>();
        const Vector mirror18 = frames.template back<18 - J>();
        const Vector mirror19 = frames.template back<19 - J>();
        const Vector term0 = O::IR0[J] * (now + mirror19);
        const Vector term2 = O::IR2[J] * (now + mirror18);
        const Vector termSum = Ir1.mean[J] * (now + mirror18);
        const Vector termDifference = Ir1.half[J] * (now - mirror18);
        if (Magnitudes && J < 2) {
            out0[p] = term0;
            out2[p] = term2;
            sum[p] = termSum;
            difference[p] = termDifference;
        } else {
            out0[p] += term0;
            out2[p] += term2;
            sum[p] += termSum;
            difference[p] += termDifference;
        }
        branchTaps<Vector, Magnitudes, J + 1>(frames, out0, out2, sum, difference);
    }
}

// Frames j steps back at newest + step * j.
template <class Vector>
struct SteppedFrames {
    template <int J>
    [[gnu::always_inline]] Vector back() const
    {
        return load<Vector>(newest + step * J);
    }

    const double* newest;
    int step;
};

template <class Vector, bool Magnitudes = false, class Frames>
[[gnu::always_inline]] inline void branchOutputs(const Frames& frames, Vector out[4])
{
    using O = QMsFourTimesOversampler;
    Vector out0[2] = {}, out2[2] = {}, sum[2] = {}, difference[2] = {};
    branchTaps<Vector, Magnitudes, 0>(frames, out0, out2, sum, difference);
    const Vector middle = frames.template back<9>();
    out[0] = out0[0] + out0[1] + O::IR0[9] * (middle + frames.template back<10>());
    out[2] = out2[0] + out2[1] + O::IR2[9] * middle;
    const Vector s = sum[0] + sum[1] + O::IR1[9] * middle;
    const Vector d = difference[0] + difference[1];
    out[1] = s + d;
    out[3] = s - d;
}

// Four frames in time order, j steps back from those at 64-byte aligned
// place + 2 DetectionHistory, taken from aligned loads of whole cache
// lines: a load at any other place would span two lines.
struct AlignedQuads {
    static constexpr int Lines = (2 * DetectionHistory + 8) / 8 + 1;

    explicit AlignedQuads(const double* place)
    {
        for (int i = 0; i < Lines; ++i)
            std::memcpy(&lines[i], place + 8 * i, sizeof(Quad));
    }

    template <int J>
    [[gnu::always_inline]] Quad back() const
    {
        constexpr int offset = 2 * DetectionHistory - 2 * J;
        constexpr int line = offset / 8, r = offset % 8;
        if constexpr (r == 0)
            return lines[line];
        else
            return __builtin_shufflevector(lines[line], lines[line + 1], r, r + 1, r + 2, r + 3, r + 4, r + 5,
                                           r + 6, r + 7);
    }

    Quad lines[Lines];
};

// Inter-sample peak estimates of `frames` frames: x holds frames (A, B) in
// time order, DetectionHistory frames of history first, and PeakLanes - 1
// frames of padding after the last; peaks[i] is the largest magnitude of
// the eight branch outputs of frame DetectionHistory + i. Four frames go
// side by side, in the widest vectors the processor has; each frame gets
// the arithmetic of the oversampler's own push (the file is built without
// contraction to fused multiply-adds, so every width rounds alike).
template <class Frames>
[[gnu::always_inline]] inline void peaksFrom(const double* x, int frames, double* peaks)
{
    for (int first = 0; first < frames; first += PeakLanes) {
        Quad out[4];
        if constexpr (std::is_same_v<Frames, AlignedQuads>)
            branchOutputs<Quad, true>(AlignedQuads(x + 2 * first), out);
        else
            branchOutputs<Quad, true>(SteppedFrames<Quad>{x + 2 * (DetectionHistory + first), -2}, out);
        for (Quad& branch : out)
            clearSigns(branch);
        Quad m = out[0];
        for (int k = 1; k < 4; ++k)
            m = m > out[k] ? m : out[k];
        // Each frame's larger channel, as std::max(A, B) gives it, in the
        // even lanes; those four go out in one store.
        const Quad swapped = __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6);
        m = m < swapped ? swapped : m;
        const Four framePeaks = __builtin_shufflevector(m, m, 0, 2, 4, 6);
        std::memcpy(peaks + first, &framePeaks, sizeof framePeaks);
    }
}

VECTOR_CLONES void interSamplePeaks(const double* x, int frames, double* peaks)
{
    // With 64-byte vectors, whole cache lines shifted into place; narrower
    // ones would need several shuffles across their halves for each shift
    // and take each window's frames with their own loads instead.
    if (__builtin_cpu_supports("avx512f"))
        peaksFrom<AlignedQuads>(x, frames, peaks);
    else
        peaksFrom<SteppedFrames<Quad>>(x, frames, peaks);
}

// The triangular dither of `frames` frames from the generator's values (two
// a frame, A then B), times the amplitude; `values` and `noise` reach to a
// whole number of stretches of eight. A uniform u in -1 .. 1 is folded to
// 1 - sqrt(u) for u >= 0 and sqrt(-u) - 1 below, without a branch: the sign
// bit of u goes onto 1 - sqrt(|u|) with its own sign cleared, as copysign
// does. Eight values go side by side, in the widest vectors the processor
// has: a division and a square root each wait on the processor's one
// divider, which takes a vector of eight about as fast as a pair, and both
// round exactly, at any width.
VECTOR_CLONES void triangularNoise(const uint32_t* values, int frames, double amplitude, double* noise)
{
    for (int first = 0; first < 2 * frames; first += 8) {
        Quad r;
        for (int i = 0; i < 8; ++i)
            r[i] = double(int32_t(values[first + i] >> 1));
        const Quad u = 2.0 * (r - RandomCentre) / RandomMaximum;
        Quad root = u;
        clearSigns(root);
        for (int i = 0; i < 8; ++i)
            root[i] = std::sqrt(root[i]);
        Quad folded = 1.0 - root;
        clearSigns(folded);
        BitsOf<Quad>::Type uBits, foldedBits;
        std::memcpy(&uBits, &u, sizeof uBits);
        std::memcpy(&foldedBits, &folded, sizeof foldedBits);
        foldedBits |= uBits & INT64_MIN;
        std::memcpy(&folded, &foldedBits, sizeof folded);
        const Quad t = amplitude * folded;
        std::memcpy(noise + first, &t, sizeof t);
    }
}

// Stage 1's gains of a run from its smoothed envelope values (in place),
// and the frames at the detection tap (A, B) times them. The divisions go
// side by side, in the widest vectors the processor has, off the stage's
// chain; they round exactly at any width.
VECTOR_CLONES void stageOneGains(double threshold, int frames, double* gains, double* detected)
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
VECTOR_CLONES void stageTwoGains(double threshold2, double ratio2, double threshold3, int frames,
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
VECTOR_CLONES void stageThreeGains(double threshold, int frames, const double* gains1, const double* gains2,
                                   double* envelopes, double* output)
{
    for (int i = 0; i < frames; ++i) {
        const double gain3 = threshold / envelopes[i];
        envelopes[i] = gains1[i] * gains2[i] * gain3;
        output[2 * i] *= gain3;
        output[2 * i + 1] *= gain3;
    }
}

} // namespace

void QMsFourTimesOversampler::reset()
{
    std::fill(std::begin(history_), std::end(history_), 0.0);
}

void QMsFourTimesOversampler::push(double a, double b, Pair out[4])
{
    // The ring runs backwards, so from the newest frame on the older ones
    // follow in memory; each frame is stored twice, a ring apart.
    remember(a, b);
    branchOutputs<Pair>(SteppedFrames<Pair>{history_ + 2 * index_, 2}, out);
}

void QMsFourTimesOversampler::remember(double a, double b)
{
    index_ = (index_ - 1) & (HistoryLength - 1);
    double* x = history_ + 2 * index_;
    const Pair frame = {a, b};
    std::memcpy(x, &frame, sizeof frame);
    std::memcpy(x + 2 * HistoryLength, &frame, sizeof frame);
}

void QMsFourTimesOversampler::recall(double* frames, int count) const
{
    const double* x = history_ + 2 * index_;
    for (int j = 0; j < count; ++j) {
        frames[2 * (count - 1 - j)] = x[2 * j];
        frames[2 * (count - 1 - j) + 1] = x[2 * j + 1];
    }
}

void QMsFourTimesOversampler::remember(const double* frames, int count)
{
    // The index in a local: the stores into the history could, for all the
    // compiler knows, change the member, which would then go through memory
    // from frame to frame.
    int index = index_;
    for (int t = 0; t < count; ++t) {
        index = (index - 1) & (HistoryLength - 1);
        double* x = history_ + 2 * index;
        std::memcpy(x, frames + 2 * t, 2 * sizeof(double));
        std::memcpy(x + 2 * HistoryLength, frames + 2 * t, 2 * sizeof(double));
    }
    index_ = index;
}

void QMsFourTimesOversampler::oversample(double a, double b, double& a0, double& a1, double& a2, double& a3,
                                         double& b0, double& b1, double& b2, double& b3)
{
    Pair out[4];
    push(a, b, out);
    a0 = out[0][0];
    a1 = out[1][0];
    a2 = out[2][0];
    a3 = out[3][0];
    b0 = out[0][1];
    b1 = out[1][1];
    b2 = out[2][1];
    b3 = out[3][1];
}

void QMsFourTimesOversampler::oversampleAndDetect(double a, double b, double& peakA, double& peakB)
{
    Pair out[4];
    push(a, b, out);
    peakA = std::max(largestMagnitude(out[0][0], out[1][0]), largestMagnitude(out[2][0], out[3][0]));
    peakB = std::max(largestMagnitude(out[0][1], out[1][1]), largestMagnitude(out[2][1], out[3][1]));
}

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


namespace {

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

// The state and coefficients of several QMsBiquads side by side, one a
// lane, in locals that stay in registers, each lane stepped with the
// smoother's own arithmetic.
template <class Lanes>
struct SmootherSteps {
    // The smoothers in lane order.
    template <class... Smoothers>
    explicit SmootherSteps(const Smoothers&... s)
        : position{s.position...}, velocity{s.velocity...}, a{s.a...}, b{s.b...}, c{s.c...}, T{s.T...}
    {
        static_assert(sizeof(Lanes) == sizeof...(Smoothers) * sizeof(double), "one smoother a lane");
    }

    [[gnu::always_inline]] Lanes step(const Lanes& x)
    {
        velocity = (velocity * b + (x - position) * a) * c;
        position += T * velocity;
        return position;
    }

    // Hands lane `lane`'s state back to its smoother.
    void save(QMsBiquad& smoother, int lane) const
    {
        smoother.outputCopy = smoother.position = position[lane];
        smoother.velocityCopy = smoother.velocity = velocity[lane];
    }

    Lanes position, velocity;
    Lanes a, b, c, T;
};

// Four values of the two band limiters' first two stages: stage 1 of the
// low band and of the high band, then stage 2 of the low band and of the
// high band. A band's stage has one envelope and one gain for both its
// channels, so one lane each carries it.
using StageLanes = Four;

[[gnu::always_inline]] inline StageLanes stageLanes(double low1, double high1, double low2, double high2)
{
    return StageLanes{low1, high1, low2, high2};
}

// The four smoothers of the bands' first two stages, in the lanes of
// StageLanes.
using StageSmoothers = SmootherSteps<StageLanes>;

// The limiter's own stages 1 and 2 side by side: stage 1 in lane 0,
// stage 2 in lane 1.
using StagePairSmoothers = SmootherSteps<Pair>;

// The new values of one stage's lanes into `state` (stage 1: the lower
// half of the lanes; stage 2: the upper half); the other lanes stay.
template <bool First>
[[gnu::always_inline]] inline void keepLanes(StageLanes& state, const StageLanes& updated)
{
    state = First ? __builtin_shufflevector(updated, state, 0, 1, 6, 7)
                  : __builtin_shufflevector(updated, state, 4, 5, 2, 3);
}

template <bool First>
[[gnu::always_inline]] inline void keepLanes(Pair& state, const Pair& updated)
{
    state = First ? __builtin_shufflevector(updated, state, 0, 3) : __builtin_shufflevector(updated, state, 2, 1);
}

// Stages 1 and 2 (of the limiter, or of both bands) on their peaks, lane
// by lane: the envelopes follow the peaks and the smoothers the envelopes
// above their thresholds; the smoothed values come back. With only one of
// the stages switched on, the other's lanes keep their state.
template <bool First, bool Second, class Lanes>
[[gnu::always_inline]] inline Lanes firstStages(Lanes& envelopes, SmootherSteps<Lanes>& smoothers,
                                                const Lanes& peaks, const Lanes& threshold, const Lanes& attack,
                                                const Lanes& release)
{
    Lanes e = envelopes;
    follow(e, peaks, threshold, attack, release);
    SmootherSteps<Lanes> m = smoothers;
    const Lanes smoothed = m.step(e - threshold);
    if (First && Second) {
        envelopes = e;
        smoothers = m;
    } else {
        keepLanes<First>(envelopes, e);
        keepLanes<First>(smoothers.position, m.position);
        keepLanes<First>(smoothers.velocity, m.velocity);
    }
    return smoothed;
}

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
    // gains (both or neither; null: 1.0 throughout). Stage 2 of a run goes beside stage 1 of
    // the next and stage 3 beside stage 1 of the one after, so a run
    // reaches the output two calls later or with finish().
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
    const Pair smoothed = ::firstStages<First, Second>(envelopes_, smoothers_, Pair{peak1, peak2},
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
// folding then stay off stage 1's path.
template <bool DcBlocking, bool Dither, bool Oversampled>
[[gnu::always_inline]] inline void
QMsLimiter::FrameLoop<DcBlocking, Dither, Oversampled>::makeNoise(StageBuffers& buffers, int count)
{
    uint32_t values[2 * StageRun];
    randomRun<2 * StageRun>(random_, 2 * count, values);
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
VECTOR_CLONES void QMsLimiter::run(QmsLimiterProcessContext& context, const QMsCompressionContext* envelopeA,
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

namespace {

// The lane-wise forms of the scalar helpers above, with the same
// comparisons in the same order, so that each lane rounds as they do.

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
        const int lead = first ? std::min(count, 2 * Skew) : 0;
        int k = 0;
        for (; k < lead; ++k)
            step(s, k, count);
        for (; k < count; ++k)
            step<true, true, true>(s, k);
        if (last) {
            for (; k < count + 2 * Skew; ++k)
                step(s, k, count);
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

    // The same at the start and the end of a run of count frames, where
    // some of the stages have no frame.
    [[gnu::always_inline]] void step(State& s, int k, int count)
    {
        const bool first = k < count;
        const bool second = k >= Skew && k < count + Skew;
        if (first && second)
            step<true, true, false>(s, k);
        else if (first)
            step<true, false, false>(s, k);
        else if (second)
            step<false, true, false>(s, k);
        if (k >= 2 * Skew)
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

VECTOR_CLONES void QMsExtremeLimiter::runBands(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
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

bool QMsExtremeLimiter::bandsInStep() const
{
    const QMsLimiter& l = *lowBand_;
    const QMsLimiter& h = *highBand_;
    return !l.metered_ && !h.metered_ && !l.oversampledDetection_ && !h.oversampledDetection_
           && l.ditherAmplitude_ == 0.0 && h.ditherAmplitude_ == 0.0 && !h.dcBlocking_
           && l.ringLength_ == h.ringLength_ && l.outputTap_ == h.outputTap_
           && l.plainDetectionTap_ == h.plainDetectionTap_ && l.writePosition_ == h.writePosition_;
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
        lowBand_->run(low, envelopeA, envelopeB, nullptr, nullptr, blockLength_);
        highBand_->run(high, envelopeA, envelopeB, nullptr, nullptr, blockLength_);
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
