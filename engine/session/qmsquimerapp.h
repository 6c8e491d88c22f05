// The session engine: the one object through which a window drives
// everything that is not drawing. It owns the clients of the service
// programs, the open analysis documents of the session and its reference,
// the filter realisation file of a player session, the undo history, the
// queue of impulse-response realisation jobs and every playback setting. It
// turns window requests into service requests and service notifications into
// QMsQuimerAppMsg records for the windows. It has no thread of its own: the
// window calls its operations and, every 15 ms, backgroundTask, on the GUI
// thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corefcount.h"
#include "coservice.h"
#include "costring.h"
#include "qmsclientstarter.h"
#include "qmsnewfiltertype.h"
#include "qmsquimersettings.h"
#include "qmsrealiseirjob.h"
#include "qmsservices.h"
#include "qmsservicesupervisor.h"
#include "qmsundoredo.h"

class QMaAnalysisFile;
class QMaFilterAtTimeStep;
class QMaGenericFilterSection;
class QMaTimeSelection;
struct QMsDynamicRangeControlPt;
enum QMaFilterPlanChanged : int32_t;
class QMaFilterRealisationFile;
class QMaSpectrumByTimeStepAccessor;
class QMaSubAnalysis;
class QMsWorkingFolder;
struct QMPN_Status_Data;

// The engine's message to its observers; it and its data live only for the
// duration of one notification.
struct QMsQuimerAppMsg {
    enum Kind : int32_t {
        AnalysisNotification = 1,     // QMsQuimerAppAnalysisMsg
        PlayerNotification = 2,       // QMsQuimerAppServiceMsg
        UtilitiesNotification = 3,    // QMsQuimerAppServiceMsg
        RenderNotification = 4,       // QMsQuimerAppJobMsg
        FilterUpdateBegin = 5,        // null: a realisation job was sent
        FilterUpdateEnd = 6,          // null: a realisation job finished
        SelectedAnalysisReset = 7,    // null
        TargetAnalysisReset = 8,      // null
        UndoRedoReplay = 9,           // QMsQuimerAppUndoRedoMsg
        ComplexSelectionReleased = 10, // null
        ServiceEnded = 11,            // QMsQuimerAppServiceEndedMsg
        WriteFailed = 12              // QMsQuimerAppWriteFailedMsg
    };
    int32_t kind;
    void* data;
};

struct QMsQuimerAppServiceMsg {
    int32_t id;    // the service notification's id
    // Laid out as the protocol gives it for that id. A player's record is
    // handed on only when it has its id's size, as an aligned copy.
    void* payload;
    // The player's answer to an open of the session (QMPN_Open_Session, and
    // QMPN_Error for QMPR_Open_Session): the number of the open it answers,
    // as sessionOpenNumber() gave it; 0 for every other record.
    int32_t open = 0;
};

// A receiver that wants the job stopped sets kill and jobId; the engine then
// sends the kill request to the service that sent the notification.
struct QMsQuimerAppJobMsg {
    int32_t id;
    int32_t jobId = -1;
    bool kill = false;
    void* payload;
};

struct QMsQuimerAppAnalysisMsg {
    int32_t mode; // 2 batch; open analysis: 0 for the session, 1 for the reference
    int32_t id;
    int32_t jobId = -1;
    bool kill = false;
    void* payload;
};

// A service program ended unexpectedly: the engine has ended its jobs as
// failed (the jobs' own failure notifications went out before this) and
// started a new program where it could. text names the program, what was
// lost and what the engine did; it is meant for the user as it stands.
struct QMsQuimerAppServiceEndedMsg {
    const char* program; // "QMPlayer", "QMRender", "QMUtil" or "QMAnalyser"
    const char* text;
    bool restarted;      // a new program serves the next request
    // A report that ends saying the session is open again in the new
    // QMPlayer: the number of the open that opened it again (as
    // sessionOpenNumber() gave it), and the report without that end, which
    // is what stays true once a later open or a close has replaced that
    // session. Otherwise 0 and null.
    int32_t reopened = 0;
    const char* withoutReopen = nullptr;
};

// A file the user's work depends on could not be written (a realisation's
// design, an undo record): text says what was not done, what happened and
// where; it is meant for the user as it stands. What was on disk before
// stays as it was.
struct QMsQuimerAppWriteFailedMsg {
    const char* operation; // a short caption: "Filter", "Undo"
    const char* text;
};

