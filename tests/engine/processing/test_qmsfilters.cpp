#include "qmsfilters.h"

#include <gtest/gtest.h>

#include "qmtestsignals.h"

#include <algorithm>
#include <cmath>
#include <complex>

using qmtest::sineGain;

namespace {

constexpr double Pi = 3.14159265358979323846;

// Magnitude in dB of both Bessel sections at the frequency (Hz).
double besselResponseDb(const QMsFourthOrderBesselFilter& f, double rate, double frequency)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * Pi * frequency / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h1 =
        (f.b0_1 + f.b1_1 * z1 + f.b2_1 * z2) / (1.0 + f.a1_1 * z1 + f.a2_1 * z2);
    const std::complex<double> h2 =
        (f.b0_2 + f.b1_2 * z1 + f.b2_2 * z2) / (1.0 + f.a1_2 * z1 + f.a2_2 * z2);
    return 20.0 * std::log10(std::abs(h1 * h2));
}

// Runs both sections over a unit step with the difference equation the
// coefficients are made for; returns the largest output and the last one.
std::pair<double, double> besselStep(const QMsFourthOrderBesselFilter& f, int frames)
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, u1 = 0, u2 = 0, v1 = 0, v2 = 0;
    double peak = 0.0, last = 0.0;
    for (int n = 0; n < frames; ++n) {
        const double x = 1.0;
        const double y = f.b0_1 * x + f.b1_1 * x1 + f.b2_1 * x2 - f.a1_1 * y1 - f.a2_1 * y2;
        x2 = x1; x1 = x; y2 = y1; y1 = y;
        const double v = f.b0_2 * y + f.b1_2 * u1 + f.b2_2 * u2 - f.a1_2 * v1 - f.a2_2 * v2;
        u2 = u1; u1 = y; v2 = v1; v1 = v;
        peak = std::max(peak, v);
        last = v;
    }
    return {peak, last};
}

} // namespace

TEST(QMsAC_Coupling, DefaultIsFiveHertzAt44100)
{
    const QMsAC_Coupling d;
    EXPECT_EQ(d.k, QMsAC_Coupling(44100, 5).k);
    EXPECT_EQ(d.output, 0.0);
    EXPECT_EQ(d.previousOutput, 0.0);
    EXPECT_EQ(d.previousInput, 0.0);
    // The bilinear pole (1 - tan(x/2)) / (1 + tan(x/2)).
    const double t = std::tan(Pi * 5 / 44100);
    EXPECT_NEAR(d.k, (1 - t) / (1 + t), 1e-12);
}

TEST(QMsAC_Coupling, ConstantInputDecaysToZero)
{
    QMsAC_Coupling f(44100, 5);
    EXPECT_EQ(f.step(0.5), 0.5);   // the step passes at once
    double y = 0.5;
    for (int n = 1; n < 8820; ++n) {
        const double next = f.step(0.5);
        ASSERT_LT(next, y);
        ASSERT_GT(next, 0.0);
        y = next;
    }
    // One pole: the step decays as k^n.
    EXPECT_NEAR(y, 0.5 * std::pow(f.k, 8819), 1e-12);
    EXPECT_LT(y, 0.5 * 0.01);
    EXPECT_EQ(f.previousOutput, f.output);
    EXPECT_EQ(f.previousInput, 0.5);
}

TEST(QMsAC_Coupling, RemovesAnOffsetAndPassesAudio)
{
    // A 1 kHz tone on a DC offset of 0.3 comes out as the tone alone.
    const double rate = 48000;
    QMsAC_Coupling f(rate, 5);
    double low = 1e9, high = -1e9;
    for (int n = 0; n < 3 * 48000; ++n) {
        const double y = f.step(0.3 + 0.5 * std::sin(2 * Pi * 1000 * n / rate));
        if (n >= 2 * 48000) {
            low = std::min(low, y);
            high = std::max(high, y);
        }
    }
    EXPECT_NEAR(high, 0.5, 0.002);
    EXPECT_NEAR(low, -0.5, 0.002);
    // -3 dB at the cut-off.
    EXPECT_NEAR(sineGain(QMsAC_Coupling(rate, 5), rate, 5, 4.0), std::sqrt(0.5), 0.005);
}

TEST(QMsAC_Coupling, InitialiseKeepsTheStateOfARunningBlocker)
{
    QMsAC_Coupling f(44100, 5);
    for (int n = 0; n < 50; ++n)
        f.step(1.0);
    const QMsAC_Coupling before(f);
    f.initialise(48000, 20);
    EXPECT_EQ(f.output, before.output);
    EXPECT_EQ(f.previousOutput, before.previousOutput);
    EXPECT_EQ(f.previousInput, before.previousInput);
    EXPECT_EQ(f.k, QMsAC_Coupling(48000, 20).k);
    EXPECT_NE(f.k, before.k);
}

