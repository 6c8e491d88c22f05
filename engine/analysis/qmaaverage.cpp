/*
 * Builds, for each spectrum of an analysis framework, a spectrum averaged or peak-held over the
 * selected time steps of a first-pass by-time-step analysis. Alongside it, a time series holds one
 * peak or rms level per step. A whole selection or a single segment runs through averageSegments.
 * Multi-segment work with gains or a filter uses beginAverage, then accumulateAverage for each
 * segment, then endAverage. Both paths feed accumulateSpectrumResult, which sums or takes the
 * maximum of band levels, and finaliseSpectrumResult, which divides the sums and sets Count.
 * SpectrumBuffers and TimeSeriesBuffers share one index per spectrum; the remaining methods
 * convert, copy, reset, compare, store and dump them.
 */
#include "qmaaverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cofile.h"
#include "cospline.h"
#include "costructuredfile.h"
#include "qmapass1.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsbiquad.h"

namespace {

// Every spectrum buffer created or reset in this file starts from this level.
constexpr double FloorLevel = -200.0;

// A negative indent gives no blanks.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

// A segment's time steps as a series length.
int seriesLength(const QMaTimeSegment& segment)
{
    // Clamped so that a segment longer than the largest int still gives a usable length.
    return int(std::min<int64_t>(segment.length(), std::numeric_limits<int>::max()));
}

// A filter's gain series (dB per time step) with its first
// segment-length values smoothed forwards and then backwards.
struct SmoothedGains {
    std::vector<double> values;
    // The time step of values[0]; at(t) subtracts it to find the position.
    int32_t firstTimeStep = 0;

    // The smoothed gain at time step t; 0 outside the series.
    double at(int32_t t) const
    {
        // Computed in 64 bits, so a t far from firstTimeStep cannot overflow the difference.
        const int64_t position = int64_t(t) - firstTimeStep;
        return position >= 0 && position < int64_t(values.size()) ? values[std::size_t(position)]
                                                                   : 0.0;
    }
};

SmoothedGains smoothGains(const QMaTimeSeries* series, int length, double timeStepsPerSecond)
{
    SmoothedGains gains;
    // A missing or empty series leaves values empty, so at answers 0 everywhere and the filter
    // adds no gain.
    if (!series || series->numberOfTimeSteps() < 1)
        return gains;
    const QMaTimeSeriesEntry* entries = series->entries();
    gains.firstTimeStep = entries[0].timeStep;
    gains.values.resize(std::size_t(series->numberOfTimeSteps()));
    for (std::size_t k = 0; k < gains.values.size(); ++k)
        gains.values[k] = entries[k].value;
    // A series shorter than the segment is smoothed over what it has.
    const std::size_t n = std::min(gains.values.size(), std::size_t(std::max(length, 0)));
    // Running one filter forwards and then backwards over the same values cancels its phase shift,
    // so the smoothed gains do not lag the time steps. The reset between the passes keeps the
    // forward pass's state out of the backward pass.
    QMsBiquad smoother(timeStepsPerSecond, QMaAverageSpectrum::FilterSmoothingFrequency,
                       QMaAverageSpectrum::FilterSmoothingQ);
    for (std::size_t k = 0; k < n; ++k)
        gains.values[k] = smoother.step(gains.values[k]);
    smoother.reset();
    // k-- > 0 runs k from n - 1 down to 0, and stops at once without underflow when n is 0.
    for (std::size_t k = n; k-- > 0;)
        gains.values[k] = smoother.step(gains.values[k]);
    return gains;
}

} // namespace

QMaAverageSpectrum::QMaAverageSpectrum(QMaAnalysisFramework* framework, bool isPeak, double level)
    : QMaCommonFramework(framework), IsPeak(isPeak)
{
    // The buffers are made at the given level before any averaging, so a later failure leaves flat
    // spectra.
    createBuffers(framework, SpectrumBuffers, nullptr, level);
    createBuffers(TimeSeriesBuffers, nullptr);
}

