// The utilities service as a real process: realisation of the session
// fixture's filter (".qmfr") into its process design (".qmir") by QMUtil,
// from the request to its answer, whole (no design yet) and after one
// segment's gain changed (the design is patched in place), beside the same
// synchronisation in one process. An idle service waits on its socket and
// takes a request as it arrives; the latency of a request that fails at
// once shows the share of that hand-over and the round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qmadocument.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"

using qmservice::Client;
using qmservice::Clock;
using qmservice::Program;

namespace {

struct Fixture {
    qmtest::TempFolder temp{"qmutilbench"};
    qmasession::Session session;
    std::string design;
    bool ok = false;
    double gain = -3.0;

    Fixture()
    {
        ok = qmafixture::loadModule() && temp.ok() && qmasession::createSession(temp.path(""), session);
        design = temp.path("session.qmir");
    }

    // Changes the gain of the root's first part and brings the realisation
    // file in step: one segment's entry changes.
    bool changeOneSegment()
    {
        QMaSubAnalysis* root = session.document->tree();
        if (!root || root->subAnalyses().empty())
            return false;
        gain = gain == -3.0 ? -2.0 : -3.0;
        root->subAnalyses().front()->timeSelection()->gain(gain);
        session.document->synchronise();
        return true;
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

struct Service {
    Program program{qmservice::stagedProgram("QMUtil")};
    Client client;

    bool start() { return program.started() && client.connectTo(program.port); }

    // Sends realiseIRs and waits on the socket for its answer.
    bool realise(const Fixture& f) { return realise(f, f.session.realisationFile); }
    bool realise(const Fixture& f, const std::string& realisation)
    {
        QMUtilRealiseIRsRequest request{};
        QmsCopyText(request.audioPath, f.session.audio.c_str());
        QmsCopyText(request.realisationPath, realisation.c_str());
        QmsCopyText(request.designPath, f.design.c_str());
        request.minimumPhase = 1;
        const size_t from = client.records.size();
        client.sendRecord(QMUR_Realise_IRs, request);
        const auto start = Clock::now();
        while (qmservice::msSince(start) < qmservice::PatienceMs) {
            client.processNotifications();
            if (client.records.size() > from)
                return client.records[from].id == QMUN_File_Updated;
            client.waitReadable(10);
        }
        return false;
    }
};

void synchroniseInProcess(const Fixture& f)
{
    qmafixture::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(f.session.realisationFile.c_str()));
    qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(f.design.c_str()));
    design->synchronise(file.get(), nullptr, 0, true);
}

void realisation(benchmark::State& state, bool whole, bool throughService)
{
    Fixture& f = fixture();
    Service service;
    if (!f.ok || (throughService && !service.start())) {
        state.SkipWithError("no session or no service");
        return;
    }
    std::filesystem::remove(f.design);
    synchroniseInProcess(f);
    for (auto _ : state) {
        state.PauseTiming();
        const bool prepared = whole ? std::filesystem::remove(f.design) : f.changeOneSegment();
        state.ResumeTiming();
        if (!prepared) {
            state.SkipWithError("nothing to realise");
            return;
        }
        if (throughService) {
            if (!service.realise(f)) {
                state.SkipWithError("no answer");
                return;
            }
        } else {
            synchroniseInProcess(f);
        }
    }
    state.counters["segments"] = double(f.session.document->realisationFile()->numberOfSegments());
}

void BM_RealiseWholeThroughService(benchmark::State& state) { realisation(state, true, true); }
void BM_RealiseWholeInProcess(benchmark::State& state) { realisation(state, true, false); }
void BM_RealiseOneSegmentThroughService(benchmark::State& state) { realisation(state, false, true); }
void BM_RealiseOneSegmentInProcess(benchmark::State& state) { realisation(state, false, false); }

BENCHMARK(BM_RealiseWholeThroughService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RealiseWholeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RealiseOneSegmentThroughService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RealiseOneSegmentInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The answer to a realisation that fails at once (no realisation file): the
// hand-over to the idle service and the round trip, which the figures above
// include.
void BM_RequestLatency(benchmark::State& state)
{
    Fixture& f = fixture();
    Service service;
    if (!f.ok || !service.start()) {
        state.SkipWithError("no session or no service");
        return;
    }
    const std::string missing = f.temp.path("missing.qmfr");
    for (auto _ : state) {
        if (!service.realise(f, missing)) {
            state.SkipWithError("no answer");
            return;
        }
    }
}
BENCHMARK(BM_RequestLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace
