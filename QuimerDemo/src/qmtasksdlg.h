// The modeless "Recording jobs" window that follows the render service's job
// queue: one row per job accepted and not yet ended, the running job's
// progress text and percentage, and Delete on selected rows to stop them.
// It shows itself when the first job arrives and hides when the last one has
// ended. GUI thread only: every call comes from the engine's notification
// delivery on the main window's timer.
#pragma once

#include <wx/dialog.h>

#include "guiwindowstate.h"

class GuiProfile;
class wxGauge;
class wxListCtrl;
class wxListEvent;
class wxMoveEvent;
class wxSizeEvent;
class wxStaticText;

class QMTasksDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMTasksDlg);
    wxDECLARE_EVENT_TABLE();

public:
    QMTasksDlg() = default;
    QMTasksDlg(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
               long style);

    // Creates the window hidden and centred; the caller's size stays.
    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // A job the service accepted: a row when the input file text is given;
    // the first job of an empty queue shows the window.
    void newJob(int jobId, const char* inputFile);
    // A job starts: the label empties and the gauge goes to 0.
    void beginJob(int jobId);
    // A progress report of any job, percent in 0..100 (shown rounded down).
    // While a kill request is pending and a row is selected, kill becomes
    // true and killJobId the first selected row's job id; with no row
    // selected the request lapses.
    void progress(int jobId, double percent, const char* text, bool& kill, int& killJobId);
    // A job ended: its row goes; the last one hides the window.
    void endJob(int jobId);
    // A job failed: its row goes and the failure's text takes the current
    // job's place, whole (wrapped to the window's width, at least the width
    // its job list needs, the window made tall enough and kept inside the
    // screen) and as it is written, where it stays, the window shown, until
    // the next job begins.
    void failJob(int jobId, const char* text);

    // The window's extent and state under prefix + "Extent" and
    // prefix + "State" in the profile's current group.
    void write(GuiProfile& profile, const char* prefix) const;
    void read(GuiProfile& profile, const char* prefix);

    void onWindowMove(wxMoveEvent& event);
    void onWindowSize(wxSizeEvent& event);
    void onKeyEvent(wxListEvent& event);
    void onDialogHelp(wxCommandEvent& event);

    int jobCount() const { return jobCount_; }
    bool killRequested() const { return killRequest_; }
    wxListCtrl* jobList() const { return jobList_; }
    wxStaticText* currentJobLabel() const { return currentJob_; }
    wxGauge* gauge() const { return gauge_; }

    static constexpr int DialogId = 1500;
    static constexpr int JobListId = 10144;
    static constexpr int CurrentJobId = 10145;
    static constexpr int GaugeId = 10146;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Tasks.html";

private:
    // The job's row goes and the count drops.
    void removeJob(int jobId);
    // The failure shown in the current job's label, wrapped to its width;
    // grow: the window is made tall enough for it, inside the screen.
    void showFailure(bool grow);
    // The failure in the label, wrapped for a window clientWidth wide
    // (pixels).
    void setWrappedFailure(int clientWidth);
    // The window's frame (pixels the window is larger than its client
    // area), or a likely one where it is not known yet.
    wxSize frameSize(const wxRect& screen) const;

    // Borders (pixels) of the "Current job" box and of its label.
    static constexpr int BoxBorder = 5;
    static constexpr int LabelBorder = 5;

    GuiWindowState windowState_;
    wxListCtrl* jobList_ = nullptr;
    wxStaticText* currentJob_ = nullptr;
    wxGauge* gauge_ = nullptr;
    int jobCount_ = 0;
    bool killRequest_ = false;
    // The text of the last failure, shown until the next job begins.
    wxString failure_;
    // The client size (pixels) a failure gave the window, until the window
    // has it; wxDefaultSize otherwise.
    wxSize wantedClient_ = wxDefaultSize;
    // How often that size was asked again since the failure came.
    int settlingAsks_ = 0;
    static constexpr int MostSettlingAsks = 3;
};
