// The player's process-wide windows and managers, for the windows that need
// them: each is null until its owner creates it (the application object
// for the splash screen, the main window for the others). GUI thread only.
#pragma once

class GuiHelp;
class GuiStateManager;
class QMSplashScreen;
class wxWindow;

// The splash window when one was shown.
extern QMSplashScreen* SplashScreen;
// Opens the help pages of the dialogs.
extern GuiHelp* HelpManager;
// The main window's state manager.
extern GuiStateManager* GlobalStateManager;

// Help page of a dialog below the help manager's base folder (the
// executable's folder); nothing when there is no help manager.
void QMOpenDialogHelp(const char* page);
// Opens a help page (the start page for null) below the help manager's base
// folder in the desktop's viewer; where the desktop has none, the player
// shows the page itself (QMShowHelpPage).
void QMShowHelp(wxWindow* parent, const char* page);
// Shows a help page (its path) in the player's own help window over
// parent; when the page cannot be read, a message says where it should be.
void QMShowHelpPage(wxWindow* parent, const char* path);
