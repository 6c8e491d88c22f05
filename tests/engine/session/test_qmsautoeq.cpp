/*
 * Tests the auto-EQ code: QMsFindSpectrumLimits chooses a band range, either from two given
 * frequencies or by a search of the filtered spectrum when a limit is -1, and
 * OsiFindOptimumAverageFilter designs smoothing, matching and null filters by changing the gains
 * in a filter spectrum's record. Each test builds band layouts and spectra from functions of
 * frequency through fixture helpers, runs a design, and compares the filtered levels (spectrum
 * level plus filter gain, band by band) before and after. The helpers below derive band indices
 * and measures from the layout itself, so expectations do not rest on fixed indices. Refused calls
 * are checked to leave the filter record's levels as they were.
 */
#include "qmsautoeq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "qmsautoeq_fixture.h"

namespace {

using namespace qmsautoeq;

// The record every design works on; one test also reads "left" to prove that only this record
// changes.
constexpr const char* Mid = "mid";

// The filtered levels (spectrum + filter) of the named record.
std::vector<double> filtered(const QMaAverageSpectrum* spectrum, const QMaAverageSpectrum* filter)
{
    // Adds each band's filter gain to the spectrum's level in that band, e.g. a level of -3 dB
    // with a gain of 1.5 dB gives -1.5 dB; both spectra are built on one layout, so the band
    // counts match.
    std::vector<double> result = levels(spectrum, Mid);
    const std::vector<double> gains = levels(filter, Mid);
    for (size_t i = 0; i < result.size(); ++i)
        result[i] += gains[i];
    return result;
}

// Sum of squared second differences over bands first .. last: how rough a
// curve is.
double roughness(const std::vector<double>& values, int first, int last)
{
    double sum = 0.0;
    // Starts one band in and stops one short so that each second difference uses neighbours inside
    // first .. last; first 10 and last 13 take bands 11 and 12.
    for (int i = first + 1; i < last; ++i) {
        // Zero on a straight line: 1, 2, 3 give 1 - 4 + 3 = 0, so only curvature adds to the sum.
        const double d = values[i - 1] - 2.0 * values[i] + values[i + 1];
        sum += d * d;
    }
    return sum;
}

// Keeps the last index whose centre is at or below frequency after scanning every band; with
// rising centres that is the nearest band at or below, and a frequency under every centre gives
// band 0.
int bandAtOrBelow(const QMaAnalysisFramework* layout, double frequency)
{
    int band = 0;
    for (int i = 0; i < layout->numberOfBands(); ++i)
        if (layout->bandCentres()[i] <= frequency)
            band = i;
    return band;
}

// First band whose centre reaches frequency; when none does, the last band, as the limit walks
// stop there.
int bandAtOrAbove(const QMaAnalysisFramework* layout, double frequency)
{
    for (int i = 0; i < layout->numberOfBands(); ++i)
        if (layout->bandCentres()[i] >= frequency)
            return i;
    return layout->numberOfBands() - 1;
}

// createBlackmanWindow(h, sum) gives 2h + 1 weights indexed 0 .. 2h and writes their total to sum.
// For h = 2 the weights are 0, 0.34, 1, 0.34, 0, which total 1.68 = 0.84 × 2.
TEST(QMsBlackmanWindow, WeightsVanishAtTheEndsAndRiseToOneInTheMiddle)
{
    for (int h : {1, 2, 7, 48}) {
        // Starts at -1 so that a call which never writes sum fails the comparison below.
        double sum = -1.0;
        std::unique_ptr<double[]> window = OsiFindOptimumAverageFilter::createBlackmanWindow(h, sum);
        ASSERT_TRUE(window) << h;
        EXPECT_NEAR(window[0], 0.0, 1e-12) << h;
        EXPECT_NEAR(window[2 * h], 0.0, 1e-12) << h;
        EXPECT_NEAR(window[h], 1.0, 1e-12) << h;
        double total = 0.0;
        for (int t = 0; t <= 2 * h; ++t) {
            EXPECT_NEAR(window[t], window[2 * h - t], 1e-12) << h;
            total += window[t];
        }
        EXPECT_NEAR(sum, total, 1e-12) << h;
        // The cosines cancel over a whole period from two bands on.
        EXPECT_NEAR(sum, h == 1 ? 1.0 : 0.84 * h, 1e-9) << h;
    }
    // A window of no width would divide 0 by 0.
    double sum = 1.0;
    // Zero width is refused with a null window, and sum is still set, to 0.
    EXPECT_FALSE(OsiFindOptimumAverageFilter::createBlackmanWindow(0, sum));
    EXPECT_EQ(sum, 0.0);
    // A negative half-width is refused as well.
    EXPECT_FALSE(OsiFindOptimumAverageFilter::createBlackmanWindow(-3, sum));
}

TEST(QMsFindSpectrumLimits, GivenLimitsTakeTheBandsAtOrOutsideThemInEitherOrder)
{
    // Twelve bands an octave; the test below with three bands per octave takes 0.1 octave as less
    // than one band.
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAverageSpectrum> flat = spectrum(layout.get(), [](double) { return 0.0; });
    const int n = layout->numberOfBands();
    const double* f = layout->bandCentres();
    struct Case {
        double limit1, limit2;
        int lower, upper;
    };
    // The lower limit takes the band at or below it and the upper the band at or above it,
    // whichever argument holds which; equal limits of 500 Hz still give a range of one or two
    // bands.
    const Case cases[] = {
        {200.0, 2000.0, bandAtOrBelow(layout.get(), 200.0), bandAtOrAbove(layout.get(), 2000.0)},
        {2000.0, 200.0, bandAtOrBelow(layout.get(), 200.0), bandAtOrAbove(layout.get(), 2000.0)},
        {f[20], f[40], 20, 40},
        // Beyond the bands the walks stop at the first and the last band, and
        // the frequencies are those bands' own.
        {0.0, 1e9, 0, n - 1},
        {500.0, 500.0, bandAtOrBelow(layout.get(), 500.0), bandAtOrAbove(layout.get(), 500.0)},
    };
    for (const Case& c : cases) {
        QMsFindSpectrumLimits limits;
        // No filter: given limits are placed on the spectrum's own bands.
        ASSERT_TRUE(limits.findLimits(flat.get(), nullptr, Mid, c.limit1, c.limit2));
        EXPECT_EQ(limits.LowerBand, c.lower) << c.limit1 << " " << c.limit2;
        EXPECT_EQ(limits.UpperBand, c.upper) << c.limit1 << " " << c.limit2;
        EXPECT_EQ(limits.LowerFrequency, f[c.lower]);
        EXPECT_EQ(limits.UpperFrequency, f[c.upper]);
    }
    // Proves the helper-derived indices bracket the limits: band lower sits at or below 200 Hz
    // with the next above it, and band upper at or above 2000 Hz with the one before it below.
    EXPECT_LE(f[cases[0].lower], 200.0);
    EXPECT_GT(f[cases[0].lower + 1], 200.0);
    EXPECT_GE(f[cases[0].upper], 2000.0);
    EXPECT_LT(f[cases[0].upper - 1], 2000.0);

    QMsFindSpectrumLimits limits;
    // Refused: no spectrum, a record the spectrum lacks, or no name.
    EXPECT_FALSE(limits.findLimits(nullptr, nullptr, Mid, 200.0, 2000.0));
    EXPECT_FALSE(limits.findLimits(flat.get(), nullptr, "no such spectrum", 200.0, 2000.0));
    EXPECT_FALSE(limits.findLimits(flat.get(), nullptr, nullptr, 200.0, 2000.0));
}

// Falling by 3 dB an octave between a low roll-off below 80 Hz and a high one
// above 6 kHz.
double kneeLevel(double f)
{
    // At 1 kHz the level is 0 dB; at 40 Hz the tilt gives 13.9 dB and the roll-off takes 20 dB for
    // the octave below 80 Hz, leaving -6.1 dB.
    double level = -3.0 * std::log2(f / 1000.0);
    if (f < 80.0)
        level -= 20.0 * std::log2(80.0 / f);
    if (f > 6000.0)
        level -= 30.0 * std::log2(f / 6000.0);
    return level;
}

TEST(QMsFindSpectrumLimits, AutomaticSearchFindsTheKneesOfTheFilteredSpectrum)
{
    // The filter carries a small ripple, as a real filtered spectrum has.
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), kneeLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return ripple(f, 0.5); });
    // A second limit of 5000 Hz, with the first left to the search, still finds the upper knee
    // near 6 kHz.
    for (const double limit2 : {-1.0, 5000.0}) {
        QMsFindSpectrumLimits limits;
        ASSERT_TRUE(limits.findLimits(source.get(), filter.get(), Mid, -1.0, limit2));
        // Two bands of slack let the filter's ripple move the found knee.
        EXPECT_NEAR(limits.LowerBand, bandAtOrBelow(layout.get(), 80.0), 2);
        EXPECT_NEAR(limits.UpperBand, bandAtOrBelow(layout.get(), 6000.0), 2);
        EXPECT_EQ(limits.LowerFrequency, layout->bandCentres()[limits.LowerBand]);
        EXPECT_EQ(limits.UpperFrequency, layout->bandCentres()[limits.UpperBand]);
    }
}

