#include "qmsair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Interpolator = QMsAmbianceDeviate::QMsInterpolator;

// Feeds 1, 2, 3, ... to a first stage.
double countingCallback(void* user)
{
    double& value = *static_cast<double*>(user);
    value += 1.0;
    return value;
}

double splineAt(double frequency)
{
    OsiCubicSplineContext context;
    const double x = std::log(frequency);
    QMsAmbianceDeviate::ResponseSpline.findContext(x, context);
    return QMsAmbianceDeviate::ResponseSpline.evaluateContext(x, context);
}

std::vector<double> gains(QMsAmbianceDeviate& source, int bins, double binWidth)
{
    std::vector<double> out;
    OsiCubicSplineContext context;
    for (int k = 0; k < bins; ++k)
        out.push_back(source.gain(k * binWidth, context));
    return out;
}

// Sample mean and standard deviation.
std::pair<double, double> meanAndDeviation(const std::vector<double>& v)
{
    double sum = 0.0, squares = 0.0;
    for (double x : v) {
        sum += x;
        squares += x * x;
    }
    const double mean = sum / v.size();
    return {mean, std::sqrt(squares / v.size() - mean * mean)};
}

} // namespace

TEST(QMsInterpolator, PhasesOfEachStageSumToOne)
{
    for (int phase = 0; phase < 2; ++phase) {
        double sum = 0.0;
        for (int i = phase; i < Interpolator::NumberOfTaps; i += 2)
            sum += Interpolator::FIR_Taps[i];
        EXPECT_NEAR(sum, 1.0, 2e-9) << "phase " << phase;
    }
}

// After the six priming inputs 1 .. 6, every odd output takes a new input and
// uses phase 1; the oldest ring value meets tap p, the newest tap p + 2, and
// so back in time to the second oldest at tap p + 10.
TEST(QMsInterpolator, OneStageFollowsTheTapRuleOnARamp)
{
    double value = 0.0;
    Interpolator stage(&countingCallback, &value, nullptr);
    stage.initialiseBuffer();
    EXPECT_EQ(value, 6.0);
    EXPECT_EQ(stage.index, 0);

    const double expected[] = {5.71204471,  5.085183257, 6.712044709,
                               6.085183256, 7.712044708, 7.085183255};
    for (int n = 0; n < 6; ++n)
        EXPECT_NEAR(stage.next(), expected[n], 1e-12) << "output " << n + 1;
    EXPECT_EQ(value, 9.0);   // one new input per two outputs
    EXPECT_EQ(stage.counter, 6);
}

TEST(QMsInterpolator, ChainPullsOneSourceValuePerTwoOutputsPerStage)
{
    double value = 0.0;
    auto* first = new Interpolator(&countingCallback, &value, nullptr);
    Interpolator second(&countingCallback, &value, first);
    second.initialiseBuffer();   // six outputs of the first stage: three inputs
    EXPECT_EQ(value, 3.0);
    for (int n = 0; n < 8; ++n)
        second.next();
    // 4 more inputs of the second stage = 4 outputs of the first = 2 inputs.
    EXPECT_EQ(value, 5.0);
    EXPECT_EQ(first->counter, 10);
}

