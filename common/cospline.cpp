#include "cospline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "cofile.h"
#include "costructuredfile.h"
#include "covectorclones.h"

static_assert(offsetof(OsiCubicSplineKnot, y) == 0);
static_assert(offsetof(OsiCubicSplineKnot, x) == 8);
static_assert(offsetof(OsiCubicSplineKnot, y2) == 16);
static_assert(offsetof(OsiPiecewiseLinearNode, value) == 0);
static_assert(offsetof(OsiPiecewiseLinearNode, x) == 8);

namespace {

const char* const SplineRecordName = "OsiCubicSplineInterpolator";
constexpr int SplineRecordVersion = 1;
// Where the typed stream's size table keeps the stored size of a double.
constexpr int DoubleSizeSlot = 8;

// Walks a table of count entries with an x member to the interval that holds
// x, starting from the caller's last interval. The start is taken from the
// index, clamped to this table, so a context that outlived an earlier table
// of the same object never reaches outside the current one.
template <class Entry, class Context>
void walkToInterval(const Entry* table, int count, double x, Context& context, const Entry* Context::*entry)
{
    if (!table || count < 2)
        return;
    int i = context.*entry ? std::clamp(context.index, 0, count - 2) : 0;
    if (!(x > table[i].x)) {
        while (i > 0 && !(x > table[i].x))
            --i;
    } else {
        while (i < count - 2 && x > table[i + 1].x)
            ++i;
    }
    context.*entry = table + i;
    context.index = i;
}

// The values at x = origin + (first + i), i = from .. end - 1, of the cubic
// over the interval from knot k0 to knot k1, whose parts that stay the same
// over it are given: left = 6 y0 - y2_0 h^2, right = 6 y1 - y2_1 h^2 and
// scale = 6 h. Each is worked out as the interpolator's evaluation works it
// out, with no test in the loop, so that several go at once.
QM_VECTOR_CLONES void cubicSteps(const OsiCubicSplineKnot& k0, const OsiCubicSplineKnot& k1, double left,
                                 double right, double scale, double origin, int first, int from, int end,
                                 double* values)
{
    const double x0 = k0.x;
    const double x1 = k1.x;
    const double y20 = k0.y2;
    const double y21 = k1.y2;
    for (int i = from; i < end; ++i) {
        const double x = origin + (first + i);
        const double a = x - x0;
        const double b = x1 - x;
        values[i] = (left * b + right * a + y21 * a * a * a + y20 * b * b * b) / scale;
    }
}

template <class Entry>
bool strictlyIncreasing(const Entry* table, int count)
{
    for (int i = 1; i < count; ++i)
        if (!(table[i].x > table[i - 1].x))
            return false;
    return true;
}

template <class T>
std::unique_ptr<T[]> copyTable(const std::unique_ptr<T[]>& source, int count)
{
    if (!source || count < 1)
        return nullptr;
    std::unique_ptr<T[]> copy(new T[count]);
    std::copy(source.get(), source.get() + count, copy.get());
    return copy;
}

}  // namespace

double* OsiSplineCopyArray(const double* source, int count)
{
    if (!source || count < 1)
        return nullptr;
    double* copy = new double[count];
    std::copy(source, source + count, copy);
    return copy;
}

// ---------------------------------------------------------------------------
// OsiSplineVector

OsiSplineVector::OsiSplineVector(int count)
{
    if (count < 1)
        return;
    x = new double[count]();
    y = new double[count]();
    n = count;
}

OsiSplineVector::OsiSplineVector(const OsiSplineVector& other)
    : x(OsiSplineCopyArray(other.x, other.n)), y(OsiSplineCopyArray(other.y, other.n)), n(other.n)
{
}

OsiSplineVector& OsiSplineVector::operator=(const OsiSplineVector& other)
{
    if (this != &other) {
        double* newX = OsiSplineCopyArray(other.x, other.n);
        double* newY = OsiSplineCopyArray(other.y, other.n);
        delete[] x;
        delete[] y;
        x = newX;
        y = newY;
        n = other.n;
    }
    return *this;
}

OsiSplineVector::~OsiSplineVector()
{
    delete[] x;
    delete[] y;
}

