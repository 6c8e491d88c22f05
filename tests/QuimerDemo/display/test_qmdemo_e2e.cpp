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

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "qmasession_fixture.h"
#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmopenreferencedlg.h"
#include "qmplayerglobals.h"
#include "qmresources.h"
#include "qmsplashscreen.h"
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

// The user lets go of a slider's thumb at value.
void release(wxSlider* slider, int id, int value)
{
    slider->SetValue(value);
    wxScrollEvent event(wxEVT_SCROLL_THUMBRELEASE, id, value, wxHORIZONTAL);
    event.SetEventObject(slider);
    slider->GetEventHandler()->ProcessEvent(event);
}

// OK as the button does it: the dialog's checks, then the close.
void pressOk(wxDialog* dialog)
{
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    ok.SetEventObject(dialog->FindWindow(wxID_OK));
    dialog->GetEventHandler()->ProcessEvent(ok);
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
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(config.dir(), session));

    // First start: the splash shows, and with no settings the driver dialog
    // runs with the splash hidden; it is confirmed once the playback service
    // has listed its devices.
    bool driverShown = false;
    bool splashMade = false;
    wxTheApp->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<QMDriverOptionsDlg*>(window); dialog && dialog->IsModal()) {
                driverShown = true;
                splashMade = SplashScreen != nullptr;
                // The whole screen: the dialog over the main window, the
                // splash hidden (the toolkit's own shown flag can be set
                // again by the splash's first mapping, so the pixels say it).
                qmScreenshot(nullptr, "e2e_first_start");
                QMDriverOptionsPanel* panel = dialog->panel();
                waitFor([&] { return panel->driverList()->FindString("null") != wxNOT_FOUND; });
                // The user picks the null device, as on a machine without a
                // sound card, and waits for its channels.
                panel->driverList()->SetStringSelection("null");
                wxCommandEvent pick(wxEVT_LISTBOX, QMDriverOptionsPanel::DriverListId);
                pick.SetEventObject(panel->driverList());
                panel->driverList()->GetEventHandler()->ProcessEvent(pick);
                waitFor([&] { return panel->leftChoice()->GetCount() > 1; });
                qmScreenshot(dialog, "e2e_driver_options");
                pressOk(dialog);
            }
    });
    ASSERT_TRUE(QMPlayerApp::start());
    F* frame = QMPlayerApp::MainFrame;
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(driverShown);
    EXPECT_TRUE(splashMade);
    ASSERT_NE(SplashScreen, nullptr);
    EXPECT_TRUE(SplashScreen->counting());
    EXPECT_TRUE(waitFor([&] { return !SplashScreen->counting(); }));

    // File > Open: the user types the two paths and presses OK.
    bool openShown = false;
    wxTheApp->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<QMOpenReferenceDlg*>(window); dialog && dialog->IsModal()) {
                openShown = true;
                dialog->sourceField()->SetValue(wxString::FromUTF8(session.audio));
                dialog->filterField()->SetValue(wxString::FromUTF8(session.realisationFile));
                qmScreenshot(dialog, "e2e_open");
                pressOk(dialog);
            }
    });
    command(frame, F::IdOpen);
    EXPECT_TRUE(openShown);
    ASSERT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));

    command(frame, F::IdPlayToggle);
    ASSERT_TRUE(waitFor([&] { return frame->cue()->GetValue() > 0; }));
    const std::string startTime = frame->timeText()->GetLabel().utf8_string();
    EXPECT_TRUE(waitFor([&] { return frame->timeText()->GetLabel().utf8_string() != startTime; }))
        << "the time display follows playback";

    // The tone bursts peak at -12 dBFS: 20 dB more gain drives the limiter,
    // and its gauge shows the reduction.
    EXPECT_EQ(frame->gauge()->GetValue(), 0);
    release(frame->gainControl(), F::IdGainSlider, 200);
    EXPECT_TRUE(waitFor([&] { return frame->gauge()->GetValue() > 0; }));
    qmScreenshot(frame, "e2e_playing");

    // Move the cue slider ahead: playback continues from there.
    const int target = frame->cue()->GetMax() / 2;
    release(frame->cue(), F::IdCueSlider, target);
    EXPECT_TRUE(waitFor([&] { return frame->cue()->GetValue() >= target; }));
    command(frame, F::IdAir);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    command(frame, F::IdPlayToggle);
    EXPECT_EQ(frame->states()->stateValue(F::ValuePlaying), 0);
    // Cued once the player has stopped: the position the restart must come
    // back to.
    EXPECT_TRUE(waitFor([&] { return frame->sessionEngine()->Playing == 0; }));
    const int cued = frame->cue()->GetMax() / 3;
    release(frame->cue(), F::IdCueSlider, cued);
    EXPECT_TRUE(waitFor([&] { return frame->sessionEngine()->Position == cued; }));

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
    EXPECT_EQ(position, cued);
    frame->Close(true);
    qmPumpEvents(5);
    std::ifstream in(config.dir() + "/Quimer/Quimer 3.7/QuimerDemo.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    EXPECT_NE(ini.str().find("SessionOpened=1"), std::string::npos) << ini.str();
    EXPECT_NE(ini.str().find("CueTo=" + std::to_string(position)), std::string::npos) << ini.str();

    ASSERT_TRUE(QMPlayerApp::start());
    frame = QMPlayerApp::MainFrame;
    EXPECT_TRUE(waitFor([&] { return frame->states()->stateValue(F::ValueSessionOpen) == 1; }));
    EXPECT_EQ(frame->cue()->GetValue(), position);
    EXPECT_EQ(frame->sessionEngine()->AirOn, 0);
    qmScreenshot(frame, "e2e_restored");
    frame->Close(true);
    qmPumpEvents(5);
    F::LibraryFolder.clear();
}

} // namespace
