// The open dialog: the audio file to play (the source) and the filter
// realisation file that belongs to it (or, in filter-file mode, a filter
// file). OK checks that the files named exist, converts an MP3 source into
// an AIFF file beside it behind a progress window, makes a flat realisation
// for a source given without one, and remembers the two paths in the
// class's static file states, which the settings file keeps across runs.
// GUI thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wx/dialog.h>

#include "costring.h"
#include "guifileform.h"
#include "qmsconvertmp3.h"
#include "qmsflatrealisation.h"

class GuiProfile;
class QMFlatRealisationHelper;
class QMMp3ConvertHelper;
class QMProgressDlg;
class QMWorkProgress;
class wxActivateEvent;
class wxCloseEvent;
class wxKeyEvent;
class wxTextCtrl;
class wxWindowDisabler;

class QMOpenReferenceDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(QMOpenReferenceDlg);
    wxDECLARE_EVENT_TABLE();

public:
    QMOpenReferenceDlg();
    QMOpenReferenceDlg(wxWindow* parent, bool filterFileMode, int id, const wxString& caption,
                       const wxPoint& pos, const wxSize& size, long style);
    // Lets go of the working folder of the flat realisation the last OK
    // made.
    ~QMOpenReferenceDlg() override;

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls();

    // The OK check: the source is given and exists, and so does the second
    // path when one is given; an MP3 source is converted; a source given
    // without a realisation gets its flat one (in filter-realisation mode);
    // and the accepted paths are remembered.
    bool Validate() override;

    void onSourceFileEllipsis(wxCommandEvent& event);
    void onFilterFileEllipsis(wxCommandEvent& event);
    // The source field's text changed as the user typed: the second field
    // follows it.
    void onSourceFileChanged(wxCommandEvent& event);
    void onDialogHelp(wxCommandEvent& event);

    static void sourceFileNameAndPath(const char* path);
    static void filterFileNameAndPath(const char* path);
    static void filterRealisationFileNameAndPath(const char* path);
    static const string_ext<char>& sourceFileNameAndPath();
    static const string_ext<char>& filterFileNameAndPath();
    static const string_ext<char>& filterRealisationFileNameAndPath();

    // The three static states in the groups prefix + "SourceFileFormState",
    // prefix + "FilterFileFormState" and prefix + "FilterRealisationFileFormState".
    static void write(const char* prefix, GuiProfile& profile);
    static void read(const char* prefix, GuiProfile& profile);

    static bool ShowToolTips() { return true; }

    // Space was pressed (an odd number of times) while OK worked on the
    // files: the window plays the file once it is open, as for a Space
    // pressed while the player opens it.
    bool playWhenOpen() const { return playWhenOpen_; }
    void togglePlayWhenOpen() { playWhenOpen_ = !playWhenOpen_; }

    wxTextCtrl* sourceField() const { return source_; }
    wxTextCtrl* filterField() const { return filter_; }
    // The state copy the second browse button works on.
    GuiCommonFileFormState& secondStateCopy() { return filterFileMode_ ? filterCopy_ : realisationCopy_; }
    GuiCommonFileFormState& sourceStateCopy() { return sourceCopy_; }

    // What the dialog remembers: the paths last accepted with OK.
    static GuiCommonFileFormState SourceFileFormState;
    static GuiCommonFileFormState FilterFileFormState;
    static GuiCommonFileFormState FilterRealisationFileFormState;

    static constexpr int DialogId = 10101;
    static constexpr int SourceFieldId = 10102;
    static constexpr int SourceBrowseId = 10103;
    static constexpr int FilterFieldId = 10104;
    static constexpr int FilterBrowseId = 10105;
    static constexpr const char* HelpPage = "../Resources/help/links/Dialogs~Open_Reference.html";
    // What to do about a filter realisation that was made for another file.
    static constexpr const char* MisfitAdvice =
        "leave the filter realisation field empty to open the file with a flat realisation, or choose the "
        "filter realisation made for it.";

