// QMPlayer: plays the open session, and optionally a reference track in step
// with it, through the processing chain to an audio device. The main thread
// alternates between reading the engine's requests and one playback step
// (fill one ring buffer); the device's I/O thread drains the ring. It answers
// with opening results, about twenty statuses a second while playing, device
// and channel lists and driver failures.
#pragma once

#include <cstdint>

#include "coservice.h"
#include "qmscoreaudio.h"
#include "qmserviceframe.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"

class QMPlayerProvider {
public:
    // Interface indices 0 to 4 name the one output driver.
    static constexpr uint32_t InterfaceCount = 5;
    // How long a playback step waits for a free ring buffer.
    static constexpr int BufferTimeoutMs = 10;
    // Progress statuses are dropped while more than this many statuses are
    // unacknowledged.
    static constexpr int32_t StatusWindow = 9;

    // Texts of the start failures.
    static constexpr const char* LoadDriverFailure = QmsLoadDriverFailure;
    static constexpr const char* OpenDriverFailure = QmsOpenDriverFailure;
    static constexpr const char* BeginPlayFailure = QmsBeginPlayFailure;
    // The device stopped by itself while playing (request id: play).
    static constexpr const char* DeviceFailure = QmsDeviceFailure;
    // A driver selection that cannot be played, refused (request id: select
    // driver); the selection before it stays in force.
    static constexpr const char* SelectDriverFailure = QmsSelectDriverFailure;
    // The text of an error record that says why an open or a design switch
    // of a stream failed, in words a user of the window understands: for an
    // audio or design file that cannot be read, that text followed by the
    // file and the system's reason (audio and design are the paths asked
    // for; null where not known).
    static string_ext<char> openFailureText(const QMsWaveStreamProcessor& stream, const char* audio,
                                            const char* design);

    // Loads the DSP module from the library folder (a failure shows later as
    // streams that cannot open), then makes both stream processors and the
    // output driver.
    explicit QMPlayerProvider(const char* folder);
    QMPlayerProvider(const QMPlayerProvider&) = delete;
    QMPlayerProvider& operator=(const QMPlayerProvider&) = delete;
    // Stops the device before the streams go.
    virtual ~QMPlayerProvider();

    // The service's loop: the requests of one packet, then one playback
    // step; when nothing plays it waits up to 100 ms for the next request.
    // Playback stops as soon as the connection is gone. Answers the
    // program's exit status.
    int run(int argc, char** argv);
    // Acts on the requests of at most one received packet. A request that
    // comes while another waits for a design file's lock is kept and acted
    // on after it; the wait goes on answering the heartbeat and the close.
    void processMessages();
    // Acts on one request by id and size; anything else is dropped.
    void dispatch(int32_t id, int32_t size, const void* payload);

    // One playback step: waits up to 10 ms for a free ring buffer, fills it
    // and hands it to the device; at the end of the data (without a loop)
    // lets the ring play out, stops and reports a status with code 6 (after
    // an error record for each stream whose block failed). A
    // device that has stopped by itself ends playback as a driver failure:
    // the error notification, then a status with code 6. True while playing.
    bool play(OsiServiceProvider& connection);
    // The next block of both streams into buffer: the heard stream's into
    // the buffer, the other's into its own. False when playback must end.
    bool fillBuffer(MdlInterleavedBuffer* buffer);
    // The ring's initial callback: the first block heard.
    static void initBufferCallback(MdlInterleavedBuffer* buffer, void* provider);
    // Brings both streams' filters to the current position.
    void syncFilter(bool wait);
    // Stops the device and closes it; playing := false.
    void endPlay();

    // Sends a status (notification 14); a progress status (code 5) is
    // dropped while more than StatusWindow statuses are unacknowledged.
    void notifyStatus(OsiServiceProvider& connection, int code);
    // Sends notification 22; nothing without a text. The text is made to
    // fit the record (cut at its end).
    void notifyError(OsiServiceProvider& connection, const char* text, int requestId);
    // notifyError() with mark (QmsDeviceErrorMark, QmsRealisationErrorMark
    // or 0 for none), which tells the error's kind, of a text about the
    // files at paths (the audio and design files; none for a device's
    // error): their folders, and then their names, are shortened in their
    // middle to fit, so that its reason is kept.
    void notifyErrorAbout(OsiServiceProvider& connection, const char* text, int requestId, char mark,
                          const std::vector<const char*>& paths);
    // Whether the stream's open or switch failed for its filter
    // realisation: its design cannot be read, or was made for other audio.
    static bool realisationFailure(const QMsWaveStreamProcessor& stream);
    // 18, one 15 per output device, 19; nothing for an index of 5 or more.
    void enumerateDrivers(int index) const;
    // 20, one 16 per output channel of the named device (or of the device
    // already open), 21; nothing for an index of 5 or more.
    void enumerateChannels(int index, const char* name) const;
    static void enumerateDriversCallback(const char* name, void* provider);
    static void enumerateChannelsCallback(const char* label, int stream, int channel, void* provider);
    // The output driver for an index from 0 to 4, null otherwise.
    QMsCoreAudioOutputDriver* driver(int index) const;

