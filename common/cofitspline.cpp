/*
 * Fits a cubic spline with a chosen number of knots to data points by Levenberg–Marquardt least
 * squares (lm_minimize), and draws approximately normal deviates from three OsiXorshiftRNG
 * generators. initialise reads the data and the knot positions through callbacks and seeds the
 * knot heights from an interpolating spline through the data. It then lets lm_minimize move those
 * heights, and each trial rebuilds spline_ from knotX_ and the trial heights in lm_evaluate, which
 * answers one residual per data point plus an optional slope penalty over a span of knots. After a
 * successful fit value() evaluates spline_; any failure leaves the object cleared. The deviate
 * class sums three values from [-1, 1), then scales and shifts the sum.
 */
#include "cofitspline.h"

#include <algorithm>
#include <cmath>

#include "lmfit.h"

namespace {

// Seeds of the three generators are the caller's seed mixed with these.
constexpr uint32_t SeedMasks[3] = {0x7a03b3e2u, 0x51675f3du, 0x46e7b94eu};
// Maps a generator state onto [-1, 1).
constexpr double StateToUniform = 1.0 / 2147483648.0;

}  // namespace

// ---------------------------------------------------------------------------
// OsiFittedCubicSpline

OsiFittedCubicSpline::OsiFittedCubicSpline(OsiCubicSplineType type, int n, int m,
                                           OsiCubicSplineCallback dataCallback,
                                           OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser,
                                           int smoothingStart, int smoothingSpan, double smoothingWeight,
                                           bool slopeOnly)
{
    initialise(type, n, m, dataCallback, knotCallback, dataUser, knotUser, smoothingStart, smoothingSpan,
               smoothingWeight, slopeOnly);
}

// Without a type, the fit uses a natural spline (OsiCubicSplineNatural).
OsiFittedCubicSpline::OsiFittedCubicSpline(int n, int m, OsiCubicSplineCallback dataCallback,
                                           OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser,
                                           int smoothingStart, int smoothingSpan, double smoothingWeight,
                                           bool slopeOnly)
{
    initialise(n, m, dataCallback, knotCallback, dataUser, knotUser, smoothingStart, smoothingSpan,
               smoothingWeight, slopeOnly);
}

// The four arrays are copied through OsiSplineCopyArray with the other's knot and data counts; the
// fitted spline_ is copied as it stands.
OsiFittedCubicSpline::OsiFittedCubicSpline(const OsiFittedCubicSpline& other)
    : knotX_(OsiSplineCopyArray(other.knotX_, other.m_)),
      knotY_(OsiSplineCopyArray(other.knotY_, other.m_)),
      dataX_(OsiSplineCopyArray(other.dataX_, other.n_)),
      dataY_(OsiSplineCopyArray(other.dataY_, other.n_)),
      m_(other.m_),
      n_(other.n_),
      spline_(other.spline_),
      type_(other.type_),
      smoothingStart_(other.smoothingStart_),
      smoothingSpan_(other.smoothingSpan_),
      smoothingWeight_(other.smoothingWeight_),
      slopeOnly_(other.slopeOnly_)
{
}

OsiFittedCubicSpline& OsiFittedCubicSpline::operator=(const OsiFittedCubicSpline& other)
{
    if (this != &other) {
        // Copy-and-swap: after the swaps, the copy's destructor frees this object's old arrays,
        // and a throw while copying leaves this object unchanged.
        OsiFittedCubicSpline copy(other);
        std::swap(knotX_, copy.knotX_);
        std::swap(knotY_, copy.knotY_);
        std::swap(dataX_, copy.dataX_);
        std::swap(dataY_, copy.dataY_);
        std::swap(m_, copy.m_);
        std::swap(n_, copy.n_);
        spline_ = other.spline_;
        type_ = other.type_;
        smoothingStart_ = other.smoothingStart_;
        smoothingSpan_ = other.smoothingSpan_;
        smoothingWeight_ = other.smoothingWeight_;
        slopeOnly_ = other.slopeOnly_;
    }
    return *this;
}

OsiFittedCubicSpline::~OsiFittedCubicSpline()
{
    free();
}

// Zeroing the pointers and counts lets clear() and the destructor run after one another without
// deleting an array twice.
void OsiFittedCubicSpline::free()
{
    delete[] knotX_;
    delete[] knotY_;
    delete[] dataX_;
    delete[] dataY_;
    knotX_ = knotY_ = dataX_ = dataY_ = nullptr;
    m_ = n_ = 0;
}

