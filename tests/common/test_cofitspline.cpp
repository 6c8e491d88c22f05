/*
 * Tests a least-squares cubic spline fitter, the Levenberg-Marquardt minimiser it relies on, and a
 * xorshift generator with an approximate normal deviate built on it. Helpers sample a function
 * into qmtest::Points, which pointCallback hands to the spline as both data and knots, and every
 * knot starts at value 0. The minimiser tests drive lm_minimize through a residual function that
 * can ask to stop, then read control.info and control.nfev. Spline tests cover exact reproduction,
 * smoothing, clamping of indices, failures that leave the spline evaluating to 0, and deep copies.
 * Deviate tests cover seeding, copying and the spread of the values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cofitspline.h"
#include "lmfit.h"

#include "qmtestpoints.h"

namespace {

using qmtest::Points;
using qmtest::pointCallback;

// 2 + 5 (3u^2 - 2u^3) on [x0, x1]: a cubic with slope 0 at both ends.
double smoothstep(double x, double x0, double x1)
{
    // u maps [x0, x1] onto [0, 1], so the curve runs from 2 at u = 0 to 2 + 5 (3 - 2) = 7 at u =
    // 1, passing 4.5 at u = 0.5.
    const double u = (x - x0) / (x1 - x0);
    return 2.0 + 5.0 * (3.0 * u * u - 2.0 * u * u * u);
}

Points sampled(int n, double x0, double x1, double (*f)(double))
{
    Points p;
    for (int i = 0; i < n; ++i) {
        // Spaces the n samples evenly and includes both ends, so n must be at least 2. For
        // example, n = 50 on [0, 3] gives a step of 3/49.
        const double x = x0 + (x1 - x0) * i / (n - 1);
        p.x.push_back(x);
        p.y.push_back(f(x));
    }
    return p;
}

// Knots at the given positions with starting value 0.
Points knotsAt(std::vector<double> positions)
{
    return Points{positions, std::vector<double>(positions.size(), 0.0)};
}

// Builds a context for each evaluation so that callers need only pass the spline.
double at(const OsiFittedCubicSpline& spline, double x)
{
    OsiCubicSplineContext context;
    return spline.value(x, context);
}

// y = a exp(b x) sampled exactly, for the minimiser on its own.
struct Exponential {
    std::vector<double> x, y;
    int stopAfter = -1;  // evaluations before asking to stop; -1 never
    // Grows only while stopAfter is non-negative, because the && skips the increment when
    // stopAfter is -1.
    int calls = 0;
};

void exponentialResiduals(const double* par, int m, double* fvec, void* data, int* info)
{
    auto& e = *static_cast<Exponential*>(data);
    // With stopAfter = 2, calls 0 and 1 get residuals and the third call sets info to -3 without
    // filling fvec.
    if (e.stopAfter >= 0 && e.calls++ >= e.stopAfter) {
        *info = -3;
        return;
    }
    // Each residual is data minus model, with par[0] as the factor a and par[1] as the rate b.
    for (int i = 0; i < m; ++i)
        fvec[i] = e.y[i] - par[0] * std::exp(par[1] * e.x[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Minimiser

TEST(LevenbergMarquardt, FitsAnExponentialFromAFarStart)
{
    Exponential e;
    // Twenty exact samples at x = 0 to 1.9, so a fit with zero residual exists and the 1e-9
    // tolerances below are reachable.
    for (int i = 0; i < 20; ++i) {
        e.x.push_back(i * 0.1);
        e.y.push_back(3.0 * std::exp(-1.5 * i * 0.1));
    }
    lm_control_type control;
    lm_initialize_control(&control);
    // Starts from a flat curve, with a = 1 and b = 0, far from a = 3 and b = -1.5.
    double par[2] = {1.0, 0.0};
    lm_minimize(20, 2, par, exponentialResiduals, nullptr, &e, &control);
    EXPECT_GE(control.info, 1);
    EXPECT_LE(control.info, 8);
    // More than two evaluations shows that the minimiser actually iterated before stopping.
    EXPECT_GT(control.nfev, 2);
    EXPECT_NEAR(par[0], 3.0, 1e-9);
    EXPECT_NEAR(par[1], -1.5, 1e-9);
}

TEST(LevenbergMarquardt, ReportsStopsAndImproperInputBelowOne)
{
    // Here y = 2^x, so an exact fit is a = 1 and b = ln 2.
    Exponential e{{0.0, 1.0, 2.0}, {1.0, 2.0, 4.0}};
    lm_control_type control;
    lm_initialize_control(&control);
    double par[2] = {1.0, 1.0};

    e.stopAfter = 2;
    // The -3 set by the residual function comes back unchanged in control.info.
    lm_minimize(3, 2, par, exponentialResiduals, nullptr, &e, &control);
    EXPECT_EQ(control.info, -3);

    e.stopAfter = -1;
    // Resetting stopAfter to -1 disables the stop, so the leftover value of calls no longer
    // matters.
    lm_minimize(1, 2, par, exponentialResiduals, nullptr, &e, &control);  // fewer residuals than parameters
    EXPECT_EQ(control.info, 0);
    // A null residual function is also rejected as improper input, giving info 0.
    lm_minimize(3, 2, par, nullptr, nullptr, &e, &control);
    EXPECT_EQ(control.info, 0);
}

TEST(LevenbergMarquardt, ProgressIsReportedToTheEnd)
{
    Exponential e{{0.0, 1.0, 2.0}, {1.0, 2.0, 4.0}};
    // These are static so that the lambda can capture nothing and still reach them.
    static int lastFlag;
    static int reports;
    // Reset here because statics keep their value across test runs.
    reports = 0;
    auto print = [](int, const double*, int, const double*, void*, int iflag, int, int) {
        ++reports;
        lastFlag = iflag;
    };
    lm_control_type control;
    lm_initialize_control(&control);
    double par[2] = {1.0, 1.0};
    lm_minimize(3, 2, par, exponentialResiduals, print, &e, &control);
    EXPECT_GE(control.info, 1);
    EXPECT_GT(reports, 1);
    // The last report carries iflag -1, which marks the end of the run.
    EXPECT_EQ(lastFlag, -1);
}

// ---------------------------------------------------------------------------
// Fitted spline

TEST(FittedCubicSpline, FourKnotsReproduceACubicAtFiftyPoints)
{
    auto f = [](double x) { return smoothstep(x, 0.0, 3.0); };
    Points data = sampled(50, 0.0, 3.0, f);
    // The interior knots are uneven, but a flat-ended cubic through them can still match
    // smoothstep exactly, since smoothstep has zero slope at both ends.
    Points knots = knotsAt({0.0, 0.8, 2.1, 3.0});

    OsiFittedCubicSpline spline;
    ASSERT_TRUE(spline.initialise(OsiCubicSplineFlatEnded, 50, 4, pointCallback, pointCallback, &data, &knots, 0,
                                  0, 1.0, false));
    OsiCubicSplineContext context;
    for (int i = 0; i < 50; ++i)
        EXPECT_NEAR(spline.value(data.x[i], context), data.y[i], 1e-9) << "x = " << data.x[i];
}

TEST(FittedCubicSpline, MinimiserAloneFindsTheKnotValues)
{
    // Data out of order: no interpolating spline gives starting values, so
    // the fit starts from the knot callback's zeros.
    auto f = [](double x) { return smoothstep(x, 0.0, 3.0); };
    Points ordered = sampled(50, 0.0, 3.0, f);
    Points data;
    for (int i = 0; i < 50; ++i) {
        // 17 and 50 share no factor, so j takes every index 0 to 49 exactly once (0, 17, 34, 1,
        // ...), which shuffles the samples without losing any.
        const int j = (i * 17) % 50;
        data.x.push_back(ordered.x[j]);
        data.y.push_back(ordered.y[j]);
    }
    Points knots = knotsAt({0.0, 0.8, 2.1, 3.0});
    OsiFittedCubicSpline spline(OsiCubicSplineFlatEnded, 50, 4, pointCallback, pointCallback, &data, &knots, 0, 0,
                                1.0, false);
    // The tolerance is looser than the ordered fit's 1e-9 because the search here starts from zero
    // knot values.
    for (double x : {0.0, 0.37, 1.5, 2.9, 3.0})
        EXPECT_NEAR(at(spline, x), f(x), 1e-7) << "x = " << x;
}

TEST(FittedCubicSpline, NaturalFitOfALine)
{
    // A line has zero second derivative everywhere, so the natural end conditions do not pull the
    // fit away from it.
    Points data = sampled(30, -2.0, 5.0, [](double x) { return 0.5 * x - 1.0; });
    Points knots = knotsAt({-2.0, 0.0, 1.0, 3.0, 5.0});
    OsiFittedCubicSpline spline(30, 5, pointCallback, pointCallback, &data, &knots, 0, 0, 1.0, false);
    // 7.0 lies beyond the last knot, so this checks that the line carries on past it: 0.5 * 7 - 1
    // = 2.5.
    for (double x : {-2.0, 0.3, 4.0, 7.0})
        EXPECT_NEAR(at(spline, x), 0.5 * x - 1.0, 1e-9);
}

TEST(FittedCubicSpline, SlopeSmoothingFlattensTheRange)
{
    Points data = sampled(101, 0.0, 10.0, [](double x) { return x; });
    Points knots = knotsAt({0.0, 2.0, 4.0, 6.0, 8.0, 10.0});
    // A difference over one unit around x = 5; for the data line y = x it is 1.
    auto slopeIn = [](const OsiFittedCubicSpline& s) { return (at(s, 5.5) - at(s, 4.5)) / 1.0; };

    OsiFittedCubicSpline plain(101, 6, pointCallback, pointCallback, &data, &knots, 2, 1, 100.0, false);
    // A line has no change of slope: that smoothing leaves it alone.
    EXPECT_NEAR(slopeIn(plain), 1.0, 1e-6);

    // Identical to plain apart from the final flag, so any change in slope comes from that flag.
    OsiFittedCubicSpline flattened(101, 6, pointCallback, pointCallback, &data, &knots, 2, 1, 100.0, true);
    EXPECT_LT(std::fabs(slopeIn(flattened)), 0.1);
    // Outside the range the data still rule: the curve keeps rising.
    EXPECT_GT(at(flattened, 10.0) - at(flattened, 0.0), 8.0);
}

TEST(FittedCubicSpline, SmoothingIndicesAreClampedToTheKnots)
{
    Points data = sampled(40, 0.0, 4.0, [](double x) { return std::sin(2.0 * x); });
    Points knots = knotsAt({0.0, 1.0, 2.0, 3.0, 4.0});
    // For five knots, -7 and 1000 must behave exactly like 0 and 4, which is why the comparison
    // below uses exact equality.
    OsiFittedCubicSpline wide(40, 5, pointCallback, pointCallback, &data, &knots, -7, 1000, 0.3, false);
    OsiFittedCubicSpline whole(40, 5, pointCallback, pointCallback, &data, &knots, 0, 4, 0.3, false);
    // The start index lies past the last knot and past the end index; the test only requires that
    // the result stays finite.
    OsiFittedCubicSpline beyond(40, 5, pointCallback, pointCallback, &data, &knots, 9, 3, 0.3, false);
    // A step of 0.25 is exact in binary, so the loop visits all 17 points from 0 to 4.
    for (double x = 0.0; x <= 4.0; x += 0.25) {
        EXPECT_EQ(at(wide, x), at(whole, x)) << "x = " << x;
        EXPECT_TRUE(std::isfinite(at(beyond, x)));
    }
}

TEST(FittedCubicSpline, FailuresLeaveNothingToEvaluate)
{
    Points data = sampled(20, 0.0, 1.0, [](double x) { return x * x; });
    Points fourKnots = knotsAt({0.0, 0.3, 0.6, 1.0});
    Points twoKnots = knotsAt({0.0, 1.0});
    Points repeatedKnots = knotsAt({0.0, 0.5, 0.5, 1.0});
    // A callback that returns true makes initialise fail.
    auto abort = [](int, double&, double&, void*) { return true; };
    struct Case {
        const char* what;
        int n, m;
        OsiCubicSplineCallback dataCallback, knotCallback;
        Points* knots;
    };
    const Case cases[] = {
        {"no data", 0, 4, pointCallback, pointCallback, &fourKnots},
        {"no knots", 20, 0, pointCallback, pointCallback, &fourKnots},
        {"two knots", 20, 2, pointCallback, pointCallback, &twoKnots},
        {"repeated knot", 20, 4, pointCallback, pointCallback, &repeatedKnots},
        {"fewer data than knots", 3, 4, pointCallback, pointCallback, &fourKnots},
        {"data callback aborts", 20, 4, abort, pointCallback, &fourKnots},
        {"knot callback aborts", 20, 4, pointCallback, abort, &fourKnots},
    };
    for (const Case& c : cases) {
        // Each case starts from a good fit of x^2, so a failure must visibly throw away an
        // existing spline.
        OsiFittedCubicSpline spline(20, 4, pointCallback, pointCallback, &data, &fourKnots, 0, 0, 1.0, false);
        ASSERT_NEAR(at(spline, 0.5), 0.25, 1e-2) << c.what;
        EXPECT_FALSE(spline.initialise(c.n, c.m, c.dataCallback, c.knotCallback, &data, c.knots, 0, 0, 1.0, false))
            << c.what;
        // After a failed initialise the spline evaluates to 0.0, not to the earlier fit.
        EXPECT_EQ(at(spline, 0.5), 0.0) << c.what;
    }
}

TEST(FittedCubicSpline, CopiesAreDeep)
{
    Points data = sampled(20, 0.0, 1.0, [](double x) { return x; });
    Points knots = knotsAt({0.0, 0.5, 1.0});
    OsiFittedCubicSpline spline(20, 3, pointCallback, pointCallback, &data, &knots, 0, 0, 1.0, false);
    // The copy and the assignment are taken before the original is freed and refitted to the
    // constant 9.
    OsiFittedCubicSpline copy(spline);
    OsiFittedCubicSpline assigned;
    assigned = spline;
    spline.free();
    Points other = sampled(20, 0.0, 1.0, [](double) { return 9.0; });
    ASSERT_TRUE(spline.initialise(20, 3, pointCallback, pointCallback, &other, &knots, 0, 0, 1.0, false));
    // Both copies still give the line y = x, so they do not share the original's storage.
    EXPECT_NEAR(at(copy, 0.25), 0.25, 1e-9);
    EXPECT_NEAR(at(assigned, 0.25), 0.25, 1e-9);
    EXPECT_NEAR(at(spline, 0.25), 9.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Random deviates

TEST(XorshiftRNG, FirstStepFromTheDefaultState)
{
    // Marsaglia's published first output of this generator.
    OsiXorshiftRNG rng;
    EXPECT_EQ(rng.state(), 2463534242u);
    EXPECT_EQ(rng.next(), 723471715u);
}

TEST(ApproximateNormalDeviate, SeedingRepeatsTheSequence)
{
    const uint32_t seed = 12345u;
    OsiApproximateNormalDeviate a(1.0, 0.0, seed);
    OsiApproximateNormalDeviate b(1.0, 0.0, seed);
    OsiXorshiftRNG first;
    // The value reported by a.seed() must equal the first output of a generator whose state is the
    // seed XORed with this constant.
    first.setState(seed ^ 0x7a03b3e2u);
    EXPECT_EQ(a.seed(), first.next());

    std::vector<double> sequence;
    for (int i = 0; i < 100; ++i) {
        sequence.push_back(a.deviate());
        EXPECT_EQ(b.deviate(), sequence.back());
    }
    // Reseeding with the same seed restarts the identical sequence.
    a.seed(seed);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a.deviate(), sequence[i]);

    OsiApproximateNormalDeviate other(1.0, 0.0, seed + 1);
    // The next seed already gives a different first deviate.
    EXPECT_NE(other.deviate(), sequence[0]);
}

TEST(ApproximateNormalDeviate, CopiesKeepScaleAndMeanButRestartTheGenerators)
{
    OsiApproximateNormalDeviate a(2.0, 5.0, 1u);
    OsiApproximateNormalDeviate b(2.0, 5.0, 99u);
    OsiApproximateNormalDeviate copyA(a);
    OsiApproximateNormalDeviate copyB(1.0, 0.0, 7u);
    copyB = b;
    // A copy's generator restarts from DefaultState, whatever seed the source used.
    EXPECT_EQ(copyA.seed(), OsiXorshiftRNG::DefaultState);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(copyA.deviate(), copyB.deviate());
}

TEST(ApproximateNormalDeviate, RealSpreadIsAThirdOfTheVarianceAsked)
{
    // The scale is sqrt(3 variance) / 3, so the deviates have variance
    // variance / 3 (here 4/3, standard deviation 1.155) around the mean and
    // stay within 3 scale = sqrt(12) of it; stored designs rely on this.
    const double variance = 4.0;
    const double mean = 1.0;
    // sqrt(3 * 4) = sqrt(12), about 3.464.
    const double bound = std::sqrt(3.0 * variance);
    OsiApproximateNormalDeviate normal(variance, mean, 2024u);
    // With 200000 samples and variance 4/3, the standard error of the mean is about 0.0026, so the
    // 0.01 tolerance below is roughly four of those.
    const int count = 200000;
    double sum = 0.0, sumSquares = 0.0, lowest = mean, highest = mean;
    for (int i = 0; i < count; ++i) {
        const double d = normal.deviate();
        sum += d;
        sumSquares += (d - mean) * (d - mean);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
    EXPECT_GE(lowest, mean - bound);
    EXPECT_LT(highest, mean + bound);
    // Fixed bounds of mean plus or minus 6, looser than the sqrt(12) check above.
    EXPECT_GE(lowest, -5.0);
    EXPECT_LT(highest, 7.0);
    EXPECT_NEAR(sum / count, mean, 0.01);
    // Expects variance / 3 = 1.333, not the 4.0 that was passed in.
    EXPECT_NEAR(sumSquares / count, variance / 3.0, 0.02);
    // The tails reach well out: the sum of three uniforms is not cut at 1.
    EXPECT_LT(lowest, mean - 0.8 * bound);
    // 0.8 * sqrt(12) is about 2.77, so both tails must come within about 0.7 of the hard bound.
    EXPECT_GT(highest, mean + 0.8 * bound);
}
