// Reading a process design file (".qmir") after its header: the view of the
// file a header was read from, and the read of one segment's containing
// record into a table of responses. A render (on the caller's thread) and
// a playing stream (on the design's update thread) both read through a
// QMsDesignReader, so both load the same blocks of the same file.
// QMsDesignSource is the file a design describes now, shared by the design
// and its update thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "copath.h"
#include "costring.h"
#include "coheld.h"
#include "costructuredfile.h"
#include "qmsimpulseresponses.h"

class OsiFileStream;
class OsiReadLock;
class QMsCrosscoupledFilter;

// Whether a design file that was read whole no longer reads so, and why:
// spoilt (cut short, damaged, gone), still changing when the reader gave up
// (a copy over it that did not stand still), or its lock file could not be
// made or tested (an input/output error, a full disk, a quota), so that the
// record was not read at all. Set once by the reader that gives up; cleared
// when another header is taken. The flags may be asked on any thread; the
// lock's message is kept under a lock of its own, for the thread that
// reports the failure.
struct QMsDesignDamage {
    std::atomic<bool> damaged{false};
    std::atomic<bool> keptChanging{false};

    // The reader could not have the file's lock: its message (naming the
    // lock file and the system's reason) is kept, then the damage set.
    void lockFailed(const string_ext<char>& message)
    {
        {
            std::lock_guard<std::mutex> guard(causeAccess_);
            lockFailure_ = message;
        }
        damaged.store(true);
    }
    // The message of a lock that failed the read; empty when the damage
    // has another cause or there is none.
    string_ext<char> lockFailure() const
    {
        std::lock_guard<std::mutex> guard(causeAccess_);
        return lockFailure_;
    }
    void clear()
    {
        keptChanging.store(false);
        damaged.store(false);
        std::lock_guard<std::mutex> guard(causeAccess_);
        lockFailure_.clear();
    }

private:
    mutable std::mutex causeAccess_;
    string_ext<char> lockFailure_;
};

class QMsDesignReader {
public:
    static constexpr const char* ClassName = "QMsProcessDesign";
    static constexpr int ClassVersion = 1;
    // A reader that may wait tries the lock this often, this many ms apart.
    static constexpr int LockSleepMs = 20;
    static constexpr int LockTries = 32768;
    // Equaliser off/on x air off/on.
    static constexpr int Variants = 4;

    // Variant of a switch combination: 0 neither, 1 equaliser, 2 air, 3 both.
    static int variant(bool equaliser, bool air) { return (equaliser ? 1 : 0) + (air ? 2 : 0); }

    // Responses of one segment: filter count x 4 sets, filter by filter,
    // each filter's variants 0 .. 3.
    using Table = std::vector<OsiHeld<QMsCrosscoupledImpulseResponses>>;
    // Where a segment's record is and which time steps it covers:
    // [firstStep, endStep) and its combination id; -1 when none.
    struct Segment {
        int32_t firstStep = -1;
        int32_t endStep = -1;
        int32_t combinationId = -1;
        int32_t revision = 0;
        int64_t entryPosition = -1;
        int64_t recordPosition = -1;
        int32_t index = 0;
        bool holds(int step) const { return firstStep <= step && step < endStep; }
    };
    enum class SegmentRead { Loaded, Unchanged, Locked, Failed };

    // One entry of the segment table as stored: record position (long long),
    // revision (long), gain (double, dB), first and end time step (longs,
    // end exclusive), combination id (long).
    struct Entry {
        int64_t recordPosition = 0;
        int32_t revision = 0;
        double gain = 0.0;   // dB
        int32_t firstStep = 0;
        int32_t endStep = 0;   // exclusive
        int32_t combinationId = 0;

        bool read(OsiFileStream& in);
        bool write(OsiFileStream& out) const;
        // Stored length of an entry in the stream's sizes (bytes).
        static int64_t size(const OsiFileStream& stream);
    };

