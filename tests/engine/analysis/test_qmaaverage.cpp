// Average and peak spectra over segments and time selections of the first
// pass: which time steps count, the gain limit at 0 dB peak, the smoothed
// filter gain, finishing an accumulation, the selection's filter curve
// loudness, conversion to another band layout, loudness matching, and the
// record with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cofile.h"
#include "qmaaverage.h"
#include "qmafixtures.h"
#include "qmaplan_fixture.h"
#include "qmatimeselection.h"

using qmafixture::AudioFixture;
using qmafixture::Ref;
using qmafixture::Signal;

namespace {

class AverageSpectrumTest : public ::testing::Test {
protected:
    // Each test gets a mono and a stereo framework at 44.1 kHz. bands_ comes from the mono one and
    // serves the stereo one too.
    void SetUp() override
    {
        ASSERT_TRUE(work_.ok());
        mono_ = qmafixture::frameworkFor(1, 44100);
        stereo_ = qmafixture::frameworkFor(2, 44100);
        bands_ = mono_->numberOfBands();
    }
    // Files go into this fixture's temporary folder.
    std::string temp(const std::string& name) const { return work_.path(name); }

    // A first pass read from an analysis file of hand-made time steps.
    Ref<QMaSpectrumByTimeStep> firstPass(QMaAnalysisFramework* framework, int steps,
                                         double maximumLevel, const qmafixture::LevelFiller& fill)
    {
        // Files are numbered, so each first pass gets its own file.
        const std::string file = temp("pass" + std::to_string(++files_) + ".qma");
        Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework, nullptr));
        // The block is written under the name "QMaAnalysisFile" at version 2, then opened for
        // reading (false) into the pass.
        OsiStructuredFile in("QMaAnalysisFile", 2);
        EXPECT_TRUE(qmafixture::writeFirstPassBlock(file, "QMaAnalysisFile", 2, framework, steps,
                                                    maximumLevel, fill));
        EXPECT_TRUE(in.open(file.c_str(), false) && pass->read(in));
        // The pass is returned even if reading failed; the EXPECT lines above report that case.
        return pass;
    }

    // Time steps whose every band lies at bandLevel[t], with the given peak
    // and RMS levels (dB).
    Ref<QMaSpectrumByTimeStep> steps(QMaAnalysisFramework* framework, std::vector<double> bandLevel,
                                     std::vector<double> peak, std::vector<double> rms,
                                     double maximumLevel = -10.0)
    {
        // Each step's level array holds `bands` band levels, then the peak at index `bands` and
        // the RMS at `bands + 1`.
        return firstPass(framework, int(bandLevel.size()), maximumLevel,
                         [=](int t, int, double* levels, int bands) {
                             std::fill_n(levels, bands, bandLevel[t]);
                             levels[bands] = peak[t];
                             levels[bands + 1] = rms[t];
                         });
    }

    // Series values in entry order.
    static std::vector<double> seriesValues(const QMaTimeSeries* series)
    {
        std::vector<double> values;
        for (int i = 0; i < series->numberOfTimeSteps(); ++i)
            values.push_back(series->entries()[i].value);
        return values;
    }

    qmtest::TempFolder work_{"qmaverage"};
    Ref<QMaAnalysisFramework> mono_;
    Ref<QMaAnalysisFramework> stereo_;
    int bands_ = 0;
    int files_ = 0;
};

// Band levels are averaged as decibels, (−20 − 30 − 40) / 3 = −30, while the peak spectrum keeps
// the largest level, −20. The average's series holds each step's RMS, and the peak's series holds
// each step's peak.
TEST_F(AverageSpectrumTest, AveragesAndPeaksOfIncludedSteps)
{
    auto pass = steps(mono_.get(), {-20, -30, -40}, {-10, -12, -14}, {-20, -21, -22});
    const QMaTimeSegment all{0, 3};
    QMaAverageSpectrum average(mono_.get(), pass.get(), all, false);
    QMaAverageSpectrum peak(mono_.get(), pass.get(), all, true);
    EXPECT_EQ(average.Count, 3);
    EXPECT_EQ(peak.Count, 3);
    for (int b : {0, 70, bands_ - 1}) {
        EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[b], -30.0);
        EXPECT_DOUBLE_EQ(peak.SpectrumBuffers[0]->levels()[b], -20.0);
    }
    EXPECT_EQ(seriesValues(average.TimeSeriesBuffers[0]), (std::vector<double>{-20, -21, -22}));
    EXPECT_EQ(seriesValues(peak.TimeSeriesBuffers[0]), (std::vector<double>{-10, -12, -14}));
    // Entries keep the time step they came from.
    EXPECT_EQ(average.TimeSeriesBuffers[0]->entries()[2].timeStep, 2);
    // Finishing the average also gives it a loudness.
    EXPECT_NE(average.SpectrumBuffers[0]->ZwickerLoudness, 0.0);

    // A segment later in the file: series positions count from its start.
    QMaAverageSpectrum tail(mono_.get(), pass.get(), QMaTimeSegment{1, 3}, false);
    // Steps 1 and 2 average to (−30 − 40) / 2 = −35.
    EXPECT_DOUBLE_EQ(tail.SpectrumBuffers[0]->levels()[0], -35.0);
    EXPECT_EQ(tail.TimeSeriesBuffers[0]->entries()[0].timeStep, 1);
}

