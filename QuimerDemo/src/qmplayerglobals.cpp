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
    if (!HelpManager || HelpManager->help(page, true))
        return;
    string_ext<char> message;
    message.sprintf("The help could not be shown: no program opens it here (xdg-open, of the package "
                    "xdg-utils, is missing or failed).\n\nThe help page is %s; open it in a web browser.",
                    HelpManager->documentPath(page, true).c_str());
    GuiMessageForm(parent, message.c_str(), "Quimer Player Help", wxOK | wxICON_INFORMATION);
}
