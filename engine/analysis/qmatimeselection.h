// The time selection of a sub-analysis node: which time steps the node covers
// (ordered half-open segments of time steps) and the node's filter settings:
// filter curve (dB per band), dynamic-range curve, its own share of gain (dB)
// and air, and the air, filter and compressor switches. A plain selection
// gets its segments from tree edits; a complex one derives them from
// selection criteria through the analysis's second pass.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "corefcount.h"
#include "qmafilterplan.h"
#include "qmaselection.h"
#include "qmatimeseries.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaAnalysisFile;
class QMaAnalysisFramework;
class QMaAverageSpectrum;
class QMaHistogram;
class QMaSubAnalysis;
class QMaTimeStepBySpectrumAccessor;
class QMsDynamicRangeCharacteristic;

// Gain and air are stored as the node's share: the value in force is its own
// plus those of all its ancestors; the setters take the value in force.
// Record "QMaTimeSelection" version 1: the criteria record (complex
// selections only), Air, Gain (doubles), AirOn, FilterOn, CompressorOn
// (booleans), the segment count (long), the filter curve record, the
// segments (two longs each), the dynamic-range record.
class QMaTimeSelection : public OsiReferenceCount {
public:
    static constexpr const char* ClassName = "QMaTimeSelection";
    static constexpr int ClassVersion = 1;
    // The limiter of the level statistics holds peaks at an amplitude of
    // 0.944 (dB) and recovers with exp(-1.2 pi x seconds per time step).
    static constexpr double LimiterCeiling_dB = -0.500560114038621;
    static constexpr double LimiterRecovery = 3.769911184308;

    explicit QMaTimeSelection(const QMaSubAnalysis* owner);
    QMaTimeSelection(const QMaSubAnalysis* owner, const QMaTimeSegment* segments, int count);
    QMaTimeSelection(const QMaSubAnalysis* owner, const std::vector<QMaTimeSegment>& segments);
    QMaTimeSelection(const QMaSubAnalysis* owner, const QMaSelectionCriteria& criteria,
                     QMaAnalysisFile* document);
    // Criteria and segments only; no curves, no owner, settings as new.
    QMaTimeSelection(const QMaTimeSelection& other);
    QMaTimeSelection& operator=(const QMaTimeSelection&) = delete;
    ~QMaTimeSelection() override;

    // Owner and curves: with recreate both curves are dropped; missing ones
    // become a flat filter at level (dB) and a default dynamic-range curve.
    void initialise(const QMaSubAnalysis* owner, bool recreate, bool peak, double level);
    // Segments ordered by BeginTime (stable); true when a filter curve exists.
    bool initialise(const QMaSubAnalysis* owner, const QMaTimeSegment* segments, int count);
    bool initialise(const QMaSubAnalysis* owner, const std::vector<QMaTimeSegment>& segments);
    bool initialise(const QMaSubAnalysis* owner, const QMaSelectionCriteria& criteria,
                    QMaAnalysisFile* document, bool recreate);
    // Segments := the runs of time steps in which the criteria's spectrum
    // reaches the level line; false without document, owner, second pass or
    // a valid spectrum index (then no segments).
    bool initialiseTimeSegment(const QMaSelectionCriteria& criteria, QMaAnalysisFile* document);
    // The ordered set of matching time steps, read rank by rank from the
    // loudest down until a rank has no hit.
    void findInTimeSamples(std::map<int, int>& found, QMaTimeStepBySpectrumAccessor* accessor);
    void calculateTimeStepLimits() const;

    // The single segment := [begin, end) and the owner marked AllChanged;
    // false for an empty range or a selection without exactly one segment.
    bool updateTimeSegment(int begin, int end);
    void updateTimeSegment(const QMaSelectionCriteria& criteria, QMaAnalysisFile* document);
    // The analysis now has timeSteps time steps: segments are cut to it; a
    // single segment is stretched to it when last. A selection without
    // segments answers false and stays empty.
    bool updateTimeExtent(int timeSteps, bool last);
    // Takes out every time step of other's segments.
    void exclude(const QMaTimeSelection* other);
    bool contains(int step, bool singleSegment) const;

