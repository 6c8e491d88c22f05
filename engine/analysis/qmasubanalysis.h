// A node of an analysis document's sub-analysis tree: a stretch of the
// analysed audio (its time selection, in time steps) with the average and
// peak spectra of those time steps (dB), the same spectra with the tree's
// filters applied, and what of them is out of date. Every node carries a
// filter of its own; the root covers the whole analysis and owns the filter
// plan. The tree is reshaped by splitting, merging and complex selections.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "qmafilterplan.h"
#include "qmaselection.h"
#include "qmarecords.h"
#include "qmsnewfiltertype.h"

class OsiFileStream;
class OsiStructuredFile;
class QMaAnalysisFile;
class QMaAverageSpectrum;
class QMaFilterRealisationFile;
class QMaSpectrumByTimeStep;
class QMaTimeSelection;

// Record "QMaSubAnalysis" version 1: the child count, Id, NextId (longs),
// LastModifiedTime (time value), the average, peak, filtered average and
// filtered peak spectra, the time selection, then each child's record inside
// this block; at the root the plan's record follows the block.
class QMaSubAnalysis : public QMaCommonFramework {
public:
    static constexpr const char* ClassName = "QMaSubAnalysis";
    static constexpr int ClassVersion = 1;
    // A tree with children is not stretched or cut when the analysis length
    // changed by this fraction or more.
    static constexpr double MaximumExtentChange = 0.05;

    // A root: initialise(document, framework, null, null, true, empty).
    QMaSubAnalysis(QMaAnalysisFile* document, QMaAnalysisFramework* framework, bool empty);
    // A child taking the given selection (null: one segment [0, 0)).
    QMaSubAnalysis(QMaSubAnalysis* parent, QMaTimeSelection* selection);
    // A child over the time steps [begin, end).
    QMaSubAnalysis(QMaSubAnalysis* parent, int begin, int end);
    // A complex-selection child whose segments come from the criteria.
    QMaSubAnalysis(QMaSubAnalysis* parent, QMaSelectionCriteria& criteria);
    // An empty, detached node sharing other's framework only.
    QMaSubAnalysis(const QMaSubAnalysis& other, QMaAnalysisFile* document);
    QMaSubAnalysis& operator=(const QMaSubAnalysis&) = delete;
    ~QMaSubAnalysis() override;

    // (Re)builds the node; true when the selection and all four spectra
    // exist. Draws an Id even when it fails for want of a framework.
    bool initialise(QMaAnalysisFile* document, QMaAnalysisFramework* framework,
                    QMaTimeSelection* selection, QMaSubAnalysis* parent, bool root, bool empty);
    // Drops children, plan, spectra and selection. Leaves the parent only
    // while someone besides the parent's list holds the node, so that it is
    // never destroyed inside the call.
    void release();
    void flush();
    void registerChild(QMaSubAnalysis* child);
    void unRegisterChild(QMaSubAnalysis* child);
    // Null without a document; the candidate when it belongs to this
    // document; otherwise the candidate is dropped and a new empty root of
    // this document is returned (owned by the caller).
    QMaSubAnalysis* createCompatibleEmptySubAnalysis(QMaSubAnalysis* candidate) const;

    QMaSubAnalysis* root() const;
    QMaFilterPlan* filterPlan() const;
    // The root's NextId, then raised by one.
    int nextId() const;
    QMaSubAnalysis* findSubAnalysis(int id) const;
    // The deepest node whose selection holds step (the first of overlapping
    // siblings); with singleSegment only selections of one segment count.
    QMaSubAnalysis* findSubAnalysis(int step, bool singleSegment) const;
    QMaSubAnalysis* findSubAnalysisAndLimits(int step, int& begin, int& end, bool atEdge) const;
    bool contains(int step, bool singleSegment) const;
    QMaAverageSpectrum* filter() const;
    int timeCount() const;

    // Pending changes := changed on this node and its ancestors (ids
    // collected in that order) or on its subtree.
    void markAsDirtyInner(QMaFilterPlanChanged changed, std::vector<int>& ids) const;
    void markAllAsDirtyInner(QMaFilterPlanChanged changed, std::vector<int>& ids) const;
    void markAsDirty(QMaFilterPlanChanged changed) const;
    void markAsDirty(QMaFilterPlanChanged changed, std::vector<int>& ids) const;
    void markAllAsDirty(QMaFilterPlanChanged changed) const;
    void notifyModified() const;
    bool modified() const;
    void clearModified() const;

    // Recalculates the filtered spectra when changes are pending, then
    // synchronises the document's realisation file.
    void updateFilteredSpectrums(bool recurse) const;
    void updateFilteredSpectrums(std::vector<int>& ids);
    void updateFilterPlan();
    void updateFilterPlanInner(QMaFilterPlan* plan);
    // Recomputes the node's own average and peak spectra.
    bool updateAnalysis();
    // Recomputes the subtree for a newer audio file; at the root first adapts
    // the selections to the first pass's length (fits says whether it could).
    bool updateAnalysis(int64_t modifiedTime, bool* fits);
    bool updateTimeExtent(int timeSteps, bool last);
    bool updateTimeSegment(int begin, int end);
    // Makes the node a detached summary of segment as filtered by the
    // realisation file (see qmafiltered.h).
    void calculateFilteredSpectrums(const QMaSpectrumByTimeStep* spectra,
                                    const QMaFilterRealisationFile* realisation,
                                    const QMaTimeSegment& segment, bool withoutOuterGain);

