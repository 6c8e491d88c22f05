// The help manager's watch of the desktop's viewer, and the program's own
// help window.
#include "qmguitest.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>

#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <wx/frame.h>

#include "guifileform.h"
#include "guihelp.h"
#include "qmbaredesktop.h"
#include "qmtestfiles.h"
#include "qmwindowmanager.h"

namespace {

// Two pages, the first linking to the second.
struct Pages {
    Pages()
    {
        std::ofstream(first) << "<html><head><title>First</title></head><body>"
                                "<a href=\"second.html\">on</a></body></html>";
        std::ofstream(second) << "<html><head><title>Second</title></head><body>second</body></html>";
    }
    qmtest::TempFolder folder{"guihelpwindow"};
    std::string first = folder.path("first.html");
    std::string second = folder.path("second.html");
};

// A stand-in for xdg-open on PATH for the life of the object: it waits the
// given seconds, notes that it ended, and exits with the given status; or it
// runs the script given. The desktop has a browser ($BROWSER names one).
class SlowViewer {
public:
    SlowViewer(double seconds, int status)
    {
        std::ostringstream script;
        script << "sleep " << seconds << "\necho \"$1\" >> '" << ended() << "'\nexit " << status << "\n";
        install(script.str());
    }
    explicit SlowViewer(const std::string& script) { install(script); }
    ~SlowViewer() { ::setenv("PATH", saved_.c_str(), 1); }
    const qmtest::ScopedEnvironment browser_{"BROWSER", "a-browser"};
    SlowViewer(const SlowViewer&) = delete;
    SlowViewer& operator=(const SlowViewer&) = delete;

    std::string ended() const { return folder_.path("ended.txt"); }
    // A file of the stub's folder, for its script to write.
    std::string file(const char* name) const { return folder_.path(name); }

private:
    void install(const std::string& script)
    {
        const std::string stub = folder_.path("xdg-open");
        std::ofstream(stub) << "#!/bin/sh\n" << script;
        ::chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        saved_ = path ? path : "";
        ::setenv("PATH", (folder_.dir() + ":" + saved_).c_str(), 1);
    }

    qmtest::TempFolder folder_{"guihelpviewer"};
    std::string saved_;
};

// The help manager with a fallback that counts the pages handed to it.
struct WatchedHelp {
    WatchedHelp() : help(new GuiHelp("page.html", "/help/"))
    {
        help->fallback([this](const char*) { ++fallbacks; });
    }
    ~WatchedHelp()
    {
        if (help)
            help->removeReference();
    }
    // Pumps the event loop until done() holds, for a generous while.
    template <class Done>
    bool waitFor(Done done)
    {
        for (int i = 0; i < 12000 && !done(); ++i)
            qmPumpEvents(1);
        return done();
    }
    GuiHelp* help;
    int fallbacks = 0;
};

// No child of this process is left, running or ended.
bool noChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A stand-in viewer that runs until the test lets it go, then exits with
// the status given: xdg-open looking for a program on a busy machine, for as
// long as the test wants.
class HeldViewer {
public:
    explicit HeldViewer(int status)
        : viewer_("echo $$ > '" + marks_.path("pid") + "'\nwhile [ ! -e '" + marks_.path("go") +
                  "' ]; do sleep 0.05; done\nexit " + std::to_string(status) + "\n")
    {
    }
    bool started() const { return std::filesystem::exists(marks_.path("pid")); }
    void letGo() const { qmtest::writeBytes(marks_.path("go"), {}); }
    // The descriptors that the viewer's parent (the watcher) holds above
    // standard error.
    std::vector<std::string> watcherFiles() const
    {
        pid_t viewer = 0;
        std::ifstream(marks_.path("pid")) >> viewer;
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(viewer) + "/stat"), stat);
        // The parent follows the state after the command's closing bracket.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/fd", error))
            if (std::stoi(entry.path().filename().string()) > 2)
                files.push_back(std::filesystem::read_symlink(entry.path(), error).string());
        return files;
    }

private:
    qmtest::TempFolder marks_{"guihelpheld"};
    SlowViewer viewer_;
};

