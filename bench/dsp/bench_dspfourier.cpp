// Time per call of the module's complex FFT for orders 10 to 17, with FFTW's
// time for the same sizes measured in the same run (FFTW_MEASURE plans,
// out of place from a fixed input). The module's transform runs in place as
// its callers use it: forward with scale 1.0 and inverse with scale 1/N
// alternately, so the values stay bounded; each iteration is one call.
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
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* out = fftw_alloc_complex(n);
    fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    fill(reinterpret_cast<double*>(in), n);
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * n);
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
}

} // namespace

BENCHMARK(ModuleFft)->DenseRange(10, 17)->ArgName("order");
BENCHMARK(Fftw)->DenseRange(10, 17)->ArgName("order");
