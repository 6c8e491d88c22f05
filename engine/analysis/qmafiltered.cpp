/*
 * Combines a filter plan's segments into the filtered average and peak spectra of a time
 * selection, and rebuilds a sub-analysis's filtered spectra from a realisation file.
 * QMaTimeSelection::calculateFilteredSpectrums checks that the plan's records, the results and the
 * node share one band layout, then hands over to QMaFilteredSpectrumCalculation. Its run walks the
 * selection's time segments, finds the plan segments starting in each and has calculateSegment
 * fold each segment's record into the results, weighted by its share of the records' counts. Each
 * segment gets a curve pass over its filter combination in ascending id, then a dynamics pass in
 * descending id. Non-complex selections are finally smoothed in time.
 */
#include "qmafiltered.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmapass1.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsbiquad.h"

namespace {

// Results start at this level, and a ratio that has vanished gives it; peaks start here so that
// the first segment's levels win the maximum.
constexpr double FloorLevel = -200.0;
// Both ratio floors sit at -150 dB (10·log10 of 1e-15, 20·log10 of the amplitude floor); a ratio
// at or below them gives FloorLevel instead, so log10 never sees zero.
constexpr double PowerRatioFloor = 1e-15;
constexpr double AmplitudeRatioFloor = 3.162277660168379e-08;

// A series of another length than wanted becomes `length` entries {0, k}
// with extremes 0.
void fitLength(QMaTimeSeries* series, int length)
{
    // Only a length mismatch resets, so a series that already has the right length keeps what
    // earlier segments wrote into it.
    if (series && series->numberOfTimeSteps() != length) {
        series->numberOfTimeSteps(0);
        series->numberOfTimeSteps(length);
    }
}

// No bounds check: callers test the position with inside first, or loop only below a count taken
// from the series.
double valueAt(const QMaTimeSeries* series, int position)
{
    return series->entries()[position].value;
}

int32_t stepAt(const QMaTimeSeries* series, int position)
{
    return series->entries()[position].timeStep;
}

// False for a null series, so callers test an absent series and an out-of-range index in one step.
bool inside(const QMaTimeSeries* series, int position)
{
    return series && position >= 0 && position < series->numberOfTimeSteps();
}

} // namespace

void QMaTimeSelection::calculateFilteredSpectrums(const QMaFilterPlan* plan,
                                                  QMaFilterPlanChanged changes,
                                                  QMaAverageSpectrum* average,
                                                  QMaAverageSpectrum* peak) const
{
    // Any missing input leaves average and peak as they were.
    if (!plan || !average || !peak || !owner_ || !filter_)
        return;
    // The plan's records, the results and the node must share one band
    // layout: a filter read for another analysis, before it is converted,
    // would otherwise be combined band by band past the shorter records.
    const QMaFilterPlanSpectrumFile* records = plan->spectrumFile();
    if (!records || !owner_->isCompatible(records) || !owner_->isCompatible(average)
        || !owner_->isCompatible(peak) || !owner_->isCompatible(filter_))
        return;
    QMaFilteredSpectrumCalculation calculation(*this, *plan);
    calculation.run(changes, *average, *peak);
}

QMaFilteredSpectrumCalculation::QMaFilteredSpectrumCalculation(const QMaTimeSelection& selection,
                                                               const QMaFilterPlan& plan)
    : selection_(selection), plan_(plan), node_(selection.owner()),
      root_(selection.owner()->root()), records_(plan.spectrumFile())
{
    QMaAnalysisFramework* framework = node_->analysisFramework();
    applied_.reset(new QMaSpectrumRecord(framework, FloorLevel));
    // applied_ holds the per-band filter levels the node's result takes from one combination and
    // is refilled for each buffer of each segment; dynamics_ keeps one series per buffer across
    // all segments, which smooth later reads.
    dynamics_.reset(new QMaTimeSeriesGroup(framework, selection.timeCount()));
}

QMaFilteredSpectrumCalculation::~QMaFilteredSpectrumCalculation() = default;

