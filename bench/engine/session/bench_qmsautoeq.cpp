// Time of one automatic EQ design on a music-like spectrum at 44.1 kHz, at
// 12, 24 and 48 bands per octave: the smoothing design with the automatic
// band search and with given limits, the matching design against a target of
// another band layout, and the null design. A design that follows a slider
// has to finish well inside a GUI frame.
#include <benchmark/benchmark.h>

#include <cmath>

#include "qmsautoeq.h"
#include "qmsautoeq_fixture.h"

namespace {

using namespace qmsautoeq;

constexpr const char* Mid = "mid";

struct Setup {
    explicit Setup(int bandsPerOctave)
        : layout(framework(bandsPerOctave)),
          targetLayout(framework(12)),
          source(spectrum(layout.get(), musicLevel)),
          target(spectrum(targetLayout.get(), [](double f) { return 2.0 - 4.5 * std::log2(f / 1000.0); })),
          filter(spectrum(layout.get(), [](double) { return 0.0; }))
    {
    }
    // The filter back to flat, so that every run designs from the same start.
    void reset() { filter->reset(0.0, 0.0, Mid, 0); }

    Ref<QMaAnalysisFramework> layout;
    Ref<QMaAnalysisFramework> targetLayout;
    Ref<QMaAverageSpectrum> source;
    Ref<QMaAverageSpectrum> target;
    Ref<QMaAverageSpectrum> filter;
};

void BM_SmoothingAutomatic(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        setup.reset();
        OsiFindOptimumAverageFilter design;
        if (!design.designSmoothingFilter(setup.filter.get(), setup.source.get(), Mid, 0.5, 1.0, -1.0, -1.0))
            state.SkipWithError("design failed");
    }
    state.counters["bands"] = setup.layout->numberOfBands();
}

void BM_SmoothingGiven(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        setup.reset();
        OsiFindOptimumAverageFilter design;
        if (!design.designSmoothingFilter(setup.filter.get(), setup.source.get(), Mid, 0.5, 1.0, 100.0, 8000.0))
            state.SkipWithError("design failed");
    }
}

void BM_MatchingAutomatic(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        setup.reset();
        OsiFindOptimumAverageFilter design;
        if (!design.designMatchingFilter(setup.filter.get(), setup.source.get(), setup.target.get(), Mid, 0.5,
                                         1.0, -1.0, -1.0))
            state.SkipWithError("design failed");
    }
}

void BM_Null(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        setup.reset();
        OsiFindOptimumAverageFilter design;
        if (!design.nullFilter(setup.filter.get(), Mid, 200.0, 2000.0, 1.0))
            state.SkipWithError("design failed");
    }
}

BENCHMARK(BM_SmoothingAutomatic)->Arg(12)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothingGiven)->Arg(12)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchingAutomatic)->Arg(12)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Null)->Arg(12)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);

}  // namespace
