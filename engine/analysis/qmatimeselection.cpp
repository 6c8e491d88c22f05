/*
 * Keeps a node's selected time steps as segments sorted by their begin, with derived limits and a
 * step count, plus the node's own filter curve and dynamics characteristic, both held by reference
 * count, and its air and gain settings and switches. Setters store the node's own share of air and
 * gain; outside a filter-change bracket they refinalise the curve against the owner's average
 * spectrum, mark the owner dirty and recalculate its filtered spectra. Complex selections take
 * their segments from the second pass wherever a band range reaches the criteria's power. Level
 * statistics run every time step through a peak limiter.
 */
#include "qmatimeselection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "cofile.h"
#include "costructuredfile.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmadynamics.h"
#include "qmapass2.h"
#include "qmasubanalysis.h"

namespace {

// Level reported when a series is empty or its mean power is too small to take a logarithm of.
constexpr double FloorLevel = -200.0;
// Below this gain factor (an amplitude of -150 dB) the limiter reads -200 dB.
constexpr double GainFloor = 3.162277660168379e-08;
// Mean power below which calculateAverageLevels answers FloorLevel instead of taking log10 of a
// value near zero.
constexpr double PowerFloor = 1e-15;

// A negative indent gives an empty string.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

// The peak limiter of the level statistics: a reduction r (dB) that holds the
// peaks at the ceiling and recovers by a factor per time step.
struct Limiter {
    // release is the per-step recovery factor: 0 lifts any reduction fully after one step, values
    // near 1 recover slowly.
    explicit Limiter(double release) : release(release) {}

    // The reduction in force for a step whose peak is p (dB).
    double hold(double p)
    {
        // The reduction only deepens when the peak plus the current reduction passes the ceiling:
        // a peak 6 dB over the ceiling with r = 0 gives r = -6 and g about 0.501.
        if (r + p > QMaTimeSelection::LimiterCeiling_dB) {
            r = QMaTimeSelection::LimiterCeiling_dB - p;
            g = std::pow(10.0, r / 20.0);
        }
        return r;
    }
    void recover()
    {
        // Each step shrinks the gap to unity gain by release: g = 0.5 with release 0.9 becomes
        // 0.55, so r is about -5.19 dB.
        g = 1.0 - (1.0 - g) * release;
        r = g > GainFloor ? 20.0 * std::log10(g) : FloorLevel;
    }

    double release;
    double r = 0.0;
    double g = 1.0;
};

// exp(-recovery times the step duration in seconds); without a framework or with a non-positive
// sampling rate the answer is 0, so every reduction recovers at once.
double limiterRelease(const QMaAnalysisFramework* framework)
{
    if (!framework || framework->samplingFrequency() <= 0.0)
        return 0.0;
    return std::exp(-QMaTimeSelection::LimiterRecovery * framework->samplesPerTimeStep()
                    / framework->samplingFrequency());
}

} // namespace

// ---- Construction ----

QMaTimeSelection::QMaTimeSelection(const QMaSubAnalysis* owner)
{
    // With a null owner nothing is set up and no curves are made.
    initialise(owner, true, false, 0.0);
}

// The segments are copied and sorted by their begin.
QMaTimeSelection::QMaTimeSelection(const QMaSubAnalysis* owner, const QMaTimeSegment* segments,
                                   int count)
{
    initialise(owner, segments, count);
}

QMaTimeSelection::QMaTimeSelection(const QMaSubAnalysis* owner,
                                   const std::vector<QMaTimeSegment>& segments)
{
    initialise(owner, segments);
}

// With a null owner only the criteria are kept: no curves and no segments.
QMaTimeSelection::QMaTimeSelection(const QMaSubAnalysis* owner,
                                   const QMaSelectionCriteria& criteria, QMaAnalysisFile* document)
    : SelectionCriteria(criteria)
{
    if (owner) {
        initialise(owner, true, false, 0.0);
        initialiseTimeSegment(criteria, document);
    }
}

