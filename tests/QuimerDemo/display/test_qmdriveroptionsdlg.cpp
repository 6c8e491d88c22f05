/*
 * Tests the driver options dialog against an engine whose services are the test's fakes. Showing
 * the dialog sends driver and channel queries, which the fake folder logs, and the test feeds the
 * answers back through QmPlayerAnswers. The panel keeps its routing in static members shared by
 * every panel, so each test resets them first. The Selected* maps remember choices per interface
 * and per driver. The Current* values are the confirmed routing, and only a successful Validate
 * changes them. The settings test writes this state to a GuiProfile file and reads it back.
 */
#include "qmguitest.h"

#include <cstdio>

#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/listbox.h>

#include "guiprofile.h"
#include "qmdialogtest.h"
#include "qmdriveroptionsdlg.h"
#include "qmsfakeservices.h"

namespace {

using Panel = QMDriverOptionsPanel;

// Clears the panel's static routing, which outlives each dialog and each test, so no test sees
// another's choices. The right channel starts at 1 and the left at 0, so the two sides differ.
void resetRouting()
{
    for (int i = 0; i < Panel::InterfaceCount; ++i) {
        Panel::SelectedDriver[i] = "";
        Panel::SelectedLeftChannel[i].clear();
        Panel::SelectedRightChannel[i].clear();
    }
    Panel::ChannelByName.clear();
    Panel::StreamByName.clear();
    Panel::CurrentDriver = "";
    Panel::CurrentInterface = 0;
    Panel::CurrentLeftChannel = 0;
    Panel::CurrentLeftStream = 0;
    Panel::CurrentRightChannel = 1;
    Panel::CurrentRightStream = 0;
}

// Collects a list or choice control's texts in order, as UTF-8, so they can be compared with a
// vector of expected strings.
std::vector<std::string> items(wxItemContainerImmutable& control)
{
    std::vector<std::string> texts;
    for (unsigned i = 0; i < control.GetCount(); ++i)
        texts.push_back(control.GetString(i).utf8_string());
    return texts;
}

// The driver dialog on an engine whose services are the test's fakes; the
// playback service's answers are delivered by hand through the engine.
class QMDriverOptionsTest : public ::testing::Test {
protected:
    // Routing is reset before the engine and frame exist, so every panel built in a test starts
    // from the same static state.
    void SetUp() override
    {
        resetRouting();
        engine_ = new QMsQuimerApp(folder_.path.c_str(), true);
        frame_ = new wxFrame(nullptr, wxID_ANY, "main");
    }
    // The frame's Destroy is deferred, so events are pumped until the frame and the dialogs under
    // it are gone. Only then does the fixture drop its own engine reference.
    void TearDown() override
    {
        frame_->Destroy();
        qmPumpEvents(2);
        engine_->removeReference();
    }

    // The title "Driver Options" is also the caption the panel's message boxes carry.
    QMDriverOptionsDlg* makeDialog()
    {
        return new QMDriverOptionsDlg(frame_, engine_, QMDriverOptionsDlg::DialogId, "Driver Options",
                                      wxDefaultPosition, wxDefaultSize,
                                      wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    }
    // The playback service's requests of one id, once they have arrived.
    std::vector<qmsfake::Logged> requests(int32_t id, size_t count)
    {
        // Polls until at least count requests of this id are logged, calling backgroundTask on
        // each poll so the engine passes queued requests on to the fake service. The result may
        // hold more than count.
        qmsfake::waitUntil([&] { return folder_.logged("QMPlayer", id, true).size() >= count; },
                           [&] { engine_->backgroundTask(); });
        return folder_.logged("QMPlayer", id, true);
    }

    qmsfake::Folder folder_;
    QMsQuimerApp* engine_ = nullptr;
    wxFrame* frame_ = nullptr;
    // A playing state of 0 keeps playback stopped for the whole test, so the panel's lists are
    // enabled.
    QmPlayingState stopped_{0};
    // Catches the texts and captions of message boxes instead of showing them.
    QmMessageCatcher boxes_;
};

TEST_F(QMDriverOptionsTest, FirstRunAsksForADriver)
{
    QMDriverOptionsDlg* dialog = makeDialog();
    EXPECT_EQ(Panel::CurrentInterface, 2) << "constructing a panel selects interface 2";
    EXPECT_EQ(engine_->referenceCount(), 2) << "the panel holds its own reference";
    dialog->Show();
    // The answer is delivered after Show because showing is what sends the query.
    QmPlayerAnswers(*engine_).drivers({"Built-in Output", "USB Interface"});
    Panel* panel = dialog->panel();
    EXPECT_EQ(items(*panel->driverList()), (std::vector<std::string>{"Built-in Output", "USB Interface"}));
    // No driver is remembered yet, so none is preselected.
    EXPECT_EQ(panel->driverList()->GetSelection(), wxNOT_FOUND);

    EXPECT_FALSE(dialog->Validate());
    EXPECT_EQ(boxes_.messages, std::vector<std::string>{"No driver selected. Please select a driver."})
        << "one message: the panel's check runs once";
    EXPECT_EQ(boxes_.captions.back(), "Driver Options") << "captioned with the dialog's name";
    EXPECT_EQ(Panel::CurrentDriver, "");

    // Showing asked for the drivers of interface 2.
    auto asked = requests(QMPR_Query_Drivers, 1);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].int32At(0), 2);
    dialog->Destroy();
    qmPumpEvents(2);
    EXPECT_EQ(engine_->referenceCount(), 1) << "released with the panel";
    // Unlinked: a later message reaches no destroyed panel.
    QmPlayerAnswers(*engine_).drivers({"gone"});
}