// Silent steps (RMS at or below the maximum level - 65 dB) enter the series
// but not the spectrum, and leave no trace of the -200 dB start.
TEST_F(AverageSpectrumTest, SilentStepsAreLeftOutOfTheSpectrum)
{
    // With the maximum level at −10, the limit is −75 dB. Steps 0 (RMS −200) and 1 (−75) are
    // silent and steps 2 and 3 count, so the spectrum is (−20 − 40) / 2 = −30.
    auto pass = steps(mono_.get(), {-200, -200, -20, -40}, {-200, -200, -5, -5},
                      {-200, -75, -20, -20});
    QMaAverageSpectrum average(mono_.get(), pass.get(), QMaTimeSegment{0, 4}, false);
    EXPECT_EQ(average.Count, 2);
    EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[5], -30.0);
    EXPECT_EQ(seriesValues(average.TimeSeriesBuffers[0]), (std::vector<double>{-200, -75, -20, -20}));

    // Nothing included: the flat start stays.
    QMaAverageSpectrum silent(mono_.get(), pass.get(), QMaTimeSegment{0, 2}, false);
    // Steps 0 and 1 alone are both silent.
    EXPECT_EQ(silent.Count, 0);
    EXPECT_EQ(silent.SpectrumBuffers[0]->levels()[5], -200.0);
}

// The gain of a step is lowered by as much as its peak would exceed 0 dB.
TEST_F(AverageSpectrumTest, GainIsLimitedToZeroDecibelPeak)
{
    // With a 6 dB gain, each step gets min(6, −peak). Peaks −3, −10, −6, 0 and 2 give 3, 6, 6, 0
    // and −2, so a step above 0 dB is even lowered.
    const std::vector<double> peaks{-3, -10, -6, 0, 2};
    auto pass = steps(mono_.get(), std::vector<double>(5, -20.0), peaks,
                      std::vector<double>(5, -20.0));
    // Starts flat at −200 dB, with no first pass read.
    QMaAverageSpectrum average(mono_.get(), false, -200.0);
    int included = 0;
    int counted = 0;
    const QMaTimeSegment segment{0, 5};
    // Resets the two counters before accumulating.
    average.beginAverage(segment, included, counted, false);
    // The segment is added with no filter and a 6 dB gain; the counters record the included and
    // counted steps.
    ASSERT_TRUE(average.accumulateAverage(pass.get(), segment, nullptr, 6.0, included, counted));
    // Divides the sums by the included count.
    average.endAverage(included);
    EXPECT_EQ(included, 5);
    EXPECT_EQ(counted, 5);
    const std::vector<double> offsets{3, 6, 6, 0, -2};
    double sum = 0.0;
    for (int t = 0; t < 5; ++t) {
        // Each series value carries the limited gain: −20 plus the step's offset.
        EXPECT_DOUBLE_EQ(average.TimeSeriesBuffers[0]->entries()[t].value, -20.0 + offsets[t]) << t;
        sum += -20.0 + offsets[t];
    }
    // The spectrum is the mean of the gained levels.
    EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[10], sum / 5);

    // Without a first pass nothing is accumulated.
    EXPECT_FALSE(average.accumulateAverage(nullptr, segment, nullptr, 0.0, included, counted));
}

TEST_F(AverageSpectrumTest, FinishingDividesOnlyForMoreThanOneStep)
{
    auto pass = steps(mono_.get(), {-20, -30}, {-10, -10}, {-20, -20});
    QMaAverageSpectrum average(mono_.get(), false, -200.0);
    int included = 0;
    int counted = 0;
    const QMaTimeSegment segment{0, 2};
    average.beginAverage(segment, included, counted, false);
    ASSERT_TRUE(average.accumulateAverage(pass.get(), segment, nullptr, 0.0, included, counted));
    // Without endAverage the level is the plain sum, −20 + −30 = −50.
    EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[0], -50.0);
    // Count is set by hand to show that finishing overwrites it.
    average.Count = 9;
    // For zero steps nothing is divided and no loudness is computed, and Count becomes 0.
    average.finaliseSpectrumResult(0, nullptr);
    EXPECT_EQ(average.Count, 0);
    EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[0], -50.0);
    EXPECT_EQ(average.SpectrumBuffers[0]->ZwickerLoudness, 0.0);
    // One step needs no division either, but now the loudness is computed.
    average.finaliseSpectrumResult(1, nullptr);
    EXPECT_EQ(average.Count, 1);
    EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[0], -50.0);
    EXPECT_NE(average.SpectrumBuffers[0]->ZwickerLoudness, 0.0);
}

