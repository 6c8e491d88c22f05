/*
 * Unit tests for the spectrum and time-series records and for QMaCommonFramework, which shares a
 * counted analysis framework with the buffers it builds. Most tests build a four-spectrum stereo
 * framework, then check reference counts, layout comparisons, buffer lookup by name, loudness
 * recomputation, spline smoothing, file round trips and text dumps. The SpectrumFile fixture
 * writes each document to a per-process temporary file and deletes it afterwards. Several tests
 * damage written files by hand to check that reads of truncated or malformed data fail and leave
 * the target record unchanged.
 */
#include "qmarecords.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cofile.h"
#include "cospline.h"
#include "costructuredfile.h"
#include "qmtestref.h"

namespace {

// Four spectra: two plain channels, then mid and side entries that each name left and right as
// their sources, so index 2 is mid and index 3 is side.
const char* const StereoLayout = "left#c,right#c,mid#m#left#right,side#s#left#right";
// Ten spectra in six plain channels plus two mid/side pairs; the compatibility and
// framework-change tests use it only to get a different channel layout.
const char* const SurroundLayout =
    "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,rear right#c,"
    "rear mid#m#rear left#rear right,rear side#s#rear left#rear right,centre#c,sub#c";

// A new framework starts with one reference, which the caller's Ref takes over; the defaults give
// the 133-band layout that most tests index into.
QMaAnalysisFramework* stereo(double rate = 44100.0, int step = 1024, int bandsPerOctave = 12)
{
    return new QMaAnalysisFramework(4, 2, StereoLayout, rate, 13, step, 10.0, bandsPerOctave);
}

using qmtest::Ref;

// Returns the whole file as bytes, or an empty string if it cannot be opened, so a missing file
// compares unequal to any expected dump.
std::string readAll(const std::string& path)
{
    std::string bytes;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            bytes.append(buffer, got);
        std::fclose(in);
    }
    return bytes;
}

// Gives each test two scratch paths and removes both at teardown, whether or not the test created
// them.
class SpectrumFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::remove(path.c_str());
        std::remove(otherPath.c_str());
    }

    // The body callback writes records between open and close; a failed ASSERT here returns from
    // this helper only, so the calling test keeps running.
    template <class Body>
    void writeDocument(const std::string& at, Body body)
    {
        OsiStructuredFile file("QMaSpectrumTest", 1);
        ASSERT_TRUE(file.open(at.c_str(), true));
        body(file);
        ASSERT_TRUE(file.close(true));
    }

    // Opens the document for reading into `file`.
    bool openDocument(OsiStructuredFile& file) { return file.open(path.c_str(), false); }

    // The process id in the name keeps test binaries that run at the same time from sharing a
    // file.
    std::string path =
        ::testing::TempDir() + "qmarecords_" + std::to_string(::getpid()) + ".tst";
    std::string otherPath =
        ::testing::TempDir() + "qmarecords_" + std::to_string(::getpid()) + "_2.tst";
};

} // namespace

// ---- QMaCommonFramework ----

TEST(QMaCommonFramework, HoldsACountedReferenceOnItsFramework)
{
    // Each Ref holds one reference, so every count below is one plus the holders made in this
    // test.
    Ref<QMaAnalysisFramework> a(stereo());
    Ref<QMaAnalysisFramework> b(stereo(48000.0));
    {
        QMaCommonFramework holder(a.get());
        EXPECT_EQ(a->referenceCount(), 2);
        // The copy takes its own reference on the same framework, while the holder object itself
        // is counted separately and starts at one.
        QMaCommonFramework copy(holder);
        EXPECT_EQ(copy.referenceCount(), 1);
        EXPECT_EQ(a->referenceCount(), 3);
        // Switching frameworks releases the old one and retains the new one; setting the same
        // framework again leaves the count as it was.
        holder.analysisFramework(b.get());
        EXPECT_EQ(a->referenceCount(), 2);
        EXPECT_EQ(b->referenceCount(), 2);
        holder.analysisFramework(b.get());
        EXPECT_EQ(b->referenceCount(), 2);
        holder.analysisFramework(nullptr);
        EXPECT_EQ(holder.analysisFramework(), nullptr);
        EXPECT_EQ(b->referenceCount(), 1);
    }
    EXPECT_EQ(a->referenceCount(), 1);
}

