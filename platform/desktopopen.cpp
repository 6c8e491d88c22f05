#include "desktopopen.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "appsupport.h"
#include "exepath.h"

namespace {

// What a web page is to the desktop's associations: the type of an HTML
// file and the schemes of a link.
constexpr const char* WebTypes[] = {"text/html", "application/xhtml+xml", "x-scheme-handler/http",
                                    "x-scheme-handler/https"};

// The browsers xdg-open tries, in its order, where no association holds.
constexpr const char* KnownBrowsers[] = {"x-www-browser", "firefox",  "iceweasel", "seamonkey", "mozilla",
                                         "epiphany",      "konqueror", "chromium",  "chromium-browser",
                                         "google-chrome", "www-browser", "links2", "elinks", "links", "lynx",
                                         "w3m"};

bool isWebType(const std::string& type)
{
    return std::any_of(std::begin(WebTypes), std::end(WebTypes), [&](const char* web) { return type == web; });
}

// The entries of a list separated by separator, empty ones left out.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The user's base folder (variable, else underHome) followed by the
// absolute folders of the machine's list (listVariable, else fallback).
std::vector<std::string> baseFolders(const char* variable, const char* underHome, const char* listVariable,
                                     const char* fallback)
{
    std::vector<std::string> folders;
    if (std::string user = osx_user_folder(variable, underHome); !user.empty())
        folders.push_back(user);
    const char* list = std::getenv(listVariable);
    for (std::string& folder : split(list && *list ? list : fallback, ':'))
        if (folder[0] == '/')
            folders.push_back(std::move(folder));
    return folders;
}

std::vector<std::string> applicationFolders()
{
    std::vector<std::string> folders =
        baseFolders("XDG_DATA_HOME", ".local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (std::string& folder : folders)
        folder += "/applications";
    return folders;
}

// A line "key=value" of a desktop entry or an association list: the key
// and value, trimmed of the blanks around '='.
bool keyAndValue(const std::string& line, std::string& key, std::string& value)
{
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.empty() || line[0] == '#')
        return false;
    key = line.substr(0, line.find_last_not_of(" \t", equals - 1) + 1);
    const size_t start = line.find_first_not_of(" \t", equals + 1);
    value = start == std::string::npos ? std::string() : line.substr(start);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    return true;
}

// Whether the desktop entry at path takes a web page and is not hidden.
bool entryShowsWebPages(const std::string& path)
{
    std::ifstream file(path);
    bool inEntry = false;
    bool web = false;
    std::string key, value;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] == '[') {
            inEntry = line.compare(0, 15, "[Desktop Entry]") == 0;
        } else if (inEntry && keyAndValue(line, key, value)) {
            if (key == "Hidden" && value == "true")
                return false;
            if (key == "MimeType") {
                const std::vector<std::string> types = split(value, ';');
                web = web || std::any_of(types.begin(), types.end(), isWebType);
            }
        }
    }
    return web;
}

// The names in folder (files and folders alike), "." and ".." left out.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

bool endsWith(const std::string& text, const char* ending)
{
    const size_t length = std::strlen(ending);
    return text.size() >= length && text.compare(text.size() - length, length, ending) == 0;
}

// Whether a desktop entry in folder, or in a folder of it (a vendor's,
// whose entries' names start "vendor-"), takes web pages.
bool folderHasWebEntry(const std::string& folder)
{
    for (const std::string& name : namesIn(folder)) {
        const std::string path = folder + "/" + name;
        if (endsWith(name, ".desktop")) {
            if (entryShowsWebPages(path))
                return true;
        } else {
            for (const std::string& inner : namesIn(path))
                if (endsWith(inner, ".desktop") && entryShowsWebPages(path + "/" + inner))
                    return true;
        }
    }
    return false;
}

