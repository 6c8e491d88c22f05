// The general spectrum analyser and its result buffer as a host sees them:
// created through the staged module, fed interleaved frames of known
// signals, read through the buffer's arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsptesthost.h"
#include "mdlanalysis.h"
#include "mdldsp.h"

namespace {

using dsptest::create;
using dsptest::Held;

// Full double precision, unlike the transform tables, so the test signals are exact to rounding.
constexpr double Pi = 3.14159265358979323846;

using Signal = std::function<double(int32_t n)>;

class GeneralAnalyser : public ::testing::Test {
protected:
    // Two channels of `frames` frames; channel 0 is A, channel 1 is B.
    void fill(const Signal& a, const Signal& b, int32_t frames)
    {
        // Reinitialises the input with two channels each time, so `frames` can differ from the
        // analyser's size.
        ASSERT_TRUE(input->initialise(2, frames));
        double* channelA = input->writeBuffer(0);
        double* channelB = input->writeBuffer(1);
        for (int32_t n = 0; n < frames; ++n) {
            // Frame n of a channel lies at n times the buffer's alignment.
            channelA[n * input->alignment()] = a(n);
            channelB[n * input->alignment()] = b(n);
        }
    }
    // Fills exactly one frame of the analyser, 2^order points.
    void fill(const Signal& a, const Signal& b) { fill(a, b, analyser->sizeLarge()); }
    // Arguments: the input, channel A = 0, channel B = 1, offset 0, and the time stamp.
    bool process(double time = 0.0) { return analyser->process(input.get(), 0, 1, 0, time); }
    // One frame of constant levels on A and B.
    bool processLevels(double a, double b, double time = 0.0)
    {
        fill([a](int32_t) { return a; }, [b](int32_t) { return b; });
        return process(time);
    }
    const MdlSpectrumAnalyserBuffer& results() const { return *analyser->buffer(); }

    // Each test gets a new analyser and input; neither is initialised until the test does so.
    Held<MdlSpectrumAnalyser> analyser = create<MdlSpectrumAnalyser>(MdlSpectrumAnalyserClassId, 1);
    Held<MdlInterleavedBuffer> input = create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
};

// A reproducible noise frame in -0.5 .. 0.5.
std::vector<double> noise(int32_t points, uint32_t seed)
{
    std::vector<double> values(points);
    for (double& value : values) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 lie in [0, 1); subtracting 0.5 gives [-0.5, 0.5).
        value = (seed >> 8) / double(1u << 24) - 0.5;
    }
    return values;
}

TEST(GeneralAnalyserClasses, AnswerTheirNamesAndStartEmpty)
{
    Held<MdlSpectrumAnalyser> analyser = create<MdlSpectrumAnalyser>(MdlSpectrumAnalyserClassId, 1);
    Held<MdlSpectrumAnalyserBuffer> buffer =
        create<MdlSpectrumAnalyserBuffer>(MdlSpectrumAnalyserBufferClassId, 1);
    ASSERT_NE(analyser, nullptr);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(analyser->className(), "MdlSpectrumAnalyser");
    EXPECT_STREQ(buffer->className(), "MdlSpectrumAnalyserBuffer");
    EXPECT_TRUE(analyser->hasClassNameAndVersion("MdlSpectrumAnalyser", 1));
    EXPECT_FALSE(analyser->hasClassNameAndVersion("MdlSpectrumAnalyser", 2));
    EXPECT_TRUE(buffer->hasClassNameAndVersion("MdlSpectrumAnalyserBuffer", 1));
    EXPECT_FALSE(buffer->hasClassNameAndVersion("MdlSpectrumAnalyser", 1));
    // Version 2 of the class is refused, and create returns null.
    EXPECT_EQ(create<MdlInterface>(MdlSpectrumAnalyserClassId, 2), nullptr);

    const MdlSpectrumAnalyserBuffer* own = buffer.get();
    // A separately created buffer and the analyser's own buffer start with the same defaults.
    for (const MdlSpectrumAnalyserBuffer* b : {own, analyser->buffer()}) {
        EXPECT_FALSE(b->isValid());
        EXPECT_EQ(b->order(), 0);
        EXPECT_EQ(b->readPsdA(), nullptr);
        EXPECT_STREQ(b->windowName(), "None");
        EXPECT_EQ(b->windowMultiplier(), 1.0);
        EXPECT_EQ(b->timeStamp(), -1.0);
        EXPECT_EQ(b->averagePeriod(), 32);
        EXPECT_EQ(b->adcResolution(), 16);
        EXPECT_TRUE(b->expAvgEnabled());
        EXPECT_FALSE(b->peakPsdEnabled());
        EXPECT_TRUE(b->havePropertiesChanged());
    }
    EXPECT_FALSE(analyser->isValid());
    EXPECT_TRUE(analyser->rejectSaturatedData());
    Held<MdlInterleavedBuffer> input = create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    input->initialise(2, 1024);
    input->reset();
    // The analyser has no order yet, so even a prepared input is refused.
    EXPECT_FALSE(analyser->process(input.get(), 0, 1, 0, 0.0));
}

