#include "guihelp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copath.h"
#include "exepath.h"

namespace {

constexpr int AssociationBuckets = 100;
constexpr const char* Viewer = "xdg-open";

// Starts program with one argument, detached: an intermediate child starts
// the viewer and exits at once, so it can be reaped here and the viewer,
// adopted by init, never becomes a zombie of this process. A pipe closed on
// exec tells whether the viewer's exec succeeded. Only async-signal-safe
// calls run between fork and exec.
bool startDetached(const char* program, const char* argument, int& error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    char* const argv[] = {const_cast<char*>(Viewer), const_cast<char*>(argument), nullptr};
    pid_t child = fork();
    if (child < 0) {
        error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        close(pipeFds[0]);
        pid_t viewer = fork();
        if (viewer == 0) {
            execv(program, argv);
            int code = errno;
            ssize_t ignored = ::write(pipeFds[1], &code, sizeof code);
            (void)ignored;
            _exit(127);
        }
        if (viewer < 0) {
            int code = errno;
            ssize_t ignored = ::write(pipeFds[1], &code, sizeof code);
            (void)ignored;
        }
        _exit(0);
    }
    close(pipeFds[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = read(pipeFds[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    close(pipeFds[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        error = code;
        return false;
    }
    return true;
}

}  // namespace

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

    OsiExecFilePath viewer(Viewer);
    if (viewer.path().empty()) {
        std::fprintf(stderr, "Cannot open help %s: %s was not found on PATH.\n", path, Viewer);
        return false;
    }
    int error = 0;
    if (!startDetached(viewer.path().c_str(), path, error)) {
        std::fprintf(stderr, "Cannot open help %s: %s could not be started (%s).\n", path,
                     viewer.path().c_str(), std::strerror(error));
        return false;
    }
    return true;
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
