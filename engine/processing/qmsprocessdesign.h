// The process design of one audio file and its file (".qmir"): for every
// time segment of a filter realisation file the designed 2x2 impulse
// responses of every filter of the channel plan in four variants (equaliser
// on or off, "air" on or off), and one gain envelope per envelope slot over
// the whole file. The utilities service writes the file from the
// realisation file (synchronise); the player and render services read its
// header (read) and fetch the responses of the segment that holds the
// current time step (readContainingRecord), in the player through an update
// thread so that the audio path never waits for the file.
//
// File "QMsProcessDesign" version 1: the framework record; NumberOfTimeSteps,
// NumberOfSegments, NumberOfCombinationIds (longs); minimum phase, air
// present (bools); one envelope record per envelope slot; the segment table
// (NumberOfSegments entries of record position (long long), revision (long),
// gain (double, dB), first and end time step (longs, end exclusive),
// combination id (long)); then one containing record per distinct
// combination: filter count x 4 response records, filter by filter, each
// filter's variants 0 .. 3. Time is counted in time steps of the framework.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "costring.h"
#include "qmarecords.h"
#include "qmsprocessinfo.h"

class OsdThread;
class OsiStructuredFile;
class QMaFilterRealisationAccessor;
class QMaFilterRealisationFile;
class QMsCompressionContext;
class QMsCrosscoupledFilter;
class QMsCrosscoupledImpulseResponses;

