#include "qmscompression.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "covectorclones.h"

namespace {

// ln(10) / 20: a level d in dB is the linear gain exp(d * DbToGain).
constexpr double DbToGain = 0.11512925464970228;

// Levels are held within +-MostDb, where a double holds their gains.
constexpr double MostDb = 6000.0;

inline double held(double dB)
{
    const double above = std::max(dB, -MostDb);
    return std::min(above, MostDb);
}

// The linear gain of a level in dB held within MostDb: exp(dB * DbToGain)
// within two units in the last place. x = k ln 2 + r with |r| <= ln 2 / 2,
// and exp(r) by its Taylor series to the 13th power (the rest is below
// 1e-17 of it); 2^k goes straight into the exponent's bits. There is no
// branch and no call, so a loop over the frames of a block runs it on
// several values at once, and a single frame's gain is the same number as
// the loop's.
inline double gainOfDb(double dB)
{
    constexpr double Log2e = 1.4426950408889634;
    // ln 2 in two parts; the first has zero low bits, so k times it is exact.
    constexpr double Ln2High = 6.93147180369123816490e-01;
    constexpr double Ln2Low = 1.90821492927058770002e-10;
    // 1.5 * 2^52: adding it rounds to a whole number held in the low bits.
    constexpr double Shifter = 6755399441055744.0;
    const double x = dB * DbToGain;
    const double shifted = x * Log2e + Shifter;
    const double k = shifted - Shifter;
    const double r = (x - k * Ln2High) - k * Ln2Low;
    double p = 1.0 / 6227020800.0;   // 1 / 13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // k sits in the low bits of `shifted`; moved into the exponent field and
    // biased, it is 2^k.
    const uint64_t exponent = (std::bit_cast<uint64_t>(shifted) << 52) + (uint64_t{1023} << 52);
    return p * std::bit_cast<double>(exponent);
}

// Turns `count` levels in dB into their linear gains, in place. A single
// frame's gain goes through here as well, so that it is the same number on
// every processor as a run's.
QM_VECTOR_CLONES void levelsToGains(double* values, int count)
{
    for (int i = 0; i < count; ++i)
        values[i] = held(values[i]);
    for (int i = 0; i < count; ++i)
        values[i] = gainOfDb(values[i]);
}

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
    gain = context.knot->y;
    levelsToGains(&gain, 1);
}

double QMsCompressionContext::frameGain(int frame) const
{
    const double current = gain;
    const double x = offset + frame;
    spline.findContext(x, context);
    gain = spline.evaluateContext(x, context);
    levelsToGains(&gain, 1);
    return current;
}

void QMsCompressionContext::frameGains(int first, int count, double* gains) const
{
    constexpr int Chunk = 256;
    double values[Chunk];
    for (int done = 0; done < count; done += Chunk) {
        const int n = std::min(Chunk, count - done);
        spline.evaluateSteps(offset, first + done, n, values, context);
        // Each frame takes the gain the one before it left.
        gains[done] = gain;
        levelsToGains(values, n);
        std::copy(values, values + n - 1, gains + done + 1);
        gain = values[n - 1];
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