// A failed fit leaves nothing behind that value() could evaluate.
void OsiFittedCubicSpline::clear()
{
    free();
    type_ = OsiCubicSplineNatural;
    spline_ = OsiCubicSplineInterpolator();
}

bool OsiFittedCubicSpline::initialise(int n, int m, OsiCubicSplineCallback dataCallback,
                                      OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser,
                                      int smoothingStart, int smoothingSpan, double smoothingWeight,
                                      bool slopeOnly)
{
    return initialise(OsiCubicSplineNatural, n, m, dataCallback, knotCallback, dataUser, knotUser,
                      smoothingStart, smoothingSpan, smoothingWeight, slopeOnly);
}

bool OsiFittedCubicSpline::initialise(OsiCubicSplineType type, int n, int m, OsiCubicSplineCallback dataCallback,
                                      OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser,
                                      int smoothingStart, int smoothingSpan, double smoothingWeight,
                                      bool slopeOnly)
{
    // Clearing first drops any earlier fit. The smoothing settings are stored before the checks
    // because lm_evaluate reads them from the object during the fit.
    clear();
    type_ = type;
    smoothingStart_ = smoothingStart;
    smoothingSpan_ = smoothingSpan;
    smoothingWeight_ = smoothingWeight;
    slopeOnly_ = slopeOnly;
    // At least one data point and a data callback are needed; a callback that answers true for any
    // index aborts the whole fit.
    if (n < 1 || !dataCallback) {
        clear();
        return false;
    }

    // Value-initialised, so an entry a callback leaves untouched is 0.0.
    dataX_ = new double[n]();
    dataY_ = new double[n]();
    n_ = n;
    for (int i = 0; i < n; ++i) {
        if (dataCallback(i, dataX_[i], dataY_[i], dataUser)) {
            clear();
            return false;
        }
    }
    // Without knots there would be nothing to evaluate.
    if (m < 1 || !knotCallback) {
        clear();
        return false;
    }
    knotX_ = new double[m]();
    knotY_ = new double[m]();
    m_ = m;
    for (int j = 0; j < m; ++j) {
        if (knotCallback(j, knotX_[j], knotY_[j], knotUser)) {
            clear();
            return false;
        }
    }

    // Start from the interpolating spline through the data where there is one.
    ArrayPair data(dataX_, dataY_);
    OsiCubicSplineInterpolator start;
    // When no interpolator can be built through the data, the knot heights keep what knotCallback
    // gave them as the starting guess.
    if (start.initialise(type, n, initSplineCallback, &data)) {
        OsiCubicSplineContext context;
        for (int j = 0; j < m; ++j) {
            start.findContext(knotX_[j], context);
            knotY_[j] = start.evaluateContext(knotX_[j], context);
        }
    }

    lm_control_type control;
    lm_initialize_control(&control);
    // Uses n residuals, one per data point, against m parameters, the knot heights, which
    // lm_minimize updates in place in knotY_. this is passed as the user pointer so that the
    // static lm_evaluate reaches the object.
    lm_minimize(n, m, knotY_, lm_evaluate, lm_print, this, &control);
    // An info below 1 counts as a failed minimisation. On success spline_ is rebuilt from the
    // heights left in knotY_, so that it matches them rather than the last trial evaluated.
    if (control.info < 1 || !initSpline(knotY_)) {
        clear();
        return false;
    }
    return true;
}

double OsiFittedCubicSpline::value(double x, OsiCubicSplineContext& context) const
{
    spline_.findContext(x, context);
    return spline_.evaluateContext(x, context);
}

// Answers true, meaning failure, when either array is missing; the index is taken to lie within
// the arrays.
bool OsiFittedCubicSpline::initSplineCallback(int index, double& x, double& y, void* pair)
{
    const auto* arrays = static_cast<const ArrayPair*>(pair);
    if (!arrays || !arrays->first || !arrays->second)
        return true;
    x = arrays->first[index];
    y = arrays->second[index];
    return false;
}

bool OsiFittedCubicSpline::initSpline(const double* values)
{
    ArrayPair knots(knotX_, values);
    return spline_.initialise(type_, m_, initSplineCallback, &knots);
}