// A filter adds its band levels and its gain series, smoothed forwards and
// backwards over time steps: a 12 dB pulse in the gain becomes a rounded
// pulse with no delay, symmetric about the pulse's centre.
TEST_F(AverageSpectrumTest, FilterGainSeriesIsSmoothedWithoutDelay)
{
    // 200 steps with band levels at −30 dB, peak at −20 dB and RMS at −25 dB.
    constexpr int count = 200;
    auto pass = steps(mono_.get(), std::vector<double>(count, -30.0),
                      std::vector<double>(count, -20.0), std::vector<double>(count, -25.0));
    QMaAverageSpectrum filter(mono_.get(), false, 2.0);
    // A flat 2 dB filter with a 0 dB gain series of 200 entries. Steps 70 to 129 are then set to
    // 12 dB, a pulse centred between steps 99 and 100.
    filter.reset(2.0, 0.0, nullptr, count);
    for (int t = 70; t < 130; ++t)
        filter.TimeSeriesBuffers[0]->timeSeries(12.0, t, t);

    QMaAverageSpectrum average(mono_.get(), false, -200.0);
    int included = 0;
    int counted = 0;
    const QMaTimeSegment segment{0, count};
    average.beginAverage(segment, included, counted, false);
    // The filter is applied to every step: its band levels plus its smoothed gain series.
    ASSERT_TRUE(average.accumulateAverage(pass.get(), segment, &filter, 0.0, included, counted));
    average.endAverage(included);

    std::vector<double> gain = seriesValues(average.TimeSeriesBuffers[0]);
    for (double& g : gain)
        g += 25.0;
    EXPECT_NEAR(gain.front(), 0.0, 1e-3);
    EXPECT_NEAR(gain.back(), 0.0, 1e-3);
    // At the centre the rounded pulse still nearly reaches 12 dB.
    EXPECT_NEAR(gain[99], 12.0, 0.05);
    for (int k = 0; k < 100; ++k)
        ASSERT_NEAR(gain[99 - k], gain[100 + k], 1e-3) << k;
    EXPECT_GT(gain[69], 3.0);
    EXPECT_LT(gain[70], 9.0);
    // The two steps on either side of the pulse's rising edge add to about 12, so the smoothed
    // curve passes half height there.
    EXPECT_NEAR(gain[69] + gain[70], 12.0, 0.1);
    double mean = 0.0;
    for (double g : gain)
        mean += g / count;
    // The band level is the −30 dB step level plus the filter's 2 dB plus the mean gain over all
    // steps.
    EXPECT_NEAR(average.SpectrumBuffers[0]->levels()[40], -30.0 + 2.0 + mean, 1e-9);

    // A filter of another layout is refused before anything changes.
    QMaAverageSpectrum foreign(stereo_.get(), false, 0.0);
    // A filter built on the stereo framework is refused.
    EXPECT_FALSE(average.accumulateAverage(pass.get(), segment, &foreign, 0.0, included, counted));
}

// Averages of an analysed file agree with the first pass's records read one
// by one.
TEST_F(AverageSpectrumTest, AveragesOfAnAnalysedFileFollowItsTimeSteps)
{
    qmafixture::AudioFolder audio;
    AudioFixture fixture;
    fixture.signal = Signal::Rising;
    fixture.channels = 1;
    qmafixture::Analysis a;
    // A rising mono signal is analysed into a framework and a first pass.
    ASSERT_TRUE(qmafixture::analyse(audio.file("rising.wav", fixture), temp("rising.qma"), a));
    const QMaTimeSegment segment{10, 50};
    QMaAverageSpectrum average(a.framework.get(), a.first.get(), segment, false);
    QMaAverageSpectrum peak(a.framework.get(), a.first.get(), segment, true);
    // Steps 10 to 49 are 40 steps, and every one of them counts.
    ASSERT_EQ(average.Count, 40);

    // Reads the first pass one step at a time for the direct sums.
    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    for (int b : {20, 92, 120}) {
        double sum = 0.0;
        double largest = -1e300;
        for (int t = segment.BeginTime; t < segment.EndTime; ++t) {
            ASSERT_TRUE(accessor.timeStep(t));
            sum += accessor.spectrum(0)->levels()[b];
            largest = std::max(largest, accessor.spectrum(0)->levels()[b]);
        }
        EXPECT_NEAR(average.SpectrumBuffers[0]->levels()[b], sum / 40, 1e-9) << b;
        // The peak spectrum holds the very largest level, so the comparison is exact.
        EXPECT_EQ(peak.SpectrumBuffers[0]->levels()[b], largest) << b;
    }
    ASSERT_TRUE(accessor.timeStep(49));
    // The last series entry is step 49's RMS, found at index bands + 1.
    EXPECT_EQ(average.TimeSeriesBuffers[0]->entries()[39].value, accessor.spectrum(0)->levels()[bands_ + 1]);

    // Another framework's first pass gives nothing but the flat start.
    QMaAverageSpectrum other(stereo_.get(), a.first.get(), segment, false);
    // A stereo framework against the mono pass counts nothing, and its spectra, such as the third,
    // stay at −200.
    EXPECT_EQ(other.Count, 0);
    EXPECT_EQ(other.SpectrumBuffers[2]->levels()[20], -200.0);
}