TEST(QMaCommonFramework, CompatibilityTests)
{
    Ref<QMaAnalysisFramework> base(stereo());
    Ref<QMaAnalysisFramework> same(stereo());
    Ref<QMaAnalysisFramework> otherRate(stereo(48000.0));
    Ref<QMaAnalysisFramework> otherStep(stereo(44100.0, 512));
    Ref<QMaAnalysisFramework> otherBands(stereo(44100.0, 1024, 24));
    // Differs from base only in the fifth argument, which the case table labels as frame order.
    Ref<QMaAnalysisFramework> otherOrder(
        new QMaAnalysisFramework(4, 2, StereoLayout, 44100.0, 12, 1024, 10.0, 12));
    Ref<QMaAnalysisFramework> surround(
        new QMaAnalysisFramework(10, 2, SurroundLayout, 44100.0, 13, 1024, 10.0, 12));

    const QMaCommonFramework mine(base.get());
    const QMaCommonFramework none;
    struct Case {
        const char* what;
        QMaAnalysisFramework* framework;
        bool compatible, convertible, playable;
    };
    // Each row gives the expected results for the three relations. A different band density still
    // converts and plays, a different frame order only converts, and a different rate, step or
    // channel layout fails all three.
    const Case cases[] = {
        {"same layout", same.get(), true, true, true},
        {"other rate", otherRate.get(), false, false, false},
        {"other time step", otherStep.get(), false, false, false},
        {"other bands per octave", otherBands.get(), false, true, true},
        {"other frame order", otherOrder.get(), false, true, false},
        {"other channels", surround.get(), false, false, false},
        {"no framework", nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        const QMaCommonFramework other(c.framework);
        EXPECT_EQ(mine.isCompatible(&other), c.compatible) << c.what;
        EXPECT_EQ(mine.isConvertible(&other), c.convertible) << c.what;
        EXPECT_EQ(mine.isPlayerCompatible(&other), c.playable) << c.what;
        // Compatibility is checked in both directions to show it is symmetric.
        EXPECT_EQ(other.isCompatible(&mine), c.compatible) << c.what;
    }
    EXPECT_FALSE(mine.isCompatible(nullptr));
    // A holder without a framework is unrelated even to itself.
    EXPECT_FALSE(none.isCompatible(&none));
    EXPECT_FALSE(none.isConvertible(&none));
    EXPECT_FALSE(none.isPlayerCompatible(&none));
}

TEST(QMaCommonFramework, BuffersHoldOneRecordPerSpectrum)
{
    Ref<QMaAnalysisFramework> f(stereo());
    const QMaCommonFramework owner(f.get());
    QMaSpectrumRecordArray records;
    // One record per spectrum, each starting at -50 dB and each adding a framework reference: 2 +
    // 4 with the Ref and owner.
    owner.createBuffers(f.get(), records, nullptr, -50.0);
    ASSERT_EQ(records.count(), 4);
    EXPECT_EQ(f->referenceCount(), 2 + 4);
    EXPECT_EQ(records[0]->levels()[0], -50.0);
    records[3]->bandMagnitude_dB(5, 12.0);

    // Copies of a source, including the array itself.
    owner.createBuffers(f.get(), records, &records, 0.0);
    ASSERT_EQ(records.count(), 4);
    EXPECT_EQ(records[3]->levels()[5], 12.0);
    EXPECT_EQ(records[0]->levels()[0], -50.0);
    EXPECT_EQ(f->referenceCount(), 2 + 4);

    EXPECT_EQ(owner.spectrumRecord(records, "side", false), records[3]);
    // With the flag set, an unknown name falls back to the mid record at index 2; without it the
    // lookup gives null.
    EXPECT_EQ(owner.spectrumRecord(records, "centre", true), records[2]);
    EXPECT_EQ(owner.spectrumRecord(records, "centre", false), nullptr);
    // Side at index 3 maps to mid at index 2; mid itself and out-of-range indices have no mid
    // record.
    EXPECT_EQ(owner.midSpectrumRecord(records, 3), records[2]);
    EXPECT_EQ(owner.midSpectrumRecord(records, 2), nullptr);
    EXPECT_EQ(owner.midSpectrumRecord(records, -1), nullptr);
    // Array indexing is bounds-checked and returns null rather than reading outside.
    EXPECT_EQ(records[-1], nullptr);
    EXPECT_EQ(records[4], nullptr);

    QMaTimeSeriesArray series;
    // Series buffers take their count from the owner's framework, one per spectrum.
    owner.createBuffers(series, nullptr);
    ASSERT_EQ(series.count(), 4);
    series[1]->numberOfTimeSteps(3);
    EXPECT_EQ(owner.timeSeriesRecord(series, "right", false), series[1]);
    QMaTimeSeriesArray copies;
    owner.createBuffers(copies, &series);
    EXPECT_EQ(copies[1]->numberOfTimeSteps(), 3);
    // An owner with no framework cannot resolve names and returns null.
    EXPECT_EQ(QMaCommonFramework().timeSeriesRecord(series, "right", false), nullptr);

    owner.destroyBuffers(records);
    owner.destroyBuffers(series);
    owner.destroyBuffers(copies);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(f->referenceCount(), 2);
}

TEST(QMaCommonFramework, FrameworkWithoutSpectraGivesNoBuffers)
{
    // A default-constructed framework has no spectra, so each call below leaves the array empty,
    // including one with a null framework.
    Ref<QMaAnalysisFramework> empty(new QMaAnalysisFramework());
    const QMaCommonFramework owner(empty.get());
    QMaSpectrumRecordArray records;
    owner.createBuffers(empty.get(), records, nullptr, 0.0);
    EXPECT_TRUE(records.empty());
    owner.createBuffers(empty.get(), records, nullptr, 0.0);
    EXPECT_TRUE(records.empty());
    owner.createBuffers(nullptr, records, nullptr, 0.0);
    EXPECT_TRUE(records.empty());
    QMaTimeSeriesArray series;
    QMaCommonFramework().createBuffers(series, nullptr);
    EXPECT_TRUE(series.empty());
}

// Arrays and records keep their own sizes: re-initialising the framework
// they were built for must neither release nor read past them.
TEST(QMaCommonFramework, FrameworkChangeKeepsArraySizes)
{
    Ref<QMaAnalysisFramework> f(stereo());
    const QMaCommonFramework owner(f.get());
    QMaSpectrumRecordArray records;
    owner.createBuffers(f.get(), records, nullptr, -10.0);
    // Now 10 spectra and, at 24 bands per octave, 267 bands.
    ASSERT_TRUE(f->initialise(10, 2, SurroundLayout, 44100.0, 13, 1024, 10.0, 24));
    ASSERT_EQ(f->numberOfBands(), 267);
    // The array and each record keep the sizes they were built with, so names and indices that
    // exist only in the new layout resolve to null.
    EXPECT_EQ(records.count(), 4);
    EXPECT_EQ(owner.spectrumRecord(records, "sub", false), nullptr);
    EXPECT_EQ(owner.midSpectrumRecord(records, 7), nullptr);

    QMaSpectrumRecord* stale = records[0];
    // The stale record still has 133 bands: 132 is valid, 200 is refused.
    EXPECT_EQ(stale->numberOfBands(), 133);
    double centre = 0, level = 0;
    EXPECT_TRUE(stale->band_dB(132, centre, level));
    EXPECT_FALSE(stale->band_dB(200, centre, level));
    EXPECT_FALSE(stale->bandMagnitude_dB(200, 0.0));
    // Its loudness and spline would need 267 levels.
    EXPECT_EQ(stale->zwickerLoudness(nullptr, 0, 0, 0, false), 0.0);
    EXPECT_EQ(stale->createSpline(1, nullptr), nullptr);
    owner.destroyBuffers(records);
}

// ---- QMaSpectrumRecord ----

TEST(QMaSpectrumRecord, WithoutFrameworkHoldsPeakAndRmsOnly)
{
    // With no framework a record holds only the peak and RMS levels, both set to the initial
    // value.
    QMaSpectrumRecord r(nullptr, -7.0);
    EXPECT_EQ(r.numberOfLevels(), 2);
    EXPECT_EQ(r.levels()[0], -7.0);
    EXPECT_EQ(r.levels()[1], -7.0);
    double centre = 0, level = 0;
    EXPECT_FALSE(r.band_dB(0, centre, level));
    EXPECT_FALSE(r.bandMagnitude_dB(0, 1.0));
    EXPECT_TRUE(r.peakAndRmsLevel_dB(-1.0, -3.0));
    EXPECT_EQ(r.levels()[0], -1.0);
    EXPECT_EQ(r.levels()[1], -3.0);
    EXPECT_EQ(r.zwickerLoudness(nullptr, 0, 0, 0, false), 0.0);
    r.ZwickerLoudness = 5.0;
    // Recomputing without a framework sets the loudness to zero instead of keeping the old value.
    r.updateZwickerLoudness(nullptr);
    EXPECT_EQ(r.ZwickerLoudness, 0.0);
}

TEST(QMaSpectrumRecord, LevelsPeakAndRms)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaSpectrumRecord r(f.get(), -200.0);
    // 133 band levels plus peak and RMS at indices 133 and 134.
    ASSERT_EQ(r.numberOfLevels(), 135);
    EXPECT_EQ(r.ZwickerLoudness, 0.0);
    EXPECT_TRUE(r.bandMagnitude_dB(40, -12.0));
    double centre = 0, level = 0;
    ASSERT_TRUE(r.band_dB(40, centre, level));
    // A band lookup returns the framework's centre frequency for that band along with its stored
    // level.
    EXPECT_EQ(centre, f->bandCentres()[40]);
    EXPECT_EQ(level, -12.0);
    EXPECT_FALSE(r.band_dB(-1, centre, level));
    EXPECT_FALSE(r.band_dB(133, centre, level));
    EXPECT_FALSE(r.bandMagnitude_dB(133, 0.0));
    EXPECT_TRUE(r.peakAndRmsLevel_dB(-1.0, -6.0));
    EXPECT_EQ(r.levels()[133], -1.0);
    EXPECT_EQ(r.levels()[134], -6.0);

    r.ZwickerLoudness = 3.0;
    // Reset overwrites every level, including peak and RMS, but leaves the loudness unchanged.
    r.reset(-30.0);
    EXPECT_EQ(r.levels()[0], -30.0);
    EXPECT_EQ(r.levels()[134], -30.0);
    EXPECT_EQ(r.ZwickerLoudness, 3.0);

    const QMaSpectrumRecord copy(r);
    EXPECT_EQ(copy.ZwickerLoudness, 3.0);
    EXPECT_EQ(copy.levels()[134], -30.0);
    // Ref, r and the copy each hold a reference.
    EXPECT_EQ(f->referenceCount(), 3);
}

