// The player's settings window: a tree book with the "Equaliser" page (the
// equaliser options panel) and the "Driver" page (the driver options panel),
// each with an icon drawn for the screen's resolution. OK checks both pages
// before either stores anything. GUI thread only.
#pragma once

#include <wx/dialog.h>

class QMDriverOptionsPanel;
class QMEqualiserOptionsPanel;
class QMsQuimerApp;
class wxBoxSizer;
class wxSizeEvent;
class wxTreebook;

class QMPreferencesDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMPreferencesDlg);
    wxDECLARE_EVENT_TABLE();

public:
    QMPreferencesDlg() = default;
    // engine is handed on to the driver panel, which holds its own
    // reference.
    QMPreferencesDlg(wxWindow* parent, QMsQuimerApp* engine, int id, const wxString& caption,
                     const wxPoint& pos, const wxSize& size, long style);

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // Shows or hides the dialog, then tells the driver panel.
    bool Show(bool show = true) override;
    // The child windows' validators, then the driver page's check and, when
    // it passed, the equaliser page's; a refused driver page is shown.
    bool Validate() override;

    void onWindowSize(wxSizeEvent& event);
    void onDialogHelp(wxCommandEvent& event);

    static bool ShowToolTips() { return true; }
    // The page icon size for a screen resolution (pixels per inch), and the
    // index of the image variant drawn for it.
    static int iconVariant(double resolution);

    wxTreebook* treebook() const { return treebook_; }
    QMEqualiserOptionsPanel* equaliserPanel() const { return equaliser_; }
    QMDriverOptionsPanel* driverPanel() const { return driver_; }
    int iconSize() const { return iconSize_; }

    static constexpr int DialogId = 10100;
    static constexpr int TreebookId = 10101;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Preferences.html";

private:
    QMsQuimerApp* engine_ = nullptr;
    wxTreebook* treebook_ = nullptr;
    QMEqualiserOptionsPanel* equaliser_ = nullptr;
    QMDriverOptionsPanel* driver_ = nullptr;
    wxBoxSizer* treebookSizer_ = nullptr;
    int iconSize_ = 0;
};