// Over a selection the segments are taken in time order as one run: the
// sums carry over from segment to segment, silent steps stay out of the
// spectrum but keep their place in the series, and the series entries are
// the selected time steps in order.
TEST_F(AverageSpectrumTest, SelectionAveragesItsSegmentsAsOneRun)
{
    // Step 2 is silent (RMS below -10 - 65 dB).
    auto pass = steps(mono_.get(), {-1, -20, -200, -3, -4, -24, -40, -5},
                      {-6, -7, -8, -9, -10, -11, -12, -13}, {-10, -20, -80, -10, -10, -22, -26, -10});
    struct Case {
        std::vector<QMaTimeSegment> segments;
        int count;
        double average;
        double peak;
        std::vector<int> timeSteps;
        std::vector<double> rms;
        std::vector<double> peaks;
    };
    // Case one takes steps 1, 2, 5 and 6. Step 2 is silent, so the mean is (−20 − 24 − 40) / 3 =
    // −28 and the peak −20. Case two takes steps 2, 5 and 6, of which only 5 and 6 count: (−24 −
    // 40) / 2 = −32, with the peak at −24 rather than the −200 start.
    const Case cases[] = {
        // Given out of order; held by BeginTime.
        {{{5, 7}, {1, 3}}, 3, -28.0, -20.0, {1, 2, 5, 6}, {-20, -80, -22, -26}, {-7, -8, -11, -12}},
        // A first segment without sound leaves no trace of the -200 dB start.
        {{{2, 3}, {5, 7}}, 2, -32.0, -24.0, {2, 5, 6}, {-80, -22, -26}, {-8, -11, -12}},
    };
    for (const Case& c : cases) {
        // Labels failures by the first segment's start.
        SCOPED_TRACE(c.segments.front().BeginTime);
        Ref<QMaTimeSelection> selection(new QMaTimeSelection(nullptr, c.segments));
        QMaAverageSpectrum average(mono_.get(), pass.get(), selection.get(), false);
        QMaAverageSpectrum peak(mono_.get(), pass.get(), selection.get(), true);
        EXPECT_EQ(average.Count, c.count);
        EXPECT_EQ(peak.Count, c.count);
        for (int b : {0, bands_ - 1}) {
            EXPECT_DOUBLE_EQ(average.SpectrumBuffers[0]->levels()[b], c.average);
            EXPECT_DOUBLE_EQ(peak.SpectrumBuffers[0]->levels()[b], c.peak);
        }
        // The series hold every selected step, silent ones included, in time order.
        EXPECT_EQ(seriesValues(average.TimeSeriesBuffers[0]), c.rms);
        EXPECT_EQ(seriesValues(peak.TimeSeriesBuffers[0]), c.peaks);
        std::vector<int> timeSteps;
        for (int i = 0; i < peak.TimeSeriesBuffers[0]->numberOfTimeSteps(); ++i)
            timeSteps.push_back(peak.TimeSeriesBuffers[0]->entries()[i].timeStep);
        EXPECT_EQ(timeSteps, c.timeSteps);
    }
}

// A selection without segments, no selection, or a first pass of another
// layout: the flat start at -200 dB, whatever the object held before.
TEST_F(AverageSpectrumTest, NothingToAverageLeavesTheFlatStart)
{
    auto pass = steps(mono_.get(), {-20, -30}, {-10, -10}, {-20, -20});
    // A selection with no segments, and one covering both steps.
    Ref<QMaTimeSelection> empty(new QMaTimeSelection(nullptr, std::vector<QMaTimeSegment>{}));
    Ref<QMaTimeSelection> both(new QMaTimeSelection(nullptr, std::vector<QMaTimeSegment>{{0, 2}}));
    struct Case {
        const char* name;
        QMaAnalysisFramework* framework;
        const QMaTimeSelection* selection;
    };
    for (const Case& c : {Case{"no segments", mono_.get(), empty.get()},
                          Case{"no selection", mono_.get(), nullptr},
                          Case{"other layout", stereo_.get(), both.get()}}) {
        SCOPED_TRACE(c.name);
        // Filled first as a peak average of both steps, so that the initialise below has something
        // to clear.
        QMaAverageSpectrum average(mono_.get(), pass.get(), both.get(), true);
        ASSERT_EQ(average.Count, 2);
        // In each of the three cases, initialise takes the new framework and the non-peak flag and
        // resets Count to 0. Every spectrum is left at −200 with an empty series.
        average.initialise(c.framework, pass.get(), c.selection, false);
        EXPECT_FALSE(average.IsPeak);
        EXPECT_EQ(average.Count, 0);
        EXPECT_EQ(average.analysisFramework(), c.framework);
        for (int s = 0; s < average.SpectrumBuffers.count(); ++s) {
            EXPECT_EQ(average.SpectrumBuffers[s]->levels()[0], -200.0);
            EXPECT_EQ(average.TimeSeriesBuffers[s]->numberOfTimeSteps(), 0);
        }
    }
}

