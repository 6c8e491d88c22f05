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
    if (currentJob_)
        currentJob_->SetLabel(wxEmptyString);
    if (gauge_)
        gauge_->SetValue(0);
}

void QMTasksDlg::progress(int, double percent, const char* text, bool& kill, int& killJobId)
{
    if (text && currentJob_)
        currentJob_->SetLabel(GuiToWx(text));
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
    if (currentJob_)
        currentJob_->SetLabel(GuiToWx(text ? text : ""));
    if (gauge_)
        gauge_->SetValue(0);
    if (!IsShown()) {
        Show();
        Raise();
    }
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