QMaAverageSpectrum::QMaAverageSpectrum(QMaAnalysisFramework* framework,
                                       const QMaSpectrumByTimeStep* firstPass,
                                       const QMaTimeSelection* selection, bool isPeak)
    : QMaAverageSpectrum(framework, isPeak, FloorLevel)
{
    initialise(framework, firstPass, selection, isPeak);
}

QMaAverageSpectrum::QMaAverageSpectrum(QMaAnalysisFramework* framework,
                                       const QMaSpectrumByTimeStep* firstPass,
                                       const QMaTimeSegment& segment, bool isPeak)
    : QMaAverageSpectrum(framework, isPeak, FloorLevel)
{
    initialise(framework, firstPass, segment, isPeak);
}

QMaAverageSpectrum::QMaAverageSpectrum(const QMaAverageSpectrum& other)
    : QMaCommonFramework(other), IsPeak(other.IsPeak), Count(other.Count)
{
    // The copy builds its own buffers from the other's contents.
    createBuffers(other.analysisFramework(), SpectrumBuffers, &other.SpectrumBuffers, FloorLevel);
    createBuffers(TimeSeriesBuffers, &other.TimeSeriesBuffers);
}

QMaAverageSpectrum::~QMaAverageSpectrum() = default;

void QMaAverageSpectrum::initialise(QMaAnalysisFramework* framework,
                                    const QMaSpectrumByTimeStep* firstPass,
                                    const QMaTimeSelection* selection, bool isPeak)
{
    // Without a selection there is nothing to average: only the flat start.
    std::span<const QMaTimeSegment> segments;
    int length = 0;
    if (selection) {
        segments = selection->timeSegments();
        length = selection->timeCount();
    }
    // Without a selection, firstPass is passed as null, so averageSegments only rebuilds flat
    // buffers and returns false. selection is therefore never read below when it is null.
    if (!averageSegments(framework, selection ? firstPass : nullptr, segments, length, isPeak))
        return;
    // The filter curve's loudness is that of the curve applied to the
    // owner's average, so it is renewed whenever the averages are.
    QMaAverageSpectrum* curve = selection->filter();
    const QMaSubAnalysis* owner = selection->owner();
    if (curve && owner)
        curve->finaliseSpectrumResult(1, owner->averageSpectrum());
}

void QMaAverageSpectrum::initialise(QMaAnalysisFramework* framework,
                                    const QMaSpectrumByTimeStep* firstPass,
                                    const QMaTimeSegment& segment, bool isPeak)
{
    // The single segment is passed as a one-element span, with its own length as the series
    // length.
    averageSegments(framework, firstPass, std::span(&segment, 1), seriesLength(segment), isPeak);
}

bool QMaAverageSpectrum::averageSegments(QMaAnalysisFramework* framework,
                                         const QMaSpectrumByTimeStep* firstPass,
                                         std::span<const QMaTimeSegment> segments, int length,
                                         bool isPeak)
{
    // Everything is reset first, so a rejected firstPass leaves flat buffers, a Count of 0 and a
    // false result.
    analysisFramework(framework);
    createBuffers(framework, SpectrumBuffers, nullptr, FloorLevel);
    createBuffers(TimeSeriesBuffers, nullptr);
    IsPeak = isPeak;
    Count = 0;
    if (!firstPass || !firstPass->analysisFramework() || !isCompatible(firstPass))
        return false;

    QMaSpectrumByTimeStepAccessor accessor(firstPass, nullptr);
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i)
        TimeSeriesBuffers[i]->numberOfTimeSteps(length);
    // The threshold is relative to the first pass's loudest level. With a maximumLevel of -6, a
    // step counts only if some spectrum's rms exceeds -6 + IncludeThreshold.
    const double threshold = IncludeThreshold + firstPass->maximumLevel();
    int included = 0;
    int steps = 0;
    bool first = true;
    // The series positions run on across segments: entry k is the k-th
    // selected time step in segment order.
    for (const QMaTimeSegment& segment : segments)
        accumulateSpectrumResult(accessor, segment, nullptr, 0.0, threshold, included, steps,
                                 first);
    // Count becomes the number of included steps. With none, the spectra stay at FloorLevel and
    // Count is 0.
    finaliseSpectrumResult(included, nullptr);
    return true;
}

