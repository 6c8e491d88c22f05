// The filter plan spectrum file (".qmfs"): the working store of a filter
// plan. Per plan segment it keeps the average and peak spectra (dB) of the
// segment's time steps and the segment's realised filter (dB per band and per
// time step) with its gain (dB), air and a revision; only the process that
// edits the analysis uses it, without a lock. Also what the realisation file,
// made from it, shares with it: how a record file takes a new framework when
// rewritten, and the reader's current segment record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "costring.h"
#include "costructuredfile.h"
#include "qmafilterplan.h"
#include "qmarecords.h"

class OsiFileStream;
class QMaAverageSpectrum;
class QMaSpectrumByTimeStep;
class QMaSubAnalysis;

// The framework that a file of segment records (the plan spectrum file, the
// realisation file) is rewritten for: the file's own while it lays out
// records as the source's does, else a copy of the source's, which the file
// takes over (adopt) only once the new content has replaced the old; a copy
// not taken over is dropped.
class QMaRewriteFramework {
public:
    QMaRewriteFramework(const QMaCommonFramework& file, const QMaCommonFramework* source);
    QMaRewriteFramework(const QMaRewriteFramework&) = delete;
    QMaRewriteFramework& operator=(const QMaRewriteFramework&) = delete;
    ~QMaRewriteFramework();

    QMaAnalysisFramework* framework() const { return framework_; }
    // The source lays out records otherwise: the old file's do not fit.
    bool changed() const { return copy_ != nullptr; }
    // The file takes the copy, if there is one.
    void adopt(QMaCommonFramework& file);

private:
    QMaAnalysisFramework* framework_ = nullptr;
    QMaAnalysisFramework* copy_ = nullptr;
};

// Owns the file's name and header. File "QMaFilterPlanSpectrumFile"
// version 2: outer gain (double), NumberOfTimeSteps, NumberOfCombinationIds
// (longs), the segment count (unsigned long), the segment records by
// BeginTime, the framework record, a table of one record offset (long long)
// per segment index, then one record per segment by BeginTime: changes,
// revision, combination id (longs), gain, air (doubles), the filter, average
// and peak (average-spectrum records), BeginTime, EndTime (longs).
class QMaFilterPlanSpectrumFile : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = "QMaFilterPlanSpectrumFile";
    static constexpr int ClassVersion = 2;
    using Segments = QMaFilterPlan::Segments;
    using QMaCommonFramework::isCompatible;

    // Without a root document: a default framework and no name. Otherwise a
    // copy of the root's framework and the ".qmfs" name of the document's
    // source in its working folder; an existing file's header is read.
    explicit QMaFilterPlanSpectrumFile(QMaSubAnalysis* root);
    // Name, segments, outer gain, NumberOfTimeSteps and a framework copy; then
    // the header is read from the name.
    QMaFilterPlanSpectrumFile(const QMaFilterPlanSpectrumFile& other);
    QMaFilterPlanSpectrumFile& operator=(const QMaFilterPlanSpectrumFile&) = delete;
    ~QMaFilterPlanSpectrumFile() override;

    // Reads the header of the file at path (the name is not changed). False,
    // nothing changed, for a missing, incomplete or foreign file, a short
    // header, and segment counts or segments that do not describe a plan.
    bool read(const char* path);
    // Rewrites the file for the given segments: records whose segment kept
    // its bounds and combination (with framework and combination count
    // unchanged) are copied with their filters and revisions, the others are
    // computed from the first pass. The new file is written whole under a
    // temporary name and renamed over the old one only when every write
    // succeeded; a failure leaves the old file and the header that describes
    // it. False for null spectra and for a failed write.
    bool update(const QMaSpectrumByTimeStep* spectra, const Segments& segments,
                int numberOfCombinationIds);
    // Sets the outer gain (dB) and patches it into the file; false, the held
    // value unchanged, when the file cannot be opened or written.
    bool updateOuterGain(double gain);
    // The held segments agree pairwise (ascending) in BeginTime and EndTime
    // with the given ones, and there are as many.
    bool isCompatible(const Segments& segments) const;
    int numberOfIndices() const { return int(segments_.size()); }
    // A handle on the file at the table, open for reading and update, or
    // for reading only when the file may not be written; null when the file
    // cannot be opened.
    std::unique_ptr<OsiStructuredFile> createReadHandle() const;

    // The file belongs beside the filter file being written: it is copied to
    // the name derived from that file's path (in folder when given) and,
    // unless keepName, that name is adopted. Writes nothing into the file;
    // true.
    bool write(OsiStructuredFile& file, bool keepName, const char* folder) const;
    // Reads the header of the ".qmfs" beside the filter file being read;
    // unless keepName that name is adopted (also when the read fails).
    bool read(OsiStructuredFile& file, bool keepName, const char* folder);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    // Forgets the name (the file on disk stays).
    void clearName() { fileName_.clear(); }

    const string_ext<char>& fileName() const { return fileName_; }
    double outerGain() const { return outerGain_; }      // dB
    int32_t numberOfTimeSteps() const { return numberOfTimeSteps_; }
    int32_t numberOfCombinationIds() const { return numberOfCombinationIds_; }
    const Segments& segments() const { return segments_; }
    int64_t tablePosition() const { return tablePosition_; }