// Averaging over a node's selection renews the loudness of the node's filter
// curve as applied to the node's average spectrum; the segment form and an
// average that could not be taken leave the curve alone.
TEST_F(AverageSpectrumTest, SelectionRenewsItsFilterCurveLoudness)
{
    qmaplan::SyntheticAnalysis analysis;
    ASSERT_TRUE(analysis.open());
    // A synthetic analysis supplies a root node with its framework, its first pass and its
    // selection, whose filter curve holds four spectra.
    QMaSubAnalysis* root = analysis.root();
    QMaAnalysisFramework* framework = root->analysisFramework();
    const QMaSpectrumByTimeStep* pass = analysis.document()->firstPass();
    QMaTimeSelection* selection = root->timeSelection();
    QMaAverageSpectrum* curve = selection->filter();
    ASSERT_NE(curve, nullptr);
    ASSERT_EQ(selection->owner(), root);
    const int spectra = curve->SpectrumBuffers.count();
    ASSERT_EQ(spectra, 4);

    // The node's average made flat at -20 dB, so that the curve (flat at
    // 0 dB) applied to it has the loudness of a flat -20 dB spectrum, and
    // not that of the average being built.
    root->averageSpectrum()->reset(-20.0, -20.0, nullptr, 0);
    const QMaSpectrumRecord flat(framework, -20.0);
    // The loudness of a flat −20 dB record for this framework.
    const double expected = flat.zwickerLoudness(nullptr, 0.0, 0.0, 0.0, false);
    ASSERT_NE(expected, 0.0);
    // The value 999 marks the curve so that any renewal shows.
    auto mark = [&] {
        for (int s = 0; s < spectra; ++s)
            curve->SpectrumBuffers[s]->ZwickerLoudness = 999.0;
    };
    auto loudness = [&](int s) { return curve->SpectrumBuffers[s]->ZwickerLoudness; };

    mark();
    // The segment form, and a selection average over another layout, must not touch the marks.
    QMaAverageSpectrum segment(framework, pass, QMaTimeSegment{0, selection->timeCount()}, false);
    Ref<QMaAnalysisFramework> other = qmafixture::frameworkFor(2, 44100);
    QMaAverageSpectrum foreign(other.get(), pass, selection, false);
    for (int s = 0; s < spectra; ++s)
        EXPECT_EQ(loudness(s), 999.0) << s;

    // The selection form over the node's own selection renews the loudness of every curve spectrum
    // to the flat −20 dB value.
    QMaAverageSpectrum average(framework, pass, selection, true);
    EXPECT_GT(average.Count, 0);
    for (int s = 0; s < spectra; ++s) {
        EXPECT_NEAR(loudness(s), expected, 1e-9) << s;
        // The average's own loudness differs, so the curve was measured against the node's average
        // and not against this one.
        EXPECT_NE(average.SpectrumBuffers[s]->ZwickerLoudness, expected) << s;
    }
}

TEST_F(AverageSpectrumTest, LoudnessMatchGainFollowsALevelChange)
{
    // Band levels fall 0.2 dB per band and rise 1 dB per step, and the RMS rises 0.1 dB per step.
    auto pass = firstPass(mono_.get(), 20, -10.0, [](int t, int, double* levels, int bands) {
        for (int b = 0; b < bands; ++b)
            levels[b] = -30.0 - 0.2 * b + t;
        levels[bands] = -6.0;
        levels[bands + 1] = -18.0 + 0.1 * t;
    });
    QMaAverageSpectrum average(mono_.get(), pass.get(), QMaTimeSegment{0, 20}, false);
    // Matching an average against itself needs no gain.
    EXPECT_NEAR(average.loudnessMatchGain(&average, 0.0, 0.0), 0.0, 1e-12);

    // A copy raised by 6 dB in every level, peak, RMS and series entry.
    QMaAverageSpectrum louder(average);
    for (int v = 0; v < bands_ + 2; ++v)
        louder.SpectrumBuffers[0]->levels()[v] += 6.0;
    QMaTimeSeries* series = louder.TimeSeriesBuffers[0];
    for (int i = 0; i < series->numberOfTimeSteps(); ++i)
        series->timeSeries(series->entries()[i].value + 6.0, series->entries()[i].timeStep, i);
    // Matching to the louder copy asks for +6 dB, and matching back asks for −6 dB.
    EXPECT_NEAR(average.loudnessMatchGain(&louder, 0.0, 0.0), 6.0, 1e-9);
    EXPECT_NEAR(louder.loudnessMatchGain(&average, 100.0, 5000.0), -6.0, 1e-9);

    // With no other average, the gain is 0.
    EXPECT_EQ(average.loudnessMatchGain(nullptr, 0.0, 0.0), 0.0);
}

