// One impulse-response set designed at the design file's length (8192
// samples) from the four curves of a stereo filter (left, right, mid, side)
// at 44.1 kHz: linear and minimum phase, without and with air. The process
// design runs four such designs per filter and segment, one per switch
// combination.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "qmsimpulseresponses.h"
#include "qmsresponse_fixture.h"

namespace {

struct Curves {
    qmafixture::Ref<QMaAnalysisFramework> framework;
    qmafixture::Ref<QMaSpectrumRecord> left, right, mid, side;
};

const Curves& curves()
{
    static const Curves* made = [] {
        if (!qmafixture::loadModule())
            std::fprintf(stderr, "the staged module could not be loaded\n");
        auto* c = new Curves;
        c->framework = qmafixture::frameworkFor(2, 44100.0);
        c->left = qmsresponse::curve(c->framework.get(), [](double f) { return 4.0 * std::sin(std::log(f)); });
        c->right = qmsresponse::curve(c->framework.get(), [](double f) { return 3.0 * std::cos(std::log(f)); });
        c->mid = qmsresponse::curve(c->framework.get(), [](double f) { return 2.0 * std::sin(0.5 * std::log(f)); });
        c->side = qmsresponse::curve(c->framework.get(), [](double f) { return -6.0 + std::cos(std::log(f)); });
        return c;
    }();
    return *made;
}

// Arguments: minimum phase (0/1), air amount.
void BM_DesignResponseSet(benchmark::State& state)
{
    const Curves& c = curves();
    const bool minimumPhase = state.range(0) != 0;
    const double air = double(state.range(1));
    uint32_t seed = 0x1234;
    QMsCrosscoupledImpulseResponses set;
    for (auto _ : state) {
        if (!set.initialise(QMsCrosscoupledImpulseResponses::DesignLength, nullptr, c.left.get(), c.right.get(),
                            c.mid.get(), c.side.get(), seed, -1.0, air, minimumPhase)) {
            state.SkipWithError("design failed");
            break;
        }
        benchmark::DoNotOptimize(set.responseBuffer());
    }
    state.SetLabel(std::string(minimumPhase ? "minimum phase" : "linear phase") + (air > 0 ? ", air" : ""));
}
BENCHMARK(BM_DesignResponseSet)
    ->ArgNames({"minimumPhase", "air"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 20})
    ->Args({1, 20})
    ->Unit(benchmark::kMillisecond);

} // namespace