// Takes criteria and segments only, not the curves or the owner of other; the limits are
// recomputed from the copied segments.
QMaTimeSelection::QMaTimeSelection(const QMaTimeSelection& other)
    : OsiReferenceCount(), SelectionCriteria(other.SelectionCriteria), segments_(other.segments_)
{
    calculateTimeStepLimits();
}

QMaTimeSelection::~QMaTimeSelection()
{
    dropCurves();
}

void QMaTimeSelection::dropCurves()
{
    if (filter_)
        filter_->removeReference();
    if (dynamics_)
        dynamics_->removeReference();
    // Nulled so that a later initialise makes fresh curves and a second call releases nothing
    // twice.
    filter_ = nullptr;
    dynamics_ = nullptr;
}

// ---- Initialisation ----

void QMaTimeSelection::initialise(const QMaSubAnalysis* owner, bool recreate, bool peak,
                                  double level)
{
    // A null owner leaves owner, curves and segments untouched.
    if (!owner)
        return;
    owner_ = owner;
    // recreate forces new curves; without it existing curves, and so their settings, are kept and
    // only missing ones made.
    if (recreate)
        dropCurves();
    if (!filter_)
        filter_ = new QMaAverageSpectrum(owner->analysisFramework(), peak, level);
    if (!dynamics_)
        dynamics_ = new QMsDynamicRangeCharacteristic();
}

void QMaTimeSelection::takeSegments(const QMaTimeSegment* segments, int count)
{
    segments_.clear();
    if (segments && count > 0)
        segments_.assign(segments, segments + count);
    // Stable sort: segments with the same begin keep their given order; overlapping segments are
    // not merged.
    std::stable_sort(segments_.begin(), segments_.end(),
                     [](const QMaTimeSegment& a, const QMaTimeSegment& b) {
                         return a.BeginTime < b.BeginTime;
                     });
    calculateTimeStepLimits();
}

bool QMaTimeSelection::initialise(const QMaSubAnalysis* owner, const QMaTimeSegment* segments,
                                  int count)
{
    segments_.clear();
    initialise(owner, true, false, 0.0);
    takeSegments(segments, count);
    // False only when no curve could exist, i.e. a null owner and no earlier curve.
    return filter_ != nullptr;
}

bool QMaTimeSelection::initialise(const QMaSubAnalysis* owner,
                                  const std::vector<QMaTimeSegment>& segments)
{
    return initialise(owner, segments.data(), int(segments.size()));
}

bool QMaTimeSelection::initialise(const QMaSubAnalysis* owner,
                                  const QMaSelectionCriteria& criteria, QMaAnalysisFile* document,
                                  bool recreate)
{
    SelectionCriteria = criteria;
    segments_.clear();
    if (owner) {
        // With recreate false the curve and dynamics survive re-deriving the segments from new
        // criteria.
        initialise(owner, recreate, false, 0.0);
        initialiseTimeSegment(criteria, document);
    }
    calculateTimeStepLimits();
    return filter_ != nullptr;
}

bool QMaTimeSelection::initialiseTimeSegment(const QMaSelectionCriteria& criteria,
                                             QMaAnalysisFile* document)
{
    SelectionCriteria = criteria;
    segments_.clear();
    bool result = false;
    // Without a second pass, owner or valid spectrum index the answer is false and the segments
    // stay empty.
    const QMaTimeStepBySpectrum* pass = document ? document->secondPass() : nullptr;
    if (pass && owner_) {
        QMaTimeStepBySpectrumAccessor reader(pass, nullptr);
        const QMaAnalysisFramework* framework = reader.analysisFramework();
        const int index = SelectionCriteria.SpectrumIndex;
        if (framework && index >= 0 && index < framework->numberOfSpectrums()
            && reader.selectSpectrum(index)) {
            std::map<int, int> found;
            findInTimeSamples(found, &reader);
            // The map is ordered by time step, so adjacent steps join: steps 3, 4, 5 and 9 give
            // [3, 6) and [9, 10).
            for (const auto& entry : found) {
                const int step = entry.first;
                if (!segments_.empty() && segments_.back().EndTime == step)
                    segments_.back().EndTime = step + 1;
                else
                    segments_.push_back({step, step + 1});
            }
            result = true;
        }
    }
    calculateTimeStepLimits();
    return result;
}