struct QMsQuimerAppUndoRedoMsg {
    int32_t op;
    bool before;
    QMsUndoRedoState state;
    void* header;
    int32_t headerSize;
    bool undoAvailable;
    bool redoAvailable;
    void* payload;
    int32_t payloadSize;
};

// An observer of the engine: its callback takes (user, message) and answers
// true to hide the message from the observers linked after it.
class QMsQuimerAppMsgCallbackInstance : public OsiCallbackInstance {
public:
    using MessageCallback = bool (*)(void* user, QMsQuimerAppMsg* message);

    // A chain head.
    QMsQuimerAppMsgCallbackInstance() = default;
    QMsQuimerAppMsgCallbackInstance(MessageCallback callback, void* user)
        : OsiCallbackInstance(&QMsQuimerAppMsgCallbackInstance::forward, this),
          messageCallback_(callback), messageUser_(user)
    {
    }
    QMsQuimerAppMsgCallbackInstance(const QMsQuimerAppMsgCallbackInstance&) = delete;
    QMsQuimerAppMsgCallbackInstance& operator=(const QMsQuimerAppMsgCallbackInstance&) = delete;

private:
    static bool forward(void* self, void* data)
    {
        auto* instance = static_cast<QMsQuimerAppMsgCallbackInstance*>(self);
        return instance->messageCallback_
            && instance->messageCallback_(instance->messageUser_, static_cast<QMsQuimerAppMsg*>(data));
    }

    MessageCallback messageCallback_ = nullptr;
    void* messageUser_ = nullptr;
};

class QMsQuimerApp : public OsiReferenceCount {
public:
    // Loads the DSP module from folder (ending with '/'), starts QMPlayer,
    // QMRender and QMUtil from it and, unless playerOnly, creates the
    // analysis objects and starts two QMAnalyser processes. A program that
    // does not start leaves an unconnected client, reported at the first
    // poll; its requests are refused until a later start succeeds.
    QMsQuimerApp(const char* folder, bool playerOnly);
    // A new engine with the initial values: no library folder, no counted
    // objects, no clients; nothing of other is taken.
    QMsQuimerApp(const QMsQuimerApp& other);
    QMsQuimerApp& operator=(const QMsQuimerApp&) = delete;
    // Closes the undo history, the session and the reference, releases the
    // documents, closes and deletes every client, and deletes the temporary
    // copies of the jobs that were queued or in flight.
    ~QMsQuimerApp() override;

    static bool loadModule(const char* folder);
    bool isValid() const;

    // Update bracket: edits inside it queue no realisation; the outermost
    // end queues one for all of them.
    void beginUpdate();
    void endUpdate();
    // Send bracket over the analysis clients.
    void beginSend() const;
    void endSend() const;
    // Whether lock files stand on the realisation or design file of the
    // audio and filter pair; with clear those whose holder has ended are
    // removed (a living holder's stays).
    bool checkLocks(const char* audio, const char* filter, bool clear) const;

    // --- Realisation jobs ---
    // Queues a realisation of filter (a ".qmfr") into its ".qmir", which
    // designOut receives when given. Nothing for a null or empty filter.
    void updateFilterIRs(const char* audio, const char* filter, int option, UpdateIR_Mode mode,
                         string_ext<char>* designOut);
    void addRealiseIR_Job(const char* audio, const char* filter, const char* design, int mode,
                          int option, bool minimumPhase);
    void runRealiseIR_Jobs();
    // The window's 15 ms poll: drains every client's notifications into the
    // callbacks, puts in place the programs started since in place of ended
    // ones, notices a program that has ended and recovers from it
    // (superviseServices), then sends the next job. Never waits for a
    // program to start or to end.
    void backgroundTask();
    void notifyUpdateBegin();
    void notifyUpdateEnd();
    void update();
    void initialiseGain();

    // --- Playback and rendering ---
    bool openPlayer(const char* audio, const char* filter, int start);
    bool closePlayer();
    // The number of the last open of the session (openPlayer, or open of an
    // analysed session), counted from 1 whether or not the open could be
    // sent; 0 before the first. Each answer to an open names the open's
    // number, so that the answer to an open replaced by a later one is
    // told from the later one's.
    int32_t sessionOpenNumber() const { return SessionOpens; }
    bool openReference(const char* audio, const char* filter, int offset);
    void play(void* window);
    void stop();
    void cue(int step, bool restart);
    void loopTimeStep(int step, bool apply);
    bool volume(double value);
    bool gain(double value);
    void updateSettings();
    void queryDrivers(int interfaceIndex) const;
    void queryChannels(int interfaceIndex, const char* device) const;
    void selectDriver(int interfaceIndex, const char* device, const int* streams,
                      const int* channels, int count);
    // Queues a render of the session's audio into output; a path that names
    // the session's own audio file is refused and the observers are told.
    void render(const char* output, int format);
    void syncAccessor();
    void referenceOffset(int offset, bool apply);

