#include "qmsautoeq.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "cofitspline.h"
#include "cospline.h"
#include "qmaaverage.h"
#include "qmarecords.h"

// The bands of one record as the designs read them: centres (Hz), their
// natural logarithms, the record's levels and the filter's (dB), and the
// filtered levels (the filter's levels added, or 1 dB without filter).
struct QMsFindSpectrumLimits::Bands {
    int n = 0;
    int bandsPerOctave = 0;
    const double* centres = nullptr;
    const double* levels = nullptr;
    const double* filter = nullptr;
    std::vector<double> logCentres;
    std::vector<double> filtered;

    // False when the record has no framework or no bands.
    bool bind(const QMaSpectrumRecord* record, const QMaSpectrumRecord* filterRecord)
    {
        const QMaAnalysisFramework* framework = record ? record->analysisFramework() : nullptr;
        if (!framework || !framework->bandCentres())
            return false;
        n = std::min(record->numberOfBands(), framework->numberOfBands());
        if (n < 1)
            return false;
        bandsPerOctave = framework->bandsPerOctave();
        centres = framework->bandCentres();
        levels = record->levels();
        filter = filterRecord && filterRecord->numberOfBands() >= n ? filterRecord->levels() : nullptr;
        logCentres.resize(n);
        filtered.resize(n);
        for (int i = 0; i < n; ++i) {
            logCentres[i] = std::log(centres[i]);
            filtered[i] = levels[i] + (filter ? filter[i] : 1.0);
        }
        return true;
    }
};

