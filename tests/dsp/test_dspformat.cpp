// Numbers in engineering notation written and read back, numbers found in
// texts, and the linear and decibel value formats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dspformat.h"

namespace {

// Shared non-finite inputs; both the writers and the decibel format are checked with them.
constexpr double Infinity = std::numeric_limits<double>::infinity();
const double NotANumber = std::nan("");

// Each case is written twice, without and with a space between number and prefix. The spaced
// writer still adds the space when no prefix follows, as "12 " shows.
TEST(OsiNumberToString, WritesTheValueWithItsPrefix)
{
    struct Case {
        double value;
        int32_t precision;
        const char* plain;
        const char* spaced;
    } cases[] = {
        {1500, 3, "1.5k", "1.5 k"},
        {4.7e-3, 2, "4.7m", "4.7 m"},
        {4.7e-4, 3, "470u", "470 u"},
        {12, 3, "12", "12 "},
        {0, 3, "0", "0 "},
        {2e16, 3, "2e+16", "2e+16 "},
        {-2.2e-12, 2, "-2.2p", "-2.2 p"},
        {1e-15, 3, "1f", "1 f"},
        {3.3e12, 2, "3.3T", "3.3 T"},
        {5e-16, 3, "5e-16", "5e-16 "},
        {47e6, 3, "47M", "47 M"},
        {1.25e9, 3, "1.25G", "1.25 G"},
        {3.3e-8, 2, "33n", "33 n"},
        // The prefix follows the value as rounded to the precision.
        {999.9, 3, "1k", "1 k"},
        {999.9, 4, "999.9", "999.9 "},
        {-999.96e3, 4, "-1M", "-1 M"},
        {9.9999e14, 3, "1e+15", "1e+15 "},
        {0.99996, 4, "1", "1 "},
        // Values that are not finite get no prefix.
        {Infinity, 3, "inf", "inf "},
        {-Infinity, 3, "-inf", "-inf "},
        {NotANumber, 3, "nan", "nan "},
    };
    // The default writer puts no space before the prefix; passing true adds one.
    const OsiNumberToString plain;
    const OsiNumberToString spaced(true);
    for (const Case& c : cases) {
        EXPECT_STREQ(plain.format(c.value, c.precision), c.plain) << c.value;
        EXPECT_STREQ(spaced.format(c.value, c.precision), c.spaced) << c.value;
    }
    // text() returns the string from the latest format call, so it can be read after the returned
    // pointer is discarded.
    plain.format(999.9, 3);
    EXPECT_EQ(plain.text(), "1k");
}

TEST(OsiNumberToString, PrecisionFollowsPrintfForAnyCount)
{
    const OsiNumberToString plain;
    // A negative precision acts like printf's default of six digits: 1234.5678 becomes 1.2345678k,
    // written as 1.23457k.
    EXPECT_STREQ(plain.format(1234.5678, -1), "1.23457k");
    // A precision of zero still keeps one significant digit, so 1.2345678k rounds to 1k.
    EXPECT_STREQ(plain.format(1234.5678, 0), "1k");
    // Huge precisions print the exact value, as the largest useful one does.
    EXPECT_STREQ(plain.format(0.5, INT32_MAX), "500m");
    // With INT32_MAX digits the full binary expansion of 1.1 is printed and nothing is padded
    // after it. Precision 1000 gives the same text.
    const std::string exact = plain.format(1.1, INT32_MAX);
    EXPECT_EQ(exact, "1.100000000000000088817841970012523233890533447265625");
    EXPECT_EQ(exact, plain.format(1.1, 1000));
}

TEST(OsiNumberToString, EngineeringFormatTakesTheGivenExponent)
{
    const OsiNumberToString plain;
    // The exponent is forced to 6 instead of chosen, so 1500 is divided by 1e6 and shown as 0.0015
    // with the M prefix.
    EXPECT_STREQ(plain.engineeringFormat(1500, 6, 3), "0.0015M");
    // Exponents with no prefix, here 0 and 20, fall back to e-notation of the unscaled value.
    EXPECT_STREQ(plain.engineeringFormat(1500, 0, 3), "1.5e+03");
    EXPECT_STREQ(plain.engineeringFormat(1500, 20, 3), "1.5e+03");
    EXPECT_STREQ(plain.engineeringFormat(Infinity, 3, 3), "inf");
}

TEST(OsiStringToNumber, ReadsNumbersWithPrefixes)
{
    struct Case {
        const char* text;
        bool valid;
        double value;
        const char* message;
    } cases[] = {
        {"4.7k", true, 4700, nullptr},
        {"10", true, 10, nullptr},
        {"-2.5m", true, -2.5e-3, nullptr},
        {"3f", true, 3e-15, nullptr},
        {"3p", true, 3e-12, nullptr},
        {"3n", true, 3e-9, nullptr},
        {"3u", true, 3e-6, nullptr},
        {"3M", true, 3e6, nullptr},
        {"3G", true, 3e9, nullptr},
        {"3T", true, 3e12, nullptr},
        {"1e3k", true, 1e6, nullptr},
        {"3x", false, 0, "Invalid engineering format suffix"},
        {"3 ", false, 0, "Invalid engineering format suffix"},
        {"3K", false, 0, "Invalid engineering format suffix"},
        {"abc", false, 0, "Invalid numerical format"},
        {"", false, 0, "Invalid numerical format"},
        {"k", false, 0, "Invalid numerical format"},
    };
    // A reader made with no limits. Each convert call replaces the previous valid(), value() and
    // message().
    const OsiStringToNumber reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // convert returns the same flag that valid() reports afterwards.
        EXPECT_EQ(reader.convert(c.text), c.valid);
        EXPECT_EQ(reader.valid(), c.valid);
        if (c.valid)
            EXPECT_DOUBLE_EQ(reader.value(), c.value);
        else
            EXPECT_STREQ(reader.message(), c.message);
    }
    // A null text fails with the same message as unreadable text.
    EXPECT_FALSE(reader.convert(nullptr));
    EXPECT_STREQ(reader.message(), "Invalid numerical format");
}