    // The shared open and close of the session's or the reference's
    // document, filter-at-step object and accessor.
    bool open(const char* audio, const char* filter, QMaAnalysisFile* document,
              QMaFilterAtTimeStep* filterAtStep, QMaSpectrumByTimeStepAccessor* accessor,
              QMAnalyserService* analyser);
    bool close(QMaAnalysisFile* document, QMaFilterAtTimeStep* filterAtStep,
               QMaSpectrumByTimeStepAccessor* accessor);

    // --- Analysis sessions ---
    // Opens the analysed session of audio with the filter at filter (null:
    // the null filter), cueing start when it is 0 or more. A file without
    // an analysis is not opened: the open analysis service is asked to
    // analyse it and false is returned.
    bool open(const char* audio, const char* filter, int start);
    // Replaces the session's filter (a failed read leaves a flat filter).
    bool openFilter(const char* filter);
    // Starts a new flat filter; queues no realisation.
    void closeFilter();
    bool exportAsReference(const char* path) const;
    bool playableSession() const;
    bool playableReference() const;
    bool modified() const;
    void notifyModified() const;
    void clearModified() const;
    // Re-applies the reference offset (time steps) and re-realises the
    // reference's filter.
    void updateReference(int offset);
    // Asks the batch analysis service to analyse audio.
    bool analyze(const char* audio);

    // --- Selection ---
    // The sub-analysis whose single-segment selection holds step (the root
    // for a negative step) becomes the selection; null without a session.
    QMaSubAnalysis* selectedTimeStep(int step);
    // The same for the target of matching and loudness operations; a
    // negative step clears it.
    QMaSubAnalysis* selectTargetAnalysis(int step);
    QMaSubAnalysis* findAnalysis(int id) const;
    // Tells the engine which nodes a split or merge took out of the tree
    // (compared by identity only): a removed selection falls back to the
    // root (message SelectedAnalysisReset), a removed target is cleared
    // (TargetAnalysisReset).
    void updateSelectedAnalyses(void** removed, int count);

    // --- Time text and dump ---
    // The minutes, seconds and hundredths (cut, not rounded) at the start of
    // a time step, taken from the exact sample count in one division, so
    // that a time that falls on a hundredth is not cut to the one before.
    static void timeOfStep(int step, int samplesPerTimeStep, double samplingFrequency, int& minutes,
                           int& seconds, int& hundredths);
    // Formats step as "%3d:%02d:%02d" minutes, seconds and hundredths
    // (cut, not rounded) between prefix and suffix. False, text untouched,
    // when the three values equal the caller's; with no framework the
    // three become -1 and the text empty.
    bool time(string_ext<char>& text, int step, int& minutes, int& seconds, int& hundredths,
              const char* prefix, const char* suffix) const;
    // The same for the play position; false without a session accessor.
    bool time(string_ext<char>& text, int& minutes, int& seconds, int& hundredths,
              const char* prefix, const char* suffix) const;
    // Writes the session document as text beside its audio file, under the
    // audio file's name with ".txt" appended; the file is replaced whole.
    void dump() const;

