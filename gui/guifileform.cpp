/*
 * Keeps what a file dialog remembers (the path, the file type and a multiple selection), runs the
 * modal file dialog over that state, and shows message boxes either at once or later from a queue.
 * GuiCommonFileForm builds the dialog from the state, can poll the shown type to rename the file,
 * and writes a confirmed choice back. A multiple selection is stored as one text of ';'-terminated
 * paths, which firstFileNameAndPath and nextFileNameAndPath walk. Messages shown later share one
 * process-wide queue and run one per toolkit CallAfter turn, and only while no
 * GuiMessageForm::Hold lives, so the end of a Hold restarts a queue that is waiting.
 */
#include "guifileform.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include "guifilesystem.h"
#include "guiprofile.h"

namespace {

// Used when no DialogRunner is installed. A single-selection dialog adds exactly one path, even
// when cancelled, so paths is never empty in that mode.
GuiFileDialogChoice runDialog(wxFileDialog& dialog)
{
    GuiFileDialogChoice choice;
    choice.result = dialog.ShowModal();
    choice.filterIndex = dialog.GetFilterIndex();
    if (dialog.HasFlag(wxFD_MULTIPLE))
        dialog.GetPaths(choice.paths);
    else
        choice.paths.Add(dialog.GetPath());
    return choice;
}

// The index of the file type a dialog starts with, within the types its
// wildcard holds: a remembered index may reach the type count itself, one
// past the last type, which the dialog refuses.
int dialogFilterIndex(const char* wildcard, int index)
{
    // Types are "description|pattern" pairs joined by '|', so n types have 2n-1 bars.
    // "A|*.a|B|*.b" has 3 bars, which gives 2 types, so index 2 is clamped to 1. A wildcard with
    // no bar clamps every index to 0.
    int bars = 0;
    for (const char* c = wildcard; *c; ++c)
        bars += *c == '|';
    int types = (bars + 1) / 2;
    return std::clamp(index, 0, std::max(types - 1, 0));
}

}  // namespace

// ---- state ----

GuiCommonFileFormState::GuiCommonFileFormState(const char* wildcard, int typeCount)
    : filterIndex_(std::min(typeCount, 0)), typeCount_(typeCount), wildcard_(wildcard)
{
}

GuiCommonFileFormState::GuiCommonFileFormState(const char* path, const char* secondText,
                                               const char* wildcard, int typeCount,
                                               int filterIndex)
    : path_(path), secondText_(secondText), filterIndex_(std::min(typeCount, filterIndex)),
      typeCount_(typeCount), wildcard_(wildcard)
{
}

GuiCommonFileFormState::GuiCommonFileFormState(const GuiCommonFileFormState& other)
    : path_(other.path_), secondText_(other.secondText_), baseName_(other.baseName_),
      fileNumber_(other.fileNumber_), filterIndex_(other.filterIndex_),
      typeCount_(other.typeCount_), wildcard_(other.wildcard_), multiple_(other.multiple_)
{
}

const char* GuiCommonFileFormState::fileName() const
{
    size_t slash = path_.rfind('/');
    return path_.c_str() + (slash == string_ext<char>::npos ? 0 : slash + 1);
}

const char* GuiCommonFileFormState::newFile()
{
    // The folder is copied out before sprintf overwrites path_, because fileName() points into
    // path_'s own buffer. For example, path "/tmp/a.txt" with base name "File" and number 1 gives
    // "/tmp/File1" and raises the number to 2; the old name and extension are dropped.
    string_ext<char> folder(path_.c_str(), static_cast<size_t>(fileName() - path_.c_str()));
    path_.sprintf("%s%s%d", folder.c_str(), baseName_.c_str(), fileNumber_);
    ++fileNumber_;
    return path_.c_str();
}

bool GuiCommonFileFormState::firstFileNameAndPath(string_ext<char>& path) const
{
    // position_ is mutable, so a const state can be walked. Restarting at 0 is what lets
    // nextFileNameAndPath answer anything after multipleSelectionPath or read has set the position
    // to -1.
    position_ = 0;
    return nextFileNameAndPath(path);
}

bool GuiCommonFileFormState::nextFileNameAndPath(string_ext<char>& path) const
{
    if (position_ < 0 || static_cast<size_t>(position_) >= multiple_.size())
        return false;
    // Only text closed by ';' counts: "a;b;" yields "a", then "b", then false, and a trailing "c"
    // with no ';' after it is never returned.
    size_t end = multiple_.find(';', static_cast<size_t>(position_));
    if (end == string_ext<char>::npos)
        return false;
    path = multiple_.substr(static_cast<size_t>(position_), end - static_cast<size_t>(position_));
    position_ = static_cast<long>(end + 1);
    return true;
}