    // A view of no file: every read fails.
    QMsDesignReader() = default;
    // The file at path whose segment table of `segments` entries starts at
    // tablePosition (bytes; -1 when none was read), covering timeSteps time
    // steps, with filterCount filters whose responses are responseLength
    // samples long.
    QMsDesignReader(const char* path, int64_t tablePosition, int32_t segments, int32_t timeSteps,
                    int filterCount, int32_t responseLength);

    // Reads the record of step's segment into table, scanning from cache
    // (which then names the segment read). Unchanged, without touching the
    // file, while step lies in the cached segment and force is false. The
    // lock is tried lockTries times, LockSleepMs apart; force is cleared
    // once the file was read as one writer left it, and a given stamp is
    // then the file's, taken under the lock. Locked when a living holder
    // kept the lock (or, trying once, the file changed under an unlocked
    // read, or the thread's wait turn ended a wait for a copy over the
    // file); Failed when the lock file cannot be made or tested (damage is
    // then set with the lock's message: the segment's responses cannot be
    // had, and a stream that went on would play another segment's) or the
    // record is not read. A file that was read whole before and no longer
    // reads so may be a copy being written over it, which takes no lock: it
    // is read again while it moves, and damage is set (with its reason)
    // only once it stood still as it is, or kept changing, as an open
    // decides (OsiChangingFileWait).
    SegmentRead read(int step, bool& force, int lockTries, Segment& cache, Table& table, QMsDesignDamage& damage,
                     OsiFileStamp* stamp = nullptr) const;
    // Reads filter count x 4 response records from the file's position into
    // table, in table order; false at the first missing entry or failed
    // record (entries before it keep their new responses).
    bool readResponses(OsiStructuredFile* file, Table& table) const;
    // OsiStructuredFile::checkRead for a design at path.
    static OsiStructuredFile::ReadCheck checkRead(const OsiReadLock& lock, const char* path);

    // A table of this file's shape with empty sets.
    Table createTable() const;
    // Loads the variant's responses of table into the stages (one per
    // filter of the table).
    static void loadResponses(const Table& table, QMsCrosscoupledFilter** stages, int blockLength, bool equaliser,
                              bool air, bool roomEQ);

    const string_ext<char>& path() const { return path_; }
    int32_t timeSteps() const { return timeSteps_; }

private:
    // Scans the table of an open file from the cached entry towards step.
    // spoilt when an entry or its record cannot be read.
    SegmentRead scanTable(OsiStructuredFile& file, int step, Segment& cache, Table& table, bool& spoilt) const;

    string_ext<char> path_;
    int64_t tablePosition_ = -1;
    int32_t segments_ = 0;
    int32_t timeSteps_ = 0;
    int filterCount_ = 0;
    int32_t responseLength_ = 0;
};

// The design file a design describes now, as its readers see it: the reader
// of the header read last, the generation of that header (every header read
// or written gives a new one, so that a table read from the file as it was
// is told apart), whether a read found the file damaged, and the lock that
// keeps a change of the header (owner) and a copy of the reader (update
// thread) apart. The owner changes it under access(); the owner reads it
// without the lock, others only under it.
class QMsDesignSource {
public:
    std::mutex& access() const { return access_; }
    const QMsDesignReader& reader() const { return reader_; }
    // Owner, under access(): the header changed; its reader is taken by
    // swapping (what was there goes into reader), so that this allocates
    // nothing.
    void change(QMsDesignReader& reader);
    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
    QMsDesignDamage& damage() const { return damage_; }

    // Any thread: a copy of the reader and its generation.
    QMsDesignReader copy(uint32_t& generation) const;
    // Any thread: the stamp of the file now and the generation it belongs to.
    OsiFileStamp stampNow(uint32_t& generation) const;

private:
    mutable std::mutex access_;
    QMsDesignReader reader_;
    std::atomic<uint32_t> generation_{0};
    mutable QMsDesignDamage damage_;
};