    // --- Filter and selection editing ---
    // Every edit ends with realiseEdit: a realisation of the session's
    // filter is queued unless an update bracket is open.
    void realiseEdit();
    bool air(double value);
    double air() const; // the selected selection's air in force
    void newFilter(QMsNewFilterType type, bool keepGain, bool keepAir, bool onComplexSelection,
                   const char* spectrumName);
    // Applies an EQ section to one spectrum of the filter curve.
    void adjustFilter(const char* spectrumName, const QMaGenericFilterSection* section, bool invert,
                      bool onComplexSelection);
    // Sets the selection's gain so that its loudness matches the target's
    // (or the reference's) between the two frequencies (Hz).
    void matchLoudness(double first, double second);
    // Automatic designs. For sensQ and sensMatch the four numbers are the
    // two limits (Hz) and then the smoothing width and knot spacing
    // (octaves); for sensNull the two limits (Hz) and the width (octaves).
    void sensQ(const char* spectrumName, double limit1, double limit2, double smoothingWidth,
               double knotSpacing, bool onComplexSelection, bool useAverage);
    void sensMatch(const char* spectrumName, double limit1, double limit2, double smoothingWidth,
                   double knotSpacing, bool useAverage);
    void sensNull(const char* spectrumName, double limit1, double limit2, double width,
                  bool onComplexSelection);
    // Dynamic-range curve points: input and output in dB.
    bool addDynamicRangeControlPoint(QMsDynamicRangeControlPt& point, double input, double output,
                                     double third);
    bool adjustDynamicRangeControlPoint(QMsDynamicRangeControlPt& point, double input,
                                        double output, double third);
    bool removeDynamicRangeControlPoint(double input);
    // Complex selections: frequencies in Hz, powers in dB.
    int createComplexSelection(const char* spectrumName, double beginFrequency,
                               double endFrequency, double beginPower, double endPower);
    bool adjustComplexSelection(int id, const char* spectrumName, double beginFrequency,
                                double endFrequency, double beginPower, double endPower);
    bool removeComplexSelection(int id, const char* spectrumName);
    void selectComplexSelection(const char* spectrumName, int id);
    int selectedComplexSelection(const char* spectrumName) const;
    void deselectComplexSelection(const char* spectrumName);
    void clearComplexSelection();
    QMaTimeSelection* selectedComplexTimeSelection(const char* spectrumName);
    QMaTimeSelection* findComplexSelection(int id, bool fromSelected);
    // Time structure.
    bool splitAtTime(int step);
    bool mergeAtTime(int step);
    bool splitMove(int fromStep, int toStep);

    // Service notification callbacks; user is the engine.
    static bool batchAnalysisCallback(void* user, void* notification);
    static bool openAnalysisCallback(void* user, void* notification);
    static bool playerCallback(void* user, void* notification);
    static bool renderCallback(void* user, void* notification);
    static bool utilitiesCallback(void* user, void* notification);
    static void undoRedoCallback(OsiStructuredFile& file, int op, const QMsUndoRedoState& state,
                                 void* header, int headerSize, bool undoAvailable,
                                 bool redoAvailable, void* payload, int payloadSize, void* user);

    // Sends a message to the observers.
    void notifyObservers(int32_t kind, void* data) const;
    // Answers the services' heartbeats while the GUI thread is held by the
    // engine's own work, keeping their notifications for the next poll.
    void keepServicesAlive();

    // The temporary copy of the job in flight, as the engine made it; empty
    // when that job works on the caller's file or no job is in flight.
    const string_ext<char>& jobInFlightCopy() const { return InFlightCopy; }

    QMsUndoRedoManager UndoRedo;
    std::map<std::string, int32_t> ComplexSelections;
    QMsQuimerSettings Settings;
    QMaAnalysisFile* SessionAnalysis = nullptr;
    QMaAnalysisFile* ReferenceAnalysis = nullptr;
    QMaSpectrumByTimeStepAccessor* SessionAccessor = nullptr;
    QMaSpectrumByTimeStepAccessor* ReferenceAccessor = nullptr;
    QMaFilterAtTimeStep* SessionFilterAtStep = nullptr;
    QMaFilterAtTimeStep* ReferenceFilterAtStep = nullptr;
    QMAnalyserService* BatchAnalyser = nullptr;
    QMAnalyserService* OpenAnalyser = nullptr;
    QMPlayerService* Player = nullptr;
    QMRenderService* Render = nullptr;
    QMUtilitiesService* Utilities = nullptr;
    QMaFilterRealisationFile* RealisationFile = nullptr;
    OsiCallbackInstance BatchCallback;
    OsiCallbackInstance OpenCallback;
    OsiCallbackInstance PlayerCallback;
    OsiCallbackInstance RenderCallback;
    OsiCallbackInstance UtilitiesCallback;
    QMsQuimerAppMsgCallbackInstance MessageCallbacks;
    std::list<QMsQuimerRealiseIR_Job> RealiseIR_Jobs;
    uint8_t JobBusy = 0;
    uint8_t SessionOpen = 0;
    // The player has answered an open of the session as done, since the
    // session was last opened or closed.
    bool SessionInPlayer = false;
    // The report of a player's end whose session is being opened again in
    // the new player: sent once that open is answered.
    struct PendingReopen {
        std::string program;
        std::string text;    // ends with "A new QMPlayer has been started"
        std::string resumed; // what the report adds when the open succeeds
        std::string name;    // the session's audio file, for a failure
        int32_t open = 0;    // the number of the open that opens it again
    };
    std::optional<PendingReopen> ReopenReport;
    uint8_t ReferenceOpen = 0;
    string_ext<char> LastOpenedAudio;
    string_ext<char> LastOpenedFilter;
    string_ext<char> SessionAudio;
    string_ext<char> ProcessDesignFile;
    string_ext<char> LibraryFolder;
    double Volume = 0.0;        // dB
    double Gain = 0.0;          // dB
    double ReferenceGain = 0.0; // dB
    uint8_t AirOn = 1;
    uint8_t EqOn = 1;
    uint8_t CompressorOn = 1;
    uint8_t RoomEqOn = 0;
    uint8_t ReferenceSelected = 0;
    int32_t Solo = 0;           // 0 stereo, 1 left, 2 right, 3 mid, 4 side
    uint8_t LastOpenedSession = 1;
    uint8_t Playing = 0;
    uint8_t ReturnToCueStart = 1;
    uint8_t MinimumPhase = 1;
    int32_t LoopEnd = -1;       // time step, -1 none
    int32_t ReferenceOffset = 0; // time steps
    int32_t Position = 0;       // time step
    int32_t CueStart = 0;       // time step
    int32_t TargetTimeStep = -1;
    int32_t SelectedTimeStep = -1;
    QMaSubAnalysis* ComplexSelection = nullptr;
    QMaSubAnalysis* SelectedAnalysis = nullptr;
    QMaSubAnalysis* TargetAnalysis = nullptr;
    int32_t StatusCount = 0;
    int32_t UpdateDepth = 0;
    uint8_t FilterUpdating = 0;

