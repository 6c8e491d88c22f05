/*
 * Tests the spectrum selection criteria and the level histogram. The criteria tests cover default
 * and copied values, the straight power line that powerAt draws through the two corner points, and
 * the round trip through a structured file. That file holds one Long and four Doubles in a version
 * 1 "QMaSelectionCriteria" class block, and the tests check how reads of other versions, other
 * classes and short records are refused. Each file test writes inside an inner scope with
 * close(true) before reopening the path to read. The histogram tests cover binning, clamping at
 * both ends, and how normalise and reset affect the bins and the count.
 */
#include "qmaselection.h"

#include "costructuredfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Doubles are compared exactly, so every expected value passed here must be exactly representable.
void expectCriteria(const QMaSelectionCriteria& c, int32_t index, double f0, double f1, double p0,
                    double p1)
{
    EXPECT_EQ(c.SpectrumIndex, index);
    EXPECT_EQ(c.BeginFrequency, f0);
    EXPECT_EQ(c.EndFrequency, f1);
    EXPECT_EQ(c.BeginPower, p0);
    EXPECT_EQ(c.EndPower, p1);
}

// Adds every bin, so a single addValue must give 1, and a normalised histogram with nothing
// re-divided must give 1.
double sumOf(const QMaHistogram& h)
{
    double sum = 0.0;
    for (int i = 0; i < h.NumberOfBins; ++i)
        sum += h.Bins[i];
    return sum;
}

// A structured file in the test's temporary folder, removed afterwards.
class CriteriaFile : public testing::Test {
protected:
    // Unlinks even after a failed test; the result is ignored, so a test that never created the
    // file is fine.
    void TearDown() override { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

    // The process id keeps test processes that run at the same time from sharing one file.
    std::string path_ = testing::TempDir() + "criteria_" + std::to_string(getpid()) + ".qmf";
};

} // namespace

TEST(QMaSelectionCriteria, PlainSelectionByDefault)
{
    const QMaSelectionCriteria plain;
    expectCriteria(plain, -1, 0, 0, 0, 0);
    QMaSelectionCriteria copy(2, 100, 1000, -40, -20);
    // Assigning the default criteria must overwrite every field that the five-argument constructor
    // set.
    copy = plain;
    expectCriteria(copy, -1, 0, 0, 0, 0);
}

