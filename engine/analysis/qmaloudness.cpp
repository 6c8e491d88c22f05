#include "qmaloudness.h"

#include <algorithm>
#include <cmath>

CoZwickerLoudness::CoZwickerLoudness()
    : bandLevels{}, bandIntensities{}, specificLoudness{}, totalLoudness(0.0),
      mode(CoZwickerDiffuseField)
{
}

void CoZwickerLoudness::calculate(CoZwickerLoudnessMode newMode)
{
    mode = newMode;

    // Bands up to 250 Hz follow the equal-loudness contours: each is corrected
    // by the DLL value of the first level range that holds it; levels above
    // every range take the highest range's correction.
    for (int i = 0; i < LowBands; ++i) {
        int j = 0;
        while (j < Ranges - 1 && bandLevels[i] > RAP[j] - DLL[j][i])
            ++j;
        bandIntensities[i] = std::pow(10.0, (bandLevels[i] + DLL[j][i]) / 10.0);
    }

    // The three lowest critical bands gather several third-octave bands.
    const double gathered[3] = {
        bandIntensities[0] + bandIntensities[1] + bandIntensities[2] + bandIntensities[3]
            + bandIntensities[4] + bandIntensities[5],
        bandIntensities[6] + bandIntensities[7] + bandIntensities[8],
        bandIntensities[9] + bandIntensities[10]};
    double lowCriticalLevels[3];
    for (int k = 0; k < 3; ++k)
        lowCriticalLevels[k] = gathered[k] > 0.0 ? 10.0 * std::log10(gathered[k]) : 0.0;

    // Main loudness per critical band; the 21st band closes the pattern at 0.
    double main[CriticalBands + 1];
    for (int i = 0; i < CriticalBands; ++i) {
        double level = i < 3 ? lowCriticalLevels[i] : bandLevels[i + 8];
        level -= AO[i];
        if (mode == CoZwickerDiffuseField)
            level += DDF[i];
        main[i] = 0.0;
        if (level > LTQ[i]) {
            level -= DCB[i];
            const double excess = std::pow(10.0, (level - LTQ[i]) / 10.0);
            const double n = 0.0635 * std::pow(10.0, 0.025 * LTQ[i])
                             * (std::pow(0.75 + 0.25 * excess, 0.25) - 1.0);
            main[i] = n > 0.0 ? n : 0.0;
        }
    }
    main[CriticalBands] = 0.0;

    // The threshold varies inside the lowest critical band.
    main[0] *= std::min(1.0, 0.4 + 0.32 * std::pow(main[0], 0.2));

    // Walk the critical bands along the Bark scale. Where the specific
    // loudness falls from one band to the next it decays along the upper
    // slope, whose steepness depends on its current value (RNS range j) and on
    // the band group; the total is the area under the pattern.
    double total = 0.0;
    double z1 = 0.0;    // Bark where the current stretch starts
    double n1 = 0.0;    // specific loudness there
    double z = 0.1;     // next sampling point of the pattern (Bark)
    int sample = 1;     // its slot in specificLoudness
    int j = 0;
    auto keep = [&](double value) {
        if (sample < Bands)
            specificLoudness[sample] = value;
        ++sample;
        z += 0.1;
    };
    for (int i = 0; i <= CriticalBands; ++i) {
        // The limit comes from the constant table, so repeated calls never
        // accumulate the small increment that closes each band.
        const double upper = ZUPI[i] + 0.0001;
        const int column = std::min(i, SlopeColumns - 1);
        while (z1 < upper) {
            double z2;
            double n2;
            if (n1 > main[i]) {
                // Masked by the slope of the louder band below.
                const double steepness = USL[j][column];
                n2 = std::max(RNS[j], main[i]);
                double dz = (n1 - n2) / steepness;
                z2 = z1 + dz;
                if (z2 > upper) {
                    z2 = upper;
                    dz = z2 - z1;
                    n2 = n1 - dz * steepness;
                }
                total += dz * (n1 + n2) / 2.0;
                while (z < z2)
                    keep(n1 - (z - z1) * steepness);
            } else {
                if (n1 < main[i]) {
                    // A rise: find the range of the new main loudness.
                    j = 0;
                    while (j < SlopeRanges - 1 && RNS[j] >= main[i])
                        ++j;
                }
                z2 = upper;
                n2 = main[i];
                total += n2 * (z2 - z1);
                while (z < z2)
                    keep(n2);
            }
            // Step to the next range while the loudness lies at or below it.
            while (j < SlopeRanges - 1 && n2 <= RNS[j])
                ++j;
            z1 = z2;
            n1 = n2;
        }
    }

    if (total < 0.0)
        total = 0.0;
    if (total <= 16.0)
        total = std::floor(total * 1000.0 + 0.5) / 1000.0;
    else
        total = std::floor(total * 100.0 + 0.5) / 100.0;
    // Silence still counts as a small loudness, so that its logarithm stays finite.
    if (total < MinimumLoudness)
        total = MinimumLoudness;
    totalLoudness = total;
}