TEST(QMsFindSpectrumLimits, AutomaticSearchFailsWithoutABandAtTheKneeFrequency)
{
    // Nyquist at 900 Hz: no band reaches 950 Hz, so there is no upper end.
    Ref<QMaAnalysisFramework> layout = framework(12, 1800.0);
    // The second framework argument is the sample rate, as the comment above reads it.
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), musicLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double) { return 0.0; });
    QMsFindSpectrumLimits limits;
    EXPECT_FALSE(limits.findLimits(source.get(), filter.get(), Mid, -1.0, -1.0));

    OsiFindOptimumAverageFilter design;
    // The smoothing design fails with the search and leaves the zero filter as it was.
    EXPECT_FALSE(design.designSmoothingFilter(filter.get(), source.get(), Mid, 0.5, 1.0, -1.0, -1.0));
    EXPECT_EQ(levels(filter.get(), Mid), std::vector<double>(layout->numberOfBands(), 0.0));
}

TEST(QMsFindSpectrumLimits, IntersectionNarrowsBothSetsToTheCommonRange)
{
    Ref<QMaAnalysisFramework> source = framework(12);
    // Twice as many bands per octave, so the two sets have no common indices and must meet by
    // frequency.
    Ref<QMaAnalysisFramework> other = framework(24);
    Ref<QMaAverageSpectrum> a = spectrum(source.get(), [](double) { return 0.0; });
    Ref<QMaAverageSpectrum> b = spectrum(other.get(), [](double) { return 0.0; });

    QMsFindSpectrumLimits mine;
    QMsFindSpectrumLimits theirs;
    ASSERT_TRUE(mine.findLimits(a.get(), nullptr, Mid, 100.0, 2000.0));
    ASSERT_TRUE(theirs.findLimits(b.get(), nullptr, Mid, 300.0, 8000.0));
    // Both sets narrow: mine takes its lower end from theirs' lower frequency, theirs its upper
    // end from mine's 2000 Hz.
    ASSERT_TRUE(mine.intersection(a.get(), Mid, theirs, b.get()));
    EXPECT_EQ(mine.LowerBand, bandAtOrBelow(source.get(), theirs.LowerFrequency));
    // One band past the last at or below 2000 Hz is the band at or above it, as when mine was
    // first found.
    EXPECT_EQ(mine.UpperBand, bandAtOrBelow(source.get(), 2000.0) + 1);
    EXPECT_LE(mine.LowerFrequency, theirs.LowerFrequency);
    // Theirs, first limited at 8000 Hz, now ends just above 2000 Hz, within 10 %.
    EXPECT_GE(theirs.UpperFrequency, 2000.0);
    EXPECT_LT(theirs.UpperFrequency, 2200.0);

    // Ranges that do not meet stay as they are.
    QMsFindSpectrumLimits low;
    QMsFindSpectrumLimits high;
    ASSERT_TRUE(low.findLimits(a.get(), nullptr, Mid, 50.0, 100.0));
    ASSERT_TRUE(high.findLimits(b.get(), nullptr, Mid, 1000.0, 2000.0));
    // Kept to show that a call whose ranges do not meet still returns true and moves no band.
    const int lowBands[2] = {low.LowerBand, low.UpperBand};
    ASSERT_TRUE(low.intersection(a.get(), Mid, high, b.get()));
    EXPECT_EQ(low.LowerBand, lowBands[0]);
    EXPECT_EQ(low.UpperBand, lowBands[1]);

    // Refused for a null spectrum on either side or a record this one lacks.
    EXPECT_FALSE(low.intersection(nullptr, Mid, high, b.get()));
    EXPECT_FALSE(low.intersection(a.get(), Mid, high, nullptr));
    EXPECT_FALSE(low.intersection(a.get(), "no such spectrum", high, b.get()));
}

