// A small progress window: a message line, a percentage gauge and a Cancel
// button that only raises a flag, which the owner reads back with every
// report, and shows at once that it was heard. Esc and the window's close
// box raise the same flag. Constructed
// hidden; the owner shows it, reports into it and destroys it. GUI thread
// only.
#pragma once

#include <wx/dialog.h>

class wxGauge;
class wxStaticText;

class QMProgressDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMProgressDlg);
    wxDECLARE_EVENT_TABLE();

public:
    QMProgressDlg() = default;
    QMProgressDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                  long style);

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // Shows text (unchanged when null) and percent rounded down on the
    // gauge (held to 0 to 100, not a number shows 0); cancelled receives
    // whether Cancel was pressed.
    void progress(double percent, const char* text, bool& cancelled);

    void onCancel(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onDialogHelp(wxCommandEvent& event);

    bool cancelled() const { return cancelled_; }
    // Raises the flag, once: the message then reads "Cancelling …" (later
    // reports leave it) and the Cancel button is disabled.
    void cancel();

    static constexpr int MessageId = 10152;
    static constexpr int GaugeId = 10153;
    // Not the standard cancel id, so the dialog's own cancel handling (which
    // would end the dialog) does not reach it; Esc is routed to it.
    static constexpr int CancelId = 16;
    static constexpr int HelpCommand = 1010;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Progress.html";

private:
    wxStaticText* message_ = nullptr;
    wxGauge* gauge_ = nullptr;
    bool cancelled_ = false;
};