namespace {

// The named record of an average spectrum; null for a null spectrum or name.
const QMaSpectrumRecord* recordOf(const QMaAverageSpectrum* spectrum, const char* name)
{
    if (!spectrum || !name)
        return nullptr;
    return spectrum->spectrumRecord(spectrum->SpectrumBuffers, name, true);
}

QMaSpectrumRecord* recordOf(QMaAverageSpectrum* spectrum, const char* name)
{
    return const_cast<QMaSpectrumRecord*>(recordOf(static_cast<const QMaAverageSpectrum*>(spectrum), name));
}

// The band count a record holds for its framework; 0 without one.
int bandCount(const QMaSpectrumRecord* record)
{
    const QMaAnalysisFramework* framework = record ? record->analysisFramework() : nullptr;
    if (!framework || !framework->bandCentres())
        return 0;
    return std::max(0, std::min(record->numberOfBands(), framework->numberOfBands()));
}

// A width in octaves as a window half-width in bands: at least 1, and at most
// n - 1 so that a single reflection at either edge stays inside the bands.
// -1 for a width that is not finite or fewer than two bands.
int halfWidth(double width, int bandsPerOctave, int n)
{
    if (!std::isfinite(width) || n < 2)
        return -1;
    const double h = std::floor(width * bandsPerOctave * 0.5);
    return int(std::clamp(h, 1.0, double(n - 1)));
}

// Mirrors a band index at the edges: k <= 0 becomes -k, k >= n becomes
// 2n - 1 - k. Inside the bands for -n < k < 2n.
int reflect(int k, int n)
{
    if (k <= 0)
        return -k;
    if (k >= n)
        return 2 * n - 1 - k;
    return k;
}

// out[i] := values[i] + the window-weighted mean of change around band i, the
// window reaching beyond the edges by reflection.
void addSmoothed(const std::vector<double>& change, const double* window, double windowSum, int h,
                 const double* values, double* out, int n)
{
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int t = 0; t <= 2 * h; ++t)
            sum += window[t] * change[reflect(i - h + t, n)];
        out[i] = values[i] + sum / windowSum;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QMsFindSpectrumLimits

bool QMsFindSpectrumLimits::fitterCallback(int i, double* x, double* y, void* context)
{
    const auto* fit = static_cast<const FitContext*>(context);
    if (!fit || !x)
        return true;
    if (!y) {
        if (i < 0 || i >= fit->knotCount)
            return true;
        *x = fit->knots[i];
        return false;
    }
    const int band = fit->start + i;
    *x = fit->logCentres[band];
    *y = fit->levels[band] + (fit->filter ? fit->filter[band] : 1.0);
    return false;
}

void QMsFindSpectrumLimits::lowerBandAt(const Bands& bands, double frequency)
{
    int band = bands.n - 1;
    while (band > 0 && bands.centres[band] > frequency)
        --band;
    LowerBand = band;
    LowerFrequency = bands.centres[band];
}

void QMsFindSpectrumLimits::upperBandAt(const Bands& bands, double frequency)
{
    int band = 0;
    while (band < bands.n - 1 && bands.centres[band] < frequency)
        ++band;
    UpperBand = band;
    UpperFrequency = bands.centres[band];
}

bool QMsFindSpectrumLimits::findLimits(const QMaAverageSpectrum* spectrum, const QMaAverageSpectrum* filter,
                                       const char* name, double limit1, double limit2)
{
    const QMaSpectrumRecord* record = recordOf(spectrum, name);
    Bands bands;
    if (!record || !bands.bind(record, recordOf(filter, name)))
        return false;
    if (limit1 >= 0.0 && limit2 >= 0.0) {
        lowerBandAt(bands, std::min(limit1, limit2));
        upperBandAt(bands, std::max(limit1, limit2));
        return true;
    }
    return automaticLimits(bands);
}

namespace {

// Fits three knots to the filtered levels of bands start .. start + count - 1
// and sums the squared distance of those levels to the fit.
bool fitKnee(const QMsFindSpectrumLimits::FitContext& base, const double* knots, int start, int count,
             OsiPiecewiseLinearFitter& fitter, double& residual)
{
    QMsFindSpectrumLimits::FitContext context = base;
    context.knots = knots;
    context.knotCount = 3;
    context.start = start;
    if (!fitter.initialise(3, count, QMsFindSpectrumLimits::fitterCallback, &context))
        return false;
    residual = 0.0;
    OsiPiecewiseLinearContext position;
    for (int i = 0; i < count; ++i) {
        double x = 0.0;
        double y = 0.0;
        QMsFindSpectrumLimits::fitterCallback(i, &x, &y, &context);
        fitter.findContext(x, position);
        const double difference = y - fitter.evaluateContext(x, position);
        residual += difference * difference;
    }
    return true;
}

// The middle knot among bands from .. to that fits the points best (the first
// of equal residuals); -1 when no fit succeeds.
int searchKnee(const QMsFindSpectrumLimits::FitContext& base, int start, int count, double lowKnot,
               double highKnot, int from, int to)
{
    int best = -1;
    double bestResidual = 0.0;
    OsiPiecewiseLinearFitter fitter;
    for (int k = from; k <= to; ++k) {
        const double knots[3] = {lowKnot, base.logCentres[k], highKnot};
        double residual = 0.0;
        if (!fitKnee(base, knots, start, count, fitter, residual))
            continue;
        if (best < 0 || residual < bestResidual) {
            best = k;
            bestResidual = residual;
        }
    }
    return best;
}

}  // namespace

// The knees are searched in ln f. The outer knots lie a tenth of a band beyond
// the outer points, so that every point falls inside the fitted segments.
bool QMsFindSpectrumLimits::automaticLimits(const Bands& bands)
{
    LowerBand = UpperBand = -1;
    LowerFrequency = UpperFrequency = 0.0;
    const int n = bands.n;
    const double* f = bands.centres;
    const double* lnF = bands.logCentres.data();
    const double d = std::numbers::ln2 / (10.0 * bands.bandsPerOctave);

    int start = 0;
    int knee = n;
    for (int b = 1; b < n; ++b) {
        if (f[b] >= KneeFrequency) {
            knee = b;
            break;
        }
        if (f[b] < LowScanFrequency)
            start = b;
    }
    // Without a band at or above the knee frequency there is no upper end to
    // fit, and the knots below would lie beyond the last band.
    if (knee >= n)
        return false;

    FitContext base;
    base.logCentres = lnF;
    base.levels = bands.levels;
    base.filter = bands.filter;
    OsiPiecewiseLinearFitter fitter;
    OsiPiecewiseLinearContext position;
    double residual = 0.0;

    // Lower knee, then the first band from it upwards that reaches the fit.
    const int lowCount = knee - start;
    const double lowFirst = lnF[start] - d;
    const double lowLast = lnF[knee] + d;
    const int lower = searchKnee(base, start, lowCount, lowFirst, lowLast, start + 1, knee - 2);
    if (lower >= 0) {
        LowerBand = lower;
        LowerFrequency = f[lower];
        const double knots[3] = {lowFirst, std::log(LowerFrequency), lowLast};
        if (fitKnee(base, knots, start, lowCount, fitter, residual)) {
            for (int b = lower; b < knee; ++b) {
                fitter.findContext(lnF[b], position);
                if (bands.filtered[b] >= fitter.evaluateContext(lnF[b], position)) {
                    LowerBand = b;
                    LowerFrequency = f[b];
                    break;
                }
            }
        }
    }

    // Upper knee, then the first band from it downwards that reaches the fit.
    const int highCount = n - knee;
    const double highFirst = lnF[knee] - d;
    const double highLast = lnF[n - 1] + d;
    const int upper = searchKnee(base, knee, highCount, highFirst, highLast, knee + 1, n - 2);
    if (upper >= 0) {
        UpperBand = upper;
        UpperFrequency = f[upper];
        const double knots[3] = {highFirst, std::log(UpperFrequency), highLast};
        if (fitKnee(base, knots, knee, highCount, fitter, residual)) {
            for (int b = upper; b >= knee; --b) {
                fitter.findContext(lnF[b], position);
                if (bands.filtered[b] >= fitter.evaluateContext(lnF[b], position)) {
                    UpperBand = b;
                    UpperFrequency = f[b];
                    break;
                }
            }
        }
        presencePeak(bands);
    }
    return true;
}

// An upper knee in the presence region moves to the deepest dip between the
// presence frequency and the loudest band near the knee. Layouts without a
// band above the presence frequency are left as they are.
void QMsFindSpectrumLimits::presencePeak(const Bands& bands)
{
    const double* f = bands.centres;
    const double* level = bands.filtered.data();
    int presence = -1;
    for (int b = 0; b < bands.n; ++b) {
        if (f[b] > PresenceFrequency) {
            presence = b;
            break;
        }
    }
    if (presence < 0 || UpperBand < presence)
        return;

    int kept = UpperBand;
    double keptLevel = level[UpperBand];
    for (int b = UpperBand; b >= presence; --b) {
        if (level[b] > keptLevel) {
            kept = b;
            keptLevel = level[b];
        }
        if (f[b] < PresencePeakFrequency)
            break;
    }
    for (int b = presence; b < UpperBand; ++b) {
        if (level[b] < keptLevel) {
            kept = b;
            keptLevel = level[b];
        }
    }
    UpperBand = kept;
    UpperFrequency = f[kept];
}

bool QMsFindSpectrumLimits::intersection(const QMaAverageSpectrum* spectrum, const char* name,
                                         QMsFindSpectrumLimits& other, const QMaAverageSpectrum* otherSpectrum)
{
    Bands bands;
    Bands otherBands;
    const QMaSpectrumRecord* record = recordOf(spectrum, name);
    const QMaSpectrumRecord* otherRecord = recordOf(otherSpectrum, name);
    if (!record || !otherRecord || !bands.bind(record, nullptr) || !otherBands.bind(otherRecord, nullptr))
        return false;
    if (LowerBand < 0 || UpperBand < 0 || other.LowerBand < 0 || other.UpperBand < 0)
        return true;
    const double low = std::max(LowerFrequency, other.LowerFrequency);
    const double high = std::min(UpperFrequency, other.UpperFrequency);
    if (low > high)
        return true;
    lowerBandAt(bands, low);
    upperBandAt(bands, high);
    other.lowerBandAt(otherBands, low);
    other.upperBandAt(otherBands, high);
    return true;
}

// ---------------------------------------------------------------------------
// OsiFindOptimumAverageFilter

// One design's working set: the filter's record (written at the end only),
// the spectrum's bands, the data points (x = ln f, y = the level the fit
// follows) and the smoothing window.
struct OsiFindOptimumAverageFilter::Design {
    QMaSpectrumRecord* filter = nullptr;
    QMsFindSpectrumLimits::Bands bands;
    std::vector<double> y;
    std::unique_ptr<double[]> window;
    double windowSum = 0.0;
    int h = 0;

