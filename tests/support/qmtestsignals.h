// Measurements of small filters driven by test signals, shared by the
// tests of the smoothing section and of the real-time filter sections.
#pragma once

#include <algorithm>
#include <cmath>

namespace qmtest {

constexpr double SignalPi = 3.14159265358979323846;

// Peak amplitude of the settled output for a unit sine at the frequency (Hz):
// the filter runs over `settle` seconds first, then the peak of the next
// `measure` seconds is taken.
template <typename Filter>
double sineGain(Filter filter, double rate, double frequency, double settle = 2.0,
                double measure = 1.0)
{
    const long settleFrames = std::lround(settle * rate);
    const long measureFrames = std::lround(measure * rate);
    double peak = 0.0;
    for (long n = 0; n < settleFrames + measureFrames; ++n) {
        const double y = filter.step(std::sin(2.0 * SignalPi * frequency * double(n) / rate));
        if (n >= settleFrames)
            peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

} // namespace qmtest
