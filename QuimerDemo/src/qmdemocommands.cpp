// The main window's behaviour: its commands, the poll timer, the engine's
// messages (the player's answer to an open request, its status while
// playing, the render jobs), the session operations, and the player's
// settings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/gauge.h>
#include <wx/slider.h>
#include <wx/filename.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "appsupport.h"
#include "copath.h"
#include "guifilesystem.h"
#include "guihelp.h"
#include "guiprofile.h"
#include "guiwindowstate.h"
#include "qmaboutdlg.h"
#include "qmafilenames.h"
#include "qmdemo.h"
#include "qmdriveroptionsdlg.h"
#include "qmequaliseroptionsdlg.h"
#include "qmopenreferencedlg.h"
#include "qmplayerglobals.h"
#include "qmpreferencesdlg.h"
#include "qmrecordingfailure.h"
#include "qmresources.h"
#include "qmsprotocol.h"
#include "qmtasksdlg.h"
#include "qmsworkingfolder.h"
#include "qmtimer.h"

namespace {

constexpr long DialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;

// Whether made is the flat member of type (its flat realisation or design)
// that a working folder holds for the source audio: named after the whole
// source name ("<source name>.null"), shortened as its folder needs.
bool flatOf(const string_ext<char>& audio, const string_ext<char>& made, QMaFileNameType type)
{
    const QMaConstructFileName flat((audio + ".null").c_str(), type, SourceFile, OsiFolderOf(made.c_str()).c_str());
    return wxFileName(GuiToWx(flat.c_str())).GetFullName() == wxFileName(GuiToWx(made.c_str())).GetFullName();
}

// Whether new files can be made in folder; false with why naming the
// system's reason.
bool folderTakesFiles(const string_ext<char>& folder, std::string& why)
{
    struct stat status;
    if (folder.empty() || stat(folder.c_str(), &status) != 0) {
        why = folder.empty() ? "no folder is named" : std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        why = "it is not a folder";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether path lies in root or below it (root ends in '/').
bool inside(const string_ext<char>& path, const string_ext<char>& root)
{
    return !root.empty() && !path.empty() && (std::string(path.c_str()) + "/").starts_with(root.c_str());
}

// Whether folder lies in the player's own folders, which the user does not
// look into: the working folders, where the files made for sources that
// cannot be written beside them are kept, and the player's data folder,
// where the demo session lies.
bool insidePlayersFolders(const string_ext<char>& folder)
{
    if (inside(folder, OsiCachePath(QMsWorkingFolder::CacheSubfolder, false).path()))
        return true;
    string_ext<char> data;
    void* pool = osx_alloc_pool();
    char* path = nullptr;
    if (osx_get_data_path(&path, QMPlayerFrame::PlayerSubfolder) && path)
        data = path;
    osx_free_pool(pool);
    return inside(folder, data);
}

int jobIdOf(const QMsQuimerAppJobMsg* job)
{
    // Every render notification's record starts with its job id.
    const auto* id = static_cast<const int32_t*>(job->payload);
    return id ? *id : -1;
}

// What the player says of a render job that failed (QMRecordingFailureText):
// the destination and the cause as its record carries them.
std::string recordingFailureText(const QMRenderJobFailedData& failure)
{
    const std::string cause(failure.message, strnlen(failure.message, sizeof failure.message));
    const std::string destination(failure.destinationPath,
                                  strnlen(failure.destinationPath, sizeof failure.destinationPath));
    return QMRecordingFailureText(destination, cause);
}

} // namespace

bool QMPlayerFrame::guard(int commandId) const
{
    return stateManager && stateManager->isEnabled(commandId);
}

// ---------------------------------------------------------------------------
// Closing

void QMPlayerFrame::onCloseWindow(wxCloseEvent&)
{
    GuiProfile profile(iniFilePath().c_str(), "");
    write(profile);
    if (engine) {
        appMsgCallback.unlink();
        engine->removeReference();
        engine = nullptr;
    }
    if (timer)
        timer->Stop();
    Destroy();
}

void QMPlayerFrame::onExit(wxCommandEvent&)
{
    if (guard(wxID_EXIT))
        Close(true);
}

// ---------------------------------------------------------------------------
// Session

void QMPlayerFrame::onFileOpen(wxCommandEvent&)
{
    if (!guard(IdOpen) || !engine)
        return;
    auto* dialog = new QMOpenReferenceDlg(this, false, QMOpenReferenceDlg::DialogId, "Open", wxDefaultPosition,
                                          wxDefaultSize, DialogStyle);
    if (dialog->ShowModal() == wxID_OK) {
        const string_ext<char> audio = QMOpenReferenceDlg::sourceFileNameAndPath();
        const string_ext<char> realisation = QMOpenReferenceDlg::filterRealisationFileNameAndPath();
        // The file as the user named it: an MP3 plays as the AIFF made from
        // it, which may lie in the user's working folder.
        const string_ext<char> chosen = GuiFromWx(dialog->sourceField()->GetValue());
        open(audio.c_str(), realisation.c_str(), 0);
        chosenSource_ = chosen;
        // Space pressed while the dialog made what the file needs counts
        // as pressed while the player opens it.
        playWhenOpened_ = openPending_ && dialog->playWhenOpen();
    }
    dialog->Destroy();
    takeFocusBack();
}

void QMPlayerFrame::onFileClose(wxCommandEvent&)
{
    if (guard(IdClose))
        close();
}

void QMPlayerFrame::open(const char* audioFile, const char* realisationFile, int cueStep)
{
    if (!engine)
        return;
    close();
    openingAudio_ = audioFile ? audioFile : "";
    chosenSource_ = openingAudio_;
    openingRealisation_ = realisationFile ? realisationFile : "";
    openError_.clear();
    openErrorForRealisation_ = false;
    playWhenOpened_ = false;
    // The realisation file is read at once; the player answers later.
    openPending_ = engine->openPlayer(audioFile, realisationFile, cueStep);
    // Numbered also when it failed here: what the engine answers later for
    // an open before it is no longer this window's open.
    sentOpen_ = engine->sessionOpenNumber();
    if (!openPending_) {
        openError_ = "The filter realisation file cannot be read: it is not a filter realisation (\".qmfr\") "
                     "or it is damaged.";
        openErrorForRealisation_ = true;
        openFailed();
    }
}

namespace {

// Why a pair of files cannot be opened as they stand: a file that is not
// named or does not exist; empty when both are there.
std::string missingFile(const char* audioFile, const char* realisationFile)
{
    struct stat status;
    if (!audioFile || !*audioFile)
        return "No audio file is named.";
    if (stat(audioFile, &status) != 0)
        return std::string(audioFile) + " does not exist.";
    if (!realisationFile || !*realisationFile)
        return "No filter realisation file is named for " + std::string(audioFile) + ".";
    if (stat(realisationFile, &status) != 0)
        return std::string(realisationFile) + " does not exist.";
    return {};
}

} // namespace

bool QMPlayerFrame::openExisting(const char* audioFile, const char* realisationFile, int cueStep,
                                 const char* context)
{
    const std::string missing = missingFile(audioFile, realisationFile);
    if (!missing.empty()) {
        showFailureLater((std::string(context) + "\n\n" + missing).c_str(), "Open");
        return false;
    }
    // The pair is what the Open dialog shows next, and what the settings keep.
    QMOpenReferenceDlg::sourceFileNameAndPath(audioFile);
    QMOpenReferenceDlg::filterRealisationFileNameAndPath(realisationFile);
    open(audioFile, realisationFile, cueStep);
    return true;
}

bool QMPlayerFrame::replacedOpen(const QMsQuimerAppServiceMsg& record) const
{
    // A record that names no open (0) is taken as the last open's.
    return record.open != 0 && record.open < sentOpen_;
}

void QMPlayerFrame::openFailed()
{
    openPending_ = false;
    playWhenOpened_ = false;
    if (openFailureQueued_ || openingAudio_.empty())
        return;
    openFailureQueued_ = true;
    CallAfter(&QMPlayerFrame::showOpenFailure);
}

void QMPlayerFrame::showOpenFailure()
{
    openFailureQueued_ = false;
    const char* reason = !openError_.empty()
        ? openError_.c_str()
        : "The player refused the pair: the filter realisation must have been made for this audio file "
          "(the same sampling rate and number of channels, and time steps that cover the whole file).";
    string_ext<char> message;
    message.sprintf("%s could not be opened with %s.\n\n%s", openingAudio_.c_str(), openingRealisation_.c_str(),
                    reason);
    // A realisation that does not fit the audio is most often the last
    // session's, left in the Open dialog when a new source was typed: the
    // user is told the two ways on (unless it was the file's own flat one).
    // The kind of the failure decides, as the player marked it, not its
    // wording.
    if ((openError_.empty() || openErrorForRealisation_)
        && !flatOf(openingAudio_, openingRealisation_, FilterRealisationFile)) {
        message += "\n\nIn File > Open, ";
        message += QMOpenReferenceDlg::MisfitAdvice;
    }
    openingAudio_.clear();
    GuiMessageForm::later(this, message.c_str(), "Open", wxOK | wxICON_ERROR, [this] { takeFocusBack(); });
}

void QMPlayerFrame::close()
{
    if (engine)
        engine->closePlayer();
    if (!stateManager)
        return;
    shownMinutes = shownSeconds = shownHundredths = -1;
    samplesPerTimeStep = 0;
    numberOfTimeSteps = 0;
    samplingFrequency = 0.0;
    if (cueSlider) {
        cueSlider->SetRange(0, 1);
        cueSlider->SetValue(0);
    }
    updateTimeDisplay();
    stateManager->invokeTransition(SessionClosed);
    stateManager->stateValue(ValueSessionOpen, 0);
    stateManager->stateValue(ValuePlayable, 0);
    if (engine)
        setSliderFromDb(volumeSlider, volumeText, engine->Volume);
    // Without a session no gain applies: the slider does not keep the
    // closed session's.
    setSliderFromDb(gainSlider, gainText, 0.0);
}

void QMPlayerFrame::notifyOpen(bool ok, double frequency, int stepSamples, int stepCount, int format)
{
    const bool playNow = ok && playWhenOpened_;
    if (!ok) {
        close();
        openFailed();
        return;
    }
    openPending_ = false;
    playWhenOpened_ = false;
    openingAudio_.clear();
    shownMinutes = shownSeconds = shownHundredths = -1;
    samplesPerTimeStep = stepSamples;
    numberOfTimeSteps = stepCount;
    sourceFormat = format;
    samplingFrequency = frequency;
    if (cueSlider && engine) {
        cueSlider->SetRange(0, std::max(stepCount, 0));
        cueSlider->SetValue(engine->Position);
    }
    updateTimeDisplay();
    if (engine)
        setSliderFromDb(gainSlider, gainText, engine->Gain);
    if (stateManager) {
        stateManager->stateValue(ValueSessionOpen, 1);
        stateManager->stateValue(ValuePlayable, 1);
        stateManager->invokeTransition(SessionOpened);
    }
    if (engine)
        setSliderFromDb(volumeSlider, volumeText, engine->Volume);
    updateOutputFileFormState();
    if (playNow) {
        wxCommandEvent play(wxEVT_MENU, IdPlayToggle);
        onEqPlayToggle(play);
    }
}

void QMPlayerFrame::stop()
{
    if (!engine || !stateManager || !stateManager->stateValue(ValueSessionOpen) ||
        !stateManager->stateValue(ValuePlayable))
        return;
    stateManager->stateValue(ValuePlaying, 0);
    stateManager->invokeTransition(PlaybackStopped);
    if (cueSlider)
        cueSlider->SetValue(engine->Position);
    updateTimeDisplay();
}

void QMPlayerFrame::cueTo(int step)
{
    if (cueSlider && engine && cueSlider->GetValue() != step && !cueTracking) {
        cueSlider->SetValue(step);
        updateTimeDisplay();
    }
}

void QMPlayerFrame::updateTimeDisplay()
{
    if (!timeDisplay || !engine || !cueSlider)
        return;
    // Minutes, seconds and hundredths of the cue slider's step; an empty
    // text without a session.
    int minutes = -1, seconds = -1, hundredths = -1;
    if (samplingFrequency > 0.0 && samplesPerTimeStep > 0)
        QMsQuimerApp::timeOfStep(cueSlider->GetValue(), samplesPerTimeStep, samplingFrequency, minutes, seconds,
                                 hundredths);
    // Without a session the text is cleared whatever was shown last: the
    // shown values are reset before this call when a session closes.
    if (minutes < 0 && !timeDisplay->GetLabel().empty())
        shownMinutes = 0;
    if (minutes == shownMinutes && seconds == shownSeconds && hundredths == shownHundredths)
        return;
    shownMinutes = minutes;
    shownSeconds = seconds;
    shownHundredths = hundredths;
    char text[64] = "";
    if (minutes >= 0)
        std::snprintf(text, sizeof text, "%s%3d:%02d:%02d%s", "", minutes, seconds, hundredths, " ");
    timeDisplay->SetLabel(text);
}

void QMPlayerFrame::updateOutputFileFormState()
{
    if (!engine || !stateManager || !stateManager->stateValue(ValuePlayable))
        return;
    QMaConstructFileName base(engine->ProcessDesignFile.c_str(), SourceFile, ImpulseResponseFile);
    // The session's name in the source's folder (the design lives in the
    // working folder beside its analysis), or in the folder the user chose
    // in an earlier Record As.
    const wxFileName source(GuiToWx(engine->SessionAudio.c_str()));
    wxFileName proposal(GuiToWx(base.c_str()));
    // A source played with its flat realisation has a design named after
    // the whole source name ("<source name>.null"): the proposal takes the
    // source's own name.
    if (flatOf(engine->SessionAudio, engine->ProcessDesignFile, ImpulseResponseFile))
        proposal = source;
    proposal.SetPath(GuiToWx(proposedRecordFolder(GuiFromWx(source.GetPath())).c_str()));
    outputFileFormState.baseFileNameAndPathOn(GuiFromWx(proposal.GetFullPath()).c_str(), "_eq", false, true);
    // The name made from the source's may be longer than the folder takes:
    // it is fitted to the folder as every name made from another is, its
    // stem (the name it was made from) shortened, "_eq" and the extension
    // kept, with room left for any type's extension.
    const string_ext<char> made = outputFileFormState.path();
    const std::size_t leaf = made.rfind('/') + 1;
    const string_ext<char> stem = GuiFromWx(proposal.GetName());
    if (stem.empty() || made.compare(leaf, stem.size(), stem) != 0) {
        outputFileFormState.fileNameAndPath(OsiFittedPath(made.c_str()).c_str());
        return;
    }
    const string_ext<char> folder = made.substr(0, leaf);
    outputFileFormState.fileNameAndPath(
        (folder + OsiFittedName(stem.c_str(), made.c_str() + leaf + stem.size(), OsiNameLimitOf(folder.c_str())))
            .c_str());
}

string_ext<char> QMPlayerFrame::proposedRecordFolder(const string_ext<char>& sessionFolder) const
{
    // The folder Record As would take: the one chosen before, else the
    // session audio's. That is no place for a recording when it is one of
    // the player's own folders (the working folder of an MP3's converted
    // AIFF or a read-only source's files, the data folder of the demo
    // session), which the user does not look into, or when it cannot be
    // written: then the folder of the file the user opened, the music
    // folder, or the home folder.
    std::string why;
    const string_ext<char> wouldTake = recordFolder_.empty() ? sessionFolder : recordFolder_;
    if (!insidePlayersFolders(wouldTake) && folderTakesFiles(wouldTake, why))
        return wouldTake;
    const string_ext<char> chosen = GuiFromWx(wxFileName(GuiToWx(chosenSource_.c_str())).GetPath());
    if (!chosenSource_.empty() && !insidePlayersFolders(chosen) && folderTakesFiles(chosen, why))
        return chosen;
    string_ext<char> music;
    void* pool = osx_alloc_pool();
    char* folder = nullptr;
    if (osx_get_music_path(&folder) && folder && folderTakesFiles(folder, why))
        music = folder;
    osx_free_pool(pool);
    if (!music.empty())
        return music;
    return GuiFromWx(wxGetHomeDir());
}

// ---------------------------------------------------------------------------
// Record As

void QMPlayerFrame::onEqRecordAs(wxCommandEvent&)
{
    if (!guard(IdEqRecordAs) && !stopForRecording())
        return;
    recordAs();
}

bool QMPlayerFrame::stopForRecording()
{
    // Record As waits until playback stops. Its key is answered all the
    // same, with a question whose answer leads on to the file dialog, so
    // that a name typed next reaches neither a closed message nor the
    // playing window.
    if (!stateManager || !stateManager->stateValue(ValuePlaying))
        return false;
    GuiMessageForm ask(this, "Record As renders the file while playback is stopped.\n\nStop playback and record now?",
                       "Record As", wxYES_NO | wxICON_QUESTION, wxDefaultPosition);
    takeFocusBack();
    if (ask.answer() != wxYES)
        return false;
    wxCommandEvent toggle(wxEVT_MENU, IdPlayToggle);
    onEqPlayToggle(toggle);
    return guard(IdEqRecordAs);
}

void QMPlayerFrame::recordAs()
{
    int index = DefaultOutputFormatIndex;
    defaultFormat(sourceFormat, index);
    // An index past the list would make the dialog show no type at all.
    outputFileFormState.filterIndex(std::clamp(index, 0, outputFileFormState.typeCount() - 1));
    // The proposed name carries the proposed type's extension, and fits its
    // folder with it.
    const string_ext<char> previous = outputFileFormState.path();
    outputFileFormState.fileNameAndPath(
        OsiFittedPath(
            matchOutputNameAndType(previous.c_str(), outputFileFormState.filterIndex(), previous.c_str()).path.c_str())
            .c_str());
    // The name the dialog shows follows each type chosen in the list, so
    // that the dialog's question about an existing file names the file
    // written; a name the user typed over it keeps its extension, whatever
    // is chosen after, and the type follows that extension. The proposal,
    // renamed so, is fitted to the folder it was proposed in.
    std::string shown;
    const auto nameForType = [this, &shown](const std::string& name, int type) {
        std::string renamed = matchOutputNameAndType(name.c_str(), type, shown.c_str()).path.c_str();
        if (renamed == name)
            return renamed;
        if (name == shown) {
            const string_ext<char> folder = OsiFolderOf(outputFileFormState.path().c_str());
            const string_ext<char> fitted = OsiFittedPath((folder + "/" + renamed).c_str());
            renamed = fitted.substr(fitted.rfind('/') + 1);
        }
        shown = renamed;
        return renamed;
    };
    wxString chosenFolder;
    for (;;) {
        shown = wxFileName(GuiToWx(outputFileFormState.path().c_str())).GetFullName().utf8_string();
        GuiCommonFileForm form(this, "Record As", outputFileFormState, GuiFileFormSaveConfirm, wxDefaultPosition,
                               nameForType);
        takeFocusBack();
        if (!form.result() || !engine || !agreeOutputNameAndType(shown.c_str()))
            return;
        // A folder that takes no file is told here, with the dialog again,
        // rather than by a job that fails in the jobs window.
        chosenFolder = wxFileName(GuiToWx(outputFileFormState.path().c_str())).GetPath();
        std::string why;
        if (folderTakesFiles(GuiFromWx(chosenFolder), why))
            break;
        wxFileName refused(GuiToWx(outputFileFormState.path().c_str()));
        string_ext<char> message;
        message.sprintf("%s cannot be written in %s: %s.\n\nChoose a folder you can write to.",
                        GuiFromWx(refused.GetFullName()).c_str(), GuiFromWx(chosenFolder).c_str(), why.c_str());
        GuiMessageForm(this, message.c_str(), "Record As", wxOK | wxICON_EXCLAMATION, wxDefaultPosition);
        takeFocusBack();
        // The dialog opens again on the folder proposed, with the name
        // chosen; cancelled, the next Record As proposes that folder too.
        refused.SetPath(wxFileName(GuiToWx(previous.c_str())).GetPath());
        outputFileFormState.fileNameAndPath(GuiFromWx(refused.GetFullPath()).c_str());
    }
    const int chosen = std::clamp(outputFileFormState.filterIndex(), 0, NumberOfOutputFileFormats - 1);
    recording_ = true;
    renderRefusal_.clear();
    engine->render(outputFileFormState.path().c_str(), OutputFileFormats[chosen]);
    recording_ = false;
    if (!renderRefusal_.empty()) {
        GuiMessageForm(this, renderRefusal_.c_str(), "Record As", wxOK | wxICON_ERROR, wxDefaultPosition);
        takeFocusBack();
        return;
    }
    // The next Record As proposes the folder this one writes to, whichever
    // way the user named it: the folder proposed, another one browsed to,
    // or a path typed into the name (the dialog hands it on whole, "~" and
    // a relative name read from the folder it shows).
    recordFolder_ = GuiFromWx(chosenFolder);
}

bool QMPlayerFrame::agreeOutputNameAndType(const string_ext<char>& proposed)
{
    const string_ext<char> chosen = outputFileFormState.path();
    const QMOutputTarget target =
        matchOutputNameAndType(chosen.c_str(), outputFileFormState.filterIndex(), proposed.c_str());
    // A name changed here was not the one the dialog asked about: an
    // existing file of that name is replaced only when the user says so.
    if (target.path != chosen && wxFileName::Exists(GuiToWx(target.path.c_str()))) {
        string_ext<char> question;
        question.sprintf("%s already exists.\n\nDo you want to replace it?", target.path.c_str());
        GuiMessageForm ask(this, question.c_str(), "Record As", wxYES_NO | wxICON_QUESTION, wxDefaultPosition);
        takeFocusBack();
        if (ask.answer() != wxYES)
            return false;
    }
    outputFileFormState.fileNameAndPath(target.path.c_str());
    outputFileFormState.filterIndex(target.type);
    return true;
}

// ---------------------------------------------------------------------------
// Playback and switches

void QMPlayerFrame::onEqPlayToggle(wxCommandEvent&)
{
    if (openPending_) {
        // The player has not answered the open yet: play once it has.
        playWhenOpened_ = !playWhenOpened_;
        return;
    }
    if (!guard(IdEq) || !stateManager->stateValue(ValueSessionOpen) || !stateManager->stateValue(ValuePlayable))
        return;
    const int playing = stateManager->stateToggle(ValuePlaying, PlaybackStarted, PlaybackStopped);
    if (!engine)
        return;
    if (playing == 1) {
        playbackBegun_ = false;
        engine->play(reinterpret_cast<void*>(GetHandle()));
    }
    else
        engine->stop();
}

void QMPlayerFrame::switchToggle(int valueId, int onTransition, int offTransition,
                                 uint8_t QMsQuimerApp::*engineSwitch)
{
    const bool on = stateManager->stateToggle(valueId, onTransition, offTransition) != 0;
    if (engine && (engine->*engineSwitch != 0) != on) {
        engine->*engineSwitch = on;
        engine->updateSettings();
    }
}

void QMPlayerFrame::onEqToggle(wxCommandEvent&)
{
    if (guard(IdEq))
        switchToggle(ValueEq, EqOn, EqOff, &QMsQuimerApp::EqOn);
}

void QMPlayerFrame::onEqWidthToggle(wxCommandEvent&)
{
    if (guard(IdAir))
        switchToggle(ValueAir, AirOn, AirOff, &QMsQuimerApp::AirOn);
}

void QMPlayerFrame::onEqCompressorToggle(wxCommandEvent&)
{
    if (guard(IdDynamics))
        switchToggle(ValueDynamics, DynamicsOn, DynamicsOff, &QMsQuimerApp::CompressorOn);
}

// ---------------------------------------------------------------------------
// Dialogs

void QMPlayerFrame::applyDriverRouting()
{
    const int streams[2] = {QMDriverOptionsPanel::CurrentLeftStream, QMDriverOptionsPanel::CurrentRightStream};
    const int channels[2] = {QMDriverOptionsPanel::CurrentLeftChannel, QMDriverOptionsPanel::CurrentRightChannel};
    engine->selectDriver(QMDriverOptionsPanel::CurrentInterface, QMDriverOptionsPanel::CurrentDriver.c_str(),
                         streams, channels, 2);
}

void QMPlayerFrame::driverSelect()
{
    if (engine)
        applyDriverRouting();
}

void QMPlayerFrame::updateEqualiserSettings()
{
    if (engine)
        engine->ReturnToCueStart = QMEqualiserOptionsPanel::ReturnToStart;
}

void QMPlayerFrame::onOptionsDriver(wxCommandEvent&)
{
    if (!guard(wxID_PREFERENCES))
        return;
    auto* dialog = new QMPreferencesDlg(this, engine, QMPreferencesDlg::DialogId, "Quimer Preferences",
                                        wxDefaultPosition, wxDefaultSize, DialogStyle);
    if (dialog->ShowModal() == wxID_OK && stateManager && stateManager->stateValue(ValuePlaying) == 0 && engine) {
        applyDriverRouting();
        engine->ReturnToCueStart = QMEqualiserOptionsPanel::ReturnToStart;
    }
    dialog->Destroy();
    takeFocusBack();
}

void QMPlayerFrame::configureDriver()
{
    auto* dialog = new QMDriverOptionsDlg(this, engine, 10112, "Driver Options", wxDefaultPosition, wxDefaultSize,
                                          DialogStyle);
    if (dialog->ShowModal() == wxID_OK && stateManager && stateManager->stateValue(ValuePlaying) == 0 && engine)
        applyDriverRouting();
    dialog->Destroy();
    takeFocusBack();
}

void QMPlayerFrame::takeFocusBack()
{
    Raise();
    if (volumeSlider)
        volumeSlider->SetFocus();
    else
        SetFocus();
}

void QMPlayerFrame::onHelpContents(wxCommandEvent&)
{
    // The start page of the help, from which every dialog's page is linked.
    if (!guard(IdHelpContents))
        return;
    QMShowHelp(this, nullptr);
    // The player's own help window, when it shows the page, stays in front.
    if (!GuiHelpWindow::current() || !GuiHelpWindow::current()->IsShown())
        takeFocusBack();
}

void QMPlayerFrame::onHelpAbout(wxCommandEvent&)
{
    if (!guard(wxID_ABOUT))
        return;
    auto* dialog = new QMAboutDlg(this, 10099, "About", wxDefaultPosition, wxDefaultSize, DialogStyle);
    dialog->ShowModal();
    dialog->Destroy();
    takeFocusBack();
}

// ---------------------------------------------------------------------------
// Sliders

void QMPlayerFrame::sliderTextUpdate(wxSlider* slider, wxStaticText* text)
{
    if (!slider || !text)
        return;
    text->SetLabel(wxString::Format("%.1f", slider->GetValue() * 0.1));
}

void QMPlayerFrame::setSliderFromDb(wxSlider* slider, wxStaticText* text, double dB)
{
    if (!slider)
        return;
    // Truncated toward zero; a value that is not a number leaves 0.
    const double tenths = std::isfinite(dB) ? std::trunc(dB * 10.0) : 0.0;
    const double limited = std::clamp(tenths, static_cast<double>(slider->GetMin()),
                                      static_cast<double>(slider->GetMax()));
    showSliderValue(slider, static_cast<int>(limited));
    sliderTextUpdate(slider, text);
}

void QMPlayerFrame::showSliderValue(wxSlider* slider, int value)
{
    slider->SetValue(value);
    // The toolkit does not always draw a value set from code: after a modal
    // dialog the thumb stays where it was drawn last until the window is
    // repainted. A repaint asked for at once is lost as well; once the
    // handler that set the value has returned, it shows the new place.
    slider->CallAfter([slider] { slider->Refresh(); });
}

int QMPlayerFrame::sliderSet(wxSlider* slider, wxStaticText* text, int value, bool relative)
{
    if (!slider)
        return 0;
    const int wanted = relative ? value + slider->GetValue() : value;
    const int limited = std::clamp(wanted, slider->GetMin(), slider->GetMax());
    showSliderValue(slider, limited);
    sliderTextUpdate(slider, text);
    return limited;
}

void QMPlayerFrame::volumeSet(int tenths)
{
    if (engine)
        engine->volume(tenths * 0.1);
}

void QMPlayerFrame::gainSet(int tenths)
{
    if (engine)
        engine->gain(tenths * 0.1);
}

void QMPlayerFrame::updateCaption()
{
    if (engine)
        setSliderFromDb(volumeSlider, volumeText, engine->Volume);
}

wxSlider* QMPlayerFrame::keySlider(wxStaticText*& text) const
{
    // The toolkit's own key query, or the keys the application saw go down
    // where the display system does not answer it.
    auto down = [](int key) { return wxGetKeyState(static_cast<wxKeyCode>(key)) || GuiKeyState().isKeyDown(key); };
    if (down('V') && volumeSlider) {
        text = volumeText;
        return volumeSlider;
    }
    if (down('G') && gainSlider) {
        text = gainText;
        return gainSlider;
    }
    return nullptr;
}

void QMPlayerFrame::sliderKey(int value, bool relative)
{
    if (!guard(IdEq))
        return;
    wxStaticText* text = nullptr;
    wxSlider* slider = keySlider(text);
    // The gain is not used while Dynamics is out, and its slider then
    // disabled.
    if (!slider || !slider->IsEnabled())
        return;
    const int tenths = sliderSet(slider, text, value, relative);
    if (slider == volumeSlider)
        volumeSet(tenths);
    else
        gainSet(tenths);
}

void QMPlayerFrame::onSliderZero(wxCommandEvent&) { sliderKey(0, false); }
void QMPlayerFrame::onSliderUpBig(wxCommandEvent&) { sliderKey(10, true); }
void QMPlayerFrame::onSliderDownBig(wxCommandEvent&) { sliderKey(-10, true); }
void QMPlayerFrame::onSliderUpSmall(wxCommandEvent&) { sliderKey(1, true); }
void QMPlayerFrame::onSliderDownSmall(wxCommandEvent&) { sliderKey(-1, true); }

void QMPlayerFrame::onSliderThumbTrack(wxScrollEvent&)
{
    if (!guard(IdEq) || !cueSlider || !engine)
        return;
    cueTracking = true;
    updateTimeDisplay();
}

void QMPlayerFrame::onSliderCue(wxScrollEvent&)
{
    if (!guard(IdEq) || !cueSlider || !engine)
        return;
    engine->cue(cueSlider->GetValue(), true);
    updateTimeDisplay();
    cueTracking = false;
}

int QMPlayerFrame::stepsPerSecond() const
{
    if (samplesPerTimeStep <= 0 || !(samplingFrequency > 0.0))
        return 0;
    return std::max(1, static_cast<int>(std::lrint(samplingFrequency / samplesPerTimeStep)));
}

bool QMPlayerFrame::cueKey(const wxKeyEvent& event)
{
    if (event.GetModifiers() != wxMOD_NONE || !cueSlider)
        return false;
    const int second = stepsPerSecond();
    const int now = cueSlider->GetValue();
    int step = now;
    switch (event.GetKeyCode()) {
    case WXK_LEFT: step = now - second; break;
    case WXK_RIGHT: step = now + second; break;
    case WXK_PAGEDOWN: step = now - 10 * second; break;
    case WXK_PAGEUP: step = now + 10 * second; break;
    case WXK_HOME: step = cueSlider->GetMin(); break;
    case WXK_END: step = cueSlider->GetMax(); break;
    default: return false;
    }
    // The key is the slider's whether or not it moves it.
    if (!guard(IdEq) || !engine || !cueSlider->IsEnabled() || second == 0)
        return true;
    step = std::clamp(step, cueSlider->GetMin(), cueSlider->GetMax());
    if (step != now) {
        cueSlider->SetValue(step);
        engine->cue(step, true);
        updateTimeDisplay();
    }
    return true;
}

void QMPlayerFrame::onVolumeSliderChanged(wxScrollEvent& event)
{
    if (!guard(IdEq))
        return;
    if (engine)
        engine->volume(event.GetPosition() * 0.1);
    sliderTextUpdate(volumeSlider, volumeText);
}

void QMPlayerFrame::onGainSliderChanged(wxScrollEvent& event)
{
    if (!guard(IdEq))
        return;
    if (engine)
        engine->gain(event.GetPosition() * 0.1);
    sliderTextUpdate(gainSlider, gainText);
}

// ---------------------------------------------------------------------------
// Timer and engine messages

void QMPlayerFrame::onTimer(wxTimerEvent&)
{
    if (engine)
        engine->backgroundTask();
}

int QMPlayerFrame::limiterPercent(double gainFactor)
{
    // A factor that is not a positive finite number is a reduction beyond
    // measure: full scale.
    if (!std::isfinite(gainFactor) || gainFactor <= 0.0)
        return 100;
    const double percent = std::log10(gainFactor) * -20.0 / 15.0 * 100.0;
    if (!std::isfinite(percent))
        return 100;
    return static_cast<int>(std::lrint(std::clamp(percent, 0.0, 100.0)));
}

void QMPlayerFrame::updateLimiterMeter(double level)
{
    if (limiterGauge)
        limiterGauge->SetValue(limiterPercent(level));
}

bool QMPlayerFrame::appCallback(void* user, QMsQuimerAppMsg* message)
{
    auto* frame = static_cast<QMPlayerFrame*>(user);
    if (!frame || !message || !message->data)
        return false;
    if (message->kind == QMsQuimerAppMsg::PlayerNotification) {
        const auto* service = static_cast<const QMsQuimerAppServiceMsg*>(message->data);
        if (service->id == QMPN_Status && service->payload) {
            const auto* status = static_cast<const QMPN_Status_Data*>(service->payload);
            if (status->playing == 0) {
                // Nothing is limited while nothing plays: the gauge empties.
                frame->updateLimiterMeter(1.0);
                frame->stop();
                return false;
            }
            frame->playbackBegun_ = true;
            frame->cueTo(status->position);
            frame->updateLimiterMeter(status->gainFactor);
        } else if (service->id == QMPN_Error && service->payload) {
            // The player's reason for refusing an open, shown with the
            // failure (the reasons of other requests are not the open's,
            // nor are those of an open the window replaced since).
            const auto* error = static_cast<const QMPN_Error_Data*>(service->payload);
            if (error->requestId == QMPR_Open_Session && !frame->replacedOpen(*service)
                && (frame->openPending_ || frame->openFailureQueued_)) {
                frame->openError_.assign(error->message, strnlen(error->message, sizeof error->message));
                frame->openErrorForRealisation_ = qmsErrorMarked(*error, QmsRealisationErrorMark);
            }
            // The device failed to start or stopped while playing; the
            // status with playing 0 that follows returns to the stopped state.
            if (error->requestId == QMPR_Play) {
                const std::string text(error->message, strnlen(error->message, sizeof error->message));
                frame->showFailureLater(
                    playbackFailure(text, frame->playbackBegun_, qmsIsDeviceFailure(*error)).c_str(), "Play");
            }
        } else if (service->id == QMPN_Open_Session && service->payload) {
            // The answer to an open the window replaced by a later one, as
            // the engine fails the replaced open or as the player answers it
            // before the later one, neither shows nor fails the later open.
            if (frame->replacedOpen(*service))
                return false;
            const auto* open = static_cast<const QMPN_Open_Session_Data*>(service->payload);
            if (open->filterOnlyReloaded) {
                // Only the filter of the open session was reloaded: the
                // session and its play state stay; a failed reload must not
                // close it, and a good one brings the filter's gain.
                if (open->ok && frame->engine)
                    frame->setSliderFromDb(frame->gainSlider, frame->gainText, frame->engine->Gain);
                return false;
            }
            frame->notifyOpen(open->ok != 0, open->samplingFrequency, open->samplesPerTimeStep,
                              open->numberOfTimeSteps, open->format);
        }
        return false;
    }
    if (message->kind == QMsQuimerAppMsg::ServiceEnded) {
        const auto* ended = static_cast<const QMsQuimerAppServiceEndedMsg*>(message->data);
        if (ended->text)
            frame->showFailureLater(ended->text, ended->program ? ended->program : "");
        return false;
    }
    if (message->kind == QMsQuimerAppMsg::WriteFailed) {
        const auto* failed = static_cast<const QMsQuimerAppWriteFailedMsg*>(message->data);
        if (failed->text)
            frame->showFailureLater(failed->text, failed->operation ? failed->operation : "");
        return false;
    }
    if (message->kind != QMsQuimerAppMsg::RenderNotification)
        return false;
    auto* job = static_cast<QMsQuimerAppJobMsg*>(message->data);
    if (job->id == QmsJobFailed && frame->recording_) {
        // The engine refused the request on the spot (the output is the
        // session's own audio file): tell the user once the call returns,
        // with the advice the jobs window gives for the cause.
        if (const auto* failure = static_cast<const QMRenderJobFailedData*>(job->payload))
            frame->renderRefusal_ = recordingFailureText(*failure).c_str();
        return false;
    }
    QMTasksDlg* tasks = frame->tasksDialog;
    if (!tasks || !job->payload)
        return false;
    switch (job->id) {
    case QmsJobNewJob: {
        const auto* data = static_cast<const QMRenderNewJobData*>(job->payload);
        const std::string source(data->sourcePath, strnlen(data->sourcePath, sizeof data->sourcePath));
        tasks->newJob(data->jobId, source.c_str());
        break;
    }
    case QmsJobBegin:
        tasks->beginJob(jobIdOf(job));
        break;
    case QmsJobProgress: {
        const auto* data = static_cast<const QmsJobProgressData*>(job->payload);
        const std::string text(data->text, strnlen(data->text, sizeof data->text));
        tasks->progress(data->jobId, data->percent, text.c_str(), job->kill, job->jobId);
        break;
    }
    case QmsJobEnd:
        tasks->endJob(jobIdOf(job));
        break;
    case QmsJobFailed: {
        // The cause, as the service gives it, with the file that was not
        // made and what helps for that cause: the render removed what it wrote.
        const auto* data = static_cast<const QMRenderJobFailedData*>(job->payload);
        tasks->failJob(data->jobId, recordingFailureText(*data).c_str());
        break;
    }
    default:
        break;
    }
    return false;
}

std::string QMPlayerFrame::playbackFailure(const std::string& reason, bool begun, bool deviceFailure)
{
    // A failure that names a file and its cause needs no more; one of the
    // output device is met by choosing another: say where that is done.
    const std::string failure = (begun ? "Playback stopped: " : "Playback could not start: ") + reason + ".";
    if (!deviceFailure)
        return failure;
    const std::string where = "Driver Options, under File > Preferences..., page \"Driver\".";
    const std::string& device = QMDriverOptionsPanel::CurrentDriver;
    const std::string advice = device.empty()
        ? "No output device is chosen: choose an output device in " + where
            + "\nOn a machine without a sound card, \"null\" plays silently."
        : "When \"" + device + "\" is not available, choose an output device in " + where;
    return failure + "\n\n" + advice;
}

void QMPlayerFrame::showFailureLater(const char* text, const char* caption)
{
    GuiMessageForm::later(this, text, caption, wxOK | wxICON_ERROR);
}

// ---------------------------------------------------------------------------
// Settings

void QMPlayerFrame::read(GuiProfile& profile)
{
    const string_ext<char> previous = profile.group("PlayerSettings");
    bool air = stateManager && stateManager->stateValue(ValueAir) != 0;
    bool eq = stateManager && stateManager->stateValue(ValueEq) != 0;
    bool dynamics = stateManager && stateManager->stateValue(ValueDynamics) != 0;
    bool session = stateManager && stateManager->stateValue(ValuePlayable) != 0;
    int cueStep = 0;
    profile.read(air, "WidthEnabled", air);
    profile.read(eq, "EQ_Enabled", eq);
    profile.read(dynamics, "CompressorEnabled", dynamics);
    profile.read(session, "SessionOpened", session);
    profile.read(cueStep, "CueTo", 0);

    QMOpenReferenceDlg::read("OpenTrack", profile);
    QMDriverOptionsPanel::read("DriverOptions", profile);
    QMEqualiserOptionsPanel::read("EqualiserOptions", profile);
    if (!QMDriverOptionsPanel::CurrentDriver.empty() && engine)
        applyDriverRouting();
    if (engine)
        engine->ReturnToCueStart = QMEqualiserOptionsPanel::ReturnToStart;
    if (QMEqualiserOptionsPanel::RestoreFiles && session) {
        const string_ext<char> audio = QMOpenReferenceDlg::sourceFileNameAndPath();
        const string_ext<char> realisation = QMOpenReferenceDlg::filterRealisationFileNameAndPath();
        if (engine)
            openExisting(audio.c_str(), realisation.c_str(), std::max(cueStep, 0),
                         "The last session was not opened again:");
    }

    struct Switch {
        int valueId;
        bool on;
        int onTransition;
        int offTransition;
        uint8_t QMsQuimerApp::*engineSwitch;
    };
    const Switch switches[] = {
        {ValueAir, air, AirOn, AirOff, &QMsQuimerApp::AirOn},
        {ValueEq, eq, EqOn, EqOff, &QMsQuimerApp::EqOn},
        {ValueDynamics, dynamics, DynamicsOn, DynamicsOff, &QMsQuimerApp::CompressorOn},
    };
    for (const Switch& s : switches) {
        if (stateManager) {
            stateManager->stateValue(s.valueId, s.on ? 1 : 0);
            stateManager->stateSet(s.on, s.onTransition, s.offTransition);
        }
        if (engine && (engine->*s.engineSwitch != 0) != s.on) {
            engine->*s.engineSwitch = s.on;
            engine->updateSettings();
        }
    }
    profile.group(previous.c_str());
}

void QMPlayerFrame::write(GuiProfile& profile)
{
    const string_ext<char> previous = profile.group("PlayerSettings");
    auto value = [this](int id) { return stateManager && stateManager->stateValue(id) != 0; };
    profile.write(value(ValueAir), "WidthEnabled");
    profile.write(value(ValueEq), "EQ_Enabled");
    profile.write(value(ValueDynamics), "CompressorEnabled");
    profile.write(value(ValuePlayable), "SessionOpened");
    profile.write(static_cast<int>(engine ? engine->Position : 0), "CueTo");
    QMOpenReferenceDlg::write("OpenTrack", profile);
    QMDriverOptionsPanel::write("DriverOptions", profile);
    QMEqualiserOptionsPanel::write("EqualiserOptions", profile);
    profile.group(previous.c_str());
}