    // The filter-change bracket: the curve is edited in place between the
    // two calls; the outermost end recalculates.
    QMaAverageSpectrum* beginFilterChange();
    void endFilterChange(QMaFilterPlanChanged changed);
    void doFilterChange(QMaFilterPlanChanged changed);

    // The outer gain (dB) into the plan spectrum file and the realisation file.
    void updateOuterGain(double gain) const;
    void synchroniseOuterGain(QMaFilterRealisationFile* file);
    void synchronise(QMaFilterRealisationFile* file);

    bool convert(QMaAnalysisFramework* framework);
    bool convertInner(QMaAnalysisFramework* framework);
    void copyAttributes(const QMaSubAnalysis* other);
    // Every value of the average and peak spectra := level (dB), their series
    // := seriesLevel (dB).
    void reset(double level, double seriesLevel);

    bool write(OsiStructuredFile& file, bool keepName, const char* folder, bool withPlan) const;
    bool read(OsiStructuredFile& file, bool keepName, const char* folder, bool withPlan);
    void dump(OsiFileStream& out, int& indent, const char* label) const;

    // ---- Splitting, merging and complex selections ----
    // removed (room for two) and removedCount receive the nodes taken out of
    // the tree, for identity comparison only. Split, merge and move act on
    // the time partition only: complex selections are passed over when the
    // node at a time step is looked up.
    bool splitAtTime(int step, void** removed, int* removedCount);
    bool mergeAtTime(int step, void** removed, int* removedCount);
    // Moves the boundary at fromStep between two sibling nodes to toStep;
    // false when fromStep is not such a boundary or a node would lose all
    // its time steps.
    bool splitMove(int fromStep, int toStep);
    bool shouldCreateMerge() const { return !subAnalyses_.empty(); }
    void enumerateSplitTimes(std::vector<int>& times) const;
    // Frequencies in Hz, powers in dB; answers the new child's Id.
    int createComplexSelection(const char* spectrumName, double beginFrequency, double beginPower,
                               double endFrequency, double endPower);
    bool adjustComplexSelection(int id, const char* spectrumName, double beginFrequency,
                                double beginPower, double endFrequency, double endPower);
    bool removeComplexSelection(int id);
    void refreshComplexSelections(std::vector<int>& ids);
    void enumerateComplexSelections(std::list<QMaSubAnalysis*>& selections);
    bool isComplexSelection() const;
    void newFilter(QMsNewFilterType type, bool keepGain, bool keepAir, const char* spectrumName,
                   const QMaSubAnalysis* filterTemplate);
    void newFilterInner(bool keepGain, bool keepAir, const char* spectrumName);

    QMaAnalysisFile* document() const { return document_; }
    QMaSubAnalysis* parent() const { return parent_; }
    const std::vector<QMaSubAnalysis*>& subAnalyses() const { return subAnalyses_; }
    QMaTimeSelection* timeSelection() const { return selection_; }
    QMaAverageSpectrum* averageSpectrum() const { return average_; }
    QMaAverageSpectrum* peakSpectrum() const { return peak_; }
    QMaAverageSpectrum* filteredAverageSpectrum() const { return filteredAverage_; }
    QMaAverageSpectrum* filteredPeakSpectrum() const { return filteredPeak_; }
    // Whether the node has its selection and all four spectra.
    bool complete() const;
    // The document's first pass when the document has both passes, else null.
    const QMaSpectrumByTimeStep* analysedPass() const;

    mutable QMaFilterPlanChanged PendingChanges = AllChanged;
    int32_t Id = 0;
    mutable int32_t NextId = 0;       // meaningful at the root
    int32_t LastModifiedTime = 0;     // seconds: the audio file the averages are from

private:
    // The deepest node holding step whose selection has one segment, passing
    // over complex selections: the node of the time partition at step.
    QMaSubAnalysis* findPartitionNode(int step) const;
    // Rebuilds the plan, then recalculates the nodes of the collected ids.
    void completeEdit(std::vector<int>& ids);
    // Recomputes the subtree when the audio file is newer, or always with
    // force (the extent changed); at the root then marks and rebuilds.
    bool refreshAnalysis(int64_t modifiedTime, bool* fits, bool force);
    void dropSpectra();
    void buildSpectra(bool analyse);

    QMaAnalysisFile* document_ = nullptr;
    QMaFilterPlan* plan_ = nullptr;
    QMaSubAnalysis* parent_ = nullptr;
    std::vector<QMaSubAnalysis*> subAnalyses_;
    QMaTimeSelection* selection_ = nullptr;
    QMaAverageSpectrum* average_ = nullptr;
    QMaAverageSpectrum* peak_ = nullptr;
    QMaAverageSpectrum* filteredAverage_ = nullptr;
    QMaAverageSpectrum* filteredPeak_ = nullptr;
};