// A falling tilt with a broad bump of 6 dB at 1 kHz (half an octave to either
// side) and a fine ripple.
double bumpLevel(double f)
{
    const double octave = std::log2(f / 1000.0);
    // The bump's 6 dB falls to 6 × exp(-4.5) ≈ 0.07 dB half an octave away, so it is broad but
    // local; ripple(f, 1.0) adds the fine detail.
    return -3.0 * octave + 6.0 * std::exp(-18.0 * octave * octave) + ripple(f, 1.0);
}

// The filtered level's rise above the tilt around 1 kHz, averaged over the
// bands within a sixth of an octave.
double bumpHeight(const QMaAnalysisFramework* layout, const std::vector<double>& filteredLevels)
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < layout->numberOfBands(); ++i) {
        const double octave = std::log2(layout->bandCentres()[i] / 1000.0);
        // The 1e-9 keeps a band that lies a sixth of an octave away in spite of rounding.
        if (std::fabs(octave) <= 1.0 / 6.0 + 1e-9) {
            // Adding 3 dB an octave back removes the tilt, leaving bump and ripple.
            sum += filteredLevels[i] + 3.0 * octave;
            ++count;
        }
    }
    return sum / count;
}

TEST(QMsSmoothingDesign, FlattensABroadBumpWithASmoothCorrection)
{
    struct Case {
        int bandsPerOctave;
        double width, spacing, limit1, limit2;
    };
    // Covers limits in either order and widths at 12, 24 and 48 bands per octave.
    const Case cases[] = {
        {12, 0.5, 1.0, 100.0, 8000.0},
        {12, 0.5, 1.0, 8000.0, 100.0},
        {24, 1.0, 1.0, 100.0, 8000.0},
        {48, 0.5, 1.0, 100.0, 8000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandsPerOctave);
        Ref<QMaAnalysisFramework> layout = framework(c.bandsPerOctave);
        Ref<QMaAverageSpectrum> source = spectrum(layout.get(), bumpLevel);
        Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double) { return 0.0; });
        QMsFindSpectrumLimits limits;
        ASSERT_TRUE(limits.findLimits(source.get(), filter.get(), Mid, c.limit1, c.limit2));
        const std::vector<double> before = filtered(source.get(), filter.get());
        // A copy of another record of the filter, to check that the design touches none but Mid.
        const std::vector<double> otherRecord = levels(filter.get(), "left");

        OsiFindOptimumAverageFilter design;
        ASSERT_TRUE(design.designSmoothingFilter(filter.get(), source.get(), Mid, c.width, c.spacing, c.limit1,
                                                 c.limit2));
        // The design keeps the width and spacing it was given.
        EXPECT_EQ(design.SmoothingWidth, c.width);
        EXPECT_EQ(design.KnotSpacing, c.spacing);
        const std::vector<double> after = filtered(source.get(), filter.get());
        const std::vector<double> correction = levels(filter.get(), Mid);
        for (double value : correction)
            ASSERT_TRUE(std::isfinite(value));
        // Before the design, the bump stands more than 5 dB above the tilt; afterwards its size
        // must be less than half of that.
        EXPECT_GT(bumpHeight(layout.get(), before), 5.0);
        EXPECT_LT(std::fabs(bumpHeight(layout.get(), after)), 0.5 * bumpHeight(layout.get(), before));
        // The correction follows the broad shape, not the ripple.
        EXPECT_LT(roughness(correction, limits.LowerBand, limits.UpperBand),
                  0.05 * roughness(before, limits.LowerBand, limits.UpperBand));
        EXPECT_EQ(levels(filter.get(), "left"), otherRecord);
    }
}

