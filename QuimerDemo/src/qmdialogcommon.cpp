/*
 * Shared helpers for the player's dialogs: a playback check, OK/Cancel/Help button rows,
 * accelerator tables, and the create, build, fit and centre sequence. QMCreateDialog creates the
 * window, runs the caller's control builder and then QMFitAndCentre, so sizers exist before
 * fitting. QMLayOutPanelDialog puts one panel above the buttons and routes Help to that panel
 * through QMDialogHelpCommand, the same command the help accelerators send.
 */
#include "qmdialogcommon.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include "guifilesystem.h"
#include "guistate.h"
#include "qmplayerglobals.h"

bool QMPlaybackStopped()
{
    // The check short-circuits on a null manager, so with no state manager the result is false and
    // callers treat playback as running.
    return GlobalStateManager && GlobalStateManager->stateValue(QMPlayingStateValue) == 0;
}

wxStdDialogButtonSizer* QMAddOkCancel(wxWindow* dialog, wxSizer* into, int flags, int border,
                                      wxWindow* helpTarget)
{
    auto* buttons = new wxStdDialogButtonSizer;
    // The sizer is added to into before it has buttons; Realize at the end arranges the buttons in
    // the platform's standard order.
    into->Add(buttons, 0, flags, border);
    buttons->AddButton(new wxButton(dialog, wxID_OK, "&OK"));
    buttons->AddButton(new wxButton(dialog, wxID_CANCEL, "&Cancel"));
    if (helpTarget) {
        buttons->AddButton(new wxButton(dialog, wxID_HELP, "&Help"));
        // The same command as the help keys, so that the button and the keys
        // open the same page.
        dialog->Bind(
            wxEVT_BUTTON,
            [helpTarget](wxCommandEvent&) {
                wxCommandEvent help(wxEVT_MENU, QMDialogHelpCommand);
                // The event is processed at once by the target's own handler, not the dialog's, so
                // the window passed as helpTarget answers Help.
                helpTarget->GetEventHandler()->ProcessEvent(help);
            },
            wxID_HELP);
    }
    buttons->Realize();
    return buttons;
}

void QMSetDialogKeys(wxWindow* window, bool okCancel, bool help)
{
    // Five slots fit the largest case, two for OK and Cancel plus three help entries; count
    // records how many were filled, and with both flags false the table is empty.
    wxAcceleratorEntry keys[5];
    int count = 0;
    if (okCancel) {
        keys[count++].Set(wxACCEL_NORMAL, WXK_RETURN, wxID_OK);
        keys[count++].Set(wxACCEL_NORMAL, WXK_ESCAPE, wxID_CANCEL);
    }
    if (help) {
        keys[count++].Set(wxACCEL_CTRL, '?', QMDialogHelpCommand);
        keys[count++].Set(wxACCEL_CTRL | wxACCEL_SHIFT, '?', QMDialogHelpCommand);
        // The toolkit names a key press by its unshifted key: where '?' is
        // Shift with '/', Ctrl+'?' arrives as Ctrl+Shift+'/'.
        keys[count++].Set(wxACCEL_CTRL | wxACCEL_SHIFT, '/', QMDialogHelpCommand);
    }
    window->SetAcceleratorTable(wxAcceleratorTable(count, keys));
}

void QMFitAndCentre(wxDialog* dialog)
{
    // Without a sizer there are no hints to apply, and the dialog is only centred.
    if (dialog->GetSizer())
        dialog->GetSizer()->SetSizeHints(dialog);
    dialog->Centre(wxBOTH);
}

void QMLayOutPanelDialog(wxDialog* dialog, wxWindow* panel)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    dialog->SetSizer(top);
    auto* body = new wxBoxSizer(wxVERTICAL);
    top->Add(body, 0, wxEXPAND | wxALL, 5);
    body->Add(panel, 0, wxALL, 0);
    QMAddOkCancel(dialog, top, wxALIGN_RIGHT | wxALL, 5, panel);
    QMSetDialogKeys(dialog, true, false);
}

void QMCreateDialog(wxDialog* dialog, wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                    const wxSize& size, long style, const std::function<void()>& createControls)
{
    dialog->SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // The qualified call skips virtual dispatch to any Create the subclass defines; the extra
    // style set just before keeps command events from propagating to the parent.
    dialog->wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
    createControls();
    QMFitAndCentre(dialog);
}

string_ext<char> QMDialogTitle(wxWindow* window)
{
    auto* top = window ? dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window)) : nullptr;
    const string_ext<char> title = top ? GuiFromWx(top->GetTitle()) : string_ext<char>();
    // A null window, a parent that is not a top-level window, or an empty title all fall back to
    // the program name.
    return title.empty() ? string_ext<char>("Quimer Player") : title;
}
