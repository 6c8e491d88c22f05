// One queued realisation of a filter's impulse responses: the utilities
// service reads a filter realisation file (".qmfr") and writes the process
// design file (".qmir") that the player and render services read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cofilelock.h"
#include "costring.h"

class QMUtilitiesService;

// Bits of a realisation job, sent with the request and echoed in its
// completion.
enum UpdateIR_Mode : int32_t {
    UpdateIR_Session = 0,          // the session's design: the player opens the session
    UpdateIR_Reference = 1,        // the reference's design: the player opens the reference
    UpdateIR_TemporaryFilter = 2,  // works on a private copy of the realisation file
    UpdateIR_RealisationGain = 4,  // the gain comes from the player session's realisation file
};

class QMsQuimerRealiseIR_Job {
public:
    // How long the realisation file's lock is waited for: tries, ms apart.
    static constexpr int LockTries = 32768;
    static constexpr int LockSleepMs = 20;

    // Copies the paths (filter into both Filter and RequestedFilter) and
    // values. With UpdateIR_TemporaryFilter the realisation file is copied,
    // under its lock, to a writer's temporary beside it (OsiWriterTemporary:
    // this process's id in its name, its lock held while a job holds the
    // copy), which Filter then names; waitTurn, when given, is called about
    // once a second while the lock is waited for. When no copy could be made
    // Filter stays the caller's file and OwnsCopy stays false: that file is
    // never deleted.
    QMsQuimerRealiseIR_Job(const char* audio, const char* filter, const char* design, int32_t mode,
                           int32_t option, bool minimumPhase,
                           const std::function<void()>& waitTurn = {});
    // Copies every field as it is; no second copy of the file is made (the
    // copies share the temporary).
    QMsQuimerRealiseIR_Job(const QMsQuimerRealiseIR_Job& other) = default;
    QMsQuimerRealiseIR_Job& operator=(const QMsQuimerRealiseIR_Job& other) = default;
    // Deletes no file: the queue decides what becomes of a copy.
    virtual ~QMsQuimerRealiseIR_Job() = default;

    // Sends realiseIRs with Audio, Filter, ProcessDesign, Mode, Option and
    // MinimumPhase; nothing without a client or when a path is empty.
    void invoke(QMUtilitiesService* utilities) const;
    // The same audio, requested filter, design, mode and phase.
    bool matched(const QMsQuimerRealiseIR_Job& other) const;
    // Both jobs work on copies: this job's copy is deleted and it takes the
    // other's file (and ownership of it). Otherwise nothing changes.
    void update(const QMsQuimerRealiseIR_Job& other);
    // Deletes the copy this job made, if any, and forgets it.
    void deleteCopy();

    string_ext<char> Audio;
    string_ext<char> Filter;          // the file the service reads
    string_ext<char> RequestedFilter; // the file as the caller named it
    string_ext<char> ProcessDesign;
    int32_t Mode = 0;                 // UpdateIR_Mode bits
    int32_t Option = 0;
    bool MinimumPhase = true;
    bool OwnsCopy = false;            // Filter names a temporary copy this job made
    // The number of the open of the session the job serves (the open that
    // was the last when it was queued); the player's answer names it.
    int32_t OpenNumber = 0;
    // The job is the first queued since that open and owes it its answer;
    // a later job of the same open (a reload of the filter, an edit, a
    // design made again) owes none.
    bool OwesOpen = false;
    // The temporary Filter names while OwnsCopy; it is removed by deleteCopy,
    // or when the last job sharing it goes.
    std::shared_ptr<OsiWriterTemporary> Copy;
};
