// Gain envelopes of the limiters: a natural cubic spline of gain in dB over
// sample position (frames), one node per time step, with the evaluation
// state a limiter keeps while it walks through a block.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "cospline.h"

class OsiStructuredFile;

// A gain envelope, shared by pointer. Its persistent form is exactly the
// record of its spline ("OsiCubicSplineInterpolator" version 1).
class QMsCompressionContext : public OsiReferenceCount {
public:
    // What initialiseCallback hands to the spline: `count` values in dB, one
    // per time step of `step` frames.
    struct InitialiseContext {
        int count;
        int step;
        const double* values;
    };

    QMsCompressionContext() = default;
    // The evaluation context points into this object's own spline.
    QMsCompressionContext(const QMsCompressionContext&) = delete;
    QMsCompressionContext& operator=(const QMsCompressionContext&) = delete;

    // Builds a natural spline of count + extra nodes: node i at frame
    // i * step with the value values[min(i, count - 1)] (dB), so that the
    // extra nodes hold the last value a little past the last time step.
    // False, with the previous envelope kept, for fewer than 3 nodes, no
    // values (count below 1 or a null array) or a step below 1 frame.
    bool initialise(int count, int step, const double* values, int extra);
    // Node `index` for the spline; context is an InitialiseContext. Always
    // false (go on).
    static bool initialiseCallback(int index, double& x, double& y, void* context);

    // Positions the envelope for a block: the evaluation context moves to the
    // interval that holds frame position x, `offset` becomes that interval's
    // first node position and `gain` the linear gain of its value. An empty
    // envelope is flat at 0 dB.
    void position(double x);
    // Linear gain for frame `frame` (1 .. block length) of the block: the
    // current `gain`; then `gain` moves on to the envelope's value at
    // offset + frame, which the next frame uses. Only computes.
    double frameGain(int frame) const;
    // The gains of frames first .. first + count - 1, as that many calls of
    // frameGain in turn give them.
    void frameGains(int first, int count, double* gains) const;

    bool write(OsiStructuredFile& file) const;
    // Replaces the envelope by the record read; false, envelope unchanged, for
    // another record or version or a failed read.
    bool read(OsiStructuredFile& file);

    double offset = 0.0;           // frame position that frame 0 of the block stands for
    mutable double gain = 0.0;     // linear factor (not dB)
    mutable OsiCubicSplineContext context;
    OsiCubicSplineInterpolator spline;   // dB over frame position
};