// Residual callback for lm_minimize: par holds m_ trial knot heights and fvec receives m_dat
// residuals. Setting *info to -1 reports that the trial spline could not be built.
void OsiFittedCubicSpline::lm_evaluate(const double* par, int m_dat, double* fvec, void* data, int* info)
{
    auto& self = *static_cast<OsiFittedCubicSpline*>(data);
    if (!self.initSpline(par)) {
        *info = -1;
        return;
    }
    // Only as many residuals as both counts allow are computed; fvec entries beyond them are
    // zeroed at the end.
    const int n = std::min<int>(m_dat, self.n_);
    const double* x = self.dataX_;
    const double* y = self.dataY_;

    // The smoothed range in x, from knot indices clamped to the knot table.
    bool smoothing = self.smoothingSpan_ > 0;
    double low = 0.0;
    double high = 0.0;
    if (smoothing) {
        // Knot indices are clamped into the table, and start plus span is summed in 64 bits so
        // that a large span cannot overflow. With m_ 10: start 3 and span 4 give knots 3..7, start
        // 8 and span 5 give 8..9, start -2 and span 1 give 0..0.
        const int first = std::clamp<int>(self.smoothingStart_, 0, self.m_ - 1);
        const int last = int(std::clamp<int64_t>(int64_t(self.smoothingStart_) + self.smoothingSpan_, first,
                                                 self.m_ - 1));
        low = self.knotX_[first];
        high = self.knotX_[last];
    }

    // First the spline at every point, then the residuals; the smoothing term
    // needs the neighbours' values, kept as the pass moves along.
    OsiCubicSplineContext context;
    for (int i = 0; i < n; ++i)
        fvec[i] = self.value(x[i], context);
    double previous = 0.0;
    for (int i = 0; i < n; ++i) {
        const double current = fvec[i];
        double term = 0.0;
        // Only interior points inside [low, high] are penalised. The term is the slope from the
        // previous point minus the slope to the next one, or the previous slope alone with
        // slopeOnly_. For values 0, 1, 4 at x 0, 1, 2 it is 1 - 3 = -2, or 1 with slopeOnly_, and
        // either is then multiplied by smoothingWeight_.
        if (smoothing && i > 0 && i < n - 1 && x[i] >= low && x[i] <= high) {
            term = (current - previous) / (x[i] - x[i - 1]);
            if (!self.slopeOnly_)
                term -= (current - fvec[i + 1]) / (x[i] - x[i + 1]);
            term *= self.smoothingWeight_;
        }
        // fvec[i] is overwritten only here, after fvec[i+1] was read above, while the previous
        // point's spline value survives in previous. The residual is the absolute misfit plus the
        // absolute penalty.
        fvec[i] = std::fabs(y[i] - current) + std::fabs(term);
        previous = current;
    }
    for (int i = n; i < m_dat; ++i)
        fvec[i] = 0.0;
}

// Discards lm_minimize's progress reports, so a fit prints nothing.
void OsiFittedCubicSpline::lm_print(int, const double*, int, const double*, void*, int, int, int)
{
}

// ---------------------------------------------------------------------------
// OsiApproximateNormalDeviate

OsiApproximateNormalDeviate::OsiApproximateNormalDeviate(double variance, double mean, uint32_t seedValue)
    : scale_(std::sqrt(variance * 3.0) / 3.0), mean_(mean)
{
    seed(seedValue);
}

// Only scale and mean are taken; the generators are not copied, so the copy does not continue the
// other's sequence.
OsiApproximateNormalDeviate::OsiApproximateNormalDeviate(const OsiApproximateNormalDeviate& other)
    : scale_(other.scale_), mean_(other.mean_)
{
}

OsiApproximateNormalDeviate& OsiApproximateNormalDeviate::operator=(const OsiApproximateNormalDeviate& other)
{
    // Assignment takes no generator state either: the generators restart from
    // OsiXorshiftRNG::DefaultState until seed() is called.
    for (OsiXorshiftRNG& generator : generators_)
        generator.setState(OsiXorshiftRNG::DefaultState);
    scale_ = other.scale_;
    mean_ = other.mean_;
    return *this;
}

void OsiApproximateNormalDeviate::seed(uint32_t seedValue)
{
    // Each generator starts from the seed XORed with its own mask, giving three different starting
    // states, and is advanced once before the first draw.
    for (int k = 0; k < 3; ++k) {
        generators_[k].setState(seedValue ^ SeedMasks[k]);
        generators_[k].next();
    }
}

uint32_t OsiApproximateNormalDeviate::seed() const
{
    // Answers the first generator's state as it stands now, after the advance in seed() and any
    // draws since.
    return generators_[0].state();
}

double OsiApproximateNormalDeviate::deviate()
{
    double sum = 0.0;
    for (OsiXorshiftRNG& generator : generators_)
        sum += double(generator.next()) * StateToUniform - 1.0;
    return sum * scale_ + mean_;
}