void QMaAverageSpectrum::beginAverage(const QMaTimeSegment& segment, int& included, int& steps,
                                      bool isPeak)
{
    // Starts a multi-segment average: spectra go back to FloorLevel, each series is emptied and
    // sized to this segment, and the counters are zeroed. Follow it with accumulateAverage calls
    // and one endAverage.
    for (int32_t i = 0; i < SpectrumBuffers.count(); ++i)
        SpectrumBuffers[i]->reset(FloorLevel);
    const int length = seriesLength(segment);
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i) {
        TimeSeriesBuffers[i]->numberOfTimeSteps(0);
        TimeSeriesBuffers[i]->numberOfTimeSteps(length);
    }
    IsPeak = isPeak;
    included = 0;
    steps = 0;
}

bool QMaAverageSpectrum::accumulateAverage(const QMaSpectrumByTimeStep* firstPass,
                                           const QMaTimeSegment& segment,
                                           const QMaAverageSpectrum* filter, double gain,
                                           int& included, int& steps)
{
    if (!firstPass)
        return false;
    QMaSpectrumByTimeStepAccessor accessor(firstPass, nullptr);
    // first is derived from included, so the first included step of the whole average initialises
    // the bands, whichever call reaches it.
    bool first = included == 0;
    return accumulateSpectrumResult(accessor, segment, filter, gain,
                                    IncludeThreshold + firstPass->maximumLevel(), included, steps,
                                    first);
}

void QMaAverageSpectrum::endAverage(int& included)
{
    finaliseSpectrumResult(included, nullptr);
}

bool QMaAverageSpectrum::accumulateSpectrumResult(QMaSpectrumByTimeStepAccessor& accessor,
                                                  const QMaTimeSegment& segment,
                                                  const QMaAverageSpectrum* filter, double gain,
                                                  double threshold, int& included, int& steps,
                                                  bool& first)
{
    // Records of another layout would be read past their ends.
    if (!isCompatible(&accessor) || (filter && !isCompatible(filter)))
        return false;
    const QMaAnalysisFramework* framework = analysisFramework();
    // Only spectra present both here and in the first pass are touched.
    const int32_t spectra = std::min(SpectrumBuffers.count(), accessor.spectra().count());
    const int32_t bands = framework->numberOfBands();

    std::vector<SmoothedGains> filterGains;
    if (filter) {
        // Filter gains are smoothed at the time-step rate: for example, 48000 Hz with 480 samples
        // per step gives 100 steps per second.
        const double timeStepsPerSecond =
            framework->samplingFrequency() / framework->samplesPerTimeStep();
        for (int32_t i = 0; i < spectra; ++i)
            filterGains.push_back(smoothGains(filter->TimeSeriesBuffers[i], seriesLength(segment),
                                              timeStepsPerSecond));
    }

    for (int32_t t = segment.BeginTime; t < segment.EndTime; ++t) {
        // A time step the accessor cannot reach stops the pass, and the steps already accumulated
        // stay.
        if (!accessor.timeStep(t))
            return false;
        bool include = false;
        // A step is included when any spectrum's rms at levels[bands + 1] exceeds the threshold;
        // levels[bands] holds the peak.
        for (int32_t i = 0; i < spectra && !include; ++i)
            include = accessor.spectrum(i)->levels()[bands + 1] > threshold;
        if (include)
            ++included;
        // steps counts every step, included or not, so series positions stay contiguous.
        ++steps;

        for (int32_t i = 0; i < spectra; ++i) {
            const double* levels = accessor.spectrum(i)->levels();
            const double peak = levels[bands];
            const double rms = levels[bands + 1];
            // The total gain is the caller's gain plus the filter's smoothed gain at this step.
            const double g = gain + (filter ? filterGains[std::size_t(i)].at(t) : 0.0);
            // The gain is lowered so that the peak after gain stays at 0 dB.
            const double offset = g - std::max(0.0, peak + g);
            if (QMaTimeSeries* series = TimeSeriesBuffers[i])
                series->timeSeries((IsPeak ? peak : rms) + offset, t, steps - 1);
            // Excluded steps reach the series but not the band levels.
            if (!include)
                continue;
            const QMaSpectrumRecord* filterRecord = filter ? filter->SpectrumBuffers[i] : nullptr;
            const double* filterLevels = filterRecord ? filterRecord->levels() : nullptr;
            double* out = SpectrumBuffers[i]->levels();
            for (int32_t b = 0; b < bands; ++b) {
                const double v = levels[b] + (filterLevels ? filterLevels[b] : 0.0) + offset;
                // Peak mode keeps the maximum of each band, while average mode sums the bands for
                // finaliseSpectrumResult to divide. first makes the first included step overwrite
                // rather than combine.
                if (IsPeak)
                    out[b] = first || v > out[b] ? v : out[b];
                else
                    out[b] = first ? v : out[b] + v;
            }
        }
        // first clears only after an included step, so excluded leading steps never seed the
        // bands.
        if (include)
            first = false;
    }
    return true;
}