// Pairs of frames filtered side by side follow single steps to within
// rounding over a long signal with an offset: the first frame exactly, every
// other and the state after them within 1e-12 of full scale (the pole's
// slow decay would let a wrong pair's error grow far past it).
TEST(QMsAC_Coupling, PairsOfFramesFollowSingleSteps)
{
    QMsAC_Coupling single(44100, 5);
    QMsAC_Coupling pairs(single);
    double largest = 0.0;
    for (int i = 0; i < 200000; i += 2) {
        const double x0 = 0.25 + 0.5 * std::sin(0.013 * i) + 0.1 * std::sin(1.7 * i);
        const double x1 = 0.25 + 0.5 * std::sin(0.013 * (i + 1)) + 0.1 * std::sin(1.7 * (i + 1));
        const double y0 = single.step(x0);
        const double y1 = single.step(x1);
        double p0 = 0.0, p1 = 0.0;
        pairs.stepTwo(x0, x1, p0, p1);
        if (i == 0) {
            ASSERT_EQ(p0, y0);
        }
        largest = std::max({largest, std::fabs(p0 - y0), std::fabs(p1 - y1)});
        ASSERT_EQ(pairs.previousInput, single.previousInput);
    }
    EXPECT_LT(largest, 1e-12);
    EXPECT_NEAR(pairs.previousOutput, single.previousOutput, 1e-12);
}

TEST(QMsFourthOrderBesselFilter, DefaultIsAllZero)
{
    const QMsFourthOrderBesselFilter f;
    for (double v : {f.a1_1, f.a2_1, f.a1_2, f.a2_2, f.b0_1, f.b1_1, f.b2_1, f.b0_2, f.b1_2,
                     f.b2_2, f.delay})
        EXPECT_EQ(v, 0.0);
    for (double v : f.state)
        EXPECT_EQ(v, 0.0);
}

TEST(QMsFourthOrderBesselFilter, LowPassResponse)
{
    struct Case { double rate, corner; };
    for (const Case& c : {Case{44100, 1000}, Case{48000, 400}, Case{96000, 25}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, corner " << c.corner);
        const QMsFourthOrderBesselFilter f(c.rate, c.corner);
        EXPECT_NEAR(besselResponseDb(f, c.rate, 0.0), 0.0, 1e-9);
        EXPECT_NEAR(besselResponseDb(f, c.rate, c.corner / 10), -0.03, 0.02);
        EXPECT_NEAR(besselResponseDb(f, c.rate, c.corner), -3.0, 0.2);
        EXPECT_LT(besselResponseDb(f, c.rate, 4 * c.corner), -20.0);
        // The bilinear transform puts a fourfold zero at the Nyquist frequency.
        EXPECT_LT(besselResponseDb(f, c.rate, c.rate / 2), -200.0);
        EXPECT_DOUBLE_EQ(f.delay, c.rate * 0.3287528 / c.corner);

        // Step response: Bessel filters barely overshoot (under 1 %).
        const auto [peak, last] = besselStep(f, int(c.rate / c.corner * 20));
        EXPECT_LT(peak, 1.01);
        EXPECT_NEAR(last, 1.0, 1e-6);
    }
}

TEST(QMsFourthOrderBesselFilter, CopyResetAndInitialise)
{
    QMsFourthOrderBesselFilter f(44100, 1000);
    for (int i = 0; i < 10; ++i)
        f.state[i] = i + 1.0;

    // A copy is the same filter, starting from rest.
    const QMsFourthOrderBesselFilter copy(f);
    EXPECT_EQ(copy.a1_1, f.a1_1);
    EXPECT_EQ(copy.a2_2, f.a2_2);
    EXPECT_EQ(copy.b0_2, f.b0_2);
    EXPECT_EQ(copy.b2_1, f.b2_1);
    EXPECT_EQ(copy.delay, f.delay);
    for (double v : copy.state)
        EXPECT_EQ(v, 0.0);

    // initialise changes the coefficients and keeps the state.
    f.initialise(48000, 500);
    const QMsFourthOrderBesselFilter fresh(48000, 500);
    EXPECT_EQ(f.a1_1, fresh.a1_1);
    EXPECT_EQ(f.b0_2, fresh.b0_2);
    EXPECT_EQ(f.delay, fresh.delay);
    EXPECT_EQ(f.state[9], 10.0);

    f.reset();
    for (double v : f.state)
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(f.a1_1, fresh.a1_1);
}
