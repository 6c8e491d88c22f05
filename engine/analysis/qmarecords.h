// The spectral data of the analysis classes: the reference-counted base that
// ties every spectral object to its analysis framework, one spectrum (a
// level in dB per analysis band, then peak and RMS level, and its loudness
// level), and one value per time step. Arrays of records or series hold one
// element per spectrum of a framework (index = spectrum index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "corefcount.h"
#include "qmaframework.h"

class OsiCubicSplineInterpolator;
class OsiFileStream;
class OsiStructuredFile;
class QMaSpectrumRecord;
class QMaTimeSeries;

// An owned array of references to records, one per spectrum of the framework
// it was created for. It keeps its own element count, so that releasing it or
// reading from it never depends on a framework that may have changed since.
// Filled by QMaCommonFramework::createBuffers; releases its references when
// destroyed or replaced.
template <class Record>
class QMaRecordArray {
public:
    QMaRecordArray() = default;
    QMaRecordArray(const QMaRecordArray&) = delete;
    QMaRecordArray& operator=(const QMaRecordArray&) = delete;
    QMaRecordArray(QMaRecordArray&& other) noexcept
        : items_(std::move(other.items_)), count_(std::exchange(other.count_, 0))
    {
    }
    QMaRecordArray& operator=(QMaRecordArray&& other) noexcept
    {
        if (this != &other) {
            release();
            items_ = std::move(other.items_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~QMaRecordArray() { release(); }

    int32_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The record at a spectrum index; null outside 0 .. count - 1.
    Record* operator[](int index) const
    {
        return index >= 0 && index < count_ ? items_[index] : nullptr;
    }

    // Drops every reference and leaves the array empty.
    void release()
    {
        for (int32_t i = 0; i < count_; ++i) {
            if (items_[i])
                items_[i]->removeReference();
        }
        items_.reset();
        count_ = 0;
    }

private:
    friend class QMaCommonFramework;

    std::unique_ptr<Record*[]> items_;
    int32_t count_ = 0;
};

using QMaSpectrumRecordArray = QMaRecordArray<QMaSpectrumRecord>;
using QMaTimeSeriesArray = QMaRecordArray<QMaTimeSeries>;

// Base of every spectral class: holds a counted reference to the analysis
// framework that fixes the record layout (may be null).
class QMaCommonFramework : public OsiReferenceCount {
public:
    // A time step takes part in an average when one of its spectra has an RMS
    // level above the analysis's maximum level plus this (dB).
    static constexpr double IncludeThreshold = -65.0;

    QMaCommonFramework() = default;
    explicit QMaCommonFramework(QMaAnalysisFramework* framework);
    QMaCommonFramework(const QMaCommonFramework& other);
    QMaCommonFramework& operator=(const QMaCommonFramework&) = delete;
    ~QMaCommonFramework() override;

    QMaAnalysisFramework* analysisFramework() const { return framework_; }
    // Takes a reference on the new framework, then releases the old one.
    void analysisFramework(QMaAnalysisFramework* framework);

    // Releases the records the array holds, then fills it with one record per
    // spectrum of the given framework: a copy of the source's record at the
    // same index where the source has one, else a new record at `level` (dB).
    // A framework without spectra leaves the array empty.
    void createBuffers(QMaAnalysisFramework* framework, QMaSpectrumRecordArray& records,
                       const QMaSpectrumRecordArray* source, double level) const;
    void destroyBuffers(QMaSpectrumRecordArray& records) const;
    // The same for time series, one per spectrum of the held framework: copies
    // of the source's series, or new empty series.
    void createBuffers(QMaTimeSeriesArray& series, const QMaTimeSeriesArray* source) const;
    void destroyBuffers(QMaTimeSeriesArray& series) const;

    // The element of the named spectrum (see QMaAnalysisFramework::
    // spectrumIndex); null without framework or for an unknown name.
    QMaSpectrumRecord* spectrumRecord(const QMaSpectrumRecordArray& records, const char* name,
                                      bool fallback) const;
    QMaTimeSeries* timeSeriesRecord(const QMaTimeSeriesArray& series, const char* name,
                                    bool fallback) const;
    // The record of the mid spectrum paired with a side spectrum; null when
    // there is none.
    QMaSpectrumRecord* midSpectrumRecord(const QMaSpectrumRecordArray& records,
                                         int sideSpectrumIndex) const;

    // Both frameworks exist and lay out records identically: the framework
    // equality of the analysis classes.
    bool isCompatible(const QMaCommonFramework* other) const;
    // Records can be carried over by resampling their band levels.
    bool isConvertible(const QMaCommonFramework* other) const;
    // The two analyses can be played against each other.
    bool isPlayerCompatible(const QMaCommonFramework* other) const;

protected:
    // Whether both objects hold frameworks that agree in every field that
    // isCompatible compares.
    static bool sameLayout(const QMaAnalysisFramework* a, const QMaAnalysisFramework* b);

private:
    QMaAnalysisFramework* framework_ = nullptr;
};

// One spectrum: numberOfBands band levels (dB), then the peak level and the
// RMS level (dB), and its Zwicker loudness level (dB). Sized once from its
// framework and never resized; a framework change means new records.
class QMaSpectrumRecord : public QMaCommonFramework {
public:
    // Every value of the level array at `level` (dB); 2 values (peak and RMS)
    // without framework.
    QMaSpectrumRecord(QMaAnalysisFramework* framework, double level);
    QMaSpectrumRecord(const QMaSpectrumRecord& other);
    QMaSpectrumRecord& operator=(const QMaSpectrumRecord&) = delete;
    ~QMaSpectrumRecord() override;

    // Copies the level array of a record laid out identically; otherwise
    // nothing. The loudness is not copied.
    void copy(const QMaSpectrumRecord* other);
    // Every value, peak and RMS included, := level (dB).
    void reset(double level);
    // Centre frequency (Hz) and level (dB) of a band; false outside the bands.
    bool band_dB(int band, double& centre, double& level) const;
    bool bandMagnitude_dB(int band, double level);
    bool peakAndRmsLevel_dB(double peak, double rms);

    // Loudness level (dB) of this record's band levels plus the added
    // record's (none when null); see QMaAnalysisFramework::zwickerLoudness.
    // 0.0 without framework, and when this record or the added one is not
    // laid out for the framework's current band count.
    double zwickerLoudness(const QMaSpectrumRecord* added, double offset, double lowFrequency,
                           double highFrequency, bool normalised) const;
    // ZwickerLoudness := the loudness level of the levels plus the added ones.
    void updateZwickerLoudness(const QMaSpectrumRecord* added);
    // Brackets a batch of level changes: the loudness is recomputed once, when
    // the outermost bracket closes.
    void beginUpdate();
    void endUpdate(const QMaSpectrumRecord* added);
    int updateCount() const { return updateCount_; }

    // A natural cubic spline of the band levels (plus the added record's),
    // smoothed by a moving average over `width` bands, against the natural
    // logarithm of the band centres (Hz). Null when it cannot be built (fewer
    // than 3 bands, or an added record of another layout).
    std::unique_ptr<OsiCubicSplineInterpolator> createSpline(int width,
                                                             const QMaSpectrumRecord* added) const;
    // Point callback of createSpline; record is the record being splined.
    // Answers true (stop) for an index outside the bands.
    static bool splineInitialiser(int index, double& x, double& y, void* record);
    static void initBuffer(double* array, double value, int count);

    // Record body: ZwickerLoudness, then the level array (doubles). read takes
    // as many values as this record holds and changes nothing when the body
    // is cut short.
    bool write(OsiStructuredFile& file) const;
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& stream, int& indent, const char* name) const;

    // numberOfBands + 2 values: band levels, peak level, RMS level (dB).
    const double* levels() const { return levels_.get(); }
    double* levels() { return levels_.get(); }
    int32_t numberOfLevels() const { return levelCount_; }
    int32_t numberOfBands() const { return levelCount_ - 2; }

    // Loudness level (dB) of the band levels, with a filter record's levels
    // added where the owner computes it so.
    double ZwickerLoudness = 0.0;

private:
    // Whether the record and the added one (when given) match the band count
    // of the framework.
    bool fitsFramework(const QMaSpectrumRecord* added) const;

    std::unique_ptr<double[]> levels_;
    int32_t levelCount_ = 2;
    // Left by createSpline for its point callback.
    mutable int splineWidth_ = 0;
    mutable const QMaSpectrumRecord* splineAdded_ = nullptr;
    int updateCount_ = 0;
};

// One entry of a time series, stored and held as 16 bytes: the value, the
// time step it belongs to, and 4 bytes of padding that are always zero so
// that equal series give equal files.
struct QMaTimeSeriesEntry {
    double value = 0.0;
    int32_t timeStep = 0;
    int32_t padding = 0;
};
static_assert(sizeof(QMaTimeSeriesEntry) == 16);
static_assert(offsetof(QMaTimeSeriesEntry, value) == 0);
static_assert(offsetof(QMaTimeSeriesEntry, timeStep) == 8);
static_assert(offsetof(QMaTimeSeriesEntry, padding) == 12);

// One value per time step, each tagged with its time step (for example the
// level in dB of one spectrum over the time steps of a selection).
class QMaTimeSeries : public QMaCommonFramework {
public:
    // No entries; largest value -200, smallest 0.
    explicit QMaTimeSeries(QMaAnalysisFramework* framework);
    QMaTimeSeries(const QMaTimeSeries& other);
    QMaTimeSeries& operator=(const QMaTimeSeries&) = delete;
    ~QMaTimeSeries() override;

    // Re-creates the entries: count entries of value 0 at time step =
    // position, limits 0; none for a count below 1. False, nothing changed,
    // when the series already has that many, or when the entries cannot be
    // allocated (the series is then empty).
    bool numberOfTimeSteps(int count);
    int32_t numberOfTimeSteps() const { return count_; }
    // Copies entries and limits of a series of the same layout and length.
    void copy(const QMaTimeSeries* other);
    // Every entry := {value, its position}; limits := value.
    void reset(double value);
    // Entry at position := {value, timeStep}, widening the limits. False,
    // nothing changed, for a position outside 0 .. count - 1.
    bool timeSeries(double value, int timeStep, int position);
    // Power mean of the values in dB; -200 when it is at most 1e-15; 0.0
    // without entries.
    double average() const;
    // Largest and smallest value over the entries; untouched without entries.
    void findLimits(double& largest, double& smallest) const;

    // Body: the count (long), then the entries as raw 16-byte blocks. write is
    // false for a series without entries (it writes the count 0). read
    // refuses, with the series unchanged, a negative count, a count whose
    // entries the file cannot hold, and a short read.
    bool write(OsiStructuredFile& file) const;
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& stream, int& indent, const char* name) const;

    const QMaTimeSeriesEntry* entries() const { return entries_.get(); }
    double largestValue() const { return largest_; }
    double smallestValue() const { return smallest_; }

private:
    std::unique_ptr<QMaTimeSeriesEntry[]> entries_;
    int32_t count_ = 0;
    double largest_ = -200.0;
    double smallest_ = 0.0;
};