TEST_F(GeneralAnalyser, RefusesOrdersOutsideOneToSeventeen)
{
    ASSERT_TRUE(analyser->initialise(4, false, false, 16));
    // Each refused order, whether through initialise or order(), leaves order 4 in place.
    for (int32_t order : {0, -1, 18, 31}) {
        EXPECT_FALSE(analyser->initialise(order, true, true, 16)) << order;
        EXPECT_FALSE(analyser->order(order)) << order;
    }
    EXPECT_EQ(analyser->order(), 4);
    EXPECT_TRUE(analyser->isValid());
    EXPECT_FALSE(analyser->pdfEnabled());
    EXPECT_TRUE(analyser->initialise(17, false, false, 16));
    // Order 17 gives 2^17 frames.
    EXPECT_EQ(analyser->sizeLarge(), 131072);
    EXPECT_TRUE(analyser->initialise(1, false, true, 16));
    EXPECT_TRUE(processLevels(0.25, -0.5));
}

TEST_F(GeneralAnalyser, SeparatesTwoSinesAtTheirLevels)
{
    // A cosine of amplitude 0.5 on A and a sine of 0.25 on B, both at bin 50
    // of 1024 points: unscaled transform magnitudes a N / 2 and b N / 2.
    const int32_t n = 1024;
    const int32_t bin = 50;
    // Order 10 gives 1024 points. No window is set, so the analysis is rectangular.
    ASSERT_TRUE(analyser->initialise(10, false, false, 16));
    // Exactly 50 periods fit in the frame: amplitude 0.5 gives 256 in the bin and 0.25 gives 128,
    // so the powers are 65536 and 16384.
    fill([&](int32_t i) { return 0.5 * std::cos(2 * Pi * bin * i / n); },
         [&](int32_t i) { return 0.25 * std::sin(2 * Pi * bin * i / n); });
    ASSERT_TRUE(process(2.5));
    EXPECT_EQ(results().timeStamp(), 2.5);
    EXPECT_EQ(analyser->iterationCount(), 1);

    const double* ipsdA = results().readIpsdA();
    const double* ipsdB = results().readIpsdB();
    const double* psdA = results().readPsdA();
    const OsiComplex* csd = results().readCsdAB();
    EXPECT_NEAR(ipsdA[bin], 256.0 * 256.0, 1e-6);
    EXPECT_NEAR(ipsdB[bin], 128.0 * 128.0, 1e-6);
    // conj(aN/2) x (-i bN/2).
    EXPECT_NEAR(csd[bin].re, 0.0, 1e-6);
    // conj(256) times (-128i) is -32768i.
    EXPECT_NEAR(csd[bin].im, -256.0 * 128.0, 1e-6);
    for (int32_t k = 0; k <= n / 2; ++k) {
        EXPECT_EQ(psdA[k], ipsdA[k]) << k;  // the first frame enters with weight 1
        if (k != bin) {
            // Whole periods leak nothing, so every other bin stays at rounding level.
            EXPECT_NEAR(ipsdA[k], 0.0, 1e-12) << k;
            EXPECT_NEAR(ipsdB[k], 0.0, 1e-12) << k;
        }
    }
}

TEST_F(GeneralAnalyser, ZeroAndHalfRateBinsAreReal)
{
    // A constant on A and the alternating sequence on B.
    ASSERT_TRUE(analyser->initialise(4, false, false, 16));
    // Order 4 gives 16 points.
    fill([](int32_t) { return 0.25; }, [](int32_t i) { return i % 2 ? -0.5 : 0.5; });
    ASSERT_TRUE(process());
    EXPECT_NEAR(results().readIpsdA()[0], 16.0, 1e-12);   // (0.25 x 16)^2
    EXPECT_NEAR(results().readIpsdB()[8], 64.0, 1e-12);   // (0.5 x 16)^2
    EXPECT_NEAR(results().readIpsdB()[0], 0.0, 1e-12);
    EXPECT_NEAR(results().readIpsdA()[8], 0.0, 1e-12);
    EXPECT_NEAR(results().readCsdAB()[0].re, 0.0, 1e-12);
    // Both bin-0 values are real, so their product has an exactly zero imaginary part.
    EXPECT_EQ(results().readCsdAB()[0].im, 0.0);
}

