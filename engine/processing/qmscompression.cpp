#include "qmscompression.h"

#include <algorithm>
#include <cmath>

namespace {

// ln(10) / 20: a level d in dB is the linear gain exp(d * DbToGain).
constexpr double DbToGain = 0.11512925464970228;

} // namespace

bool QMsCompressionContext::initialise(int count, int step, const double* values, int extra)
{
    // Without values node i would read before the array; with a step below
    // one frame the nodes would not increase and the spline would be lost.
    if (count < 1 || !values || step < 1)
        return false;
    InitialiseContext nodes{count, step, values};
    if (!spline.initialise(OsiCubicSplineNatural, count + extra, initialiseCallback, &nodes))
        return false;
    // The old node table is gone: start the next walk from the first interval.
    context = OsiCubicSplineContext();
    return true;
}

bool QMsCompressionContext::initialiseCallback(int index, double& x, double& y, void* context)
{
    const InitialiseContext& nodes = *static_cast<const InitialiseContext*>(context);
    // In 64 bits: hours of audio at a few thousand frames per step pass the
    // 32-bit range.
    x = double(int64_t(index) * nodes.step);
    y = nodes.values[std::min(index, nodes.count - 1)];
    return false;
}

void QMsCompressionContext::position(double x)
{
    spline.findContext(x, context);
    if (!context.knot) {
        offset = x;
        gain = 1.0;
        return;
    }
    offset = context.knot->x;
    gain = std::exp(context.knot->y * DbToGain);
}

double QMsCompressionContext::frameGain(int frame) const
{
    const double current = gain;
    const double x = offset + frame;
    spline.findContext(x, context);
    gain = std::exp(spline.evaluateContext(x, context) * DbToGain);
    return current;
}

void QMsCompressionContext::frameGains(int first, int count, double* gains) const
{
    constexpr int Chunk = 64;
    double values[Chunk];
    for (int done = 0; done < count; done += Chunk) {
        const int n = std::min(Chunk, count - done);
        spline.evaluateSteps(offset, first + done, n, values, context);
        for (int i = 0; i < n; ++i) {
            gains[done + i] = gain;
            gain = std::exp(values[i] * DbToGain);
        }
    }
}

bool QMsCompressionContext::write(OsiStructuredFile& file) const
{
    return spline.write(file);
}

bool QMsCompressionContext::read(OsiStructuredFile& file)
{
    if (!spline.read(file))
        return false;
    context = OsiCubicSplineContext();
    return true;
}
