// Time per call of the module's complex FFT for orders 10 to 17, with FFTW's
// time for the same work measured in the same run. Both run in place as the
// module's callers use it: forward with scale 1.0 and inverse with scale 1/N
// alternately, so the values stay bounded; each iteration is one call. FFTW
// has no scale of its own: its inverse is followed by the multiplication by
// 1/N (FFTW_MEASURE plans, one per direction).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>

#include "dspfourier.h"

namespace {

void fill(double* values, int32_t points)
{
    for (int32_t i = 0; i < points; ++i) {
        values[2 * i] = std::sin(0.1 * i);
        values[2 * i + 1] = std::cos(0.37 * i);
    }
}

void ModuleFft(benchmark::State& state)
{
    const int32_t order = static_cast<int32_t>(state.range(0));
    OsiFourierTransform transform(order);
    const int32_t n = transform.size();
    fill(reinterpret_cast<double*>(transform.writeArray()), n);
    bool forward = true;
    for (auto _ : state) {
        if (forward)
            transform.fft(1.0);
        else
            transform.ifft(1.0 / n);
        forward = !forward;
        benchmark::DoNotOptimize(transform.readArray());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void Fftw(benchmark::State& state)
{
    const int32_t n = 1 << state.range(0);
    fftw_complex* data = fftw_alloc_complex(n);
    // Planning with FFTW_MEASURE overwrites the array: fill it afterwards.
    fftw_plan forwardPlan = fftw_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan inversePlan = fftw_plan_dft_1d(n, data, data, FFTW_BACKWARD, FFTW_MEASURE);
    double* values = reinterpret_cast<double*>(data);
    fill(values, n);
    const double scale = 1.0 / n;
    bool forward = true;
    for (auto _ : state) {
        if (forward) {
            fftw_execute(forwardPlan);
        } else {
            fftw_execute(inversePlan);
            for (int32_t i = 0; i < 2 * n; ++i)
                values[i] *= scale;
        }
        forward = !forward;
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * n);
    fftw_destroy_plan(inversePlan);
    fftw_destroy_plan(forwardPlan);
    fftw_free(data);
}

// Each order's two runs one after the other, so both meet the same load.
const bool registered = [] {
    for (int32_t order = 10; order <= 17; ++order) {
        benchmark::RegisterBenchmark("ModuleFft", ModuleFft)->Arg(order)->ArgName("order");
        benchmark::RegisterBenchmark("Fftw", Fftw)->Arg(order)->ArgName("order");
    }
    return true;
}();

} // namespace
