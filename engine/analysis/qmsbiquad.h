// Second-order smoothing section, used by the analysis framework over series
// of time steps and by the processing engine's limiters over samples.
// All quantities are 64-bit floating point; rates and frequencies are in Hz,
// one step is one sample (or one time step for a series of time steps).
#pragma once

// Second-order low-pass (corner frequency in Hz, quality factor Q; Q 0.5 is
// critically damped), stepped one sample at a time as a smoother of limiter
// envelopes and, forwards then backwards, of gain series over time steps.
// step() is the semi-implicit Euler step of y'' = w^2 (x - y) - (w/Q) y'.
class QMsBiquad {
public:
    // 44100 Hz, 1 Hz, Q 0.5.
    QMsBiquad();
    QMsBiquad(double samplingRate, double frequency, double q);
    QMsBiquad(const QMsBiquad& other) = default;
    QMsBiquad& operator=(const QMsBiquad& other) = default;
    virtual ~QMsBiquad() {}

    // Computes the coefficients and clears the state. A zero rate or
    // frequency gives infinite or undefined coefficients.
    void initialise(double samplingRate, double frequency, double q);
    // Clears the state (position and velocity), keeping the coefficients.
    void reset() { outputCopy = position = velocityCopy = velocity = 0.0; }
    // Smooths count values in place without phase shift: one pass forwards,
    // then one backwards over the result, each starting from rest.
    void smoothZeroPhase(double* values, int count);

    // One input sample in, the smoothed value out.
    double step(double x)
    {
        velocity = (velocity * b + (x - position) * a) * c;
        position += T * velocity;
        outputCopy = position;
        velocityCopy = velocity;
        return position;
    }

    // State: the last output and velocity are kept twice (copies for readers).
    double outputCopy = 0.0;
    double position = 0.0;    // the smoothed value
    double velocityCopy = 0.0;
    double velocity = 0.0;    // its rate of change per second
    // Coefficients.
    double a = 0.0;           // w^2 Q T / (w T + Q)
    double b = 0.0;           // Q / (w T + Q)
    double T = 0.0;           // seconds per sample
    double c = 0.0;           // 1 / (a T + 1)
    double d = 0.0;           // 1 / (w T), samples per radian; sizes limiter delays
};
