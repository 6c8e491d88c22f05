// Worker pool: round-trip latency of a tiny range (it must stay far below the
// workers' 50 ms poll, since hand-over and completion are signalled) and
// throughput of a moderately sized range, against the serial path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>

#include "coparallel.h"

namespace {

void touch(void* context, int, int, string_ext<char>&)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1, std::memory_order_relaxed);
}

struct Work {
    int steps; // square roots per index (4000 take about 10 µs)
    std::atomic<double> sum{0.0};
};

void compute(void* context, int index, int, string_ext<char>&)
{
    Work* work = static_cast<Work*>(context);
    double sum = 0.0;
    for (int i = 1; i <= work->steps; ++i)
        sum += std::sqrt(static_cast<double>(i + index));
    work->sum.fetch_add(sum, std::memory_order_relaxed);
}

void ensurePool()
{
    if (numberOfThreads() == 0)
        openThreadPool(0);
}

// Latency of parallelFor over 0 .. range(0) - 1 with next to no work per run.
void BM_ParallelForTinyRange(benchmark::State& state)
{
    ensurePool();
    std::atomic<int> runs{0};
    const int last = static_cast<int>(state.range(0)) - 1;
    for (auto _ : state)
        parallelFor(&runs, &touch, 0, last, false);
    state.counters["workers"] = numberOfThreads();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelForTinyRange)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Throughput over range(0) indices of range(1) square roots each; range(2)
// 1 runs them serially for comparison.
void BM_ParallelForThroughput(benchmark::State& state)
{
    ensurePool();
    Work work{static_cast<int>(state.range(1))};
    const int last = static_cast<int>(state.range(0)) - 1;
    const bool serial = state.range(2) != 0;
    for (auto _ : state)
        parallelFor(&work, &compute, 0, last, serial);
    benchmark::DoNotOptimize(work.sum.load());
    state.counters["workers"] = serial ? 1 : numberOfThreads();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelForThroughput)
    ->ArgNames({"indices", "steps", "serial"})
    ->Args({1024, 4000, 0})
    ->Args({1024, 4000, 1})
    ->Args({256, 40000, 0})
    ->Args({256, 40000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