void GuiCommonFileFormState::multipleSelectionPath(const char* paths)
{
    multiple_ = paths ? paths : "";
    // A new selection cancels any walk in progress, so firstFileNameAndPath must run before next
    // answers anything.
    position_ = -1;
}

void GuiCommonFileFormState::fileNameAndPath(const char* path, int length)
{
    if (!path)
        path_.clear();
    else if (length < 0)
        path_ = path;
    else
        path_.assign(path, strnlen(path, static_cast<size_t>(length)));
}

void GuiCommonFileFormState::baseFileNameAndPathOn(const char* base, const char* suffix,
                                                   bool keepFolder, bool keepExtension)
{
    if (!base)
        return;
    // current is parsed before path_ is replaced, so a kept folder and extension come from the old
    // path. For example, base "/x/report.txt" with suffix "-2" over the current
    // "/home/u/data.csv", with both kept, gives "/home/u/report-2.csv".
    GuiPathParts current(path_.c_str());
    GuiPathParts proposed(base);
    proposed.name += suffix ? suffix : "";
    if (keepFolder && !current.directory.empty())
        proposed.directory = current.directory;
    if (keepExtension && !current.extension.empty())
        proposed.extension = current.extension;
    path_ = proposed.join();
}

void GuiCommonFileFormState::write(const char* groupName, GuiProfile& profile) const
{
    // The value group() answers is handed back to group() at the end, which restores the caller's
    // group. Only the two paths are stored; the filter index, base name and file number are not.
    string_ext<char> previous = profile.group(groupName);
    profile.write(path_, "FileNameAndPath");
    profile.write(multiple_, "MultipleSelectionPath");
    profile.group(previous.c_str());
}

void GuiCommonFileFormState::read(const char* groupName, GuiProfile& profile)
{
    string_ext<char> previous = profile.group(groupName);
    profile.read(path_, "FileNameAndPath", nullptr);
    profile.read(multiple_, "MultipleSelectionPath", nullptr);
    // A selection that has just been read starts unwalked, as it does after multipleSelectionPath.
    position_ = -1;
    profile.group(previous.c_str());
}

// ---- file dialog ----

GuiCommonFileForm::Runner GuiCommonFileForm::DialogRunner;

long GuiCommonFileForm::style(GuiCommonFileFormMode mode)
{
    switch (mode) {
    case GuiFileFormSave:
        return wxFD_SAVE;
    case GuiFileFormSaveConfirm:
        return wxFD_SAVE | wxFD_OVERWRITE_PROMPT;
    case GuiFileFormOpen:
        return wxFD_OPEN | wxFD_FILE_MUST_EXIST;
    case GuiFileFormOpenMultiple:
        return wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE;
    }
    // Reached only for a value that is none of the four enumerators.
    return 0;
}

GuiCommonFileForm::GuiCommonFileForm(wxWindow* parent, const char* caption,
                                     GuiCommonFileFormState& state, GuiCommonFileFormMode mode,
                                     const wxPoint& position, const NameForType& nameForType)
{
    // The dialog opens in the remembered path's folder with its file name filled in. A null
    // wildcard shows every file.
    GuiPathParts parts(state.path().c_str());
    const char* wildcard = state.wildcard() ? state.wildcard() : "*";
    wxFileDialog dialog(parent, GuiToWx(caption), GuiToWx(parts.directory.c_str()),
                        GuiToWx(state.fileName()), GuiToWx(wildcard), style(mode), position);
    dialog.SetFilterIndex(dialogFilterIndex(wildcard, state.filterIndex()));

    // The toolkit reports no change of type while the dialog is shown, but
    // answers the type shown and takes a new name: the name is given the
    // new type's extension once the type changed.
    wxTimer follow;
    // shownType starts at the dialog's first type, so a timer tick renames nothing until the user
    // picks another type.
    int shownType = dialog.GetFilterIndex();
    if (nameForType && (style(mode) & wxFD_SAVE)) {
        // follow is declared after dialog and so is destroyed before it. The timer is started only
        // for a save mode with a nameForType, so the captured dialog and shownType outlive every
        // tick.
        follow.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            const int type = dialog.GetFilterIndex();
            if (type == shownType)
                return;
            shownType = type;
            const std::string name = GuiFromWx(dialog.GetFilename()).c_str();
            const std::string renamed = nameForType(name, type);
            // An empty answer, or the same name, leaves what the user typed.
            if (!renamed.empty() && renamed != name)
                dialog.SetFilename(GuiToWx(renamed.c_str()));
        });
        follow.Start(TypeFollowMs);
    }

    // Either runner answers the modal result, the last type shown and the paths.
    GuiFileDialogChoice choice = DialogRunner ? DialogRunner(dialog) : runDialog(dialog);
    result_ = choice.result == wxID_OK;
    if (!result_)
        return;
    // The type index is capped at typeCount; dialogFilterIndex pulls that value back into range
    // the next time the dialog is shown.
    state.filterIndex(std::min(choice.filterIndex, state.typeCount()));
    if (mode == GuiFileFormOpenMultiple) {
        // Each path gets a closing ';', the form that nextFileNameAndPath walks, for example
        // "/a/x;/a/y;".
        string_ext<char> joined;
        for (const wxString& path : choice.paths)
            joined += GuiFromWx(path) + ";";
        state.multipleSelectionPath(joined.c_str());
    } else {
        state.fileNameAndPath(choice.paths.empty() ? "" : GuiFromWx(choice.paths[0]).c_str());
    }
}

