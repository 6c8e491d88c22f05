/*
 * Builds the equaliser options panel and its dialog, and keeps the five process-wide flags that
 * both of them use. The panel's controls start from the flags and can be changed only if playback
 * was stopped when the panel was built. validatePanel copies the controls back into the flags, and
 * the dialog's Validate calls it once, after the child windows' validators. write and read store
 * the flags as bool values in a named profile group, then restore the group that was current
 * before.
 */
#include "qmequaliseroptionsdlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "guiprofile.h"
#include "qmdialogcommon.h"
#include "qmplayerglobals.h"

// These start values match the defaults that read falls back on, so a profile that lacks a key
// gives the same flag as a first start.
bool QMEqualiserOptionsPanel::IsLinearPhase = false;
bool QMEqualiserOptionsPanel::ReturnToStart = true;
bool QMEqualiserOptionsPanel::ShowSplash = true;
bool QMEqualiserOptionsPanel::RestoreFiles = true;
bool QMEqualiserOptionsPanel::OutputDefaultsToSource = false;

wxBEGIN_EVENT_TABLE(QMEqualiserOptionsPanel, wxPanel)
    EVT_MENU(QMDialogHelpCommand, QMEqualiserOptionsPanel::onDialogHelp)
wxEND_EVENT_TABLE()

QMEqualiserOptionsPanel::QMEqualiserOptionsPanel(wxWindow* parent, int id, const wxPoint& pos,
                                                 const wxSize& size, long style, const wxString& name)
{
    Create(parent, id, pos, size, style, name);
}

bool QMEqualiserOptionsPanel::Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                                     long style, const wxString& name)
{
    // With this extra style set before creation, command events from the panel's controls stop at
    // the panel instead of travelling up to the dialog that holds it.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxPanel::Create(parent, id, pos, size, style, name);
    CreateControls();
    return true;
}

void QMEqualiserOptionsPanel::CreateControls()
{
    // The enabled state is read only once, here. A panel built while audio plays keeps its
    // controls disabled even if playback stops while it shows, and validatePanel checks the
    // playback state again when the user confirms.
    const bool enabled = QMPlaybackStopped();
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    auto* topology = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Filter Topology"), wxVERTICAL);
    top->Add(topology, 0, wxEXPAND | wxALL, 5);
    wxWindow* box = topology->GetStaticBox();
    // wxRB_GROUP starts the group, so the two topology buttons exclude each other. Both values are
    // set from the flag, so exactly one of them starts checked.
    linearPhase_ = new wxRadioButton(box, LinearPhaseId, "Linear phase", wxDefaultPosition, wxDefaultSize,
                                     wxRB_GROUP);
    linearPhase_->SetValue(IsLinearPhase);
    topology->Add(linearPhase_, 0, wxALL, 2);
    minimumPhase_ = new wxRadioButton(box, MinimumPhaseId, "Minimum phase");
    minimumPhase_->SetValue(!IsLinearPhase);
    topology->Add(minimumPhase_, 0, wxALL, 2);

    auto* general = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "General settings"), wxVERTICAL);
    top->Add(general, 0, wxEXPAND | wxALL, 5);
    box = general->GetStaticBox();
    // The lambda captures box by reference, and box was just set to the "General settings" box.
    // Each check box is therefore a child of that box and is added to its sizer.
    auto addBox = [&](int id, const char* text, bool value) {
        auto* check = new wxCheckBox(box, id, text);
        check->SetValue(value);
        general->Add(check, 0, wxALL, 2);
        return check;
    };
    returnToStart_ = addBox(ReturnToStartId, "Return to start when play stopped", ReturnToStart);
    showSplash_ = addBox(ShowSplashId, "Show splash screen on startup", ShowSplash);
    restoreFiles_ = addBox(RestoreFilesId, "Restore files on startup", RestoreFiles);
    outputDefaultsToSource_ =
        addBox(OutputDefaultsToSourceId, "Output folder defaults to session folder", OutputDefaultsToSource);

    // The initializer list needs one element type, so each control is cast to wxWindow*.
    for (wxWindow* control : {static_cast<wxWindow*>(linearPhase_), static_cast<wxWindow*>(minimumPhase_),
                              static_cast<wxWindow*>(returnToStart_), static_cast<wxWindow*>(showSplash_),
                              static_cast<wxWindow*>(restoreFiles_),
                              static_cast<wxWindow*>(outputDefaultsToSource_)})
        control->Enable(enabled);

    QMSetDialogKeys(this, false, true);
}

bool QMEqualiserOptionsPanel::validatePanel()
{
    // The panel accepts and stores nothing while playback runs, or when its controls were never
    // built, as with a panel made by the default constructor without Create. CreateControls builds
    // all six controls together, so checking one pointer covers all of them.
    if (!QMPlaybackStopped() || !linearPhase_)
        return true;
    IsLinearPhase = linearPhase_->GetValue();
    ReturnToStart = returnToStart_->GetValue();
    ShowSplash = showSplash_->GetValue();
    RestoreFiles = restoreFiles_->GetValue();
    OutputDefaultsToSource = outputDefaultsToSource_->GetValue();
    return true;
}

void QMEqualiserOptionsPanel::write(const char* group, GuiProfile& profile)
{
    // The current group name is copied by value before the switch, so it can be restored at the
    // end.
    string_ext<char> previous = profile.groupName();
    profile.group(group);
    profile.write(IsLinearPhase, "IsLinearPhase");
    profile.write(ReturnToStart, "ReturnToStart");
    profile.write(ShowSplash, "ShowSplash");
    profile.write(RestoreFiles, "RestoreFiles");
    profile.write(OutputDefaultsToSource, "OutputDefaultsToSource");
    profile.group(previous.c_str());
}

void QMEqualiserOptionsPanel::read(const char* group, GuiProfile& profile)
{
    string_ext<char> previous = profile.groupName();
    profile.group(group);
    profile.read(IsLinearPhase, "IsLinearPhase", false);
    profile.read(ReturnToStart, "ReturnToStart", true);
    profile.read(ShowSplash, "ShowSplash", true);
    profile.read(RestoreFiles, "RestoreFiles", true);
    profile.read(OutputDefaultsToSource, "OutputDefaultsToSource", false);
    profile.group(previous.c_str());
}

void QMEqualiserOptionsPanel::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}

wxIMPLEMENT_DYNAMIC_CLASS(QMEqualiserOptionsDlg, wxDialog);

QMEqualiserOptionsDlg::QMEqualiserOptionsDlg(wxWindow* parent, int id, const wxString& caption,
                                             const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool QMEqualiserOptionsDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                                   const wxSize& size, long style)
{
    QMCreateDialog(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
    return true;
}

void QMEqualiserOptionsDlg::CreateControls()
{
    panel_ = new QMEqualiserOptionsPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                                         wxPanelNameStr);
    QMLayOutPanelDialog(this, panel_);
}

bool QMEqualiserOptionsDlg::Validate()
{
    // wxDialog::Validate recurses into the child windows' validators. validatePanel is not named
    // Validate, so that recursion does not reach it, and it runs only here. A dialog with no panel
    // accepts.
    if (!wxDialog::Validate())
        return false;
    return panel_ ? panel_->validatePanel() : true;
}