double QMaFilteredSpectrumCalculation::totalWeight()
{
    const auto& segments = plan_.filterSegmentByTimeStep();
    const auto& combinations = plan_.filterCombinationById();
    double total = 0.0;
    for (const QMaTimeSegment& segment : selection_.timeSegments()) {
        // Empty or reversed selection segments add nothing.
        if (segment.BeginTime >= segment.EndTime)
            continue;
        // The walk starts only at a plan segment whose BeginTime equals the selection segment's
        // begin; when none does, find gives end and this selection segment adds no weight.
        for (auto at = segments.find(segment.BeginTime);
             at != segments.end() && at->second.BeginTime < segment.EndTime; ++at) {
            const QMaFilterPlanSegment& g = at->second;
            // The same tests calculateSegment makes, so the total counts exactly the records that
            // will be added; an unknown combination or an unreadable or stale record adds no
            // weight.
            if (combinations.count(g.CombinationId) && records_.index(g.Index)
                && records_.beginTime() == g.BeginTime && records_.endTime() == g.EndTime)
                total += records_.average()->Count;
        }
    }
    return total;
}

void QMaFilteredSpectrumCalculation::run(QMaFilterPlanChanged changes, QMaAverageSpectrum& average,
                                         QMaAverageSpectrum& peak)
{
    const double total = totalWeight();
    // Averages are accumulated as weighted sums from 0; with no weight nothing is added, so
    // FloorLevel stands as the result. Peaks take a maximum and start at FloorLevel.
    for (int32_t s = 0; s < average.SpectrumBuffers.count(); ++s)
        average.SpectrumBuffers[s]->reset(total == 0.0 ? FloorLevel : 0.0);
    for (int32_t s = 0; s < peak.SpectrumBuffers.count(); ++s)
        peak.SpectrumBuffers[s]->reset(FloorLevel);
    for (QMaAverageSpectrum* spectrum : {&average, &peak}) {
        for (int32_t s = 0; s < spectrum->TimeSeriesBuffers.count(); ++s)
            spectrum->TimeSeriesBuffers[s]->reset(0.0);
    }

    const auto& segments = plan_.filterSegmentByTimeStep();
    const auto& combinations = plan_.filterCombinationById();
    // p0 is where the current selection segment starts in the concatenated selection. For segments
    // [100,150) and [300,400), p0 is 0 then 50, and a plan segment beginning at 320 gets q0 = 50 +
    // 20 = 70.
    int p0 = 0;
    for (const QMaTimeSegment& segment : selection_.timeSegments()) {
        const int length = int(segment.length());
        if (length > 0) {
            for (auto at = segments.find(segment.BeginTime);
                 at != segments.end() && at->second.BeginTime < segment.EndTime; ++at) {
                const auto combination = combinations.find(at->second.CombinationId);
                // A combination the plan lacks is skipped, as in totalWeight.
                if (combination == combinations.end())
                    continue;
                const int q0 = p0 + (at->second.BeginTime - segment.BeginTime);
                calculateSegment(at->second, combination->second, q0, total, changes, average,
                                 peak);
            }
        }
        p0 += length;
    }
    // Complex selections keep their unsmoothed series.
    if (!selection_.isComplex())
        smooth(average, peak);
    average.finaliseSpectrumResult(1, nullptr);
    peak.finaliseSpectrumResult(1, nullptr);
}

