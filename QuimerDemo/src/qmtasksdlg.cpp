#include "qmtasksdlg.h"

#include <algorithm>
#include <cmath>

#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "guifilesystem.h"
#include "qmdialogcommon.h"
#include "qmplayerglobals.h"

wxIMPLEMENT_DYNAMIC_CLASS(QMTasksDlg, wxDialog);

wxBEGIN_EVENT_TABLE(QMTasksDlg, wxDialog)
    EVT_MOVE(QMTasksDlg::onWindowMove)
    EVT_SIZE(QMTasksDlg::onWindowSize)
    EVT_LIST_KEY_DOWN(QMTasksDlg::JobListId, QMTasksDlg::onKeyEvent)
    EVT_MENU(QMDialogHelpCommand, QMTasksDlg::onDialogHelp)
wxEND_EVENT_TABLE()

namespace {

// The gauge refuses values outside its range, and the service's percentage
// is outside input: held to 0..100, a value that is not a number shows 0.
int gaugeValue(double percent)
{
    if (!std::isfinite(percent))
        return percent > 0 ? 100 : 0;
    return static_cast<int>(std::clamp(std::floor(percent), 0.0, 100.0));
}

// text in lines that each fit width (pixels) in window's font: a line
// breaks after the last space or '/' that fits, so that a path breaks
// between its folders; a run without either that is wider than the line
// breaks where the line is full. The text's own line breaks stay.
wxString wrapped(const wxWindow& window, const wxString& text, int width)
{
    wxString result;
    wxString line;
    const auto fits = [&](const wxString& candidate) { return window.GetTextExtent(candidate).x <= width; };
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        const wxUniChar c = *it;
        if (c == '\n') {
            result += line + '\n';
            line.clear();
            continue;
        }
        if (fits(line + c) || line.empty()) {
            line += c;
            continue;
        }
        // The line is full: it ends after its last space or '/', a space
        // that ends it going with the break.
        const size_t at = line.find_last_of(" /");
        if (at != wxString::npos && at > 0) {
            result += line.substr(0, line[at] == ' ' ? at : at + 1) + '\n';
            line = line.substr(at + 1);
        } else {
            result += line + '\n';
            line.clear();
        }
        // A space that begins the new line is not shown.
        if (!(line.empty() && c == ' '))
            line += c;
    }
    return result + line;
}

} // namespace

QMTasksDlg::QMTasksDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool QMTasksDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(parent, id, caption, pos, size, style, wxDialogNameStr);
    CreateControls();
    Hide();
    Centre(wxBOTH);
    return true;
}

void QMTasksDlg::CreateControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    auto* current = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Current job"), wxVERTICAL);
    top->Add(current, 0, wxEXPAND | wxALL, 5);
    currentJob_ = new wxStaticText(current->GetStaticBox(), CurrentJobId, wxEmptyString);
    current->Add(currentJob_, 0, wxALL, 5);
    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    current->Add(gaugeRow, 0, wxEXPAND | wxALL, 1);
    gauge_ = new wxGauge(current->GetStaticBox(), GaugeId, 100, wxDefaultPosition, wxDefaultSize,
                         wxGA_HORIZONTAL);
    gauge_->SetValue(1);
    gaugeRow->Add(gauge_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 1);

    auto* pending = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Pending jobs"), wxVERTICAL);
    top->Add(pending, 0, wxEXPAND | wxALL, 5);
    auto* listRow = new wxBoxSizer(wxHORIZONTAL);
    pending->Add(listRow, 0, wxEXPAND | wxALL, 0);
    jobList_ = new wxListCtrl(pending->GetStaticBox(), JobListId, wxDefaultPosition, wxSize(600, 150),
                              wxLC_REPORT);
    listRow->Add(jobList_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 2);
    jobList_->InsertColumn(0, "Input file", wxLIST_FORMAT_LEFT, 490);
    jobList_->InsertColumn(1, "Job Id", wxLIST_FORMAT_LEFT, 100);

    QMSetDialogKeys(this, false, true);
}