// The viewer's answer decides, however late it comes: a viewer that fails
// (xdg-open that found no browser after trying every program it knows, on
// a busy machine long after the busy cursor went) has the page shown in
// the program's own help window, once; one that succeeds late (a browser
// that was slow to take the page) brings no window. A failure that comes
// while a modal flow holds the user (a message box, a progress window)
// waits for it to end. The watcher holds none of the program's files while
// it waits (a connection whose end a peer waits for, the display's), and
// no child stays behind.
TEST(GuiHelpWatch, TheViewersAnswerDecidesHoweverLateItComes)
{
    struct Case {
        const char* what;
        int status;
        bool held;
        bool shown;
    } const cases[] = {
        {"a late failure", 3, false, true},
        {"a late success", 0, false, false},
        {"a late failure while a modal flow holds the user", 3, true, true},
    };
    Pages pages;
    for (const Case& c : cases) {
        HeldViewer viewer(c.status);
        WatchedHelp watched;
        watched.help->fallback([&](const char* path) {
            ++watched.fallbacks;
            GuiHelpWindow::showPage(path, nullptr);
        });
        watched.help->busyLimit(300);
        ASSERT_TRUE(watched.help->help(pages.first.c_str(), false)) << c.what;
        ASSERT_TRUE(watched.waitFor([&] { return viewer.started(); })) << c.what;
        // The watcher lets the files go once it has started the viewer.
        EXPECT_TRUE(watched.waitFor([&] { return viewer.watcherFiles().size() == 1; }))
            << c.what << ": the watcher holds more than the pipe of its report";
        EXPECT_TRUE(watched.waitFor([] { return !wxIsBusy(); })) << c.what << ": the busy limit is over";
        qmPumpEvents(20);
        EXPECT_EQ(GuiHelpWindow::current(), nullptr) << c.what << ": the viewer has not answered yet";
        EXPECT_TRUE(watched.help->watching()) << c.what << ": the viewer is still watched";
        auto hold = c.held ? std::make_unique<GuiMessageForm::Hold>() : nullptr;
        viewer.letGo();
        EXPECT_TRUE(watched.waitFor([&] { return !watched.help->watching(); })) << c.what;
        EXPECT_TRUE(noChildLeft()) << c.what;
        if (hold) {
            qmPumpEvents(20);
            EXPECT_EQ(GuiHelpWindow::current(), nullptr) << c.what << ": shown while the flow holds the user";
            hold.reset();
        }
        // A page handed on is shown once the toolkit's current event is done.
        watched.waitFor([&] { return watched.fallbacks >= (c.shown ? 1 : 0); });
        qmPumpEvents(20);
        EXPECT_EQ(GuiHelpWindow::current() != nullptr, c.shown) << c.what;
        EXPECT_EQ(watched.fallbacks, c.shown ? 1 : 0) << c.what;
        if (GuiHelpWindow* window = GuiHelpWindow::current()) {
            EXPECT_EQ(window->GetTitle().utf8_string(), "First") << c.what;
            window->Destroy();
            qmPumpEvents(5);
        }
    }
}

// A viewer that takes its time (xdg-open trying one program after another)
// shows the busy cursor at once, until the page is handed on.
TEST(GuiHelpWatch, TheBusyCursorShowsWhileTheViewerIsAtWork)
{
    SlowViewer viewer(1, 3);
    WatchedHelp watched;
    ASSERT_FALSE(wxIsBusy());
    ASSERT_TRUE(watched.help->help(nullptr, true));
    EXPECT_TRUE(wxIsBusy()) << "nothing shows that the page is coming";
    EXPECT_TRUE(watched.waitFor([&] { return watched.fallbacks == 1; }));
    EXPECT_FALSE(wxIsBusy());
}

// On a desktop where nothing shows web pages the page goes to the fallback
// at once: the viewer, which could only fail, is not started, and nothing
// waits. Mailcap entries that cannot show a page leave the desktop without:
// Debian's entry for HTML names sensible-browser, which finds no browser
// here, and a pager for every kind of text shows a page's source.
TEST(GuiHelpWatch, WithoutABrowserThePageGoesToTheFallbackAtOnce)
{
    struct Case {
        const char* what;
        const char* mailcap;
    } const cases[] = {
        {"nothing", nullptr},
        {"sensible-browser without a browser", "text/html; sensible-browser '%s'; description=HTML Text\n"},
        {"a pager for text", "text/*; less '%s'; needsterminal\n"},
    };
    for (const Case& c : cases) {
        QmBareDesktop desktop;
        desktop.addProgram("xdg-open", "echo \"$1\" >> '" + desktop.bin() + "/asked.txt'\n");
        if (c.mailcap) {
            for (const char* program : {"run-mailcap", "sensible-browser", "less"})
                desktop.addProgram(program, "exit 1\n");
            desktop.addFile(std::getenv("MAILCAPS"), c.mailcap);
        }
        WatchedHelp watched;
        ASSERT_TRUE(watched.help->help(nullptr, true)) << c.what;
        EXPECT_EQ(watched.fallbacks, 1) << c.what << ": the page is handed on before help() returns";
        EXPECT_FALSE(wxIsBusy()) << c.what;
        EXPECT_FALSE(watched.help->watching()) << c.what;
        qmPumpEvents(20);
        EXPECT_FALSE(std::filesystem::exists(desktop.bin() + "/asked.txt")) << c.what << ": the viewer was started";
        EXPECT_TRUE(noChildLeft()) << c.what;
    }
}

