#include "qmopenreferencedlg.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "copath.h"
#include "guifilesystem.h"
#include "guiprofile.h"
#include "qmafilenames.h"
#include "qmasourcestamp.h"
#include "qmdialogcommon.h"
#include "qmplayerglobals.h"
#include "qmprogressdlg.h"
#include "qmresources.h"
#include "qmsconvertmp3.h"
#include "qmsflatrealisation.h"
#include "qmsworkingfolder.h"
#include "windowinput.h"

GuiCommonFileFormState QMOpenReferenceDlg::SourceFileFormState(RefSessionFileTypes, 15);
GuiCommonFileFormState QMOpenReferenceDlg::FilterFileFormState(FilterFileTypes, 2);
GuiCommonFileFormState QMOpenReferenceDlg::FilterRealisationFileFormState(FilterRealisationFileTypes, 2);

wxIMPLEMENT_DYNAMIC_CLASS(QMOpenReferenceDlg, wxDialog);

wxBEGIN_EVENT_TABLE(QMOpenReferenceDlg, wxDialog)
    EVT_BUTTON(QMOpenReferenceDlg::SourceBrowseId, QMOpenReferenceDlg::onSourceFileEllipsis)
    EVT_BUTTON(QMOpenReferenceDlg::FilterBrowseId, QMOpenReferenceDlg::onFilterFileEllipsis)
    EVT_TEXT(QMOpenReferenceDlg::SourceFieldId, QMOpenReferenceDlg::onSourceFileChanged)
    EVT_MENU(QMDialogHelpCommand, QMOpenReferenceDlg::onDialogHelp)
wxEND_EVENT_TABLE()