bool OsiSplineVector::initCallback(int index, double& x, double& y, void* vector)
{
    auto* v = static_cast<OsiSplineVector*>(vector);
    if (!v || !v->x || !v->y || index < 0 || index >= v->n)
        return true;
    x = v->x[index];
    y = v->y[index];
    return false;
}

bool OsiSplineVector::initCallback2(int index, double* x, double* y, void* vector)
{
    if (!x || !y)
        return true;
    return initCallback(index, *x, *y, vector);
}

// ---------------------------------------------------------------------------
// OsiCubicSplineInterpolator

OsiCubicSplineInterpolator::OsiCubicSplineInterpolator(OsiSplineVector& vector)
{
    initialise(OsiCubicSplineNatural, vector.n, OsiSplineVector::initCallback, &vector);
}

OsiCubicSplineInterpolator::OsiCubicSplineInterpolator(OsiCubicSplineType type, OsiSplineVector& vector)
{
    initialise(type, vector.n, OsiSplineVector::initCallback, &vector);
}

OsiCubicSplineInterpolator::OsiCubicSplineInterpolator(int n, OsiCubicSplineCallback callback, void* user)
{
    initialise(OsiCubicSplineNatural, n, callback, user);
}

OsiCubicSplineInterpolator::OsiCubicSplineInterpolator(OsiCubicSplineType type, int n,
                                                       OsiCubicSplineCallback callback, void* user)
{
    initialise(type, n, callback, user);
}

OsiCubicSplineInterpolator::OsiCubicSplineInterpolator(const OsiCubicSplineInterpolator& other)
    : n_(other.n_), knots_(copyTable(other.knots_, other.n_)), type_(other.type_)
{
    if (!knots_)
        n_ = 0;
}

OsiCubicSplineInterpolator& OsiCubicSplineInterpolator::operator=(const OsiCubicSplineInterpolator& other)
{
    if (this != &other) {
        knots_ = copyTable(other.knots_, other.n_);
        n_ = knots_ ? other.n_ : 0;
        type_ = other.type_;
    }
    return *this;
}

OsiCubicSplineInterpolator::~OsiCubicSplineInterpolator() = default;

void OsiCubicSplineInterpolator::release()
{
    knots_.reset();
    n_ = 0;
}

bool OsiCubicSplineInterpolator::initialise(OsiCubicSplineType type, int n, OsiCubicSplineCallback callback,
                                            void* user)
{
    if (n < 3 || !callback || (type != OsiCubicSplineNatural && type != OsiCubicSplineFlatEnded))
        return false;
    type_ = type;
    // Refitting a spline of the same size (the fitted spline does so for
    // every residual evaluation) keeps its table.
    if (!knots_ || n_ != n) {
        release();
        knots_.reset(new OsiCubicSplineKnot[n]);
    }
    n_ = n;
    OsiCubicSplineKnot* k = knots_.get();
    for (int i = 0; i < n; ++i) {
        if (callback(i, k[i].x, k[i].y, user)) {
            release();
            return false;
        }
    }
    if (!strictlyIncreasing(k, n)) {
        release();
        return false;
    }

    // Tridiagonal system for the second derivatives M_i, solved by one
    // forward elimination and one back substitution. Row i reads
    // sub_i M_{i-1} + diag_i M_i + super_i M_{i+1} = rhs_i. The natural spline
    // fixes M_0 = M_{n-1} = 0 and solves rows 1 .. n-2 only; the flat-ended
    // one adds the two end rows that make the first derivative 0. The
    // eliminated super-diagonal goes to scratch, the right-hand side to y2.
    const bool flat = type == OsiCubicSplineFlatEnded;
    const int first = flat ? 0 : 1;
    const int last = flat ? n - 1 : n - 2;
    std::vector<double> super(n, 0.0);
    auto slope = [k](int i) { return (k[i + 1].y - k[i].y) / (k[i + 1].x - k[i].x); };
    double previousSuper = 0.0;
    double previousRhs = 0.0;
    for (int i = first; i <= last; ++i) {
        double sub, diag, sup, rhs;
        if (i == 0) {
            const double h = k[1].x - k[0].x;
            sub = 0.0;
            diag = h / 3.0;
            sup = h / 6.0;
            rhs = slope(0);
        } else if (i == n - 1) {
            const double h = k[n - 1].x - k[n - 2].x;
            sub = h / 6.0;
            diag = h / 3.0;
            sup = 0.0;
            rhs = -slope(n - 2);
        } else {
            const double hLeft = k[i].x - k[i - 1].x;
            const double hRight = k[i + 1].x - k[i].x;
            sub = hLeft;
            diag = 2.0 * (hLeft + hRight);
            sup = hRight;
            rhs = 6.0 * (slope(i) - slope(i - 1));
        }
        if (i == first)
            sub = 0.0;  // the unknown left of the first row is fixed at 0
        const double pivot = diag - sub * previousSuper;
        super[i] = sup / pivot;
        k[i].y2 = (rhs - sub * previousRhs) / pivot;
        previousSuper = super[i];
        previousRhs = k[i].y2;
    }
    if (!flat)
        k[0].y2 = k[n - 1].y2 = 0.0;
    for (int i = last - 1; i >= first; --i)
        k[i].y2 -= super[i] * k[i + 1].y2;
    return true;
}

