#include "guihelp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/filename.h>
#include <wx/html/htmlwin.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "childdescriptors.h"
#include "copath.h"
#include "desktopopen.h"
#include "exepath.h"
#include "guifileform.h"
#include "guifilesystem.h"

namespace {

constexpr int AssociationBuckets = 100;
constexpr const char* Viewer = "xdg-open";
// How often the busy cursor looks for the browser's window, in ms.
constexpr int WatchPeriodMs = 200;

void closePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
}

void reap(pid_t child)
{
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// In a child: an error number for the parent. Async-signal-safe.
void reportError(int fd, int code)
{
    ssize_t ignored = ::write(fd, &code, sizeof code);
    (void)ignored;
}

// In the viewer: its output goes nowhere, since the program shows the page
// itself when the viewer fails (xdg-open prints a line for every program it
// looks for and lacks). Async-signal-safe.
void silenceOutput()
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0)
        return;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO)
        close(null);
}

// In the watcher: closes every descriptor above standard error but keep.
// Async-signal-safe.
void closeAllBut(int keep)
{
    const auto closeRange = [](unsigned first, unsigned last) {
        if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0)
            return;
        // Kernels before 5.9: each possible descriptor in turn.
        for (unsigned fd = first; fd <= last && fd < 65536U; ++fd)
            close(static_cast<int>(fd));
    };
    closeRange(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1);
    closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