void QMaFilteredSpectrumCalculation::calculateSegment(const QMaFilterPlanSegment& g,
                                                      const QMaFilterCombination& combination,
                                                      int q0, double totalWeight,
                                                      QMaFilterPlanChanged changes,
                                                      QMaAverageSpectrum& average,
                                                      QMaAverageSpectrum& peak)
{
    // A record that cannot be read, or that belongs to other time steps, is
    // neither used nor written.
    if (!records_.index(g.Index) || records_.beginTime() != g.BeginTime
        || records_.endTime() != g.EndTime)
        return;
    QMaAverageSpectrum* f = records_.filter();
    const QMaAverageSpectrum* a = records_.average();
    const QMaAverageSpectrum* k = records_.peak();
    const QMaAverageSpectrum* nodeAverage = node_->averageSpectrum();
    const QMaAnalysisFramework* framework = node_->analysisFramework();
    const int bands = framework ? framework->numberOfBands() : 0;
    // Only buffers present in all five spectra are worked.
    const int spectra = std::min({average.SpectrumBuffers.count(), peak.SpectrumBuffers.count(),
                                  f->SpectrumBuffers.count(), a->SpectrumBuffers.count(),
                                  k->SpectrumBuffers.count()});
    // Each record's share of the total count weights its average spectrum: counts 30 and 70 of 100
    // give 0.3 and 0.7.
    const double w = totalWeight > 0.0 ? a->Count / totalWeight : 0.0;
    const int32_t ownId = node_->Id;
    const bool ownComplex = selection_.isComplex();
    const int segmentLength = g.EndTime - g.BeginTime;
    // Recomputed for each spectrum buffer, so filterUpdateEnd receives the sums from the last
    // buffer's pass.
    double gain = 0.0;
    double air = 0.0;

    for (int s = 0; s < spectra; ++s) {
        double* appliedLevels = applied_->levels();
        double* filterLevels = f->SpectrumBuffers[s]->levels();
        std::fill_n(appliedLevels, applied_->numberOfLevels(), 0.0);
        std::fill_n(filterLevels, f->SpectrumBuffers[s]->numberOfLevels(), 0.0);
        gain = 0.0;
        air = 0.0;
        levelChange_.clear();

        // Curve pass, filters in ascending id.
        bool before = true;
        // skip stays true until the node's own id is met, so lower ids neither read nor write the
        // applied levels. before lags skip by one filter, so offset and gainAdd apply only to
        // filters after the node's own.
        bool skip = true;
        for (int32_t id : combination.FilterIds) {
            skip = skip && id != ownId;
            // A plan read from a file may name filters the tree lacks.
            const QMaSubAnalysis* nf = root_->findSubAnalysis(id);
            const QMaTimeSelection* sf = nf ? nf->timeSelection() : nullptr;
            const QMaAverageSpectrum* curve = sf ? sf->filter() : nullptr;
            const QMaAverageSpectrum* nfAverage = nf ? nf->averageSpectrum() : nullptr;
            if (!curve || !nfAverage || !curve->SpectrumBuffers[s] || !nfAverage->SpectrumBuffers[s]
                || !node_->isCompatible(curve) || !node_->isCompatible(nfAverage))
                continue;
            const QMaSpectrumRecord* midAverage = nfAverage->midSpectrumRecord(nfAverage->SpectrumBuffers, s);
            const QMaSpectrumRecord* midCurve = curve->midSpectrumRecord(curve->SpectrumBuffers, s);
            const bool paired = midAverage && midCurve;
            double dOwn = 0.0;
            double dMid = 0.0;
            // With mid records on both sides the loudness difference is taken there, otherwise
            // from this buffer's records; only one of dOwn and dMid is non-zero.
            if (paired)
                dMid = midAverage->ZwickerLoudness - midCurve->ZwickerLoudness;
            else
                dOwn = nfAverage->SpectrumBuffers[s]->ZwickerLoudness
                       - curve->SpectrumBuffers[s]->ZwickerLoudness;
            const double offset = before ? 0.0 : dOwn + dMid;
            const double gainAdd = before ? 0.0 : sf->Gain;
            // When the selection and this other filter are both complex, the filter changes only
            // the filter levels, not the applied ones.
            const bool other = ownComplex && sf->isComplex() && id != ownId;
            // The root's gain is the outer gain, applied elsewhere.
            if (nf->parent())
                gain += sf->Gain;
            air += sf->Air;

            const double* curveLevels = curve->SpectrumBuffers[s]->levels();
            const double* midLevels = paired ? midCurve->levels() : nullptr;
            const double* averageLevels = nfAverage->SpectrumBuffers[s]->levels();
            const int usable = std::min({bands, curve->SpectrumBuffers[s]->numberOfBands(),
                                         nfAverage->SpectrumBuffers[s]->numberOfBands(),
                                         f->SpectrumBuffers[s]->numberOfBands(),
                                         applied_->numberOfBands()});
            double sumA = 0.0, sumB = 0.0, sumA2 = 0.0, sumB2 = 0.0;
            for (int j = 0; j < usable; ++j) {
                // prev is 0 for skipped and other filters, so their curves never build on the
                // applied levels.
                const double prev = skip || other ? 0.0 : appliedLevels[j];
                double x = filterLevels[j];
                double t = prev;
                // The node's own curve always enters the applied level; other filters only while
                // switched on. Only switched-on filters add to the filter levels x.
                if (nf == node_ || sf->FilterOn) {
                    const double c = curveLevels[j] + (midLevels ? midLevels[j] : 0.0);
                    if (sf->FilterOn)
                        x += dOwn + c + dMid;
                    t = prev + c + offset;
                }
                if (!skip && !other)
                    appliedLevels[j] = t + gainAdd;
                filterLevels[j] = x;
                // b is the unfiltered average band as an amplitude; filtered is the same band
                // raised by x.
                const double b = std::pow(10.0, averageLevels[j] / 20.0);
                const double filtered = std::pow(10.0, (x + averageLevels[j]) / 20.0);
                sumB += b;
                sumA += filtered;
                sumB2 += b * b;
                sumA2 += filtered * filtered;
            }
            // The level change is the mean of the power and amplitude ratios in dB. With x = +6 dB
            // in every band both give 6 dB. With no usable bands both ratios are 0/0, fail the
            // floor tests and give FloorLevel.
            const double powerRatio = sumA2 / sumB2;
            const double amplitudeRatio = sumA / sumB;
            const double p = powerRatio > PowerRatioFloor ? 10.0 * std::log10(powerRatio) : FloorLevel;
            const double m =
                amplitudeRatio > AmplitudeRatioFloor ? 20.0 * std::log10(amplitudeRatio) : FloorLevel;
            // Keyed by filter id for the dynamics pass; cleared for each buffer.
            levelChange_[id] = (p + m) / 2.0;
            before = skip;
        }

        // Time series of the segment at selection positions q0 + k.
        QMaTimeSeries* source = nodeAverage->TimeSeriesBuffers[s];
        const int sourceLength = source ? source->numberOfTimeSteps() : 0;
        QMaTimeSeries* averageSeries = average.TimeSeriesBuffers[s];
        QMaTimeSeries* peakSeries = peak.TimeSeriesBuffers[s];
        QMaTimeSeries* dynamicsSeries = dynamics_->series(s);
        QMaTimeSeries* filterSeries = f->TimeSeriesBuffers[s];
        // The selection series span the whole source and are indexed by selection position;
        // filterSeries spans only this segment, indexed from 0.
        fitLength(averageSeries, sourceLength);
        fitLength(peakSeries, sourceLength);
        fitLength(dynamicsSeries, sourceLength);
        fitLength(filterSeries, segmentLength);
        for (int i = 0; i < segmentLength; ++i) {
            const int q = q0 + i;
            // Positions past the source's end are not written.
            if (!inside(source, q))
                break;
            const int32_t step = stepAt(source, q);
            filterSeries->timeSeries(0.0, step, i);
            // The average series restarts from the node's own values, and peak and dynamics from
            // 0, so the dynamics pass adds to fresh entries.
            averageSeries->timeSeries(valueAt(source, q), step, q);
            peakSeries->timeSeries(0.0, step, q);
            dynamicsSeries->timeSeries(0.0, step, q);
        }

        // Dynamics pass, filters in descending id.
        const QMaTimeSeries* segmentAverage = a->TimeSeriesBuffers[s];
        bool done = false;
        // The lowest id, given the ascending order the curve pass relies on; an empty combination
        // gives 0.
        const int32_t lowest = combination.FilterIds.empty() ? 0 : *combination.FilterIds.begin();
        for (auto it = combination.FilterIds.rbegin(); it != combination.FilterIds.rend(); ++it) {
            const int32_t id = *it;
            const QMaSubAnalysis* nf = root_->findSubAnalysis(id);
            const QMaTimeSelection* sf = nf ? nf->timeSelection() : nullptr;
            const auto change = levelChange_.find(id);
            if (!sf || change == levelChange_.end() || !sf->dynamicRangeCharacteristic())
                continue;
            // Besides the lowest id and the node itself, only filters with their compressor on
            // take part.
            if (id != lowest && !sf->CompressorOn && nf != node_)
                continue;
            const QMsDynamicRangeCharacteristic& curve = *sf->dynamicRangeCharacteristic();
            const double d = change->second;
            const bool bothComplex = ownComplex && sf->isComplex();
            // The selection series take each qualifying filter from the highest id down to the
            // node's own; done then stops lower ids. When both are complex the series are skipped
            // and done stays unset.
            if (!done && !bothComplex) {
                for (int i = 0; i < segmentLength; ++i) {
                    const int q = q0 + i;
                    if (!inside(averageSeries, q) || !inside(peakSeries, q)
                        || !inside(dynamicsSeries, q))
                        break;
                    // v is the average shifted by this filter's level change; the characteristic's
                    // gain at v goes into the average and the dynamics series, while the peak
                    // takes only the shift.
                    const double v = valueAt(averageSeries, q) + d;
                    const double level = curve.dB_Gain(v);
                    const int32_t step = stepAt(averageSeries, q);
                    averageSeries->timeSeries(v + level, step, q);
                    peakSeries->timeSeries(valueAt(peakSeries, q) + d, step, q);
                    dynamicsSeries->timeSeries(valueAt(dynamicsSeries, q) + level, step, q);
                }
            }
            const int entries = segmentAverage ? std::min(segmentAverage->numberOfTimeSteps(),
                                                          filterSeries->numberOfTimeSteps())
                                               : 0;
            // The segment's own filter series takes the gain at its filter level plus the segment
            // average plus the shift, with time steps from the record.
            for (int i = 0; i < entries; ++i) {
                const double level = curve.dB_Gain(valueAt(filterSeries, i)
                                                   + valueAt(segmentAverage, i) + d);
                filterSeries->timeSeries(valueAt(filterSeries, i) + level,
                                         stepAt(segmentAverage, i), i);
            }
            if (!bothComplex && id == ownId)
                done = true;
        }

        // Spectra.
        double* averageLevels = average.SpectrumBuffers[s]->levels();
        double* peakLevels = peak.SpectrumBuffers[s]->levels();
        const double* segmentLevels = a->SpectrumBuffers[s]->levels();
        const double* segmentPeaks = k->SpectrumBuffers[s]->levels();
        for (int j = 0; j < bands && j < applied_->numberOfBands(); ++j) {
            // The average adds the weighted filtered level; the peak keeps the highest filtered
            // peak over all segments.
            averageLevels[j] += (segmentLevels[j] + appliedLevels[j]) * w;
            peakLevels[j] = std::max(peakLevels[j], appliedLevels[j] + segmentPeaks[j]);
        }
    }
    // The summed gain and air go back to the record with the plan's change flags.
    records_.filterUpdateEnd(gain, air, changes);
}

