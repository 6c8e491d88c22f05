#include "qmplayerglobals.h"

#include "guihelp.h"

QMSplashScreen* SplashScreen = nullptr;
GuiHelp* HelpManager = nullptr;
GuiStateManager* GlobalStateManager = nullptr;

void QMOpenDialogHelp(const char* page)
{
    if (HelpManager)
        HelpManager->help(page, true);
}
