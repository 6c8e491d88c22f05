// The process design of one audio file and its file (".qmir"): for every
// time segment of a filter realisation file the designed 2x2 impulse
// responses of every filter of the channel plan in four variants (equaliser
// on or off, "air" on or off), and one gain envelope per envelope slot over
// the whole file. The utilities service writes the file from the
// realisation file (synchronise); the player and render services read its
// header (read) and fetch the responses of the segment that holds the
// current time step (readContainingRecord), in the player through an update
// thread (QMsDesignUpdater) so that the audio path never waits for the file.
// Both read the file through QMsDesignReader.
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "cofilelock.h"
#include "costring.h"
#include "costructuredfile.h"
#include "qmarecords.h"
#include "qmsdesignreader.h"
#include "qmsprocessinfo.h"

class OsiStructuredFile;
class QMaFilterRealisationAccessor;
class QMaFilterRealisationFile;
class QMsCompressionContext;
class QMsCrosscoupledFilter;
class QMsCrosscoupledImpulseResponses;
class QMsDesignUpdater;

class QMsProcessDesign : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = QMsDesignReader::ClassName;
    static constexpr int ClassVersion = QMsDesignReader::ClassVersion;
    // Writers and `read` try the lock this often, this many ms apart.
    static constexpr int LockSleepMs = QMsDesignReader::LockSleepMs;
    static constexpr int LockTries = QMsDesignReader::LockTries;
    // Length handed to every response design (samples); not stored.
    static constexpr int32_t ResponseLength = 8192;
    // Every variant's air synthesis starts from this seed, so that a design
    // comes out the same each time.
    static constexpr uint32_t DesignSeed = 0x92d68ca2u;
    // Equaliser off/on x air off/on.
    static constexpr int Variants = QMsDesignReader::Variants;
    // Longest file a design is made for (time steps): over nine days at
    // 50 ms steps; it bounds the envelope table a realisation file sizes.
    static constexpr int32_t MaximumTimeSteps = 1 << 24;
    // Envelopes are smoothed over time steps by a critically damped
    // low-pass with this corner (Hz), forwards and backwards.
    static constexpr double EnvelopeSmoothingFrequency = 1.5;
    static constexpr double EnvelopeSmoothingQ = 0.5;
    // Nodes added after the last time step of an envelope.
    static constexpr int EnvelopeExtraNodes = 8;

    // Variant of a switch combination: 0 neither, 1 equaliser, 2 air, 3 both.
    static int variant(bool equaliser, bool air) { return QMsDesignReader::variant(equaliser, air); }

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
    // Why the last read or switch could not have the file's lock (the lock's
    // own message, naming the lock file): a lock file that cannot be made or
    // tested, or a read's wait that ran out; or why a file read without the
    // lock could not be read: it is incomplete and did not change while it
    // was read (nobody is writing it), or it kept changing for longer than
    // a reader waits (OsiChangingFileWait). Empty after one that got the
    // lock, and after a switch that met a living holder (Busy).
    const string_ext<char>& lockFailure() const { return lockFailure_; }
    // The outcome of a read that must not wait. Unsettled: the file reads
    // incomplete or cut short and has not yet stood still long enough to
    // tell a copy being written over it from a damaged file; prepare again.
    enum class ReadResult { Read, Busy, Failed, Mismatch, Unsettled };
    // A header read from a file, not yet the design's.
    struct Header;
    // Reads another design file in place of this one when it has this
    // design's framework and NumberOfTimeSteps (Mismatch otherwise), as read
    // does, but gives up at once (Busy) when the file's lock is held by a
    // living holder or the design is being read or written in this process,
    // so that a thread that produces audio can try again later. A lock that
    // cannot be made or tested fails at once (Failed, with the lock's
    // message in lockFailure, as read leaves it). A file being copied over
    // (incomplete or cut short, and moving) is waited for as read waits for
    // it. Anything but Read leaves the design and its path as they were.
    ReadResult trySwitch(const char* path);
    // The two halves of trySwitch for a player, whose thread that produces
    // audio never touches the file: prepareSwitch reads the header on
    // another thread (a disk thread), takeSwitch takes it between blocks.
    struct PreparedSwitch {
        PreparedSwitch();
        ~PreparedSwitch();
        PreparedSwitch(const PreparedSwitch&) = delete;
        PreparedSwitch& operator=(const PreparedSwitch&) = delete;
        // Drops the header and what it holds.
        void forget();
        string_ext<char> path;          // the file to switch to
        ReadResult result = ReadResult::Failed;
        string_ext<char> lockFailure;   // with Failed: the lock's message
        // The header read; after a switch what the design gave up for it,
        // released where the next prepareSwitch runs.
        std::unique_ptr<Header> header;
        // While Unsettled: how long the file has been waited for, and its
        // stamp before the read that found it unreadable. restart() before
        // the preparation of another switch.
        void restart() { unsettled = false; }
        OsiChangingFileWait changing{QMsDesignReader::LockSleepMs};
        OsiFileStamp unsettledStamp;
        bool unsettled = false;
    };
    // Any thread while the design's owner takes no switch: reads the header
    // of the file at prepared.path, trying its lock once (Busy while a
    // living holder has it, Failed when it cannot be read or the lock file
    // cannot be made or tested, Unsettled while a file that reads
    // incomplete or cut short may still be being copied: it is prepared
    // again later, and fails once it stood still or kept changing, as read
    // decides). Leaves the design as it is.
    void prepareSwitch(PreparedSwitch& prepared) const;
    // The owner's thread: takes a prepared header that fits this design's
    // framework and NumberOfTimeSteps (Mismatch otherwise) unless the
    // design is being read or written in this process (Busy); answers the
    // preparation's result otherwise, its lock's message in lockFailure.
    // Reads no file, waits for nothing and allocates nothing: what the
    // design gives up goes into prepared.
    ReadResult takeSwitch(PreparedSwitch& prepared);
    // A segment's entry or containing record could not be read from a file
    // whose header was read whole (it was damaged or replaced since, kept
    // changing while it was read, or its lock file could not be made or
    // tested); cleared by the next header read.
    bool damaged() const { return source_.damage().damaged.load(); }
    // The damage is a file that kept changing while it was read.
    bool keptChanging() const { return source_.damage().keptChanging.load(); }
    // The damage is a lock that could not be had: the lock's message,
    // naming the lock file and the system's reason; empty otherwise.
    string_ext<char> readLockFailure() const { return source_.damage().lockFailure(); }

    // Brings the file in line with the realisation file, under the
    // realisation file's lock and the design file's lock. A design whose
    // framework, counts and phase fit has only the changed segments'
    // entries, their containing records (once per combination), the
    // envelopes and the air flag rewritten in place; anything else writes
    // the file whole under a temporary name and renames it over the old one.
    // extraSpectrum goes to every response design (may be null); the int is
    // not used. The design then describes the file on disk. A design on disk
    // that already holds what the realisation asks for (every segment's
    // steps, combination, revision and gain, and the air flag) is not
    // written, so that one on a read-only medium serves. True only when the
    // design on disk is the one the realisation asks for; false on every
    // other path: no realisation or one that cannot be read, a design that
    // would be its own realisation, a lock that could not be had, a design
    // that cannot be opened, read or written. writeFailure then says what
    // happened, naming the file and the system's reason; the old design
    // stays whole, or the message says that it was left incomplete.
    bool synchronise(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum, int,
                     bool minimumPhase);
    // Why the last synchronise did not leave the asked-for design on disk,
    // in the user's words; empty when it did.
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
    bool readContainingRecord(int step, bool& force, bool waitForLock = false);
    // Reads filter count x 4 response records from the file's position into
    // the table, in table order; false at the first missing entry or failed
    // record (entries before it keep their new responses).
    bool readImpulseResponses(OsiStructuredFile* file);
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
    // update thread the record is read here, waiting for the file's lock;
    // with it the update thread's tables are taken (QMsDesignUpdater::
    // trackFilters: never a wait, a read or an allocation without wait).
    void trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser, bool air,
                      bool roomEQ, bool& changed, bool wait);
    // Without the update thread: every step from first to last lies in the
    // segment in hand, so that trackFilters loads nothing for them unless
    // its changed flag is set.
    bool segmentHolds(int first, int last) const;
    // Loads the responses in the table into the stages on the caller's
    // thread, without reading the file.
    void initialiseFilters(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                           bool roomEQ) const;
    // Starts the update thread unless it runs; false when it cannot start.
    bool openRealTime();
    // Stops the update thread and waits for its end; nothing without one.
    void closeRealTime();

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
    using Entry = QMsDesignReader::Entry;
    using Cache = QMsDesignReader::Segment;
    using Table = QMsDesignReader::Table;
    // What a patch in place did: wrote the design (Done), wrote nothing and
    // cannot (Failed: writeFailure_ says why), or leaves the design to be
    // written whole (Rewrite).
    enum class Patch { Done, Failed, Rewrite };
    // How a fitting design stands to the realisation.
    enum class Compare { Current, Patch, Rewrite, Failed };

    // Reads and checks the header of an open file into header; adopt then
    // takes it (plan, counts, envelopes, positions).
    bool readHeader(OsiStructuredFile& file, Header& header, bool runningThread) const;
    // Reads the header of the file at path into header under the file's
    // lock, waiting for it or trying once (Busy when it is held).
    // A lock that could not be had leaves its message in lockFailure, when
    // given. A file that reads incomplete or cut short is read again while
    // it moves: waiting, until it stood still; trying once with a pending
    // switch, Unsettled until then (the switch keeps the wait).
    ReadResult loadHeader(const string_ext<char>& path, bool waitForLock, Header& header,
                          string_ext<char>* lockFailure = nullptr, PreparedSwitch* pending = nullptr) const;
    // Every table entry of the header's file names a containing record
    // behind the table that is there whole (the file stands after the table).
    bool recordsReadable(OsiStructuredFile& file, const Header& header) const;
    void adopt(Header& header);
    // The header's counts, flags and positions.
    void adoptValues(const Header& header);
    // Takes the header of another file of the same layout without
    // allocating or releasing: the old framework and envelopes go into it.
    void adoptSwitch(Header& header);
    // The header fits this design for a switch.
    bool fitsSwitch(const Header& header) const;
    // The reader of the file the header's values describe.
    QMsDesignReader reader() const;
    // synchronise once the realisation is locked and open: a patch where
    // the design fits, else a whole rewrite.
    bool bringInLine(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                     QMaFilterRealisationAccessor& accessor, std::vector<double>& values,
                     const QMsProcessInfo& plan, bool minimumPhase);
    // Reads every segment of the realisation into wanted (and whether any
    // has air) and compares them with the design's table on disk: Current
    // when nothing differs, Patch when only revisions, gains or air do,
    // Rewrite when a segment moved or the design cannot be read as a
    // reader reads it; Failed when the realisation cannot be read.
    Compare compare(QMaFilterRealisationAccessor& accessor, std::vector<Entry>& wanted, bool& air);
    Patch patch(const QMaSpectrumRecord* extraSpectrum, QMaFilterRealisationAccessor& accessor,
                std::vector<double>& values, const QMsProcessInfo& plan, const std::vector<Entry>& wanted,
                bool air);
    // The writes of a patch, on the design open for update whose entries
    // were checked: the changed combinations' records and entries, the
    // envelopes and the air flag, under the incomplete mark.
    Patch patchInPlace(OsiStructuredFile& design, const std::vector<Entry>& entries,
                       const std::set<int64_t>& recordStarts, const QMaSpectrumRecord* extraSpectrum,
                       QMaFilterRealisationAccessor& accessor, std::vector<double>& values,
                       const QMsProcessInfo& plan, bool air);
    bool rewrite(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                 QMaFilterRealisationAccessor& accessor, std::vector<double>& values, bool minimumPhase);
    // Forgets the cached segment and starts a new generation: the file the
    // header describes changed (the update thread is woken to read the
    // segment that plays again). Its reader is the given one, taken without
    // allocating (what was there goes into it), or one made of the header's
    // values.
    void forgetCache(QMsDesignReader* next = nullptr);

    string_ext<char> path_;
    string_ext<char> lockFailure_;
    string_ext<char> writeFailure_;
    // The last synchronise left the design on disk marked incomplete.
    bool leftIncomplete_ = false;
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
    Table table_;
    std::vector<QMsCompressionContext*> envelopes_;         // owned references
    Cache cache_;

    // The source's lock keeps a re-read of the header, a synchronisation, a
    // read on the owner's thread and the update thread's copy of the reader
    // apart; the audio side of a running player never takes it. It outlives
    // the updater, which reads the file through it.
    QMsDesignSource source_;
    std::unique_ptr<QMsDesignUpdater> updater_;   // while the update thread runs
    std::atomic<bool> realTime_{false};
};
