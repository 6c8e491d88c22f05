/*
 * Shares a reference-counted analysis framework through QMaCommonFramework, the base of spectrum
 * records and time series, and compares layouts at three levels of strictness. A spectrum record
 * holds one level per band, followed by peak and rms in the last two slots. It recomputes Zwicker
 * loudness when its outermost update bracket closes, and it can build a cubic spline over band
 * levels smoothed by a moving average. A time series holds value and time-step entries and tracks
 * their extremes. Each class writes and reads itself through a structured file's stream; reads
 * check sizes before they take anything.
 */
#include "qmarecords.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "cofile.h"
#include "cospline.h"
#include "costructuredfile.h"

namespace {

// A negative indent yields an empty string.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

} // namespace

// ---- QMaCommonFramework ----

QMaCommonFramework::QMaCommonFramework(QMaAnalysisFramework* framework) : framework_(framework)
{
    // A null framework is allowed; it makes every layout comparison false.
    if (framework_)
        framework_->addReference();
}

// The copy shares the same framework object and takes one more reference on it, rather than
// copying it.
QMaCommonFramework::QMaCommonFramework(const QMaCommonFramework& other)
    : OsiReferenceCount(), framework_(other.framework_)
{
    if (framework_)
        framework_->addReference();
}

QMaCommonFramework::~QMaCommonFramework()
{
    if (framework_)
        framework_->removeReference();
}

// The new reference is taken before the old one is dropped, so setting the framework already held
// never lets its count reach zero in between.
void QMaCommonFramework::analysisFramework(QMaAnalysisFramework* framework)
{
    if (framework)
        framework->addReference();
    QMaAnalysisFramework* old = framework_;
    framework_ = framework;
    if (old)
        old->removeReference();
}

// Unlike the time-series overload, this one uses the framework passed in, not the record's own. It
// builds one record per spectrum, copying source entries that are not null and creating the rest
// at level.
void QMaCommonFramework::createBuffers(QMaAnalysisFramework* framework,
                                       QMaSpectrumRecordArray& records,
                                       const QMaSpectrumRecordArray* source, double level) const
{
    // Built aside first, so that a source that is the array itself is still
    // whole while it is copied.
    QMaSpectrumRecordArray fresh;
    // No framework, or no spectra, gives an empty array.
    const int n = framework ? framework->numberOfSpectrums() : 0;
    if (n > 0) {
        fresh.items_.reset(new QMaSpectrumRecord*[n]);
        fresh.count_ = n;
        for (int i = 0; i < n; ++i) {
            const QMaSpectrumRecord* from = source ? (*source)[i] : nullptr;
            fresh.items_[i] =
                from ? new QMaSpectrumRecord(*from) : new QMaSpectrumRecord(framework, level);
        }
    }
    records = std::move(fresh);
}

void QMaCommonFramework::destroyBuffers(QMaSpectrumRecordArray& records) const
{
    records.release();
}

void QMaCommonFramework::createBuffers(QMaTimeSeriesArray& series,
                                       const QMaTimeSeriesArray* source) const
{
    QMaTimeSeriesArray fresh;
    // Sized by the object's own framework; without one the result is empty.
    const int n = framework_ ? framework_->numberOfSpectrums() : 0;
    if (n > 0) {
        fresh.items_.reset(new QMaTimeSeries*[n]);
        fresh.count_ = n;
        for (int i = 0; i < n; ++i) {
            const QMaTimeSeries* from = source ? (*source)[i] : nullptr;
            fresh.items_[i] = from ? new QMaTimeSeries(*from) : new QMaTimeSeries(framework_);
        }
    }
    series = std::move(fresh);
}

void QMaCommonFramework::destroyBuffers(QMaTimeSeriesArray& series) const { series.release(); }

QMaSpectrumRecord* QMaCommonFramework::spectrumRecord(const QMaSpectrumRecordArray& records,
                                                      const char* name, bool fallback) const
{
    // The name is resolved through the framework's spectrumIndex, with fallback passed on
    // unchanged.
    return framework_ ? records[framework_->spectrumIndex(name, fallback)] : nullptr;
}

QMaTimeSeries* QMaCommonFramework::timeSeriesRecord(const QMaTimeSeriesArray& series,
                                                    const char* name, bool fallback) const
{
    return framework_ ? series[framework_->spectrumIndex(name, fallback)] : nullptr;
}