void QMaAverageSpectrum::finaliseSpectrumResult(int count, const QMaAverageSpectrum* filter)
{
    // With a count of 0, the records are left as they are and only Count is set.
    if (count > 0) {
        for (int32_t i = 0; i < SpectrumBuffers.count(); ++i) {
            QMaSpectrumRecord* record = SpectrumBuffers[i];
            const QMaSpectrumRecord* added = filter ? filter->SpectrumBuffers[i] : nullptr;
            if (IsPeak) {
                // Peak records are never divided, and their loudness is updated only while
                // updateCount() is 0.
                if (record->updateCount() == 0)
                    record->updateZwickerLoudness(added);
                continue;
            }
            record->beginUpdate();
            // Sums become means: 3 included steps with a band sum of -30 give -10. A count of 1
            // needs no division.
            if (count != 1) {
                double* levels = record->levels();
                for (int32_t b = 0; b < record->numberOfBands(); ++b)
                    levels[b] /= count;
            }
            record->endUpdate(added);
        }
    }
    Count = count;
}

void QMaAverageSpectrum::convert(QMaAnalysisFramework* framework)
{
    if (!analysisFramework() || !framework)
        return;
    // A temporary framework object lets isConvertible test the target before anything changes.
    const QMaCommonFramework target(framework);
    if (!isConvertible(&target))
        return;
    QMaSpectrumRecordArray converted;
    // New records start at FloorLevel, and a record without a spline or band centres keeps those
    // band levels.
    createBuffers(framework, converted, nullptr, FloorLevel);
    const int32_t bands = framework->numberOfBands();
    const double* centres = framework->bandCentres();
    for (int32_t i = 0; i < converted.count(); ++i) {
        const QMaSpectrumRecord* from = SpectrumBuffers[i];
        QMaSpectrumRecord* to = converted[i];
        if (!from)
            continue;
        double* levels = to->levels();
        if (auto spline = from->createSpline(1, nullptr); spline && centres) {
            OsiCubicSplineContext context;
            for (int32_t b = 0; b < bands; ++b) {
                // The source spline is evaluated at the natural log of each new band centre.
                const double x = std::log(centres[b]);
                spline->findContext(x, context);
                levels[b] = spline->evaluateContext(x, context);
            }
        }
        // The peak and rms that follow the bands move to their positions for the new band count.
        levels[bands] = from->levels()[from->numberOfBands()];
        levels[bands + 1] = from->levels()[from->numberOfBands() + 1];
        to->ZwickerLoudness = from->ZwickerLoudness;
    }
    // Time series have no bands, so they are only given the new framework.
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i)
        TimeSeriesBuffers[i]->analysisFramework(framework);
    SpectrumBuffers = std::move(converted);
}

