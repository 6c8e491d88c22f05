// The two analysis passes at the sizes the analysis service meets them.
// Pass one over 30 s of stereo 44.1 kHz audio (reading, FFT, band sums,
// loudness, writing both files): x_realtime is seconds of audio analysed per
// second. The analyser step alone shows the FFT's share. Pass two over the
// pass file of ten minutes of stereo: its time, and the peak growth of the
// resident memory beside the size of one spectrum's sorted entries (16 bytes
// per entry), which bounds what the pass holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "qmafixtures.h"

using qmafixture::AudioFixture;
using qmafixture::Ref;
using qmafixture::Signal;

namespace {

constexpr int PassOneSeconds = 30;
constexpr int PassTwoSeconds = 600;

qmtest::TempFolder& folder()
{
    static qmtest::TempFolder temp("qmbench");
    return temp;
}

const std::string& passOneAudio()
{
    static const std::string file = [] {
        AudioFixture fixture;
        fixture.signal = Signal::Rising;
        fixture.frames = int64_t(PassOneSeconds) * 44100;
        fixture.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const std::string path = folder().path("passone.wav");
        return qmafixture::writeAudio(path, fixture) ? path : std::string();
    }();
    return file;
}

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
int64_t statusKilobytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Starts a new peak of the resident memory.
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear);
}

void BM_PassOne(benchmark::State& state)
{
    const std::string& audio = passOneAudio();
    if (audio.empty()) {
        state.SkipWithError("the benchmark audio file could not be written");
        return;
    }
    auto framework = qmafixture::frameworkFor(2, 44100);
    const std::string qma = folder().path("passone.qma");
    int64_t steps = 0;
    for (auto _ : state) {
        auto stream = qmafixture::openAudio(audio);
        OsiStructuredFile out("QMaAnalysisFile", 2);
        Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
        QMaAnalysisFileStatus status;
        if (!stream || !out.open(qma.c_str(), true) || !pass->beginAnalysis(out, stream.get(), status)) {
            state.SkipWithError("the first pass did not begin");
            return;
        }
        while (pass->moreAnalysis(out, stream.get(), status))
            ;
        steps = pass->numberOfTimeSteps();
        OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
        pass->endAnalysis(out, passFile, stream.get());
        out.close(true);
        const std::string passPath = passFile.path();
        passFile.close();
        std::remove(passPath.c_str());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(PassOneSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["time_steps"] = double(steps);
}
BENCHMARK(BM_PassOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The analyser's transform and split of one stereo time step with its mid
// and side spectra, on the ring pass one uses.
void BM_AnalyserStep(benchmark::State& state)
{
    if (!qmafixture::loadModule()) {
        state.SkipWithError("the module could not be loaded");
        return;
    }
    auto analyser = qmafixture::create<MdlQuimerSpectrumAnalyser>(MdlQuimerSpectrumAnalyserClassId, 1);
    auto ring = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    auto window = qmafixture::create<MdlWindowFunction>(MdlHanningWindowClassId, 1);
    const int32_t pairs[2] = {0, 1};
    if (!analyser || !ring || !window || !analyser->initialise(14, 2, pairs, 1, 2048)
        || !ring->initialise(2, 8192 * 6) || !window->initialise(14)) {
        state.SkipWithError("the analyser could not be made");
        return;
    }
    analyser->windowFunction(window.get());
    for (int32_t f = 0; f < ring->size(); ++f) {
        ring->writeBuffer(0)[f * ring->alignment()] = std::sin(0.1 * f);
        ring->writeBuffer(1)[f * ring->alignment()] = std::cos(0.07 * f);
    }
    int32_t start = 0;
    for (auto _ : state) {
        int32_t frame = start;
        analyser->process(ring.get(), QMaSpectrumByTimeStep::ChannelMaps, frame);
        benchmark::DoNotOptimize(analyser->midSpectrum(0));
        start = (start + 2048) % ring->size();
    }
    // Each step stands for 2048 frames of audio at 44.1 kHz.
    state.counters["x_realtime"] =
        benchmark::Counter(2048.0 / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AnalyserStep)->Unit(benchmark::kMicrosecond);

// The pass file of ten minutes of stereo: levels from a fixed pseudo-random
// sequence, so that the sort has real work.
const std::string& passTwoInput(QMaAnalysisFramework* framework, int32_t steps)
{
    static const std::string file = [&] {
        const std::string path = folder().path("passtwo.qma.tmp");
        uint32_t seed = 12345;
        const bool written = qmafixture::writeFirstPassBlock(
            path, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, framework, steps, 0.0,
            [&](int, int, double* levels, int bands) {
                for (int v = 0; v < bands + 2; ++v) {
                    seed = seed * 1664525u + 1013904223u;
                    levels[v] = -120.0 + 120.0 * double(seed >> 8) / double(1u << 24);
                }
            });
        return written ? path : std::string();
    }();
    return file;
}

void BM_PassTwo(benchmark::State& state)
{
    auto framework = qmafixture::frameworkFor(2, 44100);
    const int32_t steps = int32_t(int64_t(PassTwoSeconds) * 44100 / 2048);
    const std::string& input = passTwoInput(framework.get(), steps);
    if (input.empty()) {
        state.SkipWithError("the pass file could not be written");
        return;
    }
    const std::string qma = folder().path("passtwo.qma");
    const double sortedBytes = double(steps) * (framework->numberOfBands() + 2) * 16.0;
    double peakBytes = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool measured = resetPeak();
        const int64_t before = statusKilobytes("VmRSS");
        state.ResumeTiming();

        OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
        OsiStructuredFile out("QMaAnalysisFile", 2);
        Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(framework.get(), nullptr));
        if (!passFile.open(input.c_str(), false) || !out.open(qma.c_str(), true)
            || !pass->beginAnalysis(out, passFile)) {
            state.SkipWithError("the second pass did not begin");
            return;
        }
        QMaAnalysisFileStatus status;
        while (pass->moreAnalysis(out, passFile, status))
            ;
        pass->endAnalysis(out, passFile);
        out.close(true);

        state.PauseTiming();
        if (measured && before > 0)
            peakBytes = std::max(peakBytes, double(statusKilobytes("VmHWM") - before) * 1024.0);
        state.ResumeTiming();
    }
    state.counters["sorted_MiB"] = sortedBytes / (1 << 20);
    state.counters["peak_MiB"] = peakBytes / (1 << 20);
    state.counters["peak_per_sorted"] = peakBytes / sortedBytes;
    state.counters["time_steps"] = double(steps);
}
BENCHMARK(BM_PassTwo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
