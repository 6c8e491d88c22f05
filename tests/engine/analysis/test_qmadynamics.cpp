/*
 * Tests QMsDynamicRangeCharacteristic, a curve of control points keyed by input level that maps an
 * input level to an output level and a gain. A default curve holds the end points (-200, -200) and
 * (100, 100). Helpers build a small compressor curve and compare point lists exactly. The
 * CurveFile fixture writes records to a temporary file, either through the class or by hand, so
 * that reading can be checked against good, malformed and mis-versioned data. The tests cover
 * evaluation, adding, moving and deleting points, neighbour queries, copying, the stored layout
 * and the dump text.
 */
#include "qmadynamics.h"

#include "costructuredfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Point = QMsDynamicRangeControlPt;

// Flattens the map from points() into a vector in its iteration order, which is increasing input
// in every expectation below, and checks that each key equals the point's own input.
std::vector<Point> pointsOf(const QMsDynamicRangeCharacteristic& curve)
{
    std::vector<Point> out;
    for (const auto& [input, point] : curve.points()) {
        EXPECT_EQ(input, point.input);
        out.push_back(point);
    }
    return out;
}

// Compares doubles with exact equality, so expected values must be exactly what the curve stores.
// The size is asserted first so the loop never indexes past either vector.
void expectPoints(const QMsDynamicRangeCharacteristic& curve, const std::vector<Point>& expected)
{
    const std::vector<Point> got = pointsOf(curve);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].input, expected[i].input);
        EXPECT_EQ(got[i].output, expected[i].output);
        EXPECT_EQ(got[i].third, expected[i].third);
    }
}

// The points a default curve holds. reset() and a read of a record with another version also leave
// these.
const std::vector<Point> DefaultPoints = {{-200, -200, 0}, {100, 100, 0}};

// (-200, -200), (-40, -40), (0, -20), (100, 100): 2:1 above -40 dB up to
// 0 dB, then back to the identity at 100 dB.
void makeCompressor(QMsDynamicRangeCharacteristic& curve)
{
    // p receives the added point. The third values 1.5 and 2.5 are carried through unchanged and
    // reappear in the stored layout and round-trip checks.
    Point p;
    ASSERT_TRUE(curve.newPt(p, -40, -40, 1.5));
    ASSERT_TRUE(curve.newPt(p, 0, -20, 2.5));
}

// A structured file in the test's temporary folder, removed afterwards.
class CurveFile : public testing::Test {
protected:
    // Runs after every fixture test, so each test starts without a file left over from an earlier
    // one.
    void TearDown() override { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

    // A hand-made record: class name, version, count and the given doubles.
    void writeRecord(int version, int32_t count, const std::vector<double>& values,
                     bool trailer = false)
    {
        // The header name and version must match the files the tests open for reading with the
        // same arguments.
        OsiStructuredFile file("QMsTest", 1);
        ASSERT_TRUE(file.open(path(), true));
        int64_t start = 0;
        // start receives a position that endBlock needs later to close the record.
        ASSERT_TRUE(file.beginClass("QMsDynamicRangeCharacteristic", version, start));
        // The count is written on its own, apart from the doubles, so a test can make the count
        // and the data disagree.
        file.stream().write(&count, OsiFileStream::Long);
        if (!values.empty())
            file.stream().write(values.data(), OsiFileStream::Double, int(values.size()));
        ASSERT_TRUE(file.endBlock(start));
        // A valid compressor record after the hand-made one shows whether a reader that refuses
        // the first record still lands at the start of the next.
        if (trailer) {
            QMsDynamicRangeCharacteristic next;
            makeCompressor(next);
            ASSERT_TRUE(next.write(file));
        }
        ASSERT_TRUE(file.close(true));
    }

    // The process id in the name keeps test processes that run at once from sharing a file.
    std::string path_ = testing::TempDir() + "curve_" + std::to_string(getpid()) + ".qmf";
};

} // namespace

TEST(QMsDynamicRangeCharacteristic, DefaultCurveIsTheIdentity)
{
    const QMsDynamicRangeCharacteristic curve;
    expectPoints(curve, DefaultPoints);
    EXPECT_EQ(curve.referenceCount(), 1);
    // Levels below, inside and above the default range all give zero gain on the identity curve.
    for (double level : {-1000.0, -200.0, -199.0, -60.0, 0.0, 0.5, 100.0, 101.0, 1e6})
        EXPECT_EQ(curve.dB_Gain(level), 0.0) << level;
}