TEST_F(QMDriverOptionsTest, ChoosingADeviceProposesItsFirstTwoChannels)
{
    QMDriverOptionsDlg* dialog = makeDialog();
    Panel* panel = dialog->panel();
    dialog->Show();
    QmPlayerAnswers answers(*engine_);
    answers.drivers({"Built-in Output", "USB Interface"});

    // The user picks the second device: its channels are asked for.
    panel->driverList()->SetSelection(1);
    wxCommandEvent pick(wxEVT_LISTBOX, Panel::DriverListId);
    pick.SetEventObject(panel->driverList());
    panel->driverList()->GetEventHandler()->ProcessEvent(pick);
    EXPECT_EQ(Panel::SelectedDriver[2], "USB Interface");
    // Asked on showing and again when the driver list arrived, for the
    // remembered driver, then for the one picked.
    auto asked = requests(QMPR_Query_Channels, 3);
    ASSERT_EQ(asked.size(), 3u);
    // In a channel query, the int32 at 0 is the interface and the text at 4 is the driver name.
    EXPECT_EQ(asked.back().int32At(0), 2);
    EXPECT_EQ(asked.back().textAt(4), "USB Interface");

    // Each channel is given as number, stream and name. An empty name shows the number alone, so
    // {2, 0, ""} becomes the item "2".
    answers.channels({{1, 0, "Front L"}, {2, 0, ""}, {3, 1, "Rear"}});
    EXPECT_EQ(items(*panel->leftChoice()), (std::vector<std::string>{"1,Front L", "2", "3,Rear"}));
    // A device met for the first time proposes list index 0 for the left output and index 1 for
    // the right.
    EXPECT_EQ(panel->leftChoice()->GetSelection(), 0);
    EXPECT_EQ(panel->rightChoice()->GetSelection(), 1);
    qmScreenshot(dialog, "driver_options_dialog");

    // The right output moves to the third channel, on another stream.
    panel->rightChoice()->SetSelection(2);
    wxCommandEvent right(wxEVT_CHOICE, Panel::RightChoiceId);
    right.SetEventObject(panel->rightChoice());
    panel->rightChoice()->GetEventHandler()->ProcessEvent(right);
    EXPECT_TRUE(dialog->Validate());
    EXPECT_TRUE(boxes_.messages.empty());
    EXPECT_EQ(Panel::CurrentDriver, "USB Interface");
    EXPECT_EQ(Panel::CurrentInterface, 2);
    // Channel numbers are stored, not list indices. Right index 2 becomes channel 3, on that
    // entry's stream 1.
    EXPECT_EQ(Panel::CurrentLeftChannel, 1);
    EXPECT_EQ(Panel::CurrentLeftStream, 0);
    EXPECT_EQ(Panel::CurrentRightChannel, 3);
    EXPECT_EQ(Panel::CurrentRightStream, 1);

    // Reopened, the confirmed device and channels are selected again.
    dialog->Destroy();
    // The reopened panel finds its picks in the Selected* maps, keyed by interface 2 and the
    // driver name.
    dialog = makeDialog();
    dialog->Show();
    answers.drivers({"Built-in Output", "USB Interface"});
    answers.channels({{1, 0, "Front L"}, {2, 0, ""}, {3, 1, "Rear"}});
    EXPECT_EQ(dialog->panel()->driverList()->GetSelection(), 1);
    EXPECT_EQ(dialog->panel()->leftChoice()->GetSelection(), 0);
    EXPECT_EQ(dialog->panel()->rightChoice()->GetSelection(), 2);
}

