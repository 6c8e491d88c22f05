#include "qmscompression.h"

#include "costructuredfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A level in dB as an amplitude factor, from the definition.
double dbToGain(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The envelope's value in dB at frame position x, through a context of its own.
double valueAt(const QMsCompressionContext& envelope, double x)
{
    OsiCubicSplineContext c;
    envelope.spline.findContext(x, c);
    return envelope.spline.evaluateContext(x, c);
}

// A structured file in the test's temporary folder, removed afterwards.
class EnvelopeFile : public testing::Test {
protected:
    void TearDown() override { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

    std::string path_ = testing::TempDir() + "envelope_" + std::to_string(getpid()) + ".qmir";
};

const std::vector<double> Steps = {0.0, -3.0, -6.0, -4.5, -1.0};
constexpr int StepFrames = 100;

} // namespace

TEST(QMsCompressionContext, ConstructionStartsEmpty)
{
    const QMsCompressionContext e;
    EXPECT_EQ(e.referenceCount(), 1);
    EXPECT_EQ(e.offset, 0.0);
    EXPECT_EQ(e.gain, 0.0);
    EXPECT_EQ(e.context.knot, nullptr);
    EXPECT_EQ(e.context.index, 0);
}

TEST(QMsCompressionContext, NodesFollowTheStepsAndHoldTheLastValue)
{
    QMsCompressionContext e;
    ASSERT_TRUE(e.initialise(int(Steps.size()), StepFrames, Steps.data(), 8));
    const int nodes = int(Steps.size()) + 8;
    for (int i = 0; i < nodes; ++i) {
        const double expected = Steps[std::min<size_t>(i, Steps.size() - 1)];
        EXPECT_NEAR(valueAt(e, i * StepFrames), expected, 1e-9) << "node " << i;
    }
    // A little past the last step the envelope stays near the last value.
    for (double x = (Steps.size() + 1) * StepFrames; x <= (nodes - 1) * StepFrames; x += 37)
        EXPECT_NEAR(valueAt(e, x), Steps.back(), 0.1) << "at " << x;
}

TEST(QMsCompressionContext, OneValueIsFlatEverywhere)
{
    QMsCompressionContext e;
    const double level = -4.0;
    ASSERT_TRUE(e.initialise(1, 2205, &level, 8));
    for (double x : {-5000.0, 0.0, 1.0, 2204.5, 9000.0, 8 * 2205.0, 100000.0})
        EXPECT_NEAR(valueAt(e, x), level, 1e-12) << "at " << x;
}

TEST(QMsCompressionContext, RefusedEnvelopesKeepThePreviousOne)
{
    QMsCompressionContext e;
    ASSERT_TRUE(e.initialise(int(Steps.size()), StepFrames, Steps.data(), 8));
    const double one = -20.0;
    struct Case { const char* what; int count, step; const double* values; int extra; };
    const Case cases[] = {
        {"fewer than 3 nodes", 1, StepFrames, &one, 1},
        {"two values, no extra nodes", 2, StepFrames, Steps.data(), 0},
        {"zero time steps", 0, StepFrames, Steps.data(), 8},
        {"negative time steps", -3, StepFrames, Steps.data(), 8},
        {"no values", 5, StepFrames, nullptr, 8},
        {"zero frames per step", 5, 0, Steps.data(), 8},
        {"negative frames per step", 5, -100, Steps.data(), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(e.initialise(c.count, c.step, c.values, c.extra));
        EXPECT_NEAR(valueAt(e, 2 * StepFrames), -6.0, 1e-9);
        EXPECT_NEAR(valueAt(e, 3 * StepFrames), -4.5, 1e-9);
    }
}

TEST(QMsCompressionContext, CallbackPlacesNodesBeyondThe32BitRange)
{
    const double values[2] = {-1.0, -2.0};
    QMsCompressionContext::InitialiseContext c{2, 2205, values};
    double x = 0, y = 0;
    EXPECT_FALSE(QMsCompressionContext::initialiseCallback(1000000, x, y, &c));
    EXPECT_EQ(x, 2205000000.0);
    EXPECT_EQ(y, -2.0);
    EXPECT_FALSE(QMsCompressionContext::initialiseCallback(0, x, y, &c));
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, -1.0);
}

TEST(QMsCompressionContext, WalkingABlockGivesEachFrameItsOwnGain)
{
    QMsCompressionContext e;
    ASSERT_TRUE(e.initialise(int(Steps.size()), StepFrames, Steps.data(), 8));
    // The block of time step 2 is positioned with the step that follows it.
    for (int step : {3, 1, 4, 2}) {   // out of order: the context walks both ways
        SCOPED_TRACE(step);
        e.position(double(step * StepFrames - 1));
        const int first = (step - 1) * StepFrames;
        EXPECT_EQ(e.offset, first);
        EXPECT_DOUBLE_EQ(e.gain, dbToGain(Steps[step - 1]));
        for (int i = 1; i <= StepFrames; ++i)
            ASSERT_NEAR(e.frameGain(i), dbToGain(valueAt(e, first + i - 1)), 1e-12) << i;
        // The next block starts with the gain the last frame left: the
        // envelope passes through the next step's value.
        EXPECT_NEAR(e.gain, dbToGain(Steps[step]), 1e-12);
    }
}

TEST(QMsCompressionContext, GainsOfARunAreTheFrameGainsBitForBit)
{
    // Runs that start before the first node, cross nodes at every place of
    // a run, and go on past the last node, in runs of 1, 7 and 300 frames;
    // the empty envelope too.
    QMsCompressionContext filled;
    ASSERT_TRUE(filled.initialise(int(Steps.size()), StepFrames, Steps.data(), 8));
    QMsCompressionContext empty;
    const double lastNode = double((Steps.size() + 7) * StepFrames);
    for (const QMsCompressionContext* envelope : {&filled, &empty})
        for (int run : {1, 7, 300})
            for (double start : {-40.5, 0.0, double(StepFrames - 3), lastNode - 100.0}) {
                SCOPED_TRACE(testing::Message() << run << " frames from " << start);
                QMsCompressionContext& single = const_cast<QMsCompressionContext&>(*envelope);
                single.position(start);
                const double startGain = single.gain;
                std::vector<double> expected;
                for (int f = 1; f <= 3 * run + 500; ++f)
                    expected.push_back(single.frameGain(f));
                const double endGain = single.gain;
                single.position(start);
                std::vector<double> got(expected.size());
                for (int f = 1; f <= int(got.size()); f += run)
                    single.frameGains(f, std::min(run, int(got.size()) - f + 1), got.data() + f - 1);
                EXPECT_EQ(got[0], startGain);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], expected[i]) << i;
                EXPECT_EQ(single.gain, endGain);
            }
}

