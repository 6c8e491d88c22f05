// The second open of ten minutes of stereo 44.1 kHz 16-bit audio whose
// analysis is kept, after a chmod of the source and without one: the
// stamp's check alone (after a chmod the source is read for its digest,
// since only its change time moved) and the open that finds the kept
// analysis (QMaAnalysisFile::beginAnalysis). The digest over memory gives
// the bound the check's read approaches from the page cache. The analysis
// is made once, before the first benchmark; its time (analysis_s) is what
// an open that took the chmod for a change would cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "codigest.h"
#include "qmasession_fixture.h"
#include "qmasourcestamp.h"

using namespace qmasession;

namespace {

constexpr int Seconds = 600;

struct Analysed {
    double seconds = 0.0;
    std::string audio;
    std::string analysis;
    std::string stamp;
};

const Analysed& analysed()
{
    static qmtest::TempFolder folder("qmbenchstamp");
    static const Analysed made = [] {
        Analysed a;
        qmafixture::AudioFixture fixture;
        fixture.frames = int64_t(Seconds) * 44100;
        fixture.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const std::string audio = folder.path("song.wav");
        if (!qmafixture::loadModule() || !qmafixture::writeAudio(audio, fixture))
            return a;
        const auto start = std::chrono::steady_clock::now();
        if (!analyse(audio))
            return a;
        a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        a.audio = audio;
        a.analysis = audio + ".qmc/song.wav.qma";
        a.stamp = a.analysis + QMaSourceStamp::Extension;
        return a;
    }();
    return made;
}

// Moves the source's change time and nothing else.
bool chmodBackAndForth(const std::string& path)
{
    return ::chmod(path.c_str(), 0600) == 0 && ::chmod(path.c_str(), 0644) == 0;
}

void BM_StampCheck(benchmark::State& state)
{
    const Analysed& a = analysed();
    if (a.audio.empty()) {
        state.SkipWithError("the analysis could not be made");
        return;
    }
    const bool afterChmod = state.range(0) != 0;
    for (auto _ : state) {
        if (afterChmod && !chmodBackAndForth(a.audio)) {
            state.SkipWithError("chmod failed");
            return;
        }
        if (!QMaSourceStamp::current(a.stamp.c_str(), a.audio.c_str(), a.analysis.c_str())) {
            state.SkipWithError("the stamp does not hold");
            return;
        }
    }
    struct stat status {};
    ::stat(a.audio.c_str(), &status);
    state.counters["source_MB"] = double(status.st_size) / 1e6;
}
BENCHMARK(BM_StampCheck)->ArgName("after_chmod")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondOpen(benchmark::State& state)
{
    const Analysed& a = analysed();
    if (a.audio.empty()) {
        state.SkipWithError("the analysis could not be made");
        return;
    }
    const bool afterChmod = state.range(0) != 0;
    for (auto _ : state) {
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        bool found = false;
        if (afterChmod && !chmodBackAndForth(a.audio)) {
            state.SkipWithError("chmod failed");
            return;
        }
        document->beginAnalysis(a.audio.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, found, false);
        if (!found) {
            state.SkipWithError("the kept analysis was not used");
            return;
        }
    }
    state.counters["analysis_s"] = a.seconds;
}
BENCHMARK(BM_SecondOpen)->ArgName("after_chmod")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DigestOfMemory(benchmark::State& state)
{
    const std::vector<uint8_t> bytes(std::size_t(Seconds) * 44100 * 4, 0x5a);
    for (auto _ : state) {
        OsiDigest digest;
        digest.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest.value());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DigestOfMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