// Refusals keep the dialog open and the confirmed routing as it was.
TEST_F(QMDriverOptionsTest, RefusalsKeepTheConfirmedRouting)
{
    Panel::CurrentDriver = "Old";
    Panel::CurrentLeftChannel = 5;
    QMDriverOptionsDlg* dialog = makeDialog();
    dialog->Show();
    QmPlayerAnswers answers(*engine_);
    answers.drivers({"Old", "Mono"});
    dialog->panel()->selectDriver("Mono");

    // Before the device's channels arrive the choices are empty: OK must
    // not route both sides to channel 0.
    Panel::SelectedRightChannel[2]["Mono"] = 1;
    EXPECT_FALSE(dialog->Validate());
    EXPECT_EQ(boxes_.last(),
              "The channels of the selected driver are not listed. Please select a driver and its channels.");

    // A device with one channel, met for the first time.
    Panel::SelectedRightChannel[2].erase("Mono");
    // With one channel, the right's first-time proposal of index 1 lies beyond the list, so both
    // sides fall back to index 0 and Validate refuses them as the same channel.
    answers.channels({{1, 0, ""}});
    EXPECT_EQ(dialog->panel()->leftChoice()->GetSelection(), 0);
    EXPECT_EQ(dialog->panel()->rightChoice()->GetSelection(), 0);
    EXPECT_TRUE(dialog->panel()->channelsNotSet());
    EXPECT_FALSE(dialog->Validate());
    EXPECT_EQ(boxes_.last(), "Same channel selected for left and right outputs. Please select unique channels.");
    EXPECT_EQ(Panel::CurrentDriver, "Old");
    EXPECT_EQ(Panel::CurrentLeftChannel, 5);
}

// A remembered index beyond the device's channel list (it now has fewer
// outputs) falls back to the first-time proposal.
TEST_F(QMDriverOptionsTest, RememberedChannelsBeyondTheListFallBack)
{
    Panel::CurrentDriver = "USB";
    // Indices 6 and 7 lie beyond a three-entry list. The panel proposes indices 0 and 1 instead,
    // which are stored as channel numbers 1 and 2.
    Panel::SelectedLeftChannel[2]["USB"] = 6;
    Panel::SelectedRightChannel[2]["USB"] = 7;
    QMDriverOptionsDlg* dialog = makeDialog();
    dialog->Show();
    QmPlayerAnswers answers(*engine_);
    answers.drivers({"USB"});
    answers.channels({{1, 0, "A"}, {2, 0, "B"}, {3, 0, "C"}});
    EXPECT_EQ(dialog->panel()->leftChoice()->GetSelection(), 0);
    EXPECT_EQ(dialog->panel()->rightChoice()->GetSelection(), 1);
    EXPECT_TRUE(dialog->Validate());
    EXPECT_EQ(Panel::CurrentLeftChannel, 1);
    EXPECT_EQ(Panel::CurrentRightChannel, 2);
}

TEST_F(QMDriverOptionsTest, WhilePlayingTheListsAreDisabledAndNothingIsStored)
{
    // A playing state of 1 holds playback as playing while the dialog exists, so its controls are
    // disabled and OK stores nothing.
    QmPlayingState playing(1);
    QMDriverOptionsDlg* dialog = makeDialog();
    Panel* panel = dialog->panel();
    EXPECT_FALSE(panel->driverList()->IsEnabled());
    EXPECT_FALSE(panel->leftChoice()->IsEnabled());
    EXPECT_FALSE(panel->rightChoice()->IsEnabled());
    EXPECT_TRUE(dialog->Validate()) << "OK closes without a message";
    EXPECT_TRUE(boxes_.messages.empty());
    EXPECT_EQ(Panel::CurrentDriver, "");
}