    // The times of the watch over the service programs: a program silent
    // for heartbeatMs is taken for hung; a slot left without a program
    // tries a new start at a request of the user once retryPauseMs passed;
    // a new program that has not taken its connection startWaitMs after
    // its start is killed and its start fails.
    void setServiceTimes(int32_t heartbeatMs, int64_t retryPauseMs,
                         int32_t startWaitMs = QMsServiceSupervisor::DefaultStartWaitMs);
    // The heartbeat period of one slot's program alone, also of the ones
    // started in its place (tests and settings: a test that stops one
    // program watches that one closely), ms.
    void setServiceHeartbeat(QMsServiceSupervisor::Slot slot, int32_t heartbeatMs);

private:
    void start(bool playerOnly);

    // --- Supervision of the service programs ---
    using ServiceSlot = QMsServiceSupervisor::Slot;
    static constexpr ServiceSlot BatchSlot = QMsServiceSupervisor::BatchSlot;
    static constexpr ServiceSlot OpenSlot = QMsServiceSupervisor::OpenSlot;
    static constexpr ServiceSlot PlayerSlot = QMsServiceSupervisor::PlayerSlot;
    static constexpr ServiceSlot RenderSlot = QMsServiceSupervisor::RenderSlot;
    static constexpr ServiceSlot UtilitiesSlot = QMsServiceSupervisor::UtilitiesSlot;
    struct DriverSelection {
        int32_t interfaceIndex = 0;
        std::string device;
        std::vector<int> streams;
        std::vector<int> channels;
    };
    // How an ended program came to its end: by itself (it crashed, was
    // killed from outside or closed its end), or ended by the engine because
    // it stopped answering or sent a malformed packet.
    enum class ServiceEnd : uint8_t { ByItself, Silent, Malformed };
    // Puts in place the new programs whose start has finished. For each
    // program that has ended, stopped answering or sent a malformed packet:
    // it is killed and collected, what it was writing is removed, its jobs
    // and unanswered requests end as failed, and a new program is started
    // (not after a malformed packet) off this thread; once it is in place it
    // is given back what the old one held (the player's driver and session,
    // the realisation in flight once) and the observers are told what was
    // lost. A slot whose program never started is reported once and left
    // down.
    void superviseServices();
    // Whether the slot's program serves requests. A slot left down tries a
    // new start here once its pause has passed (the caller is a request of
    // the user); the outcome is reported. False when no program runs: the
    // caller answers its request with a failure.
    bool serviceReady(ServiceSlot slot);
    // The slot's program has ended (its connection lost) and no new one is
    // being started yet: the outermost poll replaces it.
    bool endedUnreplaced(ServiceSlot slot);
    // A new QMPlayer is being started, or is about to be at the next poll
    // for one that ended: an open is left for it rather than sent to the
    // ended one, which would fail it as lost, or refused.
    bool playerBeingReplaced();
    // "QMRender is not running: <why>": the failure a refused request carries.
    std::string notRunningText(ServiceSlot slot) const;
    // The client of a slot, null when it does not exist.
    QMsServiceClient* clientOf(ServiceSlot slot) const;
    // A new program for the slot, outside the restart count, started here
    // (a request of the user waits for it); true when it runs.
    bool startAgain(ServiceSlot slot);
    void recoverPlayer();
    // A job service (render or analysis): each job it held ends as failed;
    // work names a job in the message ("recording"), byDestination names it
    // by the file it writes rather than the one it reads.
    template <class Client>
    void recoverJobs(Client*& client, ServiceSlot slot, const char* work, bool byDestination);
    void recoverUtilities();
    // The realisation in flight ends as a completion would end it, without
    // opening anything (its design was not made); the open that waited on
    // it fails with its notice. Answers what was lost, for the report.
    std::string dropInFlightRealisation(ServiceEnd end);
    // Delivers what the ended program sent before it went.
    static void drainEnded(QMsServiceClient& client);
    // What the engine does once the new program of a slot is in place
    // (restarted) or could not be started (the slot is then down).
    using AfterStart = std::function<void(bool restarted)>;
    // Asks for a new program in place of the one that ended, on Starter's
    // thread: the poll that put it in place (installStarted) runs after.
    // Unless the slot has used up its restarts or the program sent a
    // malformed packet: the slot is then down and after runs at once.
    template <class Client>
    void replaceProgram(Client*& client, ServiceSlot slot, AfterStart after);
    // Puts every client whose start has finished in place of the old one,
    // and runs what waited for it.
    void installStarted();
    // Puts made in place of the slot's client (deleted, its program already
    // collected); true when made is connected, otherwise the slot is down.
    template <class Client>
    bool installClient(Client*& client, OsiCallbackInstance& callback, ServiceSlot slot, Client* made);
    // Calls visit(client member, its callback) for the slot.
    template <class Visit>
    void visitSlot(ServiceSlot slot, Visit&& visit);
    // Makes a new client for slot, watched with the slot's heartbeat.
    template <class Client>
    Client* makeClient(ServiceSlot slot);
    // Kills a program the engine gave up, or collects one that ended;
    // answers which it was. What the ended process left being written in
    // the folders given is removed once it is collected: a killed program
    // is collected on EndedPrograms' thread, so that the poll (the window's
    // thread) does not wait while the system tears it down.
    ServiceEnd endProgramOf(QMsServiceClient& client, const std::set<std::string>& folders);
    // The failure text the jobs of an ended program carry: what happened,
    // and whether the engine ended the program.
    static std::string failureText(const QMsServiceClient& client, ServiceEnd end);
    // The folders a job service's jobs write in: beside the render's
    // destinations (byDestination), or the working folders of the audio
    // files analysed.
    static std::set<std::string> jobFolders(const QMsJobServiceClient& client, bool byDestination);
    // A job request refused on the spot, answered as the program would
    // answer a job that failed.
    void refuseRender(const char* source, const char* destination, const char* message);
    void refuseAnalysis(QMAnalyserService* analyser, const char* audio, const char* message);
    // A player request refused on the spot, answered with the player's
    // error: the message, or why the player is not running.
    // An open of the session refused names its number (open).
    void refusePlayerRequest(int32_t requestId, const std::string& message = {}, int32_t open = 0);
    // The session's open numbered open refused: the error, then the open as
    // failed (as a failed reload of the filter when the player has the
    // session open).
    void refuseOpenSession(int32_t open, const std::string& message = {});
    // The number of the open of the session that a player's record being
    // handed on answers: the refused one while the engine refuses an open,
    // otherwise taken from the opens the player owes and has answered.
    int32_t answeredOpen(int32_t id, const void* record) const;
    // The reference's open refused: the error, then the open as failed.
    void refuseOpenReference(const std::string& message);
    // A play refused: the error that says why the player is not running,
    // then a status that says nothing plays.
    void refusePlay();
    // The status of playback stopped with the session, at Position: what a
    // player that ended or is not running stands for.
    QMPN_Status_Data stoppedWithTheSession() const;
    // Asks the analyser for an analysis of audio, or refuses it at once.
    void analyseLater(QMAnalyserService* analyser, const char* audio);
    // The realisation jobs queued and in flight end without a design; the
    // observers are told why.
    void failRealisations(const std::string& why);
    // Sends ServiceEnded with a text built from how the program ended, what
    // was lost and, when a new program was started, what it took up again.
    void reportEnded(const QMsServiceClient& client, const std::string& lost, const std::string& resumed,
                     bool restarted, ServiceSlot slot, ServiceEnd end);
    // The report of a player's end that waits for the new player's answer
    // to the open that resumed the session goes out: answered, the open
    // succeeded or not; otherwise the new player ended first.
    void reportReopen(bool answered, bool opened);
    // A slot whose client exists and never connected is reported once and
    // left down.
    void noticeNeverStarted(ServiceSlot slot);
    // Gives a new QMPlayer the driver and, unless a realisation will do it,
    // the session (unless its open is not to be sent again) and reference;
    // answers what it took up, for the message.
    std::string resumePlayer(bool wasPlaying, bool reopenSession = true);
    // The opens left for a new player that could not be started fail with
    // the reason (the session's only while it is still open).
    void refuseWaitingOpens(std::optional<int32_t> session, bool reference);
    // What a new program of each slot waits to do once it is in place.
    std::array<AfterStart, QMsServiceSupervisor::SlotCount> AfterStarts;
    // The audio file of the open of the session (of the reference) that
    // came while a new QMPlayer was being started and was left for it: the
    // new player opens it once in place; when none could be started it
    // fails with the reason. One waits: a later open replaces it.
    // With the open's number (the session's only).
    struct WaitingOpen {
        std::string audio;
        int32_t number = 0;
    };
    std::optional<WaitingOpen> SessionOpenWaits;
    std::optional<WaitingOpen> ReferenceOpenWaits;
    // Leaves the open of audio (request QMPR_Open_Session or
    // QMPR_Open_Reference), numbered number, for the QMPlayer being
    // started; an open left for it before fails at once, as replaced by
    // this one.
    void leaveOpenForNewPlayer(int32_t request, const char* audio, int32_t number = 0);
    // An open the ended player never read goes to the new one as an open
    // left for it, unless one left for it since replaces it.
    void leaveUnreadOpenForNewPlayer(const QMPlayerService::OwedOpen& open);
    // Answers the open `replaced` (of that request) as replaced by a later
    // open of the file `later` while a new QMPlayer was being started.
    void answerReplacedWhileStarting(int32_t request, const WaitingOpen& replaced, const std::string& later);
    // The number of the last open of the session; the open being refused
    // on the spot while its refusal is handed on.
    int32_t SessionOpens = 0;
    std::optional<int32_t> RefusingOpen;
    // A play went to the player and no status has answered it yet: a
    // player that ends now ends its playback, begun or not.
    bool PlayUnanswered = false;
    // The last open of the session a realisation job was queued for: the
    // first job queued after an open owes the open its answer.
    int32_t OpenQueued = 0;
    // Opens whose queued realisation a later open took over, with why they
    // fail: answered at the next poll, not inside the later open's call,
    // whose caller numbers its open once the call returns.
    std::vector<std::pair<int32_t, std::string>> ReplacedOpens;
    // The open numbered number, of audio, is answered at the next poll as
    // replaced by the later open of later.
    void answerAsReplaced(int32_t number, const char* audio, const char* later);
    // Answers the opens a later one replaced, oldest first.
    void answerReplacedOpens();
    // A queued job that owes its open an answer and ends without opening
    // anything fails that open with why.
    void failOwedOpen(const QMsQuimerRealiseIR_Job& job, const std::string& why);
    // A realisation of the reference's design (with UpdateIR_Reference in
    // of), or of the session's (without), is queued or in flight.
    bool realisationPending(UpdateIR_Mode of) const;

