// The whole processor (DC blocking, cross-coupled stage, two-band limiter
// with oversampled detection, meters) on stereo 44.1 kHz noise, one time
// step (2048 frames) per block, under a real design of one stereo filter:
// minimum phase and linear phase, with the equaliser and air on. The
// "realtime" counter is the multiple of real time at 44.1 kHz.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "qmsprocessor.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"

namespace {

constexpr double Rate = 44100.0;
constexpr int Block = 2048;
constexpr int Blocks = 20;

// The two designs, made once in a temporary folder.
const std::string& designPath(bool minimumPhase)
{
    static qmtest::TempFolder folder("qmsbenchprocessor");
    static const std::string paths[2] = {folder.path("linear.qmir"), folder.path("minimum.qmir")};
    static const bool made = [] {
        if (!qmafixture::loadModule())
            return false;
        // Air makes the filter cross-coupled: four convolutions per pair.
        const qmsprocessor::Realisation r = qmsprocessor::flat(2, Blocks + 2, 0.3, 2.0);
        return qmsprocessor::makeDesign(paths[0], r, false) && qmsprocessor::makeDesign(paths[1], r, true);
    }();
    if (!made)
        std::fprintf(stderr, "the designs could not be made\n");
    return paths[minimumPhase ? 1 : 0];
}

// Argument: minimum phase (0/1).
void BM_ProcessorBlocks(benchmark::State& state)
{
    const bool minimumPhase = state.range(0) != 0;
    const std::string& path = designPath(minimumPhase);
    qmsprocessor::Ref<QMsProcessDesign> design(new QMsProcessDesign(path.c_str()));
    QMsProcessor processor;
    auto in = qmsresponse::buffer(2, Block);
    auto out = qmsresponse::buffer(2, Block);
    if (!in || !out || design->filterCount() != 1 || !processor.initialise(design.get(), Block, 16)) {
        state.SkipWithError("the processor could not be set up");
        return;
    }
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    int block = 0;
    // The first block loads the responses (a file read): not timed.
    processor.process(1, out.get(), 0, in.get(), 0);
    for (auto _ : state) {
        state.PauseTiming();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block; ++i)
                qmsresponse::at(in.get(), c, i) = noise(generator);
        state.ResumeTiming();
        processor.process(1 + block, out.get(), 0, in.get(), 0);
        benchmark::DoNotOptimize(out->readBuffer(0)[0]);
        block = (block + 1) % Blocks;
    }
    const double frames = double(state.iterations()) * Block;
    state.SetItemsProcessed(int64_t(frames));
    state.counters["realtime"] = benchmark::Counter(frames / Rate, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_ProcessorBlocks)->ArgName("minimumPhase")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