TEST_F(GeneralAnalyser, AHanningWindowWeightsTheSamplesAndNamesTheResults)
{
    Held<MdlWindowFunction> hanning = create<MdlWindowFunction>(MdlHanningWindowClassId, 1);
    ASSERT_TRUE(analyser->initialise(10, false, false, 16));
    // The flag is cleared first, so the check below shows that setting the window raised it.
    results().acknowledgePropertiesChanged();
    analyser->windowFunction(hanning.get());
    EXPECT_EQ(analyser->windowFunction(), hanning.get());
    EXPECT_STREQ(results().windowName(), "Hanning");
    // Hanning's mean square is 0.25 + 0.125 = 0.375, and the multiplier is its inverse.
    EXPECT_NEAR(analyser->windowMultiplier(), 1.0 / 0.375, 1e-12);
    EXPECT_TRUE(results().havePropertiesChanged());
    // Setting the window initialises it to the analyser's order.
    EXPECT_TRUE(hanning->valid(10));

    // A Hanning-weighted cosine at bin 50 leaks a quarter of its amplitude
    // into each neighbour: aN/4 at the bin, aN/8 beside it.
    fill([](int32_t i) { return 0.5 * std::cos(2 * Pi * 50 * i / 1024); }, [](int32_t) { return 0.0; });
    ASSERT_TRUE(process());
    // 0.5 times 1024 / 4 = 128 at the bin, and 0.5 times 1024 / 8 = 64 beside it.
    EXPECT_NEAR(results().readIpsdA()[50], 128.0 * 128.0, 1e-6);
    EXPECT_NEAR(results().readIpsdA()[49], 64.0 * 64.0, 1e-6);
    EXPECT_NEAR(results().readIpsdA()[51], 64.0 * 64.0, 1e-6);

    // A new order re-initialises the window and keeps it.
    ASSERT_TRUE(analyser->order(6));
    EXPECT_TRUE(hanning->valid(6));
    EXPECT_EQ(analyser->windowFunction(), hanning.get());
}

TEST_F(GeneralAnalyser, WindowsOutsideTheMeanSquareRangeAreDropped)
{
    struct Case {
        double value;  // every point of the custom window
        const char* name;
        double multiplier;
        bool kept;
    };
    // Mean square 0.5 is kept, with multiplier 1/0.5 = 2. Mean square 0.005 is dropped, leaving
    // the rectangular name and multiplier 1.
    const Case cases[] = {
        {std::sqrt(0.5), "half", 2.0, true},
        {std::sqrt(0.005), "faint", 1.0, false},
    };
    ASSERT_TRUE(analyser->initialise(5, false, false, 16));
    for (const Case& c : cases) {
        Held<MdlCustomWindow> window = create<MdlCustomWindow>(MdlCustomWindowClassId, 1);
        const std::vector<double> table(32, c.value);
        // 32 points match order 5.
        ASSERT_TRUE(window->initialise(table.data(), 5, c.name));
        analyser->windowFunction(window.get());
        EXPECT_EQ(analyser->windowFunction() != nullptr, c.kept) << c.name;
        EXPECT_STREQ(results().windowName(), c.kept ? c.name : "rectangular");
        EXPECT_NEAR(analyser->windowMultiplier(), c.multiplier, 1e-12) << c.name;
    }
    // Clearing the window also restores the rectangular name and multiplier 1.
    analyser->windowFunction(nullptr);
    EXPECT_STREQ(results().windowName(), "rectangular");
    EXPECT_EQ(analyser->windowMultiplier(), 1.0);
}

struct CorrelationCase {
    const char* name;
    int32_t delay;  // B is A delayed by this many frames
    double sign;    // and multiplied by this
};

class GeneralAnalyserCorrelation : public GeneralAnalyser, public ::testing::WithParamInterface<CorrelationCase> {};

