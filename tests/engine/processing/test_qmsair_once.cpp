// The response spline is process-wide: these tests start in a process of
// their own, where no deviate source was made yet, so the threads below race
// for its first build. Run them under ThreadSanitizer too.
#include "qmsair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr int Threads = 8;

double splineAt(double frequency)
{
    OsiCubicSplineContext context;
    const double x = std::log(frequency);
    QMsAmbianceDeviate::ResponseSpline.findContext(x, context);
    return QMsAmbianceDeviate::ResponseSpline.evaluateContext(x, context);
}

// Runs body on every thread, released together once all have started.
template <typename Body>
void raceFrom(Body body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < Threads)
                std::this_thread::yield();
            body(t);
        });
    }
    for (auto& thread : threads)
        thread.join();
}

} // namespace

TEST(QMsAmbianceDeviateOnce, ConcurrentFirstConstructionsAllSeeTheBuiltSpline)
{
    const bool builtBefore = QMsAmbianceDeviate::SplineInitialised;
    std::vector<double> low(Threads), mid(Threads), high(Threads);
    std::vector<double> firstGain(Threads);
    raceFrom([&](int t) {
        QMsAmbianceDeviate source(100.0, 1, 5u);
        low[t] = splineAt(500.0);
        mid[t] = splineAt(3750.0);
        high[t] = splineAt(25000.0);
        OsiCubicSplineContext context;
        firstGain[t] = source.gain(1000.0, context);
    });
    EXPECT_TRUE(QMsAmbianceDeviate::SplineInitialised);
    for (int t = 0; t < Threads; ++t) {
        EXPECT_NEAR(low[t], 1.0, 1e-9);
        EXPECT_NEAR(mid[t], 0.8913, 1e-9);
        EXPECT_NEAR(high[t], 0.7943, 1e-9);
        EXPECT_EQ(firstGain[t], firstGain[0]);   // same seed, same spline
    }
    // Once built, no later call builds it again.
    EXPECT_FALSE(QMsAmbianceDeviate::initialiseSpline());
    if (builtBefore)
        GTEST_LOG_(INFO) << "spline was already built: the race only checked readers";
}

TEST(QMsAmbianceDeviateOnce, ExactlyOneConcurrentCallBuildsTheSpline)
{
    const bool builtBefore = QMsAmbianceDeviate::SplineInitialised;
    std::atomic<int> builders{0};
    raceFrom([&](int) {
        if (QMsAmbianceDeviate::initialiseSpline())
            builders.fetch_add(1);
        EXPECT_TRUE(QMsAmbianceDeviate::SplineInitialised);
        EXPECT_NEAR(splineAt(3750.0), 0.8913, 1e-9);
    });
    EXPECT_EQ(builders.load(), builtBefore ? 0 : 1);
}