void OsiCubicSplineInterpolator::findContext(double x, OsiCubicSplineContext& context) const
{
    walkToInterval(knots_.get(), n_, x, context, &OsiCubicSplineContext::knot);
}

double OsiCubicSplineInterpolator::evaluateContext(double x, const OsiCubicSplineContext& context) const
{
    const OsiCubicSplineKnot* k = context.knot;
    if (!k)
        return 0.0;
    if (type_ == OsiCubicSplineFlatEnded) {
        if (context.index == n_ - 2 && x >= k[1].x)
            return k[1].y;
        if (context.index == 0 && x <= k[0].x)
            return k[0].y;
    }
    const double h = k[1].x - k[0].x;
    const double a = x - k[0].x;
    const double b = k[1].x - x;
    return ((6.0 * k[0].y - k[0].y2 * h * h) * b + (6.0 * k[1].y - k[1].y2 * h * h) * a +
            k[1].y2 * a * a * a + k[0].y2 * b * b * b) /
           (6.0 * h);
}

void OsiCubicSplineInterpolator::evaluateSteps(double origin, int first, int count, double* values,
                                               OsiCubicSplineContext& context) const
{
    int i = 0;
    // The flat-ended type's held ends and a spline without intervals go
    // value by value.
    if (type_ != OsiCubicSplineNatural || !knots_ || n_ < 2) {
        for (; i < count; ++i) {
            const double x = origin + (first + i);
            findContext(x, context);
            values[i] = evaluateContext(x, context);
        }
        return;
    }
    while (i < count) {
        const double x = origin + (first + i);
        findContext(x, context);
        const OsiCubicSplineKnot* k = context.knot;
        const bool last = context.index == n_ - 2;
        const double h = k[1].x - k[0].x;
        const double left = 6.0 * k[0].y - k[0].y2 * h * h;
        const double right = 6.0 * k[1].y - k[1].y2 * h * h;
        const double scale = 6.0 * h;
        // x only grows, so the interval holds it until x passes its right
        // knot (the last interval holds every x beyond). The values that
        // lie in it are found first and then worked out together: the end
        // is estimated from the distance to that knot and then settled by
        // the comparison itself, which moves it by a value at most.
        int end = count;
        if (!last) {
            const double estimate = std::floor(k[1].x - origin) - first + 1.0;
            end = estimate >= count ? count : !(estimate > i + 1) ? i + 1 : int(estimate);
            while (end > i + 1 && origin + (first + end - 1) > k[1].x)
                --end;
            while (end < count && !(origin + (first + end) > k[1].x))
                ++end;
        }
        cubicSteps(k[0], k[1], left, right, scale, origin, first, i, end, values);
        i = end;
    }
}

