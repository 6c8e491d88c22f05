// The process design file: what the player's update thread does when the
// stream enters a segment (read the containing record and load a stereo
// segment's responses into a running stage), measured against one block
// period of 2048 frames at 44.1 kHz; and synchronisation of a design of
// N segments, whole against one changed segment, as N grows. Realisation
// files are written directly (stereo, 12 bands per octave at 44.1 kHz).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "qmarealisation.h"
#include "qmscrosscoupledfilter.h"
#include "qmsdesign_fixture.h"
#include "qmsprocessdesign.h"

namespace {

using qmsdesign::Realisation;
using qmsdesign::Ref;
using Clock = std::chrono::steady_clock;

constexpr int Block = 2048;
constexpr double BlockSeconds = Block / 44100.0;

Realisation segments(int count)
{
    Realisation realisation;
    realisation.timeSteps = 2 * count;
    realisation.segments.clear();
    for (int i = 0; i < count; ++i)
        realisation.segments.push_back({2 * i, 2 * i + 2, i, 1, -1.0 - i % 3, 0.0, double(i % 5)});
    return realisation;
}

void synchronise(const std::string& qmfr, const std::string& qmir)
{
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    design->synchronise(file.get(), nullptr, 0, true);
}

void readSegmentIntoStage(benchmark::State& state)
{
    qmtest::TempFolder folder("qmsbench");
    const std::string qmfr = folder.path("song.qmfr");
    const std::string qmir = folder.path("song.qmir");
    if (!qmafixture::loadModule() || !qmsdesign::writeRealisation(qmfr, Realisation())) {
        state.SkipWithError("no realisation file");
        return;
    }
    synchronise(qmfr, qmir);
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    QMsCrosscoupledFilter* stages[1] = {new QMsCrosscoupledFilter(Block)};
    // The stage runs already: later loads hand the responses over in place.
    bool force = true;
    design->readContainingRecord(5, force, true);
    design->initialiseFilters(stages, Block, true, false, false);
    int step = 30;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        force = false;
        const bool read = design->readContainingRecord(step, force);
        design->initialiseFilters(stages, Block, true, false, false);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!read) {
            state.SkipWithError("segment not read");
            break;
        }
        step = step == 30 ? 5 : 30;
    }
    state.counters["percentOfBlock"] = 100.0 * seconds / double(state.iterations()) / BlockSeconds;
    stages[0]->removeReference();
}
BENCHMARK(readSegmentIntoStage)->Unit(benchmark::kMillisecond);

// whole: every iteration writes the file from scratch; changed: one
// segment's revision changes, so one containing record is designed again in
// place.
void synchroniseSegments(benchmark::State& state, bool whole)
{
    qmtest::TempFolder folder("qmsbench");
    const std::string qmfr = folder.path("song.qmfr");
    const std::string qmir = folder.path("song.qmir");
    Realisation realisation = segments(int(state.range(0)));
    if (!qmafixture::loadModule() || !qmsdesign::writeRealisation(qmfr, realisation)) {
        state.SkipWithError("no realisation file");
        return;
    }
    synchronise(qmfr, qmir);
    for (auto _ : state) {
        state.PauseTiming();
        if (whole)
            std::remove(qmir.c_str());
        else
            ++realisation.segments[realisation.segments.size() / 2].revision;
        qmsdesign::writeRealisation(qmfr, realisation);
        state.ResumeTiming();
        synchronise(qmfr, qmir);
    }
    state.counters["segments"] = double(state.range(0));
}

void synchroniseWhole(benchmark::State& state) { synchroniseSegments(state, true); }
void synchroniseOneChanged(benchmark::State& state) { synchroniseSegments(state, false); }

BENCHMARK(synchroniseWhole)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(synchroniseOneChanged)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
