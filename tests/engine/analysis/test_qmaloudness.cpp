#include "qmaloudness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int Band1k = 16;      // 1 kHz in the 25 Hz .. 12.5 kHz list
constexpr int Band1250 = 17;

// Total loudness (sone) of the given band levels (dB), all others silent.
double loudness(std::initializer_list<std::pair<int, double>> bands,
                CoZwickerLoudnessMode mode = CoZwickerFreeField)
{
    CoZwickerLoudness z;
    for (double& level : z.bandLevels)
        level = -200.0;
    for (const auto& [band, level] : bands)
        z.bandLevels[band] = level;
    z.calculate(mode);
    return z.totalLoudness;
}

} // namespace

TEST(CoZwickerLoudness, StartsEmptyInTheDiffuseField)
{
    const CoZwickerLoudness z;
    EXPECT_EQ(z.totalLoudness, 0.0);
    EXPECT_EQ(z.mode, CoZwickerDiffuseField);
    EXPECT_EQ(z.bandLevels[0], 0.0);
    EXPECT_EQ(z.FR[0], 25.0);
    EXPECT_EQ(z.FR[27], 12500.0);
}

TEST(CoZwickerLoudness, SilenceGivesTheFloorInEitherField)
{
    EXPECT_EQ(loudness({}, CoZwickerFreeField), 0.08504937501089856);
    EXPECT_EQ(loudness({}, CoZwickerDiffuseField), 0.08504937501089856);
}

// The sone scale: a 1 kHz tone at 40 dB is about 1 sone (0.927 from its
// third-octave band alone), and every 10 dB above doubles the loudness.
TEST(CoZwickerLoudness, OneKilohertzToneFollowsTheSoneScale)
{
    EXPECT_NEAR(loudness({{Band1k, 40.0}}), 1.0, 0.1);
    double previous = loudness({{Band1k, 40.0}});
    for (double level : {50.0, 60.0, 70.0, 80.0, 90.0}) {
        const double n = loudness({{Band1k, level}});
        EXPECT_NEAR(n / previous, 2.0, 0.2) << level << " dB";
        previous = n;
    }
}

TEST(CoZwickerLoudness, CalculateStoresTheModeAndRepeatsItsResult)
{
    CoZwickerLoudness z;
    for (int i = 0; i < CoZwickerLoudness::Bands; ++i)
        z.bandLevels[i] = 60.0 - i;
    z.calculate(CoZwickerFreeField);
    EXPECT_EQ(z.mode, CoZwickerFreeField);
    const double first = z.totalLoudness;
    EXPECT_GT(first, 1.0);
    for (int k = 0; k < 3; ++k) {
        z.calculate(CoZwickerFreeField);
        EXPECT_EQ(z.totalLoudness, first);
    }
    z.calculate(CoZwickerDiffuseField);
    EXPECT_EQ(z.mode, CoZwickerDiffuseField);
    EXPECT_NE(z.totalLoudness, first);
}

// The two lowest critical bands (25 Hz .. 160 Hz) have no diffuse-field
// correction.
TEST(CoZwickerLoudness, LowestCriticalBandsSoundTheSameInBothFields)
{
    const auto low = {std::pair{0, 90.0}, {3, 85.0}, {6, 80.0}, {8, 75.0}};
    const double free = loudness(low, CoZwickerFreeField);
    EXPECT_GT(free, CoZwickerLoudness::MinimumLoudness);
    EXPECT_EQ(loudness(low, CoZwickerDiffuseField), free);
    // From 200 Hz on the fields differ.
    EXPECT_NE(loudness({{Band1k, 60.0}}, CoZwickerDiffuseField),
              loudness({{Band1k, 60.0}}, CoZwickerFreeField));
}

// The low bands are corrected by the first level range that holds them; a
// level above every range takes the highest range's correction.
TEST(CoZwickerLoudness, LowBandCorrectionFollowsTheLevelRanges)
{
    struct Case {
        int band;
        double level;
        int correction;
    };
    const Case cases[] = {
        {0, 50.0, -32},   // 50 <= 45 + 32
        {0, 77.0, -32},   // the range limit itself
        {0, 80.0, -29},   // 77 < 80 <= 55 + 29
        {0, 130.0, -15},  // above 120 + 15
        {6, 60.0, -7},    // 100 Hz: 52 < 60 <= 62
        {10, 95.0, 0},    // 250 Hz is never corrected
    };
    for (const Case& c : cases) {
        CoZwickerLoudness z;
        z.bandLevels[c.band] = c.level;
        z.calculate(CoZwickerFreeField);
        EXPECT_DOUBLE_EQ(z.bandIntensities[c.band], std::pow(10.0, (c.level + c.correction) / 10.0))
            << "band " << c.band << " at " << c.level << " dB";
    }
}

// A loud band masks a softer one just above it along its upper slope.
TEST(CoZwickerLoudness, UpperSlopeMasksTheBandAbove)
{
    const double loud = loudness({{Band1k, 80.0}});
    const double soft = loudness({{Band1250, 50.0}});
    const double both = loudness({{Band1k, 80.0}, {Band1250, 50.0}});
    EXPECT_GE(both, loud);
    EXPECT_LT(both - loud, 0.25 * soft);
}

TEST(CoZwickerLoudness, SpecificLoudnessIsSampledEveryTenthBark)
{
    CoZwickerLoudness z;
    for (double& level : z.bandLevels)
        level = 70.0;
    z.calculate(CoZwickerDiffuseField);
    // Slots 1 .. 27 cover 0.1 .. 2.7 Bark, inside the two lowest critical
    // bands (upper limits 0.9 and 1.8 Bark) and the third.
    for (int k = 1; k < CoZwickerLoudness::Bands; ++k)
        EXPECT_GT(z.specificLoudness[k], 0.0) << k;
    EXPECT_EQ(z.specificLoudness[0], 0.0);
    // Each part of the pattern up to 0.9 Bark is flat.
    for (int k = 2; k <= 9; ++k)
        EXPECT_EQ(z.specificLoudness[k], z.specificLoudness[1]) << k;
    EXPECT_GT(z.totalLoudness, 10.0);
    // Above 16 sone the result is rounded to 0.01 sone.
    EXPECT_DOUBLE_EQ(std::round(z.totalLoudness * 100.0) / 100.0, z.totalLoudness);
}