void QMaFilteredSpectrumCalculation::smooth(QMaAverageSpectrum& average, QMaAverageSpectrum& peak)
{
    const QMaAnalysisFramework* framework = node_->analysisFramework();
    // Without at least one sample per time step there is no time-step rate for the smoother.
    if (!framework || framework->samplesPerTimeStep() < 1)
        return;
    // Time steps per second: 48000 Hz with 512 samples per step gives 93.75.
    const double rate = framework->samplingFrequency() / framework->samplesPerTimeStep();
    const QMaAverageSpectrum* nodeAverage = node_->averageSpectrum();
    const QMaAverageSpectrum* nodePeak = node_->peakSpectrum();
    for (int32_t s = 0; s < peak.TimeSeriesBuffers.count(); ++s) {
        QMaTimeSeries* peakSeries = peak.TimeSeriesBuffers[s];
        QMaTimeSeries* averageSeries = average.TimeSeriesBuffers[s];
        QMaTimeSeries* dynamicsSeries = dynamics_->series(s);
        const QMaTimeSeries* sourceAverage = nodeAverage ? nodeAverage->TimeSeriesBuffers[s] : nullptr;
        const QMaTimeSeries* sourcePeak = nodePeak ? nodePeak->TimeSeriesBuffers[s] : nullptr;
        if (!peakSeries || !dynamicsSeries)
            continue;
        const int n = std::min(peakSeries->numberOfTimeSteps(), dynamicsSeries->numberOfTimeSteps());
        QMsBiquad smoother(rate, QMaAverageSpectrum::FilterSmoothingFrequency,
                           QMaAverageSpectrum::FilterSmoothingQ);
        std::vector<double> smoothed(std::size_t(std::max(n, 0)));
        // Dynamics and peak shifts are smoothed together as one gain curve.
        for (int i = 0; i < n; ++i)
            smoothed[std::size_t(i)] =
                smoother.step(valueAt(dynamicsSeries, i) + valueAt(peakSeries, i));
        // A second pass runs backwards over the forward result from a reset state, cancelling the
        // first pass's delay so the curve stays aligned with its time steps.
        smoother.reset();
        for (int i = n; i-- > 0;)
            smoothed[std::size_t(i)] = smoother.step(smoothed[std::size_t(i)]);
        // The smoothed gain replaces the dynamics series and is laid onto the node's own average
        // and peak series; positions those series lack keep the unsmoothed values.
        for (int i = 0; i < n; ++i) {
            dynamicsSeries->timeSeries(smoothed[std::size_t(i)], stepAt(dynamicsSeries, i), i);
            if (inside(sourceAverage, i) && inside(averageSeries, i))
                averageSeries->timeSeries(valueAt(sourceAverage, i) + smoothed[std::size_t(i)],
                                          stepAt(sourceAverage, i), i);
            if (inside(sourcePeak, i))
                peakSeries->timeSeries(smoothed[std::size_t(i)] + valueAt(sourcePeak, i),
                                       stepAt(sourcePeak, i), i);
        }
    }
}