TEST(QMaSpectrumRecord, CopyTakesLevelsOfTheSameLayoutOnly)
{
    Ref<QMaAnalysisFramework> f(stereo());
    Ref<QMaAnalysisFramework> twin(stereo());
    Ref<QMaAnalysisFramework> other(stereo(48000.0));
    QMaSpectrumRecord target(f.get(), 0.0);
    QMaSpectrumRecord source(twin.get(), -20.0);
    source.ZwickerLoudness = 9.0;
    QMaSpectrumRecord foreign(other.get(), -40.0);
    QMaSpectrumRecord bare(nullptr, -60.0);

    // Copies from a framework of another layout, from a record without a framework, and from null
    // are all ignored, so the target keeps its zeros.
    target.copy(&foreign);
    target.copy(&bare);
    target.copy(nullptr);
    EXPECT_EQ(target.levels()[10], 0.0);
    // A distinct framework with an equal layout is accepted; levels are copied but the loudness is
    // not, so the target keeps 0.
    target.copy(&source);
    EXPECT_EQ(target.levels()[10], -20.0);
    EXPECT_EQ(target.levels()[134], -20.0);
    EXPECT_EQ(target.ZwickerLoudness, 0.0);
}

TEST(QMaSpectrumRecord, LoudnessIsRecomputedWhenTheOutermostUpdateCloses)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaSpectrumRecord r(f.get(), -40.0);
    QMaSpectrumRecord filter(f.get(), 6.0);
    // Reference values come from the framework directly, with and without a per-band filter
    // record.
    const double expected = f->zwickerLoudness(r.levels(), nullptr, 0, 0, 0, false);
    const double filtered = f->zwickerLoudness(r.levels(), filter.levels(), 0, 0, 0, false);

    // Nested brackets: only the close that brings the count back to zero recomputes the loudness.
    r.beginUpdate();
    r.beginUpdate();
    r.endUpdate(nullptr);
    EXPECT_EQ(r.ZwickerLoudness, 0.0);
    EXPECT_EQ(r.updateCount(), 1);
    r.endUpdate(nullptr);
    EXPECT_EQ(r.ZwickerLoudness, expected);
    EXPECT_EQ(r.updateCount(), 0);

    r.updateZwickerLoudness(&filter);
    EXPECT_EQ(r.ZwickerLoudness, filtered);
    // A filter adding 6 dB to every band raises the result by exactly 6 here.
    EXPECT_NEAR(filtered, expected + 6.0, 1e-9);
    EXPECT_EQ(r.zwickerLoudness(&filter, 0, 0, 0, false), filtered);
    // With the last flag set, the test expects the second argument, 0 or 10, to make no difference
    // to the result.
    EXPECT_NEAR(r.zwickerLoudness(nullptr, 0, 0, 0, true),
                r.zwickerLoudness(nullptr, 10, 0, 0, true), 1e-9);

    // An unbalanced close still recomputes, and the next bracket works.
    r.endUpdate(nullptr);
    EXPECT_EQ(r.updateCount(), 0);
    EXPECT_EQ(r.ZwickerLoudness, expected);

    // An added record of another layout is refused.
    Ref<QMaAnalysisFramework> fine(stereo(44100.0, 1024, 24));
    // A different band density makes the added record incompatible, so loudness gives 0 and no
    // spline is built.
    QMaSpectrumRecord foreign(fine.get(), 0.0);
    EXPECT_EQ(r.zwickerLoudness(&foreign, 0, 0, 0, false), 0.0);
    EXPECT_EQ(r.createSpline(1, &foreign), nullptr);
}

