// Random sources of the "air" ambience: approximately normal deviates,
// optionally smoothed across frequency bins by a chain of 2x interpolators,
// turned into random gains that wander around 0 dB by a level-dependent
// amount and are scaled over frequency by a shared response spline.
#pragma once

#include "cofitspline.h"
#include "cospline.h"

#include <atomic>
#include <cstdint>
#include <memory>

class QMsAmbianceDeviate {
public:
    // One 2x interpolation stage: every input value (pulled from the previous
    // stage, or from the callback for the first stage) yields two outputs of
    // a 12-tap FIR, so a chain of k stages spreads one deviate over 2^k bins.
    class QMsInterpolator {
    public:
        using Callback = double (*)(void* user);

        static constexpr int BufferSize = 6;
        static constexpr int NumberOfTaps = 12;
        // Even taps are phase 0, odd taps phase 1; each phase sums to 1.
        static const double FIR_Taps[NumberOfTaps];

        // Takes ownership of input (null for the first stage).
        QMsInterpolator(Callback callback, void* user, QMsInterpolator* input);
        QMsInterpolator(const QMsInterpolator&) = delete;
        QMsInterpolator& operator=(const QMsInterpolator&) = delete;
        virtual ~QMsInterpolator();

        // The next output; a new input is taken before every odd-numbered one.
        double next();
        // Pulls one input value into the ring slot of the oldest value.
        void nextInput();
        // Fills the ring with six inputs.
        void initialiseBuffer();

        std::unique_ptr<QMsInterpolator> input;
        Callback callback = nullptr;
        void* user = nullptr;
        double ring[BufferSize] = {};
        int index = 0;     // slot the next input overwrites (the oldest value)
        int counter = 0;   // outputs produced
    };

    // One seed mask per random source D1 .. D4 of the air; each source is
    // seeded with the air's seed XOR its mask.
    static constexpr int NumberOfSources = 4;
    static const uint32_t SeedMasks[NumberOfSources];

    // Scale of the random gain's deviation over x = ln(frequency in Hz):
    // 1.0 up to 700 Hz, 0.8913 at 3750 Hz, 0.7943 from 20 kHz on. Built
    // once, on the first construction of a deviate source; read-only after.
    static OsiCubicSplineInterpolator ResponseSpline;
    static std::atomic<bool> SplineInitialised;

    // level: the air amount, limited to 0 .. 100. size: frequency bins one
    // independent deviate should span; the chain gets log2 of the smallest
    // power of two not below size stages (none below 2).
    QMsAmbianceDeviate(double level, int size, uint32_t seed);
    QMsAmbianceDeviate(const QMsAmbianceDeviate&) = delete;
    QMsAmbianceDeviate& operator=(const QMsAmbianceDeviate&) = delete;
    virtual ~QMsAmbianceDeviate();

    // Builds a chain of order stages (none for order < 1) and primes it.
    void initialise(int order);
    // Builds ResponseSpline exactly once, whatever the number of threads
    // calling at the same time; returns true only to the call that built it.
    // Every caller returns with the spline built.
    static bool initialiseSpline();
    // One value of the normal generator of the source given as deviate.
    static double deviateCallback(void* deviate);

    // Bins per independent deviate for a response of length samples at the
    // sampling frequency (Hz): length / trunc(fs / 10), so that one deviate
    // spans about 10 Hz. Negative when the rate is below 10 Hz or not a
    // number: no air can be made at such a rate.
    static int binsPerDeviate(int length, double samplingFrequency);

    // The next deviate: from the chain when there is one, else straight from
    // the normal generator.
    double draw();
    // The random linear gain at frequency (Hz): a level in dB of
    // draw() * factor * ResponseSpline(ln f). Always draws, so every source
    // advances once per bin; 1.0 when factor is 0. The context is the
    // caller's own, one per sweep over the bins.
    double gain(double frequency, OsiCubicSplineContext& context);

    OsiApproximateNormalDeviate normal;
    std::unique_ptr<QMsInterpolator> head;   // last stage; null without a chain
    int stages = 0;
    double level = 0.0;    // air amount, 0 .. 100
    double factor = 0.0;   // dB per unit of deviate where ResponseSpline is 1 (level * 0.07)
};
