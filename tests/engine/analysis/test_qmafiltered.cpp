// The filtered-spectrum calculation: realised filters of the plan segments
// (curves, loudness compensation, gains, air, dynamics) and the filtered
// spectra of the nodes; and filtered spectra built from a realisation file.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmatimeselection.h"

namespace {

using qmaplan::Ref;

constexpr int Bands = 5;
constexpr int Left = 0;
constexpr int Mid = 2;
constexpr int Side = 3;

// Every time step alike: band j at -30 + j dB, peak -10 dB, RMS -20 dB; so
// every segment's average is the same spectrum.
qmaplan::AnalysisFixture steadyAnalysis()
{
    qmaplan::AnalysisFixture fixture;
    fixture.level = [](int, int s, int v) {
        if (v == Bands)
            return -10.0;
        if (v == Bands + 1)
            return -20.0;
        return -30.0 + v + s;
    };
    return fixture;
}

class FilteredSpectrumTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(analysis_.open()); }

    QMaSubAnalysis* root() const { return analysis_.root(); }
    QMaSubAnalysis* child(std::size_t i) const { return root()->subAnalyses().at(i); }
    const QMaFilterPlanSpectrumFile* spectrumFile() const
    {
        return root()->filterPlan()->spectrumFile();
    }

    // Adds `level` dB to every band of every spectrum of a node's curve,
    // through the filter-change bracket.
    static void raiseCurve(QMaSubAnalysis* node, double level)
    {
        QMaAverageSpectrum* curve = node->beginFilterChange();
        for (int s = 0; s < curve->SpectrumBuffers.count(); ++s) {
            for (int j = 0; j < Bands; ++j)
                curve->SpectrumBuffers[s]->levels()[j] += level + 0.1 * j;
        }
        node->endFilterChange(FilterChanged);
    }

    // The loudness difference a filter adds for spectrum s (no mid pair).
    static double loudnessDifference(const QMaSubAnalysis* node, int s)
    {
        return node->averageSpectrum()->SpectrumBuffers[s]->ZwickerLoudness
               - node->filter()->SpectrumBuffers[s]->ZwickerLoudness;
    }
    static double curve(const QMaSubAnalysis* node, int s, int j)
    {
        return node->filter()->SpectrumBuffers[s]->levels()[j];
    }
    static double band(const QMaAverageSpectrum* spectrum, int s, int j)
    {
        return spectrum->SpectrumBuffers[s]->levels()[j];
    }

    qmaplan::SyntheticAnalysis analysis_{steadyAnalysis()};
};

TEST_F(FilteredSpectrumTest, AFlatRootRealisesAFlatFilterWhateverItsGain)
{
    ASSERT_TRUE(root()->timeSelection()->gain(3.0));
    root()->markAllAsDirty(AllChanged);
    root()->updateFilteredSpectrums(false);
    QMaFilterPlanSpectrumAccessor record(spectrumFile());
    ASSERT_TRUE(record.index(0));
    EXPECT_EQ(record.gain(), 0.0);
    EXPECT_EQ(record.changes(), AllChanged);
    for (int s = 0; s < 4; ++s) {
        for (int j = 0; j < Bands; ++j) {
            EXPECT_NEAR(band(record.filter(), s, j), 0.0, 1e-9);
            EXPECT_NEAR(band(root()->filteredAverageSpectrum(), s, j),
                        band(record.average(), s, j), 1e-9);
        }
    }
    EXPECT_EQ(root()->filteredAverageSpectrum()->Count, 1);
}

