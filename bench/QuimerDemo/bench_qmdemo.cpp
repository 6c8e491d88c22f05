// Start-up of the player's main window to a window ready for input: the
// session engine starting its three service programs, the controls, the
// settings read, the window shown and its first events handled. Uses the
// staged service programs when they are all there, else the test fakes.
// Open to first sound: a 10-minute file opened with its filter realisation
// and played at once on the null device of the staged services.
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "guistate.h"
#include "qmasession_fixture.h"
#include "qmdemo.h"
#include "qmsfakeservices.h"

namespace {

namespace fs = std::filesystem;

bool startToolkit()
{
    static bool started = [] {
        static int argc = 1;
        static char name[] = "bench_qmdemo";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
            return false;
        wxEventLoopBase::SetActive(new wxEventLoop);
        return true;
    }();
    return started;
}

bool realServicesStaged()
{
    for (const char* program : {"QMPlayer", "QMRender", "QMUtil"})
        if (!fs::exists(std::string(QM_STAGE_DIR) + "/bin/" + program))
            return false;
    return true;
}

void BM_MainWindowReadyForInput(benchmark::State& state)
{
    if (!startToolkit()) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    qmsfake::Folder fakes;
    const bool real = realServicesStaged();
    QMPlayerFrame::LibraryFolder = real ? (std::string(QM_STAGE_DIR) + "/lib/").c_str() : fakes.path.c_str();
    char pattern[] = "/tmp/qmdemobenchXXXXXX";
    const std::string config = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string folder = config + "/Quimer/Quimer 3.7";
    fs::create_directories(folder);
    for (auto _ : state) {
        state.PauseTiming();
        // A driver is configured, so no dialog waits for a user.
        std::ofstream(folder + "/QuimerDemo.ini") << "[DriverOptions]\nCurrentDriver=null\n";
        state.ResumeTiming();
        auto* frame = new QMPlayerFrame(nullptr, QMPlayerFrame::IdFrame, "Quimer Player", wxDefaultPosition,
                                        wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
        while (!frame->IsShownOnScreen())
            wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        wxTheApp->ProcessPendingEvents();
        state.PauseTiming();
        frame->Close(true);
        for (int i = 0; i < 5; ++i)
            wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        state.ResumeTiming();
    }
    state.SetLabel(real ? "staged services" : "fake services");
    QMPlayerFrame::LibraryFolder.clear();
    fs::remove_all(config);
}
BENCHMARK(BM_MainWindowReadyForInput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void yieldUntil(const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
}

// From the open request to the first block the null device plays: the
// filter realised by QMUtil, the session opened by QMPlayer, and play
// pressed as soon as the window shows the session open. The null device
// records what it plays to a file, whose first data marks the first sound.
void BM_OpenToFirstSound(benchmark::State& state)
{
    if (!startToolkit()) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    if (!realServicesStaged()) {
        state.SkipWithError("the service programs are not staged");
        return;
    }
    char pattern[] = "/tmp/qmdemobenchXXXXXX";
    const std::string config = mkdtemp(pattern);
    qmasession::Session session;
    qmasession::SessionSettings settings;
    settings.audio.frames = int64_t(10) * 60 * settings.audio.rate;
    if (!qmasession::createSession(config, session, settings)) {
        state.SkipWithError("the 10-minute session could not be made");
        return;
    }
    const std::string recording = config + "/played.wav";
    setenv("QM_AUDIO_NULL_RECORDING", recording.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string folder = config + "/Quimer/Quimer 3.7";
    fs::create_directories(folder);
    std::ofstream(folder + "/QuimerDemo.ini") << "[DriverOptions]\nCurrentDriver=null\n";
    QMPlayerFrame::LibraryFolder = (std::string(QM_STAGE_DIR) + "/lib/").c_str();
    auto* frame = new QMPlayerFrame(nullptr, QMPlayerFrame::IdFrame, "Quimer Player", wxDefaultPosition,
                                    wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
    GuiStateManager* states = frame->states();
    const auto heard = [&] {
        std::error_code error;
        return fs::file_size(recording, error) > 4096 && !error;
    };
    for (auto _ : state) {
        state.PauseTiming();
        frame->close();
        yieldUntil([&] { return states->stateValue(QMPlayerFrame::ValueSessionOpen) == 0; });
        fs::remove(recording);
        state.ResumeTiming();
        frame->open(session.audio.c_str(), session.realisationFile.c_str(), 0);
        yieldUntil([&] { return states->stateValue(QMPlayerFrame::ValueSessionOpen) == 1; });
        wxCommandEvent play(wxEVT_MENU, QMPlayerFrame::IdPlayToggle);
        frame->GetEventHandler()->ProcessEvent(play);
        yieldUntil(heard);
        state.PauseTiming();
        if (!heard())
            state.SkipWithError("no sound within two minutes");
        wxCommandEvent stop(wxEVT_MENU, QMPlayerFrame::IdPlayToggle);
        frame->GetEventHandler()->ProcessEvent(stop);
        state.ResumeTiming();
    }
    frame->Close(true);
    for (int i = 0; i < 5; ++i)
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
    QMPlayerFrame::LibraryFolder.clear();
    unsetenv("QM_AUDIO_NULL_RECORDING");
    fs::remove_all(config);
}
BENCHMARK(BM_OpenToFirstSound)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
