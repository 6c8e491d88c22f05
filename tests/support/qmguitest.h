// The toolkit for GUI tests: a wx application started once per test program
// (under the X server the test command provides), a guard against message
// boxes nobody answers, the toolkit's own log kept out of dialogs, event
// pumping, and screenshots of real windows saved
// as PNG beside the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/window.h>

// Message boxes shown while a test runs. A box the test declared (while a
// QmExpectedBoxes lives) shows as usual and the test answers it. A box it did
// not ask for would wait for an answer nobody gives: it fails the test at
// once with its caption and text, and is closed before it shows, answered
// as the box's close button answers (Cancel), so the test goes on to its
// end. Other dialogs open on the test's own commands, which answer them.
class QmModalGuard : public wxModalDialogHook {
public:
    static QmModalGuard& instance()
    {
        static QmModalGuard guard;
        return guard;
    }

    // How many QmExpectedBoxes live.
    int expected = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        const auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (!box || expected > 0)
            return wxID_NONE;
        ADD_FAILURE() << "a message box the test did not expect, closed unanswered: \""
                      << box->GetCaption().utf8_string() << "\": " << box->GetMessage().utf8_string()
                      << (box->GetExtendedMessage().empty() ? "" : " ")
                      << box->GetExtendedMessage().utf8_string();
        return wxID_CANCEL;
    }
};

// The toolkit's own log. Its default target gathers errors and warnings and
// shows them in a modal dialog at the next idle time, which nobody would
// answer: here an error or a warning fails the test with its text at once,
// and the rest is printed.
class QmToolkitLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override
    {
        if (level <= wxLOG_Warning)
            ADD_FAILURE() << "the toolkit logged " << (level == wxLOG_Warning ? "a warning" : "an error") << ": "
                          << text.utf8_string();
        else
            std::fprintf(stderr, "%s\n", text.utf8_str().data());
    }
};

// While one lives, the message boxes shown are the test's own to answer.
class QmExpectedBoxes {
public:
    QmExpectedBoxes() { ++QmModalGuard::instance().expected; }
    ~QmExpectedBoxes() { --QmModalGuard::instance().expected; }
    QmExpectedBoxes(const QmExpectedBoxes&) = delete;
    QmExpectedBoxes& operator=(const QmExpectedBoxes&) = delete;
};

class QmGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "qmguitest";
        static char* argv[] = {name, nullptr};
        // A failed toolkit assertion fails the test instead of opening a
        // dialog that nobody will close.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                              const wxString& cond, const wxString& msg) {
            ADD_FAILURE() << "wx assertion " << cond << " in " << func << " at " << file << ":"
                          << line << ": " << msg;
        });
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under xvfb-run";
        delete wxLog::SetActiveTarget(new QmToolkitLog);
        ASSERT_TRUE(wxTheApp->CallOnInit());
        loop_ = new wxEventLoop;
        wxEventLoopBase::SetActive(loop_);
        QmModalGuard::instance().Register();
    }
    void TearDown() override
    {
        QmModalGuard::instance().Unregister();
        wxEventLoopBase::SetActive(nullptr);
        delete loop_;
        wxEntryCleanup();
    }

private:
    wxEventLoop* loop_ = nullptr;
};

inline ::testing::Environment* const QmGuiEnvironmentInstance =
    ::testing::AddGlobalTestEnvironment(new QmGuiEnvironment);

// Lets the toolkit and the X server catch up: pending events, idle events
// and drawing. Repeated a few times since mapping a window takes round trips.
inline void qmPumpEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        wxTheApp->ProcessIdle();
        wxMilliSleep(10);
    }
}

// Saves what the X server shows of the window (the whole screen for null)
// as a PNG beside the test programs, through ImageMagick's import, which
// reads the server's pixels rather than the toolkit's cached drawing.
// With repaint the window is drawn again first; without, the picture shows
// what the window drew by itself. Answers the path; a missing import leaves
// no file and fails no test.
inline std::string qmScreenshot(wxWindow* window, const char* name, bool repaint = true)
{
    if (window && repaint) {
        window->Refresh();
        window->Update();
    }
    qmPumpEvents(40);
    std::string path = std::string("screenshot_") + name + ".png";
    // Written under a name of this process and renamed into place, so that a
    // suite running beside this one in the same folder never reads a
    // half-written picture.
    const std::string part = path + "." + std::to_string(::getpid()) + ".part";
    std::string command = "import -window root ";
    if (window) {
        wxRect r = window->GetScreenRect();
        command += "-crop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                   std::to_string(r.x) + "+" + std::to_string(r.y) + " ";
    }
    command += "png:" + part + " 2>/dev/null";
    if (std::system(command.c_str()) != 0 || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        std::remove(path.c_str());
    }
    return path;
}

// Reads a screenshot; false when there is none or it cannot be read, which
// the caller judges (the toolkit is kept from logging it as an error).
inline bool qmLoadScreenshot(const std::string& png, wxImage& image)
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    const wxLogNull quiet;
    return image.LoadFile(wxString::FromUTF8(png), wxBITMAP_TYPE_PNG);
}

// Where a slider's blue fill ends in its screenshot (the thumb's place),
// along the middle row; -1 when the picture cannot be read.
inline int qmSliderFillEnd(const std::string& png)
{
    wxImage image;
    if (!qmLoadScreenshot(png, image))
        return -1;
    const int y = image.GetHeight() / 2;
    for (int x = image.GetWidth() - 1; x >= 0; --x)
        if (image.GetBlue(x, y) > image.GetRed(x, y) + 80)
            return x;
    return -1;
}