void QMaTimeSelection::findInTimeSamples(std::map<int, int>& found,
                                         QMaTimeStepBySpectrumAccessor* accessor)
{
    found.clear();
    if (!accessor || !owner_ || !owner_->analysisFramework())
        return;
    const QMaAnalysisFramework* framework = owner_->analysisFramework();
    const int bands = framework->numberOfBands();
    const double* centres = framework->bandCentres();
    if (bands < 1 || !centres)
        return;
    // One scan: a band first answers whether it reaches the lower frequency,
    // then whether it lies beyond the upper one, which ends the range.
    int lo = -1;
    int hi = bands - 1;
    for (int b = 0; b < bands; ++b) {
        if (lo < 0 && centres[b] >= SelectionCriteria.BeginFrequency)
            lo = b;
        if (centres[b] > SelectionCriteria.EndFrequency) {
            hi = b - 1;
            break;
        }
    }
    // When no centre reaches BeginFrequency the range starts at band 0; when EndFrequency is below
    // the first centre hi is -1 and no band is tested.
    if (lo < 0)
        lo = 0;
    // The range never passes the accessor's entries.
    hi = std::min(hi, accessor->numberOfEntries() - 1);
    // Each band's levels fall with the rank: the first rank without a hit
    // ends the search.
    for (int rank = 0; accessor->record(rank); ++rank) {
        const QMaValueAndTime* entries = accessor->entries();
        bool hit = false;
        for (int b = lo; b <= hi; ++b) {
            // A band hits when its value at this rank reaches the criteria's power at its centre;
            // keying by time step drops duplicates found by several bands or ranks.
            if (entries[b].value >= SelectionCriteria.powerAt(centres[b])) {
                found[entries[b].timeStep] = entries[b].timeStep;
                hit = true;
            }
        }
        if (!hit)
            break;
    }
}

// Const, yet it refreshes the cached limits. Limits are the lowest begin and highest end; the
// count sums lengths, so overlaps count twice: [2, 5) and [8, 10) give 2, 10 and 5. The sum is
// clamped into int32.
void QMaTimeSelection::calculateTimeStepLimits() const
{
    if (segments_.empty()) {
        beginTimeLimit_ = endTimeLimit_ = timeCount_ = 0;
        return;
    }
    int32_t begin = segments_.front().BeginTime;
    int32_t end = segments_.front().EndTime;
    int64_t count = 0;
    for (const QMaTimeSegment& segment : segments_) {
        begin = std::min(begin, segment.BeginTime);
        end = std::max(end, segment.EndTime);
        count += int64_t(segment.EndTime) - segment.BeginTime;
    }
    beginTimeLimit_ = begin;
    endTimeLimit_ = end;
    timeCount_ = int32_t(std::clamp<int64_t>(count, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max()));
}

// ---- Segments ----

bool QMaTimeSelection::updateTimeSegment(int begin, int end)
{
    // Only a single-segment selection can be moved, and only to a non-empty range.
    if (begin >= end || segments_.size() != 1)
        return false;
    segments_.front() = {begin, end};
    if (owner_) {
        std::vector<int> scratch;
        // Marks the owner and its ancestors; the collected ids are not used here.
        owner_->markAsDirtyInner(AllChanged, scratch);
        owner_->notifyModified();
    }
    calculateTimeStepLimits();
    return true;
}

void QMaTimeSelection::updateTimeSegment(const QMaSelectionCriteria& criteria,
                                         QMaAnalysisFile* document)
{
    if (!document || !owner_)
        return;
    // The owner is marked only when the criteria could be applied; otherwise the segments are left
    // empty.
    if (initialiseTimeSegment(criteria, document)) {
        std::vector<int> scratch;
        owner_->markAsDirtyInner(AllChanged, scratch);
        owner_->notifyModified();
    }
}

