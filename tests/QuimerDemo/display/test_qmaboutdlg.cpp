/*
 * Tests the about box: each picture in it uses the image variant for the screen's DPI, and Return
 * and Escape close it. The first test picks a variant index with screenVariant, walks the dialog's
 * windows with collectPictures, and compares the picture sizes found with the sizes tables give
 * for that index. The second test checks the accelerator table, then types each key through the X
 * server into a modal run that a timer ends if the key is ignored.
 */
#include "qmguitest.h"

#include <set>
#include <utility>

#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "guibitmap.h"
#include "qmaboutdlg.h"
#include "qmresources.h"

namespace {

int screenVariant() { return GuiDpiScale().closestIndex(ImageDPIs, 5); }

// Recurses through every descendant, so pictures nested in panels count too; the multiset keeps
// duplicate sizes, so two equal pictures both count.
void collectPictures(wxWindow* window, std::multiset<std::pair<int, int>>& sizes)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* picture = wxDynamicCast(child, wxStaticBitmap)) {
            EXPECT_TRUE(picture->GetBitmap().IsOk());
            wxSize size = picture->GetBitmap().GetSize();
            // The control must be exactly its bitmap's size, so no picture is scaled.
            EXPECT_EQ(picture->GetSize(), size);
            sizes.insert({size.x, size.y});
        }
        collectPictures(child, sizes);
    }
}

QMAboutDlg* newAboutBox()
{
    return new QMAboutDlg(nullptr, wxID_ANY, "About Quimer", wxDefaultPosition, wxDefaultSize,
                          wxDEFAULT_DIALOG_STYLE);
}

TEST(QMAboutDlg, PicturesUseTheScreensVariant)
{
    int index = screenVariant();
    ASSERT_GE(index, 0);
    // The deleter calls Destroy, as wx top-level windows are torn down through it rather than
    // delete.
    std::unique_ptr<QMAboutDlg, void (*)(QMAboutDlg*)> box(newAboutBox(), [](QMAboutDlg* d) { d->Destroy(); });
    std::multiset<std::pair<int, int>> sizes;
    collectPictures(box.get(), sizes);
    std::multiset<std::pair<int, int>> expected = {
        {QMAboutDlg::IconSize, QMAboutDlg::IconSize},
        {ASIObw_Width[index], ASIObw_Height[index]},
        {libsndfile_Width[index], libsndfile_Height[index]},
        {play_ogg_Width[index], play_ogg_Height[index]},
    };
    EXPECT_EQ(sizes, expected);
    if (GuiDpiScale().resolution() > 140) {
        EXPECT_EQ(sizes.count({208, 74}), 1u);  // the largest variant
    }
    EXPECT_TRUE(QMAboutDlg::ShowToolTips());
}

// Return and Escape end the modal run as the Close button does: the keys
// map to its command, and pressed through the X server as a user's would
// they close the box.
TEST(QMAboutDlg, ReturnAndEscapeCloseIt)
{
    {
        std::unique_ptr<QMAboutDlg, void (*)(QMAboutDlg*)> box(newAboutBox(), [](QMAboutDlg* d) { d->Destroy(); });
        for (int key : {WXK_RETURN, WXK_ESCAPE, WXK_SPACE}) {
            wxKeyEvent press(wxEVT_KEY_DOWN);
            press.m_keyCode = key;
            // Space maps to no command (-1), so only Return and Escape close the box.
            EXPECT_EQ(box->GetAcceleratorTable()->GetCommand(press), key == WXK_SPACE ? -1 : wxID_CANCEL) << key;
        }
    }
    // Differs from wxID_CANCEL, so a box ended by the deadline fails the expectation below.
    const int NotClosed = 4242;
    for (int key : {WXK_RETURN, WXK_ESCAPE}) {
        QMAboutDlg* box = newAboutBox();
        // A generous deadline so a box that ignores the key ends the test
        // instead of hanging it.
        wxTimer deadline;
        deadline.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (box->IsModal())
                box->EndModal(NotClosed);
        });
        // Runs once ShowModal's event loop is going, so the simulated key reaches the modal box.
        box->CallAfter([&, key] {
            if (key == WXK_RETURN)
                qmScreenshot(box, "about_box");
            else
                qmPumpEvents();
            box->Raise();
            box->SetFocus();
            qmPumpEvents();
            wxUIActionSimulator keyboard;
            keyboard.Char(key);
            deadline.StartOnce(20000);
        });
        EXPECT_EQ(box->ShowModal(), wxID_CANCEL) << "key " << key;
        // Stopped before Destroy so the timer cannot fire on a destroyed box.
        deadline.Stop();
        box->Destroy();
        qmPumpEvents();
    }
}

}  // namespace
