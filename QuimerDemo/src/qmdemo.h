// The player program: its application object with the start sequence, and
// its only main window, with the menus, toolbar, time display, cue slider,
// limiter gauge and the volume and gain sliders, which drives the session
// engine in player-only mode and follows its messages. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>

#include "costring.h"
#include "guifileform.h"
#include "guistate.h"
#include "qmsquimerapp.h"

class GuiFindChildWindow;
class GuiProfile;
class QMTasksDlg;
class QMTimer;
class wxAcceleratorTable;
class wxFocusEvent;
class wxGauge;
class wxMenuBar;
class wxPaintEvent;
class wxPanel;
class wxScrollEvent;
class wxSlider;
class wxStaticText;
class wxTimerEvent;
class wxToolBar;

// The library folder relative to the executable's folder: the DSP module
// and the service programs.
extern const char* const pLibPath;
// True while a session is open (state value 17 above 0).
extern GuiStateValueOperator* pIsPlayable;

// Lets the toolkit handle pending events once; for long work on the GUI
// thread. Callers must tolerate any handler running during the call.
void GuiYield();
// Hides the splash window, when there is one, and repaints it at once.
void HideSplashScreen();

class QMPlayerFrame;

class QMPlayerApp : public wxApp {
public:
    // Registers the application object and runs start().
    bool OnInit() override;
    // The start sequence: opens the settings, loads the DSP module, shows
    // the splash when the options ask for it and builds the main window
    // (MainFrame). Never fails.
    static bool start();
    // Tracks every event's key state; filters nothing out.
    int FilterEvent(wxEvent& event) override;
    // The program's arguments without its name: an audio file and its filter
    // realisation file ("QuimerDemo AUDIO REALISATION") open in the main
    // window; no arguments open nothing; any other count is refused with a
    // line on standard error (false).
    static bool openArguments(const std::vector<std::string>& arguments);

    static QMPlayerApp* App;
    static QMPlayerFrame* MainFrame;
};

class QMPlayerFrame : public wxFrame {
    wxDECLARE_DYNAMIC_CLASS(QMPlayerFrame);
    wxDECLARE_EVENT_TABLE();

public:
    // Identifiers of the window, its controls and its commands.
    enum : int {
        IdFrame = 10002,
        IdTimer = 10001,
        IdToolBar = 10003,
        IdTimeDisplay = 10009,
        IdCueSlider = 10010,
        IdVolumeSlider = 10011,
        IdVolumeText = 10012,
        IdGainSlider = 10013,
        IdGainText = 10014,
        IdLimiterGauge = 10024,
        IdTasksDialog = 1500,
        IdOpen = 90,
        IdClose = 91,
        IdFileRecordAs = 102,
        IdStop = 400,
        IdPlay = 401,
        IdEqRecordAs = 403,
        IdAir = 415,
        IdEq = 402,
        IdDynamics = 416,
        IdHelpContents = 1000,
        IdPlayToggle = 409,
        IdSliderZero = 1100,
        IdSliderUpBig = 1101,
        IdSliderDownBig = 1102,
        IdSliderUpSmall = 1103,
        IdSliderDownSmall = 1104,
    };
    // State values of the window's state manager.
    enum : int {
        ValueAir = 18,
        ValueEq = 4,
        ValueDynamics = 5,
        ValuePlaying = 11,
        ValuePlayable = 15,
        ValueSessionOpen = 17,
    };
    // Transitions of the window's state manager.
    enum : int {
        SessionOpened = 17,
        SessionClosed = 18,
        PlaybackStopped = 19,
        PlaybackStarted = 20,
        EqOn = 21,
        EqOff = 22,
        AirOn = 56,
        AirOff = 57,
        DynamicsOn = 66,
        DynamicsOff = 67,
    };

    QMPlayerFrame();
    QMPlayerFrame(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                  const wxSize& size, long style);
    ~QMPlayerFrame() override;