TEST_F(AverageSpectrumTest, ConvertResamplesBandsAndKeepsTheRest)
{
    // A stereo average flat at −30 with a −12 series of five entries, and a distinct peak, RMS and
    // loudness for each spectrum.
    QMaAverageSpectrum average(stereo_.get(), false, -30.0);
    average.reset(-30.0, -12.0, nullptr, 5);
    for (int s = 0; s < 4; ++s) {
        QMaSpectrumRecord* record = average.SpectrumBuffers[s];
        record->peakAndRmsLevel_dB(-3.0 - s, -15.0 - s);
        record->ZwickerLoudness = 40.0 + s;
    }
    Ref<QMaAnalysisFramework> fine(new QMaAnalysisFramework(
        4, 2, qmafixture::layoutFor(2)->text, 44100.0, 13, 2048, 10.0, 24));
    average.convert(fine.get());
    ASSERT_EQ(average.SpectrumBuffers.count(), 4);
    for (int s = 0; s < 4; ++s) {
        const QMaSpectrumRecord* record = average.SpectrumBuffers[s];
        ASSERT_EQ(record->numberOfBands(), fine->numberOfBands());
        // Resampled flat levels stay flat.
        EXPECT_NEAR(record->levels()[0], -30.0, 1e-6);
        EXPECT_NEAR(record->levels()[fine->numberOfBands() / 2], -30.0, 1e-6);
        // Peak and RMS move to the new end of the level array unchanged.
        EXPECT_EQ(record->levels()[fine->numberOfBands()], -3.0 - s);
        EXPECT_EQ(record->levels()[fine->numberOfBands() + 1], -15.0 - s);
        EXPECT_EQ(record->ZwickerLoudness, 40.0 + s);
        EXPECT_EQ(seriesValues(average.TimeSeriesBuffers[s]), std::vector<double>(5, -12.0));
        // The series are reassigned to the new framework, while the average itself still reports
        // the stereo one.
        EXPECT_EQ(average.TimeSeriesBuffers[s]->analysisFramework(), fine.get());
    }
    EXPECT_EQ(average.analysisFramework(), stereo_.get());

    // Another sampling frequency cannot be converted to.
    QMaAverageSpectrum kept(stereo_.get(), false, -30.0);
    // At 48 kHz no conversion is made and the band count stays.
    kept.convert(qmafixture::frameworkFor(2, 48000).get());
    EXPECT_EQ(kept.SpectrumBuffers[0]->numberOfBands(), bands_);
}

TEST_F(AverageSpectrumTest, ResetMakesAFlatCurve)
{
    QMaAverageSpectrum average(stereo_.get(), true, -200.0);
    // reset(level, series value, spectrum name, steps) sets every level, peak and RMS included.
    // Each series gets 50 entries whose time step is its index.
    average.reset(0.0, 0.0, nullptr, 50);
    for (int s = 0; s < 4; ++s) {
        for (int v = 0; v < bands_ + 2; ++v)
            ASSERT_EQ(average.SpectrumBuffers[s]->levels()[v], 0.0);
        ASSERT_EQ(average.TimeSeriesBuffers[s]->numberOfTimeSteps(), 50);
        EXPECT_EQ(average.TimeSeriesBuffers[s]->entries()[49].timeStep, 49);
        EXPECT_EQ(average.TimeSeriesBuffers[s]->entries()[49].value, 0.0);
    }
    // Only the named spectrum.
    average.reset(-6.0, 1.0, "side", 0);
    EXPECT_EQ(average.SpectrumBuffers[3]->levels()[0], -6.0);
    EXPECT_EQ(average.SpectrumBuffers[2]->levels()[0], 0.0);
    EXPECT_EQ(average.TimeSeriesBuffers[3]->entries()[0].value, 1.0);
    EXPECT_EQ(average.TimeSeriesBuffers[3]->numberOfTimeSteps(), 50);
    // clearTimeSeries empties the series.
    average.clearTimeSeries();
    EXPECT_EQ(average.TimeSeriesBuffers[0]->numberOfTimeSteps(), 0);
}

TEST_F(AverageSpectrumTest, CopiesAllOrOneSpectrum)
{
    QMaAverageSpectrum source(stereo_.get(), true, -10.0);
    source.reset(-10.0, -5.0, nullptr, 3);
    QMaAverageSpectrum target(stereo_.get(), false, -40.0);
    target.reset(-40.0, -9.0, nullptr, 3);
    // A name copies only that spectrum with its series, "mid" at index 2, and not the peak flag.
    target.copyAttributes(&source, "mid");
    EXPECT_EQ(target.SpectrumBuffers[2]->levels()[0], -10.0);
    EXPECT_EQ(target.SpectrumBuffers[1]->levels()[0], -40.0);
    EXPECT_EQ(target.TimeSeriesBuffers[2]->entries()[0].value, -5.0);
    EXPECT_EQ(target.TimeSeriesBuffers[1]->entries()[0].value, -9.0);
    EXPECT_FALSE(target.IsPeak);
    // No name copies every spectrum and the peak flag.
    target.copyAttributes(&source, nullptr);
    EXPECT_EQ(target.SpectrumBuffers[1]->levels()[0], -10.0);
    EXPECT_TRUE(target.IsPeak);

    QMaAverageSpectrum series(stereo_.get(), false, -40.0);
    // copyTimeSeries copies the series into an average of the same layout; the mono target takes
    // nothing.
    series.copyTimeSeries(&source);
    EXPECT_EQ(seriesValues(series.TimeSeriesBuffers[3]), std::vector<double>(3, -5.0));
    QMaAverageSpectrum other(mono_.get(), false, -40.0);
    other.copyTimeSeries(&source);
    EXPECT_EQ(other.TimeSeriesBuffers[0]->numberOfTimeSteps(), 0);
}

