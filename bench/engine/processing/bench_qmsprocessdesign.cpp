// The process design file: what the player's update thread does when the
// stream enters a segment (read the containing record and load a stereo
// segment's responses into a running stage), measured against one block
// period of 2048 frames at 44.1 kHz; and synchronisation of a design of
// N segments, whole against one changed segment, as N grows; and what the
// update thread costs while a stream plays and while it is open and idle,
// with and without the file's events (its wakes and CPU time per second). Realisation files are written directly (stereo, 12 bands per
// octave at 44.1 kHz).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <utility>

#include "qmarealisation.h"
#include "qmscrosscoupledfilter.h"
#include "qmsdesign_fixture.h"
#include "qmsprocessdesign.h"
#include "cosync.h"
#include "filewatch.h"

namespace {

using qmsdesign::Realisation;
using qmsdesign::Ref;
using Clock = std::chrono::steady_clock;

constexpr int Block = 2048;
constexpr double BlockSeconds = Block / 44100.0;

Realisation segments(int count)
{
    Realisation realisation;
    realisation.timeSteps = 2 * count;
    realisation.segments.clear();
    for (int i = 0; i < count; ++i)
        realisation.segments.push_back({2 * i, 2 * i + 2, i, 1, -1.0 - i % 3, 0.0, double(i % 5)});
    return realisation;
}

void synchronise(const std::string& qmfr, const std::string& qmir)
{
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    design->synchronise(file.get(), nullptr, 0, true);
}

void readSegmentIntoStage(benchmark::State& state)
{
    qmtest::TempFolder folder("qmsbench");
    const std::string qmfr = folder.path("song.qmfr");
    const std::string qmir = folder.path("song.qmir");
    if (!qmafixture::loadModule() || !qmsdesign::writeRealisation(qmfr, Realisation())) {
        state.SkipWithError("no realisation file");
        return;
    }
    synchronise(qmfr, qmir);
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    QMsCrosscoupledFilter* stages[1] = {new QMsCrosscoupledFilter(Block)};
    // The stage runs already: later loads hand the responses over in place.
    bool force = true;
    design->readContainingRecord(5, force, true);
    design->initialiseFilters(stages, Block, true, false, false);
    int step = 30;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        force = false;
        const bool read = design->readContainingRecord(step, force);
        design->initialiseFilters(stages, Block, true, false, false);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!read) {
            state.SkipWithError("segment not read");
            break;
        }
        step = step == 30 ? 5 : 30;
    }
    state.counters["percentOfBlock"] = 100.0 * seconds / double(state.iterations()) / BlockSeconds;
    stages[0]->removeReference();
}
BENCHMARK(readSegmentIntoStage)->Unit(benchmark::kMillisecond);

// whole: every iteration writes the file from scratch; changed: one
// segment's revision changes, so one containing record is designed again in
// place.
void synchroniseSegments(benchmark::State& state, bool whole)
{
    qmtest::TempFolder folder("qmsbench");
    const std::string qmfr = folder.path("song.qmfr");
    const std::string qmir = folder.path("song.qmir");
    Realisation realisation = segments(int(state.range(0)));
    if (!qmafixture::loadModule() || !qmsdesign::writeRealisation(qmfr, realisation)) {
        state.SkipWithError("no realisation file");
        return;
    }
    synchronise(qmfr, qmir);
    for (auto _ : state) {
        state.PauseTiming();
        if (whole)
            std::remove(qmir.c_str());
        else
            ++realisation.segments[realisation.segments.size() / 2].revision;
        qmsdesign::writeRealisation(qmfr, realisation);
        state.ResumeTiming();
        synchronise(qmfr, qmir);
    }
    state.counters["segments"] = double(state.range(0));
}

void synchroniseWhole(benchmark::State& state) { synchroniseSegments(state, true); }
void synchroniseOneChanged(benchmark::State& state) { synchroniseSegments(state, false); }

BENCHMARK(synchroniseWhole)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(synchroniseOneChanged)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

// The ids of the process's threads.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks))
            if (task->d_name[0] != '.')
                ids.insert(task->d_name);
        ::closedir(tasks);
    }
    return ids;
}

// A thread's voluntary context switches (each is a wake after it slept) and
// its CPU time (ns).
std::pair<int64_t, int64_t> wakesAndCpu(const std::string& id)
{
    int64_t wakes = 0;
    long long cpu = 0;
    const std::string task = "/proc/self/task/" + id;
    if (FILE* status = std::fopen((task + "/status").c_str(), "r")) {
        char line[256];
        long long value = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &value) == 1)
                wakes = value;
        std::fclose(status);
    }
    if (FILE* schedstat = std::fopen((task + "/schedstat").c_str(), "r")) {
        if (std::fscanf(schedstat, "%lld", &cpu) != 1)
            cpu = 0;
        std::fclose(schedstat);
    }
    return {wakes, int64_t(cpu)};
}