TEST(QMsSmoothingDesign, AWidthBelowOneBandCorrectsBandByBand)
{
    // 0.1 octave at 3 bands per octave: three weights, only the middle one
    // not zero, so every band inside the range moves onto the smooth fit.
    Ref<QMaAnalysisFramework> layout = framework(3);
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), musicLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double) { return 0.0; });
    QMsFindSpectrumLimits limits;
    ASSERT_TRUE(limits.findLimits(source.get(), filter.get(), Mid, 100.0, 5000.0));
    const std::vector<double> before = filtered(source.get(), filter.get());
    OsiFindOptimumAverageFilter design;
    ASSERT_TRUE(design.designSmoothingFilter(filter.get(), source.get(), Mid, 0.1, 1.0, 100.0, 5000.0));
    const std::vector<double> after = filtered(source.get(), filter.get());
    // The filtered curve must lose nine tenths of its roughness inside the range.
    EXPECT_LT(roughness(after, limits.LowerBand, limits.UpperBand),
              0.1 * roughness(before, limits.LowerBand, limits.UpperBand));
}

TEST(QMsSmoothingDesign, LeavesAStraightLineInLogFrequencyUnchanged)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    // Source and filter are both straight lines in ln f, so the filtered level 4 - 2 ln f is one
    // too, and the design should find nothing to correct.
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), [](double f) { return 4.0 - 2.5 * std::log(f); });
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return 0.5 * std::log(f); });
    const std::vector<double> before = levels(filter.get(), Mid);
    OsiFindOptimumAverageFilter design;
    ASSERT_TRUE(design.designSmoothingFilter(filter.get(), source.get(), Mid, 1.0, 1.0, 200.0, 2000.0));
    const std::vector<double> after = levels(filter.get(), Mid);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_NEAR(after[i], before[i], 1e-3) << i;
}

