/*
 * Checks the linear-phase and minimum-phase FIR designs that turn per-bin magnitudes into impulse
 * responses. The fixture puts two sections of magnitudes side by side in one channel. It runs a
 * design into both channels of an output buffer and checks the result sample by sample or through
 * a direct DFT. SetUp has to load the module and allocate both buffers before any test fills or
 * designs. The tests cover the store, add and subtract modes, and check that refused designs leave
 * the destination alone.
 */
#include "qmsfilterdesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "qmsresponse_fixture.h"

using qmsresponse::at;
using qmsresponse::buffer;

namespace {

// A 1024-sample design has N / 2 + 1 = 513 bins, from DC up to and including the Nyquist bin.
constexpr int N = 1024;
constexpr int Bins = N / 2 + 1;

class FilterDesign : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        // One channel holds both sections: section 0 in [0, Bins) and section 1 in [Bins, 2 Bins),
        // which is why the create calls pass the offsets 0 and Bins.
        magnitudes_ = buffer(1, 2 * Bins);
        out_ = buffer(2, N);
        ASSERT_TRUE(magnitudes_ && out_);
    }

    // Section 0 and 1 of the magnitudes from two functions of the bin.
    template <class F1, class F2>
    void fill(F1 first, F2 second)
    {
        for (int k = 0; k < Bins; ++k) {
            at(magnitudes_.get(), 0, k) = first(k);
            at(magnitudes_.get(), 0, Bins + k) = second(k);
        }
    }

    bool linear(OsiOppMode mode, int length = N)
    {
        QMsCreateLinearPhaseFilter design;
        // Section 0 is designed into output channel 0 and section 1 into channel 1, both from
        // sample 0, over `length` samples (N unless a test asks for another).
        return design.create(out_.get(), 0, 0, out_.get(), 1, 0, magnitudes_.get(), 0, magnitudes_.get(), Bins,
                             length, mode);
    }

    bool minimum(OsiOppMode mode, int count = 0)
    {
        QMsCreateMinimumPhaseFilter design;
        // Unlike linear, the length is always N; only the count that reaches the destination
        // varies.
        return design.create(out_.get(), 0, 0, out_.get(), 1, 0, magnitudes_.get(), 0, magnitudes_.get(), Bins,
                             N, mode, count);
    }

    // |DFT| of channel c of the output at bin k.
    double magnitudeAt(int c, int k) const
    {
        // This is a plain O(N) DFT sum for one bin; at k = 0 the phase is zero and the result is
        // the absolute sum of the samples.
        double re = 0.0, im = 0.0;
        for (int i = 0; i < N; ++i) {
            const double phase = -2.0 * std::numbers::pi * k * i / N;
            re += at(out_.get(), c, i) * std::cos(phase);
            im += at(out_.get(), c, i) * std::sin(phase);
        }
        return std::hypot(re, im);
    }

    dsptest::Held<MdlInterleavedBuffer> magnitudes_;
    dsptest::Held<MdlInterleavedBuffer> out_;
};

// A smooth shelf (linear gain) over the bins: 1 at the bottom, 4 at the top.
double shelf(int k)
{
    // A logistic step centred on bin 120 with a width of 25 bins: k = 0 gives about 1.02, k = 120
    // gives 2.5, and k = 512 is 4 to within rounding.
    return 1.0 + 3.0 / (1.0 + std::exp(-(k - 120.0) / 25.0));
}

} // namespace

TEST_F(FilterDesign, FlatMagnitudesGiveAUnitImpulseAtTheCentre)
{
    fill([](int) { return 1.0; }, [](int) { return 0.5; });
    ASSERT_TRUE(linear(OsiOppStore));
    for (int i = 0; i < N; ++i) {
        // With a flat target the linear-phase design is a single tap at N / 2 whose height is the
        // magnitude itself, so section 1 gives 0.5.
        EXPECT_NEAR(at(out_.get(), 0, i), i == N / 2 ? 1.0 : 0.0, 1e-12) << i;
        EXPECT_NEAR(at(out_.get(), 1, i), i == N / 2 ? 0.5 : 0.0, 1e-12) << i;
    }
}

TEST_F(FilterDesign, LinearPhaseResponsesAreSymmetricAndFollowTheMagnitudes)
{
    fill(shelf, [](int k) { return 2.0 - shelf(k) / 4.0; });
    ASSERT_TRUE(linear(OsiOppStore));
    // Linear phase means even symmetry about N / 2; sample 0 has no partner inside the buffer, so
    // it is left out.
    for (int m = 1; m < N / 2; ++m)
        EXPECT_NEAR(at(out_.get(), 0, N / 2 + m), at(out_.get(), 0, N / 2 - m), 1e-12);
    // The window smooths the target only where it bends; the shelf bends
    // gently, so the designed gain stays within 0.05 dB of it.
    for (int k : {0, 10, 60, 120, 200, 400, N / 2}) {
        EXPECT_NEAR(qmsresponse::dB(magnitudeAt(0, k)), qmsresponse::dB(shelf(k)), 0.05) << k;
        EXPECT_NEAR(qmsresponse::dB(magnitudeAt(1, k)), qmsresponse::dB(2.0 - shelf(k) / 4.0), 0.05) << k;
    }
}

