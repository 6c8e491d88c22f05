// File and message forms: what a file dialog remembers between uses, the
// modal file dialog that writes the user's choice back into it, and a modal
// message box that keeps the answer. Paths are split at '/' only, so every
// Linux file name stays whole. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <wx/arrstr.h>
#include <wx/gdicmn.h>

#include "costring.h"

class GuiProfile;
class wxFileDialog;
class wxWindow;

class GuiCommonFileFormState {
public:
    // wildcard: the caller's file-type list ("Description|pattern|..."),
    // held by pointer; typeCount: the number of types in it.
    GuiCommonFileFormState(const char* wildcard, int typeCount);
    GuiCommonFileFormState(const char* path, const char* secondText, const char* wildcard,
                           int typeCount, int filterIndex);
    // Copies every field but the iteration position.
    GuiCommonFileFormState(const GuiCommonFileFormState& other);
    GuiCommonFileFormState& operator=(const GuiCommonFileFormState&) = delete;
    virtual ~GuiCommonFileFormState() = default;

    // The path becomes the folder of the current path followed by the base
    // name and the file number, which then goes up by 1. Answers the path.
    const char* newFile();
    // What follows the last '/' of the path (the whole path without one).
    const char* fileName() const;

    // Walk the multiple-selection path, whose items each end in ';'.
    bool firstFileNameAndPath(string_ext<char>& path) const;
    bool nextFileNameAndPath(string_ext<char>& path) const;

    void multipleSelectionPath(const char* paths);
    // length -1: the whole text; otherwise its first length characters, cut
    // at the first NUL among them.
    void fileNameAndPath(const char* path, int length = -1);
    // Proposes base's name followed by suffix, in the current folder (with
    // keepFolder) and with the current extension (with keepExtension) when
    // the current path has them.
    void baseFileNameAndPathOn(const char* base, const char* suffix, bool keepFolder,
                               bool keepExtension);

    // Store and restore the path and the multiple-selection path in the
    // profile's group, keeping the profile's current group.
    void write(const char* group, GuiProfile& profile) const;
    void read(const char* group, GuiProfile& profile);

    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& secondText() const { return secondText_; }
    const string_ext<char>& multipleSelection() const { return multiple_; }
    const char* wildcard() const { return wildcard_; }
    int32_t filterIndex() const { return filterIndex_; }
    void filterIndex(int32_t index) { filterIndex_ = index; }
    int32_t typeCount() const { return typeCount_; }
    int32_t fileNumber() const { return fileNumber_; }
    const string_ext<char>& baseName() const { return baseName_; }
    void baseName(const char* name) { baseName_ = name ? name : ""; }

private:
    string_ext<char> path_;
    string_ext<char> secondText_;
    string_ext<char> baseName_ = "File";
    int32_t fileNumber_ = 1;
    int32_t filterIndex_ = 0;
    int32_t typeCount_ = 0;
    const char* wildcard_ = nullptr;
    string_ext<char> multiple_;
    // Offset into multiple_ where the walk continues; -1 before it started.
    mutable long position_ = -1;
};

enum GuiCommonFileFormMode : int32_t {
    GuiFileFormSave = 0,
    GuiFileFormSaveConfirm = 1,
    GuiFileFormOpen = 2,
    GuiFileFormOpenMultiple = 3,
};

// What the user did with a file dialog.
struct GuiFileDialogChoice {
    int result = 0;           // the modal result (wxID_OK when confirmed)
    int filterIndex = 0;      // the file type shown last
    wxArrayString paths;      // the chosen path, or paths in multiple mode
};

// Runs a modal file dialog on a state and writes a confirmed choice back.
class GuiCommonFileForm {
public:
    // Shows the dialog and gathers the choice. Empty: the real dialog.
    // Tests install one that answers without a user.
    using Runner = std::function<GuiFileDialogChoice(wxFileDialog&)>;
    static Runner DialogRunner;
    // The file name a save dialog shows once the user chose the type of
    // that index in its list (UTF-8 names without folder); empty keeps the
    // name as it is.
    using NameForType = std::function<std::string(const std::string& name, int type)>;
    // How often a save dialog with a NameForType looks at the chosen type:
    // the toolkit tells no change of type, but shows the one chosen.
    static constexpr int TypeFollowMs = 100;

    // With nameForType, a save dialog's name follows each type chosen in
    // its list, so that the dialog's own question about an existing file
    // names the file of that type.
    GuiCommonFileForm(wxWindow* parent, const char* caption, GuiCommonFileFormState& state,
                      GuiCommonFileFormMode mode, const wxPoint& position = wxDefaultPosition,
                      const NameForType& nameForType = nullptr);
    virtual ~GuiCommonFileForm() = default;

    // The dialog style of a mode (no flags for an unknown mode).
    static long style(GuiCommonFileFormMode mode);

    bool result() const { return result_; }

private:
    bool result_ = false;
};

// Shows a modal message box at once and keeps its answer. A message that
// comes on its own (a program that stopped, a playback or write that
// failed) rather than answering what the user just did is shown with
// later(): one modal flow at a time, it waits while another holds the user.
class GuiMessageForm {
public:
    using Runner = std::function<int(const wxString& message, const wxString& caption, int style,
                                     wxWindow* parent, int x, int y)>;
    // Empty: the real message box. Tests install one that answers at once.
    static Runner BoxRunner;

    // While one lives, a modal flow holds the user (a work behind a progress
    // window that lets the toolkit run its events, a message box shown now):
    // the messages shown later wait for the last hold to end. A box run
    // from inside such a flow's events would stop it until answered, and
    // lie under the window the flow keeps in front.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    GuiMessageForm(wxWindow* parent, const char* message, const char* caption, int style,
                   const wxPoint& position = wxDefaultPosition);
    virtual ~GuiMessageForm() = default;

    // Shows the box once the toolkit's current event is done and no hold
    // lives, one box at a time in the order asked, then runs then (when
    // given). Nothing shows when parent has gone by then. GUI thread only.
    static void later(wxWindow* parent, const char* message, const char* caption, int style,
                      std::function<void()> then = nullptr);
    // Runs show in turn with the messages shown later, under the same rules:
    // for a window that comes on its own rather than a box.
    static void inTurn(std::function<void()> show);

    // What the box answered (wxYES, wxNO, wxOK or wxCANCEL).
    int32_t answer() const { return answer_; }
    // wxID_YES for exactly Yes and No, wxID_OK for OK alone, else 0.
    int32_t defaultAnswer() const { return defaultAnswer_; }

private:
    int32_t answer_ = 0;
    int32_t defaultAnswer_ = 0;
};
