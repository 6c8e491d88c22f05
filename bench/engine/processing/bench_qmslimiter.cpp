// The limiters on stereo 44.1 kHz noise at full scale, one time step (2205
// frames) per block, as the processor drives them: the plain limiter and the
// two-band limiter, each with and without oversampled detection, 16-bit
// dither; and the oversampler alone. The "realtime" counter is the multiple of real time at 44.1 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "qmafixtures.h"
#include "qmslimiter.h"

namespace {

constexpr double Rate = 44100.0;
constexpr int Block = 2205;
constexpr int Blocks = 20;

template <class Limiter>
void limiterBlocks(benchmark::State& state)
{
    const bool oversampled = state.range(0) != 0;
    if (!qmafixture::loadModule()) {
        state.SkipWithError("the staged module could not be loaded");
        return;
    }
    auto in = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    auto out = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    Limiter limiter;
    if (!in || !out || !in->initialise(2, Block * Blocks) || !out->initialise(2, Block)
        || !limiter.initialise(Rate, Block, true, oversampled, 16)) {
        state.SkipWithError("the limiter could not be set up");
        return;
    }
    // Loud enough that every stage works: uniform noise at +3 dB.
    std::mt19937 generator(1);
    std::uniform_real_distribution<double> noise(-1.4, 1.4);
    for (int f = 0; f < Block * Blocks; ++f)
        for (int c = 0; c < 2; ++c)
            in->writeBuffer(c)[f * in->alignment()] = noise(generator);

    int block = 0;
    for (auto _ : state) {
        limiter.process(0.0, 0.0, out.get(), 0, 1, 0, in.get(), 0, 1, block * Block, nullptr, nullptr);
        benchmark::DoNotOptimize(out->readBuffer(0)[0]);
        block = (block + 1) % Blocks;
    }
    const double frames = double(state.iterations()) * Block;
    state.SetItemsProcessed(int64_t(frames));
    state.counters["realtime"] = benchmark::Counter(frames / Rate, benchmark::Counter::kIsRate);
}

// The 4x oversampler alone, one stereo frame per call: its share of the
// limiter's frame with oversampled detection.
void oversamplerFrames(benchmark::State& state)
{
    QMsFourTimesOversampler oversampler;
    double input[64];
    for (int i = 0; i < 64; ++i)
        input[i] = std::sin(0.7 * i);
    double peak = 0.0;
    int i = 0;
    for (auto _ : state) {
        double peakA, peakB;
        oversampler.oversampleAndDetect(input[i], input[63 - i], peakA, peakB);
        peak = std::max({peak, peakA, peakB});
        i = (i + 1) & 63;
    }
    benchmark::DoNotOptimize(peak);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(oversamplerFrames);

BENCHMARK_TEMPLATE(limiterBlocks, QMsLimiter)->ArgName("oversampled")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(limiterBlocks, QMsExtremeLimiter)->ArgName("oversampled")->Arg(0)->Arg(1);
