// What the player's dialogs and panels share: whether options that must not
// change while audio plays may be changed, their OK and Cancel buttons, and
// their keyboard accelerators. GUI thread only.
#pragma once

#include <functional>

#include <wx/gdicmn.h>
#include <wx/string.h>

#include "costring.h"

class wxDialog;
class wxSizer;
class wxStdDialogButtonSizer;
class wxWindow;

// The main window's state value that is not 0 while audio plays.
constexpr int QMPlayingStateValue = 11;

// The command of the dialogs' help keys (Ctrl+'?' and Ctrl+Shift+'?').
constexpr int QMDialogHelpCommand = 1010;

// True when the main window's state manager exists and its playing value is
// 0; without a state manager (no main window) nothing may be changed.
bool QMPlaybackStopped();

// A standard button sizer with "&OK" and "&Cancel", realised and added to
// into with the given flags and border. With a help target it holds a
// "&Help" button too, which sends the help command to that window (the one
// that opens the dialog's page).
wxStdDialogButtonSizer* QMAddOkCancel(wxWindow* dialog, wxSizer* into, int flags, int border,
                                      wxWindow* helpTarget = nullptr);

// Sets the window's accelerator table: Return to OK and Escape to Cancel
// with okCancel, Ctrl+'?' and Ctrl+Shift+'?' to the help command with help.
void QMSetDialogKeys(wxWindow* window, bool okCancel, bool help);

// Fits the dialog to its sizer's size hints and centres it on both axes.
void QMFitAndCentre(wxDialog* dialog);

// Creates the dialog's window with its events kept from its parent, lets
// createControls build the content, then fits and centres the dialog.
void QMCreateDialog(wxDialog* dialog, wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                    const wxSize& size, long style, const std::function<void()>& createControls);

// The title of the dialog or window that holds window, for the caption of
// its messages; the program's name when it has none.
string_ext<char> QMDialogTitle(wxWindow* window);

// Lays out a dialog that holds one panel: the panel above OK, Cancel and
// Help (which asks the panel for its page), Return and Escape as the keys of
// OK and Cancel.
void QMLayOutPanelDialog(wxDialog* dialog, wxWindow* panel);