class QMsProcessDesign : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = "QMsProcessDesign";
    static constexpr int ClassVersion = 1;
    // Writers and `read` try the lock this often, this many ms apart.
    static constexpr int LockSleepMs = 20;
    static constexpr int LockTries = 32768;
    // Length handed to every response design (samples); not stored.
    static constexpr int32_t ResponseLength = 8192;
    // Every variant's air synthesis starts from this seed, so that a design
    // comes out the same each time.
    static constexpr uint32_t DesignSeed = 0x92d68ca2u;
    // Equaliser off/on x air off/on.
    static constexpr int Variants = 4;
    // Longest file a design is made for (time steps): over nine days at
    // 50 ms steps; it bounds the envelope table a realisation file sizes.
    static constexpr int32_t MaximumTimeSteps = 1 << 24;
    // Envelopes are smoothed over time steps by a critically damped
    // low-pass with this corner (Hz), forwards and backwards.
    static constexpr double EnvelopeSmoothingFrequency = 1.5;
    static constexpr double EnvelopeSmoothingQ = 0.5;
    // Nodes added after the last time step of an envelope.
    static constexpr int EnvelopeExtraNodes = 8;
    // The update thread looks for a new request this often (ms).
    static constexpr int UpdatePollMs = 4;
    // A record the update thread could not read because another process
    // held the file's lock is tried again this soon (ms), until it is read
    // or another request replaces it.
    static constexpr int LockRetryMs = 2;
    // A player aligning its filters before playback waits up to this many
    // periods of LockSleepMs for the update thread's read (another reader
    // may hold the lock): the start is delayed and no sound is lost.
    static constexpr int StartLockTries = 250;
    // Segments a player keeps beside the one that plays: read ahead, or
    // played before (each table holds filter count x 4 response sets).
    static constexpr int StoredSegments = 3;

    // Variant of a switch combination: 0 neither, 1 equaliser, 2 air, 3 both.
    static int variant(bool equaliser, bool air) { return (equaliser ? 1 : 0) + (air ? 2 : 0); }

    // A one-slot mailbox record of a request for an update thread. The
    // design's own thread is asked through a lock-free request word
    // instead, so that the audio side never takes a lock.
    struct QmsUpdateContext {
        QMsCrosscoupledFilter** stages = nullptr;   // one per filter
        int32_t blockLength = 0;                    // frames
        int32_t timeStep = 0;
        bool equaliser = false;
        bool air = false;
        bool roomEQ = false;
        bool changed = false;   // the switches changed: read even inside the cached segment
        bool valid = false;     // a request waits

        // Posts a request when none waits: the caller's changed flag moves
        // into it (the caller's becomes false). A waiting request is kept.
        void initialise(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser, bool air,
                        bool roomEQ, bool& changed);
    };

    // An empty design for the path (null: empty), then read from it; a
    // failing read leaves the empty design.
    explicit QMsProcessDesign(const char* path);
    // An empty design with the defaults; nothing is copied.
    QMsProcessDesign(const QMsProcessDesign& other);
    QMsProcessDesign& operator=(const QMsProcessDesign&) = delete;
    ~QMsProcessDesign() override;

    // Reads the header under the file's lock (waiting for it); a given path
    // becomes the design's path whether or not its file is there, so that a
    // design made for a file still to be written is written there by
    // synchronise. False when the lock is not obtained, the file is missing,
    // incomplete or foreign, a count cannot be believed, a record is
    // damaged, an entry names a containing record that is not in the file
    // whole, or (while the update thread runs) the file's filter count
    // differs from the design's; the header values then stay as they were,
    // and a design whose path changed no longer describes a file on disk.
    // The channel plan is rebuilt from the file's framework, and the cached
    // segment is forgotten.
    bool read(const char* path = nullptr);
    // Why the last read failed when it could not have the file's lock (the
    // lock's own message, naming the lock file); empty after a read that got
    // the lock.
    const string_ext<char>& lockFailure() const { return lockFailure_; }
    // The outcome of a read that must not wait.
    enum class ReadResult { Read, Busy, Failed, Mismatch };
    // Reads another design file in place of this one when it has this
    // design's framework and NumberOfTimeSteps (Mismatch otherwise), as read
    // does, but gives up at once (Busy) when the file's lock is held by
    // someone else or the design is being read or written in this process,
    // so that a thread that produces audio can try again later. Anything
    // but Read leaves the design and its path as they were.
    ReadResult trySwitch(const char* path);
    // A segment's entry or containing record could not be read from a file
    // whose header was read whole (it was damaged or replaced since); cleared
    // by the next header read.
    bool damaged() const { return damaged_.load(); }

    // Brings the file in line with the realisation file, under the
    // realisation file's lock and the design file's lock. A design whose
    // framework, counts and phase fit has only the changed segments'
    // entries, their containing records (once per combination), the
    // envelopes and the air flag rewritten in place; anything else writes
    // the file whole under a temporary name and renames it over the old one.
    // extraSpectrum goes to every response design (may be null); the int is
    // not used. The design then describes the file on disk. False when the
    // file could not be written (a write, sync or rename failed: the old file
    // stays as it was); writeFailure then says what happened and where.
    // Nothing to do, or a lock that could not be had, answers true.
    bool synchronise(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum, int,
                     bool minimumPhase);
    // Why the last synchronise could not write the file, in the user's
    // words; empty when it could.
    const string_ext<char>& writeFailure() const { return writeFailure_; }

    using QMaCommonFramework::isCompatible;
    // The design file at path has this design's framework and
    // NumberOfTimeSteps. Reads without the lock; false for a null path, a
    // file that does not open, or a design without framework.
    bool isCompatible(const char* path) const;

    // Loads the responses of the segment that holds step into the table;
    // true when new responses were read. Nothing new while step lies in the
    // cached segment and force is false. Without waitForLock the lock is
    // tried once (the player's update thread never waits), otherwise it is
    // waited for as `read` does. force is cleared once the lock was taken.
    // The segment is cached only after its record was read whole; a step
    // outside every segment keeps the cache.
    bool readContainingRecord(int step, bool& force, bool waitForLock = false) const;
    // Reads filter count x 4 response records from the file's position into
    // the table, in table order; false at the first missing entry or failed
    // record (entries before it keep their new responses).
    bool readImpulseResponses(OsiStructuredFile* file) const;
    // Designs and writes the containing record of the accessor's current
    // segment at the file's position; false without filters, file or table,
    // or when a design or a write fails.
    bool writeImpulseResponses(OsiStructuredFile* file, const QMaSpectrumRecord* extraSpectrum,
                               QMaFilterRealisationAccessor& accessor);
    // One variant's design job on the worker pool; job is a design job of
    // writeImpulseResponses.
    static void doInitialiseImpulseResponses(void* job, int variant, int thread, string_ext<char>& out);

    // Writes the gain series (dB) of the accessor's realised filter into
    // values (envelope e at row e of `steps` values) at their time steps,
    // skipping steps outside 0 .. steps - 1.
    void updateGainEnvelope(double* values, int steps, const QMsProcessInfo& plan,
                            const QMaFilterRealisationAccessor& accessor) const;
    // Smooths each row of values and writes it as an envelope record (one
    // node per time step plus EnvelopeExtraNodes); false when a row cannot
    // make an envelope (fewer than one step) or a write fails.
    bool writeGainEnvelopes(double* values, int envelopes, int steps, OsiStructuredFile& file) const;
    // Positions the envelopes of a filter for the block before time step
    // `step`: a and b become the envelopes of sides A and B (b only when it
    // differs from a; otherwise b is left as the caller set it). Nothing
    // without envelopes. Only computes.
    void compressionContext(int filter, int step, QMsCompressionContext*& a, QMsCompressionContext*& b) const;

    // (Re)creates the table and the envelopes when the plan's counts differ
    // from the held ones; equal counts keep the objects.
    void initialise();
    // Releases the table, the envelopes and the flat spectrum.
    void release();
    // A structured file bound to the design's class and version, not open.
    std::unique_ptr<OsiStructuredFile> createFileHandle() const;

    // Loads the responses of the step's segment into the stages when the
    // step is in another segment than the last one loaded, or when changed
    // is set (which a load clears), so that a stream takes a segment's
    // responses at the same block whether it plays or renders. Without the
    // update thread the record is read here, waiting for the file's lock.
    // With it, a call without wait never waits and never reads the file: a
    // switch change loads another variant of the segment in hand, another
    // segment is taken from the tables the thread prepared (a pointer swap),
    // and when none is ready the stages keep what they have while the
    // thread is asked for it. After each segment taken the thread reads the
    // next one ahead. With wait (before playback starts) a segment that is
    // not in hand is read here, waiting a while (StartLockTries) for the lock.
    void trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser, bool air,
                      bool roomEQ, bool& changed, bool wait) const;
    // Loads the responses in the table into the stages on the caller's
    // thread, without reading the file.
    void initialiseFilters(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                           bool roomEQ) const;
    // Starts the update thread unless it runs; false when it cannot start.
    bool openRealTime();
    // Stops the update thread and waits for its end; nothing without one.
    void closeRealTime();
    static unsigned updateThreadCallback(void* design, unsigned threadId);
    unsigned updateThread();
    bool realTimeRunning() const { return run_.load(); }
    // A block at step would play that segment's responses without reading
    // the file: they are loaded, or a table read ahead or kept holds them.
    // Audio side; like a block, it takes what the thread read and asks it
    // for the segments ahead.
    bool segmentInHand(int step) const;

    const string_ext<char>& path() const { return path_; }
    bool minimumPhase() const { return minimumPhase_; }
    bool airPresent() const { return airPresent_; }
    int filterCount() const { return filterCount_; }
    int envelopeCount() const { return envelopeCount_; }
    int32_t responseLength() const { return responseLength_; }
    const QMsProcessInfo& processInfo() const { return plan_; }
    int64_t segmentTablePosition() const { return segmentTablePosition_; }
    int64_t envelopesPosition() const { return envelopesPosition_; }
    int64_t airFlagPosition() const { return airFlagPosition_; }
    // Table entry 4 * filter + variant; null outside the table.
    QMsCrosscoupledImpulseResponses* impulseResponses(int filter, int variant) const;
    QMsCompressionContext* envelope(int index) const;
    // The cached segment: [first, end) time steps and its combination id;
    // first = end = -1 and combination -1 when none is cached.
    int cachedFirstStep() const { return cache_.firstStep; }
    int cachedEndStep() const { return cache_.endStep; }
    int cachedCombinationId() const { return cache_.combinationId; }

    int32_t NumberOfTimeSteps = 0;
    int32_t NumberOfSegments = 0;
    int32_t NumberOfCombinationIds = 0;

