// The filter realisation file (".qmfr"): the hand-over from filter editing
// to the impulse-response design of the processing engine. Per plan segment
// it holds the realised filter curve (dB per band, and per time step), its
// gain (dB) and air, behind a table of fixed 24-byte entries carrying the
// segment's revision, time steps and combination id. Other processes read
// it under its lock file (path + ".lck").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "costring.h"
#include "costructuredfile.h"
#include "qmaplanfile.h"
#include "qmarecords.h"

class OsiFileStream;
class QMaFilterPlanSegment;

// One table entry as it lies in the file at table position + 24 x index:
// written field by field as a long long and four longs, and read by other
// processes without consulting the stream's size header.
struct QMaFilterRealisationEntry {
    int64_t RecordOffset = 0;   // file offset of the segment record
    int32_t Revision = 0;
    int32_t BeginTime = 0;      // first time step
    int32_t EndTime = 0;        // the time step after the last
    int32_t CombinationId = 0;
};
static_assert(sizeof(QMaFilterRealisationEntry) == 24);
static_assert(offsetof(QMaFilterRealisationEntry, RecordOffset) == 0);
static_assert(offsetof(QMaFilterRealisationEntry, Revision) == 8);
static_assert(offsetof(QMaFilterRealisationEntry, BeginTime) == 12);
static_assert(offsetof(QMaFilterRealisationEntry, EndTime) == 16);
static_assert(offsetof(QMaFilterRealisationEntry, CombinationId) == 20);

// Owns the path and the header and writes the file. File
// "QMaFilterRealisationFile" version 3: the framework record,
// NumberOfTimeSteps, NumberOfCombinationIds, NumberOfSegments (longs), the
// outer gain (double, dB), the entry table, then per entry the segment
// record: gain (dB), air (doubles) and the filter (average-spectrum record).
class QMaFilterRealisationFile : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = "QMaFilterRealisationFile";
    static constexpr int ClassVersion = 3;
    static constexpr int EntrySize = int(sizeof(QMaFilterRealisationEntry));
    // The lock is tried this many times, this many milliseconds apart.
    static constexpr int LockSleepMs = 20;
    static constexpr int LockTries = 32768;

    // A default framework, counts 0, outer gain 0, positions -1; then the
    // header of an existing file is read.
    explicit QMaFilterRealisationFile(const char* path);
    // Shares the framework and copies the path; nothing is read.
    QMaFilterRealisationFile(const QMaFilterRealisationFile& other);
    QMaFilterRealisationFile& operator=(const QMaFilterRealisationFile&) = delete;
    ~QMaFilterRealisationFile() override;

    // Reads the header under the lock, or without it where no lock file can
    // be made (a read-only location: see OsiReadLock). False, nothing
    // changed, when the lock is not obtained, the file is missing, incomplete or foreign, its longs
    // are not 4 bytes or its long longs not 8 (the table could not be indexed
    // by 24-byte entries), or its counts are negative or more than it holds.
    // A file read without the lock that changes while it is read is read
    // again, for a bounded time (OsiChangingFileWait); one that did not
    // change and is incomplete fails at once.
    bool read();
    // Why the last read failed, naming the file (or its lock file) and the
    // system's reason; empty after one that succeeded.
    const string_ext<char>& readFailure() const { return readFailure_; }
    // Brings the file in step with the plan spectrum file under the lock:
    // when framework and counts agree, the outer gain and the entries whose
    // revision changed are patched in place; otherwise the file is written
    // whole under a temporary name and renamed over the old one. A failure
    // leaves the previous file and the header that describes it.
    void synchronise(const QMaFilterPlanSpectrumFile* spectrumFile);
    // Patches the spectrum file's outer gain into the file under the lock;
    // nothing while the gain's position is unknown (no header read or
    // written), and the held value changes only when the write succeeded.
    void synchroniseOuterGain(const QMaFilterPlanSpectrumFile* spectrumFile);
    // A handle on the file, open for reading, at the table; null when the
    // file cannot be opened.
    std::unique_ptr<OsiStructuredFile> createReadHandle() const;
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    const string_ext<char>& fileName() const { return fileName_; }
    double outerGain() const { return outerGain_; }   // dB
    int32_t numberOfTimeSteps() const { return numberOfTimeSteps_; }
    int32_t numberOfCombinationIds() const { return numberOfCombinationIds_; }
    int32_t numberOfSegments() const { return numberOfSegments_; }
    int64_t tablePosition() const { return tablePosition_; }
    int64_t gainPosition() const { return gainPosition_; }

private:
    // The header as read, before the file takes it.
    struct Header;
    // The read of the header itself, once the file may be read.
    // False with the reason in readFailure_.
    bool readFile(Header& header);
    void adopt(const Header& header);
    // The patch of step "same shape"; false when a segment no longer
    // matches and the file must be rewritten.
    bool patch(const QMaFilterPlanSpectrumFile* spectrumFile, double outerGain, bool& failed);
    // Writes the whole file; true when it replaced the old one.
    bool rewrite(const QMaFilterPlanSpectrumFile* spectrumFile, double outerGain);

    string_ext<char> fileName_;
    string_ext<char> readFailure_;
    double outerGain_ = 0.0;
    int32_t numberOfTimeSteps_ = 0;
    int32_t numberOfCombinationIds_ = 0;
    int32_t numberOfSegments_ = 0;
    int64_t tablePosition_ = -1;
    int64_t gainPosition_ = -1;
};

// An indexed reader of a realisation file with a handle of its own. It takes
// no lock: callers that share the file with another process hold it.
class QMaFilterRealisationAccessor : public QMaSegmentRecordAccessor {
public:
    QMaFilterRealisationAccessor();
    explicit QMaFilterRealisationAccessor(const QMaFilterRealisationFile* file);
    QMaFilterRealisationAccessor(const QMaFilterRealisationAccessor& other);
    QMaFilterRealisationAccessor& operator=(const QMaFilterRealisationAccessor&) = delete;
    ~QMaFilterRealisationAccessor() override;

    void initialise(const QMaFilterRealisationFile* file);
    // Keeps the filter when the accessor's framework equals the file's;
    // otherwise rebuilds the framework copy and the filter.
    void checkAnalysisFramework();
    void open();
    // Reads entry i and its record. False, the previous entry kept, without a
    // handle or filter, for i outside 0 .. NumberOfSegments - 1 (the value
    // held in memory), when knownRevision is given and equals the entry's
    // revision, when `expected` is given and the entry's time steps or
    // combination differ from that plan segment's (a stale file), and for an
    // entry whose record lies outside the file. A stream error while reading
    // the record leaves the fields partly filled.
    bool index(int i, const int* knownRevision,
               const QMaFilterPlanSegment* expected = nullptr) const;
    void release();
    // Why the file could not be opened or the last index could not read
    // it, naming the file and the system's reason where there was one.
    string_ext<char> readFailure() const;

    const QMaFilterRealisationFile* file() const { return file_; }

private:
    const QMaFilterRealisationFile* file_ = nullptr;
    int openError_ = 0;   // errno of the handle's open that failed
};
