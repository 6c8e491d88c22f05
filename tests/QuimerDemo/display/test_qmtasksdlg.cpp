#include "qmguitest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "guiprofile.h"
#include "qmtasksdlg.h"

namespace {

class QMTasksDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, "main");
        dialog_ = new QMTasksDlg(frame_, QMTasksDlg::DialogId, "Recording jobs", wxDefaultPosition,
                                 wxSize(700, 300), wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER);
    }
    void TearDown() override
    {
        frame_->Destroy();
        qmPumpEvents(2);
    }

    wxListCtrl& list() { return *dialog_->jobList(); }
    void select(long row, bool on)
    {
        list().SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
    void pressKey(int key)
    {
        wxListEvent event(wxEVT_LIST_KEY_DOWN, QMTasksDlg::JobListId);
        event.m_code = key;
        event.SetEventObject(&list());
        list().GetEventHandler()->ProcessEvent(event);
    }
    // One progress report; answers whether it asked to stop a job, and which.
    std::pair<bool, int> report(int jobId, double percent, const char* text = "Rendering")
    {
        bool kill = false;
        int killJobId = -1;
        dialog_->progress(jobId, percent, text, kill, killJobId);
        return {kill, killJobId};
    }

    wxFrame* frame_ = nullptr;
    QMTasksDlg* dialog_ = nullptr;
};

TEST_F(QMTasksDlgTest, ShowsWithTheFirstJobAndHidesWhenTheLastEnds)
{
    EXPECT_FALSE(dialog_->IsShown());
    EXPECT_EQ(dialog_->GetSize(), wxSize(700, 300)) << "the caller's size stays";
    ASSERT_EQ(list().GetColumnCount(), 2);

    dialog_->newJob(1, "/music/a.wav");
    dialog_->newJob(2, "/music/b.wav");
    EXPECT_TRUE(dialog_->IsShown());
    ASSERT_EQ(list().GetItemCount(), 2);
    EXPECT_EQ(list().GetItemText(1, 0), "/music/b.wav");
    EXPECT_EQ(list().GetItemText(1, 1), "2");
    EXPECT_EQ(list().GetItemData(1), 2u);
    // Before the first job begins.
    EXPECT_EQ(dialog_->gauge()->GetValue(), 1);
    EXPECT_EQ(dialog_->currentJobLabel()->GetLabel(), "");
    qmScreenshot(dialog_, "tasks_dialog");

    dialog_->endJob(1); // ended
    ASSERT_EQ(list().GetItemCount(), 1);
    EXPECT_EQ(list().GetItemData(0), 2u);
    EXPECT_TRUE(dialog_->IsShown());
    dialog_->endJob(2); // failed: handled alike
    EXPECT_EQ(list().GetItemCount(), 0);
    EXPECT_EQ(dialog_->jobCount(), 0);
    EXPECT_FALSE(dialog_->IsShown());

    // Closed by the user in between, it reappears only when the queue
    // fills again from empty.
    dialog_->newJob(3, "/music/c.wav");
    dialog_->Hide();
    dialog_->newJob(4, "/music/d.wav");
    EXPECT_FALSE(dialog_->IsShown());
    dialog_->endJob(3);
    dialog_->endJob(4);
    dialog_->newJob(5, "/music/e.wav");
    EXPECT_TRUE(dialog_->IsShown());
}

TEST_F(QMTasksDlgTest, JobsWithoutTextAndUnknownEnds)
{
    // Counted and shown, but no row.
    dialog_->newJob(7, nullptr);
    EXPECT_TRUE(dialog_->IsShown());
    EXPECT_EQ(dialog_->jobCount(), 1);
    EXPECT_EQ(list().GetItemCount(), 0);

    // An unknown id removes no row but still lowers the count.
    dialog_->newJob(8, "/x.wav");
    dialog_->endJob(99);
    EXPECT_EQ(list().GetItemCount(), 1);
    EXPECT_EQ(dialog_->jobCount(), 1);
    EXPECT_TRUE(dialog_->IsShown());

    // Ends nobody announced never push the count below 0, where the next
    // job would no longer show the window.
    dialog_->endJob(8);
    dialog_->endJob(8);
    dialog_->endJob(9);
    EXPECT_EQ(dialog_->jobCount(), 0);
    EXPECT_FALSE(dialog_->IsShown());
    dialog_->newJob(10, "/y.wav");
    EXPECT_TRUE(dialog_->IsShown());
    EXPECT_EQ(dialog_->jobCount(), 1);
}

TEST_F(QMTasksDlgTest, ProgressShowsTextAndPercentage)
{
    dialog_->newJob(1, "/a.wav");
    dialog_->beginJob(1);
    EXPECT_EQ(dialog_->gauge()->GetValue(), 0);

    report(1, 42.7);
    EXPECT_EQ(dialog_->currentJobLabel()->GetLabel(), "Rendering");
    EXPECT_EQ(dialog_->gauge()->GetValue(), 42);
    report(1, 50, nullptr);
    EXPECT_EQ(dialog_->currentJobLabel()->GetLabel(), "Rendering") << "a null text keeps the label";
    EXPECT_EQ(dialog_->gauge()->GetValue(), 50);

    // The service's percentage is outside input: the gauge refuses values
    // outside its range.
    struct Case {
        double percent;
        int shown;
    } cases[] = {{99.9, 99}, {100, 100}, {250, 100}, {-3, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 100}};
    for (const Case& c : cases) {
        report(1, c.percent);
        EXPECT_EQ(dialog_->gauge()->GetValue(), c.shown) << c.percent;
    }

    // Each begin empties the label and restarts the gauge.
    dialog_->beginJob(2);
    EXPECT_EQ(dialog_->currentJobLabel()->GetLabel(), "");
    EXPECT_EQ(dialog_->gauge()->GetValue(), 0);
}

