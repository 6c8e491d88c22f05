/*
 * Builds the preferences dialog: a tree book with one page per options panel, each with an icon
 * sized for the screen's resolution, and OK and Cancel below. Showing the dialog is passed on to
 * the driver panel. Validation checks the driver page before the equaliser page.
 */
#include "qmpreferencesdlg.h"

#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/treebook.h>

#include "guibitmap.h"
#include "qmdialogcommon.h"
#include "qmdriveroptionsdlg.h"
#include "qmequaliseroptionsdlg.h"
#include "qmplayerglobals.h"
#include "qmresources.h"

wxIMPLEMENT_DYNAMIC_CLASS(QMPreferencesDlg, wxDialog);

wxBEGIN_EVENT_TABLE(QMPreferencesDlg, wxDialog)
    EVT_SIZE(QMPreferencesDlg::onWindowSize)
    EVT_MENU(QMDialogHelpCommand, QMPreferencesDlg::onDialogHelp)
wxEND_EVENT_TABLE()

namespace {

// These indices follow the order of the AddPage calls below; SetPageImage and SetSelection depend
// on that order.
constexpr int EqualiserPage = 0;
constexpr int DriverPage = 1;

} // namespace

QMPreferencesDlg::QMPreferencesDlg(wxWindow* parent, QMsQuimerApp* engine, int id, const wxString& caption,
                                   const wxPoint& pos, const wxSize& size, long style)
    : engine_(engine)
{
    Create(parent, id, caption, pos, size, style);
}

bool QMPreferencesDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                              const wxSize& size, long style)
{
    // Cleared before the controls are built, so the size handler's null guards hold until
    // CreateControls sets them.
    treebook_ = nullptr;
    treebookSizer_ = nullptr;
    QMCreateDialog(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
    return true;
}

int QMPreferencesDlg::iconVariant(double resolution)
{
    // A negative index falls back to variant 0, the 72 dpi entry; index 2 (108 dpi), for example,
    // gives 66 pixel icons.
    int index = GuiDpiScale(resolution).closestIndex(ImageDPIs, 5);
    return index < 0 ? 0 : index;
}

void QMPreferencesDlg::CreateControls()
{
    const int variant = iconVariant(GuiDpiScale().resolution());
    // One variant chooses both the image list's size and each bitmap's data, so every icon fits
    // the list.
    iconSize_ = PreferenceIconSizes[variant];

    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    treebookSizer_ = new wxBoxSizer(wxHORIZONTAL);
    top->Add(treebookSizer_, 0, wxEXPAND | wxALL, 5);

    treebook_ = new wxTreebook(this, TreebookId, wxDefaultPosition, wxDefaultSize, 0, wxEmptyString);
    treebookSizer_->Add(treebook_, 0, wxEXPAND | wxALL, 2);
    auto* images = new wxImageList(iconSize_, iconSize_);
    images->Add(GuiCreateBitmap(general_config_Data[variant], general_config_Size[variant]).bitmap());
    images->Add(GuiCreateBitmap(driver_config_Data[variant], driver_config_Size[variant]).bitmap());
    // The tree book takes ownership of the image list.
    treebook_->AssignImageList(images);

    equaliser_ = new QMEqualiserOptionsPanel(treebook_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                             wxTAB_TRAVERSAL, wxPanelNameStr);
    treebook_->AddPage(equaliser_, "Equaliser", false);
    // Image 0 and image 1 are the bitmaps in the order they were added to the list.
    treebook_->SetPageImage(EqualiserPage, 0);
    driver_ = new QMDriverOptionsPanel(treebook_, engine_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       wxTAB_TRAVERSAL, wxPanelNameStr);
    treebook_->AddPage(driver_, "Driver", false);
    treebook_->SetPageImage(DriverPage, 1);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    top->Add(buttonRow, 0, wxALIGN_RIGHT | wxALL, 0);
    QMAddOkCancel(this, buttonRow, wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP | wxBOTTOM, 5, this);
    QMSetDialogKeys(this, true, true);
}

bool QMPreferencesDlg::Show(bool show)
{
    // The driver panel is told after the dialog has changed state, whether or not it actually
    // changed.
    bool changed = wxDialog::Show(show);
    if (driver_)
        driver_->OnShow(show);
    return changed;
}

bool QMPreferencesDlg::Validate()
{
    if (!wxDialog::Validate())
        return false;
    // The driver page is the only one that refuses: it goes first, so that
    // a refusal leaves the equaliser flags as they were.
    if (driver_ && !driver_->validatePanel()) {
        if (treebook_)
            treebook_->SetSelection(DriverPage);
        return false;
    }
    // A missing equaliser panel counts as passed.
    return equaliser_ ? equaliser_->validatePanel() : true;
}

void QMPreferencesDlg::onWindowSize(wxSizeEvent&)
{
    if (GetAutoLayout())
        Layout();
    // The tree book was added with proportion 0, so it is resized to match its sizer after every
    // layout.
    if (treebook_ && treebookSizer_)
        treebook_->SetSize(treebookSizer_->GetSize());
}

void QMPreferencesDlg::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}
