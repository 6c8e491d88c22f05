// The second analysis pass: the time-ordered records of the first pass
// sorted, per spectrum and per value of a spectrum record (each band level,
// the peak level, the RMS level), from the loudest time step down, and stored
// as the block "QMaTimeStepBySpectrum" of the analysis file; and the reader
// that fetches one rank of a spectrum at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "costructuredfile.h"
#include "costring.h"
#include "qmapass1.h"
#include "qmarecords.h"

class QMaAnalysisFile;

// One sorted entry: a level (dB) and the time step it belongs to, stored as a
// raw block of 16 bytes with 4 bytes of zero padding; the same layout as a
// time-series entry.
using QMaValueAndTime = QMaTimeSeriesEntry;

// Runs the second pass (beginAnalysis, moreAnalysis, endAnalysis) over the
// pass file of the first pass, and afterwards describes the stored block.
//
// Block "QMaTimeStepBySpectrum" version 1: the number of time steps T (long),
// then for each spectrum s, each rank r = 0 .. T - 1 (0 the largest) and each
// value v = 0 .. numberOfBands + 1 the entry of rank r of value v. Rank r of
// spectrum s lies at the data position + (T x s + r) x the rank size. Equal
// values are written latest time step first.
//
// Phases of one spectrum: 0 begin, 1 sort one time step per call (T calls),
// 2 write one rank per call (T calls); 3 idle or done. Memory holds one
// spectrum's entries: T x (numberOfBands + 2) of 16 bytes.
class QMaTimeStepBySpectrum : public QMaAnalysisPass {
public:
    static constexpr const char* ClassName = "QMaTimeStepBySpectrum";
    static constexpr int ClassVersion = 1;

    enum Phase : int32_t {
        BeginSpectrum = 0,
        Sort = 1,
        Write = 2,
        Done = 3,
    };

    // No maps, no reader; counts and positions 0; phase Done; not analysing.
    // Either argument may be null; the document owns the pass and is not
    // counted.
    QMaTimeStepBySpectrum(QMaAnalysisFramework* framework, QMaAnalysisFile* document);
    // Shares the other's framework and copies its number of time steps.
    QMaTimeStepBySpectrum(const QMaTimeStepBySpectrum& other, QMaAnalysisFile* document);
    QMaTimeStepBySpectrum& operator=(const QMaTimeStepBySpectrum&) = delete;
    ~QMaTimeStepBySpectrum() override;

    // count empty sort maps (one per value of a spectrum record); false, and
    // none, for a count below 1.
    bool createSortMaps(int count);
    void destroySortMaps();

    // Starts the pass on the first pass's completed pass file (open for
    // reading, at its block). False, not analysing and nothing written, when
    // the pass file is not open, its block cannot be read or holds no time
    // step, or the block cannot be begun in the analysis file.
    bool beginAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile& passFile);
    // One time step sorted or one rank written; true while work remains. The
    // pass file is read through the accessor that beginAnalysis made.
    bool moreAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile& passFile,
                      QMaAnalysisFileStatus& status);
    // Ends the block when one was begun and drops the working objects.
    void endAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile& passFile);

    // Reads the block header of a finished analysis at the file's position
    // and remembers the file for read handles. False for another record, a
    // read error, and a time-step count that is negative or whose entries the
    // block cannot hold.
    bool read(OsiStructuredFile& analysisFile);

    int32_t numberOfSortMaps() const { return int32_t(sortMaps_.size()); }
    int32_t phase() const { return phase_; }
    int32_t currentSpectrum() const { return currentSpectrum_; }
    bool analysing() const { return analysing_; }
    // The pass file could not be read (the pass then stopped short);
    // readError() is the system's error number, 0 when it is not known.
    bool readFailed() const { return readFailed_; }
    int readError() const { return readError_; }

private:
    void sortTimeStep(QMaAnalysisFileStatus& status);
    void writeRank(OsiStructuredFile& analysisFile);
    void releaseReader();

    // Describes the pass file's block during the pass.
    QMaSpectrumByTimeStep* reader_ = nullptr;
    QMaSpectrumByTimeStepAccessor accessor_;
    // One per value of a spectrum record: the entries of every time step,
    // ascending by value once sorted; a stable sort keeps equal values in
    // time order.
    std::vector<std::vector<QMaValueAndTime>> sortMaps_;
    // One rank gathered across the maps for a single write.
    std::vector<QMaValueAndTime> rank_;
    int32_t phase_ = Done;
    int32_t currentSpectrum_ = 0;
    // Time step being sorted or rank being written.
    int32_t current_ = 0;
    int64_t blockPosition_ = -1;
    bool analysing_ = false;
    bool readFailed_ = false;
    int readError_ = 0;
};

// Reads one rank of one spectrum of a stored second-pass block: the
// numberOfBands + 2 entries of that rank, one per value of a spectrum record.
class QMaTimeStepBySpectrumAccessor : public QMaCommonFramework {
public:
    QMaTimeStepBySpectrumAccessor();
    QMaTimeStepBySpectrumAccessor(const QMaTimeStepBySpectrum* pass, OsiStructuredFile* handle);
    // Attached to the other's pass through a handle of its own.
    QMaTimeStepBySpectrumAccessor(const QMaTimeStepBySpectrumAccessor& other);
    QMaTimeStepBySpectrumAccessor& operator=(const QMaTimeStepBySpectrumAccessor&) = delete;
    ~QMaTimeStepBySpectrumAccessor() override;

    // Attaches the accessor to a pass (an attached one is released first):
    // a counted reference, its framework, a buffer of numberOfBands + 2
    // entries, the given handle (not owned) or one of the pass's own (owned);
    // spectrum 0, rank 0. A null pass leaves it empty.
    void initialise(const QMaTimeStepBySpectrum* pass, OsiStructuredFile* handle);
    void release();

    // Selects the spectrum whose ranks `record` reads; another spectrum than
    // the current one reads the current rank again for it. False, nothing
    // changed, for an index outside the framework's spectra.
    bool selectSpectrum(int index);
    // Loads one rank of the selected spectrum into the entries. False without
    // handle or buffer, for a rank outside 0 .. T - 1, and for a read error
    // (the entries then hold whatever arrived). The first successful read
    // measures the rank size.
    bool record(int rank) const;

    const QMaValueAndTime* entries() const { return entries_.data(); }
    int32_t numberOfEntries() const { return int32_t(entries_.size()); }
    int32_t spectrumIndex() const { return spectrumIndex_; }
    int32_t currentRank() const { return currentRank_; }
    // Bytes of one rank in the file; 0 until measured.
    int64_t recordSize() const { return reader_.recordSize(); }
    bool hasHandle() const { return reader_.hasHandle(); }

private:
    mutable std::vector<QMaValueAndTime> entries_;
    QMaPassRecordReader<QMaTimeStepBySpectrum> reader_;
    int32_t spectrumIndex_ = 0;
    mutable int32_t currentRank_ = 0;
};
