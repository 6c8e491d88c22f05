/*
 * Tests QMsBiquad, a second-order low-pass filter whose state is position and velocity; each step
 * takes one input sample and returns the filtered output. The tests check that the default equals
 * rate 44100, corner 1 and Q 0.5, that a step response settles without overshoot at Q 0.5 but
 * rings at Q 2, and that the gain is Q at the corner frequency. They also check that copies
 * continue from the source's state and that initialise and reset clear it.
 */
#include "qmsbiquad.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qmtestsignals.h"

using qmtest::sineGain;

namespace {

constexpr double Pi = qmtest::SignalPi;

} // namespace

TEST(QMsBiquad, DefaultIsOneHertzCriticallyDampedAt44100)
{
    const QMsBiquad d;
    const QMsBiquad e(44100, 1, 0.5);
    EXPECT_EQ(d.a, e.a);
    EXPECT_EQ(d.b, e.b);
    EXPECT_EQ(d.T, e.T);
    EXPECT_EQ(d.c, e.c);
    EXPECT_EQ(d.d, e.d);
    EXPECT_EQ(d.position, 0.0);
    EXPECT_EQ(d.velocity, 0.0);
    EXPECT_DOUBLE_EQ(e.T, 1.0 / 44100);
    // 44100 / 2π is about 7018.7.
    EXPECT_NEAR(e.d, 44100 / (2 * Pi), 1e-6);
}

TEST(QMsBiquad, StepResponseSettlesAtTheInputWithoutOvershootWhenCriticallyDamped)
{
    QMsBiquad f(44100, 25, 0.5);
    double peak = 0.0, y = 0.0, previous = 0.0;
    bool monotonic = true;
    for (int n = 0; n < 44100; ++n) {
        y = f.step(1.0);
        monotonic = monotonic && y >= previous;
        previous = y;
        peak = std::max(peak, y);
    }
    EXPECT_TRUE(monotonic);
    EXPECT_LE(peak, 1.0);
    EXPECT_NEAR(y, 1.0, 1e-9);
    // After a step the copied fields equal the live state.
    EXPECT_EQ(f.outputCopy, f.position);
    EXPECT_EQ(f.velocityCopy, f.velocity);

    // A higher quality factor rings over the input before settling.
    QMsBiquad resonant(44100, 25, 2.0);
    double resonantPeak = 0.0;
    for (int n = 0; n < 44100 * 2; ++n)
        resonantPeak = std::max(resonantPeak, y = resonant.step(1.0));
    // Q 2 overshoots the unit input by over 30 percent.
    EXPECT_GT(resonantPeak, 1.3);
    EXPECT_NEAR(y, 1.0, 1e-6);
}

TEST(QMsBiquad, SecondOrderLowPassMagnitude)
{
    // Gain Q at the corner, unity well below it, -40 dB a decade above it.
    struct Case { double rate, corner, q, frequency, gain, tolerance; };
    const Case cases[] = {
        {44100, 175, 0.6, 175, 0.6, 0.01},
        {44100, 100, 0.5, 100, 0.5, 0.01},
        {44100, 100, 2.0, 100, 2.0, 0.08},
        {44100, 100, 0.5, 5, 1.0, 0.01},
        {44100, 100, 0.5, 1000, 0.01, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, corner " << c.corner << ", Q " << c.q
                                        << ", at " << c.frequency);
        // 20 / corner stays below 2 for every case here, so each case settles for 2.
        const double settle = std::max(2.0, 20.0 / c.corner);
        EXPECT_NEAR(sineGain(QMsBiquad(c.rate, c.corner, c.q), c.rate, c.frequency, settle),
                    c.gain, c.tolerance);
    }
}

TEST(QMsBiquad, CopyContinuesWhereTheSourceIsAndInitialiseClearsTheState)
{
    QMsBiquad f(48000, 10, 0.5);
    for (int n = 0; n < 100; ++n)
        f.step(n % 7 - 3.0);
    QMsBiquad copy(f);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(copy.step(1.0), f.step(1.0));

    f.initialise(48000, 10, 0.5);
    EXPECT_EQ(f.position, 0.0);
    EXPECT_EQ(f.velocity, 0.0);
    EXPECT_EQ(f.outputCopy, 0.0);
    EXPECT_EQ(f.velocityCopy, 0.0);
    copy.reset();
    // After reset the copy steps exactly like a freshly built filter.
    EXPECT_EQ(copy.step(1.0), QMsBiquad(48000, 10, 0.5).step(1.0));
}