TEST(QMsSmoothingDesign, RefusesBadArgumentsAndLeavesTheFilterUntouched)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAnalysisFramework> finer = framework(24);
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), musicLevel);
    Ref<QMaAverageSpectrum> finerSource = spectrum(finer.get(), musicLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return ripple(f, 1.0); });
    const std::vector<double> before = levels(filter.get(), Mid);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        QMaAverageSpectrum* filter;
        const QMaAverageSpectrum* spectrum;
        const char* name;
        double width, spacing, limit1;
    };
    // Each case spoils one argument: a null pointer or name, a missing record, a band count the
    // filter does not share, a spacing of zero, below zero or NaN, or a NaN width or limit.
    const Case cases[] = {
        {"null filter", nullptr, source.get(), Mid, 0.5, 1.0, 200.0},
        {"null spectrum", filter.get(), nullptr, Mid, 0.5, 1.0, 200.0},
        {"missing record", filter.get(), source.get(), "no such spectrum", 0.5, 1.0, 200.0},
        {"null name", filter.get(), source.get(), nullptr, 0.5, 1.0, 200.0},
        {"other band count", filter.get(), finerSource.get(), Mid, 0.5, 1.0, 200.0},
        {"zero spacing", filter.get(), source.get(), Mid, 0.5, 0.0, 200.0},
        {"negative spacing", filter.get(), source.get(), Mid, 0.5, -1.0, 200.0},
        {"spacing not a number", filter.get(), source.get(), Mid, 0.5, nan, 200.0},
        {"width not a number", filter.get(), source.get(), Mid, nan, 1.0, 200.0},
        {"limit not a number", filter.get(), source.get(), Mid, 0.5, 1.0, nan},
    };
    for (const Case& c : cases) {
        OsiFindOptimumAverageFilter design;
        EXPECT_FALSE(design.designSmoothingFilter(c.filter, c.spectrum, c.name, c.width, c.spacing, c.limit1,
                                                  2000.0))
            << c.what;
        // Every refused call leaves the filter record's gains equal to the copy taken above.
        EXPECT_EQ(levels(filter.get(), Mid), before) << c.what;
    }

    // A width far beyond the band count is held at one band less than the
    // count, so the reflection at the edges stays inside the record.
    OsiFindOptimumAverageFilter design;
    // A width of a million octaves is accepted, not refused, and still gives finite gains.
    EXPECT_TRUE(design.designSmoothingFilter(filter.get(), source.get(), Mid, 1e6, 1.0, 200.0, 2000.0));
    for (double value : levels(filter.get(), Mid))
        EXPECT_TRUE(std::isfinite(value));
}

