// The filter plan of a sub-analysis tree: the analysed time range cut at
// every time step where a node's filter starts or stops, each piece (a plan
// segment, in time steps) carrying the id of the combination of filters in
// force there. Filters are named by the id of the sub-analysis that carries
// them; the root's id is 0.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "corefcount.h"
#include "costring.h"
#include "qmatimeseries.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaFilterPlanSpectrumFile;
class QMaSubAnalysis;

// What changed in a node's filter (a bit set); the filtered-spectrum
// calculation and the plan spectrum file's records carry it.
enum QMaFilterPlanChanged : int32_t {
    FilterChanged = 1,    // the filter curve, or the filter or air switch
    GainChanged = 2,      // the selection gain
    AirChanged = 4,       // the air amount
    DynamicsChanged = 8,  // the compressor switch or the dynamic-range curve
    AllChanged = 15,      // everything (construction, tree edits, reads)
};

// A set of filter ids in force together. Its name is ":%d" per id in
// ascending order (":0:4:7"); two combinations with one name are the same.
// Record "QMaFilterCombination" version 1: Id, the count, the ids (longs).
class QMaFilterCombination {
public:
    static constexpr const char* ClassName = "QMaFilterCombination";
    static constexpr int ClassVersion = 1;

    QMaFilterCombination() = default;
    QMaFilterCombination(const QMaFilterCombination&) = default;
    QMaFilterCombination& operator=(const QMaFilterCombination&) = default;
    virtual ~QMaFilterCombination() = default;

    void name(string_ext<char>& out) const;

    bool write(OsiStructuredFile& file) const;
    // Replaces the set. False, the combination unchanged, for another record
    // and for a count that the record cannot hold.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    int32_t Id = -1;               // -1 until numbered
    std::set<int32_t> FilterIds;   // ascending
};

// One piece of the plan's timeline: time steps [BeginTime, EndTime) with one
// combination in force; Index is its position on the timeline (0 first) and
// its record number in the plan spectrum and realisation files.
// Record "QMaFilterPlanSegment" version 2: Index, CombinationId, BeginTime,
// EndTime (longs).
class QMaFilterPlanSegment {
public:
    static constexpr const char* ClassName = "QMaFilterPlanSegment";
    static constexpr int ClassVersion = 2;

    QMaFilterPlanSegment() = default;
    QMaFilterPlanSegment(int index, int combinationId, int beginTime, int endTime);
    QMaFilterPlanSegment(const QMaFilterPlanSegment&) = default;
    QMaFilterPlanSegment& operator=(const QMaFilterPlanSegment&) = default;
    virtual ~QMaFilterPlanSegment() = default;

    QMaTimeSegment timeSegment() const { return {BeginTime, EndTime}; }

    bool write(OsiStructuredFile& file) const;
    // False, the segment unchanged, for another record or a short one.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    int32_t BeginTime = 0;       // first time step
    int32_t EndTime = 0;         // the time step after the last
    int32_t CombinationId = -1;
    int32_t Index = 0;
};

// One change of the filter set, kept only while a plan is rebuilt.
struct QMaFilterTransition {
    int32_t FilterId = 0;
    int32_t TimeStep = 0;
    bool Starts = false;   // true: the filter acts from TimeStep on; false: it stops there
};

// The plan of a root sub-analysis. Rebuilt from transitions between
// beginUpdate and endUpdate (brackets nest; the outermost end rebuilds once).
// After a rebuild the segments tile the range from the first to the last
// transition, Index runs 0, 1, 2, ... in time order and combination ids run
// 0 .. n - 1 in order of first appearance.
// Record "QMaFilterPlan" version 2: Revision, the segment count, the segment
// records by BeginTime, the combination count, the combination records by id;
// the plan spectrum file adds nothing to the record (it is copied beside the
// document instead).
class QMaFilterPlan : public OsiReferenceCount {
public:
    static constexpr const char* ClassName = "QMaFilterPlan";
    static constexpr int ClassVersion = 2;

    using Combinations = std::map<int32_t, QMaFilterCombination>;   // by Id
    using Segments = std::map<int32_t, QMaFilterPlanSegment>;       // by BeginTime
    using Transitions = std::multimap<int32_t, QMaFilterTransition>; // by time step

    // With a root: a plan spectrum file for the root's document (it reads an
    // existing ".qmfs").
    explicit QMaFilterPlan(QMaSubAnalysis* root);
    // Copies combinations and segments only: no spectrum file, no root,
    // depth 0, Revision 0.
    QMaFilterPlan(const QMaFilterPlan& other);
    QMaFilterPlan& operator=(const QMaFilterPlan&) = delete;
    ~QMaFilterPlan() override;

    void beginUpdate();
    // Adds a transition after those already present at the same time step.
    void addTransition(int filterId, int timeStep, bool starts);
    void endUpdate();
    // Rebuilds segments and combinations from the transitions, raises
    // Revision and, for a plan of a root with a document, marks the tree
    // AllChanged and brings the spectrum file up to date.
    void update();
    // After a read: recomputes the spectrum file when its framework or its
    // segments do not fit the plan (no renumbering, Revision unchanged).
    void checkSpectrumFile();
    // The spectrum file's outer gain (dB); false without a spectrum file or
    // when the file cannot be patched.
    bool updateOuterGain(double gain);
    // Forgets the spectrum file's name (the file stays on disk).
    void close();

    bool write(OsiStructuredFile& file, bool keepName, const char* folder) const;
    // Replaces segments and combinations. False, the plan unchanged, for
    // another record or version, a short record or counts the record cannot
    // hold; the spectrum file is then not read.
    bool read(OsiStructuredFile& file, bool keepName, const char* folder);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    QMaFilterPlanSpectrumFile* spectrumFile() const { return spectrumFile_; }
    QMaSubAnalysis* root() const { return root_; }
    const Combinations& filterCombinationById() const { return combinations_; }
    const Segments& filterSegmentByTimeStep() const { return segments_; }
    const Transitions& transitions() const { return transitions_; }
    int32_t revision() const { return revision_; }
    int32_t updateDepth() const { return depth_; }

private:
    // Marking, spectrum file update and outer gain after a rebuild or a read
    // that does not fit the spectrum file.
    void updateSpectrumFile();

    QMaFilterPlanSpectrumFile* spectrumFile_ = nullptr;
    Combinations combinations_;
    Segments segments_;
    Transitions transitions_;
    QMaSubAnalysis* root_ = nullptr;
    int32_t depth_ = 0;
    int32_t revision_ = 0;
};