TEST(QMaSpectrumRecord, SplineThroughSmoothedBandLevels)
{
    // Four bands: 10 Hz base, 2 bands per octave, rate 80 Hz -> ratio 4, 4 bands.
    Ref<QMaAnalysisFramework> f(new QMaAnalysisFramework(1, 0, "mid#c", 80.0, 13, 16, 10.0, 2));
    ASSERT_EQ(f->numberOfBands(), 4);
    QMaSpectrumRecord r(f.get(), 0.0);
    // Band levels 0, 10, 20, 30 dB.
    for (int i = 0; i < 4; ++i)
        r.bandMagnitude_dB(i, 10.0 * i);

    // Evaluates the spline at each band's log centre frequency, so the values should match the
    // smoothed levels at the knots.
    auto valuesAtKnots = [&](const OsiCubicSplineInterpolator& spline) {
        std::vector<double> y;
        OsiCubicSplineContext context;
        for (int i = 0; i < 4; ++i) {
            const double x = f->bandMaps()[i].logCentreFrequency;
            spline.findContext(x, context);
            y.push_back(spline.evaluateContext(x, context));
        }
        return y;
    };

    auto even = r.createSpline(2, nullptr);
    ASSERT_NE(even, nullptr);
    // Width 2 weights the centre by 1 and each neighbour by 0.5; at the ends only one neighbour
    // exists, so the divisor is 1.5, e.g. band 0 is (0 + 5) / 1.5.
    const std::vector<double> expected = {(0 * 1 + 10 * 0.5) / 1.5, (0 * 0.5 + 10 + 20 * 0.5) / 2,
                                          (10 * 0.5 + 20 + 30 * 0.5) / 2, (20 * 0.5 + 30) / 1.5};
    const std::vector<double> got = valuesAtKnots(*even);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-9) << i;

    // Width 1 (and below) passes the levels through, with an added record.
    QMaSpectrumRecord added(f.get(), 1.0);
    // Width 0 passes levels through unchanged and adds the added record's 1 dB to each band.
    auto plain = r.createSpline(0, &added);
    ASSERT_NE(plain, nullptr);
    const std::vector<double> through = valuesAtKnots(*plain);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(through[i], 10.0 * i + 1.0, 1e-9) << i;

    // Width 3 averages a band with each neighbour at weight 1.
    auto odd = r.createSpline(3, nullptr);
    ASSERT_NE(odd, nullptr);
    // Band 0 averages 0 and 10 to get 5; band 1 averages 0, 10 and 20 to get 10.
    EXPECT_NEAR(valuesAtKnots(*odd)[0], 5.0, 1e-9);
    EXPECT_NEAR(valuesAtKnots(*odd)[1], 10.0, 1e-9);

    // The callback stops outside the bands.
    double x = 0, y = 0;
    // A true return ends initialisation; it is returned for indices past either end and for a null
    // record.
    EXPECT_TRUE(QMaSpectrumRecord::splineInitialiser(4, x, y, &r));
    EXPECT_TRUE(QMaSpectrumRecord::splineInitialiser(-1, x, y, &r));
    EXPECT_TRUE(QMaSpectrumRecord::splineInitialiser(0, x, y, nullptr));

    // Fewer than 3 bands give no spline.
    Ref<QMaAnalysisFramework> two(new QMaAnalysisFramework(1, 0, "mid#c", 40.0, 13, 16, 10.0, 2));
    ASSERT_EQ(two->numberOfBands(), 2);
    EXPECT_EQ(QMaSpectrumRecord(two.get(), 0.0).createSpline(1, nullptr), nullptr);
}