TEST(QMsMatchingDesign, BringsTheFilteredSpectrumToTheTargetPlusANearlyLevelDifference)
{
    // The source falls by 3 dB an octave with a broad bump; the target, in
    // another band layout, falls by 6 dB an octave.
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAnalysisFramework> targetLayout = framework(24);
    // The target's layout has 24 bands per octave, so it is read by frequency, not index.
    auto targetLevel = [](double f) { return 5.0 - 6.0 * std::log2(f / 1000.0); };
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), [](double f) {
        const double octave = std::log2(f / 1000.0);
        return -3.0 * octave + 4.0 * std::exp(-2.0 * octave * octave);
    });
    Ref<QMaAverageSpectrum> target = spectrum(targetLayout.get(), targetLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double) { return 0.0; });

    QMsFindSpectrumLimits limits;
    ASSERT_TRUE(limits.findLimits(source.get(), filter.get(), Mid, 100.0, 5000.0));
    // Spread (RMS about the mean) of the filtered spectrum minus the target,
    // over the bands well inside the range.
    auto spread = [&] {
        const std::vector<double> levels = filtered(source.get(), filter.get());
        std::vector<double> difference;
        // Six bands, half an octave at 12 per octave, are skipped at each end so edge effects do
        // not count.
        for (int i = limits.LowerBand + 6; i <= limits.UpperBand - 6; ++i)
            difference.push_back(levels[i] - targetLevel(layout->bandCentres()[i]));
        // The mean is taken off so that a constant offset from the target is allowed and only the
        // shape counts.
        const double mean = std::accumulate(difference.begin(), difference.end(), 0.0) / double(difference.size());
        double sum = 0.0;
        for (double v : difference)
            sum += (v - mean) * (v - mean);
        return std::sqrt(sum / double(difference.size()));
    };
    const double spreadBefore = spread();
    // More than 3 dB of spread before; the design must bring it below 0.5 dB.
    EXPECT_GT(spreadBefore, 3.0);

    OsiFindOptimumAverageFilter design;
    ASSERT_TRUE(design.designMatchingFilter(filter.get(), source.get(), target.get(), Mid, 0.5, 1.0, 100.0,
                                            5000.0));
    EXPECT_LT(spread(), 0.5);
}

TEST(QMsMatchingDesign, ATargetEqualToTheFilteredSpectrumLeavesTheFilterUnchanged)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), musicLevel);
    // The ripple at 1.3 times the frequency gives the filter a shape of its own, which a matching
    // design must keep.
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return ripple(f * 1.3, 2.0); });
    Ref<QMaAverageSpectrum> target =
        spectrum(layout.get(), [](double f) { return musicLevel(f) + ripple(f * 1.3, 2.0); });
    const std::vector<double> before = levels(filter.get(), Mid);
    OsiFindOptimumAverageFilter design;
    ASSERT_TRUE(design.designMatchingFilter(filter.get(), source.get(), target.get(), Mid, 0.5, 1.0, 200.0,
                                            2000.0));
    const std::vector<double> after = levels(filter.get(), Mid);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_NEAR(after[i], before[i], 1e-3) << i;
}

TEST(QMsMatchingDesign, RefusesAMissingTargetAndLeavesTheFilterUntouched)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    // A layout of its own built directly, on which the name "side" is asked for below.
    Ref<QMaAnalysisFramework> mono(new QMaAnalysisFramework(1, 0, "mono#c", 44100.0, 13, 2048, 10.0, 12));
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), musicLevel);
    Ref<QMaAverageSpectrum> monoTarget = spectrum(mono.get(), musicLevel);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return ripple(f, 1.0); });
    const std::vector<double> before = levels(filter.get(), Mid);
    OsiFindOptimumAverageFilter design;
    EXPECT_FALSE(design.designMatchingFilter(filter.get(), source.get(), nullptr, Mid, 0.5, 1.0, 200.0, 2000.0));
    // A target missing the named record, as a null target or a null source, is refused and the
    // filter keeps its gains.
    EXPECT_FALSE(design.designMatchingFilter(filter.get(), source.get(), monoTarget.get(), "side", 0.5, 1.0,
                                             200.0, 2000.0));
    EXPECT_FALSE(design.designMatchingFilter(filter.get(), nullptr, source.get(), Mid, 0.5, 1.0, 200.0, 2000.0));
    EXPECT_EQ(levels(filter.get(), Mid), before);
}