private:
    struct Header;
    struct Entry;
    struct Cache {
        int32_t firstStep = -1;
        int32_t endStep = -1;
        int32_t combinationId = -1;
        int32_t revision = 0;
        int64_t entryPosition = -1;
        int64_t recordPosition = -1;
        int32_t index = 0;
    };
    enum class SegmentRead { Loaded, Unchanged, Locked, Failed };
    enum class Patch { Done, Untouched, Rewrite };

    // Reads and checks the header of an open file into header; adopt then
    // takes it (plan, counts, envelopes, positions).
    bool readHeader(OsiStructuredFile& file, Header& header, bool runningThread) const;
    // Reads the header of the file at path into header under the file's
    // lock, waiting for it or trying once (Busy when it is held).
    // A lock that could not be had leaves its message in lockFailure, when
    // given.
    ReadResult loadHeader(const string_ext<char>& path, bool waitForLock, Header& header,
                          string_ext<char>* lockFailure = nullptr) const;
    // Every table entry of the header's file names a containing record
    // behind the table that is there whole (the file stands after the table).
    bool recordsReadable(OsiStructuredFile& file, const Header& header) const;
    void adopt(Header& header);
    using Table = std::vector<QMsCrosscoupledImpulseResponses*>;   // owned references
    // A table the update thread read for the audio side, and its segment.
    struct Prepared {
        Table table;
        Cache segment;
        uint32_t generation = 0;
        bool taken = true;   // holds nothing to take: handed on, or never filled
        uint64_t used = 0;   // store: when it was last filled or played
        uint32_t changes = 0;   // the file's changes noticed before it was read
    };
    // What tells a file changed in place: inode, size, modification time.
    struct FileStamp {
        int64_t values[3] = {};
        bool operator==(const FileStamp& other) const
        {
            return std::equal(values, values + 3, other.values);
        }
    };
    static FileStamp stampOf(const char* path);
    // Reads the record of step's segment into table, scanning from cache
    // (which then names the segment read).
    // The lock is tried lockTries times, LockSleepMs apart.
    SegmentRead readSegment(int step, bool& force, int lockTries, Cache& cache, Table& table) const;
    // Scans the table of an open file from the cached entry towards step.
    SegmentRead scanTable(OsiStructuredFile& file, int step, Cache& cache, Table& table) const;
    bool readResponses(OsiStructuredFile* file, Table& table) const;
    Patch patch(const QMaSpectrumRecord* extraSpectrum, QMaFilterRealisationAccessor& accessor,
                std::vector<double>& values, const QMsProcessInfo& plan);
    bool rewrite(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                 QMaFilterRealisationAccessor& accessor, std::vector<double>& values, bool minimumPhase);
    // Loads the table's responses into the stages.
    void loadResponses(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                       bool roomEQ) const;
    // Audio side of a running player: step's segment into table_ from the
    // table the update thread prepared, or with wait read here; false (the
    // thread asked for it) when there is none.
    bool takeSegment(int step, bool wait) const;
    // Audio side: the stored table of step's segment of the file as it is
    // now, or null.
    Prepared* stored(int step) const;
    // The table holds a segment of the file as it is now.
    bool current(const Prepared& table) const;
    // Update thread: counts a change of the file it did not read.
    void noticeChange() const;
    // Audio side: moves a table the thread handed over into the store.
    void collect() const;
    // Audio side: asks the thread for the first segment after the one that
    // plays that the store lacks, while the store has room ahead.
    void readAhead() const;
    // Audio side: asks the update thread for the record of step's segment;
    // answers the request.
    uint64_t ask(int step) const;
    // Update thread: reads the record a request asks for into its own
    // table and hands it over; Locked when the file's lock was held.
    SegmentRead prepare(uint64_t request) const;
    void createHandOver();
    void releaseHandOver();
    void forgetCache() const;

    string_ext<char> path_;
    string_ext<char> lockFailure_;
    string_ext<char> writeFailure_;
    int64_t segmentTablePosition_ = -1;
    int64_t envelopesPosition_ = -1;
    int64_t airFlagPosition_ = -1;
    int32_t responseLength_ = ResponseLength;
    bool minimumPhase_ = true;
    bool airPresent_ = false;
    QMaSpectrumRecord* flatSpectrum_ = nullptr;   // 0 dB everywhere
    QMsProcessInfo plan_;
    int filterCount_ = 0;
    int envelopeCount_ = 0;
    // Mutable: a running player swaps in the tables its thread prepared.
    mutable std::vector<QMsCrosscoupledImpulseResponses*> table_;   // owned references
    std::vector<QMsCompressionContext*> envelopes_;         // owned references
    mutable Cache cache_;

    // Real-time update state. access_ keeps a re-read of the header, a
    // synchronisation, a read on the owner's thread and the update thread's
    // reads apart; the audio side of a running player never takes it.
    std::atomic<bool> run_{false};
    std::atomic<bool> running_{false};
    OsdThread* thread_ = nullptr;
    mutable std::mutex access_;
    // The file the header describes: bumped by every header read or
    // write, so that a table read from the file as it was is not taken.
    // Written by the owner under access_.
    mutable uint32_t generation_ = 0;
    // Requests from the audio side to the update thread: the generation in
    // the high and the time step in the low 32 bits; NoRequest for none.
    static constexpr uint64_t NoRequest = ~uint64_t(0);
    mutable std::atomic<uint64_t> request_{NoRequest};
    mutable uint64_t asked_ = NoRequest;   // audio side: the last request
    // Tables handed from the update thread to the audio side without a lock
    // (a triple buffer): the thread fills slot back_, then exchanges it with
    // the middle slot, marked fresh; the audio side exchanges its slot
    // front_ with a fresh middle one. Each side touches only its own slot.
    static constexpr uint32_t Fresh = 4;
    mutable std::vector<Prepared> slots_;
    mutable std::atomic<uint32_t> middle_{1};
    mutable uint32_t back_ = 2;    // update thread
    mutable uint32_t front_ = 0;   // audio side
    mutable Cache threadCache_;    // update thread: where its scans start
    mutable uint32_t threadGeneration_ = 0;   // the generation of threadPath_
    // The last request the thread finished, with or without a table.
    mutable std::atomic<uint64_t> finished_{NoRequest};
    // Audio side: the segment whose responses table_ holds for the current
    // generation (firstStep -1: none; the stages keep what they have), and
    // tables of other segments: read ahead, or played before and kept for a
    // return to them (a loop, a replay), so that a contended file is read
    // seldom and early.
    mutable Cache loaded_;
    mutable std::vector<Prepared> store_;
    mutable uint64_t uses_ = 0;
    mutable uint32_t loadedChanges_ = 0;   // the changes tag of table_
    // Changes of the file in place the update thread noticed, and the path
    // and stamp it last saw (update thread).
    mutable std::atomic<uint32_t> fileChanges_{0};
    mutable string_ext<char> threadPath_;
    mutable FileStamp threadStamp_;
    mutable std::atomic<bool> damaged_{false};
};
