// The display tests' guard against message boxes nobody answers: a box the
// test did not ask for fails it with the box's text and is closed unanswered,
// so the test goes on to its end; a box the test declared shows for it to
// answer. The toolkit's own errors fail the test with their text instead of
// waiting in a dialog.
#include "qmguitest.h"

#include <gtest/gtest-spi.h>

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include "guifileform.h"

namespace {

TEST(QmModalGuard, ABoxTheTestDidNotAskForFailsItWithItsTextAndIsClosed)
{
    // The question a playing window asks before Record As, with nobody to
    // answer it: answered as the box's close button answers.
    int32_t answer = 0;
    EXPECT_NONFATAL_FAILURE(answer = GuiMessageForm(nullptr, "Stop playback and record now?", "Record As",
                                                    wxYES_NO | wxICON_QUESTION)
                                         .answer(),
                            "\"Record As\": Stop playback and record now?");
    EXPECT_EQ(answer, wxCANCEL);

    // A box of the toolkit's own, with the second part of its text.
    wxMessageDialog box(nullptr, "The file could not be read.", "Error", wxOK | wxICON_ERROR);
    box.SetExtendedMessage("It was moved away.");
    int closed = 0;
    EXPECT_NONFATAL_FAILURE(closed = box.ShowModal(), "The file could not be read. It was moved away.");
    EXPECT_EQ(closed, wxID_CANCEL);
    EXPECT_FALSE(box.IsShown());
}

TEST(QmModalGuard, ABoxTheTestExpectsShowsForItToAnswer)
{
    wxGenericMessageDialog box(nullptr, "Overwrite the file?", "Record As", wxYES_NO);
    bool shown = false;
    box.CallAfter([&] {
        shown = box.IsShown();
        box.EndModal(wxID_YES);
    });
    {
        const QmExpectedBoxes expected;
        EXPECT_EQ(box.ShowModal(), wxID_YES);
    }
    EXPECT_TRUE(shown);
}

// An image that cannot be read makes the toolkit log an error, which its
// default log target would show in a modal dialog at the next idle time.
TEST(QmModalGuard, AnErrorTheToolkitLogsFailsTheTestWithItsTextAndShowsNoDialog)
{
    EXPECT_NONFATAL_FAILURE(wxLogError("Failed to load image from file \"%s\".", "screenshot_gone.png"),
                            "the toolkit logged an error: Failed to load image from file \"screenshot_gone.png\".");
    EXPECT_NONFATAL_FAILURE(wxLogWarning("The settings could not be written."),
                            "the toolkit logged a warning: The settings could not be written.");
    qmPumpEvents(5);
    for (const wxWindow* window : wxTopLevelWindows)
        EXPECT_FALSE(window->IsShown()) << "a window showed: " << window->GetLabel().utf8_string();
}

}  // namespace
