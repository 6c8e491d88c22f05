// The limiter's inter-sample peak estimate.
//
// What it computes, per channel and frame: the 4x interpolator takes the
// frame's sample x[t] and gives four points a quarter sample apart,
//   branch k = sum over j of IRk[j] * x[t - j]      (k = 0 .. 3)
// with IR0 .. IR3 the tables of QMsFourTimesOversampler (history older than
// the first frame counts 0); the branches lie 9.5, 9.25, 9 and 8.75 samples
// back. A frame's inter-sample peak is the largest magnitude of its eight
// outputs:
//   peak = max over k of max(|branch k of A|, |branch k of B|).
//
// QMsFourTimesOversampler steps the interpolator frame by frame, both
// channels side by side in one vector (a Pair); interSamplePeaks gives the
// peaks of a run of frames, four frames side by side (a Double8). Both sum
// the same taps in the same order, and the file is built without fused
// multiply-adds, so every frame rounds as in the oversampler's own step at
// every vector width.
#include "qmslimiterpeaks.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "covectorclones.h"
#include "qmslimitervectors.h"

using namespace qmslimiter;

// The frame loaders below give vectors of four frames (64 bytes) by value
// and are always inlined, so no call passes one (the build turns the
// compiler's note on their calling convention off for this file, see
// CMakeLists.txt).

namespace {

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

// The four branch outputs of the frames at `newest` (a Pair: one frame; a
// Double8: four consecutive frames), where the frames j steps back lie at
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
struct AlignedFourFrames {
    static constexpr int Lines = (2 * DetectionHistory + 8) / 8 + 1;

    explicit AlignedFourFrames(const double* place)
    {
        for (int i = 0; i < Lines; ++i)
            std::memcpy(&lines[i], place + 8 * i, sizeof(Double8));
    }

    template <int J>
    [[gnu::always_inline]] Double8 back() const
    {
        constexpr int offset = 2 * DetectionHistory - 2 * J;
        constexpr int line = offset / 8, r = offset % 8;
        if constexpr (r == 0)
            return lines[line];
        else
            return __builtin_shufflevector(lines[line], lines[line + 1], r, r + 1, r + 2, r + 3, r + 4, r + 5,
                                           r + 6, r + 7);
    }

    Double8 lines[Lines];
};

// The peaks interSamplePeaks gives, for one way of loading the frames:
// four frames side by side, in the widest vectors the processor has.
template <class Frames>
[[gnu::always_inline]] inline void peaksFrom(const double* x, int frames, double* peaks)
{
    for (int first = 0; first < frames; first += PeakLanes) {
        Double8 out[4];
        if constexpr (std::is_same_v<Frames, AlignedFourFrames>)
            branchOutputs<Double8, true>(AlignedFourFrames(x + 2 * first), out);
        else
            branchOutputs<Double8, true>(SteppedFrames<Double8>{x + 2 * (DetectionHistory + first), -2}, out);
        for (Double8& branch : out)
            clearSigns(branch);
        Double8 m = out[0];
        for (int k = 1; k < 4; ++k)
            m = m > out[k] ? m : out[k];
        // Each frame's larger channel, as std::max(A, B) gives it, in the
        // even lanes; those four go out in one store.
        const Double8 swapped = __builtin_shufflevector(m, m, 1, 0, 3, 2, 5, 4, 7, 6);
        m = m < swapped ? swapped : m;
        const Double4 framePeaks = __builtin_shufflevector(m, m, 0, 2, 4, 6);
        std::memcpy(peaks + first, &framePeaks, sizeof framePeaks);
    }
}

} // namespace

QM_VECTOR_CLONES void qmslimiter::interSamplePeaks(const double* x, int frames, double* peaks)
{
    // With 64-byte vectors, whole cache lines shifted into place; narrower
    // ones would need several shuffles across their halves for each shift
    // and take each window's frames with their own loads instead.
    if (__builtin_cpu_supports("avx512f"))
        peaksFrom<AlignedFourFrames>(x, frames, peaks);
    else
        peaksFrom<SteppedFrames<Double8>>(x, frames, peaks);
}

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
