/*
 * Tests the equaliser options dialog, whose five flags are static members of the panel. Flags
 * takes a snapshot of all five so a test can compare them in one check, and setFlags writes them
 * back. SetUp resets the flags to Defaults because they outlive every dialog. A dialog's controls
 * start from the flags. Validate copies the controls back only while playback is stopped, and the
 * panel's read and write move the flags through a GuiProfile group.
 */
#include "qmguitest.h"

#include <cstdio>
#include <memory>

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/radiobut.h>

#include "guiprofile.h"
#include "qmdialogtest.h"
#include "qmequaliseroptionsdlg.h"

namespace {

using Panel = QMEqualiserOptionsPanel;

// The fields follow the order flags() fills them in, and the defaulted == compares them one by
// one.
struct Flags {
    bool linearPhase, returnToStart, showSplash, restoreFiles, outputDefaultsToSource;
    bool operator==(const Flags&) const = default;
};

Flags flags()
{
    return {Panel::IsLinearPhase, Panel::ReturnToStart, Panel::ShowSplash, Panel::RestoreFiles,
            Panel::OutputDefaultsToSource};
}

void setFlags(const Flags& f)
{
    Panel::IsLinearPhase = f.linearPhase;
    Panel::ReturnToStart = f.returnToStart;
    Panel::ShowSplash = f.showSplash;
    Panel::RestoreFiles = f.restoreFiles;
    Panel::OutputDefaultsToSource = f.outputDefaultsToSource;
}

// These are the values read gives for a file without the group, and the values every test starts
// from.
const Flags Defaults{false, true, true, true, false};

class QMEqualiserOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setFlags(Defaults);
        frame_ = new wxFrame(nullptr, wxID_ANY, "main");
    }
    void TearDown() override
    {
        frame_->Destroy();
        qmPumpEvents(2);
    }
    QMEqualiserOptionsDlg* makeDialog()
    {
        return new QMEqualiserOptionsDlg(frame_, wxID_ANY, "Equaliser Options", wxDefaultPosition,
                                         wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    }
    // Turns every control to the opposite of its flag's default.
    static void flipAll(Panel* panel)
    {
        panel->linearPhaseButton()->SetValue(true);
        panel->returnToStartBox()->SetValue(false);
        panel->showSplashBox()->SetValue(false);
        panel->restoreFilesBox()->SetValue(false);
        panel->outputDefaultsToSourceBox()->SetValue(true);
    }

    wxFrame* frame_ = nullptr;
};

TEST_F(QMEqualiserOptionsTest, ConfirmingStoresTheControlsWhileStopped)
{
    QmPlayingState stopped(0);
    // Non-default flags show that the controls are filled from the flags, not from built-in
    // defaults.
    setFlags({false, false, true, false, true});
    QMEqualiserOptionsDlg* dialog = makeDialog();
    Panel* panel = dialog->panel();
    // Controls start with their flags.
    EXPECT_FALSE(panel->linearPhaseButton()->GetValue());
    // The minimum phase button is the linear phase button's radio partner, so it is checked when
    // IsLinearPhase is false.
    EXPECT_TRUE(panel->minimumPhaseButton()->GetValue());
    EXPECT_FALSE(panel->returnToStartBox()->GetValue());
    EXPECT_TRUE(panel->showSplashBox()->GetValue());
    EXPECT_FALSE(panel->restoreFilesBox()->GetValue());
    EXPECT_TRUE(panel->outputDefaultsToSourceBox()->GetValue());
    EXPECT_TRUE(panel->linearPhaseButton()->IsEnabled());
    dialog->Show();
    qmScreenshot(dialog, "equaliser_options_dialog");

    // Flags go back to Defaults before the new dialog, so flipAll sets every control opposite its
    // flag. Validate must then store {true, false, false, false, true}.
    setFlags(Defaults);
    dialog->Destroy();
    dialog = makeDialog();
    flipAll(dialog->panel());
    EXPECT_TRUE(dialog->Validate());
    EXPECT_EQ(flags(), (Flags{true, false, false, false, true}));
}

// While playing, and without a main window, every option is disabled and
// OK keeps every flag.
TEST_F(QMEqualiserOptionsTest, NothingChangesUnlessPlaybackIsStopped)
{
    // With 1, a QmPlayingState holds playback as playing. With -1, no state object is made at all.
    // In both cases every control must be disabled.
    for (int playing : {1, -1}) {
        std::unique_ptr<QmPlayingState> state;
        if (playing > 0)
            state = std::make_unique<QmPlayingState>(playing);
        QMEqualiserOptionsDlg* dialog = makeDialog();
        Panel* panel = dialog->panel();
        for (wxWindow* control :
             {static_cast<wxWindow*>(panel->linearPhaseButton()), static_cast<wxWindow*>(panel->minimumPhaseButton()),
              static_cast<wxWindow*>(panel->returnToStartBox()), static_cast<wxWindow*>(panel->showSplashBox()),
              static_cast<wxWindow*>(panel->restoreFilesBox()),
              static_cast<wxWindow*>(panel->outputDefaultsToSourceBox())})
            EXPECT_FALSE(control->IsEnabled()) << playing;
        flipAll(panel);
        EXPECT_TRUE(dialog->Validate());
        // flipAll changed every control, yet Validate left each flag at its default.
        EXPECT_EQ(flags(), Defaults) << playing;
        dialog->Destroy();
    }
}

TEST(QMEqualiserOptionsSettings, DefaultsAndRoundTrip)
{
    const std::string path = ::testing::TempDir() + "qmequaliseroptions_" + std::to_string(::getpid()) + ".ini";
    std::remove(path.c_str());
    // Non-default flags show that read overwrites them with the defaults when the group is
    // missing.
    setFlags({true, false, false, false, true});
    {
        GuiProfile profile(path.c_str(), "Other");
        Panel::read("EqualiserOptions", profile);
        EXPECT_EQ(profile.groupName(), "Other");
    }
    EXPECT_EQ(flags(), Defaults) << "a file without the group";

    // These values differ from Defaults in every flag but showSplash, so a read that fell back to
    // the defaults would fail the check below.
    const Flags stored{true, false, true, false, true};
    setFlags(stored);
    {
        GuiProfile profile(path.c_str(), "Other");
        Panel::write("EqualiserOptions", profile);
        EXPECT_EQ(profile.groupName(), "Other");
        ASSERT_TRUE(profile.save(true));
    }
    setFlags(Defaults);
    {
        GuiProfile profile(path.c_str(), "Other");
        Panel::read("EqualiserOptions", profile);
    }
    EXPECT_EQ(flags(), stored);
    std::remove(path.c_str());
}

} // namespace