TEST(QMsDynamicRangeCharacteristic, CurveIsLinearBetweenPointsAndIdentityOutside)
{
    QMsDynamicRangeCharacteristic curve;
    makeCompressor(curve);
    // Worked values: -20 lies between (-40, -40) and (0, -20), slope 0.5, so -40 + 0.5 * 20 = -30.
    // 50 lies between (0, -20) and (100, 100), slope 1.2, so -20 + 1.2 * 50 = 40. Inputs outside
    // -200..100 map to themselves.
    const struct { double in, out; } cases[] = {
        {-20, -30}, {0, -20}, {50, 40}, {-40, -40}, {-120, -120},
        {-200, -200}, {150, 150}, {-300, -300}, {-10, -25}, {99, 98.8},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(curve.dB_Out(c.in), c.out, 1e-12) << c.in;
        // Gain is the output minus the input at the same level.
        EXPECT_NEAR(curve.dB_Gain(c.in), c.out - c.in, 1e-12) << c.in;
    }
    // Fewer than two points: the identity.
    ASSERT_TRUE(curve.deletePt(-200));
    ASSERT_TRUE(curve.deletePt(100));
    ASSERT_TRUE(curve.deletePt(0));
    EXPECT_EQ(curve.dB_Out(-20), -20);
    ASSERT_TRUE(curve.deletePt(-40));
    EXPECT_EQ(curve.dB_Out(-20), -20);
    EXPECT_FALSE(curve.deletePt(-40));
}

TEST(QMsDynamicRangeCharacteristic, NewPointsMustBeInsideTheLimitsAndNew)
{
    QMsDynamicRangeCharacteristic curve;
    makeCompressor(curve);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Inputs and outputs must both lie within -200..100. NaN and an input that is already present
    // are refused.
    const struct { const char* what; double in, out; } refused[] = {
        {"input already present", -40, -30},
        {"input above the limit", 101, 0},
        {"output below the limit", -50, -201},
        {"input below the limit", -200.5, -100},
        {"output above the limit", 20, 100.001},
        {"input not a number", nan, 0},
        {"output not a number", -10, nan},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Point p{7, 8, 9};
        // A refused point leaves p as it was and the point count at 4.
        EXPECT_FALSE(curve.newPt(p, c.in, c.out, 3));
        EXPECT_EQ(p.input, 7);
        EXPECT_EQ(curve.points().size(), 4u);
    }
    Point p;
    // An output of -200, below both neighbours, is accepted, so newPt checks only the limits and
    // duplicates. Values at the limits are accepted.
    ASSERT_TRUE(curve.newPt(p, 100 - 1e-9, -200, 4));   // limits included, no order imposed
    EXPECT_EQ(p.input, 100 - 1e-9);
    EXPECT_EQ(p.output, -200);
    EXPECT_EQ(p.third, 4);
    EXPECT_EQ(curve.points().size(), 5u);
}

