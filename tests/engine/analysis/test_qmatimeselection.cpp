// Time selections: segments and their limits, gain and air as shares of the
// value in force, new filters, complex selections from criteria, level
// statistics, and the record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmaselection.h"
#include "qmatimeselection.h"

namespace {

using qmaplan::Ref;
using Segments = std::vector<QMaTimeSegment>;

// The synthetic layout has 5 bands (centres 139, 277, 554, 1109 and
// 2217 Hz), then the peak and the RMS level.
constexpr int Bands = 5;
// These are the value indices after the bands: 5 is the peak level and 6 the RMS level, as the
// level callbacks use them.
constexpr int Peak = Bands;
constexpr int Rms = Bands + 1;

// Builds a selection with no parent from the given segments.
Ref<QMaTimeSelection> plain(const Segments& segments)
{
    return Ref<QMaTimeSelection>(new QMaTimeSelection(nullptr, segments));
}

void expectSegments(const QMaTimeSelection& selection, const Segments& expected)
{
    // The size check is fatal, so the helper returns before indexing either vector when the counts
    // differ.
    ASSERT_EQ(selection.timeSegments().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(selection.timeSegments()[i].BeginTime, expected[i].BeginTime) << i;
        EXPECT_EQ(selection.timeSegments()[i].EndTime, expected[i].EndTime) << i;
    }
}

TEST(TimeSelectionTest, SegmentsAreOrderedAndDescribedByTheirLimits)
{
    // Segments given out of order are stored sorted by their begin.
    Ref<QMaTimeSelection> selection = plain({{500, 600}, {100, 200}});
    expectSegments(*selection, {{100, 200}, {500, 600}});
    EXPECT_EQ(selection->beginTimeLimit(), 100);
    EXPECT_EQ(selection->endTimeLimit(), 600);
    // 100 steps in each segment give 200. The limits are the first begin and the last end.
    EXPECT_EQ(selection->timeCount(), 200);
    struct Case {
        int step;
        bool single;
        bool contained;
    };
    // Ends are exclusive, so 200 and 600 are outside, and 350 falls in the gap. With the
    // single-segment flag even 150 is refused, because the selection has two segments.
    for (const Case c : {Case{200, false, false}, Case{199, false, true}, Case{150, true, false},
                         Case{100, false, true}, Case{600, false, false}, Case{99, false, false},
                         Case{350, false, false}}) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(selection->contains(c.step, c.single), c.contained);
    }
    Ref<QMaTimeSelection> empty = plain({});
    EXPECT_EQ(empty->timeCount(), 0);
    // An empty selection has no steps and an end limit of 0.
    EXPECT_EQ(empty->endTimeLimit(), 0);
    EXPECT_FALSE(empty->contains(0, false));

    // The single-segment edit refuses empty ranges and several segments.
    EXPECT_FALSE(selection->updateTimeSegment(0, 10));
    Ref<QMaTimeSelection> one = plain({{0, 1000}});
    // Empty and reversed ranges are refused. [10, 20) replaces the whole range and counts 10
    // steps.
    EXPECT_FALSE(one->updateTimeSegment(10, 10));
    EXPECT_FALSE(one->updateTimeSegment(20, 10));
    EXPECT_TRUE(one->updateTimeSegment(10, 20));
    expectSegments(*one, {{10, 20}});
    EXPECT_EQ(one->timeCount(), 10);
}