TEST_F(SpectrumFile, RecordBodyRoundTripAndTruncation)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaSpectrumRecord written(f.get(), 0.0);
    // Distinct values per level make it possible to detect swapped or shifted entries after
    // reading back.
    for (int i = 0; i < 135; ++i)
        written.levels()[i] = -0.5 * i;
    written.ZwickerLoudness = 42.5;
    writeDocument(path, [&](OsiStructuredFile& file) { ASSERT_TRUE(written.write(file)); });
    {
        OsiStructuredFile file("QMaSpectrumTest", 1);
        ASSERT_TRUE(openDocument(file));
        QMaSpectrumRecord read(f.get(), 0.0);
        ASSERT_TRUE(read.read(file));
        EXPECT_EQ(read.ZwickerLoudness, 42.5);
        for (int i = 0; i < 135; ++i)
            EXPECT_EQ(read.levels()[i], -0.5 * i);
    }
    // A body cut short changes nothing.
    const std::string bytes = readAll(path);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size() - 8, out);
    std::fclose(out);
    OsiStructuredFile file("QMaSpectrumTest", 1);
    ASSERT_TRUE(openDocument(file));
    QMaSpectrumRecord read(f.get(), 7.0);
    EXPECT_FALSE(read.read(file));
    EXPECT_EQ(read.ZwickerLoudness, 0.0);
    EXPECT_EQ(read.levels()[0], 7.0);
    EXPECT_EQ(read.levels()[133], 7.0);
}

