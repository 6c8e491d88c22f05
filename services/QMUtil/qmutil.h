// QMUtil: the file work of the session engine outside the graphical program.
// It realises a filter realisation file (".qmfr") into a process design file
// (".qmir"), and edits the time structure of an analysis's filter file
// (split, merge, move a split point, complex selections) and saves it. Each
// request runs to completion before the next one starts; requests that
// arrive while one waits for a file another process holds, or writes a
// design, are kept and run after it, in order. The answer is the
// file-updated notification (7), or (8) when the file could not be written.
#pragma once

#include <cstdint>

#include "coservice.h"
#include "qmserviceframe.h"

class QMaAnalysisFile;

// The service's request handling. Holds no state between requests: every
// operation opens what it needs and releases it before it returns. Used on
// the program's main thread only.
class QMUtilitiesServiceProvider {
public:
    // Analysis constants of the analyses the filter edits open: FFT frame
    // order, time step (s), base frequency (Hz) and bands per octave.
    static constexpr int FrameOrder = 13;
    static constexpr double TimeStep = 0.05;
    static constexpr double BaseFrequency = 10.0;
    static constexpr int BandsPerOctave = 12;

    // Loads the DSP module from the library folder (a failure shows later as
    // designs that cannot be written).
    explicit QMUtilitiesServiceProvider(const char* folder);
    QMUtilitiesServiceProvider(const QMUtilitiesServiceProvider&) = delete;
    QMUtilitiesServiceProvider& operator=(const QMUtilitiesServiceProvider&) = delete;
    virtual ~QMUtilitiesServiceProvider() = default;

    // The service's loop: the requests of one packet, then a wait of up to
    // 100 ms for the next. Answers the program's exit status.
    int run(int argc, char** argv);
    // Runs the requests of at most one received packet to completion; while
    // a request runs (it waits for a file lock) it only keeps them.
    void processMessages();
    // Runs one request when its size is exactly that of its id (1 to 6);
    // any other record is dropped without an answer.
    void dispatch(int32_t id, int32_t size, const void* payload);

    // The filter edits (steps in time steps): each opens the audio file's
    // analysis with the filter, edits the tree, saves the filter under the
    // same path and answers with the request's op; a missing path, an
    // analysis that does not open, an empty tree or a refused edit answers
    // nothing and leaves the filter file untouched.
    void splitAtTime(const char* audio, const char* filter, int32_t step);
    void mergeAtTime(const char* audio, const char* filter, int32_t step);
    void splitMove(const char* audio, const char* filter, int32_t fromStep, int32_t toStep);
    // Adds a complex selection (frequencies in Hz, powers in dB) under the
    // sub-analysis of that id; answers the new selection's id.
    void createComplexSelection(const char* audio, const char* filter, const char* spectrumName,
                                int32_t subAnalysisId, double beginFrequency, double endFrequency,
                                double beginPower, double endPower);
    // Confirms that the complex selection of that id exists: the filter is
    // saved as it is and op 5 answered. The criteria are not applied (the
    // request lacks the spectrum name they would be measured on).
    void updateComplexSelection(const char* audio, const char* filter, int32_t selectionId,
                                double beginFrequency, double endFrequency, double beginPower,
                                double endPower);
    // Writes or updates the process design file from the realisation file
    // (n is handed on unused). With all three paths it always answers op 6
    // with mode as value: the answer is what moves the engine's realisation
    // queue on. Notification 7 comes only when the design on disk is the one
    // the realisation asks for; on every other path (a realisation that
    // cannot be read, a lock, an open, a read or a write that failed, a
    // read-only medium) the answer is notification 8, which says what
    // happened and names the file.
    void realiseIRs(const char* audio, const char* filterRealisation, const char* processDesign, int32_t mode,
                    int32_t n, bool minimumPhase);

    // Sends notification 7: the paths (a null one empty), the request's id
    // and its value.
    void notifyFileUpdated(const char* path1, const char* path2, const char* path3, int32_t op, int32_t value);
    // Sends notification 8: notification 7's fields and the message.
    void notifyFileUpdateFailed(const char* path1, const char* path2, const char* path3, int32_t op,
                                int32_t value, const char* message);

private:
    // The common frame of requests 1 to 5: opens the analysis of audio with
    // the filter, runs edit on it when it has a tree, and on success saves
    // the filter and answers op with the value edit set.
    template <class Edit>
    void editFilter(const char* audio, const char* filter, int32_t op, Edit&& edit);
    // Keeps a copy of the request and, unless a request is running, runs the
    // kept ones in order. While they run, a wait for a file lock reads the
    // client's records (answering heartbeat and close) and keeps requests.
    void handle(int32_t id, int32_t size, const void* payload);

    OsiServiceProvider* connection_ = nullptr;
    QMServiceRequestQueue requests_{connection_, [this](int32_t id, int32_t size, const void* payload) {
                                        dispatch(id, size, payload);
                                    }};
};