namespace {

// The Open dialog runs modal, and the toolkit hands every click and close
// meant for another of the application's windows to the modal window: the
// progress window over it takes the input while it shows, so that a click
// on its Cancel or close box and Alt+F4 reach it, and keys pressed in the
// player's other windows come to it.
void takeInput(wxWindow* window, bool on)
{
    if (window)
        osx_window_takes_input(window->GetHandle(), on);
}

// A path as the user types it: "~" alone or before a '/' at its start is
// the home folder, as a shell and the file chooser read it.
string_ext<char> typedPath(const string_ext<char>& text)
{
    if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/'))
        return text;
    string_ext<char> home = GuiFromWx(wxGetHomeDir());
    if (home.empty())
        return text;
    if (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home + text.substr(1);
}

// A field's text as a path, "~" read as the home folder; empty when it does
// not convert.
string_ext<char> fieldText(const wxTextCtrl* field)
{
    return field ? typedPath(GuiFromWx(field->GetValue())) : string_ext<char>();
}

// Replaces the field's text so that the caret ends behind it. Only what the
// user types or chooses counts as a change of the source: this sends none.
void showPath(wxTextCtrl* field, const char* path)
{
    field->ChangeValue(GuiToWx(path));
    field->SetInsertionPointEnd();
}

bool exists(const string_ext<char>& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

bool isFolder(const string_ext<char>& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The path with its volume, as the progress caption shows it.
string_ext<char> withVolume(const char* path)
{
    string_ext<char> joined;
    OsiFilePath(path).join(joined, true);
    return joined;
}

// The folders that hold what was made for the source: its working folder
// beside it (".qmc") and its own folder in the user's cache folder, where
// the working files go when the folder beside it cannot be written.
std::vector<std::filesystem::path> workingFolders(const string_ext<char>& source)
{
    std::vector<std::filesystem::path> folders;
    if (source.empty())
        return folders;
    for (const string_ext<char>& folder : QMsWorkingFolder::existingFor(source.c_str()))
        folders.emplace_back(folder.c_str());
    return folders;
}

// The file a source's realisations are made for: the AIFF that a
// conversion made from an MP3 (beside it, or in its own folder), which the
// MP3 plays from while the dialog names the MP3; any other source itself.
string_ext<char> playedFile(const string_ext<char>& source)
{
    string_ext<char> beside;
    if (!QMsConvertMp3::outputPathFor(source.c_str(), beside))
        return source;
    const string_ext<char> own = QMsWorkingFolder::ownFolderFor(source.c_str());
    const std::string name = std::filesystem::path(beside.c_str()).filename().string();
    const string_ext<char> inOwn = own.empty() ? string_ext<char>() : string_ext<char>(own + "/" + name.c_str());
    for (const string_ext<char>& aiff : {beside, inOwn}) {
        if (!aiff.empty() && OsiSameFile(QMsConvertMp3::sourceOf(aiff.c_str()).c_str(), source.c_str()))
            return aiff;
    }
    return source;
}

// The one filter realisation (".qmfr") in the working folders of the file
// played for the source (playedFile); empty when there is none or more than
// one to choose from. The flat realisation, made when the field is left
// empty, is no choice: leaving the field empty opens it again; nor is a
// design whose stamp tells it made for another content of the file (the
// file replaced by another take since).
string_ext<char> soleRealisation(const string_ext<char>& source)
{
    const string_ext<char> played = playedFile(source);
    std::filesystem::path found;
    int count = 0;
    for (const std::filesystem::path& folder : workingFolders(played)) {
        const std::filesystem::path flat(QMsFlatRealisation::pathFor(played.c_str(), folder.c_str()).c_str());
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::error_code kind;
            if (entry.path().extension() == ".qmfr" && entry.path() != flat && entry.is_regular_file(kind)
                && !QMaSourceStamp::madeForAnother(QMaSourceStamp::besideMade(entry.path().c_str()).c_str(),
                                                   played.c_str(), entry.path().c_str())) {
                found = entry.path();
                ++count;
            }
        }
    }
    return count == 1 ? string_ext<char>(found.c_str()) : string_ext<char>();
}

// The same folder, as the file system tells: the same device and inode,
// so that a folder reached through a symbolic link or a bind mount is the
// folder itself.
bool sameFolder(const std::filesystem::path& one, const std::filesystem::path& other)
{
    return OsiSameFile(one.c_str(), other.c_str());
}

// Whether the realisation lies in a working folder that is not one of the
// sources': a folder "<audio>.qmc" of another audio file, or another file's
// own folder in the user's cache folder. What lies there was made for that
// file.
bool madeForAnotherFile(const string_ext<char>& realisation, const std::vector<string_ext<char>>& sources)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(realisation.c_str(), error).parent_path();
    if (error)
        return false;
    // A working folder beside a file is named after it.
    const std::filesystem::path named = folder.parent_path() / folder.stem();
    bool working = !folder.stem().empty() && QMsWorkingFolder::besideFor(named.c_str()) == folder.string();
    for (const string_ext<char>& source : sources) {
        const string_ext<char> beside = QMsWorkingFolder::besideFor(source.c_str());
        const string_ext<char> own = QMsWorkingFolder::ownFolderFor(source.c_str());
        if ((!beside.empty() && sameFolder(folder, beside.c_str())) ||
            (!own.empty() && sameFolder(folder, own.c_str())))
            return false;
        if (!own.empty() && sameFolder(folder.parent_path(), std::filesystem::path(own.c_str()).parent_path()))
            working = true;
    }
    return working;
}

// Lets the toolkit process the events that are waiting, so that the
// progress window draws and its Cancel button answers during a conversion.
void yieldToGui()
{
    if (wxTheApp)
        wxTheApp->Yield(false);
}

} // namespace

QMOpenReferenceDlg::QMOpenReferenceDlg()
    : sourceCopy_(SourceFileFormState), filterCopy_(FilterFileFormState),
      realisationCopy_(FilterRealisationFileFormState)
{
}

QMOpenReferenceDlg::QMOpenReferenceDlg(wxWindow* parent, bool filterFileMode, int id, const wxString& caption,
                                       const wxPoint& pos, const wxSize& size, long style)
    : sourceCopy_(SourceFileFormState), filterCopy_(FilterFileFormState),
      realisationCopy_(FilterRealisationFileFormState), filterFileMode_(filterFileMode)
{
    Create(parent, id, caption, pos, size, style);
}

QMOpenReferenceDlg::~QMOpenReferenceDlg() = default;

bool QMOpenReferenceDlg::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos,
                                const wxSize& size, long style)
{
    QMCreateDialog(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
    return true;
}

void QMOpenReferenceDlg::CreateControls()
{
    const int charWidth = GetCharWidth();
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto* reference = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Reference"), wxVERTICAL);
    top->Add(reference, 0, wxEXPAND | wxALL, 5);
    wxWindow* box = reference->GetStaticBox();

    auto addGroup = [&](const char* label, int fieldId, int buttonId) {
        auto* group = new wxBoxSizer(wxVERTICAL);
        reference->Add(group, 0, wxEXPAND | wxALL, 0);
        group->Add(new wxStaticText(box, wxID_STATIC, label), 0, wxLEFT | wxRIGHT, 5);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        group->Add(row, 0, wxEXPAND | wxALL, 0);
        auto* field = new wxTextCtrl(box, fieldId, wxEmptyString, wxDefaultPosition, wxSize(80 * charWidth, -1));
        row->Add(field, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        row->Add(new wxButton(box, buttonId, "...", wxDefaultPosition, wxSize(6 * charWidth, -1)), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);
        return field;
    };
    source_ = addGroup("Source file", SourceFieldId, SourceBrowseId);
    filter_ = addGroup(filterFileMode_ ? "Filter file" : "Filter realisation file", FilterFieldId,
                       FilterBrowseId);
    QMAddOkCancel(this, top, wxALIGN_RIGHT | wxALL, 5, this);

    // A flat realisation is the player's own, made again whenever the field
    // is left empty: the source's that is gone since (its working folder
    // removed) is not offered, so that OK makes it again instead of calling
    // it missing.
    const string_ext<char> played = sourceCopy_.path();
    const string_ext<char> remembered = secondStateCopy().path();
    if (!filterFileMode_ && !remembered.empty() && !exists(remembered)
        && QMsFlatRealisation::pathFor(played.c_str(),
                                       std::filesystem::path(remembered.c_str()).parent_path().c_str())
               == remembered)
        secondStateCopy().fileNameAndPath("");
    // The MP3 the user opened is named, not the AIFF it plays from (which
    // may lie in the user's cache folder), and its browse starts in the
    // MP3's folder.
    const string_ext<char> mp3 = QMsConvertMp3::sourceOf(played.c_str());
    if (!mp3.empty())
        sourceCopy_.fileNameAndPath(mp3.c_str());
    showPath(source_, sourceCopy_.path().c_str());
    showPath(filter_, secondStateCopy().path().c_str());
    QMSetDialogKeys(this, true, true);
}

void QMOpenReferenceDlg::reportMissing(wxTextCtrl* field, const string_ext<char>& text)
{
    string_ext<char> message;
    message.sprintf("%s does not exist.", text.c_str());
    reportEmpty(field, message.c_str());
}

void QMOpenReferenceDlg::reportEmpty(wxTextCtrl* field, const char* message)
{
    field->SetFocus();
    field->SelectAll();
    GuiMessageForm(this, message, GuiFromWx(GetTitle()).c_str(), wxOK | wxICON_EXCLAMATION);
}

bool QMOpenReferenceDlg::Validate()
{
    playWhenOpen_ = false;
    if (!wxDialog::Validate())
        return false;
    const string_ext<char> sourceText = fieldText(source_);
    const string_ext<char> filterText = fieldText(filter_);
    // The source must be named; an empty realisation field opens it with a
    // flat realisation made for it.
    if (sourceText.empty()) {
        reportEmpty(source_, "Please choose the source file: the audio file to play.");
        return false;
    }
    if (!exists(sourceText)) {
        reportMissing(source_, sourceText);
        return false;
    }
    if (isFolder(sourceText)) {
        string_ext<char> message;
        message.sprintf("%s is a folder. Please choose the source file: the audio file to play.", sourceText.c_str());
        reportEmpty(source_, message.c_str());
        return false;
    }
    if (!filterText.empty() && !exists(filterText)) {
        reportMissing(filter_, filterText);
        return false;
    }
    if (!filterText.empty() && isFolder(filterText)) {
        string_ext<char> message;
        message.sprintf("%s is a folder. Please choose the %s, or leave the field empty.", filterText.c_str(),
                        filterFileMode_ ? "filter file" : "filter realisation file");
        reportEmpty(filter_, message.c_str());
        return false;
    }
    // One progress window for the whole open: its steps follow each other
    // in it, with no gap where a key could be lost.
    QMWorkProgress progress(this);
    // An AIFF file of the same name beside the MP3 that the import cannot
    // prove its own is left alone: the MP3 is converted into its own folder.
    string_ext<char> sourcePath;
    QMMp3ConvertHelper converted(progress, sourceText.c_str(), sourcePath);
    if (converted.cancelled()) {
        progress.close();
        reportCancelled(sourceText);
        return false;
    }
    // A cancel heard as the conversion ended, or before the window opened,
    // cancels the open all the same.
    if (converted.failure().empty() && progress.cancelRequested()) {
        progress.close();
        reportCancelled(sourceText, converted.discard());
        return false;
    }
    if (!converted.failure().empty()) {
        progress.close();
        string_ext<char> message;
        message.sprintf("%s cannot be converted into an AIFF file to be played.\n\n%s", sourceText.c_str(),
                        converted.failure().c_str());
        reportEmpty(source_, message.c_str());
        return false;
    }
    // A realisation from another file's working folder was made for that
    // file (most often the last session's, left in the field): it is not
    // played with this one without a word, and the user learns the two ways
    // on.
    if (!filterFileMode_ && !filterText.empty() && madeForAnotherFile(filterText, {sourceText, sourcePath})) {
        progress.close();
        string_ext<char> message;
        message.sprintf("%s was made for another file: it lies in that file's working folder, not in the one of "
                        "%s.\n\nTo go on, %s",
                        filterText.c_str(), sourceText.c_str(), MisfitAdvice);
        reportEmpty(filter_, message.c_str());
        return false;
    }
    string_ext<char> realisation = filterText;
    if (realisation.empty() && !filterFileMode_ && !makeFlatRealisation(sourceText, converted, progress, realisation))
        return false;
    progress.close();
    SourceFileFormState.fileNameAndPath(sourcePath.c_str());
    secondState().fileNameAndPath(realisation.c_str());
    // The window takes the source the user opened from the field: it names
    // the file found, "~" read as the home folder.
    if (fieldText(source_) != GuiFromWx(source_->GetValue()))
        showPath(source_, sourceText.c_str());
    return true;
}

bool QMOpenReferenceDlg::makeFlatRealisation(const string_ext<char>& sourceText, QMMp3ConvertHelper& converted,
                                             QMWorkProgress& progress, string_ext<char>& realisation)
{
    const string_ext<char>& source = converted.output();
    // The last OK's hold goes first: held by this dialog, the folder would
    // keep what a cancel of this open made.
    made_.reset();
    made_ = std::make_unique<QMFlatRealisationHelper>(progress, source.c_str());
    progress.close();
    const QMFlatRealisationHelper& flat = *made_;
    if (!flat.path().empty()) {
        realisation = flat.path();
        return true;
    }
    if (flat.cancelled()) {
        // Nothing this open made stays, the converted file neither, but what
        // another open of the file uses.
        std::vector<string_ext<char>> kept = converted.discard();
        kept.insert(kept.end(), flat.kept().begin(), flat.kept().end());
        reportCancelled(sourceText, kept);
        return false;
    }
    // What a conversion made stays: the field names the converted file, so
    // that the next OK does not meet it as a file in the way.
    showPath(source_, source.c_str());
    reportEmpty(source_, flat.reason().c_str());
    return false;
}

void QMOpenReferenceDlg::reportCancelled(const string_ext<char>& source, const std::vector<string_ext<char>>& kept)
{
    string_ext<char> message;
    if (kept.empty()) {
        message.sprintf("Opening %s was cancelled. Nothing made for it was kept.", source.c_str());
    } else {
        message.sprintf("Opening %s was cancelled. These files it made stay, because another open of the same file "
                        "(such as the session playing it) uses them:\n",
                        source.c_str());
        for (const string_ext<char>& file : kept)
            message += "\n" + file;
        message += "\n\nNothing else made for it was kept.";
    }
    source_->SetFocus();
    GuiMessageForm(this, message.c_str(), GuiFromWx(GetTitle()).c_str(), wxOK | wxICON_INFORMATION);
}

void QMOpenReferenceDlg::onSourceFileEllipsis(wxCommandEvent&)
{
    GuiCommonFileForm form(this, "Open", sourceCopy_, GuiFileFormOpen);
    if (!form.result() || !source_)
        return;
    showPath(source_, sourceCopy_.path().c_str());
    followSource();
}

void QMOpenReferenceDlg::onSourceFileChanged(wxCommandEvent&)
{
    followSource();
}

void QMOpenReferenceDlg::followSource()
{
    // A new source, chosen or typed, empties the filter choice, or fills it
    // with the source's realisation when its working folder holds exactly
    // one: what the field held was chosen for the source before.
    const string_ext<char> realisation = filterFileMode_ ? string_ext<char>() : soleRealisation(fieldText(source_));
    if (filter_)
        showPath(filter_, realisation.c_str());
    secondStateCopy().fileNameAndPath(realisation.c_str());
}

void QMOpenReferenceDlg::startInWorkingFolder()
{
    // With no filter chosen yet, the browse starts where the source's
    // realisations are made rather than in the program's folder.
    if (!filter_ || !filter_->IsEmpty())
        return;
    const std::vector<std::filesystem::path> folders = workingFolders(playedFile(fieldText(source_)));
    if (!folders.empty())
        secondStateCopy().fileNameAndPath((folders.front() / "").c_str());
}

void QMOpenReferenceDlg::onFilterFileEllipsis(wxCommandEvent&)
{
    startInWorkingFolder();
    GuiCommonFileForm form(this, "Open", secondStateCopy(), GuiFileFormOpen);
    if (form.result() && filter_)
        showPath(filter_, secondStateCopy().path().c_str());
}

void QMOpenReferenceDlg::onDialogHelp(wxCommandEvent&)
{
    QMOpenDialogHelp(HelpPage);
}

void QMOpenReferenceDlg::sourceFileNameAndPath(const char* path)
{
    SourceFileFormState.fileNameAndPath(path);
}

void QMOpenReferenceDlg::filterFileNameAndPath(const char* path)
{
    FilterFileFormState.fileNameAndPath(path);
}

void QMOpenReferenceDlg::filterRealisationFileNameAndPath(const char* path)
{
    FilterRealisationFileFormState.fileNameAndPath(path);
}

const string_ext<char>& QMOpenReferenceDlg::sourceFileNameAndPath()
{
    return SourceFileFormState.path();
}

const string_ext<char>& QMOpenReferenceDlg::filterFileNameAndPath()
{
    return FilterFileFormState.path();
}

const string_ext<char>& QMOpenReferenceDlg::filterRealisationFileNameAndPath()
{
    return FilterRealisationFileFormState.path();
}

void QMOpenReferenceDlg::write(const char* prefix, GuiProfile& profile)
{
    const string_ext<char> base(prefix ? prefix : "");
    SourceFileFormState.write((base + "SourceFileFormState").c_str(), profile);
    FilterFileFormState.write((base + "FilterFileFormState").c_str(), profile);
    FilterRealisationFileFormState.write((base + "FilterRealisationFileFormState").c_str(), profile);
}

void QMOpenReferenceDlg::read(const char* prefix, GuiProfile& profile)
{
    const string_ext<char> base(prefix ? prefix : "");
    SourceFileFormState.read((base + "SourceFileFormState").c_str(), profile);
    FilterFileFormState.read((base + "FilterFileFormState").c_str(), profile);
    FilterRealisationFileFormState.read((base + "FilterRealisationFileFormState").c_str(), profile);
}

QMWorkProgress::QMWorkProgress(wxWindow* parent)
    : parent_(parent), disabler_(std::make_unique<wxWindowDisabler>(parent))
{
    messagesWait_.emplace();
    if (!parent_)
        return;
    // A disabled window loses the keys pressed at it: the parent stays
    // enabled and takes the keyboard itself, its controls are disabled.
    focused_ = wxWindow::FindFocus();
    if (focused_ && wxGetTopLevelParent(focused_) != parent_)
        focused_ = nullptr;
    // Its own windows (a progress window closed before, which the toolkit
    // deletes later) are no controls.
    for (wxWindow* control : parent_->GetChildren())
        if (!control->IsTopLevel() && control->IsEnabled()) {
            control->Disable();
            parentControls_.push_back(control);
        }
    parent_->SetCanFocus(true);
    parent_->SetFocus();
    parent_->Bind(wxEVT_CHAR_HOOK, &QMWorkProgress::onParentKey, this);
    parent_->Bind(wxEVT_CLOSE_WINDOW, &QMWorkProgress::onParentClose, this);
    parent_->Bind(wxEVT_ACTIVATE, &QMWorkProgress::onPlayerActivate, this);
    main_ = parent_->GetParent() ? wxGetTopLevelParent(parent_->GetParent()) : nullptr;
    if (main_) {
        main_->Bind(wxEVT_CHAR_HOOK, &QMWorkProgress::onParentKey, this);
        main_->Bind(wxEVT_ACTIVATE, &QMWorkProgress::onPlayerActivate, this);
    }
}

QMWorkProgress::~QMWorkProgress()
{
    close();
}

void QMWorkProgress::report(int percent, const std::function<string_ext<char>()>& caption, const char* text)
{
    bool cancelled = false;
    const wxString title = GuiToWx(caption().c_str());
    if (!progress_) {
        progress_ = new QMProgressDlg(parent_, ProgressDialogId, title, wxDefaultPosition, wxSize(700, -1),
                                      wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxRESIZE_BORDER);
        shown_ = true;
        // The window takes the keyboard: the others take no input while it
        // shows, but for the parent, whose controls stay disabled: a key
        // that reaches it before the window manager has moved the keyboard
        // (or after a click on it) is still heard.
        disabler_.reset();
        disabler_ = std::make_unique<wxWindowDisabler>(progress_, parent_);
        progress_->Bind(wxEVT_CHAR_HOOK, &QMWorkProgress::onProgressKey, this);
        progress_->Show();
        takeInput(progress_, true);
        // Blanks size the message line for the percentages that follow.
        progress_->progress(percent, std::string(60, ' ').c_str(), cancelled);
        if (text)
            progress_->progress(percent, text, cancelled);
        if (cancelled_)
            progress_->cancel();
    } else {
        // The next step of the open: the window says what it does now.
        if (progress_->GetTitle() != title)
            progress_->SetTitle(title);
        if (text) {
            progress_->progress(percent, text, cancelled);
        } else {
            string_ext<char> message;
            message.sprintf("%3d%% Complete", percent);
            progress_->progress(percent, message.c_str(), cancelled);
        }
    }
    lastYield_ = std::chrono::steady_clock::now();
    yieldToGui();
}

bool QMWorkProgress::cancelRequested()
{
    if (!progress_)
        return cancelled_;
    // The toolkit gets its turn a few times a second: enough for Cancel and
    // Esc to answer at once, rare enough to cost the work nothing.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastYield_ >= YieldInterval) {
        lastYield_ = now;
        yieldToGui();
    }
    return cancelled_ || (progress_ && progress_->cancelled());
}

void QMWorkProgress::close()
{
    // What was pressed in the window before it goes is heard: a Space
    // there as the work ended still plays the file.
    if (progress_)
        yieldToGui();
    if (parent_ && disabler_) {
        parent_->Unbind(wxEVT_CHAR_HOOK, &QMWorkProgress::onParentKey, this);
        parent_->Unbind(wxEVT_CLOSE_WINDOW, &QMWorkProgress::onParentClose, this);
        parent_->Unbind(wxEVT_ACTIVATE, &QMWorkProgress::onPlayerActivate, this);
        if (main_) {
            main_->Unbind(wxEVT_CHAR_HOOK, &QMWorkProgress::onParentKey, this);
            main_->Unbind(wxEVT_ACTIVATE, &QMWorkProgress::onPlayerActivate, this);
        }
        for (wxWindow* control : parentControls_)
            control->Enable();
        parentControls_.clear();
        parent_->SetCanFocus(false);
    }
    disabler_.reset();
    if (focused_)
        focused_->SetFocus();
    focused_ = nullptr;
    if (progress_) {
        takeInput(progress_, false);
        progress_->Unbind(wxEVT_CHAR_HOOK, &QMWorkProgress::onProgressKey, this);
        progress_->Destroy();
        progress_ = nullptr;
    }
    // The messages that came meanwhile show once the toolkit has its next
    // turn, unless what the work ended with holds the user first.
    messagesWait_.reset();
}

bool QMWorkProgress::keyNoted(const wxKeyEvent& event)
{
    if (event.GetModifiers() != wxMOD_NONE)
        return false;
    if (event.GetKeyCode() == WXK_ESCAPE) {
        cancelled_ = true;
        if (progress_)
            progress_->cancel();
        return true;
    }
    if (event.GetKeyCode() != WXK_SPACE)
        return false;
    if (auto* dialog = dynamic_cast<QMOpenReferenceDlg*>(parent_))
        dialog->togglePlayWhenOpen();
    return true;
}

void QMWorkProgress::onParentKey(wxKeyEvent& event)
{
    // The player's controls take no key meanwhile.
    keyNoted(event);
}

void QMWorkProgress::onProgressKey(wxKeyEvent& event)
{
    // The window's other keys are its own.
    if (!keyNoted(event))
        event.Skip();
}

void QMWorkProgress::onParentClose(wxCloseEvent& event)
{
    // Closed from outside, the parent goes once the work has ended.
    if (event.CanVeto()) {
        event.Veto();
        bringProgressToFront();
    } else {
        event.Skip();
    }
}

void QMWorkProgress::onPlayerActivate(wxActivateEvent& event)
{
    event.Skip();
    if (event.GetActive())
        bringProgressToFront();
}

void QMWorkProgress::bringProgressToFront()
{
    // Once the window manager has done with the click that activated the
    // other window, the progress window is raised over it and takes the
    // keyboard back. The window may have gone by then.
    if (!progress_)
        return;
    progress_->CallAfter([progress = progress_] {
        if (progress->IsShown() && !progress->IsBeingDeleted()) {
            progress->Raise();
            progress->SetFocus();
        }
    });
}

QMMp3ConvertHelper::QMMp3ConvertHelper(wxWindow* parent, const char* input, string_ext<char>& output)
    : own_(std::make_unique<QMWorkProgress>(parent)), progress_(own_.get())
{
    convert(input, output);
    own_->close();
}

QMMp3ConvertHelper::QMMp3ConvertHelper(QMWorkProgress& progress, const char* input, string_ext<char>& output)
    : progress_(&progress)
{
    convert(input, output);
}

void QMMp3ConvertHelper::convert(const char* input, string_ext<char>& output)
{
    converter_.stopWhen([this] { return progress_->cancelRequested(); });
    converter_.convert(input, &QMMp3ConvertHelper::convertCallback, this);
    output = converter_.resultPath();
}

std::vector<string_ext<char>> QMMp3ConvertHelper::discard()
{
    return converter_.discard();
}

QMMp3ConvertHelper::~QMMp3ConvertHelper() = default;

void QMMp3ConvertHelper::convertCallback(int percent, const char* input, const char* output, void* user)
{
    if (!user)
        return;
    // 0 comes first where the conversion waits for another open's
    // conversion of the MP3: the window opens saying so, with its Cancel;
    // should that one make no AIFF, the percentages of this one's follow.
    auto* helper = static_cast<QMMp3ConvertHelper*>(user);
    helper->reported_ = true;
    if (percent == 0) {
        helper->progress_->report(0, [input] { return "Opening " + withVolume(input); }, WaitingText);
        return;
    }
    helper->progress_->report(percent, [input, output] {
        return "Converting " + withVolume(input) + " to " + withVolume(output);
    });
}

std::chrono::milliseconds QMFlatRealisationHelper::ShowAfter{500};

QMFlatRealisationHelper::QMFlatRealisationHelper(wxWindow* parent, const char* source)
    : own_(std::make_unique<QMWorkProgress>(parent)), progress_(own_.get()), source_(source ? source : "")
{
    make();
    own_->close();
}

QMFlatRealisationHelper::QMFlatRealisationHelper(QMWorkProgress& progress, const char* source)
    : progress_(&progress), source_(source ? source : "")
{
    make();
}

void QMFlatRealisationHelper::make()
{
    QMsFlatRealisation& realisation = realisation_;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool made = false;
    const auto run = [&] {
        made = realisation.make(source_.c_str(), &QMFlatRealisationHelper::progressCallback, this,
                                [&stop] { return stop.load(); });
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ended.notify_one();
    };
    const auto finished = [&] {
        std::unique_lock<std::mutex> hold(lock);
        // The toolkit's turn comes between the waits: a timed wait is the
        // point here.
        return ended.wait_for(hold, QMWorkProgress::YieldInterval, [&done] { return done; });
    };
    bool cancel = false;
    try {
        std::thread work(run);
        cancel = waitFor(finished, true);
        if (cancel) {
            // A step that cannot stop half-way (the flat filter realised
            // from a kept analysis) ends first; the window, which says at
            // once that the cancel was heard, keeps answering meanwhile.
            stop = true;
            waitFor(finished, false);
        }
        work.join();
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, without its window.
        run();
    }
    // A cancel heard once the work had failed on its own changes nothing of
    // that: the failure is told with its cause.
    cancelled_ = realisation.cancelled() || (cancel && made);
    if (made && cancel) {
        // The work had ended before it heard the cancel: what it made goes
        // through the engine's own clean-up, which keeps what another open
        // holds.
        realisation.discard();
    } else if (made) {
        path_ = realisation.path();
    } else if (!cancelled_) {
        reason_ = realisation.message();
    }
}

bool QMFlatRealisationHelper::waitFor(const std::function<bool()>& done, bool heedCancel)
{
    const auto start = std::chrono::steady_clock::now();
    // The percentage last shown; -1 for "Opening …", which shows at once
    // when a step before opened the window, else once it is due. An
    // analysis that begins after a wait for another open's (which was
    // cancelled or ended, so this open makes its own) is shown from its
    // start under its own caption.
    int shown = -2;
    for (;;) {
        const int percent = percent_.load();
        const bool due = progress_->shown() || std::chrono::steady_clock::now() - start >= ShowAfter;
        if (heedCancel && percent != shown && (percent >= 0 || due)) {
            shown = percent;
            progress_->report(std::max(percent, 0), [this, percent] {
                return (percent < 0 ? "Opening " : "Analysing ") + withVolume(source_.c_str());
            });
        }
        if (progress_->cancelRequested() && heedCancel)
            return true;
        if (done())
            return false;
        if (!progress_->shown())
            yieldToGui();
    }
}

void QMFlatRealisationHelper::progressCallback(int percent, void* user)
{
    // Called on the work's thread: the window reads it on its own.
    static_cast<QMFlatRealisationHelper*>(user)->percent_.store(percent);
}
