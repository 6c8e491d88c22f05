// The random gains of the air for one response set: four sources, one gain
// per bin of N / 2 + 1 bins, at N = 8192. At 44.1 kHz each bin draws its own
// deviate; at 22.05 kHz a deviate spans three bins and every draw passes two
// interpolator stages. A set with air makes these gains besides its two
// minimum-phase designs and its convolutions.
#include <benchmark/benchmark.h>

#include "qmsair.h"

namespace {

constexpr int Length = 8192;

void airGainsPerSet(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int bins = QMsAmbianceDeviate::binsPerDeviate(Length, rate);
    const double binWidth = rate / Length;
    double sum = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < QMsAmbianceDeviate::NumberOfSources; ++i) {
            QMsAmbianceDeviate source(50.0, bins, 12345u ^ QMsAmbianceDeviate::SeedMasks[i]);
            OsiCubicSplineContext context;
            for (int k = 0; k <= Length / 2; ++k)
                sum += source.gain(k * binWidth, context);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * QMsAmbianceDeviate::NumberOfSources
                            * (Length / 2 + 1));
    state.counters["stages"] = QMsAmbianceDeviate(50.0, bins, 1u).stages;
}
BENCHMARK(airGainsPerSet)->Arg(44100)->Arg(22050)->Unit(benchmark::kMicrosecond);

} // namespace
