/*
 * Tests QMaTimeSegment overlap arithmetic and its two-long file form, and QMaTimeSeriesGroup,
 * which holds one time series per spectrum of an analysis framework. Group tests build a
 * four-spectrum (stereo) or ten-spectrum (surround) framework and fill each series with known
 * values. They then check resizing, copying, reinitialising onto another framework and a
 * write/read round trip through an OsiStructuredFile. The GroupFile fixture writes a per-process
 * temporary file and removes it after each test. Every refused read (other spectrum count, corrupt
 * counts, other version) must leave the group's series as they were.
 */
#include "qmatimeseries.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cofile.h"
#include "costructuredfile.h"
#include "qmtestref.h"

namespace {

// Four comma-separated entries, matching the count of 4 passed in stereo(); the surround layout
// has ten entries, matching its count of 10.
const char* const StereoLayout = "left#c,right#c,mid#m#left#right,side#s#left#right";
const char* const SurroundLayout =
    "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,rear right#c,"
    "rear mid#m#rear left#rear right,rear side#s#rear left#rear right,centre#c,sub#c";

// Returns a raw new object; each test wraps it in Ref, which accounts for one of the counted
// references.
QMaAnalysisFramework* stereo()
{
    // Only the spectrum count and layout differ from surround(), so groups built on the two differ
    // only in how many series they hold.
    return new QMaAnalysisFramework(4, 2, StereoLayout, 44100.0, 13, 1024, 10.0, 12);
}

QMaAnalysisFramework* surround()
{
    return new QMaAnalysisFramework(10, 2, SurroundLayout, 44100.0, 13, 1024, 10.0, 12);
}

using qmtest::Ref;

// Fills series s of the group with value -i - s at time step 1000 + i.
void fill(QMaTimeSeriesGroup& group)
{
    // Worked value: series 3 at index 5 holds -8 with time step 1005, which the tests read back.
    for (int s = 0; s < group.timeSeriesBuffers().count(); ++s) {
        QMaTimeSeries* series = group.series(s);
        for (int i = 0; i < series->numberOfTimeSteps(); ++i)
            series->timeSeries(-double(i) - s, 1000 + i, i);
    }
}

class GroupFile : public ::testing::Test {
protected:
    // Removing the file even after a failed test keeps a later run from reading stale data.
    void TearDown() override { std::remove(path.c_str()); }

    // An ASSERT inside this helper returns only from the helper, so a failed open skips both body
    // and close.
    template <class Body>
    void writeDocument(Body body)
    {
        OsiStructuredFile file("QMaTimeSeriesTest", 1);
        ASSERT_TRUE(file.open(path.c_str(), true));
        body(file);
        ASSERT_TRUE(file.close(true));
    }

    bool readInto(QMaTimeSeriesGroup& group)
    {
        OsiStructuredFile file("QMaTimeSeriesTest", 1);
        // Short-circuit: group.read runs only on a successfully opened file, otherwise false is
        // returned.
        return file.open(path.c_str(), false) && group.read(file);
    }

    // The process id keeps concurrent test processes from sharing one file.
    std::string path =
        ::testing::TempDir() + "qmatimeseries_" + std::to_string(::getpid()) + ".tst";
};

} // namespace

// ---- QMaTimeSegment ----

