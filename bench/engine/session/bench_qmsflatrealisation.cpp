// A later open of a WAV whose flat realisation is kept and current: the
// open that finds what an earlier one made (QMsFlatRealisation::make), for
// a short name and for one long enough (250 bytes) that the names made for
// it are fitted to the folder's limit. The file is analysed once, before
// the first benchmark.
#include <benchmark/benchmark.h>

#include <string>

#include "qmasession_fixture.h"
#include "qmsflatrealisation.h"

namespace {

// A 10-second WAV of the name, opened once; empty where it cannot be made.
std::string opened(const std::string& name)
{
    static qmtest::TempFolder folder("qmsflatbench");
    const std::string audio = folder.path(name);
    qmasession::BurstSignal bursts;
    bursts.frames = 10 * 44100;
    if (!qmafixture::loadModule() || !qmasession::writeBursts(audio, bursts))
        return {};
    QMsFlatRealisation first;
    return first.make(audio.c_str(), nullptr, nullptr) ? audio : std::string();
}

void laterOpen(benchmark::State& state, const std::string& name)
{
    const std::string audio = opened(name);
    if (audio.empty()) {
        state.SkipWithError("the WAV could not be made or opened");
        return;
    }
    for (auto _ : state) {
        QMsFlatRealisation open;
        if (!open.make(audio.c_str(), nullptr, nullptr)) {
            state.SkipWithError(open.reason().c_str());
            return;
        }
    }
}

void BM_LaterOpenOfAWav(benchmark::State& state)
{
    laterOpen(state, "take.wav");
}
BENCHMARK(BM_LaterOpenOfAWav)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LaterOpenOfAWavOfALongName(benchmark::State& state)
{
    laterOpen(state, std::string(246, 't') + ".wav");
}
BENCHMARK(BM_LaterOpenOfAWavOfALongName)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