    // State, for tests.
    bool isPlaying() const { return playing_; }
    int32_t unacknowledged() const { return unacknowledged_; }
    int32_t cueStart() const { return cueStart_; }
    int32_t cueEnd() const { return cueEnd_; }
    const QMsWaveStreamProcessor& session() const { return *session_; }
    const QMsWaveStreamProcessor& reference() const { return *reference_; }
    void setConnection(OsiServiceProvider* connection) { connection_ = connection; }

protected:
    // Makes both streams patient (QMsWaveStreamProcessor::setPatient): each
    // block waits for what the disk and update threads have not read yet
    // instead of playing without it. Only a build of the player for tests
    // that compare its recording with a render calls it; the program a
    // user runs never waits so.
    void makePatient();

private:
    // The session's current time step, or the cue start once a loop's end
    // has been passed.
    int currentPosition() const;
    // Applies a settings block to the session stream's processor.
    void applySessionSettings(const QMPlayerSettingsBlock& settings);
    // Stops playback when playing and reports the stop with code.
    void stopWith(int code);
    // Starts playback for a play request (not playing).
    void startPlayback(const QMPlayerPlayRequest& request);
    // An error record for the play request and a status with code 6.
    void reportStartFailure(const char* text);
    // Keeps a driver selection whose channel count the ring can play (1 to
    // 8); refuses any other with the error notification.
    void selectDriver(const QMPlayerSelectDriverRequest& request);
    // An error record saying why the stream's open or design switch failed,
    // for the request that asked for it.
    void reportOpenFailure(const QMsWaveStreamProcessor& stream, int32_t requestId, const char* audio,
                           const char* design);
    // Reports a design switch that waited for its file and was then refused.
    void reportRefusedSwitches();
    // The design file the stream's last switch while playing asked for,
    // which a refusal may name (its lock file's): handed to the answer's
    // fitter with the stream's own paths.
    const string_ext<char>& switchAsked(const QMsWaveStreamProcessor& stream) const;
    // An error record for each stream whose last block failed, naming the
    // file and the reason (a source that ended early or failed to read, a
    // design file that could not be read whole, a chain that failed).
    void reportBlockFailures(OsiServiceProvider& connection);

    void openSession(const QMPlayerOpenSessionRequest& request);
    void openReference(const QMPlayerOpenReferenceRequest& request);
    void playRequest(const QMPlayerPlayRequest& request);
    void settingsRequest(const QMPlayerSettingsBlock& settings);
    void setLoop(int32_t end);
    void acknowledge(int32_t count);

    OsiServiceProvider* connection_ = nullptr;
    QMServiceRequestQueue requests_{connection_, [this](int32_t id, int32_t size, const void* payload) {
                                        dispatch(id, size, payload);
                                    }};
    QMsWaveStreamProcessor* session_ = nullptr;
    QMsWaveStreamProcessor* reference_ = nullptr;
    QMsCoreAudioOutputDriver* driver_ = nullptr;
    QMsCoreAudioOutputDriver* coreAudioDriver_ = nullptr;
    QMPlayerSelectDriverRequest selection_{};
    string_ext<char> sessionSwitch_;
    string_ext<char> referenceSwitch_;
    double referenceGain_ = 0.0;
    int32_t referenceOffset_ = 0;
    int32_t cueStart_ = 0;
    int32_t cueEnd_ = -1;
    // The sample rate of the running playback, Hz.
    int32_t playRate_ = 0;
    // Copied into the first field of the list notifications.
    int32_t zero_ = 0;
    int32_t unacknowledged_ = 0;
    bool playing_ = false;
    bool referenceSelected_ = false;
};
