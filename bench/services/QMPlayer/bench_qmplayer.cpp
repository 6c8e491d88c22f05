// The playback service's provider in one process, as QMPlayer runs it.
//  - FillBlock: one block of a real analysed session (two segments, air,
//    gains) through the player's chain into a ring-sized buffer, looping over
//    the session; block_share_pct relates it to the block's play time.
//  - PlaybackOnTheNullDevice: plays a looped stereo sine through the chain
//    on the null device for QM_BENCH_PLAY_SECONDS (default 60) seconds,
//    recording, with the provider's own playback steps; half-way the volume
//    drops by 20 dB. Counts the device cycles that found nothing queued
//    (silent cycles within the played stretch: the input never falls
//    silent) and measures the latency from the settings request to the
//    device playing the first block that carries the new volume.
// Run the second one with the machine loaded (for example by a parallel
// build) to see whether the player keeps up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "qmafixtures.h"
#include "qmasession_fixture.h"
#include "qmaudiorecording.h"
#include "qmplayer.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kLibraryFolder = std::string(QM_STAGE_DIR) + "/lib/";

QMPlayerOpenSessionRequest openRequest(const std::string& audio, const std::string& design)
{
    QMPlayerOpenSessionRequest request{};
    QmsCopyText(request.audioPath, audio.c_str());
    QmsCopyText(request.designPath, design.c_str());
    return request;
}

QMPlayerPlayRequest loopRequest(int32_t steps)
{
    QMPlayerPlayRequest request{};
    request.settings.eq = 1;
    request.settings.air = 1;
    request.cueStart = 0;
    request.cueEnd = steps - 1;
    return request;
}

template <class Record>
void dispatch(QMPlayerProvider& provider, int32_t id, const Record& record)
{
    provider.dispatch(id, int32_t(sizeof record), &record);
}

void BM_FillBlock(benchmark::State& state)
{
    if (!qmafixture::loadModule()) {
        state.SkipWithError("the DSP module is not staged");
        return;
    }
    qmtest::TempFolder folder("qmplayerbench");
    qmasession::Session session;
    if (!qmasession::createSession(folder.dir(), session)) {
        state.SkipWithError("the session fixture failed");
        return;
    }
    const std::string qmir = folder.path("session.qmir");
    {
        qmsprocessor::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session.realisationFile.c_str()));
        qmsprocessor::Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
        design->synchronise(file.get(), nullptr, 0, true);
    }
    QMPlayerProvider provider(kLibraryFolder.c_str());
    dispatch(provider, QMPR_Open_Session, openRequest(session.audio, qmir));
    if (!provider.session().isOpen()) {
        state.SkipWithError("the session does not open");
        return;
    }
    // Without a connection or a selected device the play request only sets
    // the loop and the switches.
    dispatch(provider, QMPR_Play, loopRequest(session.timeSteps));
    const int block = provider.session().blockLength();
    auto buffer = qmsresponse::buffer(2, block);
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.fillBuffer(buffer.get()));
    }
    const double perBlock = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["block_share_pct"] = 100.0 * perBlock / (double(block) / 44100.0);
    state.counters["block_frames"] = block;
}
BENCHMARK(BM_FillBlock)->Unit(benchmark::kMicrosecond);

constexpr double VolumeAfter = -20.0;