TEST(QMaTimeSegment, IntersectNarrowsToTheOverlap)
{
    struct Case {
        QMaTimeSegment other;
        bool overlaps;
        QMaTimeSegment result;
    };
    // Each case intersects {10, 20}; segments that merely touch at an end do not overlap, and a
    // failed intersect leaves the segment unchanged.
    const Case cases[] = {
        {{15, 30}, true, {15, 20}},
        {{5, 12}, true, {10, 12}},
        {{12, 18}, true, {12, 18}},
        {{10, 20}, true, {10, 20}},
        {{20, 30}, false, {10, 20}},   // only touching
        {{0, 10}, false, {10, 20}},
        {{25, 40}, false, {10, 20}},
        {{5, 30}, true, {10, 20}},     // covering: the overlap is the segment itself
    };
    for (const Case& c : cases) {
        QMaTimeSegment segment{10, 20};
        const std::string other =
            std::to_string(c.other.BeginTime) + ".." + std::to_string(c.other.EndTime);
        EXPECT_EQ(segment.intersect(c.other), c.overlaps) << other;
        EXPECT_EQ(segment.BeginTime, c.result.BeginTime) << other;
        EXPECT_EQ(segment.EndTime, c.result.EndTime) << other;
    }
    // An empty segment overlaps nothing, even a segment that covers it.
    QMaTimeSegment empty{10, 10};
    EXPECT_FALSE(empty.intersect({5, 30}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.length(), 0);
    EXPECT_EQ((QMaTimeSegment{10, 20}.length()), 10);
    // INT32_MAX - INT32_MIN is 4294967295, which equals UINT32_MAX and would overflow a 32-bit
    // length.
    EXPECT_EQ((QMaTimeSegment{INT32_MIN, INT32_MAX}.length()), int64_t(UINT32_MAX));
}

TEST_F(GroupFile, SegmentIsStoredAsTwoLongs)
{
    writeDocument([](OsiStructuredFile& file) {
        EXPECT_TRUE((QMaTimeSegment{-3, 77}.write(file.stream())));
    });
    OsiStructuredFile file("QMaTimeSeriesTest", 1);
    ASSERT_TRUE(file.open(path.c_str(), false));
    int32_t longs[2] = {0, 0};
    // The start offset is kept so the same eight bytes can be read a second time as a segment.
    const int64_t start = file.stream().tell();
    ASSERT_TRUE(file.stream().read(longs, OsiFileStream::Long, 2));
    EXPECT_EQ(longs[0], -3);
    EXPECT_EQ(longs[1], 77);
    ASSERT_TRUE(file.stream().seek(start));
    QMaTimeSegment segment;
    ASSERT_TRUE(segment.read(file.stream()));
    EXPECT_EQ(segment.BeginTime, -3);
    EXPECT_EQ(segment.EndTime, 77);
    // Reading past the data fails and leaves the fields as they were.
    EXPECT_FALSE(segment.read(file.stream()));
    EXPECT_EQ(segment.BeginTime, -3);
}

// ---- QMaTimeSeriesGroup ----

TEST(QMaTimeSeriesGroup, HoldsOneSeriesPerSpectrum)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaTimeSeriesGroup group(f.get(), 100);
    ASSERT_EQ(group.timeSeriesBuffers().count(), 4);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(group.series(s)->numberOfTimeSteps(), 100);
    EXPECT_EQ(group.series(4), nullptr);
    // One reference for f, one for the group and one for each of the four series.
    EXPECT_EQ(f->referenceCount(), 1 + 1 + 4);

    fill(group);
    // A changed length resets entries to value 0, with each time step equal to its index.
    group.numberOfTimeSteps(100);   // the same length keeps the values
    // -5 - 3 from fill().
    EXPECT_EQ(group.series(3)->entries()[5].value, -8.0);
    group.numberOfTimeSteps(10);
    EXPECT_EQ(group.series(3)->entries()[5].value, 0.0);
    EXPECT_EQ(group.series(3)->entries()[5].timeStep, 5);

    const QMaTimeSeriesGroup copy(group);
    EXPECT_EQ(copy.series(2)->numberOfTimeSteps(), 10);
    // The copy owns separate series objects rather than sharing the group's.
    EXPECT_NE(copy.series(2), group.series(2));

    Ref<QMaAnalysisFramework> other(surround());
    // Reinitialising rebuilds ten series of length 3 on the new framework.
    group.initialise(other.get(), 3);
    EXPECT_EQ(group.analysisFramework(), other.get());
    ASSERT_EQ(group.timeSeriesBuffers().count(), 10);
    EXPECT_EQ(group.series(9)->numberOfTimeSteps(), 3);
    EXPECT_EQ(f->referenceCount(), 1 + 1 + 4);   // the copy still holds its own

    // A group without a framework has no series, and resizing it must still succeed.
    QMaTimeSeriesGroup bare(nullptr, 5);
    EXPECT_TRUE(bare.timeSeriesBuffers().empty());
    bare.numberOfTimeSteps(5);
}

TEST_F(GroupFile, RoundTripGivesTheSameSeries)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaTimeSeriesGroup written(f.get(), 100);
    fill(written);
    writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(written.write(file)); });

    // The initial length of 7 is replaced by the 100 steps stored in the file.
    QMaTimeSeriesGroup read(f.get(), 7);
    ASSERT_TRUE(readInto(read));
    for (int s = 0; s < 4; ++s) {
        ASSERT_EQ(read.series(s)->numberOfTimeSteps(), 100) << s;
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(read.series(s)->entries()[i].value, -double(i) - s);
            EXPECT_EQ(read.series(s)->entries()[i].timeStep, 1000 + i);
        }
        // Largest is at index 0 (-s) and smallest at index 99 (-99 - s).
        EXPECT_EQ(read.series(s)->largestValue(), -double(s));
        EXPECT_EQ(read.series(s)->smallestValue(), -99.0 - s);
    }
}

TEST_F(GroupFile, EmptySeriesAreStoredAsZeroCounts)
{
    Ref<QMaAnalysisFramework> f(stereo());
    QMaTimeSeriesGroup group(f.get(), 100);
    group.numberOfTimeSteps(0);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(group.series(s)->numberOfTimeSteps(), 0);
    writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(group.write(file)); });

    OsiStructuredFile file("QMaTimeSeriesTest", 1);
    ASSERT_TRUE(file.open(path.c_str(), false));
    int64_t end = 0;
    const int64_t start = file.stream().tell();
    // beginClass reports the offset where the record ends.
    ASSERT_TRUE(file.beginClass("QMaTimeSeriesGroup", 1, end));
    // Length field, name (long 19, 19 bytes), version, then four longs 0.
    EXPECT_EQ(end - start, 8 + 4 + 19 + 4 + 4 * 4);
    // Preset to -1 so that counts left unread cannot pass as zero.
    int32_t counts[4] = {-1, -1, -1, -1};
    ASSERT_TRUE(file.stream().read(counts, OsiFileStream::Long, 4));
    for (int32_t count : counts)
        EXPECT_EQ(count, 0);
    // Nothing follows the four counts inside the record.
    EXPECT_EQ(file.stream().tell(), end);
}