bool QMaTimeSelection::updateTimeExtent(int timeSteps, bool last)
{
    bool result = false;
    // A single segment is cut at timeSteps, or stretched to it when last: [100, 500) becomes [100,
    // 450) for 450, [100, 600) for 600 with last, and stays as it is for 600 without. A segment
    // starting at or after timeSteps is kept and false returned.
    if (segments_.size() == 1) {
        QMaTimeSegment& segment = segments_.front();
        if (segment.BeginTime < timeSteps) {
            if (timeSteps < segment.EndTime || last)
                segment.EndTime = timeSteps;
            result = true;
        }
    } else if (!segments_.empty()) {
        std::vector<QMaTimeSegment> kept;
        for (QMaTimeSegment segment : segments_) {
            if (segment.BeginTime >= timeSteps)
                continue;
            segment.EndTime = std::min(segment.EndTime, int32_t(timeSteps));
            kept.push_back(segment);
        }
        segments_ = std::move(kept);
        result = true;
    }
    calculateTimeStepLimits();
    return result;
}

// Subtracts each of other's segments from each of this one's: [0, 10) minus [3, 5) leaves [0, 3)
// and [5, 10). Empty cuts are passed over and empty pieces dropped.
void QMaTimeSelection::exclude(const QMaTimeSelection* other)
{
    if (!other)
        return;
    std::vector<QMaTimeSegment> result;
    for (const QMaTimeSegment& segment : segments_) {
        std::vector<QMaTimeSegment> pieces{segment};
        for (const QMaTimeSegment& cut : other->segments_) {
            std::vector<QMaTimeSegment> next;
            for (const QMaTimeSegment& piece : pieces) {
                if (cut.EndTime <= piece.BeginTime || cut.BeginTime >= piece.EndTime
                    || cut.empty()) {
                    next.push_back(piece);
                    continue;
                }
                if (piece.BeginTime < cut.BeginTime)
                    next.push_back({piece.BeginTime, cut.BeginTime});
                if (cut.EndTime < piece.EndTime)
                    next.push_back({cut.EndTime, piece.EndTime});
            }
            pieces = std::move(next);
        }
        for (const QMaTimeSegment& piece : pieces) {
            if (!piece.empty())
                result.push_back(piece);
        }
    }
    segments_ = std::move(result);
    calculateTimeStepLimits();
}

bool QMaTimeSelection::contains(int step, bool singleSegment) const
{
    if (singleSegment && segments_.size() != 1)
        return false;
    // Quick rejection by the limits; a step equal to endTimeLimit_ passes here but is in no
    // segment, as ends are exclusive.
    if (step < beginTimeLimit_ || step > endTimeLimit_)
        return false;
    return std::any_of(segments_.begin(), segments_.end(), [step](const QMaTimeSegment& s) {
        return s.BeginTime <= step && step < s.EndTime;
    });
}

// ---- Filter settings ----

double QMaTimeSelection::ancestorsShare(bool gainShare) const
{
    double sum = 0.0;
    if (!owner_ || !owner_->complete())
        return sum;
    for (const QMaSubAnalysis* node = owner_->parent(); node; node = node->parent()) {
        if (const QMaTimeSelection* selection = node->timeSelection())
            sum += gainShare ? selection->Gain : selection->Air;
    }
    return sum;
}

// Refinalises the curve against the owner's unfiltered average, marks the owner and its ancestors
// with changed, notifies, then recalculates the owner's filtered spectra without descending.
void QMaTimeSelection::completeSetting(QMaFilterPlanChanged changed)
{
    if (!owner_)
        return;
    if (filter_)
        filter_->finaliseSpectrumResult(1, owner_->averageSpectrum());
    std::vector<int> scratch;
    owner_->markAsDirtyInner(changed, scratch);
    owner_->notifyModified();
    owner_->updateFilteredSpectrums(false);
}

