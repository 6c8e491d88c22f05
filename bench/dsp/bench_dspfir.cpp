// Two-channel FIR filtering speed as a multiple of real time at 44.1 kHz on
// one core: the generalised filter with 8192-tap responses at block length
// 2205 (processed in blocks of 4096 frames, two partitions), and the plain
// filter with 8192-tap responses in blocks of 8192 frames, as the processing
// engine's filter stage runs. Items are stereo frames.
#include <benchmark/benchmark.h>

#include <cmath>

#include "dspbuffer.h"
#include "dspfir.h"

namespace {

constexpr double SampleRate = 44100.0;
constexpr int32_t Taps = 8192;

// Two decaying noise-like responses one after another in channel 0.
void fillResponses(OsiInterleavedBuffer& responses)
{
    for (int32_t i = 0; i < 2 * Taps; ++i)
        responses.writeBuffer(0)[i] = std::sin(0.7 * i * i) * std::exp(-i % Taps / 2000.0);
}

void fillInput(OsiInterleavedBuffer& in)
{
    for (int32_t i = 0; i < in.size(); ++i) {
        in.writeBuffer(0)[2 * i] = std::sin(0.01 * i);
        in.writeBuffer(1)[2 * i] = std::cos(0.013 * i);
    }
}

template <class Filter>
void run(benchmark::State& state, Filter& filter, int32_t block, const OsiInterleavedBuffer& responses)
{
    if (!filter.initialise(block, Taps, &responses, 0, &responses, Taps)) {
        state.SkipWithError("initialise failed");
        return;
    }
    const int32_t frames = filter.processSize();
    OsiInterleavedBuffer in(2, frames);
    OsiInterleavedBuffer out(2, frames);
    fillInput(in);
    for (auto _ : state) {
        filter.process(&out, 0, 1, 0, &in, 0, 1, 0, false);
        benchmark::DoNotOptimize(out.readBuffer(0));
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames / SampleRate, benchmark::Counter::kIsRate);
}

void GeneralisedFir8192TapsBlock2205(benchmark::State& state)
{
    OsiInterleavedBuffer responses(1, 2 * Taps);
    fillResponses(responses);
    OsiGeneralisedTwoChannelFIR_Filter filter;
    run(state, filter, 2205, responses);
}

void PlainFir8192TapsBlock8192(benchmark::State& state)
{
    OsiInterleavedBuffer responses(1, 2 * Taps);
    fillResponses(responses);
    OsiTwoChannelFIR_Filter filter;
    run(state, filter, Taps, responses);
}

} // namespace

BENCHMARK(GeneralisedFir8192TapsBlock2205);
BENCHMARK(PlainFir8192TapsBlock8192);
