// Help documents opened in the desktop's default viewer (xdg-open), or in
// the program's own help window where the desktop has none; menu
// identifiers mapped to documents, and paths relative to the folder of the
// running executable. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/frame.h>

#include "cohash.h"
#include "corefcount.h"
#include "costring.h"

class wxButton;
class wxHtmlWindow;

struct GuiMenuHelpAssociationInfo {
    int32_t menuId;
    const char* document;
};

// One association; the document text is the caller's (static as a rule).
struct GuiMenuHelpAssociation {
    int32_t menuId;
    const char* document;
};

class GuiHelp : public OsiReferenceCount {
public:
    // Shows a page (its path) that the desktop's viewer did not show.
    using Fallback = std::function<void(const char* path)>;

    GuiHelp(const char* defaultDocument, const char* baseFolder);
    ~GuiHelp() override;

    void associateMenuAndHelpId(int menuId, const char* document);
    void associateMenuAndHelpId(const GuiMenuHelpAssociationInfo* table, int count);

    // Opens the document (the default one when null), behind the base
    // folder when prefix is set; paths are cut to 1023 bytes. The viewer runs
    // as a detached process. With a fallback, the page goes to it at once
    // where the desktop has no program that shows web pages (the viewer is
    // not started), and when xdg-open is not on PATH or cannot be started;
    // otherwise the viewer's answer decides, whenever it comes: a viewer
    // that fails (xdg-open found no program for the page, after seconds of
    // looking on a busy machine, or a browser it ran in the foreground
    // failed) hands the page to the fallback once, in turn with the messages
    // that come on their own (GuiMessageForm::inTurn); one that ends well
    // brings none. Meanwhile the busy cursor shows, until a window has come
    // on the display (the browser's), the viewer has ended (it handed the
    // page to a running browser, which may show it in a tab without a new
    // or newly active window, or it failed), or the busy limit is over: a
    // cold browser that xdg-open runs in the foreground, on a busy machine,
    // shows its window late. The viewer is watched from the event loop,
    // which goes on meanwhile. Without a fallback, the reason a viewer cannot
    // be started goes to standard error. False when the page went nowhere.
    // Every child is collected.
    bool help(const char* document, bool prefix) const;
    // Sets the fallback; none (the default) leaves the viewer unwatched.
    void fallback(Fallback show)
    {
        fallback_ = show ? std::make_shared<const Fallback>(std::move(show)) : nullptr;
    }
    // The longest the busy cursor waits for the browser's window, in ms
    // from the viewer's start.
    void busyLimit(int ms) { busyLimitMs_ = ms; }
    // Some viewer is still watched: it has not answered yet.
    bool watching() const;
    // The path help() hands to the viewer, cut to PathBufferSize - 1 bytes.
    string_ext<char> documentPath(const char* document, bool prefix) const;
    // Opens the first document associated with the menu identifier, or the
    // default one, behind the base folder.
    bool menuHelp(int menuId) const;

    const string_ext<char>& defaultDocument() const { return defaultDocument_; }
    const string_ext<char>& baseFolder() const { return baseFolder_; }

    // Longest path handed to the viewer, with its terminating NUL.
    static constexpr int PathBufferSize = 1024;
    // A browser started cold on a loaded machine (load 15) showed its window
    // 21 s after the request: the busy cursor waits for it up to 45 s while
    // the viewer runs.
    static constexpr int DefaultBusyLimitMs = 45000;

private:
    class ViewerWatch;

    OsiHashTable associations_;
    string_ext<char> defaultDocument_;
    string_ext<char> baseFolder_;
    // Shared with the watches, which hand a page on only while it lives.
    std::shared_ptr<const Fallback> fallback_;
    int busyLimitMs_ = DefaultBusyLimitMs;
    // Viewers still watched, each with the page it was given.
    mutable std::vector<std::unique_ptr<ViewerWatch>> watches_;
};

// The program's own view of the help pages: one frame with an HTML window
// over the main window, titled with the page's title; its links lead to
// the other pages, and Back (or Alt+Left) returns to the page before. Esc
// and Ctrl+W close it. Made at the first page and reused; the toolkit
// destroys it with its parent.
class GuiHelpWindow : public wxFrame {
public:
    // Shows the page (a file path) in the window, made over parent when
    // there is none yet, and brings it to the front. False, with no window
    // made, when the page cannot be read.
    static bool showPage(const char* path, wxWindow* parent);
    // The window while it exists, else null.
    static GuiHelpWindow* current() { return current_; }

    ~GuiHelpWindow() override;
    wxHtmlWindow* html() const { return html_; }
    wxButton* backButton() const { return back_; }

private:
    explicit GuiHelpWindow(wxWindow* parent);
    // Shows the page shown before the current one, when there is one.
    void goBack();

    wxHtmlWindow* html_ = nullptr;
    wxButton* back_ = nullptr;
    static GuiHelpWindow* current_;
};

// The folder of the running executable (with its final '/') followed by a
// relative path; a null relative adds nothing.
class GuiGetAppPath {
public:
    explicit GuiGetAppPath(const char* relative);
    virtual ~GuiGetAppPath() = default;

    const string_ext<char>& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    string_ext<char> path_;
};
