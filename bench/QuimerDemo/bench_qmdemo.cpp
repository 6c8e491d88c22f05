// Start-up of the player's main window to a window ready for input: the
// session engine starting its three service programs, the controls, the
// settings read, the window shown and its first events handled. Uses the
// staged service programs when they are all there, else the test fakes.
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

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

} // namespace
