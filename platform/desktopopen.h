// What the desktop's "open" (xdg-open) would do with a web page, told
// without starting it: xdg-open and the xdg-mime it asks are shell scripts
// that take seconds to find out, more on a loaded machine. And the desktop's
// windows, to tell when a program it started has shown its window.
#pragma once

#include <vector>

// Whether the desktop has a program that shows a web page (an HTML file, an
// http link) for xdg-open to start: a browser named by $BROWSER, one of the
// browsers xdg-open looks for on PATH, an application whose desktop entry
// (in $XDG_DATA_HOME or $XDG_DATA_DIRS, folder "applications") takes web
// pages and is not hidden, an application a mimeapps.list or defaults.list
// names for them that is installed, or, where run-mailcap is on PATH, a
// mailcap entry for HTML whose program runs and shows pages (Debian's
// sensible-browser only where a browser stands behind it; an entry for
// every text names a pager or an editor, which shows no page). Read from
// those files in milliseconds. False only where none of them is found:
// there xdg-open can only fail.
bool osx_desktop_shows_web_pages();

// The top-level windows of the X display ($DISPLAY) as its window manager
// lists them, noted when made: tells when another window has come, as a
// program started meanwhile shows its window. Needs a window manager that
// lists its windows (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW); without one, or
// without a display, no window is ever seen coming. GUI thread only.
class OsxDesktopWindows {
public:
    OsxDesktopWindows();
    ~OsxDesktopWindows();
    OsxDesktopWindows(const OsxDesktopWindows&) = delete;
    OsxDesktopWindows& operator=(const OsxDesktopWindows&) = delete;

    // Whether a window not listed when this object was made is listed now,
    // or another window than then has become the active one.
    bool anotherWindowCame();

private:
    bool read(std::vector<unsigned long>& windows, unsigned long& active);

    void* display_ = nullptr;
    std::vector<unsigned long> before_;
    unsigned long activeBefore_ = 0;
};
