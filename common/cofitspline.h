// A cubic spline with few knots at fixed positions fitted to many data points
// by Levenberg-Marquardt least squares, optionally smoothed over a range of
// knots; and approximately normal random deviates from xorshift generators.
// Kept apart from the interpolator so that programs that never fit do not
// link the minimiser. Units are the caller's: x and y pass through.
#pragma once

#include <cstdint>
#include <utility>

#include "cospline.h"

class OsiFittedCubicSpline {
public:
    OsiFittedCubicSpline() = default;
    OsiFittedCubicSpline(OsiCubicSplineType type, int n, int m, OsiCubicSplineCallback dataCallback,
                         OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser, int smoothingStart,
                         int smoothingSpan, double smoothingWeight, bool slopeOnly);
    OsiFittedCubicSpline(int n, int m, OsiCubicSplineCallback dataCallback, OsiCubicSplineCallback knotCallback,
                         void* dataUser, void* knotUser, int smoothingStart, int smoothingSpan,
                         double smoothingWeight, bool slopeOnly);
    OsiFittedCubicSpline(const OsiFittedCubicSpline& other);
    OsiFittedCubicSpline& operator=(const OsiFittedCubicSpline& other);
    virtual ~OsiFittedCubicSpline();

    // Reads n data points and m knots (position and starting value) and fits
    // the knot values. Starting values come from a spline of the given type
    // through the data when one can be built (n >= 3, x strictly increasing).
    // Smoothing adds to the residual of every data point whose x lies between
    // knot smoothingStart and knot smoothingStart + smoothingSpan (indices
    // clamped to the knots; span <= 0: none) the weighted change of the
    // spline's slope at the point, or with slopeOnly its slope to the previous
    // point; the first and the last data point take no smoothing term.
    // False, and the object empty, for no data, no knots, an aborting
    // callback, or a minimiser result below 1 (this includes fewer than three
    // knots, through which no spline can be built).
    bool initialise(OsiCubicSplineType type, int n, int m, OsiCubicSplineCallback dataCallback,
                    OsiCubicSplineCallback knotCallback, void* dataUser, void* knotUser, int smoothingStart,
                    int smoothingSpan, double smoothingWeight, bool slopeOnly);
    bool initialise(int n, int m, OsiCubicSplineCallback dataCallback, OsiCubicSplineCallback knotCallback,
                    void* dataUser, void* knotUser, int smoothingStart, int smoothingSpan, double smoothingWeight,
                    bool slopeOnly);

    // The fitted spline at x; 0 when nothing has been fitted.
    double value(double x, OsiCubicSplineContext& context) const;
    // Frees the four arrays; m and n become 0.
    void free();

    // The minimiser's residual function (data is the object) and its silent
    // progress report.
    static void lm_evaluate(const double* par, int m_dat, double* fvec, void* data, int* info);
    static void lm_print(int n_par, const double* par, int m_dat, const double* fvec, void* data, int iflag,
                         int iter, int nfev);
    // Point index of a (positions, values) pair of arrays; true when the pair
    // or one of its arrays is missing.
    using ArrayPair = std::pair<const double*, const double*>;
    static bool initSplineCallback(int index, double& x, double& y, void* pair);
    // Rebuilds the fitted spline through the knot positions and the values.
    bool initSpline(const double* values);

private:
    void clear();

    double* knotX_ = nullptr;
    double* knotY_ = nullptr;
    double* dataX_ = nullptr;
    double* dataY_ = nullptr;
    int32_t m_ = 0;
    int32_t n_ = 0;
    OsiCubicSplineInterpolator spline_;
    OsiCubicSplineType type_ = OsiCubicSplineNatural;
    int32_t smoothingStart_ = 0;
    int32_t smoothingSpan_ = 0;
    double smoothingWeight_ = 1.0;
    bool slopeOnly_ = false;
};

// Marsaglia's 32-bit xorshift generator with shifts 13, 17, 5.
class OsiXorshiftRNG {
public:
    static constexpr uint32_t DefaultState = 2463534242u;

    OsiXorshiftRNG() = default;
    virtual ~OsiXorshiftRNG() = default;

    // One step; answers the new state.
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    uint32_t state() const { return state_; }
    void setState(uint32_t state) { state_ = state; }

private:
    uint32_t state_ = DefaultState;
};

// Sum of three uniform deviates on [-1, 1), scaled and shifted. Note the
// scale: sqrt(3 variance) / 3, so the spread actually produced has variance
// variance / 3 (stored designs were made with it); results never lie further
// than 3 scale from the mean. Re-seeding repeats a sequence.
class OsiApproximateNormalDeviate {
public:
    OsiApproximateNormalDeviate(double variance, double mean, uint32_t seed);
    // Takes scale and mean; the copy's generators start from their default
    // state, not from the original's.
    OsiApproximateNormalDeviate(const OsiApproximateNormalDeviate& other);
    OsiApproximateNormalDeviate& operator=(const OsiApproximateNormalDeviate& other);
    virtual ~OsiApproximateNormalDeviate() = default;

    void seed(uint32_t seed);
    // The first generator's current state.
    uint32_t seed() const;
    double deviate();

private:
    OsiXorshiftRNG generators_[3];
    double scale_;
    double mean_;
};
