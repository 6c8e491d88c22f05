/*
 * Holds the process-wide splash, help and state pointers and routes help requests. A page goes
 * first to the help manager, and only when it refuses does the player's own help window show it;
 * failing that, a message says where the pages belong.
 */
#include "qmplayerglobals.h"

#include <wx/window.h>

#include "guifileform.h"
#include "guihelp.h"

QMSplashScreen* SplashScreen = nullptr;
GuiHelp* HelpManager = nullptr;
GuiStateManager* GlobalStateManager = nullptr;

void QMOpenDialogHelp(const char* page)
{
    QMShowHelp(nullptr, page);
}

void QMShowHelp(wxWindow* parent, const char* page)
{
    // With no help manager nothing happens; the path handed on is the manager's own document path
    // for page.
    if (HelpManager && !HelpManager->help(page, true))
        QMShowHelpPage(parent, HelpManager->documentPath(page, true).c_str());
}

void QMShowHelpPage(wxWindow* parent, const char* path)
{
    if (GuiHelpWindow::showPage(path, parent))
        return;
    string_ext<char> message;
    message.sprintf("The help page %s cannot be shown: it is missing or cannot be read.\n\nThe help pages "
                    "are staged with the player, in Resources/help beside its bin folder.",
                    path);
    GuiMessageForm(parent, message.c_str(), "Quimer Player Help", wxOK | wxICON_INFORMATION);
}