QMaSpectrumRecord* QMaCommonFramework::midSpectrumRecord(const QMaSpectrumRecordArray& records,
                                                         int sideSpectrumIndex) const
{
    // A negative side index or a missing framework gives null without consulting the framework.
    if (!framework_ || sideSpectrumIndex < 0)
        return nullptr;
    return records[framework_->midAssociatedIndex(sideSpectrumIndex)];
}

bool QMaCommonFramework::sameLayout(const QMaAnalysisFramework* a, const QMaAnalysisFramework* b)
{
    // All eight properties must match, with the doubles compared exactly. A null on either side,
    // including both null, counts as a different layout.
    return a && b && a->numberOfChannelSpectra() == b->numberOfChannelSpectra()
           && a->numberOfSpectrums() == b->numberOfSpectrums()
           && a->bandsPerOctave() == b->bandsPerOctave()
           && a->numberOfBands() == b->numberOfBands()
           && a->samplesPerTimeStep() == b->samplesPerTimeStep()
           && a->samplesPerFrameOrder() == b->samplesPerFrameOrder()
           && a->baseFrequencyRatio() == b->baseFrequencyRatio()
           && a->samplingFrequency() == b->samplingFrequency();
}

bool QMaCommonFramework::isCompatible(const QMaCommonFramework* other) const
{
    return other && sameLayout(framework_, other->framework_);
}

bool QMaCommonFramework::isConvertible(const QMaCommonFramework* other) const
{
    const QMaAnalysisFramework* a = framework_;
    const QMaAnalysisFramework* b = other ? other->framework_ : nullptr;
    // Looser than sameLayout: the band layout, frame order and frequency ratio may differ.
    return a && b && a->numberOfChannelSpectra() == b->numberOfChannelSpectra()
           && a->numberOfSpectrums() == b->numberOfSpectrums()
           && a->samplesPerTimeStep() == b->samplesPerTimeStep()
           && a->samplingFrequency() == b->samplingFrequency();
}

bool QMaCommonFramework::isPlayerCompatible(const QMaCommonFramework* other) const
{
    const QMaAnalysisFramework* a = framework_;
    const QMaAnalysisFramework* b = other ? other->framework_ : nullptr;
    // The spectrum count and band layout may differ, but the frame order must match.
    return a && b && a->numberOfChannelSpectra() == b->numberOfChannelSpectra()
           && a->samplesPerTimeStep() == b->samplesPerTimeStep()
           && a->samplesPerFrameOrder() == b->samplesPerFrameOrder()
           && a->samplingFrequency() == b->samplingFrequency();
}

// ---- QMaSpectrumRecord ----

QMaSpectrumRecord::QMaSpectrumRecord(QMaAnalysisFramework* framework, double level)
    : QMaCommonFramework(framework),
      levelCount_((framework ? std::max(framework->numberOfBands(), 0) : 0) + 2)
{
    // The band count plus two slots. For example, 30 bands give 32 doubles, with peak at 30 and
    // rms at 31; a record without a framework has only those two slots.
    levels_.reset(new double[levelCount_]);
    initBuffer(levels_.get(), level, levelCount_);
}

QMaSpectrumRecord::QMaSpectrumRecord(const QMaSpectrumRecord& other)
    : QMaCommonFramework(other), ZwickerLoudness(other.ZwickerLoudness),
      levelCount_(other.levelCount_), updateCount_(other.updateCount_)
{
    // The levels are copied deep and the framework is shared; an update bracket still open in
    // other stays open in the copy.
    levels_.reset(new double[levelCount_]);
    std::copy_n(other.levels_.get(), levelCount_, levels_.get());
}

QMaSpectrumRecord::~QMaSpectrumRecord() = default;

void QMaSpectrumRecord::copy(const QMaSpectrumRecord* other)
{
    // A record of another layout or size is ignored without a report.
    if (!other || !sameLayout(analysisFramework(), other->analysisFramework())
        || other->levelCount_ != levelCount_)
        return;
    std::copy_n(other->levels_.get(), levelCount_, levels_.get());
}

// Also resets the peak and rms slots.
void QMaSpectrumRecord::reset(double level) { initBuffer(levels_.get(), level, levelCount_); }

