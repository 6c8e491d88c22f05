// How long the engine's poll is held while it replaces a service program
// that ended: the window polls every 15 ms; the poll that notices the end
// kills the old program and fails what it held, the program is collected and
// the new one started and connected off the poll, and a later poll puts the
// new one in place. A render service killed (SIGKILL) and one stopped
// (SIGSTOP, found by a short heartbeat) are replaced in turn; the time is the
// longest single poll from the end to the report (longest_poll_ms is the same
// in ms), and noticed_ms the longest time from the signal to the report (for
// a stopped program about one heartbeat period).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

#include "cosync.h"
#include "qmtestfiles.h"
#include "qmsquimerapp.h"
#include "qmsstagedprograms.h"
#include "qmsservicesupervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t HeartbeatMs = 200;
constexpr double PatienceSeconds = 60.0;
// Every end of a run is answered by a new program: a session restarts a
// program this often in a minute.
constexpr int Restarts = QMsServiceSupervisor::RestartsPerWindow;

struct Engine {
    qmtest::TempFolder work{"qmsupervisebench"};
    QMsQuimerApp* engine = nullptr;
    int reports = 0;
    QMsQuimerAppMsgCallbackInstance observer{&Engine::observe, this};

    Engine()
    {
        const std::string library = qmstaged::libraryFolder(work, {"QMUtil", "QMPlayer", "QMRender"});
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        engine = new QMsQuimerApp(library.c_str(), true);
        engine->setServiceTimes(HeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs);
        observer.link(&engine->MessageCallbacks);
    }
    ~Engine()
    {
        observer.unlink();
        engine->removeReference();
    }

    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        if (message->kind == QMsQuimerAppMsg::ServiceEnded)
            ++static_cast<Engine*>(user)->reports;
        return false;
    }

    // The time from the last signal to its report, seconds.
    double noticed = 0.0;

    // Ends the render program with signal and polls until the engine reports
    // it; answers the longest poll in seconds, or -1 when no report came.
    double replaceRender(int signal)
    {
        const pid_t render = engine->Render->servicePid();
        if (render <= 0)
            return -1.0;
        // The program answers a few heartbeats first, so that it ends in
        // the middle of a period, as a program in use does.
        for (int poll = 0; poll < 5 * HeartbeatMs / 2 / 15; ++poll) {
            engine->backgroundTask();
            msSleep(15);
        }
        const int before = reports;
        ::kill(render, signal);
        double longest = 0.0;
        const auto start = Clock::now();
        while (reports == before) {
            if (std::chrono::duration<double>(Clock::now() - start).count() > PatienceSeconds)
                return -1.0;
            const auto poll = Clock::now();
            engine->backgroundTask();
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - poll).count());
            msSleep(15);
        }
        noticed = std::chrono::duration<double>(Clock::now() - start).count();
        return engine->Render->servicePid() > 0 ? longest : -1.0;
    }
};

void replaceRender(benchmark::State& state, int signal)
{
    Engine engine;
    double longest = 0.0;
    double noticed = 0.0;
    for (auto _ : state) {
        const double poll = engine.replaceRender(signal);
        if (poll < 0.0) {
            state.SkipWithError("the render service was not replaced");
            return;
        }
        longest = std::max(longest, poll);
        noticed = std::max(noticed, engine.noticed);
        state.SetIterationTime(poll);
    }
    state.counters["longest_poll_ms"] = longest * 1000.0;
    state.counters["noticed_ms"] = noticed * 1000.0;
}

void BM_ReplaceKilledRender(benchmark::State& state)
{
    replaceRender(state, SIGKILL);
}
BENCHMARK(BM_ReplaceKilledRender)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Restarts);

void BM_ReplaceStoppedRender(benchmark::State& state)
{
    replaceRender(state, SIGSTOP);
}
BENCHMARK(BM_ReplaceStoppedRender)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Restarts);

} // namespace