    void Init();
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                const wxSize& size, long style);
    void CreateMenu();
    void CreateControls();
    // The window's smallest size becomes the one that shows every control
    // whole, and the window grows to it when it is smaller.
    void fitToControls();
    static bool ShowToolTips() { return true; }

    static bool updateState(void* user, GuiStateSet* set);
    bool isMenuEnabled(int id) const;
    void bindOnChar();
    void unbindOnChar();
    void onChar(wxKeyEvent& event);
    // Keys that the focused control takes before the accelerators: Tab and
    // Shift+Tab move the focus (tabOrder), and the position slider moves
    // the play position with Left and Right (one second), Page Up and Page
    // Down (ten seconds), Home and End (start and end).
    void onKeyDown(wxKeyEvent& event);
    // Keys that open a menu from the keyboard: F10, and Alt with a letter.
    static bool isMenuKey(const wxKeyEvent& event);
    // The controls that Tab visits, in order: the position slider, the gain
    // slider and the volume slider, each while it is enabled.
    std::vector<wxWindow*> tabOrder() const;
    // The control with the drawn focus ring; null when none of the window's
    // controls has the focus.
    wxWindow* focusRing() const { return ringed_; }
    // The gain slider, its label, readout and unit are usable only while
    // Dynamics is in: the limiter is driven at 0 dB while it is out, so the
    // gain would change nothing. Their tooltip says so.
    void showGainAvailability(bool dynamicsIn);
    void onWindowSize(wxSizeEvent& event);

    // The settings file's full path: "QuimerDemo.ini" in the user's
    // configuration folder "Quimer/Quimer 3.7/", or alone when that folder
    // cannot be found or made.
    static void iniFilePath(string_ext<char>& path);
    static string_ext<char> iniFilePath();
    // The folder the window's engine starts its programs from; empty (the
    // default) means pLibPath beside the executable. Tests point it at
    // stand-in programs.
    static string_ext<char> LibraryFolder;
    // The folder the help pages' paths start from; empty (the default)
    // means the executable's folder. Tests point it at the staged pages.
    static string_ext<char> HelpFolder;
    // The player's own folder below the user's settings folder (its
    // settings file) and below the user's data folder (the demo session).
    static constexpr const char* PlayerSubfolder = "Quimer/Quimer 3.7/";

    // Player settings, group "PlayerSettings" and the dialogs' groups.
    void read(GuiProfile& profile);
    void write(GuiProfile& profile);

    // Command and event handlers.
    void onCloseWindow(wxCloseEvent& event);
    void onFileOpen(wxCommandEvent& event);
    void onFileClose(wxCommandEvent& event);
    void onEqRecordAs(wxCommandEvent& event);
    // Record As: the file dialog, then the render of the session.
    void recordAs();
    // Asked for Record As while playing: asks whether to stop and record;
    // true when playback was stopped for it.
    bool stopForRecording();
    void onExit(wxCommandEvent& event);
    void onEqPlayToggle(wxCommandEvent& event);
    void onEqToggle(wxCommandEvent& event);
    void onEqWidthToggle(wxCommandEvent& event);
    void onEqCompressorToggle(wxCommandEvent& event);
    void onOptionsDriver(wxCommandEvent& event);
    void onHelpContents(wxCommandEvent& event);
    void onHelpAbout(wxCommandEvent& event);
    void onSliderZero(wxCommandEvent& event);
    void onSliderUpBig(wxCommandEvent& event);
    void onSliderDownBig(wxCommandEvent& event);
    void onSliderUpSmall(wxCommandEvent& event);
    void onSliderDownSmall(wxCommandEvent& event);
    void onSliderThumbTrack(wxScrollEvent& event);
    void onSliderCue(wxScrollEvent& event);
    void onVolumeSliderChanged(wxScrollEvent& event);
    void onGainSliderChanged(wxScrollEvent& event);
    void onTimer(wxTimerEvent& event);

    // The engine's messages; always false so later observers see them.
    static bool appCallback(void* user, QMsQuimerAppMsg* message);
    void notifyOpen(bool ok, double samplingFrequency, int samplesPerTimeStep, int numberOfTimeSteps,
                    int format);
    void open(const char* audioFile, const char* realisationFile, int cueStep);
    // Opens the pair as File > Open does and makes it the pair the Open
    // dialog shows; when a file is not named or does not exist, a message
    // says which after the line `context`, and nothing is opened (false).
    bool openExisting(const char* audioFile, const char* realisationFile, int cueStep, const char* context);
    void close();
    void stop();
    void updateTimeDisplay();
    void updateOutputFileFormState();
    void configureDriver();
    // After a dialog or message: the window comes to the front and a control
    // of its own takes the keyboard focus, so the next key press reaches
    // the accelerators.
    void takeFocusBack();
    static void sliderTextUpdate(wxSlider* slider, wxStaticText* text);
    void cueTo(int step);
    void updateLimiterMeter(double level);
    void updateCaption();
    int sliderSet(wxSlider* slider, wxStaticText* text, int value, bool relative);
    void volumeSet(int tenths);
    void gainSet(int tenths);
    void updateEqualiserSettings();
    void driverSelect();

    // The gauge value of a limiter gain factor: the reduction in dB as a
    // percentage of 15 dB, limited to 0..100; full reduction when the
    // factor is not a finite number.
    static int limiterPercent(double gainFactor);

    // For tests and other windows.
    GuiStateManager* states() const { return stateManager; }
    QMsQuimerApp* sessionEngine() const { return engine; }
    QMTasksDlg* tasks() const { return tasksDialog; }
    wxSlider* cue() const { return cueSlider; }
    wxSlider* volumeControl() const { return volumeSlider; }
    wxSlider* gainControl() const { return gainSlider; }
    wxStaticText* gainReadout() const { return gainText; }
    wxStaticText* timeText() const { return timeDisplay; }
    wxGauge* gauge() const { return limiterGauge; }
    wxToolBar* tools() const { return toolBar; }
    GuiCommonFileFormState& outputState() { return outputFileFormState; }
    int sessionFormat() const { return sourceFormat; }
    bool isCueTracking() const { return cueTracking; }

    // The message for the player's refusal to play: its reason, whether
    // playback had begun (it stopped) or not (it could not start), and, for
    // a failure of the output device, where the user chooses another.
    static std::string playbackFailure(const std::string& reason, bool begun, bool deviceFailure);