void QMaAverageSpectrum::copyAttributes(const QMaAverageSpectrum* other, const char* spectrumName)
{
    if (!other)
        return;
    // A null name copies all buffers and the peak flag. A name copies only that spectrum's record
    // and series, and an unknown name does nothing.
    if (!spectrumName) {
        createBuffers(other->analysisFramework(), SpectrumBuffers, &other->SpectrumBuffers,
                      FloorLevel);
        createBuffers(TimeSeriesBuffers, &other->TimeSeriesBuffers);
        IsPeak = other->IsPeak;
        return;
    }
    const QMaAnalysisFramework* framework = analysisFramework();
    const int index = framework ? framework->spectrumIndex(spectrumName, false) : -1;
    if (index < 0)
        return;
    if (QMaSpectrumRecord* record = SpectrumBuffers[index])
        record->copy(other->SpectrumBuffers[index]);
    if (QMaTimeSeries* series = TimeSeriesBuffers[index])
        series->copy(other->TimeSeriesBuffers[index]);
}

void QMaAverageSpectrum::reset(double level, double seriesValue, const char* spectrumName,
                               int numberOfTimeSteps)
{
    int first = 0;
    // Without a name, every index up to the larger of the two buffer counts is reset; with a name,
    // only that spectrum.
    int end = std::max(SpectrumBuffers.count(), TimeSeriesBuffers.count());
    if (spectrumName) {
        const QMaAnalysisFramework* framework = analysisFramework();
        first = framework ? framework->spectrumIndex(spectrumName, false) : -1;
        if (first < 0)
            return;
        end = first + 1;
    }
    for (int i = first; i < end; ++i) {
        if (QMaSpectrumRecord* record = SpectrumBuffers[i])
            record->reset(level);
        if (QMaTimeSeries* series = TimeSeriesBuffers[i]) {
            // A positive numberOfTimeSteps resizes each series before it is filled with
            // seriesValue; 0 or less keeps its length.
            if (numberOfTimeSteps > 0 && numberOfTimeSteps != series->numberOfTimeSteps())
                series->numberOfTimeSteps(numberOfTimeSteps);
            series->reset(seriesValue);
        }
    }
}

void QMaAverageSpectrum::clearTimeSeries()
{
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i) {
        if (TimeSeriesBuffers[i]->numberOfTimeSteps() > 0)
            TimeSeriesBuffers[i]->numberOfTimeSteps(0);
    }
}

void QMaAverageSpectrum::copyTimeSeries(const QMaAverageSpectrum* other)
{
    if (!other || !isCompatible(other))
        return;
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i) {
        QMaTimeSeries* series = TimeSeriesBuffers[i];
        const QMaTimeSeries* from = other->TimeSeriesBuffers[i];
        if (!from)
            continue;
        // Each series takes the other's length before copying.
        series->numberOfTimeSteps(from->numberOfTimeSteps());
        series->copy(from);
    }
}

double QMaAverageSpectrum::loudnessMatchGain(const QMaAverageSpectrum* other,
                                             double lowFrequency, double highFrequency) const
{
    if (!other)
        return 0.0;
    // Both sides compare their "mid" spectrum, and either one missing gives 0.
    const QMaSpectrumRecord* mine = spectrumRecord(SpectrumBuffers, "mid", false);
    const QMaSpectrumRecord* theirs = other->spectrumRecord(other->SpectrumBuffers, "mid", false);
    if (!mine || !theirs)
        return 0.0;
    const QMaTimeSeries* mySeries = timeSeriesRecord(TimeSeriesBuffers, "mid", false);
    const QMaTimeSeries* theirSeries =
        other->timeSeriesRecord(other->TimeSeriesBuffers, "mid", false);
    const double myMean = mySeries ? mySeries->average() : 0.0;
    const double theirMean = theirSeries ? theirSeries->average() : 0.0;
    const double myLoudness =
        mine->zwickerLoudness(nullptr, 0.0, lowFrequency, highFrequency, true);
    const double theirLoudness =
        theirs->zwickerLoudness(nullptr, 0.0, lowFrequency, highFrequency, true);
    // The difference of series means plus the difference of loudness over the band range. For
    // example, means of -20 and -23 with loudnesses of 10 and 9 give 3 + 1 = 4.
    return theirMean - myMean + theirLoudness - myLoudness;
}