TEST(QMsCompressionContext, GainsAreTheLevelsInDbToTheLastPlaces)
{
    // Levels from deep cuts to large boosts, each node held over a whole
    // step, so that the frames near the nodes cover the range between them;
    // levels past the range of a double come out as the gain of its end.
    const std::vector<double> levels = {-1000.0, -140.0, -60.0, -0.5, 0.0, 0.01, 6.0, 24.0, 96.0, 1000.0, 2000.0};
    QMsCompressionContext e;
    ASSERT_TRUE(e.initialise(int(levels.size()), StepFrames, levels.data(), 8));
    const int frames = int(levels.size() + 6) * StepFrames;
    e.position(0.0);
    std::vector<double> gains(static_cast<std::size_t>(frames));
    e.frameGains(1, frames, gains.data());
    // Frame 1's gain is the value at the block's first position, 0.
    for (int f = 0; f < frames; ++f) {
        const double level = valueAt(e, f);
        // ln(10) / 20 rounded to a double, as the envelope's product takes
        // it: the gain is then judged alone, not the product's rounding.
        const double exact = std::exp(level * 0.11512925464970228);
        ASSERT_NEAR(gains[std::size_t(f)] / exact, 1.0, 1e-15) << "frame " << f << " at " << level << " dB";
    }
    const double beyond[] = {-7000.0, 7000.0};
    QMsCompressionContext far;
    ASSERT_TRUE(far.initialise(2, StepFrames, beyond, 8));
    far.position(0.0);
    EXPECT_GT(far.gain, 0.0);
    far.position(double(2 * StepFrames));
    EXPECT_TRUE(std::isfinite(far.gain));
}

TEST(QMsCompressionContext, EmptyEnvelopeIsUnityGain)
{
    QMsCompressionContext e;
    e.position(1234.0);
    EXPECT_EQ(e.offset, 1234.0);
    EXPECT_EQ(e.frameGain(1), 1.0);
    EXPECT_EQ(e.frameGain(2), 1.0);
}

TEST_F(EnvelopeFile, RecordRoundTrip)
{
    QMsCompressionContext written;
    ASSERT_TRUE(written.initialise(int(Steps.size()), StepFrames, Steps.data(), 8));
    {
        OsiStructuredFile file("QMsProcessDesign", 1);
        ASSERT_TRUE(file.open(path(), true));
        EXPECT_FALSE(QMsCompressionContext().write(file));   // an empty envelope writes nothing
        EXPECT_TRUE(written.write(file));
        ASSERT_TRUE(file.close(true));
    }

    // Read into an envelope that is in use, with a different node count.
    QMsCompressionContext e;
    const double flat = -1.0;
    ASSERT_TRUE(e.initialise(1, 10, &flat, 2));
    e.position(5.0);
    e.frameGain(1);
    {
        OsiStructuredFile file("QMsProcessDesign", 1);
        ASSERT_TRUE(file.open(path(), false));
        ASSERT_TRUE(e.read(file));
        file.close();
    }
    for (double x = -50; x < 14 * StepFrames; x += 13)
        EXPECT_EQ(valueAt(e, x), valueAt(written, x)) << "at " << x;
    e.position(3 * StepFrames - 1);
    EXPECT_EQ(e.offset, 2 * StepFrames);
    EXPECT_DOUBLE_EQ(e.frameGain(1), dbToGain(Steps[2]));
}

TEST_F(EnvelopeFile, RecordsOfOtherVersionsAreRefused)
{
    {
        OsiStructuredFile file("QMsProcessDesign", 1);
        ASSERT_TRUE(file.open(path(), true));
        int64_t start = 0;
        ASSERT_TRUE(file.beginClass("OsiCubicSplineInterpolator", 2, start));
        const int32_t n = 3, type = 0;
        const double knots[9] = {5, 0, 0, 5, 1, 0, 5, 2, 0};
        file.stream().write(&n, OsiFileStream::Long);
        file.stream().write(&type, OsiFileStream::Long);
        file.stream().write(knots, OsiFileStream::Double, 9);
        ASSERT_TRUE(file.endBlock(start));
        ASSERT_TRUE(file.close(true));
    }

    QMsCompressionContext e;
    const double flat = -2.0;
    ASSERT_TRUE(e.initialise(1, 10, &flat, 2));
    OsiStructuredFile file("QMsProcessDesign", 1);
    ASSERT_TRUE(file.open(path(), false));
    EXPECT_FALSE(e.read(file));
    EXPECT_NEAR(valueAt(e, 7.0), -2.0, 1e-12);
}