TEST_F(FilteredSpectrumTest, CombinedFiltersAddCurvesLoudnessAndGains)
{
    ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
    // The root itself with a child over [40, 100): plan segments [0, 40)
    // with the root's filter and [40, 100) with both (child 1 of the list).
    root()->flush();
    Ref<QMaSubAnalysis> made(new QMaSubAnalysis(root(), 40, 100));
    QMaSubAnalysis* node = made.get();
    root()->updateFilterPlan();
    ASSERT_EQ(root()->filterPlan()->filterSegmentByTimeStep().size(), 2u);
    raiseCurve(root(), 1.0);
    raiseCurve(node, 2.0);
    ASSERT_TRUE(node->timeSelection()->gain(1.5));
    ASSERT_TRUE(root()->timeSelection()->air(0.5));
    ASSERT_TRUE(node->timeSelection()->air(0.75));
    root()->markAllAsDirty(AllChanged);
    root()->updateFilteredSpectrums(true);

    QMaFilterPlanSpectrumAccessor record(spectrumFile());
    ASSERT_TRUE(record.index(1));
    EXPECT_EQ(record.gain(), 1.5);    // the child's; the root's is the outer gain
    EXPECT_EQ(record.air(), 0.75);    // both airs: 0.5 + 0.25
    const double dRoot = loudnessDifference(root(), Left);
    const double dChild = loudnessDifference(node, Left);
    const double w = 60.0 / 100.0;
    for (int j = 0; j < Bands; ++j) {
        SCOPED_TRACE(j);
        // The realised filter: both curves and both loudness differences.
        EXPECT_NEAR(band(record.filter(), Left, j),
                    curve(root(), Left, j) + dRoot + curve(node, Left, j) + dChild, 1e-9);
        // The child hears its own curve only.
        EXPECT_NEAR(band(node->filteredAverageSpectrum(), Left, j),
                    band(record.average(), Left, j) + curve(node, Left, j), 1e-9);
        // The root hears its curve, and on the child's segment the child's
        // curve, loudness difference and gain, weighted by time steps.
        EXPECT_NEAR(band(root()->filteredAverageSpectrum(), Left, j),
                    band(record.average(), Left, j) + curve(root(), Left, j)
                        + w * (curve(node, Left, j) + dChild + 1.5),
                    1e-9);
    }
    // A side spectrum takes its mid partner's curve and loudness too.
    const QMaAverageSpectrum* rootAverage = root()->averageSpectrum();
    const double dMidRoot = rootAverage->SpectrumBuffers[Mid]->ZwickerLoudness
                            - root()->filter()->SpectrumBuffers[Mid]->ZwickerLoudness;
    const double dMidChild = node->averageSpectrum()->SpectrumBuffers[Mid]->ZwickerLoudness
                             - node->filter()->SpectrumBuffers[Mid]->ZwickerLoudness;
    EXPECT_NEAR(band(record.filter(), Side, 2),
                curve(root(), Side, 2) + curve(root(), Mid, 2) + dMidRoot + curve(node, Side, 2)
                    + curve(node, Mid, 2) + dMidChild,
                1e-9);

    // The child's filter switched off: gone from the realised filter and
    // from what the root hears, but the child still hears its own curve.
    ASSERT_TRUE(node->timeSelection()->filterOn(false));
    root()->markAllAsDirty(AllChanged);
    root()->updateFilteredSpectrums(true);
    ASSERT_TRUE(record.index(1));
    for (int j = 0; j < Bands; ++j) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(band(record.filter(), Left, j), curve(root(), Left, j) + dRoot, 1e-9);
        EXPECT_NEAR(band(node->filteredAverageSpectrum(), Left, j),
                    band(record.average(), Left, j) + curve(node, Left, j), 1e-9);
        EXPECT_NEAR(band(root()->filteredAverageSpectrum(), Left, j),
                    band(record.average(), Left, j) + curve(root(), Left, j) + w * 1.5, 1e-9);
    }
}

TEST_F(FilteredSpectrumTest, DynamicsEnterTheRealisedSeriesOnlyWhereTheCurveActs)
{
    ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
    raiseCurve(child(1), 2.0);
    QMaFilterPlanSpectrumAccessor record(spectrumFile());
    auto seriesOf = [&](int index) {
        EXPECT_TRUE(record.index(index));
        std::vector<double> values;
        const QMaTimeSeries* series = record.filter()->TimeSeriesBuffers[Left];
        for (int k = 0; k < series->numberOfTimeSteps(); ++k)
            values.push_back(series->entries()[k].value);
        return values;
    };
    // Identity curves everywhere: no gain at any time step.
    for (double value : seriesOf(1))
        EXPECT_EQ(value, 0.0);
    EXPECT_EQ(seriesOf(1).size(), 60u);

    // A curve that lifts everything below -10 dB by 3 dB.
    QMsDynamicRangeCharacteristic* dynamics = child(1)->timeSelection()->dynamicRangeCharacteristic();
    QMsDynamicRangeControlPt point;
    ASSERT_TRUE(dynamics->newPt(point, -10.0, -10.0, 0.0));
    QMsDynamicRangeControlPt lowest{-200.0, -200.0, 0.0};
    ASSERT_TRUE(dynamics->changePt(lowest, -200.0, -197.0, 0.0));
    child(1)->doFilterChange(DynamicsChanged);
    for (double value : seriesOf(1))
        EXPECT_GT(value, 0.0);
    for (double value : seriesOf(0))
        EXPECT_EQ(value, 0.0);
}