// A design of three segments over 40 time steps open in real time, as a
// player holds it: its update thread found and the first segment loaded.
class OpenDesign {
public:
    OpenDesign()
    {
        Realisation realisation;
        realisation.segments = {{0, 12, 0, 1, -3.0, 0.0, 6.0}, {12, 25, 1, 1, 4.0, 30.0, -6.0},
                                {25, 40, 2, 1, 0.0, 0.0, 3.0}};
        if (!qmafixture::loadModule() || !qmsdesign::writeRealisation(qmfr_, realisation)) {
            error_ = "no realisation file";
            return;
        }
        synchronise(qmfr_, qmir_);
        design_ = Ref<QMsProcessDesign>(new QMsProcessDesign(qmir_.c_str()));
        stages_[0] = new QMsCrosscoupledFilter(Block);
        const std::set<std::string> before = threadIds();
        if (!design_->openRealTime()) {
            error_ = "no update thread";
            return;
        }
        for (const std::string& id : threadIds())
            if (!before.count(id))
                updater_ = id;
        if (updater_.empty())
            error_ = "the update thread was not found";
        track(0, true);
    }
    OpenDesign(const OpenDesign&) = delete;
    OpenDesign& operator=(const OpenDesign&) = delete;
    ~OpenDesign()
    {
        if (design_)
            design_->closeRealTime();
        if (stages_[0])
            stages_[0]->removeReference();
    }

    // Empty when the design is open and its update thread known.
    const char* error() const { return error_; }
    void track(int step, bool wait)
    {
        bool changed = true;
        design_->trackFilters(stages_, Block, step, true, false, false, changed, wait);
    }
    // The update thread's wakes per second and CPU time (ms per second)
    // while between() runs until seconds have passed.
    template <class Between>
    std::pair<double, double> measure(double seconds, Between&& between)
    {
        const auto start = Clock::now();
        const auto first = wakesAndCpu(updater_);
        between(start, seconds);
        const auto last = wakesAndCpu(updater_);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        return {double(last.first - first.first) / elapsed, 1e-6 * double(last.second - first.second) / elapsed};
    }

private:
    qmtest::TempFolder folder_{"qmsbench"};
    const std::string qmfr_ = folder_.path("song.qmfr");
    const std::string qmir_ = folder_.path("song.qmir");
    Ref<QMsProcessDesign> design_;
    QMsCrosscoupledFilter* stages_[1] = {nullptr};
    std::string updater_;
    const char* error_ = "";
};

void reportUpdateThread(benchmark::State& state, double wakes, double cpu)
{
    state.counters["wakesPerSecond"] = wakes / double(state.iterations());
    state.counters["cpuMsPerSecond"] = cpu / double(state.iterations());
}

// A stream plays 40 time steps of three segments round and round at the
// block rate for two seconds while the update thread runs: the thread's
// wakes per second and its CPU time (ms per second).
void updateThreadWhilePlaying(benchmark::State& state)
{
    OpenDesign design;
    if (*design.error()) {
        state.SkipWithError(design.error());
        return;
    }
    double wakes = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        const auto measured = design.measure(2.0, [&](Clock::time_point start, double seconds) {
            for (int block = 1; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++block) {
                design.track(block % 40, false);
                msSleep(int(BlockSeconds * 1000.0));
            }
        });
        wakes += measured.first;
        cpu += measured.second;
    }
    reportUpdateThread(state, wakes, cpu);
}
BENCHMARK(updateThreadWhilePlaying)->Iterations(3)->Unit(benchmark::kSecond);

// An open stream that does not play, for ten seconds: the update thread's
// wakes per second and CPU time, where the system reports the design file's
// events (argument 1: it looks on its slow timer) and where it reports none
// (0: it looks on its fast timer).
void updateThreadIdle(benchmark::State& state)
{
    const bool events = state.range(0) != 0;
    if (!events)
        OsiFileWatch::fileSystemTypeForTests([](const char*) -> int64_t { return 0x65735546; });   // FUSE
    double wakes = 0.0;
    double cpu = 0.0;
    {
        OpenDesign design;
        if (*design.error()) {
            state.SkipWithError(design.error());
        } else {
            for (auto _ : state) {
                const auto measured = design.measure(10.0, [](Clock::time_point, double seconds) {
                    msSleep(unsigned(seconds * 1000.0));
                });
                wakes += measured.first;
                cpu += measured.second;
            }
        }
    }
    OsiFileWatch::fileSystemTypeForTests(nullptr);
    reportUpdateThread(state, wakes, cpu);
}
BENCHMARK(updateThreadIdle)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