// Messages the panel does not handle reach the observers after it.
TEST_F(QMDriverOptionsTest, OtherMessagesAreIgnoredAndPassedOn)
{
    QMDriverOptionsDlg* dialog = makeDialog();
    int seen = 0;
    // The callback is linked after the panel's callback, so it counts only what the panel passes
    // on. It returns false, so it stops nothing after it.
    QMsQuimerAppMsgCallbackInstance after(
        [](void* user, QMsQuimerAppMsg*) {
            ++*static_cast<int*>(user);
            return false;
        },
        &seen);
    after.link(&engine_->MessageCallbacks);
    QmPlayerAnswers answers(*engine_);
    // Four messages the panel must pass on: a driver-data notification with no data, an error, a
    // drivers-begin job sent as a render notification, and a player notification with no message.
    // Each one reaches the counter, which gives seen 4.
    answers.notify(QMPN_Query_Drivers_Data, nullptr);
    answers.notify(QMPN_Error);
    QMsQuimerAppJobMsg job{QMPN_Query_Drivers_Begin, -1, false, nullptr};
    engine_->notifyObservers(QMsQuimerAppMsg::RenderNotification, &job);
    engine_->notifyObservers(QMsQuimerAppMsg::PlayerNotification, nullptr);
    // Called with no panel and no message, the callback returns false rather than claiming the
    // message.
    EXPECT_EQ(Panel::appCallback(nullptr, nullptr), false);
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(dialog->panel()->driverList()->GetCount(), 0u);
    // Unlinked before the callback instance goes out of scope.
    after.unlink();
}

TEST(QMDriverOptionsSettings, RoundTripAndDefaults)
{
    resetRouting();
    // The process id in the name keeps concurrent runs apart, and the file is removed first so the
    // first read meets no file.
    const std::string path = ::testing::TempDir() + "qmdriveroptions_" + std::to_string(::getpid()) + ".ini";
    std::remove(path.c_str());
    {
        GuiProfile profile(path.c_str(), "Other");
        // Reading from a file without these groups yields the defaults and leaves the profile on
        // its own group, "Other".
        Panel::read("DriverOptions", profile);
        EXPECT_EQ(profile.groupName(), "Other") << "the current group is kept";
    }
    EXPECT_EQ(Panel::CurrentDriver, "");
    EXPECT_EQ(Panel::CurrentRightChannel, 1);
    // Even with no remembered driver, the read records right channel 1 for the empty driver name.
    EXPECT_EQ(Panel::SelectedRightChannel[2][""], 1);

    resetRouting();
    Panel::SelectedDriver[2] = "USB";
    Panel::SelectedLeftChannel[2]["USB"] = 2;
    Panel::SelectedRightChannel[2]["USB"] = 3;
    Panel::SelectedLeftChannel[2]["Forgotten"] = 4; // not the remembered device: not kept
    Panel::CurrentDriver = "USB";
    Panel::CurrentInterface = 2;
    Panel::CurrentLeftChannel = 3;
    Panel::CurrentLeftStream = 1;
    Panel::CurrentRightChannel = 4;
    Panel::CurrentRightStream = 1;
    {
        GuiProfile profile(path.c_str(), "Other");
        Panel::write("DriverOptions", profile);
        // The profile's contents reach the file only through save.
        ASSERT_TRUE(profile.save(true));
    }
    // The five interface groups are always written.
    for (int i = 0; i < Panel::InterfaceCount; ++i) {
        // Each interface has its own group, named from the prefix, "Interface" and the interface's
        // index.
        GuiProfile profile(path.c_str(), ("DriverOptionsInterface" + std::to_string(i)).c_str());
        string_ext<char> driver;
        EXPECT_TRUE(profile.readData("SelectedDriver", driver)) << i;
    }

    resetRouting();
    {
        GuiProfile profile(path.c_str(), "Other");
        Panel::read("DriverOptions", profile);
    }
    EXPECT_EQ(Panel::SelectedDriver[2], "USB");
    EXPECT_EQ(Panel::SelectedLeftChannel[2]["USB"], 2);
    EXPECT_EQ(Panel::SelectedRightChannel[2]["USB"], 3);
    // Only the channels of each interface's remembered driver are written, so "Forgotten" does not
    // come back.
    EXPECT_EQ(Panel::SelectedLeftChannel[2].count("Forgotten"), 0u);
    EXPECT_EQ(Panel::CurrentDriver, "USB");
    EXPECT_EQ(Panel::CurrentInterface, 2);
    EXPECT_EQ(Panel::CurrentLeftChannel, 3);
    EXPECT_EQ(Panel::CurrentLeftStream, 1);
    EXPECT_EQ(Panel::CurrentRightChannel, 4);
    EXPECT_EQ(Panel::CurrentRightStream, 1);
    std::remove(path.c_str());
}

} // namespace