// Whether the desktop entry of that name is installed: "vendor-app.desktop"
// is also found as vendor/app.desktop.
bool entryInstalled(const std::string& name, const std::vector<std::string>& folders)
{
    std::string nested = name;
    if (const size_t dash = nested.find('-'); dash != std::string::npos)
        nested[dash] = '/';
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return access((folder + "/" + name).c_str(), R_OK) == 0 || access((folder + "/" + nested).c_str(), R_OK) == 0;
    });
}

// Whether an association list names an installed application for web
// pages as the default or as an added one.
bool listNamesWebApplication(const std::string& path, const std::vector<std::string>& applications)
{
    std::ifstream file(path);
    bool inChoices = false;
    std::string key, value;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] == '[') {
            inChoices = line.compare(0, 22, "[Default Applications]") == 0 ||
                        line.compare(0, 20, "[Added Associations]") == 0;
        } else if (inChoices && keyAndValue(line, key, value) && isWebType(key)) {
            for (const std::string& name : split(value, ';'))
                if (entryInstalled(name, applications))
                    return true;
        }
    }
    return false;
}

bool associationNamesWebApplication(const std::vector<std::string>& applications)
{
    std::vector<std::string> lists;
    for (const std::string& folder :
         baseFolders("XDG_CONFIG_HOME", ".config", "XDG_CONFIG_DIRS", "/etc/xdg"))
        lists.push_back(folder + "/mimeapps.list");
    for (const std::string& folder : applications) {
        lists.push_back(folder + "/mimeapps.list");
        lists.push_back(folder + "/defaults.list");
    }
    return std::any_of(lists.begin(), lists.end(),
                       [&](const std::string& list) { return listNamesWebApplication(list, applications); });
}

// Whether a program named by a command (a path, or a name looked for on
// PATH) can be run.
bool programRuns(const std::string& program)
{
    if (program.find('/') == std::string::npos)
        return osx_on_path(program.c_str());
    return access(program.c_str(), X_OK) == 0;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether Debian's sensible-browser finds a browser to hand a page to, as
// it looks: $BROWSER, then on a display GNOME's browser in a GNOME session,
// the x-www-browser alternative, or a terminal with the www-browser
// alternative; without a display the www-browser alternative. An
// alternative whose program has been removed is a link to nothing, which
// does not run. The alternatives are looked for on PATH, where /usr/bin is.
bool sensibleBrowserFindsABrowser()
{
    const char* browser = std::getenv("BROWSER");
    if (browser && *browser && baseName(browser) != "sensible-browser")
        return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return programRuns("www-browser");
    const char* gnome = std::getenv("GNOME_DESKTOP_SESSION_ID");
    if (gnome && *gnome && programRuns("gnome-www-browser"))
        return true;
    return programRuns("x-www-browser") || (programRuns("x-terminal-emulator") && programRuns("www-browser"));
}

// The lines of a mailcap file, a line ending in a backslash joined with the
// next; comments and blank lines left out.
std::vector<std::string> mailcapEntries(const std::string& path)
{
    std::vector<std::string> entries;
    std::ifstream file(path);
    std::string entry;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\\') {
            entry += line.substr(0, line.size() - 1);
            continue;
        }
        entry += line;
        const size_t start = entry.find_first_not_of(" \t");
        if (start != std::string::npos && entry[start] != '#')
            entries.push_back(entry.substr(start));
        entry.clear();
    }
    return entries;
}