// A viewer that hands the page to a browser that runs already ends well at
// once, and no window need come (a tab in a browser that is not raised, a
// window manager that names no active window): the busy cursor goes with
// the viewer, long before the busy limit.
TEST(GuiHelpWatch, TheBusyCursorGoesWhenTheViewerHandsThePageOn)
{
    SlowViewer viewer(0, 0);
    WatchedHelp watched;
    watched.help->busyLimit(600000);
    ASSERT_TRUE(watched.help->help(nullptr, true));
    EXPECT_TRUE(wxIsBusy());
    ASSERT_TRUE(watched.waitFor([&] { return std::filesystem::exists(viewer.ended()); }));
    EXPECT_TRUE(watched.waitFor([] { return !wxIsBusy(); })) << "the viewer has handed the page on";
    EXPECT_TRUE(watched.waitFor([&] { return !watched.help->watching(); }));
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(watched.fallbacks, 0);
}

// While the viewer runs (a browser that xdg-open runs in the foreground),
// the busy cursor waits for the browser's window; the viewer is watched on
// until it ends, and a browser that ends well brings no fallback.
TEST(GuiHelpWatch, TheBusyCursorWaitsForTheBrowsersWindowWhileTheViewerRuns)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    HeldViewer browser(0);
    WatchedHelp watched;
    watched.help->busyLimit(600000);
    ASSERT_TRUE(watched.help->help(nullptr, true));
    ASSERT_TRUE(watched.waitFor([&] { return browser.started(); }));
    qmPumpEvents(50);
    EXPECT_TRUE(wxIsBusy()) << "the viewer runs, the browser's window has not come";
    auto* window = new wxFrame(nullptr, wxID_ANY, "A browser");
    window->Show();
    EXPECT_TRUE(watched.waitFor([] { return !wxIsBusy(); })) << "the browser's window has come";
    EXPECT_TRUE(watched.help->watching()) << "the browser still runs";
    window->Destroy();
    browser.letGo();
    EXPECT_TRUE(watched.waitFor([&] { return !watched.help->watching(); }));
    qmPumpEvents(20);
    EXPECT_EQ(watched.fallbacks, 0);
}

// A browser that xdg-open runs in the foreground, started cold on a busy
// machine, shows its window long after the request: the busy cursor shows
// until the window comes.
TEST(GuiHelpWatch, TheBusyCursorWaitsForABrowserThatComesLate)
{
    QmWindowManager manager;
    if (!manager.running())
        GTEST_SKIP() << "openbox is not installed";
    if (std::system("command -v xmessage >/dev/null") != 0)
        GTEST_SKIP() << "xmessage is not installed";
    const auto pumpFor = [](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            qmPumpEvents(1);
    };
    qmtest::TempFolder marks("guihelpbrowser");
    // The browser shows its window once the test lets it.
    SlowViewer browser("echo $$ > '" + marks.path("pid") + "'\nwhile [ ! -e '" + marks.path("go")
                       + "' ]; do sleep 0.05; done\nexec xmessage 'A browser'\n");
    WatchedHelp watched;
    ASSERT_TRUE(watched.help->help(nullptr, true));
    pumpFor(std::chrono::milliseconds(800));
    EXPECT_TRUE(wxIsBusy()) << "before the browser's window";
    qmtest::writeBytes(marks.path("go"), {});
    EXPECT_TRUE(watched.waitFor([] { return !wxIsBusy(); })) << "the browser's window has come";
    pid_t shown = 0;
    std::ifstream(marks.path("pid")) >> shown;
    ASSERT_GT(shown, 0);
    std::string program;
    std::ifstream("/proc/" + std::to_string(shown) + "/comm") >> program;
    EXPECT_EQ(program, "xmessage") << "the cursor went before the browser's window came";
    EXPECT_EQ(watched.fallbacks, 0);
    ::kill(shown, SIGTERM);
}

