#include "qmsbiquad.h"

namespace {

// 2 pi as the filter designs have always written it; changing the digits
// would move every stored and compared coefficient.
constexpr double TwoPi = 6.28318530718;

} // namespace

QMsBiquad::QMsBiquad()
{
    initialise(44100.0, 1.0, 0.5);
}

QMsBiquad::QMsBiquad(double samplingRate, double frequency, double q)
{
    initialise(samplingRate, frequency, q);
}

void QMsBiquad::initialise(double samplingRate, double frequency, double q)
{
    const double w = TwoPi * frequency;
    T = 1.0 / samplingRate;
    const double k = w * w * q * T;
    const double denominator = T * w + q;
    a = k / denominator;
    b = q / denominator;
    c = 1.0 / (k * T / denominator + 1.0);
    d = 1.0 / (T * w);
    reset();
}

void QMsBiquad::smoothZeroPhase(double* values, int count)
{
    if (!values || count < 1)
        return;
    reset();
    for (int i = 0; i < count; ++i)
        values[i] = step(values[i]);
    reset();
    for (int i = count; i-- > 0;)
        values[i] = step(values[i]);
}