// ---- Filtered spectra of a time segment from a realisation file ----

void QMaSubAnalysis::calculateFilteredSpectrums(const QMaSpectrumByTimeStep* spectra,
                                                const QMaFilterRealisationFile* realisation,
                                                const QMaTimeSegment& segment,
                                                bool withoutOuterGain)
{
    // Without a realisation nothing changes, current spectra included.
    if (!realisation)
        return;
    QMaAnalysisFramework* framework = analysisFramework();
    // The node drops its plan, spectra and selection, and takes a selection of just this segment.
    if (plan_)
        plan_->removeReference();
    plan_ = nullptr;
    dropSpectra();
    if (selection_)
        selection_->removeReference();
    selection_ = new QMaTimeSelection(this, &segment, 1);
    average_ = new QMaAverageSpectrum(framework, false, FloorLevel);
    peak_ = new QMaAverageSpectrum(framework, true, FloorLevel);

    // The realisation's outer gain is added to every entry unless only the filter gain is wanted.
    const double gain = withoutOuterGain ? 0.0 : realisation->outerGain();
    QMaFilterRealisationAccessor entries(realisation);
    int averageIncluded = 0, averageSteps = 0, peakIncluded = 0, peakSteps = 0;
    average_->beginAverage(segment, averageIncluded, averageSteps, false);
    peak_->beginAverage(segment, peakIncluded, peakSteps, true);
    for (int i = 0; i < realisation->numberOfSegments(); ++i) {
        // Unreadable entries are skipped.
        if (!entries.index(i, nullptr))
            continue;
        // Entries are chosen by their begin only: one beginning inside segment is used whole, even
        // when it ends past the segment's end.
        if (entries.beginTime() < segment.BeginTime || entries.beginTime() >= segment.EndTime)
            continue;
        const QMaTimeSegment range{entries.beginTime(), entries.endTime()};
        average_->accumulateAverage(spectra, range, entries.filter(), gain, averageIncluded,
                                    averageSteps);
        peak_->accumulateAverage(spectra, range, entries.filter(), gain, peakIncluded, peakSteps);
    }
    // Finalised by the number of entries included.
    average_->finaliseSpectrumResult(averageIncluded, nullptr);
    peak_->finaliseSpectrumResult(peakIncluded, nullptr);
    // The filtered results start as copies of the plain ones.
    filteredAverage_ = new QMaAverageSpectrum(*average_);
    filteredPeak_ = new QMaAverageSpectrum(*peak_);
    // No plan changes remain pending after the rebuild.
    PendingChanges = QMaFilterPlanChanged(0);
}