// Shows the dump format: a name line, braces, the loudness, then the levels in brackets each
// followed by a comma, indented two spaces per level.
TEST_F(SpectrumFile, RecordDump)
{
    QMaSpectrumRecord r(nullptr, -1.5);
    r.ZwickerLoudness = 2.25;
    {
        OsiFileStream stream(path.c_str(), "w");
        int indent = 0;
        r.dump(stream, indent, "Average");
        // Dump restores the indent it was given.
        EXPECT_EQ(indent, 0);
    }
    EXPECT_EQ(readAll(path), "QMaSpectrumRecord Average\n"
                             "{\n"
                             "  ZwickerLoudness=2.25\n"
                             "\n"
                             "  BandArrayData\n"
                             "  {\n"
                             "    [-1.5,-1.5,]\n"
                             "  }\n"
                             "\n"
                             "}\n");
}

// ---- QMaTimeSeries ----

TEST(QMaTimeSeries, NewSeriesAndLength)
{
    // An empty series reports -200 as its largest value, 0 as its smallest and 0 as its average;
    // findLimits leaves its outputs untouched.
    QMaTimeSeries s(nullptr);
    EXPECT_EQ(s.numberOfTimeSteps(), 0);
    EXPECT_EQ(s.largestValue(), -200.0);
    EXPECT_EQ(s.smallestValue(), 0.0);
    EXPECT_EQ(s.average(), 0.0);
    double largest = 1, smallest = 2;
    s.findLimits(largest, smallest);
    EXPECT_EQ(largest, 1);
    EXPECT_EQ(smallest, 2);
    EXPECT_FALSE(s.timeSeries(1.0, 0, 0));

    // Resizing returns true only when the count changes; new entries are zero with timeStep equal
    // to their index, so the largest value becomes 0.
    EXPECT_TRUE(s.numberOfTimeSteps(5));
    EXPECT_EQ(s.largestValue(), 0.0);
    ASSERT_TRUE(s.timeSeries(-3.0, 17, 2));
    EXPECT_FALSE(s.numberOfTimeSteps(5));
    EXPECT_EQ(s.entries()[2].value, -3.0);
    EXPECT_EQ(s.entries()[2].timeStep, 17);
    EXPECT_EQ(s.entries()[4].timeStep, 4);
    EXPECT_EQ(s.smallestValue(), -3.0);

    // Writes outside the entries are refused.
    EXPECT_FALSE(s.timeSeries(9.0, 0, 5));
    EXPECT_FALSE(s.timeSeries(9.0, 0, -1));
    EXPECT_EQ(s.largestValue(), 0.0);

    // Resizing to zero frees the entries, leaving a null pointer.
    EXPECT_TRUE(s.numberOfTimeSteps(0));
    EXPECT_EQ(s.numberOfTimeSteps(), 0);
    EXPECT_EQ(s.entries(), nullptr);
}