TEST(OsiStringToNumber, ChecksLimitsOnlyWhenTheyDiffer)
{
    // The first argument is the upper limit and the second the lower one. Both bounds are
    // inclusive: 10 and 0 pass, while 12 and -0.001 fail.
    const OsiStringToNumber limited(10.0, 0.0);
    EXPECT_FALSE(limited.convert("12"));
    EXPECT_STREQ(limited.message(), "Value greater than maximum allowable value");
    EXPECT_FALSE(limited.convert("-1m"));
    EXPECT_STREQ(limited.message(), "Value less than minimum allowable value");
    EXPECT_TRUE(limited.convert("10"));
    EXPECT_TRUE(limited.convert("0"));
    // Infinity is rejected because it exceeds the upper limit.
    EXPECT_FALSE(limited.convert("inf"));
    // Not a number lies within no limits.
    EXPECT_FALSE(limited.convert("nan"));

    // Equal limits turn the range check off, so 12e12 and -1e300 are both accepted.
    const OsiStringToNumber unlimited(0.0, 0.0);
    EXPECT_TRUE(unlimited.convert("12T"));
    EXPECT_DOUBLE_EQ(unlimited.value(), 12e12);
    EXPECT_TRUE(unlimited.convert("-1e300"));
}

// A digit or sign that is joined to letters does not start a number. In "x2 = 5" the 2 is skipped
// and the 5 at offset 5 is found; in "F100 at +3" the sign at offset 8 is found.
TEST(OsiParseNumber, FindsTheFirstNumberOutsideWords)
{
    struct Case {
        const char* text;
        // Offset of the expected start within text, or -1 when nothing should be found.
        int offset; // -1: none
    } cases[] = {
        {"Gain -3 dB", 5},
        {"x2 = 5", 5},
        {"abc", -1},
        {"", -1},
        {"42 Hz", 0},
        {"+7", 0},
        {"F100 at +3", 8},
        {"a1b2 9", 5},
        {"(12)", 1},
        {"\xC2\xB2 5", 3},
        {"\xFF" "9", 1},
    };
    const OsiParseNumber parser;
    for (const Case& c : cases) {
        // The result points into the given text rather than into a copy, so it can be compared
        // with text plus offset.
        const char* found = parser.findAlphaNumeric(c.text);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.text;
        else
            EXPECT_EQ(found, c.text + c.offset) << c.text;
    }
    EXPECT_EQ(parser.findAlphaNumeric(nullptr), nullptr);
}

// end is the first character not consumed. In "12e-3V" that is the V at offset 5. The mantissa and
// exponent are returned without the e.
TEST(OsiParseNumber, SplitsMantissaAndExponent)
{
    struct Case {
        const char* text;
        const char* mantissa;
        const char* exponent;
        int end;
    } cases[] = {
        {"12e-3V", "12", "-3", 5},
        {"3.5", "3", "", 1},
        {"-.5x", "-.5", "", 3},
        {"7E+12", "7", "+12", 5},
        {"7e", "7", "", 2},
        {"7e+ dB", "7", "", 3},
        {"+", "+", "", 1},
        {"-", "-", "", 1},
        {"9", "9", "", 1},
    };
    OsiParseNumber parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        // A lone sign still counts as a parsed number, with the sign as its mantissa.
        ASSERT_TRUE(parser.parseNumber(c.text, end));
        EXPECT_EQ(parser.mantissa(), c.mantissa);
        EXPECT_EQ(parser.exponent(), c.exponent);
        EXPECT_EQ(end, c.text + c.end);
    }
    // On failure, end must keep whatever value it had before the call.
    const char* untouched = "x";
    const char* end = untouched;
    EXPECT_FALSE(parser.parseNumber(nullptr, end));
    EXPECT_FALSE(parser.parseNumber("", end));
    EXPECT_EQ(end, untouched);
}