bool QMaSpectrumRecord::band_dB(int band, double& centre, double& level) const
{
    const QMaAnalysisFramework* framework = analysisFramework();
    // Checked against both the record's and the framework's band counts, so neither array is read
    // out of range.
    if (!framework || band < 0 || band >= numberOfBands() || band >= framework->numberOfBands())
        return false;
    centre = framework->bandCentres()[band];
    level = levels_[band];
    return true;
}

bool QMaSpectrumRecord::bandMagnitude_dB(int band, double level)
{
    if (band < 0 || band >= numberOfBands())
        return false;
    levels_[band] = level;
    return true;
}

bool QMaSpectrumRecord::peakAndRmsLevel_dB(double peak, double rms)
{
    // levelCount_ is at least 2, so these slots always exist.
    levels_[levelCount_ - 2] = peak;
    levels_[levelCount_ - 1] = rms;
    return true;
}

bool QMaSpectrumRecord::fitsFramework(const QMaSpectrumRecord* added) const
{
    const QMaAnalysisFramework* framework = analysisFramework();
    // With added given, both records must have the framework's band count, because the two level
    // arrays are summed band by band.
    return framework && framework->numberOfBands() == numberOfBands()
           && (!added || added->numberOfBands() == numberOfBands());
}

double QMaSpectrumRecord::zwickerLoudness(const QMaSpectrumRecord* added, double offset,
                                          double lowFrequency, double highFrequency,
                                          bool normalised) const
{
    if (!fitsFramework(added))
        return 0.0;
    // Returns 0 when the records do not fit the framework.
    return analysisFramework()->zwickerLoudness(levels_.get(),
                                                added ? added->levels_.get() : nullptr, offset,
                                                lowFrequency, highFrequency, normalised);
}

void QMaSpectrumRecord::updateZwickerLoudness(const QMaSpectrumRecord* added)
{
    // The default offset and frequency range, not normalised.
    ZwickerLoudness = zwickerLoudness(added, 0.0, 0.0, 0.0, false);
}

void QMaSpectrumRecord::beginUpdate() { ++updateCount_; }

void QMaSpectrumRecord::endUpdate(const QMaSpectrumRecord* added)
{
    // An unbalanced close counts as closing the outermost bracket, so that
    // later brackets still recompute the loudness.
    if (updateCount_ > 0)
        --updateCount_;
    // Nested brackets recompute the loudness only once, when the outermost one closes.
    if (updateCount_ == 0)
        updateZwickerLoudness(added);
}

std::unique_ptr<OsiCubicSplineInterpolator>
QMaSpectrumRecord::createSpline(int width, const QMaSpectrumRecord* added) const
{
    if (!fitsFramework(added))
        return nullptr;
    // The callback can reach only this record, so the width and added record are parked in members
    // for the duration of initialise and cleared after it.
    splineWidth_ = std::max(width, 1);
    splineAdded_ = added;
    auto spline = std::make_unique<OsiCubicSplineInterpolator>();
    const bool built = spline->initialise(OsiCubicSplineNatural, numberOfBands(),
                                          splineInitialiser,
                                          const_cast<QMaSpectrumRecord*>(this));
    splineAdded_ = nullptr;
    if (!built)
        return nullptr;
    return spline;
}

bool QMaSpectrumRecord::splineInitialiser(int index, double& x, double& y, void* record)
{
    const auto* self = static_cast<const QMaSpectrumRecord*>(record);
    // An invalid call returns true without setting x or y.
    if (!self || !self->fitsFramework(self->splineAdded_) || index < 0
        || index >= self->numberOfBands())
        return true;
    x = self->analysisFramework()->bandMaps()[index].logCentreFrequency;

    // Moving average over the width: an odd width takes (width - 1) / 2 bands
    // on each side at weight 1; an even one takes width / 2 bands on each side
    // with half weight for the two outermost. Bands beyond the layout are left out.
    const int64_t width = self->splineWidth_;
    // Width 4 gives half 2, with weights 0.5, 1, 1, 1, 0.5 over five bands. Width 3 gives half 1
    // with weights 1, 1, 1. Width 1 covers only the band itself.
    const int64_t half = width % 2 ? (width - 1) / 2 : width / 2;
    const double outerWeight = width % 2 ? 1.0 : 0.5;
    const int64_t from = std::max<int64_t>(index - half, 0);
    const int64_t to = std::min<int64_t>(index + half, self->numberOfBands() - 1);
    const double* levels = self->levels_.get();
    const double* added = self->splineAdded_ ? self->splineAdded_->levels_.get() : nullptr;
    double sum = 0.0;
    double weights = 0.0;
    for (int64_t k = from; k <= to; ++k) {
        // Near an edge, the outermost bands are clipped away. For example, index 0 at width 4
        // spans bands 0 to 2 with weights 1, 1 and 0.5, so weights is 2.5.
        const double weight = (k == index - half || k == index + half) ? outerWeight : 1.0;
        // The smoothed curve is over the sum of this record's and the added record's levels.
        sum += weight * (levels[k] + (added ? added[k] : 0.0));
        weights += weight;
    }
    y = sum / weights;
    // false once x and y are both set.
    return false;
}

