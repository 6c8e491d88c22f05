// The session engine's clients of the four service programs. Each client
// starts its program from a library folder when it is built, turns every
// request into the program's fixed-size record (qmsprotocol.h) and sends it
// without waiting; answers come back later as notifications through the
// chain inherited from OsiService. A client whose program could not be
// started stays unconnected (whyNotRunning says why) and sends nothing; the
// engine refuses requests to it. A program that ends later, or stops
// answering a watched heartbeat, is noticed (programEnded) and replaced by
// the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "coservice.h"

// How a client starts its program: how long the program is given, from its
// start, to take the connection (ms), and a flag that another thread sets to
// make the start give up at once (the program is then killed).
struct QMsClientStart {
    static constexpr int32_t DefaultWaitMs = 30000;
    int32_t waitMs = DefaultWaitMs;
    const std::atomic<bool>* cancelled = nullptr;
};

// Common base of the four clients: starts the program and keeps the
// program's heartbeat answered while the engine's own work holds the GUI
// thread. The transport answers a heartbeat only while records are being
// received; keepAlive receives, answers, and holds back every application
// record that came with it, so that deliverNotifications hands it to the
// chain later, in arrival order, before anything newer.
class QMsServiceClient : public OsiService {
public:
    // Starts folder + program (a null folder counts as empty, so the folder
    // must end with '/') with the loopback address and a free port, and
    // connects in non-blocking mode, as start says.
    QMsServiceClient(const char* folder, const char* program, const QMsClientStart& start = {});
    QMsServiceClient(const QMsServiceClient&) = delete;
    QMsServiceClient& operator=(const QMsServiceClient&) = delete;
    ~QMsServiceClient() override = default;

    // Receives what has arrived, answering heartbeat requests, and holds the
    // application records back. Calls no callback.
    void keepAlive();
    // Hands the held records to the notification chain, then the next
    // received packet's records (OsiService::processNotifications). A call
    // from inside a callback returns at once.
    void deliverNotifications();

    // Turns the heartbeat on: a program that sends nothing, not even the
    // reply to a heartbeat request, for milliseconds is seen as ended by
    // programEnded although it may still run.
    void watchHeartbeat(int32_t milliseconds);
    // Why no program serves this client, completing "QMRender is not
    // running: ": the program cannot be run, ended at its start with a
    // status or a signal, did not take its connection in time, or made no
    // connection.
    std::string whyNotRunning() const;

    // Whether records are being handed to the chain now (a request made by
    // an observer runs inside that delivery).
    bool delivering() const { return delivering_ || processing(); }

    // Records held back by keepAlive and not yet delivered.
    size_t heldRecords() const { return held_.size(); }

    // Whether the program was running once, from the client's construction.
    bool everStarted() const { return started_; }
    // The program's name, as started ("QMRender").
    const std::string& program() const { return program_; }
    // The program was connected and has gone since: it ended, was killed or
    // closed its end; an ended program is collected here, without waiting.
    // The transport sees a closed connection only when it receives, so the
    // caller delivers what arrived first.
    bool programEnded();
    // Holds a record as if the program had sent it, behind everything held
    // so far, for deliverNotifications to hand to the chain: what the end of
    // a program cost reaches the observers on the road its own notifications
    // take.
    void holdRecord(int32_t id, const void* payload, int32_t size);
    template <class Record>
    void holdRecord(int32_t id, const Record& record)
    {
        holdRecord(id, &record, static_cast<int32_t>(sizeof record));
    }

private:
    struct HeldRecord {
        int32_t id;
        std::vector<uint8_t> payload;
    };
    std::deque<HeldRecord> held_;
    std::string program_;
    int32_t startWaitMs_;
    bool delivering_ = false;
    bool started_ = false;
};

// Common base of the clients of the job services (QMRender, QMAnalyser):
// follows, from the program's own notifications, the requests it has not
// yet answered with a new job and the jobs it has accepted and not ended, so
// that when the program ends each of them can be reported as lost.
class QMsJobServiceClient : public QMsServiceClient {
public:
    // A job or request the program holds: its id (-1 for a request not yet
    // answered), its input file and, for a render, the file it writes.
    struct Job {
        int32_t id;
        std::string source;
        std::string destination;
    };

    // withDestination: the program's job records carry a destination path
    // (QMRender) or only the input file (QMAnalyser).
    QMsJobServiceClient(const char* folder, const char* program, bool withDestination,
                        const QMsClientStart& start = {});

    // Accepted and not ended, oldest first.
    const std::vector<Job>& jobs() const { return jobs_; }
    // Sent and not yet answered with a new job, oldest first.
    const std::deque<Job>& unanswered() const { return unanswered_; }
    // Holds one job failure notification (code -1, message) for every job
    // accepted and not ended, oldest first, then one (job id 0) for every
    // request not answered, which are then forgotten. Delivered by the next
    // deliverNotifications.
    void endJobsAsFailed(const char* message);

protected:
    // A request went out for a job on source (and destination).
    void requestSent(const char* source, const char* destination);

private:
    static bool follow(void* self, void* notification);

