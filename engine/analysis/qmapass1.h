// The first analysis pass: an audio file read through the module's sound
// stream in time steps of SamplesPerTimeStep frames, each time step turned
// into one band spectrum per spectrum of the framework (band levels, peak and
// RMS level in dB, loudness level in dB), stored in time order as the block
// "QMaSpectrumByTimeStep" of the analysis file and of a temporary pass file;
// and the random-access reader of such a block. Also what both analysis
// passes share: the description of a stored block and the reading of its
// records of one size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "costructuredfile.h"
#include "costring.h"
#include "qmarecords.h"

class MdlInterleavedBuffer;
class MdlQuimerSpectrumAnalyser;
class MdlSndStream;
class MdlWindowFunction;
class QMaAnalysisFile;

// Progress of an analysis run, filled by the analysis passes and reported by
// the analysis service: a zero-terminated text, the work done and the work in
// total (frames, time steps or ranks, as the text says), and a value that
// every update sets to 0.
struct QMaAnalysisFileStatus {
    static constexpr int TextSize = 256;

    char text[TextSize] = {};
    int64_t done = 0;
    int64_t total = 0;
    int32_t reserved = 0;

    // Replaces the text, cut to fit with its terminating zero.
    void setText(const char* value);
    void progress(int64_t doneValue, int64_t totalValue)
    {
        done = doneValue;
        total = totalValue;
        reserved = 0;
    }
};
static_assert(offsetof(QMaAnalysisFileStatus, text) == 0);
static_assert(offsetof(QMaAnalysisFileStatus, done) == 256);
static_assert(offsetof(QMaAnalysisFileStatus, total) == 264);
static_assert(offsetof(QMaAnalysisFileStatus, reserved) == 272);
static_assert(sizeof(QMaAnalysisFileStatus) == 280);

// What both analysis passes describe once their block is stored in an
// analysis file: its number of time steps, the file offset of its first
// record, and the analysis file that read handles open.
class QMaAnalysisPass : public QMaCommonFramework {
public:
    // Document class and version of the analysis file that read handles open.
    static constexpr const char* AnalysisFileClassName = "QMaAnalysisFile";
    static constexpr int AnalysisFileVersion = 2;

    QMaAnalysisPass(const QMaAnalysisPass&) = delete;
    QMaAnalysisPass& operator=(const QMaAnalysisPass&) = delete;
    ~QMaAnalysisPass() override;

    // A new handle on the analysis file that the block was read from, open
    // for reading and positioned at the data position; null before a
    // successful read or when the file cannot be opened.
    std::unique_ptr<OsiStructuredFile> createReadHandle() const;

    int32_t numberOfTimeSteps() const { return numberOfTimeSteps_; }
    int64_t dataPosition() const { return dataPosition_; }
    QMaAnalysisFile* document() const { return document_; }

protected:
    // Either argument may be null; the document owns the pass and is not
    // counted.
    QMaAnalysisPass(QMaAnalysisFramework* framework, QMaAnalysisFile* document);

    // Reads the header of the block className/version at the file's
    // position: the number of time steps, then with level a double (dB), and
    // remembers the file for read handles. The records the count announces,
    // of timeStepBytes bytes per time step, must be in the block. False, the
    // count 0 and the rest untouched, for another record, a read error, and
    // a count that is negative or that the block cannot hold.
    bool readHeader(OsiStructuredFile& analysisFile, const char* className, int version,
                    int64_t timeStepBytes, double* level);

    QMaAnalysisFile* document_ = nullptr;
    int32_t numberOfTimeSteps_ = 0;
    int64_t dataPosition_ = 0;
    // The analysis file that the block was read from.
    string_ext<char> analysisFileName_;
};

// An accessor's hold on a stored pass block: a counted reference on the
// pass, a handle on the analysis file (the caller's, not owned, or one of
// its own) and the run of records of one size that begins at the block's
// data position. The size is the writer's, unknown (0) until a first whole
// record measures it.
template <class Pass>
class QMaPassRecordReader {
public:
    QMaPassRecordReader() = default;
    QMaPassRecordReader(const QMaPassRecordReader&) = delete;
    QMaPassRecordReader& operator=(const QMaPassRecordReader&) = delete;
    ~QMaPassRecordReader() { release(); }

    // Takes a reference on pass (one held is released first), and handle or
    // else one that the pass opens. False, nothing held, for a null pass.
    bool attach(const Pass* pass, OsiStructuredFile* handle)
    {
        release();
        if (!pass)
            return false;
        pass->addReference();
        pass_ = pass;
        if (handle) {
            handle_ = handle;
        } else {
            owned_ = pass->createReadHandle();
            handle_ = owned_.get();
        }
        dataPosition_ = pass->dataPosition();
        return true;
    }
    void release()
    {
        if (pass_)
            pass_->removeReference();
        pass_ = nullptr;
        handle_ = nullptr;
        owned_.reset();
        dataPosition_ = 0;
        recordSize_ = 0;
    }