TEST_F(FilterDesign, MinimumPhaseKeepsTheMagnitudesAndMovesTheEnergyToTheStart)
{
    // Channel 0 gets a flat target and channel 1 gets the shelf.
    fill([](int) { return 1.0; }, shelf);
    ASSERT_TRUE(minimum(OsiOppStore));
    // Flat: the energy sits at sample 0.
    EXPECT_NEAR(at(out_.get(), 0, 0), 1.0, 1e-9);
    for (int i = 1; i < N; ++i)
        ASSERT_NEAR(at(out_.get(), 0, i), 0.0, 1e-9) << i;

    for (int k : {0, 10, 60, 120, 200, 400, N / 2})
        EXPECT_NEAR(qmsresponse::dB(magnitudeAt(1, k)), qmsresponse::dB(shelf(k)), 0.1) << k;
    double energy = 0.0, early = 0.0;
    for (int i = 0; i < N; ++i) {
        const double v = at(out_.get(), 1, i);
        energy += v * v;
        // The first 16 of 1024 samples must hold over 99 % of the energy.
        if (i < 16)
            early += v * v;
    }
    EXPECT_GT(early / energy, 0.99);
}

TEST_F(FilterDesign, AddThenSubtractRestoresTheDestination)
{
    fill(shelf, [](int k) { return 1.0 / shelf(k); });
    for (int i = 0; i < N; ++i) {
        at(out_.get(), 0, i) = std::sin(0.1 * i);
        at(out_.get(), 1, i) = std::cos(0.3 * i);
    }
    // Adding and then subtracting the same design must give back the sine and cosine already in
    // the buffer, for both designs.
    ASSERT_TRUE(linear(OsiOppAdd));
    ASSERT_TRUE(linear(OsiOppSubtract));
    ASSERT_TRUE(minimum(OsiOppAdd));
    ASSERT_TRUE(minimum(OsiOppSubtract));
    for (int i = 0; i < N; ++i) {
        EXPECT_NEAR(at(out_.get(), 0, i), std::sin(0.1 * i), 1e-12);
        EXPECT_NEAR(at(out_.get(), 1, i), std::cos(0.3 * i), 1e-12);
    }
}

TEST_F(FilterDesign, RefusedDesignsLeaveTheDestinationUntouched)
{
    fill(shelf, shelf);
    for (int i = 0; i < N; ++i)
        at(out_.get(), 0, i) = at(out_.get(), 1, i) = 7.0;
    // The lengths 6 and 1 are refused as shown, and 2 N is larger than the N-sample output buffer.
    EXPECT_FALSE(linear(OsiOppStore, 6));   // not a power of two
    EXPECT_FALSE(linear(OsiOppStore, 1));
    EXPECT_FALSE(linear(OsiOppStore, 2 * N));   // beyond the buffers
    EXPECT_FALSE(minimum(OsiOppStore, N + 1));  // more samples than designed
    QMsCreateLinearPhaseFilter design;
    // Null output buffers with a null second section are refused, and the design object's success
    // flag stays false.
    EXPECT_FALSE(design.create(nullptr, 0, 0, nullptr, 0, 0, magnitudes_.get(), 0, nullptr, 0, N, OsiOppStore));
    EXPECT_FALSE(design.success);
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(at(out_.get(), 0, i), 7.0);
        ASSERT_EQ(at(out_.get(), 1, i), 7.0);
    }
}

TEST_F(FilterDesign, MinimumPhaseCombinesOnlyTheRequestedCount)
{
    fill([](int) { return 1.0; }, [](int) { return 1.0; });
    for (int i = 0; i < N; ++i)
        at(out_.get(), 0, i) = 3.0;
    // A flat target gives a unit impulse at sample 0, and only the first 4 samples are added:
    // sample 0 becomes 3 + 1, and samples 1 to 3 get zeros, so they stay 3 like the rest.
    ASSERT_TRUE(minimum(OsiOppAdd, 4));
    EXPECT_NEAR(at(out_.get(), 0, 0), 4.0, 1e-9);
    for (int i = 1; i < N; ++i)
        ASSERT_NEAR(at(out_.get(), 0, i), 3.0, 1e-9) << i;
}