// A record written for another spectrum layout is refused, and the group
// keeps its series.
TEST_F(GroupFile, ForeignLayoutsAreRefused)
{
    Ref<QMaAnalysisFramework> six(surround());
    Ref<QMaAnalysisFramework> two(stereo());
    QMaTimeSeriesGroup wide(six.get(), 5);
    fill(wide);
    QMaTimeSeriesGroup narrow(two.get(), 5);
    fill(narrow);

    writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(wide.write(file)); });
    QMaTimeSeriesGroup reader(two.get(), 3);
    // Marks a value so a refused read can be shown not to overwrite it.
    reader.series(0)->timeSeries(4.0, 9, 0);
    // A ten-series record cannot be read into a four-series group.
    EXPECT_FALSE(readInto(reader));
    EXPECT_EQ(reader.series(0)->numberOfTimeSteps(), 3);
    EXPECT_EQ(reader.series(0)->entries()[0].value, 4.0);

    writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(narrow.write(file)); });
    QMaTimeSeriesGroup wideReader(six.get(), 3);
    // The reverse mismatch, four series read into ten, is refused as well.
    EXPECT_FALSE(readInto(wideReader));
    EXPECT_EQ(wideReader.series(9)->numberOfTimeSteps(), 3);

    QMaTimeSeriesGroup bare(nullptr);
    // A group without a framework refuses any record.
    EXPECT_FALSE(readInto(bare));
}

TEST_F(GroupFile, CorruptRecordsAreRefused)
{
    Ref<QMaAnalysisFramework> f(stereo());
    struct Case {
        const char* what;
        int32_t counts[4];
    };
    // Each series body holds two real entries whatever its count says.
    const Case cases[] = {
        {"negative count", {2, -2, 2, 2}},
        {"absurd count", {2, 0x7fffffff, 2, 2}},
        {"count reaching into the next series", {2, 3, 2, 2}},
    };
    // Each record is hand-built: four counts, each followed by two raw entries; the group starts
    // at length 6 so a partial read would show.
    for (const Case& c : cases) {
        writeDocument([&](OsiStructuredFile& file) {
            int64_t position = 0;
            ASSERT_TRUE(file.beginClass("QMaTimeSeriesGroup", 1, position));
            const QMaTimeSeriesEntry entry{1.0, 1, 0};
            for (int32_t count : c.counts) {
                file.stream().write(&count, OsiFileStream::Long);
                file.stream().write(&entry, OsiFileStream::RawBlock, 1, sizeof entry);
                file.stream().write(&entry, OsiFileStream::RawBlock, 1, sizeof entry);
            }
            // Closes the record begun at position.
            ASSERT_TRUE(file.endBlock(position));
        });
        QMaTimeSeriesGroup group(f.get(), 6);
        EXPECT_FALSE(readInto(group)) << c.what;
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(group.series(s)->numberOfTimeSteps(), 6) << c.what;
    }
    // A record of another version is not entered.
    writeDocument([](OsiStructuredFile& file) {
        int64_t position = 0;
        // The record is version 2, while the group reads version 1.
        ASSERT_TRUE(file.beginClass("QMaTimeSeriesGroup", 2, position));
        ASSERT_TRUE(file.endBlock(position));
    });
    QMaTimeSeriesGroup group(f.get(), 6);
    EXPECT_FALSE(readInto(group));
}

TEST_F(GroupFile, DumpNamesEachSeries)
{
    // One spectrum gives a group with a single series.
    Ref<QMaAnalysisFramework> f(
        new QMaAnalysisFramework(1, 0, "mid#c", 44100.0, 13, 1024, 10.0, 12));
    QMaTimeSeriesGroup group(f.get(), 1);
    {
        OsiFileStream stream(path.c_str(), "w");
        int indent = 0;
        group.dump(stream, indent, "Gains");
        // dump restores the caller's indent on return.
        EXPECT_EQ(indent, 0);
    }
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "r")) {
        char buffer[1024];
        // A single read of up to 1024 bytes is enough for the expected text.
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer, in));
        std::fclose(in);
    }
    // A one-step series prints its zeroed entry as value and time step pairs.
    EXPECT_EQ(text, "QMaTimeSeriesGroup Gains\n"
                    "{\n"
                    "  QMaTimeSeries TimeSeriesBuffers[0]\n"
                    "  {\n"
                    "\n"
                    "    TimeSeriesData\n"
                    "    {\n"
                    "      [{0,0},]\n"
                    "    }\n"
                    "\n"
                    "  }\n"
                    "}\n");
}