TEST(QMaSelectionCriteria, LevelLineOverFrequency)
{
    const QMaSelectionCriteria line(2, 100, 1000, -40, -20);
    // The line runs through (100, -40) and (1000, -20), a slope of 20/900 = 1/45 dB per Hz, and
    // extends past both ends: at 550, -40 + 450/45 = -30; at 1900, 0; at 0, -40 - 100/45; at -800,
    // -40 - 900/45 = -60.
    const struct { double f, power; } cases[] = {
        {100, -40}, {1000, -20}, {550, -30}, {1900, 0}, {0, -40 - 20.0 / 9}, {-800, -60},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(line.powerAt(c.f), c.power, 1e-12) << c.f;
    // Swapping the corner points gives the same line.
    const QMaSelectionCriteria falling(0, 1000, 100, -20, -40);
    EXPECT_NEAR(falling.powerAt(550), -30, 1e-12);

    // With equal frequencies there is no slope, and powerAt gives the mean of the two powers,
    // exactly -30, at any frequency.
    const QMaSelectionCriteria flat(2, 1000, 1000, -40, -20);
    for (double f : {0.0, 1000.0, 20000.0})
        EXPECT_EQ(flat.powerAt(f), -30) << f;
}

TEST_F(CriteriaFile, RecordRoundTripAndLayout)
{
    {
        OsiStructuredFile file("QMaTest", 1);
        ASSERT_TRUE(file.open(path(), true));
        ASSERT_TRUE(QMaSelectionCriteria(2, 100, 1000, -40, -20).write(file));
        ASSERT_TRUE(file.close(true));
    }
    OsiStructuredFile file("QMaTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    int64_t start = 0;
    // The start is saved so the block can be parsed by hand first and then handed to read().
    ASSERT_TRUE(file.markPosition(start));
    {
        int64_t end = 0;
        // beginClass returns the block's end in end; tell() matching it after the five fields
        // shows the record holds nothing else.
        ASSERT_TRUE(file.beginClass("QMaSelectionCriteria", 1, end));
        int32_t index = 0;
        double values[4] = {};
        ASSERT_TRUE(file.stream().read(&index, OsiFileStream::Long));
        ASSERT_TRUE(file.stream().read(values, OsiFileStream::Double, 4));
        EXPECT_EQ(file.stream().tell(), end);
        EXPECT_EQ(index, 2);
        EXPECT_EQ(values[0], 100);
        EXPECT_EQ(values[1], 1000);
        EXPECT_EQ(values[2], -40);
        EXPECT_EQ(values[3], -20);
        ASSERT_TRUE(file.endBlock(end));
    }
    ASSERT_TRUE(file.jumpPosition(start));
    QMaSelectionCriteria read;
    ASSERT_TRUE(read.read(file));
    expectCriteria(read, 2, 100, 1000, -40, -20);
}

TEST_F(CriteriaFile, AnotherRecordIsLeftForTheNextReader)
{
    {
        OsiStructuredFile file("QMaTest", 1);
        ASSERT_TRUE(file.open(path(), true));
        int64_t start = 0;
        // A version 2 block holding only an index, followed by a QMaOther block.
        ASSERT_TRUE(file.beginClass("QMaSelectionCriteria", 2, start));
        const int32_t index = 5;
        file.stream().write(&index, OsiFileStream::Long);
        ASSERT_TRUE(file.endBlock(start));
        ASSERT_TRUE(file.beginClass("QMaOther", 1, start));
        ASSERT_TRUE(file.endBlock(start));
        ASSERT_TRUE(file.close(true));
    }
    OsiStructuredFile file("QMaTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    QMaSelectionCriteria criteria(3, 1, 2, 3, 4);
    int64_t start = 0, here = -1;
    ASSERT_TRUE(file.markPosition(start));
    // A refused read leaves the fields untouched and the position at the record's start, so the
    // next reader still sees it.
    EXPECT_FALSE(criteria.read(file));   // another version
    expectCriteria(criteria, 3, 1, 2, 3, 4);
    ASSERT_TRUE(file.markPosition(here));
    EXPECT_EQ(here, start);

    int64_t end = 0;
    // The test consumes the version 2 block itself to reach the QMaOther record.
    ASSERT_TRUE(file.beginClass("QMaSelectionCriteria", 2, end));
    ASSERT_TRUE(file.endBlock(end));
    ASSERT_TRUE(file.markPosition(start));
    EXPECT_FALSE(criteria.read(file));   // another class
    expectCriteria(criteria, 3, 1, 2, 3, 4);
    // After read() refuses a different class name, that record can still be opened.
    ASSERT_TRUE(file.beginClass("QMaOther", 1, end));
    EXPECT_TRUE(file.endBlock(end));
}

TEST_F(CriteriaFile, RecordTooShortForItsFieldsIsRefused)
{
    {
        OsiStructuredFile file("QMaTest", 1);
        ASSERT_TRUE(file.open(path(), true));
        int64_t start = 0;
        // A version 1 record holding the index and only two of the four doubles.
        ASSERT_TRUE(file.beginClass("QMaSelectionCriteria", 1, start));
        const int32_t index = 9;
        const double two[2] = {50, 60};
        file.stream().write(&index, OsiFileStream::Long);
        file.stream().write(two, OsiFileStream::Double, 2);
        ASSERT_TRUE(file.endBlock(start));
        ASSERT_TRUE(QMaSelectionCriteria(4, 200, 400, -10, -12).write(file));
        // A record whose only field ends the file.
        ASSERT_TRUE(file.beginClass("QMaSelectionCriteria", 1, start));
        file.stream().write(&index, OsiFileStream::Long);
        ASSERT_TRUE(file.endBlock(start));
        ASSERT_TRUE(file.close(true));
    }
    OsiStructuredFile file("QMaTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    QMaSelectionCriteria criteria;
    // The short record is refused and the default values stay.
    EXPECT_FALSE(criteria.read(file));
    expectCriteria(criteria, -1, 0, 0, 0, 0);
    // The short record does not borrow the next one's fields.
    ASSERT_TRUE(criteria.read(file));
    expectCriteria(criteria, 4, 200, 400, -10, -12);
    // The last record has only its index and ends the file; it is refused and the previous values
    // are kept.
    EXPECT_FALSE(criteria.read(file));
    expectCriteria(criteria, 4, 200, 400, -10, -12);
}

TEST_F(CriteriaFile, DumpListsTheFields)
{
    int indent = 2;
    {
        OsiFileStream out(path(), "w");
        ASSERT_TRUE(out.isOpen());
        QMaSelectionCriteria(2, 100, 1000, -40, -20.5).dump(out, indent, "SelectionCriteria");
        ASSERT_TRUE(out.close());
    }
    // dump must leave the caller's indent as it was.
    EXPECT_EQ(indent, 2);
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    // Fields sit two spaces deeper than the header and braces, and doubles print without trailing
    // zeros (100, -20.5).
    EXPECT_EQ(text.str(),
              "  QMaSelectionCriteria SelectionCriteria\n"
              "  {\n"
              "    SpectrumIndex=2\n"
              "    BeginFrequency=100\n"
              "    EndFrequency=1000\n"
              "    BeginPower=-40\n"
              "    EndPower=-20.5\n"
              "  }\n");
}

TEST(QMaHistogram, NewHistogramHasNinetyEmptyBins)
{
    // Ninety 1 dB bins from -90 dB cover the range up to 0 dB.
    EXPECT_EQ(QMaHistogram::GlobalNumberOfBins, 90);
    const QMaHistogram h;
    EXPECT_EQ(h.NumberOfBins, 90);
    EXPECT_EQ(h.ValueCount, 0);
    EXPECT_EQ(h.MinimumLevel_dB, -90.0);
    EXPECT_EQ(h.BinWidth_dB, 1.0);
    for (int i = 0; i < h.NumberOfBins; ++i)
        EXPECT_EQ(h.Bins[i], 0.0) << i;
}

TEST(QMaHistogram, LevelsCountInTheirBinsClampedAtBothEnds)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The bin is floor(level + 90), clamped to 0..89: -45.25 gives 44.75, so bin 44; -89.0 gives
    // bin 1; 0 and above, +inf, and values below -90 all land in the end bins.
    const struct { double level; int bin; } cases[] = {
        {-90.0, 0}, {-89.5, 0}, {-89.0, 1}, {-45.25, 44}, {-1.0, 89}, {-0.5, 89},
        {0.0, 89}, {12.0, 89}, {-120.0, 0}, {-90.0000001, 0},
        {1e300, 89}, {-1e300, 0}, {inf, 89}, {-inf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        QMaHistogram h;
        h.addValue(c.level);
        EXPECT_EQ(h.ValueCount, 1);
        EXPECT_EQ(h.Bins[c.bin], 1.0);
        EXPECT_EQ(sumOf(h), 1.0);
    }
    QMaHistogram h;
    // NaN is dropped entirely: neither the count nor any bin changes.
    h.addValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(h.ValueCount, 0);
    EXPECT_EQ(sumOf(h), 0.0);
}

TEST(QMaHistogram, NormaliseAndReset)
{
    QMaHistogram h;
    // With ValueCount zero, normalise leaves the bins alone instead of dividing by zero.
    h.normalise();   // nothing counted: nothing to divide by
    EXPECT_EQ(sumOf(h), 0.0);

    // -60 falls in bin 30, -60.2 in bin 29 (29.8 floored), -30 in bin 60, and 5 is clamped into
    // bin 89; each bin ends up at 1/4 after normalising.
    for (double level : {-60.0, -60.2, -30.0, 5.0})
        h.addValue(level);
    EXPECT_EQ(h.ValueCount, 4);
    h.normalise();
    EXPECT_DOUBLE_EQ(sumOf(h), 1.0);
    EXPECT_EQ(h.Bins[30], 0.25);   // -60 dB: the lower end of bin 30
    EXPECT_EQ(h.Bins[29], 0.25);   // -60.2 dB
    EXPECT_EQ(h.Bins[89], 0.25);
    // normalise divides by ValueCount again rather than by the bin sum: 0.25 / 4 = 0.0625, and the
    // total drops to 0.25.
    h.normalise();                 // divides again
    EXPECT_DOUBLE_EQ(sumOf(h), 0.25);
    EXPECT_EQ(h.Bins[60], 0.0625);

    // reset clears only the count; the bins keep their values, and a later normalise, seeing zero,
    // changes nothing.
    h.reset();
    EXPECT_EQ(h.ValueCount, 0);
    EXPECT_EQ(h.Bins[60], 0.0625);   // the bins stay
    h.normalise();
    EXPECT_EQ(h.Bins[60], 0.0625);
}