private:
    // Copies record `index` of the old file (read through from) to out when
    // it is whole and belongs to segment; false, nothing written, otherwise.
    // A copy that breaks off after writing began sets failed: the new file
    // is then incomplete and must be discarded.
    bool copyRecord(OsiStructuredFile& from, int index, const QMaFilterPlanSegment& segment,
                    OsiStructuredFile& out, bool& failed) const;
    // The ".qmfs" name that belongs beside the document file being written
    // or read through `file`.
    string_ext<char> targetName(const OsiStructuredFile& file, const char* folder) const;

    // A const write adopts the name of the copy it made.
    mutable string_ext<char> fileName_;
    double outerGain_ = 0.0;
    int32_t numberOfTimeSteps_ = 0;
    int32_t numberOfCombinationIds_ = 0;
    Segments segments_;
    int64_t tablePosition_ = -1;
};

// What the readers of the plan spectrum file and of the realisation file
// share: a handle of the reader's own, positioned at the file's table while
// open, and the segment record last read: its filter curve (dB), gain (dB)
// and air, time steps, revision and combination id.
class QMaSegmentRecordAccessor : public QMaCommonFramework {
public:
    QMaSegmentRecordAccessor(const QMaSegmentRecordAccessor&) = delete;
    QMaSegmentRecordAccessor& operator=(const QMaSegmentRecordAccessor&) = delete;
    ~QMaSegmentRecordAccessor() override;

    // Drops the handle; the position of the current record is forgotten.
    void close();

    bool isOpen() const { return handle_ != nullptr; }
    QMaAverageSpectrum* filter() const { return filter_; }   // dB
    int32_t beginTime() const { return beginTime_; }
    int32_t endTime() const { return endTime_; }
    double gain() const { return gain_; }                    // dB
    double air() const { return air_; }
    int32_t revision() const { return revision_; }
    int32_t combinationId() const { return combinationId_; }
    int32_t currentIndex() const { return currentIndex_; }
    int64_t recordOffset() const { return recordOffset_; }

protected:
    QMaSegmentRecordAccessor() = default;
    // Drops the filter, the handle and the framework and clears the record.
    void releaseRecord();

    QMaAverageSpectrum* filter_ = nullptr;
    // Filled by reads, which may be const: the current record.
    mutable int32_t beginTime_ = 0;
    mutable int32_t endTime_ = 0;
    mutable double gain_ = 0.0;
    mutable double air_ = 0.0;
    mutable int32_t revision_ = 0;
    mutable int32_t combinationId_ = 0;
    std::unique_ptr<OsiStructuredFile> handle_;
    int64_t tablePosition_ = 0;
    mutable int64_t recordOffset_ = 0;
    mutable int32_t currentIndex_ = 0;
};

// Reads and updates single records of a plan spectrum file through a handle
// of its own. The filtered-spectrum calculation reads a record, edits the
// filter in place and writes it back with filterUpdateEnd.
class QMaFilterPlanSpectrumAccessor : public QMaSegmentRecordAccessor {
public:
    QMaFilterPlanSpectrumAccessor();
    explicit QMaFilterPlanSpectrumAccessor(const QMaFilterPlanSpectrumFile* file);
    QMaFilterPlanSpectrumAccessor(const QMaFilterPlanSpectrumAccessor& other);
    QMaFilterPlanSpectrumAccessor& operator=(const QMaFilterPlanSpectrumAccessor&) = delete;
    ~QMaFilterPlanSpectrumAccessor() override;

    // Takes references on the file and its framework, builds the three
    // spectra and opens a handle.
    void initialise(const QMaFilterPlanSpectrumFile* file);
    void open();
    // Reads record i (segment Index i). False without a handle or spectra,
    // for i outside 0 .. numberOfIndices - 1, for a table entry that points
    // outside the file and for a read error.
    bool index(int i);
    // Reads only the head of record i: changes, revision and combination id;
    // the curves, gain, air and times keep what the last read left. Nothing
    // is written back until the next full read.
    bool indexHead(int i);
    // Writes the current record's first six fields back in place with
    // revision + 1. Nothing without a readable record, and nothing when the
    // filter (edited in place) no longer has the record's size (other series
    // lengths).
    void filterUpdateEnd(double gain, double air, QMaFilterPlanChanged changes);
    void release();

    const QMaFilterPlanSpectrumFile* file() const { return file_; }
    QMaAverageSpectrum* peak() const { return peak_; }        // dB
    QMaAverageSpectrum* average() const { return average_; }  // dB
    int32_t changes() const { return changes_; }

private:
    // Positions the handle at record i; false (and no write-back) when the
    // record is out of range or its table entry points outside the file.
    bool seekRecord(int i, int64_t& offset);

    const QMaFilterPlanSpectrumFile* file_ = nullptr;
    QMaAverageSpectrum* peak_ = nullptr;
    QMaAverageSpectrum* average_ = nullptr;
    int32_t changes_ = 0;
    // Series lengths of the filter as read: a write-back must keep the
    // record's size.
    std::vector<int32_t> filterLengths_;
};