// A browser in the foreground that never shows a window leaves the busy
// cursor until the busy limit; the viewer is watched on until it ends, and
// its watcher is collected then. The browser runs until the test lets it
// go, so it still runs at the busy limit however slow the machine.
TEST(GuiHelpWatch, WithoutTheBrowsersWindowTheCursorGoesAtTheBusyLimit)
{
    HeldViewer browser(0);
    WatchedHelp watched;
    watched.help->busyLimit(600);
    ASSERT_TRUE(watched.help->help(nullptr, true));
    EXPECT_TRUE(watched.waitFor([] { return !wxIsBusy(); })) << "the busy limit is over";
    EXPECT_TRUE(watched.help->watching()) << "the browser still runs";
    browser.letGo();
    EXPECT_TRUE(watched.waitFor([&] { return !watched.help->watching(); }));
    EXPECT_TRUE(noChildLeft()) << "the watcher is collected when the viewer ends";
    qmPumpEvents(20);
    EXPECT_EQ(watched.fallbacks, 0);
}

// A help manager that goes while its viewer runs collects its watcher.
TEST(GuiHelpWatch, AWatchThatGoesCollectsItsWatcher)
{
    SlowViewer viewer(2, 3);
    WatchedHelp watched;
    ASSERT_TRUE(watched.help->help(nullptr, true));
    EXPECT_TRUE(watched.help->watching());
    watched.help->removeReference();
    watched.help = nullptr;
    EXPECT_TRUE(noChildLeft());
    qmPumpEvents(5);
    EXPECT_EQ(watched.fallbacks, 0);
}

// A key typed at the window, as the X server delivers it.
void type(GuiHelpWindow* window, int key, int modifiers)
{
    window->Raise();
    qmPumpEvents(10);
    wxUIActionSimulator().Char(key, modifiers);
    qmPumpEvents(10);
}

std::string shownTitle(GuiHelpWindow* window)
{
    return window->html()->GetOpenedPageTitle().utf8_string();
}

// After a link, Back and Alt+Left return to the page before; Back is
// disabled where there is none.
TEST(GuiHelpWindow, BackAndAltLeftReturnToThePageBefore)
{
    Pages pages;
    ASSERT_TRUE(GuiHelpWindow::showPage(pages.first.c_str(), nullptr));
    GuiHelpWindow* window = GuiHelpWindow::current();
    ASSERT_NE(window, nullptr);
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(window->backButton()->IsEnabled()) << "nothing to go back to";

    // Following the link, as a click on it does.
    window->html()->OnLinkClicked(wxHtmlLinkInfo("second.html"));
    ASSERT_EQ(shownTitle(window), "Second");
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(window->backButton()->IsEnabled());
    qmScreenshot(window, "help_window_after_a_link");
    wxCommandEvent click(wxEVT_BUTTON, wxID_BACKWARD);
    click.SetEventObject(window->backButton());
    window->backButton()->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(shownTitle(window), "First");
    EXPECT_EQ(window->GetTitle().utf8_string(), "First");
    EXPECT_EQ(wxWindow::FindFocus(), window->html()) << "the keys still reach the window once Back is disabled";

    window->html()->OnLinkClicked(wxHtmlLinkInfo("second.html"));
    ASSERT_EQ(shownTitle(window), "Second");
    type(window, WXK_LEFT, wxMOD_ALT);
    EXPECT_EQ(shownTitle(window), "First");
    window->Destroy();
    qmPumpEvents(2);
}

// Esc and Ctrl+W close the window; the next page makes a new one.
TEST(GuiHelpWindow, EscapeAndCtrlWClose)
{
    Pages pages;
    for (int modifiers : {int(wxMOD_NONE), int(wxMOD_CONTROL)}) {
        ASSERT_TRUE(GuiHelpWindow::showPage(pages.first.c_str(), nullptr));
        GuiHelpWindow* window = GuiHelpWindow::current();
        ASSERT_NE(window, nullptr);
        type(window, modifiers == wxMOD_NONE ? int(WXK_ESCAPE) : int('W'), modifiers);
        EXPECT_EQ(GuiHelpWindow::current(), nullptr) << "modifiers " << modifiers;
        qmPumpEvents(2);
    }
}

} // namespace