// The text of a mailcap entry's field, trimmed of blanks.
std::string trimmed(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// The program a mailcap command runs: its first word, unquoted.
std::string commandProgram(const std::string& command)
{
    if (command.empty())
        return command;
    if (command[0] == '\'' || command[0] == '"') {
        const size_t end = command.find(command[0], 1);
        return command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return command.substr(0, command.find_first_of(" \t"));
}

// Whether a mailcap entry ("type; command; flags") shows a web page: it is
// for HTML, and what it runs can show one. An entry for every text (a
// pager, an editor) shows the page's source, not the page; sensible-browser
// shows a page only where it finds a browser.
bool mailcapEntryShowsWebPages(const std::string& entry)
{
    const size_t typeEnd = entry.find(';');
    if (typeEnd == std::string::npos)
        return false;
    std::string type = trimmed(entry.substr(0, typeEnd));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type != "text/html" && type != "application/xhtml+xml")
        return false;
    const size_t commandEnd = entry.find(';', typeEnd + 1);
    const std::string program = commandProgram(trimmed(entry.substr(typeEnd + 1, commandEnd - typeEnd - 1)));
    if (program.empty() || !programRuns(program))
        return false;
    return baseName(program) != "sensible-browser" || sensibleBrowserFindsABrowser();
}

// Whether run-mailcap, which xdg-open asks before the browsers, has an
// entry that shows web pages in the mailcap files it reads.
bool mailcapShowsWebPages()
{
    if (!osx_on_path("run-mailcap"))
        return false;
    const char* named = std::getenv("MAILCAPS");
    std::string files = named && *named ? named : "";
    if (files.empty()) {
        const char* home = std::getenv("HOME");
        files = (home && *home ? std::string(home) + "/.mailcap:" : std::string()) +
                "/etc/mailcap:/usr/etc/mailcap:/usr/local/etc/mailcap";
    }
    for (const std::string& path : split(files, ':')) {
        const std::vector<std::string> entries = mailcapEntries(path);
        if (std::any_of(entries.begin(), entries.end(), mailcapEntryShowsWebPages))
            return true;
    }
    return false;
}

} // namespace

bool osx_desktop_shows_web_pages()
{
    const char* browser = std::getenv("BROWSER");
    if (browser && *browser)
        return true;
    if (std::any_of(std::begin(KnownBrowsers), std::end(KnownBrowsers), osx_on_path))
        return true;
    const std::vector<std::string> applications = applicationFolders();
    if (std::any_of(applications.begin(), applications.end(), folderHasWebEntry))
        return true;
    return associationNamesWebApplication(applications) || mailcapShowsWebPages();
}

// ---- the display's windows ----

OsxDesktopWindows::OsxDesktopWindows()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return;
    display_ = XOpenDisplay(name);
    if (display_ && !read(before_, activeBefore_)) {
        XCloseDisplay(static_cast<Display*>(display_));
        display_ = nullptr;
    }
}

OsxDesktopWindows::~OsxDesktopWindows()
{
    if (display_)
        XCloseDisplay(static_cast<Display*>(display_));
}

bool OsxDesktopWindows::read(std::vector<unsigned long>& windows, unsigned long& active)
{
    // Only the root window's properties are read: a window of another
    // program may be gone by the time it is asked about, an error the
    // toolkit's handler would take for its own.
    auto* display = static_cast<Display*>(display_);
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
    const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (clientList == None)
        return false;
    auto property = [&](Atom name, std::vector<unsigned long>& values) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        values.clear();
        const bool ok = name != None &&
                        XGetWindowProperty(display, DefaultRootWindow(display), name, 0, 1 << 16, False, XA_WINDOW,
                                           &type, &format, &count, &after, &data) == Success &&
                        type == XA_WINDOW && format == 32;
        if (ok)
            values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data)
            XFree(data);
        return ok;
    };
    if (!property(clientList, windows))
        return false;
    std::vector<unsigned long> activeOne;
    active = property(activeWindow, activeOne) && !activeOne.empty() ? activeOne[0] : 0;
    return true;
}

bool OsxDesktopWindows::anotherWindowCame()
{
    std::vector<unsigned long> windows;
    unsigned long active = 0;
    if (!display_ || !read(windows, active))
        return false;
    if (active != 0 && active != activeBefore_)
        return true;
    return std::any_of(windows.begin(), windows.end(), [&](unsigned long window) {
        return std::find(before_.begin(), before_.end(), window) == before_.end();
    });
}