    // The clients that exist, in the order batch, open, player, render,
    // utilities. Each is looked up when its turn comes: a visit that
    // delivers notifications may replace a client still to be visited.
    template <class Visit>
    void forEachClient(Visit&& visit) const
    {
        for (int32_t slot = 0; slot < QMsServiceSupervisor::SlotCount; ++slot)
            if (QMsServiceClient* client = clientOf(static_cast<ServiceSlot>(slot)))
                visit(*client);
    }
    // Clears the selection, the complex selection and the target; the
    // steps keep their values.
    void resetSelection();
    // Root selected, no target.
    void selectRoot();
    // Makes node the selection, in the engine and the settings facade.
    void selectAnalysis(QMaSubAnalysis* node);
    // Selection and target again from an undo record's state.
    void restoreSelection(const QMsUndoRedoState& state);
    // Queues the reference's realisation after re-applying its offset.
    void requeueReference();
    // The working folders the open sessions play from, each held while its
    // session is open (QMsWorkingFolder::holding), so that the clean-up of
    // another open of the same file that failed or was cancelled leaves all
    // in it: the player session's realisation's folder, and the analysed
    // session's and the reference's working folders.
    std::unique_ptr<QMsWorkingFolder> PlayerFolder;
    std::unique_ptr<QMsWorkingFolder> SessionFolder;
    std::unique_ptr<QMsWorkingFolder> ReferenceFolder;
    // For a player session on an MP3's converted AIFF, the MP3's working
    // folder that keeps the AIFF's stamp (QMsConvertMp3::holdingStampOf),
    // held and let go of with PlayerFolder.
    std::unique_ptr<QMsWorkingFolder> PlayerStampFolder;
    // Lets go of the player session's holds.
    void letGoOfPlayerFolders();
    // The hold on the working folder of document (the session's or the
    // reference's); null for another document.
    std::unique_ptr<QMsWorkingFolder>* heldFolderOf(const QMaAnalysisFile* document);
    // The node an edit acts on: the complex selection or the selection.
    QMaSubAnalysis* editedNode(bool onComplexSelection) const;
    // Split or merge with the complex selection held across the tree call.
    bool reshape(bool (QMaAnalysisFile::*edit)(int, void**, int*), int step);
    QMaTimeSelection* lookUpComplexSelection(int id, QMaSubAnalysis* base);
    // Reads a filter curve from an undo record into selection, then
    // completes it as a filter change would.
    void readFilterCurve(OsiStructuredFile& file, QMaTimeSelection* selection);
    // Finalises the curve against its owner's average, marks the owner
    // changed and recalculates its filtered spectra, once no filter-change
    // bracket is open on the selection.
    void completeCurve(QMaTimeSelection* selection, QMaFilterPlanChanged changed);
    void replayComplexSelectionCurve(OsiStructuredFile& file, const QMsUndoRedoState& state);
    void replay(OsiStructuredFile& file, int op, const QMsUndoRedoState& state, void* payload,
                int payloadSize);
    // failure (null when the design was written) says why the design could
    // not be written: then the player keeps the design it plays, and the
    // window is told.
    void completeRealisation(const struct QMUtilFileUpdatedData& update, const char* failure = nullptr);
    // Tells the window that a file could not be written (WriteFailed).
    void notifyWriteFailure(const char* operation, const std::string& text);
    void completeEdit(const struct QMUtilFileUpdatedData& update);
    void handleAnalysisNotification(QMAnalyserService* service, int32_t mode, void* notification);
    void sendSettings();
    void sendPlay(int cueStart, void* window);