TEST_F(FilteredSpectrumTest, ComplexSelectionsAreNotSmoothedOverTime)
{
    ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
    const int id = root()->createComplexSelection("mid", 100.0, -200.0, 3000.0, -200.0);
    QMaSubAnalysis* complex = root()->findSubAnalysis(id);
    ASSERT_NE(complex, nullptr);
    ASSERT_EQ(complex->timeCount(), 100);
    raiseCurve(complex, 4.0);
    raiseCurve(child(1), 4.0);
    root()->markAllAsDirty(AllChanged);
    root()->updateFilteredSpectrums(true);
    // Filtered minus analysed level per time step: for the complex
    // selection constant within each plan segment ([0, 40) and [40, 100)),
    // for the plain one a smoothed transition.
    auto changes = [](const QMaSubAnalysis* node) {
        const QMaTimeSeries* analysed = node->averageSpectrum()->TimeSeriesBuffers[Mid];
        const QMaTimeSeries* filtered = node->filteredAverageSpectrum()->TimeSeriesBuffers[Mid];
        std::vector<double> values;
        for (int k = 0; k < filtered->numberOfTimeSteps(); ++k)
            values.push_back(filtered->entries()[k].value - analysed->entries()[k].value);
        return values;
    };
    const std::vector<double> direct = changes(complex);
    ASSERT_EQ(direct.size(), 100u);
    EXPECT_NE(direct[40], 0.0);
    for (std::size_t k = 0; k < direct.size(); ++k)
        EXPECT_NEAR(direct[k], direct[k < 40 ? 0 : 40], 1e-12) << k;
    const std::vector<double> smoothed = changes(child(1));
    ASSERT_EQ(smoothed.size(), 60u);
    EXPECT_GT(std::fabs(smoothed.front() - smoothed[30]), 1e-3);
}

TEST_F(FilteredSpectrumTest, PlanFiltersWithoutANodeArePassedOver)
{
    raiseCurve(root(), 1.0);
    // A plan read from a filter file that names a filter 99 the tree lacks.
    Ref<QMaFilterPlan> foreign(new QMaFilterPlan(nullptr));
    foreign->beginUpdate();
    foreign->addTransition(0, 0, true);
    foreign->addTransition(99, 0, true);
    foreign->addTransition(0, 100, false);
    foreign->addTransition(99, 100, false);
    foreign->endUpdate();
    const std::string path = analysis_.path("foreign.rec");
    {
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        ASSERT_TRUE(foreign->write(out, true, nullptr));
        ASSERT_TRUE(out.close(true));
    }
    OsiStructuredFile in("Records", 1);
    ASSERT_TRUE(in.open(path.c_str(), false));
    ASSERT_TRUE(root()->filterPlan()->read(in, true, nullptr));
    const QMaFilterCombination& combination = root()->filterPlan()->filterCombinationById().at(0);
    ASSERT_EQ(combination.FilterIds.count(99), 1u);
    root()->filterPlan()->checkSpectrumFile();
    root()->markAllAsDirty(AllChanged);
    root()->updateFilteredSpectrums(false);

    QMaFilterPlanSpectrumAccessor record(spectrumFile());
    ASSERT_TRUE(record.index(0));
    for (int j = 0; j < Bands; ++j)
        EXPECT_NEAR(band(record.filter(), Left, j),
                    curve(root(), Left, j) + loudnessDifference(root(), Left), 1e-9);
}

TEST_F(FilteredSpectrumTest, RealisationFilesGiveTheFilteredSpectraOfARange)
{
    ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
    raiseCurve(child(1), 2.0);
    ASSERT_TRUE(root()->timeSelection()->gain(3.0));
    const QMaFilterRealisationFile* realisation = analysis_.document()->realisationFile();
    ASSERT_EQ(realisation->outerGain(), 3.0);
    const QMaSpectrumByTimeStep* pass = analysis_.document()->firstPass();
    auto summary = [&](QMaTimeSegment segment, bool withoutOuterGain) {
        Ref<QMaSubAnalysis> node(
            new QMaSubAnalysis(analysis_.document(), root()->analysisFramework(), true));
        node->calculateFilteredSpectrums(pass, realisation, segment, withoutOuterGain);
        EXPECT_EQ(node->filterPlan(), nullptr);
        EXPECT_EQ(node->PendingChanges, 0);
        EXPECT_EQ(node->timeSelection()->timeSegments().size(), 1u);
        return node;
    };
    Ref<QMaSubAnalysis> plainGain = summary({0, 100}, true);
    Ref<QMaSubAnalysis> outerGain = summary({0, 100}, false);
    EXPECT_EQ(plainGain->averageSpectrum()->Count, 100);
    for (int j = 0; j < Bands; ++j)
        EXPECT_NEAR(band(outerGain->averageSpectrum(), Left, j),
                    band(plainGain->averageSpectrum(), Left, j) + 3.0, 1e-9);
    EXPECT_NEAR(band(outerGain->filteredAverageSpectrum(), Left, 0),
                band(outerGain->averageSpectrum(), Left, 0), 1e-12);
    // Only entries that start inside the range count, each over its whole
    // time segment.
    EXPECT_EQ(summary({30, 100}, true)->averageSpectrum()->Count, 60);
    EXPECT_EQ(summary({50, 100}, true)->averageSpectrum()->Count, 0);
    // Without a realisation file nothing happens.
    Ref<QMaSubAnalysis> untouched(
        new QMaSubAnalysis(analysis_.document(), root()->analysisFramework(), true));
    untouched->calculateFilteredSpectrums(pass, nullptr, {0, 100}, true);
    EXPECT_EQ(untouched->PendingChanges, AllChanged);
}

} // namespace