TEST(QMsDynamicRangeCharacteristic, MovedPointStaysBetweenItsNeighbours)
{
    // Moves the point (-40, -40), whose neighbours are (-200, -200) and (0, -20). As these cases
    // show, the new input and output must both lie strictly above the larger of the previous
    // point's input and output (-200) and strictly below the smaller of the next point's input and
    // output (-20).
    const struct { const char* what; double in, out; bool ok; } cases[] = {
        {"inside", -50, -45, true},
        {"output up to the next point's smaller level", -40, -10, false},
        {"input onto the next point's smaller level", -20, -30, false},
        {"onto the previous point", -200, -45, false},
        {"output just above the previous point", -50, -199.99, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMsDynamicRangeCharacteristic curve;
        makeCompressor(curve);
        Point p{-40, -40, 1.5};
        // A successful move writes the new values into p.
        EXPECT_EQ(curve.changePt(p, c.in, c.out, 6), c.ok);
        if (c.ok) {
            EXPECT_EQ(p.input, c.in);
            EXPECT_EQ(p.output, c.out);
            EXPECT_EQ(p.third, 6);
            expectPoints(curve, {{-200, -200, 0}, {c.in, c.out, 6}, {0, -20, 2.5}, {100, 100, 0}});
        } else {
            EXPECT_EQ(p.input, -40);
            expectPoints(curve, {{-200, -200, 0}, {-40, -40, 1.5}, {0, -20, 2.5}, {100, 100, 0}});
        }
    }

    QMsDynamicRangeCharacteristic curve;
    // The default curve has no point at -40, so the move fails.
    Point missing{-40, -40, 0};
    EXPECT_FALSE(curve.changePt(missing, -50, -50, 0));
}

TEST(QMsDynamicRangeCharacteristic, EndPointsMoveUpToTheLevelLimits)
{
    QMsDynamicRangeCharacteristic curve;
    makeCompressor(curve);
    Point first{-200, -200, 0};
    // Only the output of the first point changes. Its bounds are -200 from below and -40, the
    // smaller level of the next point, from above.
    ASSERT_TRUE(curve.changePt(first, -200, -150, 0));   // the output of the first point
    EXPECT_FALSE(curve.changePt(first, -201, -150, 0));
    EXPECT_FALSE(curve.changePt(first, -100, -30, 0));   // not below the next point
    Point last{100, 100, 0};
    ASSERT_TRUE(curve.changePt(last, 100, 10, 0));
    // The last point must stay above 0, the larger of the previous point's input 0 and output -20.
    EXPECT_FALSE(curve.changePt(last, 100, 0, 0));       // not above the previous point
    EXPECT_FALSE(curve.changePt(last, 100, 100.5, 0));
    EXPECT_FALSE(curve.changePt(last, 101, 50, 0));
    expectPoints(curve, {{-200, -150, 0}, {-40, -40, 1.5}, {0, -20, 2.5}, {100, 10, 0}});

    // Sentinel values show which outputs the query overwrites.
    double lower = 1, upper = 2, pIn = 3, nIn = 4, pOut = 5, nOut = 6;
    // With no point before the first one, the previous neighbour is reported as (-200, -200), not
    // the first point's own (-200, -150). In the same way the last point's next neighbour is
    // reported as (100, 100).
    ASSERT_TRUE(curve.find_dB_InLimits(first, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(lower, -200);
    EXPECT_EQ(upper, -40);
    EXPECT_EQ(pIn, -200);
    EXPECT_EQ(pOut, -200);
    EXPECT_EQ(nIn, -40);
    EXPECT_EQ(nOut, -40);
    ASSERT_TRUE(curve.find_dB_InLimits(last, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 100);
    EXPECT_EQ(pIn, 0);
    EXPECT_EQ(pOut, -20);
    EXPECT_EQ(nIn, 100);
    EXPECT_EQ(nOut, 100);
}

TEST(QMsDynamicRangeCharacteristic, RoomForANewPoint)
{
    QMsDynamicRangeCharacteristic curve;
    makeCompressor(curve);
    // Each row gives a level and the bounds and neighbours expected for a new point there. At -20
    // the point (0, -20) is reported as the previous neighbour, because its output equals the
    // level.
    const struct { double level, lower, upper, pIn, pOut, nIn, nOut; } cases[] = {
        {-60, -200, -40, -200, -200, -40, -40},
        // A point at the level does not bound its own room.
        {-40, -200, -20, -200, -200, 0, -20},
        {-30, -40, -20, -40, -40, 0, -20},
        {-20, 0, 100, 0, -20, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        double lower = 1, upper = 2, pIn = 3, nIn = 4, pOut = 5, nOut = 6;
        ASSERT_TRUE(curve.find_dB_InLimits(c.level, lower, upper, pIn, nIn, pOut, nOut));
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(upper, c.upper);
        EXPECT_EQ(pIn, c.pIn);
        EXPECT_EQ(pOut, c.pOut);
        EXPECT_EQ(nIn, c.nIn);
        EXPECT_EQ(nOut, c.nOut);
    }
    // Above every point: no room, the limits are left as they were.
    double lower = 1, upper = 2, pIn = 3, nIn = 4, pOut = 5, nOut = 6;
    // The query returns false but leaves lower and upper as they were. The previous-point outputs
    // may still be written, as the one-point case further down shows.
    EXPECT_FALSE(curve.find_dB_InLimits(150, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 2);

    // The Point overload needs a point with that input in the curve. The output is not compared:
    // (-40, 0) matches the stored (-40, -40).
    const Point missing{-41, 0, 0};
    EXPECT_FALSE(curve.find_dB_InLimits(missing, lower, upper, pIn, nIn, pOut, nOut));
    const Point middle{-40, 0, 0};
    ASSERT_TRUE(curve.find_dB_InLimits(middle, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(lower, -200);
    EXPECT_EQ(upper, -20);
    EXPECT_EQ(nIn, 0);
    EXPECT_EQ(nOut, -20);
}

TEST(QMsDynamicRangeCharacteristic, CurveWithoutPointsAnswersFalse)
{
    QMsDynamicRangeCharacteristic curve;
    // copyAttributes(nullptr) leaves a curve with no points at all, not the default end points.
    curve.copyAttributes(nullptr);
    EXPECT_TRUE(curve.points().empty());
    double lower = 1, upper = 2, pIn = 3, nIn = 4, pOut = 5, nOut = 6;
    EXPECT_FALSE(curve.find_dB_InLimits(-20, lower, upper, pIn, nIn, pOut, nOut));
    // With no points every query fails and leaves all six outputs untouched.
    EXPECT_FALSE(curve.find_dB_InLimits(Point{-200, -200, 0}, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(pIn, 3);
    EXPECT_EQ(nIn, 4);
    EXPECT_EQ(pOut, 5);
    EXPECT_EQ(nOut, 6);
    Point p{-200, -200, 0};
    EXPECT_FALSE(curve.changePt(p, -100, -100, 0));
    EXPECT_FALSE(curve.deletePt(-200));
    EXPECT_EQ(curve.dB_Gain(-20), 0.0);

    // One point: still the identity, and no room above it.
    ASSERT_TRUE(curve.newPt(p, -50, -60, 0));
    EXPECT_EQ(curve.dB_Out(-55), -55);
    // The query fails, yet pIn and pOut are set to the single point.
    EXPECT_FALSE(curve.find_dB_InLimits(-20, lower, upper, pIn, nIn, pOut, nOut));
    EXPECT_EQ(pIn, -50);
    EXPECT_EQ(pOut, -60);

    curve.reset();
    expectPoints(curve, DefaultPoints);
}

TEST(QMsDynamicRangeCharacteristic, CopiesCarryEveryPoint)
{
    QMsDynamicRangeCharacteristic source;
    makeCompressor(source);
    const std::vector<Point> expected = pointsOf(source);

    // A new copy holds the same points, and its reference count starts at 1.
    const QMsDynamicRangeCharacteristic copied(source);
    expectPoints(copied, expected);
    EXPECT_EQ(copied.referenceCount(), 1);

    QMsDynamicRangeCharacteristic target;
    Point p;
    ASSERT_TRUE(target.newPt(p, -10, -90, 0));
    // Replaces the target's own (-10, -90) point. Copying from itself then changes nothing.
    target.copyAttributes(&source);
    expectPoints(target, expected);
    target.copyAttributes(&target);
    expectPoints(target, expected);
}

TEST_F(CurveFile, RecordRoundTripAndLayout)
{
    QMsDynamicRangeCharacteristic written;
    makeCompressor(written);
    QMsDynamicRangeCharacteristic empty;
    // Written as a record whose count is zero.
    empty.copyAttributes(nullptr);
    {
        OsiStructuredFile file("QMsTest", 1);
        ASSERT_TRUE(file.open(path(), true));
        ASSERT_TRUE(written.write(file));
        ASSERT_TRUE(empty.write(file));
        ASSERT_TRUE(file.close(true));
    }
    OsiStructuredFile file("QMsTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    int64_t start = 0;
    // Marks the start so the file can be read again after the raw layout has been checked.
    ASSERT_TRUE(file.markPosition(start));
    {
        // The stored form: the count, then input, output and third of each
        // point in increasing input order.
        int64_t end = 0;
        ASSERT_TRUE(file.beginClass("QMsDynamicRangeCharacteristic", 1, end));
        int32_t n = 0;
        ASSERT_TRUE(file.stream().read(&n, OsiFileStream::Long));
        EXPECT_EQ(n, 4);
        double values[12] = {};
        ASSERT_TRUE(file.stream().read(values, OsiFileStream::Double, 12));
        const double expected[12] = {-200, -200, 0, -40, -40, 1.5, 0, -20, 2.5, 100, 100, 0};
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(values[i], expected[i]) << i;
        // The record ends right after the count and the twelve doubles.
        EXPECT_EQ(file.stream().tell(), end);
        ASSERT_TRUE(file.endBlock(end));
    }
    ASSERT_TRUE(file.jumpPosition(start));

    QMsDynamicRangeCharacteristic read;
    Point p;
    // This point must be replaced by the read, not merged with the points read in.
    ASSERT_TRUE(read.newPt(p, -100, -150, 0));
    ASSERT_TRUE(read.read(file));
    expectPoints(read, pointsOf(written));
    // A record without points leaves a curve without points.
    ASSERT_TRUE(read.read(file));
    EXPECT_TRUE(read.points().empty());
}

TEST_F(CurveFile, ReadDropsPointsOutsideTheLimitsAndRepeatedInputs)
{
    // Four points: (-300, 0, 0) has an input below the limit, (0, 5, 2) repeats input 0 and (-10,
    // 150, 3) has an output above it. Only (0, 0, 1) is kept, so the first of two repeated inputs
    // wins.
    writeRecord(1, 4, {-300, 0, 0, 0, 0, 1, 0, 5, 2, -10, 150, 3});
    OsiStructuredFile file("QMsTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    QMsDynamicRangeCharacteristic curve;
    ASSERT_TRUE(curve.read(file));
    expectPoints(curve, {{0, 0, 1}});
}

TEST_F(CurveFile, RecordOfAnotherVersionGivesTheDefaultCurve)
{
    // After a version mismatch, read returns false, resets the curve to the default end points and
    // leaves the file position where the record starts.
    writeRecord(2, 1, {-10, -20, 0});
    OsiStructuredFile file("QMsTest", 1);
    ASSERT_TRUE(file.open(path(), false));
    QMsDynamicRangeCharacteristic curve;
    makeCompressor(curve);
    int64_t start = 0;
    ASSERT_TRUE(file.markPosition(start));
    EXPECT_FALSE(curve.read(file));
    expectPoints(curve, DefaultPoints);
    int64_t here = -1;
    ASSERT_TRUE(file.markPosition(here));
    EXPECT_EQ(here, start);
}

TEST_F(CurveFile, CountsThatDoNotFitTheRecordAreRefused)
{
    // In every case the count and the doubles disagree. 0x2AAAAAAB times three exceeds the int32
    // range, so a size computed as count * 3 would overflow.
    const struct { const char* what; int32_t count; std::vector<double> values; } cases[] = {
        {"negative count", -1, {-10, -20, 0}},
        {"absurd count", 0x7FFFFFFF, {-10, -20, 0}},
        {"count a third of the way to overflow", 0x2AAAAAAB, {}},
        {"one point short", 2, {-10, -20, 0}},
        {"a point cut in the middle", 1, {-10, -20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeRecord(1, c.count, c.values, true);
        OsiStructuredFile file("QMsTest", 1);
        ASSERT_TRUE(file.open(path(), false));
        QMsDynamicRangeCharacteristic curve;
        Point p;
        ASSERT_TRUE(curve.newPt(p, -60, -70, 0));
        EXPECT_FALSE(curve.read(file));
        // Unlike a version mismatch, a refused count leaves the curve's earlier points in place.
        expectPoints(curve, {{-200, -200, 0}, {-60, -70, 0}, {100, 100, 0}});
        // The bad record is passed over whole: the next one reads.
        ASSERT_TRUE(curve.read(file));
        EXPECT_EQ(curve.points().size(), 4u);
    }
}

TEST_F(CurveFile, DumpListsThePoints)
{
    QMsDynamicRangeCharacteristic curve;
    Point p;
    ASSERT_TRUE(curve.newPt(p, -40, -45.5, 1));
    // dump takes the indent by reference. It must hand it back unchanged, which is checked after
    // the second call.
    int indent = 0;
    {
        OsiFileStream out(path(), "w");
        ASSERT_TRUE(out.isOpen());
        // At indent 0, each point is printed as {input,output,third} followed by a comma in
        // increasing input order, and the closing bracket sits on its own line.
        curve.dump(out, indent, "DynamicRangeCharacteristic");
        indent = 2;
        // At indent 2, every line of the nested dump is shifted right by two spaces.
        curve.dump(out, indent, "Inner");
        ASSERT_TRUE(out.close());
    }
    EXPECT_EQ(indent, 2);
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "QMsDynamicRangeCharacteristic DynamicRangeCharacteristic\n"
              "{\n"
              "  ControlPoints=3\n"
              "\n"
              "  ControlPointData\n"
              "  {\n"
              "    [{-200,-200,0},\n"
              "     {-40,-45.5,1},\n"
              "     {100,100,0},\n"
              "     ]\n"
              "  }\n"
              "\n"
              "}\n"
              "  QMsDynamicRangeCharacteristic Inner\n"
              "  {\n"
              "    ControlPoints=3\n"
              "\n"
              "    ControlPointData\n"
              "    {\n"
              "      [{-200,-200,0},\n"
              "       {-40,-45.5,1},\n"
              "       {100,100,0},\n"
              "       ]\n"
              "    }\n"
              "\n"
              "  }\n");
}