    // The copy of the job in flight, by the path the engine stored when it
    // sent the job; never a path echoed by a service.
    string_ext<char> InFlightCopy;
    // The job in flight, sent once more to a new QMUtil when the one that
    // had it ended; InFlightRetried once that was done.
    std::optional<QMsQuimerRealiseIR_Job> InFlightJob;
    bool InFlightRetried = false;

    // The session's last realisation request, made again when its design is
    // found left incomplete by a writer that ended (killed while patching it
    // in place): the design is then made anew before it is used.
    struct SessionRealisation {
        string_ext<char> audio;
        string_ext<char> filter;
        int option = 0;
        UpdateIR_Mode mode = UpdateIR_Session;
    };
    std::optional<SessionRealisation> LastSessionRealisation;
    // Such a realisation is queued or in flight; the renders asked for
    // meanwhile (output path and format) wait for it.
    bool RealisingAgain = false;
    std::vector<std::pair<string_ext<char>, int>> HeldRenders;
    // Whether the session's design file is a design whose writer never
    // completed it and that no living writer holds (its lock is free).
    bool designLeftIncomplete() const;
    // Queues the session's last realisation again when its design was left
    // incomplete; true while such a realisation is pending.
    bool realiseDesignAgain();
    // Ends a realisation made again: sends the held renders, or, when the
    // design still cannot be read, fails them with a message naming it.
    void endRealisingAgain();
    void sendRender(const char* output, int format);
    // What a new QMPlayer is given back: the last driver selection and the
    // reference as the player last opened it.
    std::optional<DriverSelection> SelectedDriver;
    string_ext<char> ReferenceAudioOpened;
    string_ext<char> ReferenceDesignOpened;
    QMsServiceSupervisor Supervisor;
    int32_t BackgroundDepth = 0;
    // Collects the programs the engine killed; destroyed first, it waits
    // for the last of them.
    OsiProgramCollector EndedPrograms;
    // Starts the programs that replace ended ones.
    QMsClientStarter Starter;
};
