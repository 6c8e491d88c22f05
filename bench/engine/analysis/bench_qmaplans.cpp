// The filter plan's two files at the size of ten minutes of stereo 44.1 kHz
// audio (12920 time steps of 133 bands), for plans of 1, 10 and 50 segments:
// the plan spectrum file's update and the realisation file's synchronise,
// each in full and after one edit. A full update computes every segment's
// spectra from the first pass; after one split only the two new pieces are
// computed and the rest copied. A full synchronise writes the whole
// realisation file; after one recalculated segment it patches one entry and
// one record in place.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"

namespace {

using qmaplan::Ref;
using Segments = QMaFilterPlan::Segments;

constexpr int Seconds = 600;

// The analysis, opened once for every benchmark.
qmaplan::SyntheticAnalysis& analysis()
{
    static qmaplan::SyntheticAnalysis* opened = [] {
        qmaplan::AnalysisFixture fixture;
        fixture.rate = 44100.0;
        fixture.frameOrder = 13;
        fixture.stepFrames = 2048;
        fixture.baseFrequency = 10.0;
        fixture.bandsPerOctave = 12;
        fixture.timeSteps = int32_t(int64_t(Seconds) * 44100 / 2048);
        fixture.level = [](int t, int s, int v) { return -40.0 + 0.1 * v + (t % 13) + s; };
        auto* analysis = new qmaplan::SyntheticAnalysis(fixture);
        if (!analysis->open())
            std::fprintf(stderr, "the synthetic analysis could not be opened\n");
        return analysis;
    }();
    return *opened;
}

const QMaSpectrumByTimeStep* pass() { return analysis().document()->firstPass(); }

// count equal segments over the analysis, each with a combination of its
// own; with `split`, the first segment cut in two at its middle.
Segments plan(int count, bool split)
{
    const int steps = pass()->numberOfTimeSteps();
    Segments segments;
    int index = 0;
    for (int i = 0; i < count; ++i) {
        const int begin = int(int64_t(steps) * i / count);
        const int end = int(int64_t(steps) * (i + 1) / count);
        if (split && i == 0) {
            const int middle = (begin + end) / 2;
            segments[begin] = QMaFilterPlanSegment(index++, i, begin, middle);
            segments[middle] = QMaFilterPlanSegment(index++, i, middle, end);
        } else {
            segments[begin] = QMaFilterPlanSegment(index++, i, begin, end);
        }
    }
    return segments;
}

Ref<QMaFilterPlanSpectrumFile> spectrumFile(int count)
{
    Ref<QMaFilterPlanSpectrumFile> file(new QMaFilterPlanSpectrumFile(analysis().root()));
    file->update(pass(), plan(count, false), count + 1);
    return file;
}

void PlanSpectrumUpdateFull(benchmark::State& state)
{
    const int count = int(state.range(0));
    Ref<QMaFilterPlanSpectrumFile> file = spectrumFile(count);
    const Segments segments = plan(count, false);
    int combinations = count + 1;
    for (auto _ : state) {
        // Another number of combinations: every record is computed.
        combinations = combinations == count + 1 ? count + 2 : count + 1;
        benchmark::DoNotOptimize(file->update(pass(), segments, combinations));
    }
    state.counters["segments"] = count;
}

void PlanSpectrumUpdateAfterOneSplit(benchmark::State& state)
{
    const int count = int(state.range(0));
    Ref<QMaFilterPlanSpectrumFile> file = spectrumFile(count);
    const Segments whole = plan(count, false);
    const Segments split = plan(count, true);
    bool isSplit = false;
    for (auto _ : state) {
        // Split and merged in turn: two records computed, the rest copied.
        isSplit = !isSplit;
        benchmark::DoNotOptimize(file->update(pass(), isSplit ? split : whole, count + 1));
    }
    state.counters["segments"] = count;
}

void RealisationSynchroniseFull(benchmark::State& state)
{
    const int count = int(state.range(0));
    Ref<QMaFilterPlanSpectrumFile> source = spectrumFile(count);
    const std::string path = analysis().path("bench.qmfr");
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path.c_str());
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(path.c_str()));
        state.ResumeTiming();
        file->synchronise(source.get());
    }
    state.counters["segments"] = count;
}

void RealisationSynchroniseAfterOneEdit(benchmark::State& state)
{
    const int count = int(state.range(0));
    Ref<QMaFilterPlanSpectrumFile> source = spectrumFile(count);
    const std::string path = analysis().path("bench.qmfr");
    std::remove(path.c_str());
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(path.c_str()));
    file->synchronise(source.get());
    QMaFilterPlanSpectrumAccessor record(source.get());
    for (auto _ : state) {
        state.PauseTiming();
        // One segment's filter recalculated: a new revision in the plan
        // spectrum file.
        record.index(0);
        record.filterUpdateEnd(1.0, 0.0, FilterChanged);
        state.ResumeTiming();
        file->synchronise(source.get());
    }
    state.counters["segments"] = count;
}

} // namespace

BENCHMARK(PlanSpectrumUpdateFull)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanSpectrumUpdateAfterOneSplit)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(RealisationSynchroniseFull)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(RealisationSynchroniseAfterOneEdit)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