private:
    // The slider that the held key picks: V the volume, G the gain.
    wxSlider* keySlider(wxStaticText*& text) const;
    void sliderKey(int value, bool relative);
    void setSliderFromDb(wxSlider* slider, wxStaticText* text, double dB);
    // Sets a slider's value from code and has its thumb drawn there.
    static void showSliderValue(wxSlider* slider, int value);
    // After Record As's dialog: the chosen path and type made to agree
    // (matchOutputNameAndType); false when that names an existing file the
    // user does not want replaced.
    bool agreeOutputNameAndType(const string_ext<char>& proposed);
    // The folder Record As proposes for a session whose audio lies in
    // sessionFolder: one the user finds and can write.
    string_ext<char> proposedRecordFolder(const string_ext<char>& sessionFolder) const;
    void applyDriverRouting();
    // Moves the focus to the next (or previous) control of tabOrder.
    void moveFocus(bool forward);
    // The key's move of the focused position slider; false for a key that
    // does not move it.
    bool cueKey(const wxKeyEvent& event);
    // The number of time steps in one second of the open session (at
    // least 1); 0 without a session.
    int stepsPerSecond() const;
    // The sliders that get the focus ring; the ring's handlers go with the
    // frame's own part, before the toolkit tears the children down.
    std::vector<wxWindow*> ringedControls() const;
    void unbindFocusRing();
    void onControlFocus(wxFocusEvent& event);
    void onPanelPaint(wxPaintEvent& event);
    void switchToggle(int valueId, int onTransition, int offTransition, uint8_t QMsQuimerApp::*engineSwitch);
    bool guard(int commandId) const;
    // Shows a failure to the user once the engine's poll has returned (a
    // message box opened inside the poll would run the timer, and the poll,
    // again while the engine is still delivering) and no other modal flow
    // holds the user: an open at work behind its progress window, another
    // message box.
    void showFailureLater(const char* text, const char* caption);
    // A failed open, told to the user once the engine's messages of this
    // poll are handled (the player's error text may follow its answer).
    void openFailed();
    void showOpenFailure();

    wxAcceleratorTable* acceleratorTable = nullptr;
    GuiStateManager* stateManager = nullptr;
    wxPanel* panel = nullptr;
    wxMenuBar* menuBar = nullptr;
    wxToolBar* toolBar = nullptr;
    wxStaticText* timeDisplay = nullptr;
    wxSlider* cueSlider = nullptr;
    wxStaticText* volumeText = nullptr;
    wxSlider* volumeSlider = nullptr;
    wxStaticText* gainText = nullptr;
    wxSlider* gainSlider = nullptr;
    // The gain row's label and unit, disabled with the slider.
    wxStaticText* gainLabel = nullptr;
    wxStaticText* gainUnit = nullptr;
    // The control the focus ring is drawn around.
    wxWindow* ringed_ = nullptr;
    wxGauge* limiterGauge = nullptr;
    QMTasksDlg* tasksDialog = nullptr;
    QMTimer* timer = nullptr;
    GuiCommonFileFormState outputFileFormState;
    QMsQuimerApp* engine = nullptr;
    QMsQuimerAppMsgCallbackInstance appMsgCallback;
    GuiStateSetCallbackInstance stateSetCallback;
    GuiFindChildWindow* childFinder = nullptr;
    int32_t shownMinutes = -1;
    int32_t shownSeconds = -1;
    int32_t shownHundredths = -1;
    int32_t samplesPerTimeStep = 0;
    int32_t numberOfTimeSteps = 0;
    int32_t sourceFormat = 0;
    double samplingFrequency = 0.0;
    bool cueTracking = false;
    // While Record As hands a path to the engine: the engine's refusal
    // arrives during that call and is shown to the user afterwards, as the
    // jobs window tells a recording's failure (QMRecordingFailureText).
    bool recording_ = false;
    string_ext<char> renderRefusal_;
    // The pair asked for by the last open, until the player answers; the
    // player's error text for it; Space pressed meanwhile plays once it opens.
    bool openPending_ = false;
    // The player has reported playing since playback was last asked for.
    bool playbackBegun_ = false;
    bool playWhenOpened_ = false;
    bool openFailureQueued_ = false;
    string_ext<char> openingAudio_;
    string_ext<char> openingRealisation_;
    string_ext<char> openError_;
    // The engine's number of the last open the window sent: an answer that
    // names an earlier open is the answer to an open the window replaced,
    // and is not the last open's.
    int32_t sentOpen_ = 0;
    // The open of the session that record answers (as the engine numbered
    // it) was replaced by a later open of the window's.
    bool replacedOpen(const QMsQuimerAppServiceMsg& record) const;
    // The open failed for its filter realisation (it cannot be read, or was
    // made for other audio): the failure then says the two ways on.
    bool openErrorForRealisation_ = false;
    // The folder the last Record As wrote to; empty before the first, while
    // Record As proposes the source's folder.
    string_ext<char> recordFolder_;
    // The audio file the user named for the session (an MP3 before its
    // conversion).
    string_ext<char> chosenSource_;
};