TEST(QMsNullDesign, PullsTheRangeTowardsTheMeanOverAllBandsOfTheOutsideLevels)
{
    // +6 dB everywhere with half of the bands outside the range: the mean is
    // 3 dB, which the bands well inside take; those well outside keep 6 dB.
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double) { return 6.0; });
    const int n = layout->numberOfBands();
    ASSERT_EQ(n % 2, 1);
    const double* f = layout->bandCentres();
    // Halfway between the two middle centres, so bands n / 2 .. n - 1 lie inside; the upper limit
    // 1e9 runs past every band.
    const double low = 0.5 * (f[n / 2 - 1] + f[n / 2]);
    OsiFindOptimumAverageFilter design;
    const double width = 1.0;  // octaves: a half-width of 6 bands
    // The odd band count leaves n / 2 + 1 bands inside; the mean divides the
    // n / 2 outside bands' sum by n.
    ASSERT_TRUE(design.nullFilter(filter.get(), Mid, 1e9, low, width));
    // With n = 121, for instance, 6 × 60 / 121 ≈ 2.975, within the 0.05 checked below.
    const double mean = 6.0 * (n / 2) / n;
    const std::vector<double> after = levels(filter.get(), Mid);
    // Bands within six of the edge of the range are left out: the half-width of the transition.
    for (int i = 0; i < n / 2 - 6; ++i)
        EXPECT_NEAR(after[i], 6.0, 1e-9) << i;
    for (int i = n / 2 + 6; i < n; ++i)
        EXPECT_NEAR(after[i], mean, 1e-9) << i;
    EXPECT_NEAR(mean, 3.0, 0.05);

}

TEST(QMsNullDesign, RefusesARangeOverEveryBandAndBadArguments)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    Ref<QMaAverageSpectrum> filter = spectrum(layout.get(), [](double f) { return ripple(f, 2.0); });
    const std::vector<double> before = levels(filter.get(), Mid);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OsiFindOptimumAverageFilter design;
    // A range from 0 Hz to 1e9 Hz, in either order, covers every band and leaves no outside level
    // to average, so it is refused.
    EXPECT_FALSE(design.nullFilter(filter.get(), Mid, 0.0, 1e9, 1.0));
    EXPECT_FALSE(design.nullFilter(filter.get(), Mid, 1e9, 0.0, 1.0));
    EXPECT_FALSE(design.nullFilter(nullptr, Mid, 100.0, 1000.0, 1.0));
    EXPECT_FALSE(design.nullFilter(filter.get(), "no such spectrum", 100.0, 1000.0, 1.0));
    // A NaN width or limit is refused, as are a null filter and a missing record.
    EXPECT_FALSE(design.nullFilter(filter.get(), Mid, 100.0, 1000.0, nan));
    EXPECT_FALSE(design.nullFilter(filter.get(), Mid, nan, 1000.0, 1.0));
    EXPECT_EQ(levels(filter.get(), Mid), before);
}

TEST(QMsWindowSmoother, KeepsALineByPointReflectionAndZeroesBandsOutsideTheRange)
{
    Ref<QMaAnalysisFramework> layout = framework(12);
    // Twice log2 f: a straight line in log frequency, which reflection about the edge points
    // continues unchanged.
    Ref<QMaAverageSpectrum> source = spectrum(layout.get(), [](double f) { return 2.0 * std::log2(f); });
    const QMaSpectrumRecord* record = source->spectrumRecord(source->SpectrumBuffers, Mid, false);
    const int n = record->numberOfBands();
    const int h = 5;
    double sum = 0.0;
    std::unique_ptr<double[]> window = OsiFindOptimumAverageFilter::createBlackmanWindow(h, sum);
    struct Case {
        int first, last;
    };
    // -1 leaves that side of the range open; the other cases cut a range inside the record.
    for (const Case c : {Case{-1, -1}, Case{10, 60}, Case{10, 20}}) {
        // Filled with -99 so the checks see which bands smoothSpectrum writes.
        std::vector<double> out(n, -99.0);
        OsiFindOptimumAverageFilter::smoothSpectrum(record, nullptr, n, out.data(), window.get(), sum, h, c.first,
                                                    c.last);
        for (int i = 0; i < n; ++i) {
            // A band is inside unless a given first or last limit excludes it; bands outside are
            // expected as 0.
            const bool inside = (c.first == -1 || i >= c.first) && (c.last == -1 || i <= c.last);
            // Without a filter the filtered level is the level plus 1 dB.
            EXPECT_NEAR(out[i], inside ? record->levels()[i] + 1.0 : 0.0, 1e-9)
                << c.first << " " << c.last << " " << i;
        }
    }
    // A band count the record does not hold is refused.
    std::vector<double> out(n + 5, -99.0);
    // Asking for five bands more than the record holds must write nothing, so band 0 keeps its
    // -99.
    OsiFindOptimumAverageFilter::smoothSpectrum(record, nullptr, n + 5, out.data(), window.get(), sum, h, -1, -1);
    EXPECT_EQ(out[0], -99.0);
}

}  // namespace