bool QMaAverageSpectrum::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    const bool peak = IsPeak;
    const int32_t count = Count;
    out.write(&peak, OsiFileStream::Boolean);
    out.write(&count, OsiFileStream::Long);
    bool ok = true;
    // ok is combined after each write, so every record is still written after one fails.
    for (int32_t i = 0; i < SpectrumBuffers.count(); ++i)
        ok = SpectrumBuffers[i]->write(file) && ok;
    // A series without entries writes its count 0 and answers false; that is
    // its stored form, and a failed write shows in the stream.
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i)
        TimeSeriesBuffers[i]->write(file);
    ok = file.endBlock(position) && ok;
    return ok && !out.error();
}

bool QMaAverageSpectrum::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    // The current version is tried first, then version 1. Version 1 carries no count, so Count
    // reads back as 0.
    int version = ClassVersion;
    if (!file.beginClass(ClassName, version, end)) {
        version = 1;
        if (!file.beginClass(ClassName, version, end)) {
            // A failed class header still ends the block.
            file.endBlock(end);
            return false;
        }
    }
    OsiFileStream& in = file.stream();
    bool peak = false;
    int32_t count = 0;
    bool ok = in.read(&peak, OsiFileStream::Boolean);
    if (version >= 2)
        ok = ok && in.read(&count, OsiFileStream::Long) && count >= 0;

    // Read into copies, taken only when the record fits them whole: the
    // records carry no band count, so records written for another band count
    // show only as a record that does not end where its block ends.
    QMaSpectrumRecordArray records;
    QMaTimeSeriesArray series;
    // The copies are built from the current buffers, so they take the current framework's layout.
    createBuffers(analysisFramework(), records, &SpectrumBuffers, FloorLevel);
    createBuffers(series, &TimeSeriesBuffers);
    for (int32_t i = 0; ok && i < records.count(); ++i)
        ok = records[i]->read(file);
    for (int32_t i = 0; ok && i < series.count(); ++i)
        ok = series[i]->read(file);
    // The read must end exactly at the block end, since a record of another band count ends
    // elsewhere.
    ok = ok && in.tell() == end && !in.error();
    // endBlock runs whether or not reading succeeded, leaving the stream after the block.
    file.endBlock(end);
    if (!ok)
        return false;
    // Only a fully successful read replaces the buffers and flags; a failure keeps the old ones.
    SpectrumBuffers = std::move(records);
    TimeSeriesBuffers = std::move(series);
    IsPeak = peak;
    Count = count;
    return true;
}

void QMaAverageSpectrum::dump(OsiFileStream& stream, int& indent, const char* name) const
{
    const std::string outer = blanks(indent);
    stream.printf("%sQMaAverageSpectrum %s\n", outer.c_str(), name ? name : "");
    stream.printf("%s{\n", outer.c_str());
    // Nested dumps are indented two more, and indent is restored before the closing brace.
    indent += 2;
    const std::string inner = blanks(indent);
    stream.printf("\n%sIsPeak=%d\n", inner.c_str(), IsPeak ? 1 : 0);
    stream.printf("\n%sCount=%d\n", inner.c_str(), Count);
    char label[48];
    for (int32_t i = 0; i < SpectrumBuffers.count(); ++i) {
        std::snprintf(label, sizeof(label), "SpectrumBuffers[%d]", i);
        SpectrumBuffers[i]->dump(stream, indent, label);
    }
    for (int32_t i = 0; i < TimeSeriesBuffers.count(); ++i) {
        std::snprintf(label, sizeof(label), "TimeSeriesBuffers[%d]", i);
        TimeSeriesBuffers[i]->dump(stream, indent, label);
    }
    indent -= 2;
    stream.printf("%s}\n", outer.c_str());
}