void BM_PlaybackOnTheNullDevice(benchmark::State& state)
{
    if (!qmafixture::loadModule()) {
        state.SkipWithError("the DSP module is not staged");
        return;
    }
    const char* seconds = std::getenv("QM_BENCH_PLAY_SECONDS");
    const double duration = seconds ? std::atof(seconds) : 60.0;
    constexpr int Rate = 44100;
    constexpr int Steps = 200;
    qmtest::TempFolder folder("qmplayerbench");
    qmsprocessor::Realisation realisation = qmsprocessor::flat(2, Steps, 0.3);
    realisation.step = 2205;
    const std::string audio = folder.path("sines.wav");
    const std::string design = folder.path("sines.qmir");
    if (!qmsprocessor::makeDesign(design, realisation, true) ||
        !qmsprocessor::writeSines(audio, 2, int64_t(Steps) * realisation.step)) {
        state.SkipWithError("the design or the audio was not made");
        return;
    }
    for (auto _ : state) {
        qmtest::NullRecording recording;
        QMPlayerProvider provider(kLibraryFolder.c_str());
        // Statuses go nowhere: an unconnected transport.
        const char* noArguments[] = {"QMPlayer"};
        OsiServiceProvider unconnected(1, noArguments, false);
        provider.setConnection(&unconnected);
        dispatch(provider, QMPR_Open_Session, openRequest(audio, design));
        QMPlayerSelectDriverRequest select{};
        QmsCopyText(select.device, "null");
        select.count = 2;
        select.channels[1] = 1;
        dispatch(provider, QMPR_Select_Driver, select);
        const QMPlayerPlayRequest play = loopRequest(Steps);
        dispatch(provider, QMPR_Play, play);
        const auto started = Clock::now();
        if (!provider.isPlaying()) {
            state.SkipWithError("playback does not start");
            return;
        }
        const auto switchAt = started + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(duration / 2));
        const auto endAt =
            started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        Clock::time_point switched{};
        while (Clock::now() < endAt) {
            provider.play(unconnected);
            // Acknowledge everything, as a quick engine would.
            const QmsIntRecord all{provider.unacknowledged()};
            dispatch(provider, QMPR_Acknowledge_Status, all);
            if (switched == Clock::time_point{} && Clock::now() >= switchAt) {
                QMPlayerSettingsBlock settings = play.settings;
                settings.volume = VolumeAfter;
                switched = Clock::now();
                dispatch(provider, QMPR_Settings, settings);
            }
        }
        const QmsIntRecord zero{0};
        dispatch(provider, QMPR_Stop, zero);
        provider.setConnection(nullptr);

        const qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
        const std::size_t cycle = OsxAudioFramesPerCycle;
        std::size_t first = sound.frames();
        std::size_t last = 0;
        for (std::size_t frame = 0; frame < sound.frames(); ++frame)
            if (sound.samples[2 * frame] != 0.0f) {
                first = std::min(first, frame);
                last = frame;
            }
        // Whole silent cycles inside the played stretch.
        int underruns = 0;
        for (std::size_t at = (first / cycle + 1) * cycle; at + cycle <= last; at += cycle) {
            bool silent = true;
            for (std::size_t frame = at; frame < at + cycle && silent; ++frame)
                silent = sound.samples[2 * frame] == 0.0f && sound.samples[2 * frame + 1] == 0.0f;
            underruns += silent ? 1 : 0;
        }
        // The first cycle after the switch whose peak has dropped by the
        // volume change (a sine of 0.25 peak on the left).
        const double switchFrames = std::chrono::duration<double>(switched - started).count() * Rate;
        double heardAt = -1.0;
        for (std::size_t at = std::size_t(std::max(0.0, switchFrames)) / cycle * cycle; at + cycle <= last;
             at += cycle) {
            float peak = 0.0f;
            for (std::size_t frame = at; frame < at + cycle; ++frame)
                peak = std::max(peak, std::fabs(sound.samples[2 * frame]));
            if (peak > 0.0f && peak < 0.25f * 0.2f) {
                heardAt = double(at);
                break;
            }
        }
        // The null device plays frame f at its start plus f / rate.
        state.counters["underruns"] = underruns;
        state.counters["switch_latency_ms"] = heardAt < 0.0 ? -1.0 : 1000.0 * (heardAt - switchFrames) / Rate;
        state.counters["seconds_played"] = double(sound.frames()) / Rate;
    }
}
BENCHMARK(BM_PlaybackOnTheNullDevice)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
