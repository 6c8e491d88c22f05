// From a change a user makes while the session plays to the first block that
// carries it on the null device, through the engine object and the staged
// service programs: a playback gain change (engine, then QMPlayer) and a
// segment's gain edited in the filter (engine, QMUtil realising the design,
// then QMPlayer reloading it). The null device records what it plays and
// plays its cycles of 512 frames on the monotonic clock from its first
// cycle, whose start the appearance of the recording file marks, so cycle k
// is heard k cycle periods after it. The engine is polled every millisecond.
// Beside the time until the change is heard (a cycle 10 dB away from the
// cycles before it), first_change_ms reports the time until the first cycle
// whose peak shows it at all (0.25 dB away): a segment's new responses are
// cross-faded over one block, so a gain that goes down is 10 dB away only
// late in the fade and one that goes up early, and the heard time differs
// by that part of the fade with the direction of the edit. A cycle's peak
// shows a gain that goes down only once the whole cycle has it.
// For a segment edit, realised_ms is the part of that time until QMUtil has
// written the new responses and the engine has asked QMPlayer to take them;
// the rest is the player's: the block that carries them, the device ring
// (at most one block and one cycle), the chain's delay (chain_delay_ms: the
// limiter's look-ahead) and, to the 10 dB mark, part of the cross-fade over
// one block (block_ms).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audiodevice.h"
#include "cosync.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmaudiorecording.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsstagedprograms.h"
#include "qmswavestream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Rate = 44100;
// A change counts as heard once a cycle's peak differs from the peak
// before the change by this much, and as carried by a cycle from the first
// that differs by FirstChangeDb (a steady sine's cycle peaks vary far less).
constexpr double HeardDb = 10.0;
constexpr double FirstChangeDb = 0.25;
constexpr double PlayBeforeSeconds = 1.0;
constexpr double PlayAfterSeconds = 1.0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Fixture {
    qmtest::TempFolder work{"qmeditsound"};
    qmtest::NullRecording recording;
    qmasession::Session session;
    QMsQuimerApp* engine = nullptr;
    int opened = 0;
    bool playing = false;
    // When the last realisation job ended, as the engine told its observers.
    Clock::time_point realisedAt{};
    double blockSeconds = 0.0;
    double chainDelaySeconds = 0.0;
    QMsQuimerAppMsgCallbackInstance observer{&Fixture::observe, this};
    bool ok = false;

    Fixture()
    {
        const std::string library = qmstaged::libraryFolder(work, {"QMUtil", "QMPlayer", "QMRender"});
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        // A steady sine, one segment for the first 15 s.
        qmasession::SessionSettings settings;
        settings.audio.frames = 20 * Rate;
        settings.audio.gapSeconds = 0.0;
        settings.splits = {300};
        if (!qmasession::createSession(work.dir(), session, settings))
            return;
        // The programs inherit the recording's name.
        engine = new QMsQuimerApp(library.c_str(), true);

        observer.link(&engine->MessageCallbacks);
        if (!engine->openPlayer(session.audio.c_str(), session.realisationFile.c_str(), 0)
            || !pumpUntil([&] { return opened > 0; }, 60.0))
            return;
        {
            // The player's block and the chain's delay, as a stream of the
            // session's design has them.
            QMsWaveStreamProcessor stream;
            if (stream.open(session.audio.c_str(), engine->ProcessDesignFile.c_str(), nullptr, -1, -1)) {
                blockSeconds = double(stream.blockLength()) / Rate;
                chainDelaySeconds = double(stream.processor()->delayLength()) / Rate;
            }
        }
        const int streams[2] = {0, 0};
        const int channels[2] = {0, 1};
        engine->selectDriver(0, "null", streams, channels, 2);
        ok = true;
    }
    ~Fixture()
    {
        if (engine)
            engine->removeReference();
    }

    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<Fixture*>(user);
        if (message->kind == QMsQuimerAppMsg::FilterUpdateEnd)
            self->realisedAt = Clock::now();
        if (message->kind != QMsQuimerAppMsg::PlayerNotification)
            return false;
        const auto* service = static_cast<QMsQuimerAppServiceMsg*>(message->data);
        if (service->id == QMPN_Open_Session)
            ++self->opened;
        return false;
    }

    template <class Done>
    bool pumpUntil(Done done, double limitSeconds)
    {
        const auto start = Clock::now();
        while (!done() && seconds(Clock::now() - start) < limitSeconds) {
            engine->backgroundTask();
            msSleep(1);
        }
        return done();
    }

    void pumpFor(double durationSeconds)
    {
        pumpUntil([] { return false; }, durationSeconds);
    }

    bool recordingExists() const
    {
        struct stat status {};
        return ::stat(recording.path().c_str(), &status) == 0;
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The peak of every cycle of the left channel.
std::vector<float> cyclePeaks(const qmtest::RecordedSound& sound)
{
    std::vector<float> peaks;
    const std::size_t cycle = OsxAudioFramesPerCycle;
    for (std::size_t at = 0; at + cycle <= sound.frames(); at += cycle) {
        float peak = 0.0f;
        for (std::size_t frame = at; frame < at + cycle; ++frame)
            peak = std::max(peak, std::fabs(sound.samples[2 * frame]));
        peaks.push_back(peak);
    }
    return peaks;
}

// Seconds from the change (changedAt cycles after the first) to the first
// cycle whose peak differs by thresholdDb from the cycles before it; -1
// when none does.
double heardAfter(const std::vector<float>& peaks, double changedAt, double thresholdDb)
{
    const std::size_t changed = std::size_t(std::max(0.0, changedAt));
    if (changed < 8 || changed >= peaks.size())
        return -1.0;
    std::vector<float> before(peaks.begin() + long(changed) - 8, peaks.begin() + long(changed));
    std::sort(before.begin(), before.end());
    const double reference = before[before.size() / 2];
    for (std::size_t k = changed; k < peaks.size(); ++k)
        if (reference > 0.0 && peaks[k] > 0.0 && std::fabs(20.0 * std::log10(peaks[k] / reference)) >= thresholdDb)
            return (double(k) - changedAt) * OsxAudioFramesPerCycle / Rate;
    return -1.0;
}

// Seconds from a change until it is heard and until the first cycle that
// carries it; -1 when none does.
struct Latency {
    double heard = -1.0;
    double firstChange = -1.0;
    // Until the engine had the realisation back; 0 when none ran.
    double realised = 0.0;
};

// One playback: starts it, applies change() after a second, stops after
// another and answers the seconds from the change to its played cycles.
template <class Change>
Latency changeToSound(Fixture& f, Change change)
{
    std::filesystem::remove(f.recording.path());
    f.engine->play(nullptr);
    if (!f.pumpUntil([&] { return f.recordingExists(); }, 30.0))
        return {};
    const auto firstCycle = Clock::now();
    f.pumpFor(PlayBeforeSeconds);
    const auto changed = Clock::now();
    f.realisedAt = {};
    change();
    f.pumpFor(PlayAfterSeconds);
    f.engine->stop();
    f.pumpUntil([&] { return f.engine->Playing == 0; }, 30.0);
    // The device closes its recording as playback ends.
    f.pumpFor(0.3);
    const qmtest::RecordedSound sound = qmtest::readRecording(f.recording.path());
    if (!sound.ok || sound.channels != 2)
        return {};
    const double realised = f.realisedAt > changed ? seconds(f.realisedAt - changed) : 0.0;
    const double cyclePeriod = double(OsxAudioFramesPerCycle) / Rate;
    const std::vector<float> peaks = cyclePeaks(sound);
    const double changedAt = seconds(changed - firstCycle) / cyclePeriod;
    return {heardAfter(peaks, changedAt, HeardDb), heardAfter(peaks, changedAt, FirstChangeDb), realised};
}

template <class Change>
void measure(benchmark::State& state, Change change)
{
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("no session or no programs");
        return;
    }
    double firstChange = 0.0;
    double realised = 0.0;
    for (auto _ : state) {
        const Latency latency = changeToSound(f, change);
        if (latency.heard < 0.0) {
            state.SkipWithError("the change was not heard");
            return;
        }
        state.SetIterationTime(latency.heard);
        firstChange += latency.firstChange;
        realised += latency.realised;
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["first_change_ms"] = benchmark::Counter(1000.0 * firstChange, average);
    if (realised > 0.0)
        state.counters["realised_ms"] = benchmark::Counter(1000.0 * realised, average);
    state.counters["block_ms"] = 1000.0 * f.blockSeconds;
    state.counters["chain_delay_ms"] = 1000.0 * f.chainDelaySeconds;
}

void BM_PlaybackGainChangeToSound(benchmark::State& state)
{
    measure(state, [] {
        Fixture& f = fixture();
        f.engine->Gain = f.engine->Gain < -20.0 ? f.engine->Gain + 30.0 : f.engine->Gain - 30.0;
        f.engine->updateSettings();
    });
}
BENCHMARK(BM_PlaybackGainChangeToSound)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_SegmentGainEditToSound(benchmark::State& state)
{
    measure(state, [] {
        Fixture& f = fixture();
        // The first segment's gain in force goes from -3 dB to -23 dB and back.
        static bool lowered = false;
        lowered = !lowered;
        f.session.document->tree()->subAnalyses().front()->timeSelection()->gain(lowered ? -23.0 : -3.0);
        f.session.document->synchronise();
        f.engine->updateFilterIRs(f.session.audio.c_str(), f.session.realisationFile.c_str(), 0,
                                  UpdateIR_TemporaryFilter, &f.engine->ProcessDesignFile);
    });
}
BENCHMARK(BM_SegmentGainEditToSound)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