// The intermediate child: starts the viewer (an exec failure goes to the
// exec pipe), then either exits at once, or, watched, waits for the viewer
// however long it runs (a browser that xdg-open runs in the foreground
// runs until the user closes it) and writes its wait status to the status
// pipe. Meanwhile it holds none of this process's files (a connection whose
// end a peer waits for, the display's), and it ends with this process. Only
// async-signal-safe calls run here.
[[noreturn]] void runIntermediate(const char* program, char* const argv[], int execPipe[2], int statusPipe[2],
                                  pid_t parent)
{
    close(execPipe[0]);
    if (statusPipe[0] >= 0)
        close(statusPipe[0]);
    const bool watched = statusPipe[1] >= 0;
    pid_t viewer = fork();
    if (viewer == 0) {
        if (watched)
            silenceOutput();
        OsiCloseOnExecFrom(STDERR_FILENO + 1);
        execv(program, argv);
        reportError(execPipe[1], errno);
        _exit(127);
    }
    if (viewer < 0) {
        reportError(execPipe[1], errno);
        _exit(0);
    }
    close(execPipe[1]);
    if (!watched)
        _exit(0);
    closeAllBut(statusPipe[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(viewer, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended == viewer) {
        const int32_t report = status;
        ssize_t ignored = ::write(statusPipe[1], &report, sizeof report);
        (void)ignored;
    }
    _exit(0);
}

// A viewer started for a page: the intermediate child and, when watched,
// the read end of the pipe its wait status arrives on.
struct ViewerStart {
    pid_t intermediate = -1;
    int statusFd = -1;
};

// Starts program with one argument as a grandchild of this process. Not
// watched, the intermediate child exits at once and is reaped here, so the
// viewer, adopted by init, never becomes a zombie of this process; watched,
// the intermediate child waits for the viewer and is reaped once it has
// reported or the watch ends it. A pipe closed on exec tells whether the
// viewer's exec succeeded.
bool startViewer(const char* program, const char* argument, bool watch, ViewerStart& started, int& error)
{
    int execPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    if (pipe2(execPipe, O_CLOEXEC) != 0 || (watch && pipe2(statusPipe, O_CLOEXEC | O_NONBLOCK) != 0)) {
        error = errno;
        closePipe(execPipe);
        return false;
    }
    char* const argv[] = {const_cast<char*>(Viewer), const_cast<char*>(argument), nullptr};
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        error = errno;
        closePipe(execPipe);
        closePipe(statusPipe);
        return false;
    }
    if (child == 0)
        runIntermediate(program, argv, execPipe, statusPipe, parent);
    close(execPipe[1]);
    if (watch)
        close(statusPipe[1]);
    else
        reap(child);
    int code = 0;
    ssize_t n;
    while ((n = read(execPipe[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    close(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        error = code;
        if (watch) {
            close(statusPipe[0]);
            reap(child);
        }
        return false;
    }
    started.intermediate = watch ? child : -1;
    started.statusFd = watch ? statusPipe[0] : -1;
    return true;
}

}  // namespace

// A viewer watched from the event loop. The busy cursor says at once that
// the page is coming, until a window has come on the display (the
// browser's), the viewer has ended, or the busy limit is over. The viewer's
// answer is heard whenever it comes: the event loop wakes when the watcher
// reports; a viewer that failed hands its page to the fallback, in turn with
// the messages that come on their own.
class GuiHelp::ViewerWatch : public wxTimer, private wxEventLoopSourceHandler {
public:
    ViewerWatch(const ViewerStart& started, const char* path, std::weak_ptr<const Fallback> fallback, int limitMs)
        : started_(started), path_(path), fallback_(std::move(fallback)),
          busyEnd_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs))
    {
        wxBeginBusyCursor();
        source_ = wxEventLoopBase::AddSourceForFD(started_.statusFd, this,
                                                  wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION);
        Start(WatchPeriodMs, wxTIMER_CONTINUOUS);
    }
    ~ViewerWatch() override { finish(); }
    ViewerWatch(const ViewerWatch&) = delete;
    ViewerWatch& operator=(const ViewerWatch&) = delete;

    // The viewer has answered, and its watcher is collected.
    bool ended() const { return started_.statusFd < 0 && started_.intermediate < 0 && !busy_; }

    void Notify() override
    {
        if (busy_ && (windows_.anotherWindowCame() || std::chrono::steady_clock::now() >= busyEnd_))
            endBusy();
        // Where the event loop cannot watch the pipe, the timer does.
        if (!source_)
            listen();
        collect();
        // Once the cursor is back, the event loop hears the watcher.
        if (!busy_ && (started_.statusFd >= 0 ? source_ != nullptr : started_.intermediate < 0))
            Stop();
    }

private:
    void OnReadWaiting() override { listen(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { listen(); }

    // Reads what the watcher wrote; its end closes the pipe.
    void listen()
    {
        if (started_.statusFd < 0)
            return;
        for (;;) {
            char bytes[sizeof report_];
            const ssize_t n = read(started_.statusFd, bytes, sizeof bytes);
            if (n > 0) {
                const size_t taken = std::min(static_cast<size_t>(n), sizeof report_ - received_);
                std::memcpy(reinterpret_cast<char*>(&report_) + received_, bytes, taken);
                received_ += taken;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            } else if (errno == EAGAIN) {
                return;
            }
        }
        answered();
    }

    // The viewer has ended: it handed the page on (to a browser that was
    // running already, which may show it in a tab without raising a
    // window), a browser it ran has ended, or it failed. No report: the
    // watcher itself was ended. Either way nothing is left to wait for.
    void answered()
    {
        delete source_;
        source_ = nullptr;
        close(started_.statusFd);
        started_.statusFd = -1;
        endBusy();
        const bool failed = received_ == sizeof report_ && !(WIFEXITED(report_) && WEXITSTATUS(report_) == 0);
        if (failed)
            GuiMessageForm::inTurn([fallback = fallback_, path = path_] {
                if (const std::shared_ptr<const Fallback> show = fallback.lock())
                    (*show)(path.c_str());
            });
        collect();
        // The watcher closed the pipe on its way out: it is collected as
        // soon as it has ended, without waiting for it here.
        if (started_.intermediate >= 0 && !IsRunning())
            Start(WatchPeriodMs, wxTIMER_CONTINUOUS);
    }

    // Collects the watcher once it has reported and ended.
    void collect()
    {
        if (started_.statusFd >= 0 || started_.intermediate < 0)
            return;
        pid_t ended;
        while ((ended = waitpid(started_.intermediate, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (ended != 0)
            started_.intermediate = -1;
    }

    void endBusy()
    {
        if (busy_)
            wxEndBusyCursor();
        busy_ = false;
    }

    // The watcher goes with the watch, and is collected: the viewer itself
    // goes on as a child of init.
    void finish()
    {
        Stop();
        endBusy();
        delete source_;
        source_ = nullptr;
        if (started_.statusFd >= 0)
            close(started_.statusFd);
        started_.statusFd = -1;
        if (started_.intermediate < 0)
            return;
        kill(started_.intermediate, SIGKILL);
        reap(started_.intermediate);
        started_.intermediate = -1;
    }

    ViewerStart started_;
    string_ext<char> path_;
    std::weak_ptr<const Fallback> fallback_;
    std::chrono::steady_clock::time_point busyEnd_;
    // The display's windows when the viewer started.
    OsxDesktopWindows windows_;
    wxEventLoopSource* source_ = nullptr;
    // The viewer's wait status, as far as it has come.
    int32_t report_ = 0;
    size_t received_ = 0;
    bool busy_ = true;
};

GuiHelp::GuiHelp(const char* defaultDocument, const char* baseFolder)
    : associations_(false, AssociationBuckets), defaultDocument_(defaultDocument),
      baseFolder_(baseFolder)
{
}

GuiHelp::~GuiHelp()
{
    {
        OsiKeylessHashTableIter iter(associations_);
        for (void* item = iter.current(); item; item = iter.next())
            delete static_cast<GuiMenuHelpAssociation*>(item);
    }
    associations_.removeAll();
}

void GuiHelp::associateMenuAndHelpId(int menuId, const char* document)
{
    associations_.insert(new GuiMenuHelpAssociation{menuId, document},
                         OsiNumberHashTableKey(menuId));
}

void GuiHelp::associateMenuAndHelpId(const GuiMenuHelpAssociationInfo* table, int count)
{
    if (!table)
        return;
    for (int i = 0; i < count; ++i)
        associateMenuAndHelpId(table[i].menuId, table[i].document);
}

string_ext<char> GuiHelp::documentPath(const char* document, bool prefix) const
{
    string_ext<char> text = prefix ? baseFolder_ : string_ext<char>();
    text += document ? document : defaultDocument_.c_str();
    char path[PathBufferSize];
    Osi_strncpy2(path, text.c_str(), sizeof path);
    return string_ext<char>(path);
}

bool GuiHelp::help(const char* document, bool prefix) const
{
    const string_ext<char> text = documentPath(document, prefix);
    const char* path = text.c_str();
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [](const std::unique_ptr<ViewerWatch>& watch) { return watch->ended(); }),
                   watches_.end());

    const bool watch = static_cast<bool>(fallback_);
    // Where nothing on the desktop shows web pages, the viewer can only
    // fail, after seconds of looking on a loaded machine: the page shows
    // in the program's own window at once.
    if (watch && !osx_desktop_shows_web_pages()) {
        (*fallback_)(path);
        return true;
    }
    OsiExecFilePath viewer(Viewer);
    int error = 0;
    ViewerStart started;
    if (!viewer.path().empty() && startViewer(viewer.path().c_str(), path, watch, started, error)) {
        if (watch)
            watches_.push_back(std::make_unique<ViewerWatch>(started, path, fallback_, busyLimitMs_));
        return true;
    }
    if (fallback_) {
        (*fallback_)(path);
        return true;
    }
    if (viewer.path().empty())
        std::fprintf(stderr, "Cannot open help %s: %s was not found on PATH.\n", path, Viewer);
    else
        std::fprintf(stderr, "Cannot open help %s: %s could not be started (%s).\n", path,
                     viewer.path().c_str(), std::strerror(error));
    return false;
}

bool GuiHelp::watching() const
{
    return std::any_of(watches_.begin(), watches_.end(),
                       [](const std::unique_ptr<ViewerWatch>& watch) { return !watch->ended(); });
}

bool GuiHelp::menuHelp(int menuId) const
{
    auto* association = static_cast<const GuiMenuHelpAssociation*>(
        associations_.find(OsiNumberHashTableKey(menuId)));
    return help(association ? association->document : nullptr, true);
}

GuiGetAppPath::GuiGetAppPath(const char* relative)
{
    char executable[PATH_MAX];
    if (osx_get_executable_path(executable, sizeof executable)) {
        const char* slash = std::strrchr(executable, '/');
        path_.assign(executable, slash ? static_cast<size_t>(slash - executable + 1) : 0);
    }
    path_ += relative ? relative : "";
}

// ---- the program's own help window ----

GuiHelpWindow* GuiHelpWindow::current_ = nullptr;

GuiHelpWindow::GuiHelpWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Help", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE)
{
    SetSize(FromDIP(wxSize(720, 640)));
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    panel->SetSizer(column);
    back_ = new wxButton(panel, wxID_BACKWARD, "&Back");
    back_->SetToolTip("Back to the page before (Alt+Left)");
    column->Add(back_, 0, wxALL, 4);
    html_ = new wxHtmlWindow(panel, wxID_ANY);
    column->Add(html_, 1, wxEXPAND);
    // The page's title becomes the window's, page after page.
    html_->SetRelatedFrame(this, "%s");
    current_ = this;
    back_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { goBack(); });
    back_->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& event) { event.Enable(html_->HistoryCanBack()); });
    // The keys of a help window, seen before the page's own keys (which
    // scroll with the arrows).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int modifiers = event.GetModifiers();
        if (event.GetKeyCode() == WXK_ESCAPE && modifiers == wxMOD_NONE)
            Close();
        else if ((event.GetKeyCode() == 'W' || event.GetKeyCode() == 'w') && modifiers == wxMOD_CONTROL)
            Close();
        else if (event.GetKeyCode() == WXK_LEFT && modifiers == wxMOD_ALT)
            goBack();
        else
            event.Skip();
    });
    // A closed window is destroyed only once the event loop is idle, which
    // a busy program may not be for a while: the next page gets a new one.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        if (current_ == this)
            current_ = nullptr;
        Destroy();
    });
}

void GuiHelpWindow::goBack()
{
    if (html_->HistoryCanBack())
        html_->HistoryBack();
    back_->Enable(html_->HistoryCanBack());
    // A disabled button keeps no keys: the page takes them, so that the
    // window's keys still reach it.
    html_->SetFocus();
}

GuiHelpWindow::~GuiHelpWindow()
{
    if (current_ == this)
        current_ = nullptr;
}

bool GuiHelpWindow::showPage(const char* path, wxWindow* parent)
{
    wxFileName file(GuiToWx(path ? path : ""));
    file.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    if (!file.IsFileReadable())
        return false;
    const bool made = current_ == nullptr;
    GuiHelpWindow* window = made ? new GuiHelpWindow(parent) : current_;
    if (!window->html_->LoadFile(file)) {
        if (made)
            window->Destroy();
        return false;
    }
    if (window->html_->GetOpenedPageTitle().empty())
        window->SetTitle(file.GetFullName());
    if (made && parent)
        window->CentreOnParent();
    window->Show();
    window->Raise();
    // The keys of the window reach it through the page, which scrolls with
    // the arrows and Page keys at once.
    window->html_->SetFocus();
    return true;
}
