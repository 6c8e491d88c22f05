/*
 * Checks osx_desktop_shows_web_pages against a table of cases. Each case builds a fresh
 * QmBareDesktop with DISPLAY set and GNOME_DESKTOP_SESSION_ID given no value, then adds at most
 * one kind of source: a $BROWSER, a program on PATH, desktop entries, an association list or a
 * mailcap file, plus whatever programs that source names. The expected answer shows which of these
 * count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktopopen.h"
#include "qmbaredesktop.h"
#include "qmtestfiles.h"

namespace {

// Whether the desktop shows web pages, read from its programs, desktop
// entries, association lists and mailcap files: any one of them that
// offers a program for web pages is enough; hidden entries, other types,
// lists naming what is not installed and mailcap files without run-mailcap
// are not.
TEST(DesktopOpen, ADesktopShowsWebPagesWhereSomethingOffersToShowThem)
{
    // A minimal application entry with no MimeType; each case appends its own MimeType line and
    // any other keys.
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Web\nExec=web %u\n";
    struct Case {
        const char* what;
        std::function<void(const QmBareDesktop&)> make;
        bool shows;
    } const cases[] = {
        {"nothing", [](const QmBareDesktop&) {}, false},
        {"$BROWSER", [](const QmBareDesktop&) { ::setenv("BROWSER", "web", 1); }, true},
        {"a browser on PATH", [](const QmBareDesktop& d) { d.addProgram("firefox"); }, true},
        {"a desktop entry for HTML",
         [&](const QmBareDesktop& d) {
             d.addFile(d.applications() + "/web.desktop", entry + "MimeType=text/plain;text/html;\n");
         },
         true},
        {"a vendor's entry for http links",
         [&](const QmBareDesktop& d) {
             // An entry in a vendor subfolder, with spaces around '=' and no trailing ';', still
             // counts, and so does a handler for http links.
             d.addFile(d.applications() + "/vendor/web.desktop", entry + "MimeType = x-scheme-handler/http\n");
         },
         true},
        {"a hidden entry",
         [&](const QmBareDesktop& d) {
             d.addFile(d.applications() + "/web.desktop", entry + "MimeType=text/html;\nHidden=true\n");
         },
         false},
        {"an entry for other types",
         [&](const QmBareDesktop& d) {
             // text/html counts only inside the [Desktop Entry] group, not under another group.
             d.addFile(d.applications() + "/web.desktop", entry + "MimeType=text/plain;\n[Other]\nMimeType=text/html\n");
         },
         false},
        {"an installed application named for HTML",
         [&](const QmBareDesktop& d) {
             d.addFile(d.applications() + "/vendor/web.desktop", entry);
             // The entry in the vendor subfolder is named in the list as vendor-web.desktop.
             d.addFile(d.config() + "/mimeapps.list", "[Default Applications]\ntext/html=vendor-web.desktop;\n");
         },
         true},
        {"an application named for HTML that is not installed",
         [&](const QmBareDesktop& d) {
             // Names web.desktop, which no applications folder holds here.
             d.addFile(d.config() + "/mimeapps.list", "[Added Associations]\ntext/html=web.desktop;\n");
         },
         false},
        {"run-mailcap with an entry for HTML",
         [](const QmBareDesktop& d) {
             d.addProgram("run-mailcap");
             d.addProgram("web");
             // The mailcap text goes into the file named by MAILCAPS.
             d.addFile(std::getenv("MAILCAPS"), "text/plain; less '%s'\ntext/html; web '%s'; test=true\n");
         },
         true},
        {"an entry for HTML naming a program that is not installed",
         [](const QmBareDesktop& d) {
             d.addProgram("run-mailcap");
             // "web" is never added as a program, so the entry names something not installed.
             d.addFile(std::getenv("MAILCAPS"), "text/html; web '%s'\n");
         },
         false},
        {"an entry for HTML without run-mailcap",
         [](const QmBareDesktop& d) {
             d.addProgram("web");
             d.addFile(std::getenv("MAILCAPS"), "text/html; web '%s'\n");
         },
         false},
        // Debian's entry for every system, and the pager's for every text.
        {"sensible-browser without a browser behind it",
         [](const QmBareDesktop& d) {
             for (const char* program : {"run-mailcap", "sensible-browser", "less", "x-terminal-emulator"})
                 d.addProgram(program);
             d.addFile(std::getenv("MAILCAPS"), "text/*; less '%s'; needsterminal\n"
                                                "text/html; sensible-browser '%s'; description=HTML Text\n");
         },
         false},
        {"sensible-browser with GNOME's browser in a GNOME session",
         [](const QmBareDesktop& d) {
             for (const char* program : {"run-mailcap", "sensible-browser", "gnome-www-browser"})
                 d.addProgram(program);
             ::setenv("GNOME_DESKTOP_SESSION_ID", "this-is-deprecated", 1);
             // Counts only together with the GNOME session variable set just above; the next case,
             // without it, does not count.
             d.addFile(std::getenv("MAILCAPS"), "text/html; sensible-browser '%s'\n");
         },
         true},
        {"sensible-browser with GNOME's browser outside GNOME",
         [](const QmBareDesktop& d) {
             for (const char* program : {"run-mailcap", "sensible-browser", "gnome-www-browser"})
                 d.addProgram(program);
             d.addFile(std::getenv("MAILCAPS"), "text/html; sensible-browser '%s'\n");
         },
         false},
        {"an entry for every text naming a browser",
         [](const QmBareDesktop& d) {
             d.addProgram("run-mailcap");
             d.addProgram("web");
             d.addFile(std::getenv("MAILCAPS"), "text/*; web '%s'\n");
         },
         false},
    };
    for (const Case& c : cases) {
        QmBareDesktop desktop;
        const qmtest::ScopedEnvironment display("DISPLAY", ":0");
        // Given no value here, so only the case that sets it runs as a GNOME session.
        const qmtest::ScopedEnvironment gnome("GNOME_DESKTOP_SESSION_ID");
        c.make(desktop);
        EXPECT_EQ(osx_desktop_shows_web_pages(), c.shows) << c.what;
    }
}

} // namespace
