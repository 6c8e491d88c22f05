/*
 * Tests the progress dialog through its report call and the child windows it exposes by id: the
 * gauge, the message line and the Cancel button. Each test builds a Dialog fixture, shows it, and
 * calls progress with a percentage, an optional text and a flag that the dialog writes back. The
 * cases check that percentages become whole numbers held to 0..100 and that a null text keeps the
 * current line. They also check that Cancel, Esc or a close request only set the cancelled answer
 * while the window stays shown.
 */
#include "qmguitest.h"

#include <cmath>
#include <functional>
#include <limits>

#include <wx/button.h>
#include <wx/uiaction.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include "qmprogressdlg.h"

namespace {

struct Dialog {
    // The dialog has no parent, so the fixture alone must destroy it.
    QMProgressDlg* dlg = new QMProgressDlg(nullptr, 10150, "Converting", wxDefaultPosition, wxSize(700, -1),
                                           wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER);
    ~Dialog()
    {
        // Destroy only schedules the deletion. Pumping events lets it finish before the next test
        // builds another dialog.
        dlg->Destroy();
        qmPumpEvents();
    }
    // dynamic_cast gives null if the id finds a window of another type, which the ASSERT_NE checks
    // catch.
    wxGauge* gauge() const { return dynamic_cast<wxGauge*>(dlg->FindWindow(QMProgressDlg::GaugeId)); }
    wxStaticText* message() const
    {
        return dynamic_cast<wxStaticText*>(dlg->FindWindow(QMProgressDlg::MessageId));
    }
};

TEST(QMProgressDlg, ReportsMoveTheGaugeAndTheMessage)
{
    Dialog d;
    EXPECT_FALSE(d.dlg->IsShown());  // the owner shows it
    ASSERT_NE(d.gauge(), nullptr);
    ASSERT_NE(d.message(), nullptr);
    EXPECT_EQ(d.gauge()->GetRange(), 100);
    EXPECT_EQ(d.gauge()->GetValue(), 1);
    d.dlg->Show();

    // The flag starts true, so EXPECT_FALSE proves that progress writes it rather than leaving it
    // as it was.
    bool cancelled = true;
    d.dlg->progress(12, "Starting", cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(d.message()->GetLabel(), "Starting");

    struct Case {
        double percent;
        int shown;
    } cases[] = {{99.9, 99}, {0.4, 0}, {50, 50}, {100, 100},
                 // Values the gauge cannot show are held to its range.
                 {150, 100}, {-3, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 100}};
    for (const Case& c : cases) {
        d.dlg->progress(c.percent, nullptr, cancelled);
        // A report of 99.9 shows 99 and 0.4 shows 0, so the value is cut off, not rounded. A NaN
        // report shows 0.
        EXPECT_EQ(d.gauge()->GetValue(), c.shown) << c.percent;
        EXPECT_EQ(d.message()->GetLabel(), "Starting") << "a null text keeps the line";
    }
    d.dlg->progress(42, " 42% Complete", cancelled);
    qmScreenshot(d.dlg, "progress_dialog");
}

// Cancel raises the flag and nothing else: the window stays open and the
// next report answers cancelled, as does every later one.
TEST(QMProgressDlg, CancelOnlyRaisesTheFlag)
{
    Dialog d;
    d.dlg->Show();
    auto* cancel = dynamic_cast<wxButton*>(d.dlg->FindWindow(QMProgressDlg::CancelId));
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->GetLabel(), "&Cancel");
    bool cancelled = true;
    d.dlg->progress(10, "Working", cancelled);
    EXPECT_FALSE(cancelled);

    // The click goes straight to the button's handler instead of through a simulated mouse. The
    // pump then runs anything the handler queued.
    wxCommandEvent click(wxEVT_BUTTON, QMProgressDlg::CancelId);
    click.SetEventObject(cancel);
    cancel->ProcessWindowEvent(click);
    qmPumpEvents();
    EXPECT_TRUE(d.dlg->IsShown());
    d.dlg->progress(20, "Working", cancelled);
    EXPECT_TRUE(cancelled);
    d.dlg->progress(30, nullptr, cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(d.gauge()->GetValue(), 30);
}

// Esc typed in the window and a request to close it ask for what Cancel
// asks: the flag rises and the window stays for its owner to close.
TEST(QMProgressDlg, EscAndClosingTheWindowCancelToo)
{
    struct Case {
        const char* name;
        std::function<void(QMProgressDlg*)> ask;
    } const cases[] = {
        {"Esc",
         [](QMProgressDlg* dlg) {
             dlg->Raise();
             // Focusing Cancel and pumping before the simulated key lets Esc reach the dialog as a
             // real key press.
             dlg->FindWindow(QMProgressDlg::CancelId)->SetFocus();
             qmPumpEvents(10);
             wxUIActionSimulator().Char(WXK_ESCAPE);
         }},
        {"close box", [](QMProgressDlg* dlg) { dlg->Close(); }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh dialog, so the flag raised by the first case cannot carry into
        // the second.
        Dialog d;
        d.dlg->Show();
        bool cancelled = true;
        d.dlg->progress(10, "Working", cancelled);
        EXPECT_FALSE(cancelled) << c.name;
        c.ask(d.dlg);
        qmPumpEvents(10);
        EXPECT_TRUE(d.dlg->IsShown()) << c.name;
        d.dlg->progress(20, "Working", cancelled);
        EXPECT_TRUE(cancelled) << c.name;
    }
}

}  // namespace