bool OsiCubicSplineInterpolator::write(OsiStructuredFile& file) const
{
    if (n_ < 1 || !knots_)
        return false;
    int64_t position = 0;
    if (!file.beginClass(SplineRecordName, SplineRecordVersion, position))
        return false;
    OsiFileStream& stream = file.stream();
    const int32_t count = n_;
    const int32_t type = type_;
    stream.write(&count, OsiFileStream::Long, 1);
    stream.write(&type, OsiFileStream::Long, 1);
    stream.write(knots_.get(), OsiFileStream::Double, 3 * count);
    return file.endBlock(position) && file.ok();
}

bool OsiCubicSplineInterpolator::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    if (!file.beginClass(SplineRecordName, SplineRecordVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& stream = file.stream();
    int32_t count = 0;
    int32_t type = 0;
    bool ok = stream.read(&count, OsiFileStream::Long, 1) && stream.read(&type, OsiFileStream::Long, 1);

    // The knots must fit in what is left of the record and of the file, in
    // the writer's size of a double, before anything is allocated.
    if (ok) {
        const int64_t here = stream.tell();
        ok = here >= 0 && stream.seekEnd();
        const int64_t fileEnd = ok ? stream.tell() : -1;
        ok = ok && stream.seek(here);
        const int64_t left = std::min(end, fileEnd) - here;
        const int64_t doubleSize = std::max<int64_t>(stream.typeSizes()[DoubleSizeSlot], 1);
        ok = ok && count >= 3 && count <= INT32_MAX / 3 && 3 * int64_t(count) * doubleSize <= left;
    }
    std::unique_ptr<OsiCubicSplineKnot[]> table;
    if (ok) {
        table.reset(new OsiCubicSplineKnot[count]);
        ok = stream.read(table.get(), OsiFileStream::Double, 3 * count);
    }
    ok = file.endBlock(end) && ok && file.ok();
    if (!ok)
        return false;
    knots_ = std::move(table);
    n_ = count;
    type_ = static_cast<OsiCubicSplineType>(type);
    return true;
}

// ---------------------------------------------------------------------------
// OsiPiecewiseLinearFitter

OsiPiecewiseLinearFitter::OsiPiecewiseLinearFitter(int m, int n, OsiPiecewiseLinearCallback callback,
                                                   void* user)
{
    initialise(m, n, callback, user);
}

OsiPiecewiseLinearFitter::OsiPiecewiseLinearFitter(const OsiPiecewiseLinearFitter& other)
    : m_(other.m_), nodes_(copyTable(other.nodes_, other.m_))
{
    if (!nodes_)
        m_ = 0;
}

OsiPiecewiseLinearFitter& OsiPiecewiseLinearFitter::operator=(const OsiPiecewiseLinearFitter& other)
{
    if (this != &other) {
        nodes_ = copyTable(other.nodes_, other.m_);
        m_ = nodes_ ? other.m_ : 0;
    }
    return *this;
}

OsiPiecewiseLinearFitter::~OsiPiecewiseLinearFitter() = default;

void OsiPiecewiseLinearFitter::release()
{
    nodes_.reset();
    m_ = 0;
}

double OsiPiecewiseLinearFitter::find_BetaX(int k, double x) const
{
    return (x - nodes_[k].x) / (nodes_[k + 1].x - nodes_[k].x);
}

double OsiPiecewiseLinearFitter::find_Ain(int k, const OsiPiecewiseLinearPoint* points, int count) const
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double u = 1.0 - find_BetaX(k, points[i].x);
        sum += u * u;
    }
    return sum;
}

double OsiPiecewiseLinearFitter::find_Bjn(int j, const OsiPiecewiseLinearPoint* points, int count) const
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double t = find_BetaX(j - 1, points[i].x);
        sum += t * t;
    }
    return sum;
}

double OsiPiecewiseLinearFitter::find_Cin(int k, const OsiPiecewiseLinearPoint* points, int count) const
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double t = find_BetaX(k, points[i].x);
        sum += (1.0 - t) * t;
    }
    return sum;
}

double OsiPiecewiseLinearFitter::find_Din(int k, const OsiPiecewiseLinearPoint* points, int count) const
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += (1.0 - find_BetaX(k, points[i].x)) * points[i].y;
    return sum;
}

double OsiPiecewiseLinearFitter::find_Ejn(int j, const OsiPiecewiseLinearPoint* points, int count) const
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += find_BetaX(j - 1, points[i].x) * points[i].y;
    return sum;
}

