#include "qmguitest.h"

#include <fstream>
#include <string>

#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/uiaction.h>

#include "guihelp.h"
#include "qmtestfiles.h"

namespace {

// Two pages, the first linking to the second.
struct Pages {
    Pages()
    {
        std::ofstream(first) << "<html><head><title>First</title></head><body>"
                                "<a href=\"second.html\">on</a></body></html>";
        std::ofstream(second) << "<html><head><title>Second</title></head><body>second</body></html>";
    }
    qmtest::TempFolder folder{"guihelpwindow"};
    std::string first = folder.path("first.html");
    std::string second = folder.path("second.html");
};

// A key typed at the window, as the X server delivers it.
void type(GuiHelpWindow* window, int key, int modifiers)
{
    window->Raise();
    window->html()->SetFocus();
    qmPumpEvents(10);
    wxUIActionSimulator().Char(key, modifiers);
    qmPumpEvents(10);
}

std::string shownTitle(GuiHelpWindow* window)
{
    return window->html()->GetOpenedPageTitle().utf8_string();
}

// After a link, Back and Alt+Left return to the page before; Back is
// disabled where there is none.
TEST(GuiHelpWindow, BackAndAltLeftReturnToThePageBefore)
{
    Pages pages;
    ASSERT_TRUE(GuiHelpWindow::showPage(pages.first.c_str(), nullptr));
    GuiHelpWindow* window = GuiHelpWindow::current();
    ASSERT_NE(window, nullptr);
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(window->backButton()->IsEnabled()) << "nothing to go back to";

    // Following the link, as a click on it does.
    window->html()->OnLinkClicked(wxHtmlLinkInfo("second.html"));
    ASSERT_EQ(shownTitle(window), "Second");
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(window->backButton()->IsEnabled());
    qmScreenshot(window, "help_window_after_a_link");
    wxCommandEvent click(wxEVT_BUTTON, wxID_BACKWARD);
    click.SetEventObject(window->backButton());
    window->backButton()->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(shownTitle(window), "First");
    EXPECT_EQ(window->GetTitle().utf8_string(), "First");

    window->html()->OnLinkClicked(wxHtmlLinkInfo("second.html"));
    ASSERT_EQ(shownTitle(window), "Second");
    type(window, WXK_LEFT, wxMOD_ALT);
    EXPECT_EQ(shownTitle(window), "First");
    window->Destroy();
    qmPumpEvents(2);
}

// Esc and Ctrl+W close the window; the next page makes a new one.
TEST(GuiHelpWindow, EscapeAndCtrlWClose)
{
    Pages pages;
    for (int modifiers : {int(wxMOD_NONE), int(wxMOD_CONTROL)}) {
        ASSERT_TRUE(GuiHelpWindow::showPage(pages.first.c_str(), nullptr));
        GuiHelpWindow* window = GuiHelpWindow::current();
        ASSERT_NE(window, nullptr);
        type(window, modifiers == wxMOD_NONE ? WXK_ESCAPE : 'W', modifiers);
        EXPECT_EQ(GuiHelpWindow::current(), nullptr) << "modifiers " << modifiers;
        qmPumpEvents(2);
    }
}

} // namespace
