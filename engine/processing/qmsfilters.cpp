#include "qmsfilters.h"

#include <cmath>

namespace {

// 2 pi as the filter designs have always written it; changing the digits
// would move every stored and compared coefficient.
constexpr double TwoPi = 6.28318530718;
constexpr double Pi = 3.14159265359;
constexpr double PiSquared = 9.869604401090658;

// Bessel prototype of the fourth order as two sections: pole frequency
// factor and quality factor of each, for a -3 dB corner at the given
// frequency.
constexpr double BesselK[2] = {1.6061187, 1.4329359};
constexpr double BesselQ[2] = {0.8056688, 0.5218542};
// Group delay of the prototype in periods of the corner frequency.
constexpr double BesselDelay = 0.3287528;

} // namespace

QMsAC_Coupling::QMsAC_Coupling()
{
    initialise(44100.0, 5.0);
}

QMsAC_Coupling::QMsAC_Coupling(double samplingRate, double frequency)
{
    initialise(samplingRate, frequency);
}

void QMsAC_Coupling::initialise(double samplingRate, double frequency)
{
    // Bilinear transform of an analogue first-order high-pass; this equals
    // (1 - tan(x/2)) / (1 + tan(x/2)).
    const double x = TwoPi * frequency / samplingRate;
    const double s = std::sin(x);
    const double co = std::cos(x);
    k = (co + s - 1.0) / (s + 1.0 - co);
}

QMsFourthOrderBesselFilter::QMsFourthOrderBesselFilter(double samplingRate, double frequency)
{
    initialise(samplingRate, frequency);
}

QMsFourthOrderBesselFilter::QMsFourthOrderBesselFilter(const QMsFourthOrderBesselFilter& other)
    : a1_1(other.a1_1), a2_1(other.a2_1), a1_2(other.a1_2), a2_2(other.a2_2),
      b0_1(other.b0_1), b1_1(other.b1_1), b2_1(other.b2_1),
      b0_2(other.b0_2), b1_2(other.b1_2), b2_2(other.b2_2),
      delay(other.delay)
{
}

void QMsFourthOrderBesselFilter::initialise(double samplingRate, double frequency)
{
    const double T = 1.0 / samplingRate;
    double* const a1[2] = {&a1_1, &a1_2};
    double* const a2[2] = {&a2_1, &a2_2};
    double* const b0[2] = {&b0_1, &b0_2};
    double* const b1[2] = {&b1_1, &b1_2};
    double* const b2[2] = {&b2_1, &b2_2};
    // Bilinear transform of each analogue section w^2 / (s^2 + (w/Q) s + w^2)
    // with w T / 2 = pi f k T, not prewarped.
    for (int j = 0; j < 2; ++j) {
        const double kj = BesselK[j];
        const double A = PiSquared * frequency * frequency * kj * kj * T * T;
        const double B = 1.0 / (BesselQ[j] * Pi * frequency * kj * T);
        const double g = 1.0 / (1.0 / A + B + 1.0);
        *b0[j] = g;
        *b1[j] = 2.0 * g;
        *b2[j] = g;
        *a1[j] = g * (2.0 - 2.0 / A);
        *a2[j] = g * (1.0 / A + 1.0 - B);
    }
    delay = samplingRate * BesselDelay / frequency;
}

void QMsFourthOrderBesselFilter::reset()
{
    for (double& value : state)
        value = 0.0;
}