private:
    // The flat realisation of a source (as converted) opened without one:
    // made behind the open's progress window, which closes once it is made;
    // on failure the user is told why, on Cancel that the open was
    // cancelled, and false returned.
    bool makeFlatRealisation(const string_ext<char>& sourceText, QMMp3ConvertHelper& converted,
                             QMWorkProgress& progress, string_ext<char>& realisation);
    // Tells the user that the open of source was cancelled, and names the
    // files it made that stay because another open of the file uses them
    // (kept), when there are any.
    void reportCancelled(const string_ext<char>& source, const std::vector<string_ext<char>>& kept = {});
    // The second field and its state copy follow a new source: its own
    // realisation when it has exactly one, else empty.
    void followSource();
    // Points the second browse at the source's working folder while no
    // filter is chosen.
    void startInWorkingFolder();
    GuiCommonFileFormState& secondState() const
    {
        return filterFileMode_ ? FilterFileFormState : FilterRealisationFileFormState;
    }
    // Focuses and selects the field and shows "<text> does not exist.".
    void reportMissing(wxTextCtrl* field, const string_ext<char>& text);
    // Focuses and selects the field and shows the message.
    void reportEmpty(wxTextCtrl* field, const char* message);

    GuiCommonFileFormState sourceCopy_;
    GuiCommonFileFormState filterCopy_;
    GuiCommonFileFormState realisationCopy_;
    wxTextCtrl* source_ = nullptr;
    wxTextCtrl* filter_ = nullptr;
    bool filterFileMode_ = true;
    bool playWhenOpen_ = false;
    // The flat realisation the last OK made, which holds its working folder
    // until the dialog goes: the window opens the session (whose engine
    // holds the folder while it is open) before that, so that no other
    // open's clean-up finds the folder free in between.
    std::unique_ptr<QMFlatRealisationHelper> made_;
    // From an OK whose work succeeded until the dialog goes: the messages
    // that came while the work ran show once the window has handed the open
    // the user confirmed to the engine, so that they tell what is true with
    // that open made.
    std::optional<GuiMessageForm::Hold> confirmed_;
};

// A progress window over work that runs on the GUI thread: it opens with
// the first report (its caption then asked for), lets the toolkit draw after
// every report, and closes when the object goes. The steps of one open
// (converting, analysing, realising) report into the same window, whose
// caption follows the step, so that it neither closes nor leaves a gap
// between them. While the object works, the other windows take no input, as
// under a modal window; the window that asked for the work (the parent)
// keeps the keyboard for the keys that reach it before the progress window
// shows, but its controls take no input and its close waits. Once it shows,
// the progress window takes the input a modal parent held: its Cancel and
// close box answer the mouse, and the keys pressed in the player's windows
// come to it. The progress window runs over the parent (it
// is its transient window), and comes back to the top with the keyboard
// whenever the parent or the main window under it is clicked. Space, in the
// player's windows or in the progress window, asks the Open dialog to play
// once the file is open, rather than being lost or pressing Cancel; Esc in
// any of them cancels as the window's Cancel does. The work asks
// cancelRequested() between its steps, which also lets the toolkit answer
// the window's Cancel and Esc. A message that comes meanwhile on its own (a
// program that stopped, a playback that failed) waits until the work ends:
// shown from inside the work's turns, its box would stop the work and lie
// under the progress window until answered.
class QMWorkProgress {
public:
    explicit QMWorkProgress(wxWindow* parent);
    QMWorkProgress(const QMWorkProgress&) = delete;
    QMWorkProgress& operator=(const QMWorkProgress&) = delete;
    virtual ~QMWorkProgress();

    // Shows percent under the caption that caption() gives, with text as
    // the message where one is given (else the percentage): the first
    // report opens the window, a later one with another caption (the next
    // step) renames it.
    void report(int percent, const std::function<string_ext<char>()>& caption, const char* text = nullptr);
    // Whether Cancel (or Esc) was pressed in the window or the player;
    // lets the toolkit handle waiting input first when it has not had its
    // turn for a while.
    bool cancelRequested();
    // Closes the window (when it is open) and gives the other windows their
    // input back; the keys that reached the window before are heard first.
    void close();
    // Whether the window was opened.
    bool shown() const { return shown_; }

    static constexpr int ProgressDialogId = 10150;
    static constexpr std::chrono::milliseconds YieldInterval{40};

private:
    // Space noted for the Open dialog, or Esc taken as Cancel; false for
    // another key.
    bool keyNoted(const wxKeyEvent& event);
    // The keys of the player's windows and of the progress window while
    // the work runs.
    void onParentKey(wxKeyEvent& event);
    void onProgressKey(wxKeyEvent& event);
    void onParentClose(wxCloseEvent& event);
    // The parent or the main window was activated (clicked, or closed from
    // its title bar): the progress window comes back over them.
    void onPlayerActivate(wxActivateEvent& event);
    void bringProgressToFront();

    wxWindow* parent_;
    // The main window the parent runs over, when there is one.
    wxWindow* main_ = nullptr;
    QMProgressDlg* progress_ = nullptr;
    std::chrono::steady_clock::time_point lastYield_;
    std::unique_ptr<wxWindowDisabler> disabler_;
    // The parent's controls that were enabled when the work began, and the
    // one that had the keyboard.
    std::vector<wxWindow*> parentControls_;
    wxWindow* focused_ = nullptr;
    bool shown_ = false;
    // Esc pressed before the window opened.
    bool cancelled_ = false;
    // Held from the start of the work until close().
    std::optional<GuiMessageForm::Hold> messagesWait_;
};