    OsiCallbackInstance ledger_;
    std::vector<Job> jobs_;
    std::deque<Job> unanswered_;
    bool withDestination_;
};

// QMPlayer: playback of a session and its A/B reference. Follows, from the
// requests it sends and the program's own answers, the opens of the session
// and of the reference that the program owes an answer, so that when the
// program ends they can be failed. The program answers an open of the
// reference only while it does not play, and an open of the session while
// it plays only for the session it plays; whether it plays the client takes
// from its own play, stop and close requests and the program's statuses.
class QMPlayerService : public QMsServiceClient {
public:
    explicit QMPlayerService(const char* folder, const QMsClientStart& start = {});

    // An open sent and not yet answered: its request id (QMPR_Open_Session
    // or QMPR_Open_Reference), audio file, and the number the caller gave
    // it (0 for none).
    struct OwedOpen {
        int32_t request;
        std::string audio;
        int32_t number = 0;
        // The records sent on the connection up to this open's, itself
        // included.
        int64_t record = 0;
    };
    // Oldest first.
    const std::deque<OwedOpen>& owedOpens() const { return owed_; }
    // Whether the program that ended never read the open: nothing was sent
    // after it, and the connection ended with what was sent unread (the
    // program had ended before it came, or ended before it read it).
    bool neverRead(const OwedOpen& open) const { return endedUnread() && open.record == recordsSent(); }
    // The owed opens, which are then forgotten: the program ended.
    std::deque<OwedOpen> takeOwedOpens();
    // The number given to the open of that kind that the program answered
    // last; 0 before it answered one.
    int32_t lastAnswered(int32_t request) const;

    // Not sent without an audio path; a null design leaves its field empty.
    // number: the caller's number for the open, kept with it while owed.
    void openSession(const char* audio, const char* design, int startStep, int32_t number = 0);
    void closeSession();
    // Not sent without an audio path. gain: dB.
    void openReference(const char* audio, const char* design, double gain);
    void closeReference();
    // Booleans in the order (eq, referenceSelected, ...); the record stores
    // referenceSelected first. volume and gain: dB; steps: time steps.
    void play(bool eq, bool referenceSelected, bool air, bool compressor, bool roomEQ, int solo,
              double volume, double gain, int cueStart, int cueEnd, int referenceOffset,
              void* window);
    void stop();
    void settings(bool eq, bool referenceSelected, bool air, bool compressor, bool roomEQ,
                  int solo, double volume, double gain);
    void queryDrivers(int interfaceIndex);
    // Not sent without a device name.
    void queryChannels(int interfaceIndex, const char* device);
    // Not sent without a name or arrays, or for a count outside 1 .. 8.
    void selectDriver(int interfaceIndex, const char* device, const int* streams,
                      const int* channels, int count);
    // Loop end step, -1 for none.
    void setLoop(int loopEnd);
    void acknowledgeStatus(int count);

private:
    static bool follow(void* self, void* notification);
    // An open of that kind was answered: it, and every owed open sent
    // before it (the program, which answers in order, never will), are
    // settled.
    void answered(int32_t request);

    OsiCallbackInstance ledger_;
    std::deque<OwedOpen> owed_;
    int32_t answeredSession_ = 0;
    int32_t answeredReference_ = 0;
    // Whether the program plays when it reads the next request sent.
    bool playing_ = false;
    // The audio file of the last open of the session sent while not playing.
    std::string sessionAudio_;
};

// QMRender: rendering to sound files as queued jobs.
class QMRenderService : public QMsJobServiceClient {
public:
    explicit QMRenderService(const char* folder, const QMsClientStart& start = {});

    // Not sent unless all three paths are given. format: libsndfile format
    // code; gain: dB.
    void render(const char* source, const char* design, const char* destination, int format,
                bool eq, bool air, bool compressor, bool roomEQ, int solo, int bitDepth,
                double gain);
    // -1 names the job being rendered.
    void kill(int jobId);
};

// QMAnalyser: analysis of audio files as queued jobs.
class QMAnalyserService : public QMsJobServiceClient {
public:
    explicit QMAnalyserService(const char* folder, const QMsClientStart& start = {});

    void kill(int jobId);
    // Not sent without a path.
    void analyse(const char* audio);
};

// QMUtil: the file utilities and the realisation of impulse responses.
class QMUtilitiesService : public QMsServiceClient {
public:
    explicit QMUtilitiesService(const char* folder, const QMsClientStart& start = {});

    // Requests 1 to 3 and 5 are not sent without both paths, 4 and 6 not
    // without every text.
    void splitAtTime(const char* audio, const char* filter, int step);
    void mergeAtTime(const char* audio, const char* filter, int step);
    void splitMove(const char* audio, const char* filter, int fromStep, int toStep);
    void createComplexSelection(const char* audio, const char* filter, const char* spectrumName,
                                int subAnalysisId, double beginFrequency, double endFrequency,
                                double beginPower, double endPower);
    void updateComplexSelection(const char* audio, const char* filter, int selectionId,
                                double beginFrequency, double endFrequency, double beginPower,
                                double endPower);
    void realiseIRs(const char* audio, const char* filterRealisation, const char* design, int mode,
                    int n, bool minimumPhase);
};
