/*
 * Lays out the bin frequencies of an N-point design and samples spline curves of dB over ln Hz at
 * them as linear gains. initialise must succeed before sample, which reads bins() entries of the
 * frequency table. QMsCurveGains runs the grid's sample once for each of its five curves, into one
 * curve-major array.
 */
#include "qmsbingrid.h"

#include <cmath>
#include <new>

bool QMsBinGrid::initialise(double samplingFrequency, int length)
{
    frequencies_.reset();
    bins_ = 0;
    if (length < 2 || !std::isfinite(samplingFrequency) || samplingFrequency <= 0.0)
        return false;
    const int half = length / 2;
    const double df = samplingFrequency / length;
    // This is the index of 10 Hz in bins. At 48000 Hz and N = 65536, df is about 0.732 Hz and
    // lowest about 13.65, so k0 = 13 and bins 0 .. 13 all take 14 * df, about 10.25 Hz.
    const double lowest = 10.0 / df;
    // The first bin above 10 Hz must exist, or the loops below would run
    // over bins that are not there.
    if (!(lowest < half))
        return false;
    const int k0 = static_cast<int>(lowest);
    frequencies_.reset(new (std::nothrow) double[half + 1]);
    if (!frequencies_)
        return false;
    double f = (k0 + 1) * df;
    for (int k = 0; k <= k0; ++k)
        frequencies_[k] = f;
    for (int k = k0 + 1; k < half; ++k) {
        frequencies_[k] = f;
        f += df;
    }
    // After the loop, f is half * df. This also holds when the loop is empty because k0 + 1 equals
    // half.
    frequencies_[half] = f;
    bins_ = half + 1;
    return true;
}

void QMsBinGrid::sample(const OsiCubicSplineInterpolator* curve, double* gains) const
{
    if (!curve) {
        for (int k = 0; k < bins_; ++k)
            gains[k] = 1.0;
        return;
    }
    OsiCubicSplineContext context;
    for (int k = 0; k < bins_; ++k) {
        const double x = std::log(frequencies_[k] + 0.001);
        curve->findContext(x, context);
        gains[k] = std::exp(curve->evaluateContext(x, context) * QMsDbToLog);
    }
}

bool QMsCurveGains::sample(const QMsBinGrid& grid, const OsiCubicSplineInterpolator* a,
                           const OsiCubicSplineInterpolator* b, const OsiCubicSplineInterpolator* mid,
                           const OsiCubicSplineInterpolator* side, const OsiCubicSplineInterpolator* room)
{
    bins_ = grid.bins();
    // Curve c's gains start at bins_ * c, where of() reads them.
    values_.reset(new (std::nothrow) double[static_cast<size_t>(bins_) * Count]);
    if (!values_)
        return false;
    const OsiCubicSplineInterpolator* curves[Count] = {a, b, mid, side, room};
    for (int c = 0; c < Count; ++c)
        grid.sample(curves[c], values_.get() + static_cast<size_t>(bins_) * c);
    return true;
}