// parse combines the search of findAlphaNumeric with the split of parseNumber. In "Level -12e-1
// dB" the number runs from the '-' at offset 6 to the space at offset 12.
TEST(OsiParseNumber, ParseFindsAndSplits)
{
    OsiParseNumber parser;
    const char* text = "Level -12e-1 dB";
    const char* start = nullptr;
    const char* end = nullptr;
    ASSERT_TRUE(parser.parse(text, start, end));
    EXPECT_EQ(start, text + 6);
    EXPECT_EQ(end, text + 12);
    EXPECT_EQ(parser.mantissa(), "-12");
    EXPECT_EQ(parser.exponent(), "-1");

    // A text without a number empties both parts.
    EXPECT_FALSE(parser.parse("no number", start, end));
    // On failure start is set to null, unlike parseNumber, which leaves end unchanged.
    EXPECT_EQ(start, nullptr);
    EXPECT_TRUE(parser.mantissa().empty());
    EXPECT_TRUE(parser.exponent().empty());
}

TEST(OsiValueFormat, LinearFormatShowsTheUnit)
{
    // The engineering prefix is joined directly to the unit label, giving "kHz".
    const OsiLinearFormat hertz{OsiCompositeUnitLabel(OsiUnitLabel("Hz", 1))};
    EXPECT_STREQ(hertz.format(1500, 3), "1.5 kHz");
    EXPECT_STREQ(hertz.format(100, 3), "100 Hz");
    EXPECT_EQ(hertz.text(), "100 Hz");
    EXPECT_STREQ(hertz.format(NotANumber, 3), "nan Hz");

    OsiLinearFormat density{OsiCompositeUnitLabel(OsiUnitLabel("V", 2), OsiUnitLabel("Hz", 1))};
    EXPECT_STREQ(density.format(2e-6, 2), "2 uV\xC2\xB2/Hz");
    // multiplyBy removes the given unit from the label. The number printed for 2e-6 is unchanged,
    // still shown as 2 u.
    density.multiplyBy(1000.0, OsiCompositeUnitLabel(OsiUnitLabel("Hz", 1)));
    EXPECT_STREQ(density.format(2e-6, 2), "2 uV\xC2\xB2");
    // A copy keeps the label as changed by multiplyBy.
    const OsiLinearFormat copy(density);
    EXPECT_STREQ(copy.format(3, 2), "3 V\xC2\xB2");
}

TEST(OsiValueFormat, DecibelFormatShowsTheLevelAgainstItsReference)
{
    const OsiCompositeUnitLabel volt(OsiUnitLabel("V", 1));
    const OsiDecibelFormat amplitude(volt, 1.0, false, false);
    // A non-power quantity gets a factor of 20, so 0.5 V against 1 V gives 20 * log10(0.5) = -6.02
    // dB.
    EXPECT_EQ(amplitude.scale(), 20.0);
    EXPECT_STREQ(amplitude.format(0.5, 3), "-6.02 dB[re 1 V]");
    // Zero, negative, NaN and infinite inputs have no finite logarithm, so each produces the fixed
    // placeholder text.
    EXPECT_STREQ(amplitude.format(0.0, 3), "<Can't display>");
    EXPECT_STREQ(amplitude.format(-1.0, 3), "<Can't display>");
    EXPECT_STREQ(amplitude.format(NotANumber, 3), "<Can't display>");
    EXPECT_STREQ(amplitude.format(Infinity, 3), "<Can't display>");

    const OsiDecibelFormat milli(volt, 0.001, false, false);
    // 0.5 V against 1 mV gives 20 * log10(500) = 53.98, which rounds to 54 at three digits.
    EXPECT_STREQ(milli.format(0.5, 3), "54 dB[re 1 mV]");

    // The third argument marks a power quantity, which uses a factor of 10: 100 W against 1 W
    // gives 20 dB.
    OsiDecibelFormat power(OsiCompositeUnitLabel(OsiUnitLabel("W", 1)), 1.0, true, false);
    EXPECT_EQ(power.scale(), 10.0);
    EXPECT_STREQ(power.format(100.0, 3), "20 dB[re 1 W]");
    // Multiplying by 1000 raises the reference to 1000, shown as 1 kW. So 100 W gives 10 *
    // log10(0.1) = -10 dB.
    power.multiplyBy(1000.0, OsiCompositeUnitLabel());
    EXPECT_STREQ(power.format(100.0, 3), "-10 dB[re 1 kW]");
    const OsiDecibelFormat copy(power);
    EXPECT_EQ(copy.reference(), 1000.0);
    EXPECT_STREQ(copy.format(100.0, 3), "-10 dB[re 1 kW]");

    // A value already in dB is shown as it is, negative or not.
    const OsiDecibelFormat level(volt, 1.0, false, true);
    // With the last argument set, the input is taken as a level already in dB and passed through
    // without a logarithm. Only non-finite values are refused.
    EXPECT_STREQ(level.format(-3.0, 2), "-3 dB[re 1 V]");
    EXPECT_STREQ(level.format(-Infinity, 2), "<Can't display>");

    // A reference that is zero, negative, NaN or infinite makes every value undisplayable.
    for (double reference : {0.0, -1.0, NotANumber, Infinity}) {
        const OsiDecibelFormat bad(volt, reference, false, false);
        EXPECT_STREQ(bad.format(0.5, 3), "<Can't display>") << reference;
    }
}

} // namespace
