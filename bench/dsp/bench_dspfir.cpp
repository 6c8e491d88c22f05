// Two-channel FIR filtering speed as a multiple of real time at 44.1 kHz on
// one core: the generalised filter with 8192-tap responses at block length
// 2205 (processed in blocks of 4096 frames, two partitions), and the plain
// filter with 8192-tap responses in blocks of 8192 frames, as the processing
// engine's filter stage runs. Items are stereo frames. The cross-coupled
// stage (four convolutions of 8192 taps in blocks of 2048 frames, as
// playback runs them, and 8192, as a render's runs do), through the
// four-response filter and, beside it, through two generalised filters, the
// second adding, also reports its CPU seconds per 10 minutes of stereo
// audio.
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

// Both input channels through four responses, summed into two outputs:
// one four-response filter (FourResponses) or two two-channel filters.
template <bool FourResponses>
void CrossCoupledStage8192Taps(benchmark::State& state)
{
    const auto block = static_cast<int32_t>(state.range(0));
    OsiInterleavedBuffer responses(1, 4 * Taps);
    for (int32_t i = 0; i < 4 * Taps; ++i)
        responses.writeBuffer(0)[i] = std::sin(0.7 * i * i) * std::exp(-i % Taps / 2000.0);
    OsiCrossCoupledFIR_Filter four;
    OsiGeneralisedTwoChannelFIR_Filter first;
    OsiGeneralisedTwoChannelFIR_Filter second;
    const bool ready =
        FourResponses ? four.initialise(block, Taps, &responses, 0, &responses, 3 * Taps, &responses, Taps,
                                        &responses, 2 * Taps)
                      : first.initialise(block, Taps, &responses, 0, &responses, Taps) &&
                            second.initialise(block, Taps, &responses, 2 * Taps, &responses, 3 * Taps);
    if (!ready) {
        state.SkipWithError("initialise failed");
        return;
    }
    OsiInterleavedBuffer in(2, block);
    OsiInterleavedBuffer out(2, block);
    fillInput(in);
    for (auto _ : state) {
        if (FourResponses) {
            four.process(&out, 0, 1, 0, &in, 0, 1, 0, false);
        } else {
            first.process(&out, 0, 1, 0, &in, 0, 0, 0, false);
            second.process(&out, 0, 1, 0, &in, 1, 1, 0, true);
        }
        benchmark::DoNotOptimize(out.readBuffer(0));
    }
    state.SetItemsProcessed(state.iterations() * block);
    const double blocksPer10Minutes = 600.0 * SampleRate / block;
    state.counters["cpuSecondsPer10Minutes"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / blocksPer10Minutes,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(CrossCoupledStage8192Taps<true>)->Name("CrossCoupledStage8192Taps/FourResponseFilter")->Arg(2048)->Arg(8192);
BENCHMARK(CrossCoupledStage8192Taps<false>)->Name("CrossCoupledStage8192Taps/TwoFilters")->Arg(2048)->Arg(8192);
BENCHMARK(GeneralisedFir8192TapsBlock2205);
BENCHMARK(PlainFir8192TapsBlock8192);
