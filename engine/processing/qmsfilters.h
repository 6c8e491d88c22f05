// Small filter sections of the real-time chain: a first-order DC blocker and
// a fourth-order Bessel low-pass (the second-order smoother is QMsBiquad).
// All quantities are 64-bit floating point; rates and frequencies are in Hz,
// one step is one sample.
#pragma once

#include "qmsbiquad.h"

// First-order DC blocker (AC coupling) with its cut-off in Hz:
// y = k y_prev + x - x_prev.
class QMsAC_Coupling {
public:
    // 44100 Hz, cut-off 5 Hz.
    QMsAC_Coupling();
    QMsAC_Coupling(double samplingRate, double frequency);
    QMsAC_Coupling(const QMsAC_Coupling& other) = default;
    QMsAC_Coupling& operator=(const QMsAC_Coupling& other) = default;
    virtual ~QMsAC_Coupling() {}

    // Recomputes only the coefficient; a running blocker keeps its state.
    void initialise(double samplingRate, double frequency);
    void reset() { output = previousOutput = previousInput = 0.0; }

    double step(double x)
    {
        const double y = k * previousOutput + x - previousInput;
        previousOutput = output = y;
        previousInput = x;
        return y;
    }

    // Two frames in turn: y0 as step gives it, and y1 worked out from the
    // state before both (through the pole squared) instead of from y0, so
    // that the two do not wait for each other; y1 and the state after it
    // are those of two steps within rounding.
    void stepTwo(double x0, double x1, double& y0, double& y1)
    {
        y0 = k * previousOutput + x0 - previousInput;
        y1 = k * k * previousOutput + (k * (x0 - previousInput) + (x1 - x0));
        previousOutput = output = y1;
        previousInput = x1;
    }

    double output = 0.0;
    double previousOutput = 0.0;
    double previousInput = 0.0;
    double k = 0.0;   // pole, just below 1 for a low cut-off
};

// Coefficients and state of a fourth-order Bessel low-pass (corner frequency
// in Hz) made of two second-order sections; delay is its group delay in
// samples. Difference equation of a section:
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
class QMsFourthOrderBesselFilter {
public:
    // Every field zero, coefficients included.
    QMsFourthOrderBesselFilter() = default;
    QMsFourthOrderBesselFilter(double samplingRate, double frequency);
    // Same coefficients and delay, zero state.
    QMsFourthOrderBesselFilter(const QMsFourthOrderBesselFilter& other);
    QMsFourthOrderBesselFilter& operator=(const QMsFourthOrderBesselFilter& other) = default;
    virtual ~QMsFourthOrderBesselFilter() {}

    // Recomputes the coefficients and the delay; the state stays.
    void initialise(double samplingRate, double frequency);
    void reset();

    double a1_1 = 0.0, a2_1 = 0.0;   // section 1 feedback
    double a1_2 = 0.0, a2_2 = 0.0;   // section 2 feedback
    double b0_1 = 0.0, b1_1 = 0.0, b2_1 = 0.0;   // section 1 feed-forward
    double b0_2 = 0.0, b1_2 = 0.0, b2_2 = 0.0;   // section 2 feed-forward
    double delay = 0.0;              // samples
    double state[10] = {};
};