    // Checks and binds the filter and spectrum records and builds the window.
    bool prepare(QMaAverageSpectrum* filterSpectrum, const QMaAverageSpectrum* spectrum, const char* name,
                 double smoothingWidth, double knotSpacing)
    {
        filter = recordOf(filterSpectrum, name);
        const QMaSpectrumRecord* record = recordOf(spectrum, name);
        if (!filter || !record || !filterSpectrum->analysisFramework() || !spectrum->analysisFramework()
            || filterSpectrum->analysisFramework()->numberOfBands() != spectrum->analysisFramework()->numberOfBands()
            || bandCount(filter) != bandCount(record))
            return false;
        if (!(std::isfinite(knotSpacing) && knotSpacing > 0.0) || !bands.bind(record, filter))
            return false;
        h = halfWidth(smoothingWidth, bands.bandsPerOctave, bands.n);
        if (h < 1)
            return false;
        window = createBlackmanWindow(h, windowSum);
        if (!window)
            return false;
        y = bands.filtered;
        return true;
    }
};

std::unique_ptr<double[]> OsiFindOptimumAverageFilter::createBlackmanWindow(int h, double& sum)
{
    sum = 0.0;
    if (h < 1 || h > MaximumHalfWidth)
        return nullptr;
    const int count = 2 * h + 1;
    std::unique_ptr<double[]> window(new double[count]);
    for (int t = 0; t < count; ++t) {
        const double phase = 2.0 * std::numbers::pi * double(t) / (2.0 * h);
        window[t] = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        sum += window[t];
    }
    return window;
}

// Knots: one per band below the lower band, m evenly spaced in ln f strictly
// between the two limit frequencies (one per 2q bands, q the knot spacing in
// bands), one per band from the upper band up. The smoothing penalty covers
// the points from the first of the m knots to the upper band's knot, so the
// fit stays close to the data outside the limits and smooth inside. The
// correction is the fit's distance to the data, smoothed by the window, so
// the filter moves by a smooth curve and fine ripple narrower than the window
// stays in the filtered spectrum.
bool OsiFindOptimumAverageFilter::fitAndApply(Design& design, const QMsFindSpectrumLimits& limits, bool slopeOnly)
{
    const QMsFindSpectrumLimits::Bands& bands = design.bands;
    const int n = bands.n;
    const int lower = limits.LowerBand;
    const int upper = limits.UpperBand;
    if (lower < 0 || upper < lower || upper >= n || !(limits.LowerFrequency > 0.0)
        || !(limits.UpperFrequency >= limits.LowerFrequency))
        return false;

    const int q = int(std::clamp(std::floor(KnotSpacing * bands.bandsPerOctave * 0.5), 0.0, double(n)));
    const int m = (upper - lower) / (q > 0 ? 2 * q : 2);
    std::vector<double> knots;
    knots.reserve(size_t(lower + m + n - upper));
    for (int j = 0; j < lower; ++j)
        knots.push_back(bands.logCentres[j]);
    const double low = std::log(limits.LowerFrequency);
    const double step = std::log(limits.UpperFrequency / limits.LowerFrequency) / (m + 1);
    for (int j = 1; j <= m; ++j)
        knots.push_back(low + j * step);
    for (int j = upper; j < n; ++j)
        knots.push_back(bands.logCentres[j]);
    const std::vector<double> startValues(knots.size(), 0.0);

    OsiFittedCubicSpline::ArrayPair data(bands.logCentres.data(), design.y.data());
    OsiFittedCubicSpline::ArrayPair knotPair(knots.data(), startValues.data());
    OsiFittedCubicSpline spline;
    if (!spline.initialise(OsiCubicSplineNatural, n, int(knots.size()), OsiFittedCubicSpline::initSplineCallback,
                           OsiFittedCubicSpline::initSplineCallback, &data, &knotPair, lower, m, SmoothingWeight,
                           slopeOnly))
        return false;

    std::vector<double> change(n);
    OsiCubicSplineContext context;
    for (int i = 0; i < n; ++i)
        change[i] = spline.value(bands.logCentres[i], context) - design.y[i];
    std::vector<double> result(n);
    addSmoothed(change, design.window.get(), design.windowSum, design.h, bands.filter, result.data(), n);
    for (int i = 0; i < n; ++i)
        design.filter->bandMagnitude_dB(i, result[i]);
    return true;
}

bool OsiFindOptimumAverageFilter::begin(Design& design, QMaAverageSpectrum* filter,
                                        const QMaAverageSpectrum* spectrum, const char* name, double smoothingWidth,
                                        double knotSpacing, double limit1, double limit2)
{
    SmoothingWidth = smoothingWidth;
    KnotSpacing = knotSpacing;
    return !std::isnan(limit1) && !std::isnan(limit2)
        && design.prepare(filter, spectrum, name, smoothingWidth, knotSpacing);
}

bool OsiFindOptimumAverageFilter::designSmoothingFilter(QMaAverageSpectrum* filter,
                                                        const QMaAverageSpectrum* spectrum, const char* name,
                                                        double smoothingWidth, double knotSpacing, double limit1,
                                                        double limit2)
{
    Design design;
    if (!begin(design, filter, spectrum, name, smoothingWidth, knotSpacing, limit1, limit2))
        return false;
    QMsFindSpectrumLimits limits;
    if (!limits.findLimits(spectrum, filter, name, limit1, limit2))
        return false;
    return fitAndApply(design, limits, false);
}

bool OsiFindOptimumAverageFilter::designMatchingFilter(QMaAverageSpectrum* filter,
                                                       const QMaAverageSpectrum* spectrum,
                                                       const QMaAverageSpectrum* target, const char* name,
                                                       double smoothingWidth, double knotSpacing, double limit1,
                                                       double limit2)
{
    Design design;
    const QMaSpectrumRecord* targetRecord = recordOf(target, name);
    if (!begin(design, filter, spectrum, name, smoothingWidth, knotSpacing, limit1, limit2) || !targetRecord)
        return false;
    const std::unique_ptr<OsiCubicSplineInterpolator> targetSpline = targetRecord->createSpline(1, nullptr);
    if (!targetSpline)
        return false;

    QMsFindSpectrumLimits limits;
    QMsFindSpectrumLimits targetLimits;
    if (!limits.findLimits(spectrum, filter, name, limit1, limit2)
        || !targetLimits.findLimits(target, nullptr, name, limit1, limit2)
        || !limits.intersection(spectrum, name, targetLimits, target))
        return false;

    OsiCubicSplineContext context;
    for (int i = 0; i < design.bands.n; ++i) {
        const double x = design.bands.logCentres[i];
        targetSpline->findContext(x, context);
        design.y[i] -= targetSpline->evaluateContext(x, context);
    }
    return fitAndApply(design, limits, true);
}

bool OsiFindOptimumAverageFilter::nullFilter(QMaAverageSpectrum* filter, const char* name, double limit1,
                                             double limit2, double width)
{
    QMaSpectrumRecord* record = recordOf(filter, name);
    const int n = bandCount(record);
    if (!record || n < 2 || std::isnan(limit1) || std::isnan(limit2))
        return false;
    const QMaAnalysisFramework* framework = record->analysisFramework();
    const int h = halfWidth(width, framework->bandsPerOctave(), n);
    double windowSum = 0.0;
    const std::unique_ptr<double[]> window = h < 1 ? nullptr : createBlackmanWindow(h, windowSum);
    if (!window)
        return false;

    const double* f = framework->bandCentres();
    const std::vector<double> before(record->levels(), record->levels() + n);
    const double low = std::min(limit1, limit2);
    const double high = std::max(limit1, limit2);
    auto inside = [&](int band) { return f[band] >= low && f[band] <= high; };

    // The mean divides by every band, not by the outside ones only.
    double outsideSum = 0.0;
    int outside = 0;
    for (int i = 0; i < n; ++i) {
        if (!inside(i)) {
            outsideSum += before[i];
            ++outside;
        }
    }
    if (outside == 0)
        return false;
    const double mean = outsideSum / n;

    std::vector<double> change(n);
    for (int i = 0; i < n; ++i)
        change[i] = inside(i) ? mean - before[i] : 0.0;
    std::vector<double> result(n);
    addSmoothed(change, window.get(), windowSum, h, before.data(), result.data(), n);
    for (int i = 0; i < n; ++i)
        record->bandMagnitude_dB(i, result[i]);
    return true;
}

void OsiFindOptimumAverageFilter::smoothSpectrum(const QMaSpectrumRecord* spectrum, const QMaSpectrumRecord* filter,
                                                 int n, double* out, const double* window, double windowSum, int h,
                                                 int first, int last)
{
    if (!spectrum || !out || !window || !(windowSum != 0.0) || !std::isfinite(windowSum) || h < 0 || n < 1
        || n > spectrum->numberOfBands() || (filter && n > filter->numberOfBands()))
        return;
    const double* levels = spectrum->levels();
    const double* gains = filter ? filter->levels() : nullptr;
    auto value = [&](int k) { return levels[k] + (gains ? gains[k] : 1.0); };
    const int low = first == -1 ? 0 : std::clamp(first, 0, n - 1);
    const int high = last == -1 ? n - 1 : std::clamp(last, low, n - 1);

    // Beyond an edge the spectrum continues by point reflection about it; the
    // mirrored band is held inside the range.
    auto extended = [&](int k) {
        if (k <= low)
            return 2.0 * value(low) - value(std::min(2 * low - k, high));
        if (k >= high)
            return 2.0 * value(high) - value(std::max(2 * high - k, low));
        return value(k);
    };
    for (int i = 0; i < n; ++i) {
        if ((first != -1 && i < first) || (last != -1 && i > last)) {
            out[i] = 0.0;
            continue;
        }
        double sum = 0.0;
        for (int k = i - h; k <= i + h; ++k)
            sum += window[k - i + h] * extended(k);
        out[i] = sum / windowSum;
    }
}
