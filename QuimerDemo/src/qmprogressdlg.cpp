#include "qmprogressdlg.h"

#include <algorithm>
#include <cmath>

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "qmplayerglobals.h"

wxIMPLEMENT_DYNAMIC_CLASS(QMProgressDlg, wxDialog);

wxBEGIN_EVENT_TABLE(QMProgressDlg, wxDialog)
    EVT_BUTTON(QMProgressDlg::CancelId, QMProgressDlg::onCancel)
    EVT_CLOSE(QMProgressDlg::onClose)
    EVT_MENU(QMProgressDlg::HelpCommand, QMProgressDlg::onDialogHelp)
wxEND_EVENT_TABLE()

QMProgressDlg::QMProgressDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool QMProgressDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
    CreateControls();
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    Hide();
    Centre(wxBOTH);
    return true;
}

void QMProgressDlg::CreateControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto* body = new wxBoxSizer(wxVERTICAL);
    top->Add(body, 0, wxEXPAND | wxALL, 5);
    message_ = new wxStaticText(this, MessageId, wxEmptyString);
    body->Add(message_, 0, wxALL, 5);
    gauge_ = new wxGauge(this, GaugeId, 100, wxDefaultPosition, wxSize(650, -1), wxGA_HORIZONTAL);
    gauge_->SetValue(1);
    body->Add(gauge_, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    auto* cancel = new wxButton(this, CancelId, "&Cancel");
    buttons->Add(cancel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 2);
    // Esc presses Cancel, as in any window with one; Return does not, so a
    // Return meant for the window before cannot stop the work.
    SetEscapeId(CancelId);

    wxAcceleratorEntry keys[3];
    keys[0].Set(wxACCEL_CTRL, '?', HelpCommand);
    keys[1].Set(wxACCEL_CTRL | wxACCEL_SHIFT, '?', HelpCommand);
    // Ctrl+'?' as the toolkit names it where '?' is Shift with '/'.
    keys[2].Set(wxACCEL_CTRL | wxACCEL_SHIFT, '/', HelpCommand);
    SetAcceleratorTable(wxAcceleratorTable(3, keys));
}

void QMProgressDlg::progress(double percent, const char* text, bool& cancelled)
{
    if (text && message_ && !cancelled_)
        message_->SetLabel(wxString::FromUTF8(text));
    if (gauge_) {
        // The gauge refuses values outside its range.
        double shown = std::isnan(percent) ? 0.0 : std::clamp(std::floor(percent), 0.0, 100.0);
        gauge_->SetValue(static_cast<int>(shown));
    }
    cancelled = cancelled_;
}

void QMProgressDlg::onCancel(wxCommandEvent&)
{
    // Handled here: the dialog neither closes nor ends.
    cancel();
}

void QMProgressDlg::cancel()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    // The work may take seconds to stop (a step that cannot stop half-way
    // ends first): the window says at once that the cancel was heard.
    if (message_)
        message_->SetLabel(wxString::FromUTF8("Cancelling …"));
    if (wxWindow* button = FindWindow(CancelId))
        button->Disable();
    Refresh();
    Update();
}

void QMProgressDlg::onClose(wxCloseEvent& event)
{
    // The owner closes the window when its work has stopped; closing it
    // from outside asks for that, as Cancel does.
    if (event.CanVeto()) {
        event.Veto();
        cancel();
        return;
    }
    Destroy();
}

void QMProgressDlg::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}