bool QMaTimeSelection::gain(double total)
{
    // Complex selections take no gain.
    if (isComplex())
        return false;
    // Example: ancestors holding 2 and 1 dB and a total of 5 dB leave an own gain of 2 dB.
    const double own = total - ancestorsShare(true);
    if (own == Gain)
        return false;
    Gain = own;
    if (owner_ && owner_->parent()) {
        // Inside a filter-change bracket the recalculation is left to the outermost end.
        if (FilterChangeDepth == 0 && filter_)
            completeSetting(GainChanged);
    } else if (owner_ && owner_->filterPlan()) {
        // The root's gain is the outer gain of the whole filter: it goes to
        // the plan spectrum and realisation files, not into the spectra.
        owner_->updateOuterGain(Gain);
        owner_->notifyModified();
    }
    // True when the own share changed, even if nothing was recalculated yet.
    return true;
}

bool QMaTimeSelection::air(double total)
{
    if (isComplex())
        return false;
    const double own = total - ancestorsShare(false);
    if (own == Air)
        return false;
    Air = own;
    // Unlike gain, the root's air also goes through completeSetting.
    if (FilterChangeDepth == 0 && filter_ && owner_)
        completeSetting(AirChanged);
    return true;
}

namespace {

// True only on a real change, so callers skip recalculating for a repeated setting.
bool setSwitch(bool& value, bool on)
{
    if (value == on)
        return false;
    value = on;
    return true;
}

} // namespace

bool QMaTimeSelection::airOn(bool on)
{
    if (!setSwitch(AirOn, on))
        return false;
    // At the root a switch is only stored, with no recalculation.
    if (owner_ && owner_->parent() && FilterChangeDepth == 0 && filter_)
        completeSetting(FilterChanged);
    return true;
}

bool QMaTimeSelection::filterOn(bool on)
{
    if (!setSwitch(FilterOn, on))
        return false;
    if (owner_ && owner_->parent() && FilterChangeDepth == 0 && filter_)
        completeSetting(FilterChanged);
    return true;
}

bool QMaTimeSelection::compressorOn(bool on)
{
    if (!setSwitch(CompressorOn, on))
        return false;
    if (owner_ && owner_->parent() && FilterChangeDepth == 0 && filter_)
        completeSetting(DynamicsChanged);
    return true;
}

// Adds the ancestors' shares to the running sums; for the root or an incomplete owner the sums are
// left as they are and false returned.
bool QMaTimeSelection::addParentParameters(double& airSum, double& gainSum) const
{
    if (!owner_ || !owner_->complete() || !owner_->parent())
        return false;
    airSum += ancestorsShare(false);
    gainSum += ancestorsShare(true);
    return true;
}

void QMaTimeSelection::newFilter(bool keepGain, bool keepAir, const char* spectrumName,
                                 const QMaSubAnalysis* filterTemplate)
{
    // Raising the depth keeps the gain and air calls below from recalculating one by one; the
    // single completeSetting comes at the end.
    ++FilterChangeDepth;
    if (!keepGain) {
        // A total of 0 sets the own share to minus the ancestors' share: ancestors holding 3 dB
        // give an own gain of -3 dB. At the root it also sends the outer gain.
        gain(0.0);
        if (dynamics_)
            dynamics_->reset();
    }
    if (!keepAir)
        air(0.0);
    if (filter_) {
        // The curve takes the template's attributes when the template has a curve; otherwise it is
        // flattened and sized to timeCount_.
        const QMaTimeSelection* source = filterTemplate ? filterTemplate->timeSelection() : nullptr;
        if (source && source->filter_)
            filter_->copyAttributes(source->filter_, spectrumName);
        else
            filter_->reset(0.0, 0.0, spectrumName, timeCount_);
    }
    if (--FilterChangeDepth == 0 && filter_ && owner_)
        completeSetting(FilterChanged);
}

