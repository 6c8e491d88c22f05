// Zwicker loudness (ISO 532 method B, DIN 45631) of a sound given as 28
// third-octave band levels in dB (nominal centres 25 Hz to 12.5 kHz); the
// total loudness is in sone. The analysis framework keeps one calculator and
// turns its result into a loudness level in dB.
#pragma once

#include <cstdint>

enum CoZwickerLoudnessMode : int32_t {
    CoZwickerFreeField = 0,
    CoZwickerDiffuseField = 1,
};

// The owner writes bandLevels, calls calculate and reads totalLoudness.
class CoZwickerLoudness {
public:
    static constexpr int Bands = 28;          // third-octave input bands
    static constexpr int LowBands = 11;       // bands 25 Hz .. 250 Hz, corrected by DLL
    static constexpr int CriticalBands = 20;  // approximated critical bands with main loudness
    static constexpr int Ranges = 8;          // level ranges of RAP
    static constexpr int SlopeRanges = 18;    // specific-loudness ranges of RNS
    static constexpr int SlopeColumns = 8;    // band groups of USL
    // The smallest total loudness calculate reports (sone).
    static constexpr double MinimumLoudness = 0.08504937501089856;

    CoZwickerLoudness();
    CoZwickerLoudness(const CoZwickerLoudness& other) = default;
    CoZwickerLoudness& operator=(const CoZwickerLoudness& other) = default;
    virtual ~CoZwickerLoudness() = default;

    // Stores the mode and computes totalLoudness from bandLevels.
    void calculate(CoZwickerLoudnessMode mode);

    double bandLevels[Bands];        // input, dB, 25 Hz .. 12.5 kHz
    double bandIntensities[Bands];   // working intensities of the 11 lowest bands
    double specificLoudness[Bands];  // slot k (1 .. 27): sone/Bark at k * 0.1 Bark
    double totalLoudness;            // sone, result of the last calculate
    CoZwickerLoudnessMode mode;

    // Tables of the standard's calculation program.
    // Level corrections (dB) of the 11 lowest bands, per level range.
    static constexpr int DLL[Ranges][LowBands] = {
        {-32, -24, -16, -10, -5, 0, -7, -3, 0, -2, 0},
        {-29, -22, -15, -10, -4, 0, -7, -2, 0, -2, 0},
        {-27, -19, -14, -9, -4, 0, -6, -2, 0, -2, 0},
        {-25, -17, -12, -9, -3, 0, -5, -2, 0, -2, 0},
        {-23, -16, -11, -7, -3, 0, -4, -1, 0, -1, 0},
        {-20, -14, -10, -6, -3, 0, -4, -1, 0, -1, 0},
        {-18, -12, -9, -6, -2, 0, -3, -1, 0, -1, 0},
        {-15, -10, -8, -4, -2, 0, -3, -1, 0, -1, 0}};
    // Upper limits (dB) of the level ranges.
    static constexpr int RAP[Ranges] = {45, 55, 65, 71, 80, 90, 100, 120};
    // Threshold in quiet per critical band (dB).
    static constexpr int LTQ[CriticalBands] = {30, 18, 12, 8, 7, 6, 5, 4, 3, 3,
                                               3,  3,  3,  3, 3, 3, 3, 3, 3, 3};
    // Transmission through the outer ear (dB).
    static constexpr double AO[CriticalBands] = {0,    0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    -0.5, -1.6, -3.2, -5.4,
                                                 -5.6, -4.0, -1.5, 2.0,  5.0,  12.0};
    // Diffuse-field minus free-field level (dB).
    static constexpr double DDF[CriticalBands] = {0,    0,    0.5,  0.9,  1.2, 1.6, 2.3,
                                                  2.8,  3.0,  2.0,  0.0,  -1.4, -2.0, -1.9,
                                                  -1.0, 0.5,  3.0,  4.0,  4.3,  4.0};
    // Critical-band level minus third-octave level (dB).
    static constexpr double DCB[CriticalBands] = {-0.25, -0.6, -0.8, -0.8, -0.5, 0.0, 0.5,
                                                  1.1,   1.5,  1.7,  1.8,  1.8,  1.7, 1.6,
                                                  1.4,   1.2,  0.8,  0.5,  0.0,  -0.5};
    // Upper limits of the approximated critical bands (Bark).
    static constexpr double ZUPI[CriticalBands + 1] = {
        0.9,  1.8,  2.8,  3.5,  4.4,  5.4,  6.6,  7.9,  9.2,  10.6, 12.3,
        13.8, 15.2, 16.7, 18.1, 19.3, 20.6, 21.8, 22.7, 23.6, 24.0};
    // Lower limits of the specific-loudness ranges that choose a slope (sone/Bark).
    static constexpr double RNS[SlopeRanges] = {21.5, 18.0, 15.1, 11.5, 9.0,  6.1,
                                                4.4,  3.1,  2.13, 1.36, 0.82, 0.42,
                                                0.30, 0.22, 0.15, 0.10, 0.035, 0.0};
    // Upper-slope steepness (sone/Bark per Bark) per RNS range and band group.
    static constexpr double USL[SlopeRanges][SlopeColumns] = {
        {13.00, 8.20, 6.30, 5.50, 5.50, 5.50, 5.50, 5.50},
        {9.00, 7.50, 6.00, 5.10, 4.50, 4.50, 4.50, 4.50},
        {7.80, 6.70, 5.60, 4.90, 4.40, 3.90, 3.90, 3.90},
        {6.20, 5.40, 4.60, 4.00, 3.50, 3.20, 3.20, 3.20},
        {4.50, 3.80, 3.60, 3.20, 2.90, 2.70, 2.70, 2.70},
        {3.70, 3.00, 2.80, 2.35, 2.20, 2.20, 2.20, 2.20},
        {2.90, 2.30, 2.10, 1.90, 1.80, 1.70, 1.70, 1.70},
        {2.40, 1.70, 1.50, 1.35, 1.30, 1.30, 1.30, 1.30},
        {1.95, 1.45, 1.30, 1.15, 1.10, 1.10, 1.10, 1.10},
        {1.50, 1.20, 0.94, 0.86, 0.82, 0.82, 0.82, 0.82},
        {0.72, 0.67, 0.64, 0.63, 0.62, 0.62, 0.62, 0.62},
        {0.59, 0.53, 0.51, 0.50, 0.42, 0.42, 0.42, 0.42},
        {0.40, 0.33, 0.26, 0.24, 0.24, 0.22, 0.22, 0.22},
        {0.27, 0.21, 0.20, 0.18, 0.17, 0.17, 0.17, 0.17},
        {0.16, 0.15, 0.14, 0.12, 0.11, 0.11, 0.11, 0.11},
        {0.12, 0.11, 0.10, 0.08, 0.08, 0.08, 0.08, 0.08},
        {0.09, 0.08, 0.07, 0.06, 0.06, 0.06, 0.06, 0.05},
        {0.06, 0.05, 0.03, 0.02, 0.02, 0.02, 0.02, 0.02}};
    // Nominal centre frequencies of the input bands (Hz).
    static constexpr double FR[Bands] = {25,   31.5, 40,   50,   63,   80,    100,
                                         125,  160,  200,  250,  315,  400,   500,
                                         630,  800,  1000, 1250, 1600, 2000,  2500,
                                         3150, 4000, 5000, 6300, 8000, 10000, 12500};
};
