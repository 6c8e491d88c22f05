// Where spectral curves are sampled for an N-point design: the frequency of
// each bin 0 .. N/2. Bins up to 10 Hz all take the frequency of the first bin
// above 10 Hz (curves are not trusted down there); the others their own,
// advanced bin by bin.
#pragma once

#include <cstdint>
#include <memory>

#include "cospline.h"

// ln(10) / 20: a level in dB times this is the natural log of its gain.
inline constexpr double QMsDbToLog = 0.11512925464970228;

class QMsBinGrid {
public:
    // False, grid empty, for N below 2, a sampling frequency that is not
    // finite and positive, one so low that no bin lies above 10 Hz, or when
    // memory is short.
    bool initialise(double samplingFrequency, int length);

    int bins() const { return bins_; }
    // Hz.
    double frequency(int bin) const { return frequencies_[bin]; }
    const double* frequencies() const { return frequencies_.get(); }

    // Linear gain of a curve (dB over ln Hz) at every bin, the context swept
    // upwards once; 1.0 everywhere for a null curve.
    void sample(const OsiCubicSplineInterpolator* curve, double* gains) const;

private:
    std::unique_ptr<double[]> frequencies_;
    int bins_ = 0;
};

// The linear gains of a design's curves at every bin of a grid: the two
// channel curves, mid, side and room (1.0 where a curve is missing).
class QMsCurveGains {
public:
    enum Curve { A, B, Mid, Side, Room, Count };

    // False when memory is short.
    bool sample(const QMsBinGrid& grid, const OsiCubicSplineInterpolator* a, const OsiCubicSplineInterpolator* b,
                const OsiCubicSplineInterpolator* mid, const OsiCubicSplineInterpolator* side,
                const OsiCubicSplineInterpolator* room);
    const double* of(Curve c) const { return values_.get() + static_cast<size_t>(bins_) * c; }

private:
    std::unique_ptr<double[]> values_;
    int bins_ = 0;
};