    // The gain (dB) and air in force; true when the stored share changed.
    // Complex selections refuse both.
    bool gain(double total);
    bool air(double total);
    bool airOn(bool on);
    bool filterOn(bool on);
    bool compressorOn(bool on);
    // Adds the ancestors' Air and Gain (dB); false for a root or an owner
    // without its spectra and selection.
    bool addParentParameters(double& air, double& gain) const;
    // Resets gain and dynamics (unless keepGain), air (unless keepAir), and
    // the filter curve of one spectrum (every one for a null name) to flat or
    // to the template's; recalculates once.
    void newFilter(bool keepGain, bool keepAir, const char* spectrumName,
                   const QMaSubAnalysis* filterTemplate);
    void copyAttributes(const QMaTimeSelection* other);
    // Converts the filter curve to another framework; always false.
    bool convert(QMaAnalysisFramework* framework);
    // Adds the start and stop of every segment for the owner's filter.
    void updateFilterPlan(QMaFilterPlan* plan);
    // Fills the node's filtered spectra and rewrites the realised filters of
    // the plan segments the selection covers (see qmafiltered.h).
    void calculateFilteredSpectrums(const QMaFilterPlan* plan, QMaFilterPlanChanged changes,
                                    QMaAverageSpectrum* average, QMaAverageSpectrum* peak) const;

    // Power-average level (dB) of a spectrum over the selection after a peak
    // limiter, without and with the node's filters; threshold (dB) raises the
    // inclusion threshold.
    void calculateAverageLevels(double& level, double& filteredLevel, double threshold,
                                const char* spectrumName) const;
    void calculateHistograms(QMaHistogram* levels, QMaHistogram* peaks, const char* spectrumName,
                             bool filtered) const;

    bool write(OsiStructuredFile& file) const;
    // False, nothing changed, for another record; segment counts that the
    // record cannot hold, reversed segments and segments beyond the time
    // steps there are (see readableTimeSteps) are refused.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    // The owner's filter-change completion: the filter curve finalised
    // against the owner's average, the owner (and its ancestors) marked
    // with changed, the document marked modified, and the owner's filtered
    // spectra recalculated.
    void completeSetting(QMaFilterPlanChanged changed);

    bool isComplex() const { return SelectionCriteria.SpectrumIndex >= 0; }
    const std::vector<QMaTimeSegment>& timeSegments() const { return segments_; }
    int32_t beginTimeLimit() const { return beginTimeLimit_; }
    int32_t endTimeLimit() const { return endTimeLimit_; }
    int32_t timeCount() const { return timeCount_; }
    QMaAverageSpectrum* filter() const { return filter_; }
    QMsDynamicRangeCharacteristic* dynamicRangeCharacteristic() const { return dynamics_; }
    const QMaSubAnalysis* owner() const { return owner_; }

    QMaSelectionCriteria SelectionCriteria;
    double Air = 0.0;
    double Gain = 0.0;        // dB
    bool AirOn = true;
    bool FilterOn = true;
    bool CompressorOn = true;
    int32_t FilterChangeDepth = 0;

private:
    // The time steps a stored segment may reach: the analysis's count plus
    // the change a filter made for an older state of the audio file may
    // show, or without an analysis the entries of the curve just read.
    int64_t readableTimeSteps() const;
    bool segmentsFit(const std::vector<QMaTimeSegment>& segments) const;
    // Takes the segments ordered by BeginTime (stable) and recomputes the
    // limits.
    void takeSegments(const QMaTimeSegment* segments, int count);
    void dropCurves();
    // Sum of Gain (or Air) of the ancestors' selections; 0 when the owner
    // lacks its spectra or selection.
    double ancestorsShare(bool gainShare) const;

    std::vector<QMaTimeSegment> segments_;
    QMsDynamicRangeCharacteristic* dynamics_ = nullptr;
    QMaAverageSpectrum* filter_ = nullptr;
    const QMaSubAnalysis* owner_ = nullptr;
    mutable int32_t beginTimeLimit_ = 0;
    mutable int32_t endTimeLimit_ = 0;
    mutable int32_t timeCount_ = 0;
};
