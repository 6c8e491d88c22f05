/*
 * Tests the preferences dialog, a treebook with an equaliser page and a driver page, on an engine
 * whose services are fakes. SetUp resets the panels' static selections and then builds a fresh
 * engine, frame and dialog. Tests show the dialog before handing the playback service's answers to
 * the engine with QmPlayerAnswers. They check the pages and icon size, that Validate stores
 * nothing unless every page passes, that playback disables and keeps everything, and that Help
 * buttons open each dialog's own page.
 */
#include "qmguitest.h"

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/treebook.h>

#include "guibitmap.h"
#include "guihelp.h"
#include "qmdialogtest.h"
#include "qmplayerglobals.h"
#include "qmstubviewer.h"
#include "qmdriveroptionsdlg.h"
#include "qmequaliseroptionsdlg.h"
#include "qmpreferencesdlg.h"
#include "qmresources.h"
#include "qmsfakeservices.h"

namespace {

using Driver = QMDriverOptionsPanel;
using Equaliser = QMEqualiserOptionsPanel;

// The preferences on an engine whose services are the test's fakes; the
// playback service's answers are delivered by hand through the engine.
class QMPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The panels keep their selections in statics that outlive a test, so each test starts
        // from no driver, no channels, linear phase off and return to start on; later checks
        // compare against exactly these values.
        for (int i = 0; i < Driver::InterfaceCount; ++i) {
            Driver::SelectedDriver[i] = "";
            Driver::SelectedLeftChannel[i].clear();
            Driver::SelectedRightChannel[i].clear();
        }
        Driver::CurrentDriver = "";
        Equaliser::IsLinearPhase = false;
        Equaliser::ReturnToStart = true;
        engine_ = new QMsQuimerApp(folder_.path.c_str(), true);
        frame_ = new wxFrame(nullptr, wxID_ANY, "main");
        dialog_ = new QMPreferencesDlg(frame_, engine_, QMPreferencesDlg::DialogId, "Quimer Preferences",
                                       wxDefaultPosition, wxDefaultSize,
                                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    }
    void TearDown() override
    {
        // The frame is the dialog's parent; pumping events lets the frame's destruction finish
        // before the engine's reference is dropped.
        frame_->Destroy();
        qmPumpEvents(2);
        engine_->removeReference();
    }
    // The user turns on linear phase and off return to start.
    void changeEqualiser()
    {
        dialog_->equaliserPanel()->linearPhaseButton()->SetValue(true);
        dialog_->equaliserPanel()->returnToStartBox()->SetValue(false);
    }

    qmsfake::Folder folder_;
    // Held for the whole test; the playback test declares its own state of 1 after it, before
    // building its dialog.
    QmPlayingState stopped_{0};
    QMsQuimerApp* engine_ = nullptr;
    wxFrame* frame_ = nullptr;
    QMPreferencesDlg* dialog_ = nullptr;
    // Collects the text of each message box shown, so a test can check what the user would have
    // been told.
    QmMessageCatcher boxes_;
};

TEST_F(QMPreferencesTest, PagesAndIconsForTheScreenResolution)
{
    wxTreebook* book = dialog_->treebook();
    ASSERT_EQ(book->GetPageCount(), 2u);
    EXPECT_EQ(book->GetPageText(0), "Equaliser");
    EXPECT_EQ(book->GetPageText(1), "Driver");
    EXPECT_EQ(book->GetPage(0), dialog_->equaliserPanel());
    EXPECT_EQ(book->GetPage(1), dialog_->driverPanel());
    EXPECT_EQ(book->GetPageImage(0), 0);
    EXPECT_EQ(book->GetPageImage(1), 1);

    // The icon size follows the screen's resolution: the nearest variant.
    struct Case {
        double resolution;
        int icon;
    } cases[] = {{72, 44}, {96, 55}, {100, 66}, {126, 77}, {144, 88}, {300, 88}};
    for (const Case& c : cases)
        EXPECT_EQ(PreferenceIconSizes[QMPreferencesDlg::iconVariant(c.resolution)], c.icon) << c.resolution;
    // The real screen's resolution picks the size the dialog uses, and the image list's first icon
    // must be square at that size.
    const double resolution = GuiDpiScale().resolution();
    const int expected = PreferenceIconSizes[QMPreferencesDlg::iconVariant(resolution)];
    EXPECT_EQ(dialog_->iconSize(), expected);
    int width = 0, height = 0;
    ASSERT_NE(book->GetImageList(), nullptr);
    book->GetImageList()->GetSize(0, width, height);
    EXPECT_EQ(width, expected);
    EXPECT_EQ(height, expected);

    // Driver names are answered only after showing, since showing is what tells the driver panel
    // to start.
    dialog_->Show();
    EXPECT_TRUE(dialog_->driverPanel()->shown()) << "showing tells the driver panel";
    QmPlayerAnswers answers(*engine_);
    answers.drivers({"Built-in Output", "USB Interface"});
    qmScreenshot(dialog_, "preferences_dialog");
    dialog_->Show(false);
    EXPECT_FALSE(dialog_->driverPanel()->shown());
}

