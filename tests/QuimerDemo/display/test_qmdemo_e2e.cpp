// The player with the real service programs on the null audio device:
// first start, open, play, cue, switches, Record As followed to its end,
// close with the settings written, and a restart that restores the session.
// Skipped while a service program is not staged.
#include "qmguitest.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>

#include "qmasession_fixture.h"
#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmresources.h"
#include "qmtasksdlg.h"
#include "qmtestfiles.h"

namespace {

using F = QMPlayerFrame;
namespace fs = std::filesystem;

// A generous deadline for what the services must do; a passing run returns
// as soon as the event arrives.
constexpr auto Patience = std::chrono::seconds(120);

bool waitFor(const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > Patience)
            return false;
        qmPumpEvents(1);
    }
    return true;
}

void command(F* frame, int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(event);
}

F* newFrame()
{
    return new F(nullptr, F::IdFrame, "Quimer Player", wxDefaultPosition, wxSize(520, -1), wxDEFAULT_FRAME_STYLE);
}

TEST(QMPlayerEndToEnd, PlayRecordCloseAndRestore)
{
    const std::string stage = QM_STAGE_DIR;
    for (const char* program : {"QMPlayer", "QMRender", "QMUtil"})
        if (!fs::exists(stage + "/bin/" + program))
            GTEST_SKIP() << program << " is not staged in " << stage << "/bin";

    qmtest::TempFolder config("qmdemoe2e");
    setenv("XDG_CONFIG_HOME", config.dir().c_str(), 1);
    F::LibraryFolder = (stage + "/lib/").c_str();
    QMDriverOptionsPanel::CurrentDriver = "";
    ASSERT_TRUE(QMsQuimerApp::loadModule(F::LibraryFolder.c_str()));
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session));

    // First start: no settings, so the driver dialog runs; it is confirmed
    // once the playback service has listed its devices.
    bool driverShown = false;
    wxTheApp->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<QMDriverOptionsDlg*>(window); dialog && dialog->IsModal()) {
                driverShown = true;
                waitFor([&] { return dialog->panel()->driverList()->GetCount() > 0; });
                dialog->panel()->driverList()->SetSelection(0);
                qmScreenshot(dialog, "e2e_driver_options");
                dialog->EndModal(wxID_OK);
            }
    });
    F* frame = newFrame();
    EXPECT_TRUE(driverShown);

    frame->open(session.audio.c_str(), session.realisationFile.c_str(), 0);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));

    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 0; }));
    qmScreenshot(frame, "e2e_playing");

    // Move the cue slider ahead: playback continues from there.
    const int target = frame->cue()->GetMax() / 2;
    frame->cue()->SetValue(target);
    wxScrollEvent release(wxEVT_SCROLL_THUMBRELEASE, F::IdCueSlider, target, wxHORIZONTAL);
    release.SetEventObject(frame->cue());
    frame->cue()->GetEventHandler()->ProcessEvent(release);
    EXPECT_TRUE(waitFor([&] { return frame->cue()->GetValue() >= target; }));
    command(frame, F::IdAir);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    command(frame, F::IdPlayToggle);
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);

    // Record As, followed in the jobs window until it is complete.
    const std::string output = config.dir() + "/recorded_eq.wav";
    GuiCommonFileForm::DialogRunner = [&](wxFileDialog&) {
        GuiFileDialogChoice choice;
        choice.result = wxID_OK;
        choice.filterIndex = 0;
        choice.paths.Add(output);
        return choice;
    };
    command(frame, F::IdEqRecordAs);
    GuiCommonFileForm::DialogRunner = nullptr;
    auto* jobs = dynamic_cast<wxListCtrl*>(frame->tasks()->FindWindow(QMTasksDlg::JobListId));
    ASSERT_NE(jobs, nullptr);
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() > 0 || fs::exists(output); }));
    qmScreenshot(frame->tasks(), "e2e_recording_jobs");
    EXPECT_TRUE(waitFor([&] { return jobs->GetItemCount() == 0 && fs::exists(output); }));
    EXPECT_GT(fs::file_size(output), 0u);

    // Close while a session is open at a known position; the restart
    // reopens it there.
    const int position = frame->sessionEngine()->Position;
    frame->Close(true);
    qmPumpEvents(5);
    std::ifstream in(config.dir() + "/Quimer/Quimer 3.7/QuimerDemo.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    EXPECT_NE(ini.str().find("SessionOpened=1"), std::string::npos) << ini.str();
    EXPECT_NE(ini.str().find("CueTo=" + std::to_string(position)), std::string::npos) << ini.str();

    frame = newFrame();
    EXPECT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    EXPECT_EQ(frame->cue()->GetValue(), position);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    qmScreenshot(frame, "e2e_restored");
    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

} // namespace
