// Curves evaluated many times over sorted abscissae: a cubic spline through
// given knots (with its persistent record), a least-squares fit of a
// continuous piecewise-linear function, and a holder of x/y arrays that feeds
// either through a callback. Units are the caller's: x and y pass through.
#pragma once

#include <cstdint>
#include <memory>

class OsiStructuredFile;

// Hands point `index` to a spline initialiser; answers false to go on and
// true to abort the initialisation.
using OsiCubicSplineCallback = bool (*)(int index, double& x, double& y, void* user);
// The same for the piecewise-linear fitter, which passes a null y when it
// asks only for a node position.
using OsiPiecewiseLinearCallback = bool (*)(int index, double* x, double* y, void* user);

// A new[] copy of count values, or null when there is no source or count is
// below 1; the spline classes copy their arrays with it.
double* OsiSplineCopyArray(const double* source, int count);

// x and y arrays of n points (none when n is below 1), filled by the owner.
class OsiSplineVector {
public:
    explicit OsiSplineVector(int n);
    OsiSplineVector(const OsiSplineVector& other);
    OsiSplineVector& operator=(const OsiSplineVector& other);
    virtual ~OsiSplineVector();

    // Point i of the vector given as user; true (abort) when the vector or
    // an array is missing, and for initCallback2 when x or y is null.
    static bool initCallback(int index, double& x, double& y, void* vector);
    static bool initCallback2(int index, double* x, double* y, void* vector);

    double* x = nullptr;
    double* y = nullptr;
    int32_t n = 0;
};

enum OsiCubicSplineType : int32_t {
    // Second derivative 0 at the first and the last knot; the end cubics
    // extend beyond the knots.
    OsiCubicSplineNatural = 0,
    // First derivative 0 at the first and the last knot; outside the knots
    // the end values are held.
    OsiCubicSplineFlatEnded = 1,
};

// One knot as it is stored in the table and in the record.
struct OsiCubicSplineKnot {
    double y;
    double x;
    double y2;  // second derivative found by the solve
};
static_assert(sizeof(OsiCubicSplineKnot) == 24);

// The interval last used by one caller on one spline: its left knot (null
// before first use) and index, 0 <= index <= n - 2.
struct OsiCubicSplineContext {
    const OsiCubicSplineKnot* knot = nullptr;
    int32_t index = 0;
};

// Cubic spline through knots in strictly increasing x. Evaluation is constant
// time once a context is near x, so a caller sweeping along x keeps one
// context per sweep; one spline may be evaluated by several threads, each
// with its own context.
class OsiCubicSplineInterpolator {
public:
    OsiCubicSplineInterpolator() = default;
    explicit OsiCubicSplineInterpolator(OsiSplineVector& vector);
    OsiCubicSplineInterpolator(OsiCubicSplineType type, OsiSplineVector& vector);
    OsiCubicSplineInterpolator(int n, OsiCubicSplineCallback callback, void* user);
    OsiCubicSplineInterpolator(OsiCubicSplineType type, int n, OsiCubicSplineCallback callback,
                               void* user);
    OsiCubicSplineInterpolator(const OsiCubicSplineInterpolator& other);
    OsiCubicSplineInterpolator& operator=(const OsiCubicSplineInterpolator& other);
    virtual ~OsiCubicSplineInterpolator();

    // Asks the callback for knots 0 .. n - 1 and solves for the second
    // derivatives. Refused, nothing changed, for n below 3, a null callback or
    // an unknown type; an aborting callback or knots that are not strictly
    // increasing leave the spline empty.
    bool initialise(OsiCubicSplineType type, int n, OsiCubicSplineCallback callback, void* user);

    // Moves the context to the interval with x_i < x <= x_{i+1} (the first or
    // last interval outside the knots). Nothing happens on an empty spline.
    void findContext(double x, OsiCubicSplineContext& context) const;
    // Value at x in the context's interval; findContext must have placed the
    // context for x. A context that holds no knot gives 0.
    double evaluateContext(double x, const OsiCubicSplineContext& context) const;
    // Values at x = origin + first + i for i = 0 .. count - 1, each exactly
    // as findContext and evaluateContext give it, the context left where
    // they leave it; the cubic's parts that stay the same over an interval
    // are worked out once per interval, not once per value.
    void evaluateSteps(double origin, int first, int count, double* values, OsiCubicSplineContext& context) const;

    // Record "OsiCubicSplineInterpolator" version 1: n, type, 3n doubles.
    // write is false for an empty spline. read refuses another class or
    // version, fewer than 3 knots and counts the record cannot hold; on any
    // failure the spline is unchanged.
    bool write(OsiStructuredFile& file) const;
    bool read(OsiStructuredFile& file);

private:
    void release();

    int32_t n_ = 0;
    std::unique_ptr<OsiCubicSplineKnot[]> knots_;
    OsiCubicSplineType type_ = OsiCubicSplineNatural;
};

// A node of the fit: the fitted value at position x.
struct OsiPiecewiseLinearNode {
    double value;
    double x;
};
static_assert(sizeof(OsiPiecewiseLinearNode) == 16);

// A data point while fitting.
struct OsiPiecewiseLinearPoint {
    double y;
    double x;
};

// The segment last used by one caller, as for the spline.
struct OsiPiecewiseLinearContext {
    const OsiPiecewiseLinearNode* node = nullptr;
    int32_t index = 0;
};

// Least-squares fit of a continuous function that is linear between fixed
// node positions (strictly increasing) to a cloud of points.
class OsiPiecewiseLinearFitter {
public:
    OsiPiecewiseLinearFitter() = default;
    OsiPiecewiseLinearFitter(int m, int n, OsiPiecewiseLinearCallback callback, void* user);
    OsiPiecewiseLinearFitter(const OsiPiecewiseLinearFitter& other);
    OsiPiecewiseLinearFitter& operator=(const OsiPiecewiseLinearFitter& other);
    virtual ~OsiPiecewiseLinearFitter();

    // Asks for m node positions (y null), then n points, and fits. Refused,
    // nothing changed, for m below 2, n below m or a null callback. An
    // aborting callback, nodes that are not strictly increasing or points that
    // leave the fit undetermined (a node no point constrains) leave it empty.
    // Points outside [x_0, x_{m-1}) take no part.
    bool initialise(int m, int n, OsiPiecewiseLinearCallback callback, void* user);

    void findContext(double x, OsiPiecewiseLinearContext& context) const;
    // Linear in the context's segment, so the end segments extend beyond the
    // nodes. A context that holds no node gives 0.
    double evaluateContext(double x, const OsiPiecewiseLinearContext& context) const;

    // Position of x within segment k: 0 at node k, 1 at node k + 1.
    double find_BetaX(int k, double x) const;
    // Sums of the normal equations over the given points, which all lie in
    // the segment named: A = sum (1-t)^2, B = sum t^2, C = sum (1-t) t,
    // D = sum (1-t) y, E = sum t y. find_Bjn and find_Ejn name the segment by
    // the node at its right end, j = k + 1.
    double find_Ain(int k, const OsiPiecewiseLinearPoint* points, int count) const;
    double find_Bjn(int j, const OsiPiecewiseLinearPoint* points, int count) const;
    double find_Cin(int k, const OsiPiecewiseLinearPoint* points, int count) const;
    double find_Din(int k, const OsiPiecewiseLinearPoint* points, int count) const;
    double find_Ejn(int j, const OsiPiecewiseLinearPoint* points, int count) const;

private:
    void release();

    int32_t m_ = 0;
    std::unique_ptr<OsiPiecewiseLinearNode[]> nodes_;
};