class AverageSpectrumRecordTest : public AverageSpectrumTest {
protected:
    // An average with distinct values everywhere.
    QMaAverageSpectrum sample()
    {
        // Distinct values: level v of spectrum s is −s − 0.01v, entry i is −10s − i at time step
        // 100 + i, and Count is 17.
        QMaAverageSpectrum average(stereo_.get(), true, 0.0);
        average.reset(0.0, 0.0, nullptr, 4);
        for (int s = 0; s < 4; ++s) {
            for (int v = 0; v < bands_ + 2; ++v)
                average.SpectrumBuffers[s]->levels()[v] = -s - 0.01 * v;
            average.SpectrumBuffers[s]->ZwickerLoudness = 30.0 + s;
            for (int i = 0; i < 4; ++i)
                average.TimeSeriesBuffers[s]->timeSeries(-10.0 * s - i, 100 + i, i);
        }
        average.Count = 17;
        return average;
    }

    // Levels, loudness and series of every spectrum.
    static std::vector<double> content(const QMaAverageSpectrum& average)
    {
        // All levels, loudness values and series entries in one vector, so whole averages compare
        // at once.
        std::vector<double> all;
        for (int s = 0; s < average.SpectrumBuffers.count(); ++s) {
            const QMaSpectrumRecord* record = average.SpectrumBuffers[s];
            all.insert(all.end(), record->levels(), record->levels() + record->numberOfLevels());
            all.push_back(record->ZwickerLoudness);
            const QMaTimeSeries* series = average.TimeSeriesBuffers[s];
            for (int i = 0; i < series->numberOfTimeSteps(); ++i) {
                all.push_back(series->entries()[i].value);
                all.push_back(series->entries()[i].timeStep);
            }
        }
        return all;
    }

    std::string written(const QMaAverageSpectrum& average, const std::string& name)
    {
        const std::string path = temp(name);
        // Written under the file type "QMaAverageTest" at version 1, then closed at once.
        OsiStructuredFile out("QMaAverageTest", 1);
        EXPECT_TRUE(out.open(path.c_str(), true));
        EXPECT_TRUE(average.write(out));
        EXPECT_TRUE(out.close(true));
        return path;
    }

    static bool readBack(const std::string& path, QMaAverageSpectrum& average)
    {
        OsiStructuredFile in("QMaAverageTest", 1);
        // Opens for reading and reads one record.
        return in.open(path.c_str(), false) && average.read(in);
    }
};

TEST_F(AverageSpectrumRecordTest, RecordReadsBackWhole)
{
    const QMaAverageSpectrum original = sample();
    QMaAverageSpectrum copy(stereo_.get(), false, -200.0);
    ASSERT_TRUE(readBack(written(original, "average"), copy));
    // Levels, loudness and series all come back, and so do the peak flag and Count.
    EXPECT_EQ(content(copy), content(original));
    EXPECT_TRUE(copy.IsPeak);
    EXPECT_EQ(copy.Count, 17);
    // Spectrum 1's entries run from −10 to −13, so the largest is −10.
    EXPECT_EQ(copy.TimeSeriesBuffers[1]->largestValue(), -10.0);
}