// ---- message box ----

GuiMessageForm::Runner GuiMessageForm::BoxRunner;

namespace {

// The messages shown later that wait for their turn, and the holds that
// keep them waiting.
struct LaterMessages {
    // Show actions, kept in the order later() or inTurn() queued them.
    std::deque<std::function<void()>> waiting;
    // The number of living Hold objects; nothing is shown while it is above 0.
    int holds = 0;
    // A turn to show the next one is asked of the toolkit.
    bool turnAsked = false;
};

LaterMessages& laterMessages()
{
    // A function-local static, created on first use and shared by every form in the process.
    static LaterMessages messages;
    return messages;
}

void askTurn();

void showNext()
{
    LaterMessages& messages = laterMessages();
    // Cleared first, so that askTurn (called from here or from a Hold that ends during show()) may
    // ask for the next turn.
    messages.turnAsked = false;
    // A hold taken meanwhile asks again when it ends.
    if (messages.holds > 0 || messages.waiting.empty())
        return;
    // The action is moved out and popped before it runs, so a show that queues further messages
    // never finds itself still at the front.
    const std::function<void()> show = std::move(messages.waiting.front());
    messages.waiting.pop_front();
    show();
    // One message per turn: the next waits for another CallAfter, so the toolkit handles its own
    // events in between.
    askTurn();
}

void askTurn()
{
    LaterMessages& messages = laterMessages();
    // With no application object no turn can be asked, and the messages stay queued until a later
    // askTurn finds one.
    if (messages.turnAsked || messages.holds > 0 || messages.waiting.empty() || !wxTheApp)
        return;
    messages.turnAsked = true;
    wxTheApp->CallAfter([] { showNext(); });
}

} // namespace

GuiMessageForm::Hold::Hold()
{
    ++laterMessages().holds;
}

GuiMessageForm::Hold::~Hold()
{
    // The last hold to end restarts a queue that showNext or askTurn left waiting.
    --laterMessages().holds;
    askTurn();
}

void GuiMessageForm::later(wxWindow* parent, const char* message, const char* caption, int style,
                           std::function<void()> then)
{
    // parented tells a window that was never given apart from one that was destroyed meanwhile,
    // since wxWeakRef becomes null when its window is destroyed. A box without a parent still
    // shows, while one whose parent has gone is dropped and then is not run. Message and caption
    // are copied, and null texts become empty.
    const bool parented = parent != nullptr;
    inTurn([parent = wxWeakRef<wxWindow>(parent), parented, message = std::string(message ? message : ""),
            caption = std::string(caption ? caption : ""), style, then = std::move(then)] {
        if (parented && !parent)
            return;
        // The temporary form shows the box modally and takes its own Hold, so no other queued
        // message shows while it is open.
        GuiMessageForm(parent, message.c_str(), caption.c_str(), style);
        if (then)
            then();
    });
}

void GuiMessageForm::inTurn(std::function<void()> show)
{
    laterMessages().waiting.push_back(std::move(show));
    askTurn();
}

GuiMessageForm::GuiMessageForm(wxWindow* parent, const char* message, const char* caption,
                               int style, const wxPoint& position)
{
    // Messages shown later wait until this one is answered.
    const Hold hold;
    // Only the button flags decide the default: wxYES|wxNO|wxICON_QUESTION gives wxID_YES, while
    // wxYES|wxNO|wxCANCEL gives 0.
    int buttons = style & (wxYES | wxOK | wxNO | wxCANCEL);
    if (buttons == (wxYES | wxNO))
        defaultAnswer_ = wxID_YES;
    else if (buttons == wxOK)
        defaultAnswer_ = wxID_OK;
    if (BoxRunner)
        answer_ = BoxRunner(GuiToWx(message), GuiToWx(caption), style, parent, position.x, position.y);
    else
        answer_ = wxMessageBox(GuiToWx(message), GuiToWx(caption), style, parent, position.x,
                               position.y);
}
