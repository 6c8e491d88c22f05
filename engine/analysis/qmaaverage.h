// Average and peak spectra: the band spectra of many time steps of the first
// analysis pass condensed into one spectrum per spectrum of the framework
// (the mean band level in dB over the time steps that carry sound, or the
// largest band level reached), with one time series per spectrum holding the
// RMS level (average) or peak level (peak) of every time step, in dB.
#pragma once

#include <cstdint>
#include <span>

#include "qmarecords.h"
#include "qmatimeseries.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaSpectrumByTimeStep;
class QMaSpectrumByTimeStepAccessor;
class QMaTimeSelection;

// Built over a time selection or a time segment of the first pass, or
// accumulated segment by segment with a realised filter applied
// (beginAverage, accumulateAverage per segment, endAverage). Between begin
// and end the band levels hold sums (or running maxima), not a spectrum.
//
// Record "QMaAverageSpectrum" version 2: IsPeak (boolean), Count (long), the
// body of every spectrum record, then the body of every time series, both in
// spectrum index order. Version 1 lacks Count.
class QMaAverageSpectrum : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = "QMaAverageSpectrum";
    static constexpr int ClassVersion = 2;
    // A filter's gain series is smoothed over time steps, forwards and then
    // backwards, by a critically damped low-pass with this corner (Hz).
    static constexpr double FilterSmoothingFrequency = 1.5;
    static constexpr double FilterSmoothingQ = 0.5;

    // One record per spectrum with every level value at `level` (dB), empty
    // time series, Count 0.
    QMaAverageSpectrum(QMaAnalysisFramework* framework, bool isPeak, double level);
    // The average or peak over every segment of a selection, or over one
    // segment, of the first pass (see initialise).
    QMaAverageSpectrum(QMaAnalysisFramework* framework, const QMaSpectrumByTimeStep* firstPass,
                       const QMaTimeSelection* selection, bool isPeak);
    QMaAverageSpectrum(QMaAnalysisFramework* framework, const QMaSpectrumByTimeStep* firstPass,
                       const QMaTimeSegment& segment, bool isPeak);
    QMaAverageSpectrum(const QMaAverageSpectrum& other);
    QMaAverageSpectrum& operator=(const QMaAverageSpectrum&) = delete;
    ~QMaAverageSpectrum() override;

    // Takes the framework, starts flat at -200 dB with empty series, then
    // averages the time steps of every segment of the selection, in order,
    // whose loudest spectrum lies above the first pass's maximum level plus
    // IncludeThreshold; the series get one entry per selected time step
    // (the selection's TimeCount). Nothing beyond the flat start unless the
    // first pass and the selection are given and the pass is laid out like
    // the framework. Once averaged, the selection's filter curve (when it
    // has one and an owning node) gets its loudness recomputed with the
    // owner's average spectrum added, so that the curve's loudness follows
    // the audio it is applied to.
    void initialise(QMaAnalysisFramework* framework, const QMaSpectrumByTimeStep* firstPass,
                    const QMaTimeSelection* selection, bool isPeak);
    // The same over one segment, without the filter curve's loudness.
    void initialise(QMaAnalysisFramework* framework, const QMaSpectrumByTimeStep* firstPass,
                    const QMaTimeSegment& segment, bool isPeak);

    // Every level at -200 dB, every series sized to the segment's time steps,
    // both counters 0.
    void beginAverage(const QMaTimeSegment& segment, int& included, int& steps, bool isPeak);
    // Adds one segment of the first pass with the filter's band levels and
    // smoothed gain series (dB) and a gain (dB) applied. False, nothing
    // changed, without first pass; false also where accumulateSpectrumResult
    // is.
    bool accumulateAverage(const QMaSpectrumByTimeStep* firstPass, const QMaTimeSegment& segment,
                           const QMaAverageSpectrum* filter, double gain, int& included,
                           int& steps);
    void endAverage(int& included);
    // Adds the time steps of one segment read through the accessor; a step
    // is included when one spectrum's RMS level exceeds threshold (dB). The
    // gain of a step is lowered so that its peak level does not exceed 0 dB.
    // False when the accessor's records or the filter are laid out otherwise
    // than this average (nothing changed), or when a time step cannot be read
    // (the steps before it stay accumulated).
    bool accumulateSpectrumResult(QMaSpectrumByTimeStepAccessor& accessor,
                                  const QMaTimeSegment& segment, const QMaAverageSpectrum* filter,
                                  double gain, double threshold, int& included, int& steps,
                                  bool& first);
    // Ends an accumulation of count included steps: an average's band sums
    // become means; the loudness is recomputed with the filter's record added
    // (when given). Count := count; nothing else happens for count 0.
    void finaliseSpectrumResult(int count, const QMaAverageSpectrum* filter);

    // Re-expresses the records in the band layout of another framework with
    // the same spectra, time step and sampling frequency (a spline through
    // the old band levels); otherwise nothing. The series are re-pointed to
    // the new framework; the average's own framework stays.
    void convert(QMaAnalysisFramework* framework);
    // With a null name: becomes a copy of the other's records, series and
    // IsPeak. With a name: only that spectrum's levels and series, between
    // equal layouts.
    void copyAttributes(const QMaAverageSpectrum* other, const char* spectrumName);
    // Every (or the named) spectrum: every level := level (dB); its series
    // re-sized to numberOfTimeSteps when that is above 0, then every entry
    // := {seriesValue, its position}.
    void reset(double level, double seriesValue, const char* spectrumName, int numberOfTimeSteps);
    void clearTimeSeries();
    // Copies every series of an average of the same layout.
    void copyTimeSeries(const QMaAverageSpectrum* other);
    // Gain (dB) that brings this average's "mid" spectrum to the loudness of
    // the other's: the difference of the series' power means plus that of the
    // normalised loudness levels between lowFrequency and highFrequency (Hz;
    // equal values: no limit). 0.0 when either lacks a "mid" spectrum.
    double loudnessMatchGain(const QMaAverageSpectrum* other, double lowFrequency,
                             double highFrequency) const;

    bool write(OsiStructuredFile& file) const;
    // Reads version 2 or 1 into the existing records and series. False, the
    // object unchanged, for another record, a read error, a negative Count,
    // and a record whose spectra do not end where the record ends (written
    // for another band count or number of spectra).
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& stream, int& indent, const char* name) const;

    // One record per spectrum: band levels, peak and RMS level, loudness (dB).
    QMaSpectrumRecordArray SpectrumBuffers;
    // One series per spectrum: one entry per accumulated time step (dB).
    QMaTimeSeriesArray TimeSeriesBuffers;
    bool IsPeak = false;
    // Time steps that entered the last average.
    int32_t Count = 0;

private:
    // Both initialise forms: the flat start, then the average over the
    // segments into series of length entries. True when the first pass was
    // averaged (also over no segments).
    bool averageSegments(QMaAnalysisFramework* framework, const QMaSpectrumByTimeStep* firstPass,
                         std::span<const QMaTimeSegment> segments, int length, bool isPeak);
};