bool OsiPiecewiseLinearFitter::initialise(int m, int n, OsiPiecewiseLinearCallback callback, void* user)
{
    if (m < 2 || n < m || !callback)
        return false;
    release();
    nodes_.reset(new OsiPiecewiseLinearNode[m]);
    m_ = m;
    OsiPiecewiseLinearNode* nodes = nodes_.get();
    for (int i = 0; i < m; ++i) {
        nodes[i].value = 0.0;
        if (callback(i, &nodes[i].x, nullptr, user)) {
            release();
            return false;
        }
    }
    std::vector<OsiPiecewiseLinearPoint> points(n);
    for (int i = 0; i < n; ++i) {
        if (callback(i, &points[i].x, &points[i].y, user)) {
            release();
            return false;
        }
    }
    if (!strictlyIncreasing(nodes, m)) {
        release();
        return false;
    }

    // Group the points by segment (x_k <= x < x_{k+1}) so that every sum runs
    // over its own segment's points only: the fit stays linear in m and n
    // apart from one binary search per point.
    std::vector<int> segmentOf(n, -1);
    std::vector<int> start(m + 1, 0);
    for (int i = 0; i < n; ++i) {
        const double x = points[i].x;
        if (!(x >= nodes[0].x && x < nodes[m - 1].x))
            continue;
        const auto* right = std::upper_bound(nodes, nodes + m, x,
                                             [](double v, const OsiPiecewiseLinearNode& node) { return v < node.x; });
        segmentOf[i] = int(right - nodes) - 1;
        ++start[segmentOf[i] + 1];
    }
    for (int k = 0; k < m; ++k)
        start[k + 1] += start[k];
    std::vector<OsiPiecewiseLinearPoint> grouped(start[m]);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (int i = 0; i < n; ++i)
        if (segmentOf[i] >= 0)
            grouped[fill[segmentOf[i]]++] = points[i];
    auto segment = [&](int k) { return grouped.data() + start[k]; };
    auto segmentCount = [&](int k) { return start[k + 1] - start[k]; };

    // Normal equations: diag_k v_k + off_{k-1} v_{k-1} + off_k v_{k+1} = rhs_k.
    std::vector<double> diag(m, 0.0), off(m, 0.0), rhs(m, 0.0);
    for (int k = 0; k < m - 1; ++k) {
        const OsiPiecewiseLinearPoint* p = segment(k);
        const int c = segmentCount(k);
        diag[k] += find_Ain(k, p, c);
        diag[k + 1] += find_Bjn(k + 1, p, c);
        off[k] = find_Cin(k, p, c);
        rhs[k] += find_Din(k, p, c);
        rhs[k + 1] += find_Ejn(k + 1, p, c);
    }

    // The matrix is a sum of squares; a pivot that is not clearly positive
    // means some node is not determined by the points (an empty neighbourhood).
    std::vector<double> super(m, 0.0);
    for (int k = 0; k < m; ++k) {
        const double sub = k > 0 ? off[k - 1] : 0.0;
        const double pivot = diag[k] - (k > 0 ? sub * super[k - 1] : 0.0);
        if (!(pivot > 1e-12 * diag[k]) || !std::isfinite(pivot)) {
            release();
            return false;
        }
        super[k] = off[k] / pivot;
        nodes[k].value = (rhs[k] - (k > 0 ? sub * nodes[k - 1].value : 0.0)) / pivot;
    }
    for (int k = m - 2; k >= 0; --k)
        nodes[k].value -= super[k] * nodes[k + 1].value;
    return true;
}

void OsiPiecewiseLinearFitter::findContext(double x, OsiPiecewiseLinearContext& context) const
{
    walkToInterval(nodes_.get(), m_, x, context, &OsiPiecewiseLinearContext::node);
}

double OsiPiecewiseLinearFitter::evaluateContext(double x, const OsiPiecewiseLinearContext& context) const
{
    const OsiPiecewiseLinearNode* k = context.node;
    if (!k)
        return 0.0;
    return k[0].value + (k[1].value - k[0].value) * (x - k[0].x) / (k[1].x - k[0].x);
}