// Runs the MP3 import of a source path behind a progress window that opens
// with the first progress report; every other path passes unchanged. The
// conversion runs to its end inside the constructor, unless the window's
// Cancel stops it.
class QMMp3ConvertHelper {
public:
    // output receives the AIFF path of a converted MP3, else input. The
    // window is the helper's own, closed when the conversion ends.
    QMMp3ConvertHelper(wxWindow* parent, const char* input, string_ext<char>& output);
    // The conversion as the first step of an open that reports into
    // progress, which stays open for the steps that follow.
    QMMp3ConvertHelper(QMWorkProgress& progress, const char* input, string_ext<char>& output);
    QMMp3ConvertHelper(const QMMp3ConvertHelper&) = delete;
    QMMp3ConvertHelper& operator=(const QMMp3ConvertHelper&) = delete;
    virtual ~QMMp3ConvertHelper();

    // The converter's progress callback; user is the helper.
    static void convertCallback(int percent, const char* input, const char* output, void* user);

    // Whether a progress window was opened (for the tests).
    bool showedProgress() const { return progress_->shown(); }
    // Whether the converter reported progress: it converted the MP3, or
    // waited for another open's conversion; an AIFF used as it stood
    // reports none.
    bool reportedProgress() const { return reported_; }
    // The path to go on with: the AIFF of a converted MP3, else the input.
    const string_ext<char>& output() const { return converter_.resultPath(); }
    // The conversion was cancelled; nothing of it was kept.
    bool cancelled() const { return converter_.stopped(); }
    // Why the AIFF could not be written (the file or folder and the
    // system's reason); empty otherwise.
    const string_ext<char>& failure() const { return converter_.failure(); }
    // The open was cancelled after its conversion: what the conversion made
    // goes through the engine's one clean-up (QMsConvertMp3::discard), which
    // keeps what another open of the MP3 uses; answers what stays.
    std::vector<string_ext<char>> discard();

    static constexpr int ProgressDialogId = QMWorkProgress::ProgressDialogId;
    // The progress window's message while the conversion waits for another
    // open's conversion of the same MP3.
    static constexpr const char* WaitingText = "Waiting for another open's conversion of this file";

private:
    void convert(const char* input, string_ext<char>& output);

    std::unique_ptr<QMWorkProgress> own_;
    QMWorkProgress* progress_;
    QMsConvertMp3 converter_;
    bool reported_ = false;
};

// Makes the flat filter realisation of a source that is opened without one
// of its own; it runs to its end inside the constructor. The work runs on a
// thread of its own while the window waits for it: the progress window
// shows the analysis's percentages, and shows any other step (realising the
// flat filter from a kept analysis reports none, and takes seconds for a
// long file) once it has taken ShowAfter, with its Cancel.
class QMFlatRealisationHelper {
public:
    // The window is the helper's own, closed when the work ends.
    QMFlatRealisationHelper(wxWindow* parent, const char* source);
    // The work as a step of an open that reports into progress (the window
    // the conversion before opened, if any), which stays open after it.
    QMFlatRealisationHelper(QMWorkProgress& progress, const char* source);
    QMFlatRealisationHelper(const QMFlatRealisationHelper&) = delete;
    QMFlatRealisationHelper& operator=(const QMFlatRealisationHelper&) = delete;
    virtual ~QMFlatRealisationHelper() = default;

    // The realisation's path; empty when it could not be made. Its working
    // folder stays held while the helper lives.
    const string_ext<char>& path() const { return path_; }
    // Why it could not be made, as the user is told, the cause first
    // (QMsFlatRealisation::message).
    const string_ext<char>& reason() const { return reason_; }
    // Cancel was pressed while the work ran: it was stopped, or had made the
    // realisation, and what it made was removed as the engine removes it
    // (what another open uses stays: kept() names it). Work that had failed
    // before the cancel was heard is not cancelled: reason() says why it
    // failed.
    bool cancelled() const { return cancelled_; }
    const std::vector<string_ext<char>>& kept() const { return realisation_.kept(); }
    bool showedProgress() const { return progress_->shown(); }
    // Whether the work reported progress of its own: an analysis ran (a
    // realisation found, or made from a kept analysis, reports none).
    bool reportedProgress() const { return percent_.load() >= 0; }

    // How long work that reports no progress runs before the progress
    // window shows; tests set it to zero.
    static std::chrono::milliseconds ShowAfter;

private:
    static void progressCallback(int percent, void* user);
    void make();
    // Waits for the work on the GUI thread, keeping the progress window and
    // its Cancel answering; true when Cancel was pressed (only with
    // heedCancel: without, it waits for the work's end, the window showing
    // what it shows).
    bool waitFor(const std::function<bool()>& done, bool heedCancel);

    std::unique_ptr<QMWorkProgress> own_;
    QMWorkProgress* progress_;
    QMsFlatRealisation realisation_;
    string_ext<char> source_;
    string_ext<char> path_;
    string_ext<char> reason_;
    bool cancelled_ = false;
    // The analysis's last percentage, written by the work's thread; -1
    // while none was reported.
    std::atomic<int> percent_{-1};
};
