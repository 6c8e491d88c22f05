// The equaliser options: five process-wide flags (filter topology, return to
// the cue start on stop, splash screen, reopening the last files, output
// folder default), the panel that shows and confirms them, and a dialog that
// holds the panel alone. While audio plays the controls are disabled and a
// confirmation stores nothing. GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

class GuiProfile;
class wxCheckBox;
class wxRadioButton;

class QMEqualiserOptionsPanel : public wxPanel {
    wxDECLARE_EVENT_TABLE();

public:
    QMEqualiserOptionsPanel() = default;
    QMEqualiserOptionsPanel(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                            const wxString& name);

    bool Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                const wxString& name);
    void CreateControls();

    // The panel's own confirmation: copies the controls into the flags while
    // playback is stopped. It never refuses. Not named Validate: the
    // toolkit's validation of a parent recurses into its children, and the
    // owner must run this check exactly once, itself.
    bool validatePanel();

    // The five flags as bool values in group, keeping the profile's current
    // group.
    static void write(const char* group, GuiProfile& profile);
    static void read(const char* group, GuiProfile& profile);

    void onDialogHelp(wxCommandEvent& event);

    wxRadioButton* linearPhaseButton() const { return linearPhase_; }
    wxRadioButton* minimumPhaseButton() const { return minimumPhase_; }
    wxCheckBox* returnToStartBox() const { return returnToStart_; }
    wxCheckBox* showSplashBox() const { return showSplash_; }
    wxCheckBox* restoreFilesBox() const { return restoreFiles_; }
    wxCheckBox* outputDefaultsToSourceBox() const { return outputDefaultsToSource_; }

    // Filter topology: true linear phase, false minimum phase.
    static bool IsLinearPhase;
    // Playback returns to the cue start when stopped.
    static bool ReturnToStart;
    static bool ShowSplash;
    // Reopen the last files at start-up.
    static bool RestoreFiles;
    // The output folder defaults to the session folder.
    static bool OutputDefaultsToSource;

    static constexpr int LinearPhaseId = 10103;
    static constexpr int MinimumPhaseId = 10104;
    static constexpr int ReturnToStartId = 10106;
    static constexpr int ShowSplashId = 10107;
    static constexpr int RestoreFilesId = 10108;
    static constexpr int OutputDefaultsToSourceId = 10109;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Equalizer_Options.html";

private:
    wxRadioButton* linearPhase_ = nullptr;
    wxRadioButton* minimumPhase_ = nullptr;
    wxCheckBox* returnToStart_ = nullptr;
    wxCheckBox* showSplash_ = nullptr;
    wxCheckBox* restoreFiles_ = nullptr;
    wxCheckBox* outputDefaultsToSource_ = nullptr;
};

// The equaliser panel alone in a dialog with OK and Cancel.
class QMEqualiserOptionsDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMEqualiserOptionsDlg);

public:
    QMEqualiserOptionsDlg() = default;
    QMEqualiserOptionsDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                          const wxSize& size, long style);

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // The child windows' validators, then the panel's own check once.
    bool Validate() override;

    static bool ShowToolTips() { return true; }

    QMEqualiserOptionsPanel* panel() const { return panel_; }

private:
    QMEqualiserOptionsPanel* panel_ = nullptr;
};