TEST(QMsAmbianceDeviate, StagesFollowTheBinsEachDeviateSpans)
{
    const struct {
        int size;
        int stages;
    } cases[] = {{-4, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {1024, 10}};
    for (const auto& c : cases) {
        QMsAmbianceDeviate source(10.0, c.size, 1u);
        EXPECT_EQ(source.stages, c.stages) << "size " << c.size;
        EXPECT_EQ(source.head != nullptr, c.stages > 0) << "size " << c.size;
    }
}

TEST(QMsAmbianceDeviate, BinsPerDeviateSpanAboutTenHertz)
{
    const struct {
        int length;
        double rate;
        int bins;
    } cases[] = {
        {8192, 44100.0, 1},   {8192, 48000.0, 1},   {8192, 22050.0, 3}, {8192, 96000.0, 0},
        {65536, 44100.0, 14}, {8192, 10.0, 8192},   {8192, 19.99, 8192},
        {8192, 9.99, -1},     {8192, 0.0, -1},      {8192, -44100.0, -1},
        {8192, std::nan(""), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMsAmbianceDeviate::binsPerDeviate(c.length, c.rate), c.bins)
            << c.length << " at " << c.rate;

    // 8192 samples at 22050 Hz: three bins per deviate, two stages.
    QMsAmbianceDeviate source(10.0, QMsAmbianceDeviate::binsPerDeviate(8192, 22050.0), 7u);
    EXPECT_EQ(source.stages, 2);
}

TEST(QMsAmbianceDeviate, LevelIsLimitedAndSetsTheDeviationInDb)
{
    const struct {
        double air;
        double level;
        double factor;
    } cases[] = {{250.0, 100.0, 7.0}, {100.0, 100.0, 7.0}, {10.0, 10.0, 0.7},
                 {0.0, 0.0, 0.0},     {-3.0, 0.0, 0.0},    {std::nan(""), 0.0, 0.0}};
    for (const auto& c : cases) {
        QMsAmbianceDeviate source(c.air, 1, 1u);
        EXPECT_EQ(source.level, c.level) << c.air;
        EXPECT_NEAR(source.factor, c.factor, 1e-12) << c.air;
    }
}

TEST(QMsAmbianceDeviate, ResponseSplineHoldsItsEndsAndPassesTheMiddleKnot)
{
    QMsAmbianceDeviate source(1.0, 1, 1u);   // builds the spline
    ASSERT_TRUE(QMsAmbianceDeviate::SplineInitialised);
    const struct {
        double frequency;
        double value;
    } cases[] = {{20.0, 1.0},     {500.0, 1.0},    {700.0, 1.0},      {3750.0, 0.8913},
                 {20000.0, 0.7943}, {25000.0, 0.7943}, {96000.0, 0.7943}};
    for (const auto& c : cases)
        EXPECT_NEAR(splineAt(c.frequency), c.value, 1e-9) << c.frequency << " Hz";
    // Between the knots it falls from 1.0 to 0.7943 without overshoot.
    double previous = 1.0;
    for (double f = 700.0; f <= 20000.0; f *= 1.05) {
        const double v = splineAt(f);
        EXPECT_LE(v, previous + 1e-12) << f;
        EXPECT_GE(v, 0.7943 - 1e-12) << f;
        previous = v;
    }
}

TEST(QMsAmbianceDeviate, SameSeedGivesIdenticalGainsAndMasksGiveOthers)
{
    for (int size : {1, 3}) {
        QMsAmbianceDeviate a(40.0, size, 12345u), b(40.0, size, 12345u);
        const std::vector<double> ga = gains(a, 4097, 5.38), gb = gains(b, 4097, 5.38);
        EXPECT_EQ(ga, gb) << "size " << size;

        for (uint32_t mask : QMsAmbianceDeviate::SeedMasks) {
            QMsAmbianceDeviate c(40.0, size, 12345u ^ mask);
            EXPECT_NE(gains(c, 4097, 5.38), ga) << "size " << size << " mask " << mask;
        }
    }
}

// A source without air still draws, so the sources beside it stay in step.
TEST(QMsAmbianceDeviate, NoAirGivesUnitGainButAdvances)
{
    QMsAmbianceDeviate silent(0.0, 3, 99u), reference(0.0, 3, 99u);
    for (double g : gains(silent, 100, 10.0))
        EXPECT_EQ(g, 1.0);
    for (int k = 0; k < 100; ++k)
        reference.draw();
    EXPECT_EQ(silent.draw(), reference.draw());
}

// The runtime's deviate of variance 1 is a sum of three uniforms scaled to a
// standard deviation of 1/sqrt(3), so the gain in dB spreads by
// level * 0.07 * spline / sqrt(3): at air 100 that is 7 dB / sqrt(3) below
// 700 Hz and 0.7943 of it above 20 kHz, centred on 0 dB.
TEST(QMsAmbianceDeviate, GainDeviationInDbFollowsLevelAndSpline)
{
    const struct {
        double frequency;
        double spline;
    } cases[] = {{300.0, 1.0}, {3750.0, 0.8913}, {21000.0, 0.7943}};
    const double spread = 7.0 / std::sqrt(3.0);
    for (const auto& c : cases) {
        QMsAmbianceDeviate source(250.0, 1, 2024u);
        OsiCubicSplineContext context;
        std::vector<double> db;
        for (int k = 0; k < 40000; ++k)
            db.push_back(20.0 * std::log10(source.gain(c.frequency, context)));
        const auto [mean, deviation] = meanAndDeviation(db);
        EXPECT_NEAR(mean, 0.0, 0.15) << c.frequency;
        EXPECT_NEAR(deviation, spread * c.spline, 0.04 * spread * c.spline) << c.frequency;
    }
}

// Without stages neighbouring bins are independent; two stages spread one
// deviate over about four bins, so neighbours move together.
TEST(QMsAmbianceDeviate, StagesSmoothTheDeviatesAcrossBins)
{
    auto neighbourCorrelation = [](int size) {
        QMsAmbianceDeviate source(50.0, size, 77u);
        std::vector<double> v;
        for (int k = 0; k < 20000; ++k)
            v.push_back(source.draw());
        const auto [mean, deviation] = meanAndDeviation(v);
        double sum = 0.0;
        for (size_t k = 1; k < v.size(); ++k)
            sum += (v[k] - mean) * (v[k - 1] - mean);
        return sum / (v.size() - 1) / (deviation * deviation);
    };
    EXPECT_NEAR(neighbourCorrelation(1), 0.0, 0.05);
    EXPECT_GT(neighbourCorrelation(4), 0.5);
}