// Copies settings, curve and dynamics but neither segments nor criteria, and marks nothing dirty.
void QMaTimeSelection::copyAttributes(const QMaTimeSelection* other)
{
    if (!other)
        return;
    Air = other->Air;
    Gain = other->Gain;
    AirOn = other->AirOn;
    FilterOn = other->FilterOn;
    CompressorOn = other->CompressorOn;
    if (filter_ && other->filter_) {
        filter_->copyAttributes(other->filter_, nullptr);
        if (owner_)
            filter_->finaliseSpectrumResult(1, owner_->averageSpectrum());
    }
    if (dynamics_ && other->dynamics_)
        dynamics_->copyAttributes(other->dynamics_);
}

bool QMaTimeSelection::convert(QMaAnalysisFramework* framework)
{
    if (framework && filter_) {
        filter_->convert(framework);
        if (owner_)
            filter_->finaliseSpectrumResult(1, owner_->averageSpectrum());
    }
    return false;
}

void QMaTimeSelection::updateFilterPlan(QMaFilterPlan* plan)
{
    if (!plan || !owner_)
        return;
    // One opening and one closing transition per segment, keyed by the owner's Id.
    for (const QMaTimeSegment& segment : segments_) {
        plan->addTransition(owner_->Id, segment.BeginTime, true);
        plan->addTransition(owner_->Id, segment.EndTime, false);
    }
}

// ---- Levels ----

void QMaTimeSelection::calculateAverageLevels(double& level, double& filteredLevel,
                                              double threshold, const char* spectrumName) const
{
    // On early return level and filteredLevel keep whatever the caller put in them.
    if (!spectrumName || !owner_ || !owner_->complete())
        return;
    // Brings the filtered spectra up to date before they are read.
    owner_->updateFilteredSpectrums(false);
    const double release = limiterRelease(owner_->analysisFramework());
    const double include = QMaCommonFramework::IncludeThreshold + threshold;

    auto pass = [&](const QMaAverageSpectrum* averages, const QMaAverageSpectrum* peaks,
                    double offset) {
        const QMaTimeSeries* a =
            averages->timeSeriesRecord(averages->TimeSeriesBuffers, spectrumName, false);
        const QMaTimeSeries* p = peaks->timeSeriesRecord(peaks->TimeSeriesBuffers, spectrumName, false);
        // A missing series yields 0.0, an empty one FloorLevel.
        if (!a || !p)
            return 0.0;
        if (a->numberOfTimeSteps() < 1 || p->numberOfTimeSteps() < 1)
            return FloorLevel;
        // Entries beyond either series do not exist.
        const int count = std::min({int(timeCount_), int(a->numberOfTimeSteps()),
                                    int(p->numberOfTimeSteps())});
        Limiter limiter(release);
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < count; ++k) {
            // Steps below the threshold neither drive nor recover the limiter.
            if (a->entries()[k].value < include)
                continue;
            const double x = a->entries()[k].value + offset;
            const double r = limiter.hold(p->entries()[k].value + offset);
            // Power mean of the limited levels: steps at -20 and -30 dB with r = 0 give a mean
            // power of 0.0055, about -22.6 dB.
            sum += std::pow(10.0, (x + r) / 10.0);
            ++n;
            limiter.recover();
        }
        return n > 0 && sum / n > PowerFloor ? 10.0 * std::log10(sum / n) : FloorLevel;
    };
    level = pass(owner_->averageSpectrum(), owner_->peakSpectrum(), 0.0);
    // The filtered pass adds the own gain to every average and peak.
    filteredLevel = pass(owner_->filteredAverageSpectrum(), owner_->filteredPeakSpectrum(), Gain);
}