TEST(TimeSelectionTest, ExtentChangesCutAndStretch)
{
    struct Case {
        const char* title;
        Segments before;
        int timeSteps;
        bool last;
        bool result;
        Segments after;
    };
    // The "last" flag says whether the selection ends with the analysis, and only then is it
    // stretched to a longer extent. A segment that begins beyond the new end refuses the cut and
    // keeps its range. With several segments, the one crossing 550 is cut to [500, 550) and the
    // one after it is dropped.
    const Case cases[] = {
        {"cut", {{0, 1000}}, 800, false, true, {{0, 800}}},
        {"not stretched", {{0, 1000}}, 1200, false, true, {{0, 1000}}},
        {"stretched as the last", {{0, 1000}}, 1200, true, true, {{0, 1200}}},
        {"beyond the end", {{900, 1000}}, 800, true, false, {{900, 1000}}},
        {"several cut, later ones dropped",
         {{100, 200}, {500, 600}, {700, 800}},
         550,
         true,
         true,
         {{100, 200}, {500, 550}}},
        {"no segments", {}, 500, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Ref<QMaTimeSelection> selection = plain(c.before);
        EXPECT_EQ(selection->updateTimeExtent(c.timeSteps, c.last), c.result);
        expectSegments(*selection, c.after);
    }
}

TEST(TimeSelectionTest, ExcludeTakesOutTheOtherSelectionsTimeSteps)
{
    // Worked out, [0, 100) minus [10, 20), [50, 60) and the start of [90, 210) leaves [0, 10),
    // [20, 50) and [60, 90). [200, 300) minus the end of [90, 210) and [290, 300) leaves [210,
    // 290). The total is 10 + 30 + 30 + 80 = 150 steps.
    Ref<QMaTimeSelection> selection = plain({{0, 100}, {200, 300}});
    Ref<QMaTimeSelection> other = plain({{10, 20}, {50, 60}, {90, 210}, {290, 300}});
    selection->exclude(other.get());
    expectSegments(*selection, {{0, 10}, {20, 50}, {60, 90}, {210, 290}});
    EXPECT_EQ(selection->timeCount(), 10 + 30 + 30 + 80);
    // Excluding nothing keeps all four segments.
    selection->exclude(nullptr);
    EXPECT_EQ(selection->timeSegments().size(), 4u);
}

// Synthetic analyses: a root of 100 time steps split at 40.
class TimeSelectionTreeTest : public ::testing::Test {
protected:
    void open(const qmaplan::AnalysisFixture& fixture = qmaplan::AnalysisFixture())
    {
        // Each call replaces the analysis, so a test may reopen it with another fixture. The split
        // at 40 gives the children [0, 40) and [40, 100).
        analysis_.reset(new qmaplan::SyntheticAnalysis(fixture));
        ASSERT_TRUE(analysis_->open());
        ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
        ASSERT_EQ(root()->subAnalyses().size(), 2u);
    }

    QMaSubAnalysis* root() const { return analysis_->root(); }
    QMaSubAnalysis* child(int i) const { return root()->subAnalyses().at(std::size_t(i)); }
    const QMaFilterPlanSpectrumFile* spectrumFile() const
    {
        return root()->filterPlan()->spectrumFile();
    }
    // Gives one revision per record of the plan's spectrum file, or -1 where a record cannot be
    // reached. A test can then see which plan segments were recalculated: record 1 belongs to
    // child(1), [40, 100).
    std::vector<int> revisions() const
    {
        std::vector<int> result;
        QMaFilterPlanSpectrumAccessor accessor(spectrumFile());
        for (int i = 0; i < spectrumFile()->numberOfIndices(); ++i)
            result.push_back(accessor.index(i) ? accessor.revision() : -1);
        return result;
    }

    std::unique_ptr<qmaplan::SyntheticAnalysis> analysis_;
};

TEST_F(TimeSelectionTreeTest, GainAndAirAreStoredAsSharesOfTheValueInForce)
{
    open();
    QMaTimeSelection* top = root()->timeSelection();
    QMaTimeSelection* selection = child(1)->timeSelection();
    const std::vector<int> before = revisions();

    // The root's gain is the outer gain: into both files, no recalculation.
    ASSERT_TRUE(top->gain(3.0));
    EXPECT_EQ(spectrumFile()->outerGain(), 3.0);
    EXPECT_EQ(analysis_->document()->realisationFile()->outerGain(), 3.0);
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(root()->PendingChanges, 0);

    // Gains are requested as the total in force, so 5 with the root at 3 is stored as 2. Asking
    // for 5 again changes nothing and returns false, and the child's record is revised once.
    EXPECT_TRUE(selection->gain(5.0));
    EXPECT_EQ(selection->Gain, 2.0);
    EXPECT_FALSE(selection->gain(5.0));
    EXPECT_EQ(revisions()[1], before[1] + 1);
    double air = 0.0;
    double gain = 0.0;
    // Adds the parent's gain, 3, and its air, 0 here, to the outputs. The root has no parent and
    // returns false.
    EXPECT_TRUE(selection->addParentParameters(air, gain));
    EXPECT_EQ(gain, 3.0);
    EXPECT_FALSE(top->addParentParameters(air, gain));

    ASSERT_TRUE(top->air(0.5));
    // Air works the same way: 0.75 in force with 0.5 at the root is stored as 0.25.
    EXPECT_TRUE(selection->air(0.75));
    EXPECT_EQ(selection->Air, 0.25);
    QMaFilterPlanSpectrumAccessor record(spectrumFile());
    ASSERT_TRUE(record.index(1));
    EXPECT_EQ(record.gain(), 2.0);     // the root's gain is not in a record
    // The record's air, by contrast, is the total in force: 0.5 + 0.25.
    EXPECT_EQ(record.air(), 0.75);

    // A switch at the root only changes the switch.
    analysis_->document()->modified(false);
    const std::vector<int> unchanged = revisions();
    // The first call turns the switch off and returns true. The second finds it already off.
    EXPECT_TRUE(top->airOn(false));
    EXPECT_FALSE(top->airOn(false));
    EXPECT_FALSE(analysis_->document()->modified());
    EXPECT_EQ(revisions(), unchanged);
    // Below it the switch recalculates.
    EXPECT_TRUE(selection->filterOn(false));
    EXPECT_EQ(revisions()[1], unchanged[1] + 1);
    EXPECT_TRUE(analysis_->document()->modified());
}

TEST_F(TimeSelectionTreeTest, NewFilterResetsTheSettingsAndRecalculatesOnce)
{
    open();
    // The root has gain 4 and air 0.5, so the child's gain of 1 in force is stored as 1 - 4 = -3.
    ASSERT_TRUE(root()->timeSelection()->gain(4.0));
    ASSERT_TRUE(root()->timeSelection()->air(0.5));
    QMaTimeSelection* selection = child(1)->timeSelection();
    ASSERT_TRUE(selection->gain(1.0));
    QMsDynamicRangeControlPt point;
    ASSERT_TRUE(selection->dynamicRangeCharacteristic()->newPt(point, -30.0, -20.0, 0.0));
    // The curve is edited between beginFilterChange and endFilterChange, which must be paired. The
    // depth counter checked at the end returns to 0.
    QMaAverageSpectrum* curve = child(1)->beginFilterChange();
    for (int s = 0; s < curve->SpectrumBuffers.count(); ++s)
        curve->SpectrumBuffers[s]->levels()[2] = 6.0;
    child(1)->endFilterChange(FilterChanged);
    const std::vector<int> before = revisions();

    // The reset sets the totals in force back to 0, so the stored shares become minus the root's
    // values: -4 and -0.5.
    selection->newFilter(false, false, nullptr, nullptr);
    EXPECT_EQ(selection->Gain, -4.0);
    EXPECT_EQ(selection->Air, -0.5);
    for (int s = 0; s < curve->SpectrumBuffers.count(); ++s) {
        // Every band is back at 0, and each series holds 60 entries, one per step of [40, 100).
        for (int j = 0; j < Bands; ++j)
            EXPECT_EQ(curve->SpectrumBuffers[s]->levels()[j], 0.0);
        EXPECT_EQ(curve->TimeSeriesBuffers[s]->numberOfTimeSteps(), 60);
    }
    // The added point is gone, leaving two points, as in a fresh characteristic.
    EXPECT_EQ(selection->dynamicRangeCharacteristic()->points().size(), 2u);
    // One recalculation of the one plan segment the child covers.
    EXPECT_EQ(revisions()[0], before[0]);
    EXPECT_EQ(revisions()[1], before[1] + 1);
    EXPECT_EQ(selection->FilterChangeDepth, 0);
}

// Spectrum "mid" (index 2) is loud in band `loudBand` at the loud steps.
qmaplan::AnalysisFixture loudAt(const std::set<int>& steps, int loudBand)
{
    qmaplan::AnalysisFixture fixture;
    // The fixture has 20 steps. Quiet levels rise from -50 dB by 0.1 dB per step, reaching at most
    // -48.1 dB, far below the -20 dB line.
    fixture.timeSteps = 20;
    fixture.level = [steps, loudBand](int t, int s, int v) {
        if (s == 2 && v == loudBand && steps.count(t))
            return -10.0;
        return -50.0 + 0.1 * t;
    };
    return fixture;
}

TEST_F(TimeSelectionTreeTest, ComplexSelectionsCoverTheRunsOfMatchingTimeSteps)
{
    struct Case {
        const char* title;
        int loudBand;
        int spectrum;
        double beginFrequency;
        double endFrequency;
        bool result;
        Segments segments;
    };
    // Loud steps 3, 4, 5, 9, 11 and 12 form the runs [3, 6), [9, 10) and [11, 13). Band centres
    // 554 and 1109 Hz lie between 200 and 1200 Hz, none lie between 600 and 1000 Hz, and band 4 at
    // 2217 Hz lies above. Frequencies that are both above the top band take every band, so band 0
    // is found. Spectrum 1 is never loud, and spectrum 4, the only case returning false, is not in
    // the framework.
    const Case cases[] = {
        {"runs of matching steps", 2, 2, 200.0, 1200.0, true, {{3, 6}, {9, 10}, {11, 13}}},
        {"a line no band reaches", 4, 2, 200.0, 1200.0, true, {}},
        {"both frequencies above the top band: every band", 0, 2, 5000.0, 6000.0, true,
         {{3, 6}, {9, 10}, {11, 13}}},
        {"no band centre between the frequencies", 2, 2, 600.0, 1000.0, true, {}},
        {"another spectrum", 2, 1, 200.0, 1200.0, true, {}},
        {"a spectrum the framework lacks", 2, 4, 200.0, 1200.0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        analysis_.reset(new qmaplan::SyntheticAnalysis(loudAt({3, 4, 5, 9, 11, 12}, c.loudBand)));
        ASSERT_TRUE(analysis_->open());
        // The arguments are the spectrum index, the begin and end frequency, then the levels at
        // both ends of the line, here a flat -20 dB.
        const QMaSelectionCriteria criteria(c.spectrum, c.beginFrequency, c.endFrequency, -20.0,
                                            -20.0);
        Ref<QMaTimeSelection> selection(new QMaTimeSelection(root()));
        EXPECT_EQ(selection->initialiseTimeSegment(criteria, analysis_->document()), c.result);
        expectSegments(*selection, c.segments);
        // The selection counts as complex even when it holds no segment or the spectrum is
        // missing.
        EXPECT_TRUE(selection->isComplex());
        // Complex selections take no gain or air.
        EXPECT_FALSE(selection->gain(3.0));
        EXPECT_FALSE(selection->air(1.0));
        // The filter switch is still accepted.
        EXPECT_TRUE(selection->filterOn(false));
    }
    // Without the analysis's second pass nothing is found.
    Ref<QMaTimeSelection> selection(new QMaTimeSelection(root()));
    EXPECT_FALSE(selection->initialiseTimeSegment(QMaSelectionCriteria(2, 200, 1200, -20, -20),
                                                  nullptr));
}

TEST_F(TimeSelectionTreeTest, LevelsAreAveragedAfterThePeakLimiter)
{
    // RMS -20 dB throughout; the peak is -10 dB, or +3 dB from step 40 on.
    qmaplan::AnalysisFixture fixture;
    // The default fixture has 100 steps, and every band is at -30 dB.
    fixture.level = [](int t, int, int v) {
        if (v == Peak)
            return t < 40 ? -10.0 : 3.0;
        return v == Rms ? -20.0 : -30.0;
    };
    open(fixture);
    const QMaTimeSelection* quiet = child(0)->timeSelection();
    const QMaTimeSelection* loud = child(1)->timeSelection();
    double level = 1.0;
    double filtered = 1.0;
    // With no peak above the ceiling, the average level is the RMS level, -20 dB.
    quiet->calculateAverageLevels(level, filtered, 0.0, "mid");
    EXPECT_NEAR(level, -20.0, 1e-9);
    // A peak above the ceiling is held there at every step: the levels
    // drop by the same amount. The series keep the peak clipped at 0 dB.
    loud->calculateAverageLevels(level, filtered, 0.0, "mid");
    // A peak of 3 dB held at the ceiling C lowers every level by 3 - C. The RMS level of -20 dB
    // therefore becomes -20 - (3 - C) = -23 + C.
    const double held = QMaTimeSelection::LimiterCeiling_dB - 0.0;
    EXPECT_NEAR(level, -23.0 + held, 1e-9);
    // A threshold above every level includes nothing.
    quiet->calculateAverageLevels(level, filtered, 50.0, "mid");
    EXPECT_EQ(level, -200.0);
    // Unknown names leave the outputs alone.
    level = 7.0;
    // The test expects an unknown spectrum name to leave the level at 0, while a null name leaves
    // it untouched at 7.
    quiet->calculateAverageLevels(level, filtered, 0.0, "nothing");
    EXPECT_EQ(level, 0.0);
    level = 7.0;
    quiet->calculateAverageLevels(level, filtered, 0.0, nullptr);
    EXPECT_EQ(level, 7.0);

    QMaHistogram levels;
    QMaHistogram peaks;
    // The bins are 1 dB wide, with bin = level + 90, as -20 dB in bin 70 and -10 dB in bin 80
    // show. Each bin holds a share of the steps, so 1.0 means every step.
    quiet->calculateHistograms(&levels, &peaks, "mid", false);
    // The quiet child covers 40 steps.
    EXPECT_EQ(levels.ValueCount, 40);
    EXPECT_DOUBLE_EQ(levels.Bins[70], 1.0);   // -20 dB
    EXPECT_DOUBLE_EQ(peaks.Bins[80], 1.0);    // -10 dB
    QMaHistogram loudLevels;
    QMaHistogram loudPeaks;
    loud->calculateHistograms(&loudLevels, &loudPeaks, "mid", false);
    // All 60 steps of the loud child land in one bin.
    EXPECT_EQ(loudPeaks.ValueCount, 60);
    EXPECT_DOUBLE_EQ(loudPeaks.Bins[89], 1.0);   // held just below 0 dB
}

TEST_F(TimeSelectionTreeTest, RecordsRoundTripAndRefuseWhatTheyCannotHold)
{
    open();
    QMaTimeSelection* source = child(1)->timeSelection();
    // With the root's gain at 0, the stored share is 2.
    ASSERT_TRUE(source->gain(2.0));
    ASSERT_TRUE(source->compressorOn(false));
    const std::string path = analysis_->path("selection.rec");
    int64_t contentStart = 0;
    {
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        contentStart = out.stream().tell();
        ASSERT_TRUE(source->write(out));
        ASSERT_TRUE(out.close(true));
    }
    // The written bytes are kept so that each alteration below starts from the same record.
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    // Opens the file again on each call, so every read sees the bytes currently on disk.
    auto readInto = [&](QMaTimeSelection& target) {
        OsiStructuredFile in("Records", 1);
        return in.open(path.c_str(), false) && target.read(in);
    };

    // A selection whose curve holds series of another length gets them
    // rebuilt: one zero entry per selected time step.
    Ref<QMaTimeSelection> target(new QMaTimeSelection(child(0)));
    // The target's curve holds 100-step series, a length that fits neither record read into it.
    target->filter()->reset(0.0, 0.0, nullptr, 100);
    {
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(analysis_->path("short.rec").c_str(), true));
        Ref<QMaTimeSelection> shorter(new QMaTimeSelection(child(0)));
        // Two segments of 40 steps each give 80 steps in all, with a gap from 40 to 60.
        ASSERT_TRUE(shorter->initialise(child(0), Segments{{0, 40}, {60, 100}}));
        shorter->filter()->reset(0.0, 0.0, nullptr, 100);
        ASSERT_TRUE(shorter->write(out));
        ASSERT_TRUE(out.close(true));
        OsiStructuredFile in("Records", 1);
        ASSERT_TRUE(in.open(analysis_->path("short.rec").c_str(), false));
        ASSERT_TRUE(target->read(in));
        const QMaTimeSeries* series = target->filter()->TimeSeriesBuffers[0];
        ASSERT_EQ(series->numberOfTimeSteps(), 80);
        // Entries follow the selected steps: entry 39 is step 39, and entry 40 jumps over the gap
        // to step 60. The new entries are zero.
        EXPECT_EQ(series->entries()[39].timeStep, 39);
        EXPECT_EQ(series->entries()[40].timeStep, 60);
        EXPECT_EQ(series->entries()[79].value, 0.0);
    }
    // The first record replaces the target's segments and settings with those of [40, 100).
    ASSERT_TRUE(readInto(*target));
    expectSegments(*target, {{40, 100}});
    EXPECT_EQ(target->Gain, 2.0);
    EXPECT_FALSE(target->CompressorOn);

    // Air (8), Gain (8), three switches, then the segment count.
    const int64_t fields = contentStart + 8 + 4 + int64_t(std::strlen("QMaTimeSelection")) + 1 + 4;
    // The 4-byte segment count lies past Air and Gain, 8 bytes each, and the three one-byte
    // switches.
    const int64_t count = fields + 16 + 3;
    struct Alteration {
        const char* title;
        int32_t value;
    };
    // Both counts are refused, and the target's segment is left as it was.
    for (const Alteration& alteration : {Alteration{"huge segment count", 0x7fffffff},
                                         Alteration{"negative segment count", -1}}) {
        SCOPED_TRACE(alteration.title);
        qmtest::Bytes altered = bytes;
        std::memcpy(altered.data() + count, &alteration.value, sizeof alteration.value);
        qmtest::writeBytes(path, altered);
        EXPECT_FALSE(readInto(*target));
        expectSegments(*target, {{40, 100}});
    }
    // Segments that are reversed, or reach before the analysis or past its
    // 100 time steps by more than a filter of an older state of the file
    // may (5 %), are refused before they size anything; up to that margin
    // they are taken.
    const struct {
        Segments segments;
        bool accepted;
    } stored[] = {
        {{{70, 50}}, false},
        {{{0, 0x7fffffff}}, false},
        {{{0, 100000}}, false},
        {{{-5, 10}}, false},
        {{{0, 106}}, false},
        {{{0, 60}, {40, 100}}, false},
        {{{0, 105}}, true},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(testing::Message() << c.segments.front().BeginTime << ".."
                                        << c.segments.back().EndTime);
        Ref<QMaTimeSelection> written(new QMaTimeSelection(child(0)));
        ASSERT_TRUE(written->initialise(child(0), c.segments));
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        ASSERT_TRUE(written->write(out));
        ASSERT_TRUE(out.close(true));
        Ref<QMaTimeSelection> read(new QMaTimeSelection(child(0)));
        // The reader starts from [40, 100), so a refusal shows as an unchanged selection.
        ASSERT_TRUE(read->initialise(child(0), Segments{{40, 100}}));
        EXPECT_EQ(readInto(*read), c.accepted);
        if (!c.accepted)
            expectSegments(*read, {{40, 100}});
    }

    // A complex selection's record never carries gain or air.
    Ref<QMaTimeSelection> complex(new QMaTimeSelection(root()));
    // Every step passes a line at -200 dB, giving one segment that covers all 100 steps.
    complex->initialiseTimeSegment(QMaSelectionCriteria(2, 200, 1200, -200, -200),
                                   analysis_->document());
    // These are set directly, because gain() and air() refuse complex selections, to show that the
    // record drops them anyway.
    complex->Gain = 5.0;
    complex->Air = 1.0;
    {
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        ASSERT_TRUE(complex->write(out));
        ASSERT_TRUE(out.close(true));
    }
    ASSERT_TRUE(readInto(*target));
    EXPECT_TRUE(target->isComplex());
    EXPECT_EQ(target->Gain, 0.0);
    EXPECT_EQ(target->Air, 0.0);
    EXPECT_EQ(target->timeCount(), 100);
}

TEST_F(TimeSelectionTreeTest, DumpListsTheSegments)
{
    open();
    const std::string path = analysis_->path("dump.txt");
    {
        OsiFileStream out;
        ASSERT_TRUE(out.open(path.c_str(), "w"));
        int indent = 0;
        // The indent is passed by reference, and the dump restores it before returning.
        child(0)->timeSelection()->dump(out, indent, "TimeSelection");
        EXPECT_EQ(indent, 0);
    }
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    // rfind from position 0 can match only at the start, so this checks the dump's first lines as
    // a prefix, with two spaces of indent per level.
    EXPECT_EQ(text.rfind("QMaTimeSelection TimeSelection\n{\n  Air=0\n  Gain=0\n  AirOn=1\n"
                         "  FilterOn=1\n  CompressorOn=1\n  TimeSegments=1\n  QMaAverageSpectrum Filter\n",
                         0),
              0u);
    // The single segment of child(0) is written as {0,40} in its own block, before the dynamics
    // characteristic.
    EXPECT_NE(text.find("\n  TimeSegmentData\n  {\n    [{0,40},\n     ]\n  }\n\n"
                        "  QMsDynamicRangeCharacteristic DynamicRangeCharacteristic\n"),
              std::string::npos);
    // The dump closes with the selection's brace.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

} // namespace
