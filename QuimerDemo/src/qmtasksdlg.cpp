#include "qmtasksdlg.h"

#include <algorithm>
#include <cmath>

#include <wx/display.h>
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
    top->Add(current, 0, wxEXPAND | wxALL, BoxBorder);
    currentJob_ = new wxStaticText(current->GetStaticBox(), CurrentJobId, wxEmptyString);
    current->Add(currentJob_, 0, wxALL, LabelBorder);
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
    wantedClient_ = wxDefaultSize;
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
    settlingAsks_ = 0;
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
    // Everything is reckoned in the window's client size: its frame (the
    // window manager's border and title) is not known before the window has
    // been given its first size, and a size that counts it wrongly would
    // grow the window by the frame at every failure.
    const wxRect screen = wxDisplay(this).GetClientArea();
    const wxSize frame = frameSize(screen);
    const int widest = screen.width - frame.x;
    const int tallest = screen.height - frame.y;
    // The text is wrapped to the window's width: the width the user gives
    // it, and when the failure comes, at least the width its job list
    // needs, so that it reads at a readable width also in a window that has
    // not been given its first size yet.
    currentJob_->SetLabelText(wxEmptyString);
    const int least = GetSizer()->GetMinSize().x;
    int width = grow ? std::min(std::max(GetClientSize().x, least), widest) : GetClientSize().x;
    setWrappedFailure(width);
    // A failure too long for the screen's height takes the screen's width.
    if (grow && GetSizer()->GetMinSize().y > tallest && width < widest) {
        width = widest;
        setWrappedFailure(width);
    }
    Layout();
    if (!grow)
        return;
    // When the failure comes, the window grows to show the whole text
    // inside the screen; a height the user gave it that is larger stays,
    // and so does a height the user gives it after.
    const int height = std::min(std::max(GetClientSize().y, GetSizer()->GetMinSize().y), tallest);
    const wxSize client(width, height);
    wantedClient_ = client;
    if (client != GetClientSize())
        SetClientSize(client);
    // The whole window lies inside the screen.
    const wxSize outer = client + frame;
    const wxPoint at = GetPosition();
    const int x = std::clamp(at.x, screen.x, std::max(screen.x, screen.GetRight() + 1 - outer.x));
    const int y = std::clamp(at.y, screen.y, std::max(screen.y, screen.GetBottom() + 1 - outer.y));
    if (x != at.x || y != at.y)
        Move(x, y);
}

void QMTasksDlg::setWrappedFailure(int clientWidth)
{
    // The text shows as it is (a '&' in a name is no mnemonic). Its width:
    // the window's less the borders of the box around the label and of the
    // sizers that hold them, and less what the label adds around its text.
    auto* box = static_cast<wxStaticBox*>(currentJob_->GetParent());
    int boxTop = 0;
    int boxSide = 0;
    box->GetBordersForSizer(&boxTop, &boxSide);
    currentJob_->SetLabelText("x");
    const int padding = std::max(0, currentJob_->GetBestSize().x - currentJob_->GetTextExtent("x").x);
    const int width = clientWidth - 2 * (BoxBorder + boxSide + LabelBorder) - padding;
    currentJob_->SetLabelText(wrapped(*currentJob_, failure_, std::max(width, currentJob_->FromDIP(100))));
}

wxSize QMTasksDlg::frameSize(const wxRect& screen) const
{
    // The frame as the window knows it once it has had a size; before, or
    // where the window knows an unlikely one, the most a window manager's
    // frame takes in practice, so the window still fits the screen.
    const wxSize frame = GetSize() - GetClientSize();
    const wxSize most(FromDIP(16), FromDIP(48));
    if (frame.x < 0 || frame.y < 0 || frame.x > most.x || frame.y > most.y)
        return wxSize(std::min(most.x, screen.width / 4), std::min(most.y, screen.height / 4));
    return frame;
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
    if (failure_.empty())
        return;
    // A failure shown follows the window's width. Until the window has the
    // size the failure gave it, a size it gets is the window manager's
    // first (a window shown with its failure is mapped after it and may be
    // given the size it had before): the failure's size is asked again.
    // Once it has it, a size it gets is the user's, and stays.
    // A window manager that keeps another size is asked a few times only.
    const bool settling = wantedClient_ != wxDefaultSize && GetClientSize() != wantedClient_
        && settlingAsks_ < MostSettlingAsks;
    if (settling)
        ++settlingAsks_;
    else
        wantedClient_ = wxDefaultSize;
    CallAfter([this, settling] { showFailure(settling); });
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
