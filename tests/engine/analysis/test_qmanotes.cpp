/*
 * Checks QMaFrequencyToNote, which appends the name of the nearest equal-tempered note between an
 * optional prefix and suffix, and the gain curves of the parametric and shelving filter sections.
 * Note names are checked at note centres, at the 50-cent band edges, and outside the A0 to G#7
 * range, where nothing at all is appended. The filter sections are called through the
 * QMaGenericFilterSection base and through their static magnitude functions. In every case the
 * inverted curve is expected to be the reciprocal of the plain one.
 */
#include "qmanotes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(QMaFrequencyToNote, NamesTheNearestNoteWithOctavesCountedFromA)
{
    // Octave numbers step up at A, not at C: 523.25 Hz lies above A4 and is named C4, while 261.63
    // Hz is C3. 6800 Hz and 26.72 Hz still fall inside the outermost bands, G#7 and A0.
    const struct { double frequency; const char* label; } cases[] = {
        {440.0, "A4"}, {523.25, "C4"}, {27.5, "A0"}, {6800.0, "G#7"},
        {466.16, "A#4"}, {261.63, "C3"}, {880.0, "A5"}, {55.0, "A1"},
        {3520.0, "A7"}, {6644.88, "G#7"}, {32.7, "C0"}, {26.72, "A0"},
        // Each note owns 50 cents either side: A4's band starts at 427.47 Hz.
        {427.0, "G#3"}, {428.0, "A4"}, {452.0, "A4"}, {453.5, "A#4"},
    };
    for (const auto& c : cases) {
        string_ext<char> out;
        QMaFrequencyToNote(out, c.frequency, nullptr, nullptr);
        EXPECT_EQ(out, c.label) << c.frequency << " Hz";
    }
}

TEST(QMaFrequencyToNote, NothingOutsideTheRange)
{
    // 26.717128 Hz is 27.5 Hz lowered by 50 cents and 6839.584768 Hz is 6644.88 Hz raised by 50
    // cents, so these are the outer edges of A0 and G#7. Both edges count as outside, and so do
    // zero, negative, infinite and NaN frequencies; the prefix and suffix are then left out as
    // well.
    for (double f : {26.717128, 6839.584768, 20.0, 10000.0, 0.0, -440.0,
                     std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        string_ext<char> out("x");
        QMaFrequencyToNote(out, f, "[", "]");
        EXPECT_EQ(out, "x") << f << " Hz";
    }
    // Just inside both ends: labels within their ranges.
    string_ext<char> out;
    QMaFrequencyToNote(out, std::nextafter(26.717128, 100.0), nullptr, nullptr);
    EXPECT_EQ(out, "A0");
    out.clear();
    QMaFrequencyToNote(out, std::nextafter(6839.584768, 0.0), nullptr, nullptr);
    EXPECT_EQ(out, "G#7");
}

TEST(QMaFrequencyToNote, AppendsBetweenPrefixAndSuffix)
{
    string_ext<char> out("axis: ");
    QMaFrequencyToNote(out, 440.0, "(", ")");
    EXPECT_EQ(out, "axis: (A4)");
    // A null or empty prefix or suffix adds nothing, and each call appends to what the string
    // already holds.
    QMaFrequencyToNote(out, 1046.5, nullptr, " Hz");
    EXPECT_EQ(out, "axis: (A4)C5 Hz");
    QMaFrequencyToNote(out, 110.0, "", nullptr);
    EXPECT_EQ(out, "axis: (A4)C5 HzA2");
}

TEST(QMaParametricFilterSection, PeakOrDipAtTheCentre)
{
    const QMaParametricFilterSection peak(2.0, 1000.0, 2.0);
    const QMaGenericFilterSection& section = peak;
    EXPECT_DOUBLE_EQ(section.magnitude(1000.0, false), 2.0);
    EXPECT_DOUBLE_EQ(section.magnitude(1000.0, true), 0.5);
    EXPECT_NEAR(section.magnitude(10.0, false), 1.0, 1e-4);
    EXPECT_NEAR(section.magnitude(100000.0, false), 1.0, 1e-4);
    EXPECT_DOUBLE_EQ(section.magnitude(0.0, false), 1.0);
    // Rising towards the centre from both sides.
    EXPECT_LT(section.magnitude(800.0, false), section.magnitude(900.0, false));
    EXPECT_GT(section.magnitude(1100.0, false), section.magnitude(1250.0, false));
    // g and 1/g undo each other at every frequency.
    for (double f : {20.0, 300.0, 707.0, 1000.0, 1414.0, 5000.0}) {
        EXPECT_NEAR(section.magnitude(f, false) * section.magnitude(f, true), 1.0, 1e-12) << f;
        EXPECT_DOUBLE_EQ(section.magnitude(f, true),
                         QMaParametricFilterSection::magnitude(f, 1000.0, 2.0, 0.5)) << f;
    }
    // A narrower section falls off faster.
    EXPECT_LT(QMaParametricFilterSection::magnitude(1200.0, 1000.0, 8.0, 2.0),
              QMaParametricFilterSection::magnitude(1200.0, 1000.0, 2.0, 2.0));
}

TEST(QMaParametricFilterSection, ZeroWidthIsTheGainEverywhere)
{
    const QMaParametricFilterSection section(0.0, 1000.0, 0.5);
    for (double f : {0.0, 10.0, 1000.0, 20000.0}) {
        EXPECT_EQ(section.magnitude(f, false), 0.5) << f;
        EXPECT_EQ(section.magnitude(f, true), 2.0) << f;
    }
}

TEST(QMaShelvingFilterSection, SlopeOnOneSideOfTheCorner)
{
    const QMaShelvingFilterSection low(100.0, 1.0, false);
    const QMaGenericFilterSection& section = low;
    // The expectations fit (f / corner)^exponent on the sloped side and 1 everywhere else. The low
    // shelf gives (50 / 100)^1 = 0.5 and (25 / 100)^2 = 0.0625, the high shelf gives (200 / 100)^1
    // = 2, and both give 1 at the corner itself.
    EXPECT_DOUBLE_EQ(section.magnitude(50.0, false), 0.5);
    EXPECT_DOUBLE_EQ(section.magnitude(200.0, false), 1.0);
    EXPECT_DOUBLE_EQ(section.magnitude(100.0, false), 1.0);
    EXPECT_DOUBLE_EQ(section.magnitude(50.0, true), 2.0);
    EXPECT_DOUBLE_EQ(low.magnitude(25.0, 100.0, 2.0), 0.0625);

    const QMaShelvingFilterSection high(100.0, 1.0, true);
    EXPECT_DOUBLE_EQ(high.magnitude(200.0, false), 2.0);
    EXPECT_DOUBLE_EQ(high.magnitude(200.0, true), 0.5);
    EXPECT_DOUBLE_EQ(high.magnitude(50.0, false), 1.0);
    EXPECT_DOUBLE_EQ(high.magnitude(100.0, false), 1.0);
}