void QMaTimeSelection::calculateHistograms(QMaHistogram* levels, QMaHistogram* peaks,
                                           const char* spectrumName, bool filtered) const
{
    if (!spectrumName || !owner_ || !owner_->complete())
        return;
    if (filtered)
        owner_->updateFilteredSpectrums(false);
    const QMaAverageSpectrum* averages =
        filtered ? owner_->filteredAverageSpectrum() : owner_->averageSpectrum();
    const QMaAverageSpectrum* peakSpectrum =
        filtered ? owner_->filteredPeakSpectrum() : owner_->peakSpectrum();
    const double offset = filtered ? Gain : 0.0;
    // Unlike calculateAverageLevels every step counts, with no threshold; with a null histogram
    // nothing is reset.
    if (!levels || !peaks)
        return;
    const QMaTimeSeries* a =
        averages->timeSeriesRecord(averages->TimeSeriesBuffers, spectrumName, false);
    const QMaTimeSeries* p =
        peakSpectrum->timeSeriesRecord(peakSpectrum->TimeSeriesBuffers, spectrumName, false);
    levels->reset();
    peaks->reset();
    // Without both series the histograms are still reset and normalised, empty.
    if (a && p && a->numberOfTimeSteps() > 0 && p->numberOfTimeSteps() > 0) {
        const int count = std::min({int(timeCount_), int(a->numberOfTimeSteps()),
                                    int(p->numberOfTimeSteps())});
        Limiter limiter(limiterRelease(owner_->analysisFramework()));
        for (int k = 0; k < count; ++k) {
            const double peak = p->entries()[k].value + offset;
            const double r = limiter.hold(peak);
            levels->addValue(a->entries()[k].value + offset + r);
            peaks->addValue(peak + r);
            limiter.recover();
        }
    }
    levels->normalise();
    peaks->normalise();
}

// ---- Persistence and text ----

bool QMaTimeSelection::write(OsiStructuredFile& file) const
{
    // Fails before opening the block when a curve is missing or the segment count does not fit a
    // long.
    if (!filter_ || !dynamics_ || !OsiCountFitsLong(segments_.size()))
        return false;
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    // Criteria are written only for complex selections. Later failures do not stop writing, so the
    // block is always closed.
    bool ok = !isComplex() || SelectionCriteria.write(file);
    const double values[2] = {Air, Gain};
    const bool switches[3] = {AirOn, FilterOn, CompressorOn};
    const int32_t count = int32_t(segments_.size());
    out.write(values, OsiFileStream::Double, 2);
    out.write(switches, OsiFileStream::Boolean, 3);
    out.write(&count, OsiFileStream::Long);
    ok = filter_->write(file) && ok;
    for (const QMaTimeSegment& segment : segments_)
        ok = segment.write(out) && ok;
    ok = dynamics_->write(file) && ok;
    ok = file.endBlock(position) && ok;
    return ok && !out.error();
}

bool QMaTimeSelection::read(OsiStructuredFile& file)
{
    // Settings, criteria and segments are read into locals and committed only when the whole
    // record checks out; the curve and dynamics are read in place.
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& in = file.stream();
    QMaSelectionCriteria criteria = SelectionCriteria;
    criteria.read(file);
    double values[2] = {};
    bool switches[3] = {};
    int32_t count = 0;
    bool ok = in.read(values, OsiFileStream::Double, 2)
              && in.read(switches, OsiFileStream::Boolean, 3) && in.read(&count, OsiFileStream::Long)
              && count >= 0 && int64_t(count) <= (end - in.tell()) / (2 * in.storedSize(OsiFileStream::Long));
    ok = ok && filter_ && filter_->read(file);
    std::vector<QMaTimeSegment> segments(ok ? std::size_t(count) : 0);
    for (QMaTimeSegment& segment : segments)
        ok = ok && segment.read(in) && segment.BeginTime <= segment.EndTime;
    ok = ok && segmentsFit(segments);
    ok = ok && dynamics_ && dynamics_->read(file) && in.tell() <= end && !in.error();
    // The block is closed whatever failed, so the file stays positioned after it.
    file.endBlock(end);
    if (!ok)
        return false;
    SelectionCriteria = criteria;
    Air = values[0];
    Gain = values[1];
    AirOn = switches[0];
    FilterOn = switches[1];
    CompressorOn = switches[2];
    takeSegments(segments.data(), int(segments.size()));
    // Complex selections keep no air or gain.
    if (isComplex())
        Air = Gain = 0.0;
    // The curve's series carry one entry per selected time step.
    const QMaAnalysisFramework* framework = filter_->analysisFramework();
    const int spectra = framework ? framework->numberOfSpectrums() : 0;
    // A series of another length is rebuilt zero-filled in segment order, each entry tagged with
    // its time step: [2, 4) and [7, 8) give entries for steps 2, 3 and 7.
    for (int s = 0; s < spectra; ++s) {
        QMaTimeSeries* series = filter_->TimeSeriesBuffers[s];
        if (!series || series->numberOfTimeSteps() == timeCount_)
            continue;
        series->numberOfTimeSteps(0);
        series->numberOfTimeSteps(timeCount_);
        int position = 0;
        for (const QMaTimeSegment& segment : segments_) {
            for (int32_t t = segment.BeginTime; t < segment.EndTime; ++t)
                series->timeSeries(0.0, t, position++);
        }
    }
    return true;
}