void QMaSpectrumRecord::initBuffer(double* array, double value, int count)
{
    if (array && count > 0)
        std::fill_n(array, count, value);
}

bool QMaSpectrumRecord::write(OsiStructuredFile& file) const
{
    OsiFileStream& stream = file.stream();
    const bool loudness = stream.write(&ZwickerLoudness, OsiFileStream::Double);
    // The levels write is attempted even when the loudness write failed; the result reports both.
    return stream.write(levels_.get(), OsiFileStream::Double, levelCount_) && loudness;
}

bool QMaSpectrumRecord::read(OsiStructuredFile& file)
{
    // Loudness and levels are read aside and taken only when all arrived.
    std::unique_ptr<double[]> values(new double[std::size_t(levelCount_) + 1]);
    // The count comes from this record's layout, not from the file. A file written for another
    // band count is therefore misread, not rejected.
    if (!file.stream().read(values.get(), OsiFileStream::Double, levelCount_ + 1))
        return false;
    ZwickerLoudness = values[0];
    std::copy_n(values.get() + 1, levelCount_, levels_.get());
    return true;
}

void QMaSpectrumRecord::dump(OsiFileStream& stream, int& indent, const char* name) const
{
    const std::string outer = blanks(indent);
    stream.printf("%sQMaSpectrumRecord %s\n", outer.c_str(), name ? name : "");
    stream.printf("%s{\n", outer.c_str());
    indent += 2;
    const std::string inner = blanks(indent);
    stream.printf("%sZwickerLoudness=%g\n", inner.c_str(), ZwickerLoudness);
    stream.printf("\n%sBandArrayData\n", inner.c_str());
    stream.printf("%s{\n", inner.c_str());
    stream.printf("%s  [", inner.c_str());
    for (int32_t i = 0; i < levelCount_; ++i)
        stream.printf("%g,", levels_[i]);
    stream.printf("]\n");
    stream.printf("%s}\n\n", inner.c_str());
    indent -= 2;
    stream.printf("%s}\n", outer.c_str());
}

// ---- QMaTimeSeries ----

QMaTimeSeries::QMaTimeSeries(QMaAnalysisFramework* framework) : QMaCommonFramework(framework) {}

QMaTimeSeries::QMaTimeSeries(const QMaTimeSeries& other)
    : QMaCommonFramework(other), count_(other.count_), largest_(other.largest_),
      smallest_(other.smallest_)
{
    // The copy is deep; an empty series stays without an array.
    if (count_ > 0) {
        entries_.reset(new QMaTimeSeriesEntry[count_]);
        std::copy_n(other.entries_.get(), count_, entries_.get());
    }
}

QMaTimeSeries::~QMaTimeSeries() = default;

bool QMaTimeSeries::numberOfTimeSteps(int count)
{
    // false both for an unchanged count and for an allocation that failed, which leaves the series
    // empty. true when it was resized or emptied.
    if (count == count_)
        return false;
    entries_.reset();
    count_ = 0;
    if (count < 1)
        return true;
    entries_.reset(new (std::nothrow) QMaTimeSeriesEntry[count]);
    if (!entries_)
        return false;
    count_ = count;
    // Each entry's time step starts as its position, and the extremes restart at 0.
    for (int32_t i = 0; i < count_; ++i)
        entries_[i].timeStep = i;
    largest_ = smallest_ = 0.0;
    return true;
}

void QMaTimeSeries::copy(const QMaTimeSeries* other)
{
    // A series of another layout or length, or an empty one, is ignored.
    if (!other || !sameLayout(analysisFramework(), other->analysisFramework()) || count_ < 1
        || other->count_ != count_)
        return;
    std::copy_n(other->entries_.get(), count_, entries_.get());
    largest_ = other->largest_;
    smallest_ = other->smallest_;
}

