// The filtered-spectrum calculation of a time selection: the node's average
// and peak spectra as they will sound after equalisation (band levels and
// one level per time step, dB), and, for every plan segment the selection
// covers, the realised filter of the segment's combination (curve per
// spectrum with loudness compensation, combined gain in dB and air, and the
// dynamic-range gains per time step), written back into the segment's record
// of the plan spectrum file with a new revision.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "coheld.h"
#include "qmafilterplan.h"
#include "qmaplanfile.h"

class QMaAverageSpectrum;
class QMaSpectrumRecord;
class QMaSubAnalysis;
class QMaTimeSelection;
class QMaTimeSeriesGroup;

// Working data of one calculation (QMaTimeSelection::calculateFilteredSpectrums):
// the selection S, its node N and the tree's root R, the record reader, the
// applied curve, the level change of every filter of the current
// combination and the dynamics series; nothing survives the call.
class QMaFilteredSpectrumCalculation {
public:
    // The selection must have an owner node and a filter curve.
    QMaFilteredSpectrumCalculation(const QMaTimeSelection& selection, const QMaFilterPlan& plan);
    QMaFilteredSpectrumCalculation(const QMaFilteredSpectrumCalculation&) = delete;
    QMaFilteredSpectrumCalculation& operator=(const QMaFilteredSpectrumCalculation&) = delete;
    virtual ~QMaFilteredSpectrumCalculation();

    // Fills average and peak and rewrites the records of the covered plan
    // segments, storing changes in each.
    void run(QMaFilterPlanChanged changes, QMaAverageSpectrum& average, QMaAverageSpectrum& peak);

private:
    // Sum of the averages' Count over the covered plan segments whose
    // combination is known.
    double totalWeight();
    // One covered plan segment at selection position q0 (the position of its
    // first time step).
    void calculateSegment(const QMaFilterPlanSegment& segment, const QMaFilterCombination& combination,
                          int q0, double totalWeight, QMaFilterPlanChanged changes,
                          QMaAverageSpectrum& average, QMaAverageSpectrum& peak);
    // The zero-phase smoothing of the level change over time (plain
    // selections only).
    void smooth(QMaAverageSpectrum& average, QMaAverageSpectrum& peak);

    const QMaTimeSelection& selection_;
    const QMaFilterPlan& plan_;
    const QMaSubAnalysis* node_;
    const QMaSubAnalysis* root_;
    QMaFilterPlanSpectrumAccessor records_;
    OsiHeld<QMaSpectrumRecord> applied_;
    OsiHeld<QMaTimeSeriesGroup> dynamics_;
    std::map<int32_t, double> levelChange_;   // dB, by filter id
};
