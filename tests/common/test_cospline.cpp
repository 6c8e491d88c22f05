/*
 * Tests for the cubic spline interpolator, its point vector, its file record and the
 * piecewise-linear fitter. Knots or points reach each object through a callback passed to
 * initialise. findContext places an x in an interval held by a caller-owned context, and
 * evaluateContext computes the value from that context, so a context can be reused across calls
 * and across re-initialisations. The record tests write a structured file to a per-test temporary
 * path and read it back into splines that already hold other data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cofile.h"
#include "cospline.h"
#include "costructuredfile.h"

#include "qmtestpoints.h"

namespace {

using qmtest::Points;
using qmtest::pointCallback;

// Node positions first (y null), then the points.
struct FitInput {
    std::vector<double> nodes;
    Points points;
};

// Feeds the fitter in two phases. With y null, i indexes a node and only x is set; otherwise i
// indexes a data point and both coordinates are set. Returning false lets the fitter go on, while
// the abort case at the end shows that a true return makes initialisation fail.
bool fitCallback(int i, double* x, double* y, void* user)
{
    auto* in = static_cast<FitInput*>(user);
    if (!y) {
        *x = in->nodes[i];
        return false;
    }
    *x = in->points.x[i];
    *y = in->points.y[i];
    return false;
}

// EXPECT_TRUE records a test failure if initialise refuses the points. The user pointer refers to
// this by-value parameter, which dies on return, yet callers evaluate the returned spline
// afterwards.
OsiCubicSplineInterpolator makeSpline(OsiCubicSplineType type, Points points)
{
    OsiCubicSplineInterpolator spline;
    EXPECT_TRUE(spline.initialise(type, int(points.x.size()), pointCallback, &points));
    return spline;
}

// Uses a fresh context each time, so every call does a full search instead of walking from an
// earlier interval.
double at(const OsiCubicSplineInterpolator& spline, double x)
{
    OsiCubicSplineContext context;
    spline.findContext(x, context);
    return spline.evaluateContext(x, context);
}

double at(const OsiPiecewiseLinearFitter& fitter, double x)
{
    OsiPiecewiseLinearContext context;
    fitter.findContext(x, context);
    return fitter.evaluateContext(x, context);
}

// Rises from 2 at x0 to 7 at x1 with zero slope at both ends; for example, u = 0.5 gives 2 + 5 *
// (0.75 - 0.25) = 4.5.
double smoothstep(double x, double x0, double x1)
{
    const double u = (x - x0) / (x1 - x0);
    return 2.0 + 5.0 * (3.0 * u * u - 2.0 * u * u * u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Spline values

TEST(CubicSpline, NaturalThroughCollinearPointsIsTheLineEverywhere)
{
    // All three points lie on y = 2x + 1, so every second derivative is zero and even x = 10, far
    // outside the knots, must give 21.
    const auto spline = makeSpline(OsiCubicSplineNatural, {{1.0, 2.0, 4.0}, {3.0, 5.0, 9.0}});
    for (double x : {-5.0, 0.0, 1.0, 1.5, 2.0, 3.3, 4.0, 10.0})
        EXPECT_NEAR(at(spline, x), 2.0 * x + 1.0, 1e-12) << "x = " << x;
}

TEST(CubicSpline, NaturalValuesAtAndBetweenKnots)
{
    // Through (0,0), (1,1), (2,0) the natural spline has M_1 = -3, so
    // s(0.5) = s(1.5) = (4.5 - 0.375) / 6 = 0.6875.
    const auto spline = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}});
    EXPECT_DOUBLE_EQ(at(spline, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(at(spline, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(at(spline, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(at(spline, 0.5), 0.6875);
    EXPECT_DOUBLE_EQ(at(spline, 1.5), 0.6875);
    // The end cubics continue beyond the knots: the left piece is
    // 1.5 x - 0.5 x^3, so s(-1) = -1.
    EXPECT_DOUBLE_EQ(at(spline, -1.0), -1.0);
}

TEST(CubicSpline, FlatEndedHasZeroEndSlopesAndHoldsOutside)
{
    const auto spline = makeSpline(OsiCubicSplineFlatEnded, {{0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}});
    const double h = 1e-6;
    // One-sided difference quotients with h = 1e-6 estimate the end slopes, which must be close to
    // zero.
    EXPECT_NEAR((at(spline, h) - at(spline, 0.0)) / h, 0.0, 1e-5);
    EXPECT_NEAR((at(spline, 2.0) - at(spline, 2.0 - h)) / h, 0.0, 1e-5);
    // Outside the knots the flat-ended spline holds the end knot value, here 0 at both ends, with
    // exact equality.
    EXPECT_EQ(at(spline, -1.0), 0.0);
    EXPECT_EQ(at(spline, 3.0), 0.0);
    EXPECT_DOUBLE_EQ(at(spline, 1.0), 1.0);
}

TEST(CubicSpline, FlatEndedReproducesACubicWithFlatEnds)
{
    // 2 + 5 (3u^2 - 2u^3) has slope 0 at both ends, so the flat-ended spline
    // through uneven samples of it is the cubic itself.
    Points p{{1.0, 1.7, 2.5, 4.0, 5.0}, {}};
    for (double x : p.x)
        p.y.push_back(smoothstep(x, 1.0, 5.0));
    const auto spline = makeSpline(OsiCubicSplineFlatEnded, p);
    OsiCubicSplineContext context;
    // A single context is reused while x steps by 0.01, so each findContext moves on from the
    // previous interval.
    for (double x = 1.0; x <= 5.0; x += 0.01) {
        spline.findContext(x, context);
        EXPECT_NEAR(spline.evaluateContext(x, context), smoothstep(x, 1.0, 5.0), 1e-12) << "x = " << x;
    }
    // Outside [1, 5] the value is held at smoothstep(1) = 2 on the left and smoothstep(5) = 7 on
    // the right.
    EXPECT_EQ(at(spline, 0.0), 2.0);
    EXPECT_EQ(at(spline, 7.0), 7.0);
}

TEST(CubicSpline, ConvergesOnASmoothFunction)
{
    Points p;
    // 41 knots spaced 0.1 apart cover [0, 4] with samples of sin.
    for (int i = 0; i <= 40; ++i) {
        p.x.push_back(i * 0.1);
        p.y.push_back(std::sin(i * 0.1));
    }
    const auto spline = makeSpline(OsiCubicSplineNatural, p);
    OsiCubicSplineContext context;
    double worst = 0.0;
    for (double x = 0.5; x <= 3.5; x += 0.013) {  // away from the natural ends
        spline.findContext(x, context);
        worst = std::max(worst, std::fabs(spline.evaluateContext(x, context) - std::sin(x)));
    }
    EXPECT_LT(worst, 1e-5);
}

// ---------------------------------------------------------------------------
// Contexts

TEST(CubicSpline, ContextFindsTheIntervalFromAnyStart)
{
    const auto spline = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 1.0, 0.0, 1.0, 0.0}});
    struct Case {
        double x;
        int index;
    };
    // index names the interval whose right end is at or beyond x: a knot such as 1.0 stays in
    // interval 0, 1.0001 moves to interval 1, and points outside clamp to the first and last of
    // the four intervals.
    const Case cases[] = {{-10.0, 0}, {0.0, 0}, {0.5, 0}, {1.0, 0}, {1.0001, 1}, {2.0, 1},
                          {2.5, 2},   {3.0, 2}, {3.5, 3}, {4.0, 3}, {9.0, 3}};
    for (const Case& c : cases) {
        OsiCubicSplineContext fresh;
        spline.findContext(c.x, fresh);
        EXPECT_EQ(fresh.index, c.index) << "fresh, x = " << c.x;
        // The same answer when walking there from either end.
        for (double from : {-1.0, 5.0}) {
            OsiCubicSplineContext walked;
            // Placing the context first at -1 or 5 forces the next search to start from the
            // opposite end of the table.
            spline.findContext(from, walked);
            spline.findContext(c.x, walked);
            EXPECT_EQ(walked.index, c.index) << "from " << from << ", x = " << c.x;
            EXPECT_DOUBLE_EQ(spline.evaluateContext(c.x, walked), spline.evaluateContext(c.x, fresh));
        }
    }
}

TEST(CubicSpline, ContextFromALargerTableStaysInsideANewOne)
{
    Points many;
    for (int i = 0; i < 10; ++i) {
        many.x.push_back(i);
        many.y.push_back(i * i);
    }
    OsiCubicSplineInterpolator spline = makeSpline(OsiCubicSplineNatural, many);
    OsiCubicSplineContext context;
    spline.findContext(8.5, context);
    // The context now holds interval 8, which does not exist once the spline is reinitialised with
    // three knots.
    ASSERT_EQ(context.index, 8);

    Points three{{0.0, 1.0, 2.0}, {1.0, 3.0, 5.0}};
    // The new points lie on y = 2x + 1, so x = 1.5 must give 4 and index 1, taken from the stale
    // context.
    ASSERT_TRUE(spline.initialise(OsiCubicSplineNatural, 3, pointCallback, &three));
    spline.findContext(1.5, context);
    EXPECT_EQ(context.index, 1);
    EXPECT_NEAR(spline.evaluateContext(1.5, context), 4.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Failures

TEST(CubicSpline, RefusedInitialisationLeavesTheSplineAsItWas)
{
    // The spline starts as the line y = x + 1, so 1.5 gives 2.5. Each of the three refused calls
    // below must leave it unchanged.
    auto spline = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0}, {1.0, 2.0, 3.0}});
    Points two{{0.0, 1.0}, {5.0, 5.0}};
    EXPECT_FALSE(spline.initialise(OsiCubicSplineNatural, 2, pointCallback, &two));
    EXPECT_FALSE(spline.initialise(OsiCubicSplineNatural, 3, nullptr, &two));
    EXPECT_FALSE(spline.initialise(static_cast<OsiCubicSplineType>(2), 3, pointCallback, &two));
    EXPECT_DOUBLE_EQ(at(spline, 1.5), 2.5);
}

TEST(CubicSpline, AbortedOrUnorderedKnotsLeaveTheSplineEmpty)
{
    // Returns true at the third knot, which aborts initialisation midway through the four it asked
    // for.
    auto abortAtTwo = [](int i, double& x, double& y, void*) {
        x = i;
        y = 0.0;
        return i == 2;
    };
    // The repeated x = 2.0 makes the knots not strictly increasing.
    Points unordered{{0.0, 2.0, 2.0, 3.0}, {1.0, 1.0, 1.0, 1.0}};
    struct Case {
        const char* name;
        OsiCubicSplineCallback callback;
        void* user;
    };
    const Case cases[] = {{"abort", abortAtTwo, nullptr}, {"repeated x", pointCallback, &unordered}};
    for (const Case& c : cases) {
        auto spline = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0}, {1.0, 2.0, 3.0}});
        // Unlike the refusals above, these failures empty the spline. The context then has no
        // knot, evaluation gives 0, and write fails.
        EXPECT_FALSE(spline.initialise(OsiCubicSplineNatural, 4, c.callback, c.user)) << c.name;
        OsiCubicSplineContext context;
        spline.findContext(1.0, context);
        EXPECT_EQ(context.knot, nullptr) << c.name;
        EXPECT_EQ(spline.evaluateContext(1.0, context), 0.0) << c.name;
        OsiStructuredFile unused;
        EXPECT_FALSE(spline.write(unused)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Vector and copies

TEST(SplineVector, FeedsBothInitialisersAndRefusesMissingArrays)
{
    // Holds y = 3x at x = 0..3, so the spline built from the vector gives 7.5 at 2.5.
    OsiSplineVector v(4);
    for (int i = 0; i < 4; ++i) {
        v.x[i] = i;
        v.y[i] = 3.0 * i;
    }
    OsiCubicSplineInterpolator spline(v);
    EXPECT_NEAR(at(spline, 2.5), 7.5, 1e-12);

    double x = 0.0, y = 0.0;
    // Index 3 sets y to 9 and returns false, meaning go on. Returning true is the answer for a
    // null y, a null user pointer and a vector of size zero.
    EXPECT_FALSE(OsiSplineVector::initCallback2(3, &x, &y, &v));
    EXPECT_EQ(y, 9.0);
    EXPECT_TRUE(OsiSplineVector::initCallback2(0, &x, nullptr, &v));
    EXPECT_TRUE(OsiSplineVector::initCallback(0, x, y, nullptr));
    OsiSplineVector none(0);
    EXPECT_EQ(none.x, nullptr);
    EXPECT_TRUE(OsiSplineVector::initCallback(0, x, y, &none));
}

TEST(CubicSpline, CopiesAreDeep)
{
    OsiSplineVector v(3);
    for (int i = 0; i < 3; ++i) {
        v.x[i] = i;
        v.y[i] = i;
    }
    // The copy must keep y[1] = 1 after the source is changed.
    OsiSplineVector vectorCopy(v);
    v.y[1] = 100.0;
    EXPECT_EQ(vectorCopy.y[1], 1.0);

    auto spline = makeSpline(OsiCubicSplineFlatEnded, {{0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}});
    // Both copies are taken before the source is reinitialised with a constant natural spline.
    // They must keep the old value at 0.5.
    OsiCubicSplineInterpolator copy(spline);
    OsiCubicSplineInterpolator assigned;
    assigned = spline;
    const double before = at(spline, 0.5);
    Points other{{0.0, 1.0, 2.0}, {7.0, 7.0, 7.0}};
    ASSERT_TRUE(spline.initialise(OsiCubicSplineNatural, 3, pointCallback, &other));
    EXPECT_EQ(at(copy, 0.5), before);
    EXPECT_EQ(at(assigned, 0.5), before);
    // With the same points, the natural spline gives -1 at x = -1, so a 0 here shows the
    // flat-ended hold was copied too.
    EXPECT_EQ(at(assigned, -1.0), 0.0);  // the type came along
}

// ---------------------------------------------------------------------------
// Record

class SplineRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Naming the file after the current test keeps tests from sharing a path, and TearDown
        // deletes it.
        path_ = ::testing::TempDir() + "spline_record_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".qmt";
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Writes one document whose content the writer puts in.
    template <class Writer>
    void writeDocument(Writer writer)
    {
        // Both the writer and readInto use this document name and value.
        OsiStructuredFile file("SplineTest", 1);
        ASSERT_TRUE(file.open(path_.c_str(), true));
        writer(file);
        ASSERT_TRUE(file.close(true));
    }

    // A record with the spline's layout but a count of our choosing.
    void writeRawRecord(int32_t count, int storedDoubles, const char* name = "OsiCubicSplineInterpolator")
    {
        // Lays out a class block by hand: the count and a type of 0 as Long, then the raw doubles,
        // closed with the position that beginClass returned.
        writeDocument([&](OsiStructuredFile& file) {
            int64_t position = 0;
            ASSERT_TRUE(file.beginClass(name, 1, position));
            const int32_t type = 0;
            std::vector<double> values(storedDoubles);
            for (int i = 0; i < storedDoubles; ++i)
                values[i] = (i % 3 == 1) ? i : 1.0;  // x increasing, y 1, y'' 1
            file.stream().write(&count, OsiFileStream::Long, 1);
            file.stream().write(&type, OsiFileStream::Long, 1);
            file.stream().write(values.data(), OsiFileStream::Double, storedDoubles);
            ASSERT_TRUE(file.endBlock(position));
        });
    }

    bool readInto(OsiCubicSplineInterpolator& spline)
    {
        // The file is closed whether or not read succeeded.
        OsiStructuredFile file("SplineTest", 1);
        if (!file.open(path_.c_str(), false))
            return false;
        const bool ok = spline.read(file);
        file.close();
        return ok;
    }

    std::string path_;
};

TEST_F(SplineRecord, RoundTripGivesTheSameValues)
{
    Points p;
    for (int i = 0; i < 12; ++i) {
        p.x.push_back(i * 0.7);
        p.y.push_back(std::cos(i));
    }
    for (OsiCubicSplineType type : {OsiCubicSplineNatural, OsiCubicSplineFlatEnded}) {
        const auto spline = makeSpline(type, p);
        writeDocument([&](OsiStructuredFile& file) { EXPECT_TRUE(spline.write(file)); });

        // One reader reuses a table of another size, one starts empty.
        OsiCubicSplineInterpolator fresh;
        // other holds three knots, so reading into it must replace a table of a different size.
        // fresh starts with none.
        auto other = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0}, {0.0, 0.0, 0.0}});
        for (OsiCubicSplineInterpolator* read : {&fresh, &other}) {
            ASSERT_TRUE(readInto(*read));
            // Exact equality from -1 to 9 covers values between knots and the extension or hold
            // beyond the last knot at 7.7.
            for (double x = -1.0; x < 9.0; x += 0.1)
                EXPECT_EQ(at(*read, x), at(spline, x)) << "type " << type << ", x = " << x;
        }
    }
}

TEST_F(SplineRecord, RefusesShortCountsCountsBeyondTheDataAndOtherClasses)
{
    struct Case {
        const char* what;
        int32_t count;
        int storedDoubles;
        const char* name;
    };
    // Cases: a count of 2, below the three knots accepted elsewhere; a negative count; a count far
    // beyond the 9 stored doubles; a count of 4, which needs 12 doubles where only 9 are stored;
    // and a block with another class name.
    const Case cases[] = {
        {"two knots", 2, 6, "OsiCubicSplineInterpolator"},
        {"negative count", -1, 6, "OsiCubicSplineInterpolator"},
        {"count beyond the data", 1000000, 9, "OsiCubicSplineInterpolator"},
        {"one knot short", 4, 9, "OsiCubicSplineInterpolator"},
        {"another class", 3, 9, "OsiSomethingElse"},
    };
    for (const Case& c : cases) {
        writeRawRecord(c.count, c.storedDoubles, c.name);
        auto spline = makeSpline(OsiCubicSplineNatural, {{0.0, 1.0, 2.0}, {1.0, 2.0, 3.0}});
        EXPECT_FALSE(readInto(spline)) << c.what;
        // The spline read into must still be y = x + 1.
        EXPECT_DOUBLE_EQ(at(spline, 1.5), 2.5) << c.what;  // unchanged
    }
    // Reuses the same path, so this overwrites the last refused record.
    writeRawRecord(3, 9);  // the same layout with a sound count is accepted
    OsiCubicSplineInterpolator spline;
    EXPECT_TRUE(readInto(spline));
}

// ---------------------------------------------------------------------------
// Piecewise-linear fit

TEST(PiecewiseLinearFit, TwoNodesOnALineIgnoringThePointAtTheLastNode)
{
    // Nodes at 0 and 10, with points on y = 2x + 1 at x = 0..9.
    FitInput in{{0.0, 10.0}, {}};
    for (int x = 0; x <= 9; ++x) {
        in.points.x.push_back(x);
        in.points.y.push_back(2.0 * x + 1.0);
    }
    in.points.x.push_back(10.0);  // outside [x_0, x_1): no part in the fit
    // If this point were counted, y = 1000 would pull the line far away from 21 at x = 10.
    in.points.y.push_back(1000.0);
    OsiPiecewiseLinearFitter fitter;
    ASSERT_TRUE(fitter.initialise(2, int(in.points.x.size()), fitCallback, &in));
    EXPECT_NEAR(at(fitter, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(at(fitter, 10.0), 21.0, 1e-12);
    EXPECT_NEAR(at(fitter, 15.0), 31.0, 1e-12);  // the end segment extends
}

TEST(PiecewiseLinearFit, RecoversAPiecewiseLinearFunction)
{
    const std::vector<double> nodes{0.0, 1.0, 3.0, 6.0};
    const std::vector<double> values{2.0, -1.0, 4.0, 4.5};
    FitInput in{nodes, {}};
    // Points in no particular order.
    for (int i = 0; i < 60; ++i) {
        // fmod scatters x over [0, 6) in no order, and k picks the segment. For example, i = 1
        // gives x = 3.7, k = 2, t of about 0.233 and y of about 4.117.
        const double x = std::fmod(i * 3.7, 6.0);
        int k = x < 1.0 ? 0 : x < 3.0 ? 1 : 2;
        const double t = (x - nodes[k]) / (nodes[k + 1] - nodes[k]);
        in.points.x.push_back(x);
        in.points.y.push_back(values[k] + t * (values[k + 1] - values[k]));
    }
    // The constructor form is used, and its result is checked only through the values at the
    // nodes.
    OsiPiecewiseLinearFitter fitter(4, 60, fitCallback, &in);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(at(fitter, nodes[k]), values[k], 1e-10) << "node " << k;
}

TEST(PiecewiseLinearFit, TwoNodesGiveTheLeastSquaresLine)
{
    FitInput in{{0.0, 4.0}, {{0.0, 0.5, 1.0, 2.0, 3.0, 3.5}, {1.0, 0.0, 2.0, 2.5, 1.0, 4.0}}};
    OsiPiecewiseLinearFitter fitter;
    ASSERT_TRUE(fitter.initialise(2, 6, fitCallback, &in));
    // Ordinary regression line, computed independently.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < 6; ++i) {
        const double x = in.points.x[i], y = in.points.y[i];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    // Closed-form least-squares slope and intercept for the six points.
    const double slope = (6 * sxy - sx * sy) / (6 * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / 6;
    for (double x : {0.0, 1.3, 4.0})
        EXPECT_NEAR(at(fitter, x), intercept + slope * x, 1e-12);
}

TEST(PiecewiseLinearFit, RefusalsAndFailures)
{
    // Every y is 1, so the fit is the constant 1 wherever it is evaluated.
    FitInput in{{0.0, 1.0, 2.0}, {{0.1, 0.5, 0.9, 1.2}, {1.0, 1.0, 1.0, 1.0}}};
    OsiPiecewiseLinearFitter fitter;
    ASSERT_TRUE(fitter.initialise(3, 4, fitCallback, &in));
    // Refused: nothing changes.
    EXPECT_FALSE(fitter.initialise(1, 4, fitCallback, &in));
    // Refused: one node, two points and a null callback. The fitter must still give 1 at 1.5
    // afterwards.
    EXPECT_FALSE(fitter.initialise(3, 2, fitCallback, &in));
    EXPECT_FALSE(fitter.initialise(3, 4, nullptr, &in));
    EXPECT_NEAR(at(fitter, 1.5), 1.0, 1e-12);

    // Failed: the fitter is left empty.
    auto abortAtPoint = [](int i, double* x, double* y, void*) {
        *x = i;
        if (y)
            *y = 0.0;
        return y != nullptr && i == 1;
    };
    FitInput unordered{{0.0, 2.0, 1.0}, in.points};
    // No point falls in [1, 3), so the node at 2 has no points on either side of it.
    FitInput gap{{0.0, 1.0, 2.0, 3.0, 4.0}, {{0.1, 0.2, 3.5, 3.6, 3.7}, {1.0, 1.0, 1.0, 1.0, 1.0}}};
    struct Case {
        const char* what;
        int m, n;
        OsiPiecewiseLinearCallback callback;
        void* user;
    };
    const Case cases[] = {{"abort", 3, 4, abortAtPoint, nullptr},
                          {"unordered nodes", 3, 4, fitCallback, &unordered},
                          {"node without points around it", 5, 5, fitCallback, &gap}};
    for (const Case& c : cases) {
        // Each case works on a copy, so a failure never touches fitter, and the copy first shows
        // that it starts working.
        OsiPiecewiseLinearFitter f(fitter);
        EXPECT_NEAR(at(f, 1.5), 1.0, 1e-12) << c.what;
        EXPECT_FALSE(f.initialise(c.m, c.n, c.callback, c.user)) << c.what;
        OsiPiecewiseLinearContext context;
        f.findContext(1.5, context);
        EXPECT_EQ(context.node, nullptr) << c.what;
        EXPECT_EQ(f.evaluateContext(1.5, context), 0.0) << c.what;
    }
}