int64_t QMaTimeSelection::readableTimeSteps() const
{
    const QMaAnalysisFile* document = owner_ ? owner_->document() : nullptr;
    const QMaSpectrumByTimeStep* pass = document ? document->firstPass() : nullptr;
    if (pass) {
        // A filter made for an older state of the audio file may be somewhat
        // longer and is fitted to the analysis once read.
        const int64_t n = pass->numberOfTimeSteps();
        // Allows MaximumExtentChange beyond the first pass: 1000 steps allow 1050, 1001 allow
        // 1052.
        return n + int64_t(std::ceil(double(n) * QMaSubAnalysis::MaximumExtentChange));
    }
    // Without an analysis (a reference), the curve read just before holds
    // one entry per selected time step.
    int64_t stored = 0;
    // Takes the longest series of the curve.
    const QMaAnalysisFramework* framework = filter_ ? filter_->analysisFramework() : nullptr;
    for (int s = 0; framework && s < framework->numberOfSpectrums(); ++s) {
        if (const QMaTimeSeries* series = filter_->TimeSeriesBuffers[s])
            stored = std::max<int64_t>(stored, series->numberOfTimeSteps());
    }
    return stored;
}

bool QMaTimeSelection::segmentsFit(const std::vector<QMaTimeSegment>& segments) const
{
    // Every segment and their total stay within the time steps there are, so
    // that a corrupt end cannot size the curve's series or loop without bound.
    const int64_t limit = readableTimeSteps();
    // Negative begins are rejected, and overlapping segments count twice towards the total.
    int64_t total = 0;
    for (const QMaTimeSegment& segment : segments) {
        if (segment.BeginTime < 0 || segment.EndTime > limit)
            return false;
        total += int64_t(segment.EndTime) - segment.BeginTime;
    }
    return total <= limit;
}

void QMaTimeSelection::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    // The body and the nested dumps are written two blanks deeper; the indent is restored before
    // the closing brace.
    indent += 2;
    const std::string q = blanks(indent);
    const std::string w = blanks(indent + 2);
    out.printf("%sQMaTimeSelection %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    if (isComplex())
        SelectionCriteria.dump(out, indent, "SelectionCriteria");
    out.printf("%sAir=%g\n", q.c_str(), Air);
    out.printf("%sGain=%g\n", q.c_str(), Gain);
    out.printf("%sAirOn=%d\n", q.c_str(), AirOn ? 1 : 0);
    out.printf("%sFilterOn=%d\n", q.c_str(), FilterOn ? 1 : 0);
    out.printf("%sCompressorOn=%d\n", q.c_str(), CompressorOn ? 1 : 0);
    out.printf("%sTimeSegments=%d\n", q.c_str(), int(segments_.size()));
    if (filter_)
        filter_->dump(out, indent, "Filter");
    out.printf("\n%sTimeSegmentData\n", q.c_str());
    out.printf("%s{\n", q.c_str());
    out.printf("%s[", w.c_str());
    for (const QMaTimeSegment& segment : segments_)
        out.printf("{%d,%d},\n%s ", int(segment.BeginTime), int(segment.EndTime), w.c_str());
    out.printf("]\n");
    out.printf("%s}\n\n", q.c_str());
    if (dynamics_)
        dynamics_->dump(out, indent, "DynamicRangeCharacteristic");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}
