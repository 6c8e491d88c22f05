// The analysis service as a real process. Analysis through the service, from
// the job's begin to its end, beside the same analysis in one process
// (x_realtime: seconds of audio analysed per second; step_us: one analysis
// step, the unit of work between two readings of requests). Request latency, from sending `analyse` to its
// new-job notification: to an idle service (waiting on its socket)
// and to one that is analysing (bounded by one analysis step).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qmadocument.h"
#include "qmafixtures.h"
#include "qmservice_fixture.h"
#include "qmservicebench.h"
#include "qmsprotocol.h"

namespace fs = std::filesystem;
using qmservice::Client;
using qmservice::Clock;
using qmservice::Program;

namespace {

constexpr int AnalysisSeconds = 30;
// Long enough that the service stays busy through the working-latency runs.
constexpr int LongSeconds = 600;

qmtest::TempFolder& folder()
{
    static qmtest::TempFolder temp("qmanalyserbench");
    return temp;
}

std::string writeAudio(const std::string& name, int seconds)
{
    qmafixture::AudioFixture fixture;
    fixture.signal = qmafixture::Signal::Rising;
    fixture.frames = int64_t(seconds) * fixture.rate;
    fixture.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = folder().path(name);
    return qmafixture::writeAudio(path, fixture) ? path : std::string();
}

void removeAnalysis(const std::string& audio)
{
    std::error_code ignored;
    fs::remove_all(audio + ".qmc", ignored);
}

struct Service {
    Program program{qmservice::stagedProgram("QMAnalyser")};
    Client client;
    int32_t nextJob = 1;

    bool start() { return program.started() && client.connectTo(program.port); }

    int32_t analyse(const std::string& path)
    {
        QMAnalyserAnalyseRequest request{};
        QmsCopyText(request.audioPath, path.c_str());
        client.sendRecord(QMAR_Analyse, request);
        return nextJob++;
    }

    void kill(int32_t job)
    {
        QmsIntRecord request{};
        request.value = job;
        client.sendRecord(QMAR_Kill, request);
    }
};

void BM_AnalysisInProcess(benchmark::State& state)
{
    const std::string audio = writeAudio("inprocess.wav", AnalysisSeconds);
    if (audio.empty()) {
        state.SkipWithError("no audio");
        return;
    }
    int64_t steps = 0;
    double analysing = 0.0; // seconds spent in analysis steps
    for (auto _ : state) {
        state.PauseTiming();
        removeAnalysis(audio);
        state.ResumeTiming();
        qmafixture::Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        QMaAnalysisFileStatus status;
        bool done = false;
        if (!document->beginAnalysis(audio.c_str(), 13, 0.05, 10.0, 12, done, true)) {
            state.SkipWithError("analysis did not begin");
            return;
        }
        const auto start = Clock::now();
        while (document->moreAnalysis(status))
            ++steps;
        analysing += std::chrono::duration<double>(Clock::now() - start).count();
        document->endAnalysis(status, true);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(AnalysisSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step_us"] = steps > 0 ? analysing * 1e6 / double(steps) : 0.0;
}
BENCHMARK(BM_AnalysisInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AnalysisThroughService(benchmark::State& state)
{
    const std::string audio = writeAudio("service.wav", AnalysisSeconds);
    Service service;
    if (audio.empty() || !service.start()) {
        state.SkipWithError("no audio or no service");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        removeAnalysis(audio);
        state.ResumeTiming();
        // Timed from the job's begin, so the hand-over to the idle service is left out.
        const int32_t job = service.analyse(audio);
        if (!service.client.waitTight(QmsJobBegin, job)) {
            state.SkipWithError("the analysis did not begin");
            return;
        }
        const auto begun = Clock::now();
        if (!service.client.waitTight(QmsJobEnd, job)) {
            state.SkipWithError("the analysis did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(AnalysisSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalysisThroughService)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RequestLatencyIdle(benchmark::State& state)
{
    Service service;
    if (!service.start()) {
        state.SkipWithError("no service");
        return;
    }
    const std::string missing = folder().path("missing.wav");
    // Each job fails at once and the service goes back to waiting.
    qmservicebench::timeRequests(
        state, service.client, [&] { return service.analyse(missing); },
        [&](int32_t job) { service.client.waitTight(QmsJobFailed, job); });
}
BENCHMARK(BM_RequestLatencyIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_RequestLatencyWorking(benchmark::State& state)
{
    const std::string longAudio = writeAudio("long.wav", LongSeconds);
    Service service;
    if (longAudio.empty() || !service.start()) {
        state.SkipWithError("no audio or no service");
        return;
    }
    int32_t running = service.analyse(longAudio);
    if (!service.client.waitTight(QmsJobBegin, running)) {
        state.SkipWithError("the long analysis did not begin");
        return;
    }
    const std::string missing = folder().path("missing.wav");
    // Each queued job leaves the queue again, so the queue stays short.
    qmservicebench::timeRequests(state, service.client, [&] { return service.analyse(missing); },
                                 [&](int32_t job) {
                                     service.kill(job);
                                     service.client.waitTight(QmsJobEnd, job);
                                 });
    // Every request above met a working service only if the long job is still running.
    if (qmservicebench::jobFinished(service.client, running))
        state.SkipWithError("the long analysis ended during the run");
    service.kill(running);
    service.client.waitTight(QmsJobFailed, running);
}
BENCHMARK(BM_RequestLatencyWorking)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

} // namespace