TEST_P(GeneralAnalyserCorrelation, GivesLinearCorrelationsUpToHalfTheFrame)
{
    const CorrelationCase c = GetParam();
    const int32_t n = 128;
    const int32_t m = 64;
    const std::vector<double> a = noise(n, 7);
    const std::vector<double> other = noise(n, 11);
    std::vector<double> b(n);
    for (int32_t i = 0; i < n; ++i)
        b[i] = c.sign * (i >= c.delay ? a[i - c.delay] : other[i]);

    // Order 7 (128 points) with correlation on.
    ASSERT_TRUE(analyser->initialise(7, false, true, 16));
    fill([&](int32_t i) { return a[i]; }, [&](int32_t i) { return b[i]; });
    ASSERT_TRUE(process());

    // Sums over the first half frame, times N (the unscaled inverse).
    auto correlation = [&](const std::vector<double>& late, const std::vector<double>& early, int32_t lag) {
        double sum = 0.0;
        for (int32_t i = 0; i < m; ++i)
            sum += late[i + lag] * early[i];
        return n * sum;
    };
    const double* acorA = results().readAcorA();
    const double* acorB = results().readAcorB();
    const double* ccor = results().readCcorAB();
    ASSERT_NE(acorA, nullptr);
    const double tolerance = 1e-9;
    // Lags 0 to m are checked; index m + m would be n, one past the array, so B lagging A stops at
    // m - 1.
    for (int32_t j = 0; j <= m; ++j) {
        EXPECT_NEAR(acorA[j], correlation(a, a, j), tolerance) << j;
        EXPECT_NEAR(acorB[j], correlation(b, b, j), tolerance) << j;
        EXPECT_NEAR(ccor[m - j], correlation(a, b, j), tolerance) << j;  // A lagging B
        if (j < m) {
            EXPECT_NEAR(ccor[m + j], correlation(b, a, j), tolerance) << j;  // B lagging A
        }
    }
    // B lagging A by the delay puts the peak at M + delay, signed.
    int32_t peak = 0;
    for (int32_t i = 0; i < n; ++i)
        if (std::fabs(ccor[i]) > std::fabs(ccor[peak]))
            peak = i;
    // For a delay of 5 the peak is at 64 + 5 = 69; its sign follows the sign applied to B.
    EXPECT_EQ(peak, m + c.delay);
    EXPECT_EQ(ccor[peak] > 0, c.sign > 0);

    // The spectra are those of the whole frame, as without correlation.
    Held<MdlSpectrumAnalyser> plain = create<MdlSpectrumAnalyser>(MdlSpectrumAnalyserClassId, 1);
    ASSERT_TRUE(plain->initialise(7, false, false, 16));
    ASSERT_TRUE(plain->process(input.get(), 0, 1, 0, 0.0));
    for (int32_t k = 0; k <= m; ++k) {
        EXPECT_NEAR(results().readPsdA()[k], plain->buffer()->readPsdA()[k], 1e-9) << k;
        EXPECT_NEAR(results().readPsdB()[k], plain->buffer()->readPsdB()[k], 1e-9) << k;
        EXPECT_NEAR(results().readCsdAB()[k].re, plain->buffer()->readCsdAB()[k].re, 1e-9) << k;
        EXPECT_NEAR(results().readCsdAB()[k].im, plain->buffer()->readCsdAB()[k].im, 1e-9) << k;
        // With B = +-A the cross spectrum is +-the power spectrum.
        if (c.delay == 0) {
            EXPECT_NEAR(results().readCsdAB()[k].re, c.sign * results().readPsdA()[k], 1e-9) << k;
            EXPECT_NEAR(results().readCsdAB()[k].im, 0.0, 1e-9) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, GeneralAnalyserCorrelation,
                         ::testing::Values(CorrelationCase{"LeftEqualsRight", 0, 1.0},
                                           CorrelationCase{"LeftIsMinusRight", 0, -1.0},
                                           CorrelationCase{"RightDelayedBy5", 5, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeneralAnalyser, ExponentialAveragingSettlesAtItsPeriod)
{
    // Constant frames of growing level on A: bin 0 holds (level x 16)^2.
    ASSERT_TRUE(analyser->initialise(4, false, false, 16));
    double before = 0.0;
    double last = 0.0;
    for (int32_t frame = 0; frame < 40; ++frame) {
        // The average is read before the frame is added, so the last update can be checked.
        before = results().readPsdA()[0];
        const double level = 0.01 * (frame + 1);
        last = (level * 16) * (level * 16);
        ASSERT_TRUE(processLevels(level, 0.0));
    }
    // The count stops at the default average period of 32.
    EXPECT_EQ(analyser->averageCount(), 32);
    EXPECT_EQ(analyser->iterationCount(), 40);
    // Once the count is capped, each new frame enters with weight 1/(32 + 1).
    EXPECT_NEAR(results().readPsdA()[0], before + (last - before) / 33.0, 1e-12);

    // Without it, the averages are cumulative means.
    analyser->reset();
    EXPECT_EQ(results().timeStamp(), -1.0);
    EXPECT_EQ(results().readPsdA()[0], 0.0);
    EXPECT_TRUE(analyser->expAvgEnable(false));
    double sum = 0.0;
    for (int32_t frame = 0; frame < 40; ++frame) {
        const double level = 0.01 * (frame + 1);
        sum += (level * 16) * (level * 16);
        ASSERT_TRUE(processLevels(level, 0.0));
    }
    // With exponential averaging off, the count runs on to 40 and bin 0 is the plain mean.
    EXPECT_EQ(analyser->averageCount(), 40);
    EXPECT_NEAR(results().readPsdA()[0], sum / 40, 1e-9);
}

TEST_F(GeneralAnalyser, PeaksAreHeldForThePeriodThenCleared)
{
    ASSERT_TRUE(analyser->initialise(4, false, false, 16));
    ASSERT_TRUE(analyser->peakPsdEnable(true));
    // Hold period 2: the loud frame's 64 holds through frames 0 to 2, and frame 3 drops to the
    // quiet 2.56.
    analyser->peakHoldPeriod(2);
    const double loud = (0.5 * 16) * (0.5 * 16);
    const double quiet = (0.1 * 16) * (0.1 * 16);
    // Frame 1 is loud; the fourth frame after the last clearing clears it.
    const double expected[] = {loud, loud, loud, quiet, quiet};
    for (int32_t frame = 0; frame < 5; ++frame) {
        ASSERT_TRUE(processLevels(frame == 0 ? 0.5 : 0.1, 0.0));
        EXPECT_NEAR(results().readPeakPsdA()[0], expected[frame], 1e-9) << frame;
    }
}

TEST_F(GeneralAnalyser, ClippedFramesAreRefusedOnlyWhileRejecting)
{
    // Order 3 gives 8 frames.
    ASSERT_TRUE(analyser->initialise(3, false, false, 16));
    // Full scale is not clipped.
    EXPECT_TRUE(processLevels(1.0, -1.0));
    // The smallest step past full scale is refused: the count, the time stamp and the time data
    // stay as they were.
    EXPECT_FALSE(processLevels(1.0000001, 0.0, 7.0));
    EXPECT_EQ(analyser->iterationCount(), 1);
    EXPECT_NE(results().timeStamp(), 7.0);
    // The refused frame leaves the time data of the analysed one.
    for (int32_t i = 0; i < analyser->sizeLarge(); ++i) {
        ASSERT_EQ(results().readItimeA()[i], 1.0) << i;
        ASSERT_EQ(results().readItimeB()[i], -1.0) << i;
    }

    analyser->rejectSaturatedData(false);
    // With rejection off the frame is analysed, but the stored time data are limited to full
    // scale: 1.0000001 becomes 1.0 and -2.0 becomes -1.0.
    EXPECT_TRUE(processLevels(1.0000001, -2.0, 7.0));
    EXPECT_EQ(results().readItimeA()[0], 1.0);
    EXPECT_EQ(results().readItimeB()[0], -1.0);
    EXPECT_EQ(analyser->iterationCount(), 2);
}

TEST_F(GeneralAnalyser, MissingFramesAreNeverAnalysed)
{
    ASSERT_TRUE(analyser->initialise(4, false, false, 16));
    // This first good frame, at time 1, is what every refused case below must leave in place.
    ASSERT_TRUE(processLevels(0.5, 0.25, 1.0));
    struct Case {
        const char* name;
        bool nullBuffer;
        int32_t frames;
        int32_t channelA;
        int32_t channelB;
        int32_t offset;
    };
    const Case cases[] = {
        {"no buffer", true, 16, 0, 1, 0},
        {"one frame short", false, 15, 0, 1, 0},
        {"offset past the end", false, 20, 0, 1, 5},
        {"negative offset", false, 32, 0, 1, -1},
        {"channel A beyond the buffer", false, 16, 2, 1, 0},
        {"negative channel B", false, 16, 0, -1, 0},
    };
    // Both rejection settings are tried, to show these refusals do not depend on saturation.
    for (bool reject : {true, false}) {
        analyser->rejectSaturatedData(reject);
        for (const Case& c : cases) {
            // 0.75 is within full scale, so only the case's own fault can cause a refusal.
            fill([](int32_t) { return 0.75; }, [](int32_t) { return 0.75; }, c.frames);
            const MdlInterleavedBuffer* frames = c.nullBuffer ? nullptr : input.get();
            // For example, 20 frames from offset 5 hold only 15 of the 16 frames needed.
            EXPECT_FALSE(analyser->process(frames, c.channelA, c.channelB, c.offset, 2.0)) << c.name;
            EXPECT_EQ(analyser->iterationCount(), 1) << c.name;
            EXPECT_EQ(results().timeStamp(), 1.0) << c.name;
            EXPECT_EQ(results().readItimeA()[0], 0.5) << c.name;
        }
    }
    // The last frames of a longer buffer are read from the offset on.
    fill([](int32_t n) { return n < 4 ? 0.0 : 0.125; }, [](int32_t) { return 0.0; }, 20);
    // Frames 4 to 19 are all 0.125: bin 0 is 2, and its power is 4.
    EXPECT_TRUE(analyser->process(input.get(), 0, 1, 4, 3.0));
    EXPECT_NEAR(results().readIpsdA()[0], 4.0, 1e-12);  // (0.125 x 16)^2
}

TEST_F(GeneralAnalyser, HistogramRunsStayInsideTheBins)
{
    // 16 bins, 2-bit converter: each sample covers 4 bins, the run of a
    // full-scale sample ends at the last bin, of -1.0 starts at the first.
    ASSERT_TRUE(analyser->initialise(4, true, false, 2));
    // 16 bins spread over 2^2 converter levels gives runs of 4.
    ASSERT_EQ(analyser->pdfWidth(), 4);
    ASSERT_TRUE(processLevels(1.0, -1.0));
    const double* pdfA = results().readPdfA();
    const double* pdfB = results().readPdfB();
    for (int32_t k = 0; k < 16; ++k) {
        EXPECT_NEAR(pdfA[k], k >= 12 ? 1.0 : 0.0, 1e-12) << k;
        EXPECT_NEAR(pdfB[k], k < 4 ? 1.0 : 0.0, 1e-12) << k;
    }
    // The second frame enters with weight 1/2; silence lands mid-range.
    ASSERT_TRUE(processLevels(0.0, -1.0));
    for (int32_t k = 0; k < 16; ++k) {
        EXPECT_NEAR(pdfA[k], k >= 8 ? 0.5 : 0.0, 1e-12) << k;
        EXPECT_NEAR(pdfB[k], k < 4 ? 1.0 : 0.0, 1e-12) << k;
    }

    // A converter of no resolution covers every bin; a smaller order
    // shrinks the run with the frame.
    analyser->adcResolution(-40);
    // A negative resolution widens the run to the whole 16 bins.
    EXPECT_EQ(analyser->pdfWidth(), 16);
    analyser->reset();
    ASSERT_TRUE(processLevels(0.3, 1.0));
    for (int32_t k = 0; k < 16; ++k)
        EXPECT_NEAR(results().readPdfA()[k], 1.0, 1e-12) << k;
    analyser->adcResolution(2);
    ASSERT_TRUE(analyser->order(10));
    // Order 10 over 2 bits gives 1024 / 4 = 256; order 3 gives 8 / 4 = 2.
    EXPECT_EQ(analyser->pdfWidth(), 256);
    ASSERT_TRUE(analyser->order(3));
    EXPECT_EQ(analyser->pdfWidth(), 2);
    EXPECT_TRUE(processLevels(1.0, -1.0));
}

TEST_F(GeneralAnalyser, PdfWidthFollowsOrderAndResolution)
{
    ASSERT_TRUE(analyser->initialise(12, true, false, 16));
    // 4096 points over 2^16 levels is below one bin, so the width is 1.
    EXPECT_EQ(analyser->pdfWidth(), 1);
    EXPECT_EQ(results().pdfWidth(), 1);
    ASSERT_TRUE(analyser->initialise(17, true, false, 15));
    // 131072 points over 2^15 levels gives 4.
    EXPECT_EQ(analyser->pdfWidth(), 4);
    EXPECT_EQ(results().pdfWidth(), 4);
}

TEST_F(GeneralAnalyser, TheSameOrderKeepsResultsAndInitialiseAppliesSwitches)
{
    ASSERT_TRUE(analyser->initialise(5, false, false, 16));
    ASSERT_TRUE(processLevels(0.5, 0.5, 4.0));
    const double psd = results().readPsdA()[0];
    // The same order is not a change: order() returns false and the averages stay.
    EXPECT_FALSE(analyser->order(5));
    EXPECT_EQ(results().readPsdA()[0], psd);

    // Initialise with the same order switches on histograms and correlation, keeps the results and
    // count, and adds the arrays.
    EXPECT_TRUE(analyser->initialise(5, true, true, 16));
    EXPECT_EQ(results().readPsdA()[0], psd);
    EXPECT_EQ(analyser->iterationCount(), 1);
    EXPECT_NE(results().readAcorA(), nullptr);
    EXPECT_NE(results().readPdfA(), nullptr);

    // Another order starts afresh.
    EXPECT_TRUE(analyser->order(6));
    EXPECT_EQ(analyser->iterationCount(), 0);
    EXPECT_EQ(results().timeStamp(), -1.0);
    EXPECT_EQ(results().readPsdA()[0], 0.0);
    // sizeSmall is half of 64 points.
    EXPECT_EQ(analyser->sizeSmall(), 32);
}

TEST(GeneralAnalyserBuffer, ArraysFollowTheirSwitches)
{
    Held<MdlSpectrumAnalyserBuffer> buffer =
        create<MdlSpectrumAnalyserBuffer>(MdlSpectrumAnalyserBufferClassId, 1);
    // Switches without an order make no arrays.
    EXPECT_TRUE(buffer->pdfEnable(true));
    EXPECT_EQ(buffer->readPdfA(), nullptr);
    EXPECT_FALSE(buffer->initialise(0, true, true));
    EXPECT_FALSE(buffer->order(18));

    ASSERT_TRUE(buffer->initialise(5, true, false));
    EXPECT_TRUE(buffer->isValid());
    EXPECT_EQ(buffer->sizeLarge(), 32);
    EXPECT_EQ(buffer->sizeSmall(), 16);
    EXPECT_NE(buffer->readPdfA(), nullptr);
    EXPECT_EQ(buffer->readPdfA(), buffer->writePdfA());
    EXPECT_EQ(buffer->readAcorA(), nullptr);
    EXPECT_EQ(buffer->readPeakPsdA(), nullptr);

    // Enabling an enabled switch returns false; disabling it returns true and removes its arrays.
    EXPECT_FALSE(buffer->pdfEnable(true));
    EXPECT_TRUE(buffer->pdfEnable(false));
    EXPECT_EQ(buffer->readPdfB(), nullptr);
    EXPECT_TRUE(buffer->corEnable(true));
    EXPECT_NE(buffer->readCcorAB(), nullptr);
    EXPECT_TRUE(buffer->peakPsdEnable(true));
    EXPECT_NE(buffer->readPeakPsdB(), nullptr);

    // reset() clears every array and restarts the counts.
    buffer->writePsdA()[3] = 2.0;
    buffer->writeCsdAB()[3] = OsiComplex(1.0, 1.0);
    buffer->writeCcorAB()[31] = 5.0;
    buffer->writePeakPsdB()[16] = 3.0;
    buffer->iterationCount(9);
    buffer->timeStamp(3.0);
    buffer->reset();
    EXPECT_EQ(buffer->readPsdA()[3], 0.0);
    EXPECT_EQ(buffer->readCsdAB()[3], OsiComplex());
    EXPECT_EQ(buffer->readCcorAB()[31], 0.0);
    EXPECT_EQ(buffer->readPeakPsdB()[16], 0.0);
    EXPECT_EQ(buffer->iterationCount(), 0);
    EXPECT_EQ(buffer->timeStamp(), -1.0);
}

TEST(GeneralAnalyserBuffer, OnlySettingsRaiseThePropertiesFlag)
{
    Held<MdlSpectrumAnalyserBuffer> buffer =
        create<MdlSpectrumAnalyserBuffer>(MdlSpectrumAnalyserBufferClassId, 1);
    ASSERT_TRUE(buffer->initialise(4, false, false));
    struct Case {
        const char* name;
        std::function<void(MdlSpectrumAnalyserBuffer&)> change;
        bool raises;
    };
    const Case cases[] = {
        {"same average period", [](auto& b) { b.averagePeriod(32); }, false},
        {"average period", [](auto& b) { b.averagePeriod(8); }, true},
        {"peak hold period", [](auto& b) { b.peakHoldPeriod(3); }, true},
        {"resolution", [](auto& b) { b.adcResolution(24); }, true},
        {"multiplier", [](auto& b) { b.windowMultiplier(2.0); }, true},
        {"same window name", [](auto& b) { b.windowName("None"); }, false},
        {"null window name", [](auto& b) { b.windowName(nullptr); }, true},
        {"averaging switch", [](auto& b) { b.expAvgEnable(false); }, true},
        {"correlation switch", [](auto& b) { b.corEnable(true); }, false},
        {"counts and time", [](auto& b) { b.iterationCount(4); b.averageCount(4); b.timeStamp(1.0); }, false},
    };
    for (const Case& c : cases) {
        // Clearing the flag before each change makes the check reflect that change alone.
        buffer->acknowledgePropertiesChanged();
        c.change(*buffer);
        EXPECT_EQ(buffer->havePropertiesChanged(), c.raises) << c.name;
    }
    // The null name was stored as an empty name.
    EXPECT_STREQ(buffer->windowName(), "");
    // Order 4 against the 24-bit resolution set above gives the minimum width of 1.
    EXPECT_EQ(buffer->pdfWidth(), 1);
}

TEST_F(GeneralAnalyser, CopyTakesNewFramesOnceAndSettingsWhenFlagged)
{
    Held<MdlSpectrumAnalyserBuffer> reader =
        create<MdlSpectrumAnalyserBuffer>(MdlSpectrumAnalyserBufferClassId, 1);
    Held<MdlSpectrumAnalyserBuffer> empty =
        create<MdlSpectrumAnalyserBuffer>(MdlSpectrumAnalyserBufferClassId, 1);
    EXPECT_FALSE(reader->copy(nullptr));
    // A source without an order copies nothing.
    EXPECT_FALSE(reader->copy(empty.get()));

    ASSERT_TRUE(analyser->initialise(6, true, true, 16));
    ASSERT_TRUE(analyser->peakPsdEnable(true));
    analyser->averagePeriod(8);
    ASSERT_TRUE(processLevels(0.5, 0.25, 1.0));

    ASSERT_TRUE(reader->copy(analyser->buffer()));
    // Without a new frame the second copy takes no data.
    EXPECT_FALSE(reader->copy(analyser->buffer()));
    EXPECT_EQ(reader->order(), 6);
    EXPECT_TRUE(reader->pdfEnabled());
    EXPECT_TRUE(reader->corEnabled());
    EXPECT_TRUE(reader->peakPsdEnabled());
    EXPECT_EQ(reader->timeStamp(), 1.0);
    EXPECT_EQ(reader->iterationCount(), 1);
    EXPECT_EQ(reader->averagePeriod(), 8);
    EXPECT_FALSE(reader->havePropertiesChanged());
    // Copying also clears the source's properties flag.
    EXPECT_FALSE(results().havePropertiesChanged());
    for (int32_t k = 0; k <= 32; ++k) {
        EXPECT_EQ(reader->readPsdA()[k], results().readPsdA()[k]);
        EXPECT_EQ(reader->readAcorB()[k], results().readAcorB()[k]);
        EXPECT_EQ(reader->readPeakPsdA()[k], results().readPeakPsdA()[k]);
    }
    for (int32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(reader->readPdfB()[i], results().readPdfB()[i]);
        EXPECT_EQ(reader->readCcorAB()[i], results().readCcorAB()[i]);
    }

    // A changed setting alone copies no data but is taken over.
    analyser->averagePeriod(4);
    // A new setting alone returns false but is taken over, and the source's flag is cleared.
    EXPECT_FALSE(reader->copy(analyser->buffer()));
    EXPECT_EQ(reader->averagePeriod(), 4);
    EXPECT_FALSE(results().havePropertiesChanged());

    ASSERT_TRUE(processLevels(0.125, 0.25, 2.0));
    EXPECT_TRUE(reader->copy(analyser->buffer()));
    EXPECT_EQ(reader->readPsdA()[0], results().readPsdA()[0]);
    // The second frame gives an average count of 2, which the copy carries over.
    EXPECT_EQ(reader->averageCount(), 2);
}

} // namespace
