// The player's driver ring on the null device.
//  - IOCycle: one I/O cycle (512 frames copied from the ring into the
//    device's float buffer) with the producer's hand-over of the buffers it
//    frees; the counter cycle_share_pct relates it to the 11.6 ms a cycle
//    lasts at 44.1 kHz.
//  - NullDevicePlayback: plays for QM_BENCH_PLAY_SECONDS (default 60) seconds
//    on the null device, recording, with a producer that waits for free
//    buffers as the player does; counts the cycles the device found nothing
//    queued (underruns) and measures the latency from a switch change, made
//    half-way, to the device playing the first block that carries it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/dsp/dsptesthost.h"
#include "qmaudiorecording.h"
#include "qmscoreaudio.h"
#include "qmsmodule.h"

namespace {

constexpr int BlockFrames = 1024;
using Clock = std::chrono::steady_clock;

bool loadModule()
{
    static const bool loaded = Module->isValid() || Module->load(dsptest::stagedModulePath().c_str());
    return loaded;
}

WAVEFORMATEX format(int rate)
{
    return {1, 2, rate, 4 * rate, 4, 16, 28};
}

void BM_IOCycle(benchmark::State& state)
{
    if (!loadModule()) {
        state.SkipWithError("the DSP module is not staged");
        return;
    }
    auto* driver = new QMsCoreAudioOutputDriver;
    // At 1 Hz the device's own thread runs its first cycle and then sleeps
    // for 512 s, leaving the ring's consumer side to this benchmark.
    if (!driver->open("null") || !driver->beginPlay(format(1), BlockFrames, nullptr, nullptr)) {
        state.SkipWithError("the null device does not play");
        driver->removeReference();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<float> samples(OsxAudioFramesPerCycle * 2);
    OsxAudioBufferList list{1, {{2, uint32_t(samples.size() * sizeof(float)), samples.data()}}};
    auto start = Clock::now();
    for (auto _ : state) {
        driver->fillCoreAudioBuffers(&list, nullptr);
        while (MdlInterleavedBuffer* buffer = driver->getBuffer(0, nullptr))
            driver->releaseBuffer(buffer);
        benchmark::DoNotOptimize(samples.data());
    }
    double perCycle = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["cycle_share_pct"] = 100.0 * perCycle / (OsxAudioFramesPerCycle / 44100.0);
    driver->endPlay();
    driver->removeReference();
}
BENCHMARK(BM_IOCycle);

// Right channel levels before and after the switch; the left carries a sine.
constexpr float LevelBefore = 0.25f;
constexpr float LevelAfter = 0.75f;

void BM_NullDevicePlayback(benchmark::State& state)
{
    if (!loadModule()) {
        state.SkipWithError("the DSP module is not staged");
        return;
    }
    const char* seconds = std::getenv("QM_BENCH_PLAY_SECONDS");
    const double duration = seconds ? std::atof(seconds) : 60.0;
    const int rate = 44100;
    for (auto _ : state) {
        qmtest::NullRecording recording;
        auto* driver = new QMsCoreAudioOutputDriver;
        if (!driver->open("null") || !driver->beginPlay(format(rate), BlockFrames, nullptr, nullptr)) {
            state.SkipWithError("the null device does not play");
            driver->removeReference();
            return;
        }
        const auto started = Clock::now();
        const Clock::time_point switchAt =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration / 2));
        const Clock::time_point endAt =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        Clock::time_point switched{};
        double phase = 0.0;
        while (Clock::now() < endAt) {
            MdlInterleavedBuffer* buffer = driver->getBuffer(10, nullptr);
            if (!buffer)
                continue;
            if (switched == Clock::time_point{} && Clock::now() >= switchAt)
                switched = switchAt;
            float level = switched == Clock::time_point{} ? LevelBefore : LevelAfter;
            for (int frame = 0; frame < buffer->size(); ++frame) {
                buffer->writeBuffer(0)[frame * buffer->alignment()] = 0.5 * std::sin(phase);
                buffer->writeBuffer(1)[frame * buffer->alignment()] = level;
                phase += 2.0 * std::numbers::pi * 440.0 / rate;
            }
            driver->releaseBuffer(buffer);
        }
        const int ringBuffers = driver->bufferCount();
        driver->drainBuffers(1000);
        driver->endPlay();
        driver->removeReference();

        qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
        std::size_t first = sound.frames(), last = 0, firstAfter = 0;
        for (std::size_t frame = 0; frame < sound.frames(); ++frame) {
            float right = sound.samples[2 * frame + 1];
            if (right != 0.0f) {
                first = std::min(first, frame);
                last = frame;
            }
            if (firstAfter == 0 && right == LevelAfter)
                firstAfter = frame;
        }
        // Untouched cycles inside the played stretch, as runs of silence.
        int underruns = 0;
        for (std::size_t frame = first; frame <= last && frame < sound.frames(); ++frame)
            if (sound.samples[2 * frame + 1] == 0.0f && sound.samples[2 * frame - 1] != 0.0f)
                ++underruns;
        // The null device plays frame f at its start plus f / rate.
        double latency = std::chrono::duration<double>(started - switched).count() + double(firstAfter) / rate;
        state.counters["underruns"] = underruns;
        state.counters["switch_latency_ms"] = 1000.0 * latency;
        state.counters["ring_latency_ms"] = 1000.0 * ringBuffers * BlockFrames / rate;
        state.counters["seconds_played"] = double(sound.frames()) / rate;
    }
}
BENCHMARK(BM_NullDevicePlayback)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
