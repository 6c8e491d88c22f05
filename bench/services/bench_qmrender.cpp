// The render service as a real process. A render through the service, from
// the job's begin to its end, beside the same render in one process through
// the wave-stream processor (x_realtime: seconds of audio rendered per
// second; step_us: one block step, the unit of work between two readings of
// requests). Request latency, from sending `render` to its new-job
// notification: to an idle service (waiting on its socket) and to
// one that is rendering (bounded by one block step).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qmafixtures.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmservice_fixture.h"
#include "qmservicebench.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"

namespace fs = std::filesystem;
using qmservice::Client;
using qmservice::Clock;
using qmservice::Program;

namespace {

constexpr int RenderSeconds = 30;
// Long enough that the service stays busy through the working-latency runs.
constexpr int LongSeconds = 300;

struct Fixture {
    qmtest::TempFolder temp{"qmrenderbench"};
    qmasession::Session session;
    std::string design;
    std::string audio;
    std::string longAudio;
    bool ok = false;

    Fixture()
    {
        // The design covers the longest audio rendered under it: a design
        // is refused for audio longer than its time steps.
        qmasession::SessionSettings settings;
        settings.audio.frames = int64_t(LongSeconds) * settings.audio.rate;
        ok = qmafixture::loadModule() && temp.ok() && qmasession::createSession(temp.path(""), session, settings);
        if (!ok)
            return;
        design = temp.path("session.qmir");
        qmafixture::Ref<QMaFilterRealisationFile> file(
            new QMaFilterRealisationFile(session.realisationFile.c_str()));
        qmafixture::Ref<QMsProcessDesign> writer(new QMsProcessDesign(design.c_str()));
        writer->synchronise(file.get(), nullptr, 0, true);
        audio = write("render.wav", RenderSeconds);
        longAudio = write("long.wav", LongSeconds);
        ok = fs::exists(design) && !audio.empty() && !longAudio.empty();
    }

    std::string write(const std::string& name, int seconds) const
    {
        qmafixture::AudioFixture signal;
        signal.signal = qmafixture::Signal::Rising;
        // The session's rate and channel count, which its design was made for.
        signal.rate = qmasession::BurstSignal{}.rate;
        signal.frames = int64_t(seconds) * signal.rate;
        signal.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const std::string path = temp.path(name);
        return qmafixture::writeAudio(path, signal) ? path : std::string();
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

struct Service {
    Program program{qmservice::stagedProgram("QMRender")};
    Client client;
    int32_t nextJob = 1;

    bool start() { return program.started() && client.connectTo(program.port); }

    int32_t render(const std::string& source, const std::string& design, const std::string& destination)
    {
        QMRenderRequest request{};
        QmsCopyText(request.sourcePath, source.c_str());
        QmsCopyText(request.designPath, design.c_str());
        QmsCopyText(request.destinationPath, destination.c_str());
        request.format = -1;
        request.eq = request.air = request.compressor = 1;
        request.bitDepth = -1;
        client.sendRecord(QMRR_Render, request);
        return nextJob++;
    }

    void kill(int32_t job)
    {
        QmsIntRecord request{};
        request.value = job;
        client.sendRecord(QMRR_Kill, request);
    }
};

void BM_RenderInProcess(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("no session");
        return;
    }
    const std::string destination = f.temp.path("inprocess.wav");
    QMsWaveStreamProcessor processor;
    int64_t steps = 0;
    double rendering = 0.0; // seconds spent in render steps
    for (auto _ : state) {
        // Timed from the open to the close, as the service's begin and end
        // notifications frame its render.
        if (!processor.open(f.audio.c_str(), f.design.c_str(), destination.c_str(), -1, -1)) {
            state.SkipWithError("render did not open");
            return;
        }
        const auto begun = Clock::now();
        processor.processor()->switches(true, true, false, true);
        bool more = true;
        while (more) {
            int frames = 0;
            const auto start = Clock::now();
            if (!processor.fillBuffer(nullptr, more, &frames)) {
                state.SkipWithError("render failed");
                return;
            }
            rendering += std::chrono::duration<double>(Clock::now() - start).count();
            ++steps;
        }
        processor.close();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(RenderSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step_us"] = steps > 0 ? rendering * 1e6 / double(steps) : 0.0;
}
BENCHMARK(BM_RenderInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RenderThroughService(benchmark::State& state)
{
    Fixture& f = fixture();
    Service service;
    if (!f.ok || !service.start()) {
        state.SkipWithError("no session or no service");
        return;
    }
    const std::string destination = f.temp.path("service.wav");
    for (auto _ : state) {
        // Timed from the job's begin, so the hand-over to the idle service is left out.
        const int32_t job = service.render(f.audio, f.design, destination);
        if (!service.client.waitTight(QmsJobBegin, job)) {
            state.SkipWithError("the render did not begin");
            return;
        }
        const auto begun = Clock::now();
        if (!service.client.waitTight(QmsJobEnd, job)) {
            state.SkipWithError("the render did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(RenderSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderThroughService)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RequestLatencyIdle(benchmark::State& state)
{
    Fixture& f = fixture();
    Service service;
    if (!f.ok || !service.start()) {
        state.SkipWithError("no session or no service");
        return;
    }
    const std::string missing = f.temp.path("missing.wav");
    const std::string destination = f.temp.path("never.wav");
    // Each job fails at once and the service goes back to waiting.
    qmservicebench::timeRequests(
        state, service.client, [&] { return service.render(missing, f.design, destination); },
        [&](int32_t job) { service.client.waitTight(QmsJobFailed, job); });
}
BENCHMARK(BM_RequestLatencyIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_RequestLatencyWorking(benchmark::State& state)
{
    Fixture& f = fixture();
    Service service;
    if (!f.ok || !service.start()) {
        state.SkipWithError("no session or no service");
        return;
    }
    const int32_t running = service.render(f.longAudio, f.design, f.temp.path("long-out.wav"));
    if (!service.client.waitTight(QmsJobBegin, running)) {
        state.SkipWithError("the long render did not begin");
        return;
    }
    const std::string missing = f.temp.path("missing.wav");
    const std::string destination = f.temp.path("never.wav");
    // Each queued job leaves the queue again, so the queue stays short.
    qmservicebench::timeRequests(state, service.client, [&] { return service.render(missing, f.design, destination); },
                                 [&](int32_t job) {
                                     service.kill(job);
                                     service.client.waitTight(QmsJobEnd, job);
                                 });
    // Every request above met a working service only if the long job is still running.
    if (qmservicebench::jobFinished(service.client, running))
        state.SkipWithError("the long render ended during the run");
    service.kill(running);
    service.client.waitTight(QmsJobFailed, running);
}
BENCHMARK(BM_RequestLatencyWorking)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

} // namespace