    // Loads record `index` through readRecord(handle), which reads one record
    // at the stream's position and answers whether it arrived. Before the
    // size is known the first record is read to measure it, and another one
    // is then read again at its place. False without a handle and for a
    // read error (what arrived stays).
    template <class ReadRecord>
    bool read(int64_t index, ReadRecord readRecord) const
    {
        if (!handle_)
            return false;
        OsiFileStream& in = handle_->stream();
        const int64_t start = dataPosition_ + index * recordSize_;
        if (!in.seek(start))
            return false;
        bool ok = readRecord(*handle_) && !in.error();
        if (recordSize_ == 0) {
            // Only a whole record tells the size: a failed read tells nothing.
            if (!ok)
                return false;
            const int64_t size = in.tell() - start;
            if (size <= 0)
                return false;
            recordSize_ = size;
            if (index != 0)
                ok = read(index, readRecord);
        }
        return ok;
    }

    const Pass* pass() const { return pass_; }
    bool hasHandle() const { return handle_ != nullptr; }
    // Bytes of one record in the file; 0 until measured.
    int64_t recordSize() const { return recordSize_; }

private:
    const Pass* pass_ = nullptr;
    OsiStructuredFile* handle_ = nullptr;
    std::unique_ptr<OsiStructuredFile> owned_;
    int64_t dataPosition_ = 0;
    mutable int64_t recordSize_ = 0;
};

// Runs the first pass (beginAnalysis, moreAnalysis once per time step,
// endAnalysis) and afterwards describes the stored block: its number of time
// steps, its maximum level (dB) and the file offset of its first record.
//
// Block "QMaSpectrumByTimeStep" version 2: number of time steps (long),
// maximum level (double, dB; 0.0 in the pass file), then per time step and per
// spectrum in index order the loudness level (double) and the level array
// (numberOfBands + 2 doubles). The records carry no count of their own: record
// t lies at the data position + t x the record size.
class QMaSpectrumByTimeStep : public QMaAnalysisPass {
public:
    static constexpr const char* ClassName = "QMaSpectrumByTimeStep";
    static constexpr int ClassVersion = 2;
    // Document class and version of the pass file (the analysis file's path
    // with ".tmp" appended).
    static constexpr const char* SpectrumByTimeStepTmpFileName = "QMaSpectrumByTimeStepTmp";
    static constexpr int SpectrumByTimeStepTmpVersion = 0;
    // A source of at most this many seconds is read cyclically.
    static constexpr double ShortSourceSeconds = 5.0;
    // Analyser channel i reads buffer channel i.
    static constexpr int32_t ChannelMaps[8] = {0, 1, 2, 3, 4, 5, 6, 7};

    // No module objects; counts, positions and flags 0; one record per
    // spectrum of the framework at -200 dB. Either argument may be null; the
    // document is the owner of the pass and is not counted (it holds the
    // pass).
    QMaSpectrumByTimeStep(QMaAnalysisFramework* framework, QMaAnalysisFile* document);
    // Shares the other pass's framework; nothing else is copied.
    QMaSpectrumByTimeStep(const QMaSpectrumByTimeStep& other, QMaAnalysisFile* document);
    QMaSpectrumByTimeStep& operator=(const QMaSpectrumByTimeStep&) = delete;
    // Releases the module objects; an unfinished pass file is closed without
    // being completed.
    ~QMaSpectrumByTimeStep() override;

    // Starts the pass on a stream open for reading: creates the pass file
    // (the analysis file's path + ".tmp"), begins both blocks and prepares the
    // analyser, the ring buffer and the window. False, not analysing, when a
    // file or block cannot be begun, a module object cannot be created, no
    // stream is given, the stream's channels differ from the framework's, the
    // stream holds no frames, or a time step does not fit beside the analysis
    // window in the ring (more than half a window).
    bool beginAnalysis(OsiStructuredFile& analysisFile, MdlSndStream* stream,
                       QMaAnalysisFileStatus& status);
    // Analyses one time step and writes its record to both files; true while
    // time steps remain.
    bool moreAnalysis(OsiStructuredFile& analysisFile, MdlSndStream* stream,
                      QMaAnalysisFileStatus& status);
    // Patches the maximum level, ends both blocks, completes the pass file and
    // opens it for reading through passFileReader (deleting it when that
    // fails). Nothing happens unless a time step was analysed. A pass ended
    // before its last time step leaves the pass file incomplete, so that it is
    // deleted rather than read. The stream is not used.
    void endAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile& passFileReader,
                     MdlSndStream* stream);

    // Reads the block header of a finished analysis at the file's position
    // and remembers the file for read handles. False for another record, a
    // read error, and a time-step count that is negative or that the block
    // cannot hold.
    bool read(OsiStructuredFile& analysisFile);
    // Writes `frames` frames of silence into the ring from frame `position`
    // on, wrapping at the ring's end; only the first channels() samples of a
    // frame are cleared. position moves past the last frame cleared.
    void zeroFillBuffer(MdlInterleavedBuffer* buffer, int32_t& position, int32_t frames);

    // dB: the largest RMS level of any spectrum at any time step.
    double maximumLevel() const { return maximumLevel_; }
    // The time step just analysed, one record per spectrum.
    const QMaSpectrumRecordArray& spectra() const { return spectra_; }
    bool analysing() const { return analysing_; }
    bool shortSource() const { return shortSource_; }
    int32_t timeStepsDone() const { return timeStepsDone_; }
    // Frames: SamplesPerTimeStep per time step done.
    int64_t framesCounted() const { return framesCounted_; }
    // The source gave fewer frames than it announced (a read failed, or it
    // was cut short while it was read); the pass then stops. sourceError()
    // is the system's error number of the failed read, 0 for a short one.
    bool sourceFailed() const { return sourceFailed_; }
    int sourceError() const { return sourceError_; }
    // The system's error number of the pass file's failed open or first
    // failed write, 0 when none failed.
    int passFileError() const { return passFileError_ != 0 ? passFileError_ : passFile_.stream().writeError(); }