// The driver page refuses before the equaliser page stores anything, and
// the refused page is shown.
TEST_F(QMPreferencesTest, ARefusedDriverPageStoresNothing)
{
    dialog_->Show();
    QmPlayerAnswers(*engine_).drivers({"Built-in Output"});
    changeEqualiser();
    // Selecting the equaliser page first shows that a refusal moves the book to the refused driver
    // page, index 1.
    dialog_->treebook()->SetSelection(0);
    EXPECT_FALSE(dialog_->Validate());
    EXPECT_EQ(boxes_.messages, std::vector<std::string>{"No driver selected. Please select a driver."});
    EXPECT_EQ(dialog_->treebook()->GetSelection(), 1);
    // The statics still hold SetUp's values, so the equaliser page stored nothing even though it
    // validates first.
    EXPECT_FALSE(Equaliser::IsLinearPhase);
    EXPECT_TRUE(Equaliser::ReturnToStart);

    // Once the driver page passes, both pages store.
    dialog_->driverPanel()->selectDriver("Built-in Output");
    // The channel answer arrives after the driver is chosen; channel 1 becomes the left and 2 the
    // right.
    QmPlayerAnswers(*engine_).channels({{1, 0, "L"}, {2, 0, "R"}});
    EXPECT_TRUE(dialog_->Validate());
    EXPECT_TRUE(Equaliser::IsLinearPhase);
    EXPECT_FALSE(Equaliser::ReturnToStart);
    EXPECT_EQ(Driver::CurrentDriver, "Built-in Output");
    EXPECT_EQ(Driver::CurrentLeftChannel, 1);
    EXPECT_EQ(Driver::CurrentRightChannel, 2);
}

TEST_F(QMPreferencesTest, DuringPlaybackEverythingIsDisabledAndKept)
{
    // The fixture's dialog is replaced by one built while a playing state of 1 exists, so the new
    // dialog sees playback from construction.
    dialog_->Destroy();
    QmPlayingState playing(1);
    dialog_ = new QMPreferencesDlg(frame_, engine_, QMPreferencesDlg::DialogId, "Quimer Preferences",
                                   wxDefaultPosition, wxDefaultSize, wxCAPTION | wxRESIZE_BORDER);
    EXPECT_FALSE(dialog_->equaliserPanel()->linearPhaseButton()->IsEnabled());
    EXPECT_FALSE(dialog_->equaliserPanel()->restoreFilesBox()->IsEnabled());
    EXPECT_FALSE(dialog_->driverPanel()->driverList()->IsEnabled());
    changeEqualiser();
    // Without a selected driver Validate still passes and shows no message, and the changed
    // equaliser controls are not stored.
    EXPECT_TRUE(dialog_->Validate());
    EXPECT_TRUE(boxes_.messages.empty());
    EXPECT_FALSE(Equaliser::IsLinearPhase);
    EXPECT_TRUE(Equaliser::ReturnToStart);
    EXPECT_EQ(Driver::CurrentDriver, "");
}

// The Help button of each dialog with OK and Cancel opens the dialog's own
// page, as its help keys do.
TEST_F(QMPreferencesTest, HelpButtonsOpenTheDialogsPages)
{
    QmStubViewer viewer;
    // The global help manager is set only for this test and released and cleared at its end.
    HelpManager = new GuiHelp("player.html", "/help/");
    auto* equaliser = new QMEqualiserOptionsDlg(frame_, wxID_ANY, "Equaliser Options", wxDefaultPosition,
                                                wxDefaultSize, wxCAPTION);
    struct Case {
        wxDialog* dialog;
        const char* page;
    } const cases[] = {
        {dialog_, "Dialogs~Preferences.html"},
        {equaliser, "Dialogs~Equalizer_Options.html"},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        ASSERT_NE(c.dialog->FindWindow(wxID_HELP), nullptr) << c.page;
        wxCommandEvent click(wxEVT_BUTTON, wxID_HELP);
        c.dialog->GetEventHandler()->ProcessEvent(click);
        // Clicks add up in the viewer, so after the n-th click exactly n lines are expected, with
        // exactly one naming this dialog's page.
        const std::vector<std::string> opened = viewer.opened(++count);
        ASSERT_EQ(opened.size(), count) << c.page;
        EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                                [&](const std::string& line) { return line.find(c.page) != std::string::npos; }),
                  1)
            << c.page;
    }
    // The equaliser dialog is freed here; the preferences dialog goes with the frame in TearDown.
    equaliser->Destroy();
    HelpManager->removeReference();
    HelpManager = nullptr;
}

} // namespace
