// The about box: the program's identity, the acknowledgements of the
// technologies it uses and one Close button, which Return and Escape also
// press. Run modally by its caller and destroyed after. GUI thread only.
#pragma once

#include <wx/dialog.h>

class QMAboutDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMAboutDlg);
    wxDECLARE_EVENT_TABLE();

public:
    // No window until Create.
    QMAboutDlg() = default;
    QMAboutDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
               const wxSize& size, long style);

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                const wxSize& size, long style);
    void Init() {}
    void CreateControls();

    static bool ShowToolTips() { return true; }

    // Size of the identity icon, in pixels at every resolution.
    static constexpr int IconSize = 64;
};