void QMaTimeSeries::reset(double value)
{
    if (count_ < 1)
        return;
    for (int32_t i = 0; i < count_; ++i)
        entries_[i] = QMaTimeSeriesEntry{value, i, 0};
    largest_ = smallest_ = value;
}

bool QMaTimeSeries::timeSeries(double value, int timeStep, int position)
{
    if (position < 0 || position >= count_)
        return false;
    entries_[position] = QMaTimeSeriesEntry{value, timeStep, 0};
    // The extremes only widen. After numberOfTimeSteps they start at 0, so writing 5 and then 7
    // gives largest 7 while smallest stays 0.
    if (value > largest_)
        largest_ = value;
    if (value < smallest_)
        smallest_ = value;
    return true;
}

double QMaTimeSeries::average() const
{
    if (count_ < 1)
        return 0.0;
    double sum = 0.0;
    for (int32_t i = 0; i < count_; ++i)
        sum += std::pow(10.0, entries_[i].value / 10.0);
    const double mean = sum / count_;
    // A mean at or below 1e-15 (-150 dB) is reported as -200.
    return mean <= 1e-15 ? -200.0 : 10.0 * std::log10(mean);
}

void QMaTimeSeries::findLimits(double& largest, double& smallest) const
{
    // An empty series leaves both arguments untouched.
    if (count_ < 1)
        return;
    largest = smallest = entries_[0].value;
    for (int32_t i = 1; i < count_; ++i) {
        largest = std::max(largest, entries_[i].value);
        smallest = std::min(smallest, entries_[i].value);
    }
}

bool QMaTimeSeries::write(OsiStructuredFile& file) const
{
    OsiFileStream& stream = file.stream();
    const int32_t count = count_;
    // The count is written even for an empty series, which then reports failure.
    const bool counted = stream.write(&count, OsiFileStream::Long);
    if (count < 1)
        return false;
    return stream.write(entries_.get(), OsiFileStream::RawBlock, count,
                        sizeof(QMaTimeSeriesEntry))
           && counted;
}

bool QMaTimeSeries::read(OsiStructuredFile& file)
{
    OsiFileStream& stream = file.stream();
    int32_t count = 0;
    // A negative count fails before anything changes.
    if (!stream.read(&count, OsiFileStream::Long) || count < 0)
        return false;
    if (count == 0) {
        numberOfTimeSteps(0);
        return true;
    }
    // The entries must be in the file before anything is allocated for them.
    const int64_t left = stream.bytesLeft();
    // For example, count × entry size must not exceed the bytes left, so a corrupt count cannot
    // force a large allocation.
    if (left < 0 || int64_t(count) * int64_t(sizeof(QMaTimeSeriesEntry)) > left)
        return false;
    std::unique_ptr<QMaTimeSeriesEntry[]> entries(new (std::nothrow) QMaTimeSeriesEntry[count]);
    if (!entries
        || !stream.read(entries.get(), OsiFileStream::RawBlock, count, sizeof(QMaTimeSeriesEntry)))
        return false;
    for (int32_t i = 0; i < count; ++i)
        entries[i].padding = 0;
    // Entries are taken only after the whole block arrived; on failure the old entries remain.
    entries_ = std::move(entries);
    count_ = count;
    // The extremes are recomputed from the data read, not kept from before.
    findLimits(largest_, smallest_);
    return true;
}

void QMaTimeSeries::dump(OsiFileStream& stream, int& indent, const char* name) const
{
    const std::string outer = blanks(indent);
    stream.printf("%sQMaTimeSeries %s\n", outer.c_str(), name ? name : "");
    stream.printf("%s{\n", outer.c_str());
    indent += 2;
    const std::string inner = blanks(indent);
    stream.printf("\n%sTimeSeriesData\n", inner.c_str());
    stream.printf("%s{\n", inner.c_str());
    stream.printf("%s  [", inner.c_str());
    for (int32_t i = 0; i < count_; ++i)
        stream.printf("{%g,%d},", entries_[i].value, int(entries_[i].timeStep));
    stream.printf("]\n");
    stream.printf("%s}\n\n", inner.c_str());
    indent -= 2;
    stream.printf("%s}\n", outer.c_str());
}