private:
    void releaseModuleObjects();
    // Reads one time step's frames from the stream into the ring at the
    // write position; a short source is read again from its start, a long
    // one is padded with silence. Answers the frames obtained from the source.
    int32_t readTimeStep(MdlSndStream* stream, int32_t frames);
    // Reads up to frames frames into the ring at position; a read that
    // brings fewer than the source announces from where it stands marks the
    // source as failed.
    int32_t readSource(MdlSndStream* stream, int32_t& position, int32_t frames);
    void analyseTimeStep(OsiStructuredFile& analysisFile);

    QMaSpectrumRecordArray spectra_;
    double maximumLevel_ = 0.0;
    OsiStructuredFile passFile_;
    MdlQuimerSpectrumAnalyser* analyser_ = nullptr;
    MdlInterleavedBuffer* buffer_ = nullptr;
    MdlWindowFunction* window_ = nullptr;
    // Frames of the ring.
    int32_t ringFrames_ = 0;
    // Linear power.
    double maximumMeanPower_ = 0.0;
    int32_t timeStepsDone_ = 0;
    int64_t framesCounted_ = 0;
    // Ring frames at which the next analysis window begins and at which the
    // next frames from the stream go.
    int32_t readPosition_ = 0;
    int32_t writePosition_ = 0;
    bool shortSource_ = false;
    bool analysing_ = false;
    bool sourceFailed_ = false;
    int sourceError_ = 0;
    int passFileError_ = 0;
    int64_t maximumLevelPosition_ = -1;
    int64_t analysisBlockPosition_ = -1;
    int64_t passBlockPosition_ = -1;
};

// Loads the spectra of any time step of a stored first-pass block: one seek
// and one read per time step. Each accessor reads through its own handle
// unless one is given, so several may read one analysis file at once.
class QMaSpectrumByTimeStepAccessor : public QMaCommonFramework {
public:
    // Empty: no pass, no handle, no spectra.
    QMaSpectrumByTimeStepAccessor();
    QMaSpectrumByTimeStepAccessor(const QMaSpectrumByTimeStep* pass, OsiStructuredFile* handle);
    // Attached to the other's pass through a handle of its own.
    QMaSpectrumByTimeStepAccessor(const QMaSpectrumByTimeStepAccessor& other);
    QMaSpectrumByTimeStepAccessor& operator=(const QMaSpectrumByTimeStepAccessor&) = delete;
    ~QMaSpectrumByTimeStepAccessor() override;

    // Attaches the accessor to a pass (an attached one is released first):
    // a counted reference to it, its framework, records at -200 dB, and the
    // given handle (not owned) or a handle of the pass's own (owned). A null
    // pass leaves it empty; without a handle every timeStep fails.
    void initialise(const QMaSpectrumByTimeStep* pass, OsiStructuredFile* handle);
    void release();

    // Loads the records of one time step into the spectra; a step below 0
    // reads time step 0, one at or beyond the count the last one. False
    // without handle or spectra, for a pass without time steps, and for a
    // read error (the spectra then hold whatever arrived). The first
    // successful read measures the record size.
    bool timeStep(int step) const;

    const QMaSpectrumByTimeStep* pass() const { return reader_.pass(); }
    const QMaSpectrumRecordArray& spectra() const { return spectra_; }
    QMaSpectrumRecord* spectrum(int index) const { return spectra_[index]; }
    bool hasHandle() const { return reader_.hasHandle(); }
    // Bytes of one time-step record in the file; 0 until measured.
    int64_t recordSize() const { return reader_.recordSize(); }
    int32_t currentTimeStep() const { return currentTimeStep_; }

private:
    // Filled by const reads: the records of the current time step.
    mutable QMaSpectrumRecordArray spectra_;
    QMaPassRecordReader<QMaSpectrumByTimeStep> reader_;
    mutable int32_t currentTimeStep_ = 0;
};
