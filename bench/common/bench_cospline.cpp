// Spline evaluation rate and the cost of one Levenberg-Marquardt spline fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "cofitspline.h"
#include "cospline.h"

#include "qmtestpoints.h"

namespace {

using qmtest::Points;
using qmtest::pointCallback;

// Samples sin(x) + 0.1x at n evenly spaced points from x0 to x1 inclusive, where i = n - 1 gives
// x1 exactly. n must be at least 2.
Points wave(int n, double x0, double x1)
{
    Points p;
    for (int i = 0; i < n; ++i) {
        const double x = x0 + (x1 - x0) * i / (n - 1);
        p.x.push_back(x);
        p.y.push_back(std::sin(x) + 0.1 * x);
    }
    return p;
}

constexpr int Evaluations = 4096;

// A sweep along x with one context, as the signal code evaluates spectra.
void BM_SplineSweep(benchmark::State& state)
{
    const int knots = int(state.range(0));
    Points p = wave(knots, 0.0, 20.0);
    OsiCubicSplineInterpolator spline(knots, pointCallback, &p);
    for (auto _ : state) {
        // A fresh context each iteration means every sweep starts from the same state.
        OsiCubicSplineContext context;
        double sum = 0.0;
        for (int i = 0; i < Evaluations; ++i) {
            // x rises from 0 to just under 20 in steps of 20/4096, so each lookup is at or beyond
            // the previous one.
            const double x = 20.0 * i / Evaluations;
            spline.findContext(x, context);
            sum += spline.evaluateContext(x, context);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * Evaluations);
}
BENCHMARK(BM_SplineSweep)->Arg(100)->Arg(1000);

// Scattered x with one context: every call walks from the last interval.
void BM_SplineScattered(benchmark::State& state)
{
    const int knots = int(state.range(0));
    Points p = wave(knots, 0.0, 20.0);
    OsiCubicSplineInterpolator spline(knots, pointCallback, &p);
    std::vector<double> xs(Evaluations);
    for (int i = 0; i < Evaluations; ++i)
        xs[i] = 20.0 * double((i * 2654435761u) % Evaluations) / Evaluations;
    for (auto _ : state) {
        OsiCubicSplineContext context;
        double sum = 0.0;
        for (double x : xs) {
            spline.findContext(x, context);
            sum += spline.evaluateContext(x, context);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * Evaluations);
}
BENCHMARK(BM_SplineScattered)->Arg(100)->Arg(1000);

// 12 knots fitted to 500 points with change-of-slope smoothing over a range.
void BM_FittedSpline12Knots500Points(benchmark::State& state)
{
    Points data = wave(500, 0.0, 20.0);
    Points knots;
    for (int j = 0; j < 12; ++j) {
        // The 12 knots are evenly spaced from 0 to 20 (20·j/11), with starting y values of 0.
        knots.x.push_back(20.0 * j / 11);
        knots.y.push_back(0.0);
    }
    const int smoothingSpan = int(state.range(0));
    for (auto _ : state) {
        // The spline is built inside the loop, so each iteration times one complete fit.
        // state.range(0) is the smoothing span, 0 or 3 as registered.
        OsiFittedCubicSpline spline(500, 12, pointCallback, pointCallback, &data, &knots, 4, smoothingSpan, 2.5,
                                    false);
        OsiCubicSplineContext context;
        // Evaluating at 10.0 uses the fitted spline, so its construction is not optimised away.
        benchmark::DoNotOptimize(spline.value(10.0, context));
    }
}
BENCHMARK(BM_FittedSpline12Knots500Points)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
