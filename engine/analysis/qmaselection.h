// What a time selection is made of beyond its time steps: the criteria of a
// complex selection (a level line over a frequency range that a spectrum must
// reach) and the level histograms of a spectrum over the selected time steps.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

class OsiFileStream;
class OsiStructuredFile;

// A complex selection covers every time step in which spectrum SpectrumIndex
// reaches the straight line from (BeginFrequency, BeginPower) to
// (EndFrequency, EndPower) in some band between the two frequencies.
// Record "QMaSelectionCriteria" version 1: SpectrumIndex (long), then the
// four doubles in field order.
class QMaSelectionCriteria {
public:
    // The defaults are a plain selection: no spectrum, four zeros.
    QMaSelectionCriteria(int32_t spectrumIndex = -1, double beginFrequency = 0.0,
                         double endFrequency = 0.0, double beginPower = 0.0,
                         double endPower = 0.0);
    QMaSelectionCriteria(const QMaSelectionCriteria&) = default;
    QMaSelectionCriteria& operator=(const QMaSelectionCriteria&) = default;
    virtual ~QMaSelectionCriteria() = default;

    // The line's level (dB) at frequency (Hz), extended beyond its points;
    // the mean of the two powers when both frequencies are equal.
    double powerAt(double frequency) const;

    bool write(OsiStructuredFile& file) const;
    // False, fields unchanged, for another record or version (the file stays
    // at the record's start) and for a record that cannot be read whole.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    int32_t SpectrumIndex;    // in the analysis framework; -1: no criteria
    double BeginFrequency;    // Hz
    double EndFrequency;      // Hz
    double BeginPower;        // dB
    double EndPower;          // dB
};
static_assert(std::is_same_v<decltype(QMaSelectionCriteria::SpectrumIndex), int32_t>);
static_assert(std::is_same_v<decltype(QMaSelectionCriteria::BeginFrequency), double>);
static_assert(std::is_same_v<decltype(QMaSelectionCriteria::EndFrequency), double>);
static_assert(std::is_same_v<decltype(QMaSelectionCriteria::BeginPower), double>);
static_assert(std::is_same_v<decltype(QMaSelectionCriteria::EndPower), double>);

// Counts levels (dB) in bins of BinWidth_dB from MinimumLevel_dB on; levels
// below the first bin count in it, levels at or above the last bin's upper
// end in the last. normalise() turns the counts into relative frequencies.
class QMaHistogram {
public:
    static constexpr double GlobalMinimumLevel_dB = -90.0;
    static constexpr double GlobalBinWidth_dB = 1.0;
    static constexpr double GlobalMaximumLevel_dB = 0.0;
    static constexpr int32_t GlobalNumberOfBins =
        int32_t((GlobalMaximumLevel_dB - GlobalMinimumLevel_dB) / GlobalBinWidth_dB);

    // GlobalNumberOfBins empty bins from GlobalMinimumLevel_dB on.
    QMaHistogram();
    QMaHistogram(const QMaHistogram&) = delete;
    QMaHistogram& operator=(const QMaHistogram&) = delete;
    virtual ~QMaHistogram() = default;

    // ValueCount := 0; the bins keep their values, so a histogram holds a
    // clean distribution only when it was filled from new.
    void reset() { ValueCount = 0; }
    // Counts one level (dB) in its bin. A level that is not a number has no
    // bin and is not counted.
    void addValue(double level);
    // Divides every bin by ValueCount (nothing when it is 0).
    void normalise();

    const int32_t NumberOfBins;
    int32_t ValueCount = 0;               // values added since construction or reset
    const double MinimumLevel_dB;         // lower end of bin 0
    const double BinWidth_dB;
    const std::unique_ptr<double[]> Bins; // NumberOfBins counts or relative frequencies
};