TEST(QMaTimeSeries, AverageIsThePowerMean)
{
    struct Case {
        std::vector<double> values;
        double average;
    };
    // Average is 10·log10 of the mean of 10^(v/10): -10 and -20 give 10·log10(0.055). Against 0
    // dB, -400 dB adds almost nothing, so the result is about 10·log10(0.5).
    const Case cases[] = {
        {{-10.0, -20.0}, 10.0 * std::log10((0.1 + 0.01) / 2)},
        {{-200.0, -200.0, -200.0}, -200.0},
        {{6.0}, 6.0},
        {{0.0, -400.0}, 10.0 * std::log10(0.5)},
    };
    for (const Case& c : cases) {
        QMaTimeSeries s(nullptr);
        s.numberOfTimeSteps(int(c.values.size()));
        for (std::size_t i = 0; i < c.values.size(); ++i)
            s.timeSeries(c.values[i], int(i), int(i));
        EXPECT_NEAR(s.average(), c.average, 1e-9);
    }
}

TEST(QMaTimeSeries, ResetCopyAndLimits)
{
    Ref<QMaAnalysisFramework> f(stereo());
    Ref<QMaAnalysisFramework> other(stereo(48000.0));
    QMaTimeSeries s(f.get());
    s.numberOfTimeSteps(4);
    s.timeSeries(-5.0, 10, 0);
    s.timeSeries(3.0, 11, 1);
    double largest = 0, smallest = 0;
    s.findLimits(largest, smallest);
    EXPECT_EQ(largest, 3.0);
    EXPECT_EQ(smallest, -5.0);

    // The copy constructor carries over the entries and the cached limits.
    const QMaTimeSeries duplicate(s);
    EXPECT_EQ(duplicate.largestValue(), s.largestValue());
    EXPECT_EQ(duplicate.smallestValue(), s.smallestValue());
    EXPECT_EQ(duplicate.entries()[1].timeStep, 11);

    QMaTimeSeries target(f.get());
    // copy only fills entries the target already has; an empty target stays empty.
    target.copy(&s);   // no entries yet
    EXPECT_EQ(target.numberOfTimeSteps(), 0);
    target.numberOfTimeSteps(4);
    QMaTimeSeries foreign(other.get());
    foreign.numberOfTimeSteps(4);
    foreign.reset(-1.0);
    // A series from a framework with a different rate is ignored, so the zeroed entries remain.
    target.copy(&foreign);
    EXPECT_EQ(target.entries()[0].value, 0.0);
    target.copy(&s);
    EXPECT_EQ(target.entries()[0].value, -5.0);
    EXPECT_EQ(target.smallestValue(), -5.0);

    // Reset sets every value, restores each timeStep to its index and resets both limits to the
    // new value.
    target.reset(-9.0);
    EXPECT_EQ(target.entries()[1].value, -9.0);
    EXPECT_EQ(target.entries()[1].timeStep, 1);
    EXPECT_EQ(target.largestValue(), -9.0);
    EXPECT_EQ(target.smallestValue(), -9.0);
}

TEST_F(SpectrumFile, SeriesRoundTripResizesAndRecomputesLimits)
{
    QMaTimeSeries written(nullptr);
    written.numberOfTimeSteps(3);
    written.timeSeries(-4.0, 100, 0);
    written.timeSeries(2.5, 101, 1);
    written.timeSeries(-1.0, 105, 2);
    QMaTimeSeries empty(nullptr);
    // The empty series writes its zero count but reports false, and that count reads back as a
    // successful empty series.
    writeDocument(path, [&](OsiStructuredFile& file) {
        EXPECT_TRUE(written.write(file));
        EXPECT_FALSE(empty.write(file));   // the count 0 alone
    });

    OsiStructuredFile file("QMaSpectrumTest", 1);
    ASSERT_TRUE(openDocument(file));
    QMaTimeSeries read(nullptr);
    // Reading replaces the preset size of 7 with the stored count and recomputes the limits from
    // the data.
    read.numberOfTimeSteps(7);
    ASSERT_TRUE(read.read(file));
    ASSERT_EQ(read.numberOfTimeSteps(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read.entries()[i].value, written.entries()[i].value);
        EXPECT_EQ(read.entries()[i].timeStep, written.entries()[i].timeStep);
    }
    EXPECT_EQ(read.largestValue(), 2.5);
    EXPECT_EQ(read.smallestValue(), -4.0);
    ASSERT_TRUE(read.read(file));
    EXPECT_EQ(read.numberOfTimeSteps(), 0);
}

