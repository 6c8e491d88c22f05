// Time from a filter change to the player's answer on the new design: the
// engine queues a realisation job, QMUtil realises it and answers, the
// engine asks QMPlayer to open the session on the new design and QMPlayer
// answers. Against the fake services this is the engine's and the
// transport's share; with the staged QMUtil and QMPlayer it is the whole
// road. The engine is polled continuously, not every 15 ms as by the window.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qmasession_fixture.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"

namespace {

struct Counter {
    int opened = 0;
};

bool countOpened(void* user, QMsQuimerAppMsg* message)
{
    if (message->kind == QMsQuimerAppMsg::PlayerNotification
        && static_cast<QMsQuimerAppServiceMsg*>(message->data)->id == QMPN_Open_Session)
        ++static_cast<Counter*>(user)->opened;
    return false;
}

void roundTrips(benchmark::State& state, const std::string& programFolder, bool realFiles)
{
    qmtest::TempFolder work("qmsbench");
    const std::string library = work.path("lib") + "/";
    std::filesystem::create_directories(library);
    for (const char* program : {"QMUtil", "QMPlayer", "QMRender"}) {
        const std::string target = programFolder + program;
        if (!std::filesystem::exists(target)) {
            state.SkipWithError((target + " is not there").c_str());
            return;
        }
        std::filesystem::create_symlink(target, library + program);
    }
    std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0",
                                    library + "libqmdsp.so.0");
    QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
    qmasession::Session session;
    if (realFiles) {
        if (!qmasession::createSession(work.dir(), session)) {
            state.SkipWithError("no session");
            return;
        }
    } else {
        session.audio = work.path("a.wav");
        session.realisationFile = work.path("a.qmfr");
        std::ofstream(session.realisationFile) << std::string(4096, 'x');
    }

    Counter counter;
    QMsQuimerAppMsgCallbackInstance observer(&countOpened, &counter);
    auto* engine = new QMsQuimerApp(library.c_str(), true);
    observer.link(&engine->MessageCallbacks);
    engine->SessionOpen = 1;
    engine->SessionAudio = session.audio.c_str();
    for (auto _ : state) {
        const int before = counter.opened;
        engine->updateFilterIRs(session.audio.c_str(), session.realisationFile.c_str(), 0,
                                UpdateIR_TemporaryFilter, &engine->ProcessDesignFile);
        while (counter.opened == before)
            engine->backgroundTask();
    }
    engine->removeReference();
}

#ifdef QM_FAKE_SERVICE
void BM_EditToPlayerFakeServices(benchmark::State& state)
{
    const std::string fake = QM_FAKE_SERVICE;
    const std::string folder = std::filesystem::path(fake).parent_path().string() + "/fakes/";
    std::filesystem::create_directories(folder);
    for (const char* program : {"QMUtil", "QMPlayer", "QMRender"}) {
        std::filesystem::remove(folder + program);
        std::filesystem::create_symlink(fake, folder + program);
    }
    roundTrips(state, folder, false);
}
BENCHMARK(BM_EditToPlayerFakeServices)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_EditToPlayerStagedServices(benchmark::State& state)
{
    roundTrips(state, std::string(QM_STAGE_DIR) + "/bin/", true);
}
BENCHMARK(BM_EditToPlayerStagedServices)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