void QMTasksDlg::newJob(int jobId, const char* inputFile)
{
    if (inputFile && jobList_) {
        long row = jobList_->InsertItem(jobList_->GetItemCount(), GuiToWx(inputFile), -1);
        jobList_->SetItem(row, 1, wxString::Format("%d", jobId), -1);
        jobList_->SetItemData(row, jobId);
    }
    if (jobCount_ == 0) {
        // Shown in front without the keyboard focus: the keys stay with the
        // main window, whose Record As started the job.
        ShowWithoutActivating();
        windowState_.synchroniseState(this);
    }
    ++jobCount_;
}

void QMTasksDlg::beginJob(int)
{
    failure_.clear();
    if (currentJob_)
        currentJob_->SetLabel(wxEmptyString);
    if (gauge_)
        gauge_->SetValue(0);
}

void QMTasksDlg::progress(int, double percent, const char* text, bool& kill, int& killJobId)
{
    if (text && currentJob_) {
        failure_.clear();
        currentJob_->SetLabelText(GuiToWx(text));
    }
    if (gauge_)
        gauge_->SetValue(gaugeValue(percent));
    if (!jobList_ || !killRequest_)
        return;
    // The request stays pending while rows stay selected, so several
    // selected jobs are stopped one after the other.
    long row = jobList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) {
        killRequest_ = false;
        return;
    }
    kill = true;
    killJobId = static_cast<int>(jobList_->GetItemData(row));
}

void QMTasksDlg::endJob(int jobId)
{
    removeJob(jobId);
    if (jobCount_ == 0)
        Hide();
}

void QMTasksDlg::failJob(int jobId, const char* text)
{
    removeJob(jobId);
    failure_ = GuiToWx(text ? text : "");
    if (gauge_)
        gauge_->SetValue(0);
    if (!IsShown()) {
        Show();
        Raise();
    }
    showFailure(true);
}

void QMTasksDlg::showFailure(bool grow)
{
    if (!currentJob_ || failure_.empty())
        return;
    // The label takes the width of its box; the text shows as it is (a
    // '&' in a name is no mnemonic), wrapped to that width.
    auto* box = currentJob_->GetParent();
    const int width = box->GetClientSize().x - 2 * currentJob_->FromDIP(10);
    currentJob_->SetLabelText(wrapped(*currentJob_, failure_, std::max(width, currentJob_->FromDIP(100))));
    // When the failure comes, the window grows to show the whole text; a
    // height the user gave it that is larger stays, and so does a height
    // the user gives it after.
    Layout();
    if (!grow)
        return;
    const int needed = GetSizer()->GetMinSize().y + (GetSize().y - GetClientSize().y);
    if (needed > GetSize().y)
        SetSize(GetSize().x, needed);
}

void QMTasksDlg::removeJob(int jobId)
{
    if (jobList_) {
        long row = jobList_->FindItem(-1, static_cast<wxUIntPtr>(static_cast<long>(jobId)));
        if (row >= 0)
            jobList_->DeleteItem(row);
    }
    // An end that was never announced must not leave the count below 0,
    // where the next job would not show the window.
    if (jobCount_ > 0)
        --jobCount_;
}

void QMTasksDlg::write(GuiProfile& profile, const char* prefix) const
{
    windowState_.write(profile, prefix);
}

void QMTasksDlg::read(GuiProfile& profile, const char* prefix)
{
    windowState_.read(profile, prefix);
}

void QMTasksDlg::onWindowMove(wxMoveEvent& event)
{
    windowState_.trackState(this);
    event.Skip();
}

void QMTasksDlg::onWindowSize(wxSizeEvent&)
{
    windowState_.trackState(this);
    if (GetAutoLayout())
        Layout();
    // A failure shown follows the window's width.
    if (!failure_.empty())
        CallAfter([this] { showFailure(false); });
}

void QMTasksDlg::onKeyEvent(wxListEvent& event)
{
    if (jobList_ && event.GetKeyCode() == WXK_DELETE && jobList_->GetSelectedItemCount() > 0)
        killRequest_ = true;
    event.Skip();
}

void QMTasksDlg::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}