// The padding of the 16-byte entries is always zero, so series with equal
// data give byte-identical files whatever their history.
TEST_F(SpectrumFile, EqualSeriesGiveEqualFiles)
{
    // Two entries of 16 bytes each make up the last 32 bytes of the file.
    QMaTimeSeries fresh(nullptr);
    fresh.numberOfTimeSteps(2);
    fresh.timeSeries(1.0, 7, 0);
    fresh.timeSeries(2.0, 8, 1);
    writeDocument(path, [&](OsiStructuredFile& file) { fresh.write(file); });

    // A file whose padding bytes hold garbage reads back to the same series.
    std::string bytes = readAll(path);
    // Offset 12 is padding in the first entry and offset 31 is the last padding byte of the
    // second, so only padding is changed.
    const std::size_t entries = bytes.size() - 32;
    bytes[entries + 12] = '\x5a';
    bytes[entries + 31] = '\x7f';
    FILE* out = std::fopen(otherPath.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    QMaTimeSeries reread(nullptr);
    {
        OsiStructuredFile file("QMaSpectrumTest", 1);
        ASSERT_TRUE(file.open(otherPath.c_str(), false));
        ASSERT_TRUE(reread.read(file));
    }
    // Reading clears the padding, so writing again reproduces the original bytes.
    EXPECT_EQ(reread.entries()[0].padding, 0);
    writeDocument(otherPath, [&](OsiStructuredFile& file) { reread.write(file); });
    EXPECT_EQ(readAll(otherPath), readAll(path));
}

TEST_F(SpectrumFile, SeriesWithBadCountsAreRefused)
{
    struct Case {
        const char* what;
        int32_t count;
        int entriesInFile;
    };
    // Each case writes a raw count followed by raw entries: a negative count, the largest int32,
    // and a count larger than the entries present.
    const Case cases[] = {
        {"negative count", -1, 0},
        {"absurd count", 0x7fffffff, 2},
        {"more entries than the file holds", 3, 2},
    };
    for (const Case& c : cases) {
        writeDocument(path, [&](OsiStructuredFile& file) {
            file.stream().write(&c.count, OsiFileStream::Long);
            const QMaTimeSeriesEntry entry{1.0, 1, 0};
            for (int i = 0; i < c.entriesInFile; ++i)
                file.stream().write(&entry, OsiFileStream::RawBlock, 1, sizeof entry);
        });
        OsiStructuredFile file("QMaSpectrumTest", 1);
        ASSERT_TRUE(openDocument(file));
        QMaTimeSeries s(nullptr);
        s.numberOfTimeSteps(2);
        s.timeSeries(-8.0, 4, 1);
        // Every bad count must fail before touching the series, which keeps its two entries, its
        // -8 value and its limits.
        EXPECT_FALSE(s.read(file)) << c.what;
        EXPECT_EQ(s.numberOfTimeSteps(), 2) << c.what;
        EXPECT_EQ(s.entries()[1].value, -8.0) << c.what;
        EXPECT_EQ(s.smallestValue(), -8.0) << c.what;
    }
}

TEST_F(SpectrumFile, SeriesDump)
{
    QMaTimeSeries s(nullptr);
    s.numberOfTimeSteps(2);
    s.timeSeries(-3.5, 12, 0);
    {
        OsiFileStream stream(path.c_str(), "w");
        // A starting indent of 2 shifts every dumped line by two spaces, and entries are printed
        // as {value,timeStep}.
        int indent = 2;
        s.dump(stream, indent, "Levels");
    }
    EXPECT_EQ(readAll(path), "  QMaTimeSeries Levels\n"
                             "  {\n"
                             "\n"
                             "    TimeSeriesData\n"
                             "    {\n"
                             "      [{-3.5,12},{0,1},]\n"
                             "    }\n"
                             "\n"
                             "  }\n");
}