TEST_F(AverageSpectrumRecordTest, VersionOneRecordHasNoCount)
{
    const QMaAverageSpectrum original = sample();
    const std::string path = temp("v1");
    {
        OsiStructuredFile out("QMaAverageTest", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        int64_t position = 0;
        // A version-1 record written by hand: the peak flag, four spectra and four series, with no
        // Count field.
        ASSERT_TRUE(out.beginClass("QMaAverageSpectrum", 1, position));
        const bool peak = true;
        out.stream().write(&peak, OsiFileStream::Boolean);
        for (int s = 0; s < 4; ++s)
            original.SpectrumBuffers[s]->write(out);
        for (int s = 0; s < 4; ++s)
            original.TimeSeriesBuffers[s]->write(out);
        ASSERT_TRUE(out.endBlock(position));
        ASSERT_TRUE(out.close(true));
    }
    QMaAverageSpectrum copy(stereo_.get(), false, -200.0);
    copy.Count = 5;
    ASSERT_TRUE(readBack(path, copy));
    // Reading it sets Count to 0, replacing the 5 set before.
    EXPECT_EQ(copy.Count, 0);
    EXPECT_EQ(content(copy), content(original));
}

// Records the average cannot take are refused, and the average stays as it
// was.
TEST_F(AverageSpectrumRecordTest, RefusesRecordsThatDoNotFit)
{
    // Written for 24 bands per octave: the same spectra, twice the bands.
    Ref<QMaAnalysisFramework> fine(new QMaAnalysisFramework(
        4, 2, qmafixture::layoutFor(2)->text, 44100.0, 13, 2048, 10.0, 24));
    // A record with a band count that differs from the stereo average's.
    const std::string otherBands = written(QMaAverageSpectrum(fine.get(), false, -7.0), "fine");
    // A mono record read into a stereo average.
    const std::string otherSpectra = written(QMaAverageSpectrum(mono_.get(), false, -7.0), "mono");

    const QMaAverageSpectrum original = sample();
    const std::string good = written(original, "good");
    const qmtest::Bytes bytes = qmtest::readBytes(good);
    // The Count field follows the record's name and version and the flag.
    const char name[] = "QMaAverageSpectrum";
    // Finds the record's name in the written bytes, so the patches can be placed.
    const auto at = std::search(bytes.begin(), bytes.end(), name, name + sizeof(name) - 1);
    ASSERT_NE(at, bytes.end());
    // sizeof(name) counts the name's 18 characters plus one byte. Then 4 bytes for the version and
    // 1 for the flag reach Count.
    const std::size_t countOffset = std::size_t(at - bytes.begin()) + sizeof(name) + 4 + 1;
    auto patched = [&](std::size_t offset, int32_t value, const char* file) {
        qmtest::Bytes copy = bytes;
        std::memcpy(copy.data() + offset, &value, 4);
        qmtest::writeBytes(temp(file), copy);
        return temp(file);
    };
    // Past Count's 4 bytes come the four spectra, each taken as bands + 3 doubles of 8 bytes
    // (levels, peak, RMS and loudness). The field there is patched as the first series' count.
    const std::size_t seriesCount = countOffset + 4 + std::size_t(4 * (bands_ + 3) * 8);
    // A negative Count, a count of 2^30, and a count of 5 where the series holds 4.
    const std::string negativeCount = patched(countOffset, -1, "negative");
    const std::string hugeSeries = patched(seriesCount, 1 << 30, "huge");
    const std::string longerSeries = patched(seriesCount, 5, "longer");
    qmtest::Bytes cut = bytes;
    // A record cut 40 bytes short.
    cut.resize(cut.size() - 40);
    qmtest::writeBytes(temp("cut"), cut);
    const std::string foreign = temp("foreign");
    {
        OsiStructuredFile out("QMaAverageTest", 1);
        ASSERT_TRUE(out.open(foreign.c_str(), true));
        int64_t position = 0;
        // An empty block of another class.
        ASSERT_TRUE(out.beginClass("QMaTimeSeriesGroup", 1, position));
        ASSERT_TRUE(out.endBlock(position));
        ASSERT_TRUE(out.close(true));
    }

    for (const std::string& path :
         {otherBands, otherSpectra, negativeCount, hugeSeries, longerSeries, temp("cut"), foreign}) {
        SCOPED_TRACE(path);
        // A fresh sample for each file, so any change a failed read makes would show.
        QMaAverageSpectrum target = sample();
        EXPECT_FALSE(readBack(path, target));
        // Each refused read leaves everything as it was, Count included.
        EXPECT_EQ(content(target), content(original));
        EXPECT_EQ(target.Count, 17);
    }
}

TEST_F(AverageSpectrumRecordTest, DumpNamesEveryRecordAndSeries)
{
    QMaAverageSpectrum average(mono_.get(), true, -1.0);
    average.reset(-1.0, 0.0, nullptr, 1);
    const std::string path = temp("dump.txt");
    {
        OsiFileStream out;
        ASSERT_TRUE(out.open(path.c_str(), "w"));
        int indent = 2;
        // dump takes the indent by reference and hands it back unchanged.
        average.dump(out, indent, "Peak");
        EXPECT_EQ(indent, 2);
        out.close();
    }
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    // The text opens with the class name and label, then a brace, then the IsPeak and Count lines
    // indented two more.
    EXPECT_EQ(text.rfind("  QMaAverageSpectrum Peak\n  {\n\n    IsPeak=1\n\n    Count=0\n", 0), 0u);
    // Every record and series is named with its index.
    EXPECT_NE(text.find("    QMaSpectrumRecord SpectrumBuffers[0]\n"), std::string::npos);
    EXPECT_NE(text.find("    QMaTimeSeries TimeSeriesBuffers[0]\n"), std::string::npos);
    // The closing brace at the starting indent ends the text.
    EXPECT_EQ(text.substr(text.size() - 4), "  }\n");
}

} // namespace