TEST_F(QMTasksDlgTest, DeleteStopsTheSelectedJobsOneAfterTheOther)
{
    dialog_->newJob(1, "/a.wav");
    dialog_->newJob(2, "/b.wav");
    dialog_->newJob(3, "/c.wav");

    pressKey(WXK_DELETE);
    EXPECT_FALSE(dialog_->killRequested()) << "no row selected";
    EXPECT_EQ(report(1, 10), std::make_pair(false, -1));

    select(1, true);
    pressKey(WXK_BACK);
    EXPECT_FALSE(dialog_->killRequested()) << "another key";
    pressKey(WXK_DELETE);
    EXPECT_TRUE(dialog_->killRequested());
    // The selected row's job, whichever job the report is about; asked
    // again at every report while the row stays.
    EXPECT_EQ(report(1, 11), std::make_pair(true, 2));
    EXPECT_EQ(report(1, 12), std::make_pair(true, 2));

    select(2, true);
    dialog_->endJob(2);
    EXPECT_EQ(report(1, 13), std::make_pair(true, 3)) << "the next selected row follows";

    select(1, false);
    EXPECT_EQ(report(1, 14), std::make_pair(false, -1));
    EXPECT_FALSE(dialog_->killRequested()) << "lapses with nothing selected";
    select(0, true);
    EXPECT_EQ(report(1, 15), std::make_pair(false, -1)) << "a new request needs a new Delete";
}

// The extent the user gives the window is kept and, through the settings,
// restored on a new dialog when its first job shows it.
TEST_F(QMTasksDlgTest, WindowExtentIsRememberedAndRestored)
{
    dialog_->newJob(1, "/a.wav");
    qmPumpEvents();
    dialog_->SetSize(640, 280);
    qmPumpEvents(20);

    const std::string path = ::testing::TempDir() + "qmtasksdlg_" + std::to_string(::getpid()) + ".ini";
    std::remove(path.c_str());
    {
        GuiProfile profile(path.c_str(), "Windows");
        dialog_->write(profile, "Tasks");
        ASSERT_TRUE(profile.save(true));
    }
    GuiProfile profile(path.c_str(), "Windows");
    auto* other = new QMTasksDlg(frame_, QMTasksDlg::DialogId, "Recording jobs", wxDefaultPosition,
                                 wxSize(700, 300), wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER);
    other->read(profile, "Tasks");
    other->newJob(1, "/a.wav");
    qmPumpEvents(20);
    EXPECT_EQ(other->GetSize(), wxSize(640, 280));
    std::remove(path.c_str());
}


// A failure reads whole in the window at its size: the label's lines each
// fit in the window, hold the text as it was given, a '&' in a name too,
// and break a long path between its folders or, for a run of letters
// wider than the window, where the line is full. A narrower window wraps
// it again; the next job's begin clears it.
TEST_F(QMTasksDlgTest, AFailureShowsWholeInTheWindow)
{
    const std::string folder = "/media/a rather long name of a removable disk/Recordings of the summer";
    const std::string text = "Recording \"" + folder + "/Name & Friends - " + std::string(120, 'x')
        + ".wav\" failed: No space left on the device that holds \"" + folder
        + "/Name & Friends.wav\".\n\nNothing of it was kept. To record it, use Record As again.";
    dialog_->newJob(1, "/music/Name & Friends.wav");
    dialog_->beginJob(1);
    report(1, 40);
    qmPumpEvents(5);
    dialog_->failJob(1, text.c_str());
    qmPumpEvents(10);
    ASSERT_TRUE(dialog_->IsShown());
    qmScreenshot(dialog_, "record_as_failure_in_the_jobs_window");
    // What the lines hold, with the breaks the wrap made taken out (a
    // space it broke at went with the break).
    const auto unwrapped = [](wxString shown) {
        shown.Replace("\n", "");
        shown.Replace(" ", "");
        return shown.utf8_string();
    };
    std::string spaceless = text;
    spaceless.erase(std::remove_if(spaceless.begin(), spaceless.end(), [](char c) { return c == ' ' || c == '\n'; }),
                    spaceless.end());
    for (const int width : {700, 420}) {
        SCOPED_TRACE(width);
        dialog_->SetSize(width, 300);
        qmPumpEvents(20);
        wxStaticText* label = dialog_->currentJobLabel();
        const wxString shown = label->GetLabelText();
        EXPECT_EQ(unwrapped(shown), spaceless);
        EXPECT_NE(shown.utf8_string().find("Name & Friends"), std::string::npos) << shown;
        EXPECT_GT(shown.Freq('\n'), 3);
        // Every line fits in the window, and the label lies in it whole.
        const int inside = dialog_->GetClientSize().x;
        for (const wxString& line : wxSplit(shown, '\n', '\0'))
            EXPECT_LE(label->GetTextExtent(line).x, inside) << line;
        const wxRect shownAt(dialog_->ScreenToClient(label->GetScreenPosition()), label->GetSize());
        EXPECT_TRUE(wxRect(dialog_->GetClientSize()).Contains(shownAt)) << "the label is cut";
        EXPECT_GE(label->GetSize().x, label->GetBestSize().x);
    }
    EXPECT_EQ(dialog_->gauge()->GetValue(), 0);
    dialog_->beginJob(2);
    EXPECT_EQ(dialog_->currentJobLabel()->GetLabel(), "");
}

} // namespace
