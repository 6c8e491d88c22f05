// Playback on time under load: QMPlayer, started as the engine starts it,
// plays a continuous stereo sine through the chain on the null device while
// busy processes of this benchmark (twice as many as the machine has cores,
// at the ordinary priority) keep every core loaded. The null device records
// what it plays; every run of silence inside the played stretch is a block
// the player did not deliver in time. Reported: the longest silent run and
// the total silence (ms), the runs of 50 ms or more, and whether the system
// gives the player real-time scheduling (without it the figures say what an
// ordinary priority achieves). A second run plays a 2-second loop under the
// same load and moves its end every second (between 2 s and 1.5 s), so that
// the wraps and the moved ends are measured too. QM_BENCH_PLAY_SECONDS sets
// the playing time (default 60 s), QM_BENCH_LOAD_PROCESSES the number of
// busy processes.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qmafixtures.h"
#include "qmaudiorecording.h"
#include "qmrealtime.h"
#include "qmservice_fixture.h"
#include "qmsprocessor_fixture.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"

namespace {

constexpr int Rate = 44100;
constexpr double LongRunMs = 50.0;

double environmentNumber(const char* name, double fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atof(value) : fallback;
}

// Busy processes that spin until they are killed.
class Load {
public:
    explicit Load(int processes)
    {
        for (int i = 0; i < processes; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (child > 0)
                children_.push_back(child);
        }
    }
    ~Load()
    {
        for (pid_t child : children_)
            ::kill(child, SIGKILL);
        for (pid_t child : children_)
            ::waitpid(child, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::vector<pid_t> children_;
};

struct Silence {
    double longestMs = 0.0;
    double longestAtSeconds = 0.0;   // where it began, from the first sound
    double totalMs = 0.0;
    int longRuns = 0;
    double playedSeconds = 0.0;
};

// The silent runs (every channel exactly 0) between the first and the last
// frame that sound.
Silence silenceOf(const qmtest::RecordedSound& heard)
{
    Silence found;
    const std::size_t channels = std::size_t(heard.channels);
    auto silent = [&](std::size_t frame) {
        for (std::size_t c = 0; c < channels; ++c)
            if (heard.samples[frame * channels + c] != 0.0f)
                return false;
        return true;
    };
    std::size_t first = 0;
    std::size_t end = heard.frames();
    while (first < end && silent(first))
        ++first;
    while (end > first && silent(end - 1))
        --end;
    found.playedSeconds = double(end - first) / Rate;
    std::size_t run = 0;
    std::size_t frame = first;
    auto close = [&] {
        const double ms = 1000.0 * double(run) / Rate;
        if (ms > found.longestMs)
            found.longestAtSeconds = double(frame - run - first) / Rate;
        found.longestMs = std::max(found.longestMs, ms);
        found.totalMs += ms;
        found.longRuns += ms >= LongRunMs ? 1 : 0;
        run = 0;
    };
    for (; frame < end; ++frame) {
        if (silent(frame))
            ++run;
        else if (run > 0)
            close();
    }
    return found;
}

// How a run plays: straight on, or a loop of loopSeconds from the file's
// second second whose end moves every second to loopSeconds - moveSeconds
// and back.
struct Plan {
    double loopSeconds = 0.0;
    double moveSeconds = 0.0;
};

void playUnderLoad(benchmark::State& state, const Plan& plan)
{
    if (!qmafixture::loadModule()) {
        state.SkipWithError("the DSP module is not staged");
        return;
    }
    const double seconds = environmentNumber("QM_BENCH_PLAY_SECONDS", 60.0);
    const int processes =
        int(environmentNumber("QM_BENCH_LOAD_PROCESSES", 2.0 * std::max(1u, std::thread::hardware_concurrency())));
    qmtest::TempFolder folder("qmdropouts");
    qmsprocessor::Realisation realisation = qmsprocessor::flat(2, 1);
    // A little longer than the playing time, so that the sound never ends
    // within it.
    realisation.timeSteps = int32_t((seconds + 2.0) * Rate / realisation.step) + 1;
    realisation.segments.front().end = realisation.timeSteps;
    const std::string audio = folder.path("sine.wav");
    const std::string design = folder.path("sine.qmir");
    if (!qmsprocessor::makeDesign(design, realisation, true) ||
        !qmsprocessor::writeSines(audio, 2, int64_t(realisation.timeSteps) * realisation.step)) {
        state.SkipWithError("the design or the audio was not made");
        return;
    }
    for (auto _ : state) {
        qmtest::NullRecording recording;
        Silence silence;
        {
            qmservice::Program player(qmservice::stagedProgram("QMPlayer"));
            qmservice::Client client;
            if (!player.started() || !client.connectTo(player.port)) {
                state.SkipWithError("QMPlayer does not start");
                return;
            }
            QMPlayerOpenSessionRequest open{};
            QmsCopyText(open.audioPath, audio.c_str());
            QmsCopyText(open.designPath, design.c_str());
            client.sendRecord(QMPR_Open_Session, open);
            const int opened = client.waitFor(QMPN_Open_Session);
            if (opened < 0 || client.records[std::size_t(opened)].as<QMPN_Open_Session_Data>().ok != 1) {
                state.SkipWithError("the session does not open");
                return;
            }
            QMPlayerSelectDriverRequest select{};
            QmsCopyText(select.device, "null");
            select.count = 2;
            select.channels[1] = 1;
            client.sendRecord(QMPR_Select_Driver, select);
            Load load(processes);
            QMPlayerPlayRequest play{};
            play.settings.eq = 1;
            play.cueEnd = -1;
            const double stepSeconds = double(realisation.step) / Rate;
            const auto stepsOf = [stepSeconds](double s) { return int32_t(s / stepSeconds + 0.5); };
            if (plan.loopSeconds > 0.0) {
                play.cueStart = stepsOf(1.0);
                play.cueEnd = play.cueStart + stepsOf(plan.loopSeconds);
            }
            client.sendRecord(QMPR_Play, play);
            const auto started = qmservice::Clock::now();
            std::size_t seen = 0;
            int64_t moves = 0;
            client.waitUntil(
                [&] {
                    const int64_t due = qmservice::msSince(started) / 1000;
                    if (plan.loopSeconds > 0.0 && due > moves) {
                        moves = due;
                        const double length = plan.loopSeconds - (moves % 2 == 1 ? plan.moveSeconds : 0.0);
                        client.sendRecord(QMPR_Set_Loop, QmsIntRecord{play.cueStart + stepsOf(length)});
                    }
                    // Every status is acknowledged at once, as a quick engine would.
                    int32_t statuses = 0;
                    for (; seen < client.records.size(); ++seen)
                        statuses += client.records[seen].id == QMPN_Status ? 1 : 0;
                    if (statuses > 0)
                        client.sendRecord(QMPR_Acknowledge_Status, QmsIntRecord{statuses});
                    return qmservice::msSince(started) >= int64_t(seconds * 1000.0);
                },
                int(seconds * 1000.0) + 1000);
            client.sendRecord(QMPR_Stop, QmsIntRecord{0});
            client.waitUntil([&] {
                for (std::size_t i = seen; i < client.records.size(); ++i)
                    if (client.records[i].id == QMPN_Status &&
                        client.records[i].as<QMPN_Status_Data>().code == QMPS_Ended)
                        return true;
                return false;
            });
        }
        const qmtest::RecordedSound heard = qmtest::readRecording(recording.path());
        if (!heard.ok || heard.channels != 2) {
            state.SkipWithError("nothing was recorded");
            return;
        }
        silence = silenceOf(heard);
        state.counters["longest_silence_ms"] = silence.longestMs;
        state.counters["longest_silence_at_s"] = silence.longestAtSeconds;
        state.counters["total_silence_ms"] = silence.totalMs;
        state.counters["runs_of_50ms_or_more"] = silence.longRuns;
        state.counters["seconds_played"] = silence.playedSeconds;
        state.counters["load_processes"] = processes;
        state.counters["realtime_allowed"] = qmtest::realtimeAllowed() ? 1 : 0;
    }
}

void BM_SineUnderLoadOnTheNullDevice(benchmark::State& state)
{
    playUnderLoad(state, Plan{});
}
BENCHMARK(BM_SineUnderLoadOnTheNullDevice)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MovingLoopUnderLoadOnTheNullDevice(benchmark::State& state)
{
    playUnderLoad(state, Plan{2.0, 0.5});
}
BENCHMARK(BM_MovingLoopUnderLoadOnTheNullDevice)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
