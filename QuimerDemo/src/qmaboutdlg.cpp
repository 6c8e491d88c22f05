/*
 * Builds the about box as three unlabelled boxes stacked in one column (identity, driver
 * acknowledgement, sound-file library acknowledgement), each a row of a picture or pictures beside
 * a column of centred texts, followed by a right-aligned row holding the single Close button.
 * Create sets the extra style, makes the window, calls CreateControls and then fits the dialog to
 * its sizer before centring it. The resolution-dependent pictures all use one variant index,
 * computed once in CreateControls from the screen's scale, so they match each other.
 */
#include "qmaboutdlg.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "guibitmap.h"
#include "qmresources.h"

wxIMPLEMENT_DYNAMIC_CLASS(QMAboutDlg, wxDialog);

wxBEGIN_EVENT_TABLE(QMAboutDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// Lines of the identity box after the title, version, copyright and
// rights-reserved lines.
const char* const CreditLine = "Additional engineering by the Quimer contributors";
// These two lines and the title lines above them share one text column in the identity box.
const char* const SupportLine = "Support: support@quimer.example";
const char* const WebLine = "Web: https://quimer.example/";
const char* const SoundFileLibraryAddress = "https://libsndfile.github.io/libsndfile/";

// A box without label around a row of pictures and texts.
wxStaticBoxSizer* addBox(wxWindow* parent, wxSizer* content)
{
    // The static box is the parent of every picture and text later put in the row, as addTexts and
    // the callers pass GetStaticBox().
    auto* box = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, wxEmptyString), wxHORIZONTAL);
    // Proportion 0 with wxEXPAND: the box spans the column's full width but keeps its natural
    // height.
    content->Add(box, 0, wxEXPAND | wxALL, 5);
    return box;
}

// A column of centred texts beside a box's picture.
void addTexts(wxStaticBoxSizer* box, int flags, std::initializer_list<const char*> lines)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    // Proportion 1 gives the text column the row's spare width; the caller's flags decide only its
    // vertical alignment.
    box->Add(column, 1, flags | wxALL, 5);
    for (const char* line : lines)
        column->Add(new wxStaticText(box->GetStaticBox(), wxID_STATIC, wxString::FromUTF8(line)), 0,
                    wxALIGN_CENTER_HORIZONTAL | wxALL, 2);
}

// Variant index of an image at the screen's resolution, decoded and shown
// at its own size.
wxStaticBitmap* picture(wxWindow* parent, int index, const unsigned char* const* data,
                        const unsigned long* size, const int* width, const int* height)
{
    // The four arrays are parallel and indexed alike, so index must be valid in each;
    // CreateControls clamps a negative index to 0.
    GuiCreateBitmap bitmap(data[index], size[index]);
    return new wxStaticBitmap(parent, wxID_STATIC, bitmap.bitmap(), wxDefaultPosition,
                              wxSize(width[index], height[index]), 0);
}

}  // namespace

QMAboutDlg::QMAboutDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool QMAboutDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style)
{
    // Stops command events from propagating past the dialog to its parent; it is an extra style,
    // so it is set before the window exists.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(parent, id, caption, pos, size, style);
    CreateControls();
    // Sets the dialog's minimum size to the sizer's and resizes the dialog to it, so every text
    // shows whole.
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    Centre();
    return true;
}

void QMAboutDlg::CreateControls()
{
    // Variant nearest the screen's resolution among the 5 in ImageDPIs; a negative result means
    // none matched, and variant 0 is used.
    int index = GuiDpiScale().closestIndex(ImageDPIs, 5);
    if (index < 0)
        index = 0;

    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto* content = new wxBoxSizer(wxVERTICAL);
    top->Add(content, 0, wxEXPAND | wxALL, 0);

    wxStaticBoxSizer* identity = addBox(this, content);
    // The identity icon is one fixed XPM image at IconSize, not chosen by the resolution index.
    identity->Add(new wxStaticBitmap(identity->GetStaticBox(), wxID_STATIC, wxBitmap(QMIcon64x64_xpm),
                                     wxDefaultPosition, wxSize(IconSize, IconSize), 0),
                  0, wxALL, 5);
    addTexts(identity, wxALIGN_CENTER_VERTICAL,
             {copyrightTitle_1(), copyrightVersion(), copyrightNotice_1(), copyrightNotice_2(),
              CreditLine, SupportLine, WebLine});

    wxStaticBoxSizer* driver = addBox(this, content);
    driver->Add(picture(driver->GetStaticBox(), index, ASIObw_Data, ASIObw_Size, ASIObw_Width, ASIObw_Height),
                0, wxALL, 5);
    addTexts(driver, wxALIGN_CENTER_VERTICAL,
             {"ASIO Technology by Steinberg", "ASIO is a trademark of ",
              "Steinberg Soft- und Hardware GmbH"});

    wxStaticBoxSizer* soundFiles = addBox(this, content);
    auto* pictures = new wxBoxSizer(wxVERTICAL);
    // The two pictures stack vertically and form the row's first item, left of the texts.
    soundFiles->Add(pictures, 0, wxALL, 0);
    wxWindow* box = soundFiles->GetStaticBox();
    pictures->Add(picture(box, index, libsndfile_Data, libsndfile_Size, libsndfile_Width, libsndfile_Height), 0,
                  wxALIGN_CENTER_HORIZONTAL | wxALL, 3);
    pictures->Add(picture(box, index, play_ogg_Data, play_ogg_Size, play_ogg_Width, play_ogg_Height), 0,
                  wxALIGN_CENTER_HORIZONTAL | wxALL, 3);
    // Horizontal centring means nothing in a row (the toolkit refuses the
    // flag there); the texts centre within their own column.
    addTexts(soundFiles, 0,
             {"File input and output handled", "through libsndfile", SoundFileLibraryAddress});

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    top->Add(buttonRow, 0, wxALIGN_RIGHT | wxALL, 5);
    // Realize must follow AddButton; it arranges the buttons as the platform orders them.
    auto* buttons = new wxStdDialogButtonSizer;
    buttonRow->Add(buttons, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
    // wxID_CANCEL lets the dialog's default handler end the modal run without a handler of its
    // own.
    buttons->AddButton(new wxButton(this, wxID_CANCEL, "&Close", wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, wxButtonNameStr));
    buttons->Realize();

    // Return and Escape close the box as the Close button does.
    wxAcceleratorEntry keys[2];
    // Both keys send the Close button's identifier, so all three routes end the dialog the same
    // way.
    keys[0].Set(wxACCEL_NORMAL, WXK_RETURN, wxID_CANCEL);
    keys[1].Set(wxACCEL_NORMAL, WXK_ESCAPE, wxID_CANCEL);
    SetAcceleratorTable(wxAcceleratorTable(2, keys));
}
