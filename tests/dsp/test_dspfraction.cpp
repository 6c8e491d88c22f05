// Fractions, unit labels and composite unit labels: arithmetic, reduction,
// combining units and their texts.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "dspfraction.h"

namespace {

::testing::AssertionResult terms(const OsiFraction& f, int32_t n, int32_t d)
{
    // Compares the stored terms, not the value, so 2/4 and 1/2 are told apart; the failure message
    // shows the terms actually held.
    if (f.numerator() == n && f.denominator() == d)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << f.numerator() << "/" << f.denominator() << " instead of " << n << "/" << d;
}

std::string text(const OsiCompositeUnitLabel& unit)
{
    // concatenateWith appends, so the text is built on an empty string.
    string_ext<char> s;
    unit.concatenateWith(s);
    return s;
}

std::string text(const OsiUnitLabel& label)
{
    string_ext<char> s;
    label.concatenateWith(s);
    return s;
}

TEST(OsiFraction, ConstructionReducesAndKeepsTheDenominatorPositive)
{
    EXPECT_TRUE(terms(OsiFraction(2, 4), 1, 2));
    // The sign moves to the numerator: 3/-6 reduces to -1/2.
    EXPECT_TRUE(terms(OsiFraction(3, -6), -1, 2));
    // Zero is not reduced to 0/1; the denominator 5 stays.
    EXPECT_TRUE(terms(OsiFraction(0, 5), 0, 5));
    // A zero denominator is kept as it is, without reduction.
    EXPECT_TRUE(terms(OsiFraction(4, 0), 4, 0));
    EXPECT_TRUE(terms(OsiFraction(7), 7, 1));
    EXPECT_TRUE(terms(-OsiFraction(2, 3), -2, 3));
    // INT_MIN over INT_MIN reduces to 1/1, with no negation overflowing on the way.
    EXPECT_TRUE(terms(OsiFraction(INT_MIN, INT_MIN), 1, 1));
}

TEST(OsiFraction, OperatorsKeepOrReduceTheirTermsAsDocumented)
{
    const OsiFraction half(1, 2);
    const OsiFraction quarter2(2, 4);
    struct Case {
        const char* name;
        OsiFraction result;
        int32_t n;
        int32_t d;
    } cases[] = {
        {"1/2 + 1/2", half + half, 1, 1},
        {"1/2 + 3/2", half + OsiFraction(3, 2), 2, 1},
        {"1/2 - 3/2", half - OsiFraction(3, 2), -1, 1},
        {"(2/4 = 1/2) * 2", quarter2 * 2, 2, 2},
        {"2 * 1/2", 2 * half, 2, 2},
        {"1/2 * 2/3", half * OsiFraction(2, 3), 2, 6},
        {"1/2 / 1/3", half / OsiFraction(1, 3), 3, 2},
        {"3 - 1/2", 3 - half, 5, 2},
        {"1/2 - 3", half - 3, -5, 2},
        {"1/2 + 1", half + 1, 3, 2},
        {"1 + 1/2", 1 + half, 3, 2},
        {"3 / 1/2", 3 / half, 6, 1},
        {"1/2 / 0", half / 0, 1, 2},
        {"1/2 / 2", half / 2, 1, 4},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(terms(c.result, c.n, c.d)) << c.name;

    OsiFraction f(1, 2);
    // The compound forms keep unreduced terms: 1/2 times 4 is 4/2, and adding 1 gives (4 + 2)/2 =
    // 6/2.
    f /= 0;
    EXPECT_TRUE(terms(f, 1, 2));
    f *= 4;
    EXPECT_TRUE(terms(f, 4, 2));
    f += 1;
    EXPECT_TRUE(terms(f, 6, 2));
    f -= OsiFraction(1, 2);
    EXPECT_TRUE(terms(f, 5, 2));
    // 5/2 divided by 5/3 is 15/10, and 15/10 times 2/3 is 30/30; neither is reduced.
    f /= OsiFraction(5, 3);
    EXPECT_TRUE(terms(f, 15, 10));
    f *= OsiFraction(2, 3);
    EXPECT_TRUE(terms(f, 30, 30));
}

TEST(OsiFraction, ComparesByValue)
{
    // The terms stay 4/4, yet every comparison below goes by value.
    const OsiFraction four4 = OsiFraction(2, 4) * 2; // 4/4, unreduced
    EXPECT_TRUE(four4 == 1);
    EXPECT_TRUE(1 == four4);
    EXPECT_TRUE(four4 == 1.0);
    EXPECT_TRUE(four4 == OsiFraction(1));
    EXPECT_FALSE(four4 != 1);
    EXPECT_TRUE(four4 >= 1 && four4 <= 1.0 && !(four4 < 1) && !(four4 > 1));
    // Fractions also compare with doubles on either side: 1/3 lies between 0.33 and 0.34.
    EXPECT_TRUE(OsiFraction(1, 3) < 0.34);
    EXPECT_TRUE(0.33 < OsiFraction(1, 3));
    EXPECT_TRUE(OsiFraction(-1, 2) < 0);
    EXPECT_TRUE(0 > OsiFraction(-1, 2));
    EXPECT_TRUE(OsiFraction(2, 3) > OsiFraction(3, 5));
}

TEST(OsiFraction, TermsBeyond32BitsAreWorkedOutWithoutOverflow)
{
    // The unreduced sums need more than 32 bits; the reduced results fit.
    EXPECT_TRUE(terms(OsiFraction(1, INT_MAX) + OsiFraction(1, INT_MAX), 2, INT_MAX));
    EXPECT_TRUE(terms(OsiFraction(1, 65536) + OsiFraction(1, 65536), 1, 32768));
    // The numerator cancels to 0, and the denominator 3 times 3 = 9 is kept.
    EXPECT_TRUE(terms(OsiFraction(INT_MIN, 3) - OsiFraction(INT_MIN, 3), 0, 9));
    // Unreduced terms that do not fit wrap rather than fault.
    EXPECT_TRUE(terms(OsiFraction(INT_MAX) * INT_MAX, 1, 1));
    // Negating INT_MIN wraps back to INT_MIN.
    EXPECT_TRUE(terms(-OsiFraction(INT_MIN), INT_MIN, 1));
}

TEST(OsiUnitLabel, TextShowsTheExponent)
{
    struct Case {
        OsiFraction exponent;
        const char* expected;
    } cases[] = {
        {OsiFraction(1), "Hz"},
        {OsiFraction(2), "Hz\xC2\xB2"},
        {OsiFraction(3), "Hz\xC2\xB3"},
        {OsiFraction(4), "Hz^4"},
        {OsiFraction(-1), "Hz^-1"},
        {OsiFraction(1, 2), "Hz^(1/2)"},
        {OsiFraction(-3, 2), "Hz^(-3/2)"},
    };
    // Power 1 prints the name alone. Powers 2 and 3 append their own byte sequences, other whole
    // powers use a caret, and fractional powers are put in parentheses.
    for (const Case& c : cases)
        EXPECT_EQ(text(OsiUnitLabel("Hz", c.exponent)), c.expected);

    // Text is appended, and a null name is an empty one.
    string_ext<char> s("x");
    // The null name prints as nothing, and the exponent's text is appended after the existing "x".
    OsiUnitLabel(nullptr, 2).concatenateWith(s);
    EXPECT_EQ(s, "x\xC2\xB2");
    OsiUnitLabel copy("V", 1);
    // Assignment replaces both the name and the exponent.
    copy = OsiUnitLabel("A", 3);
    EXPECT_EQ(copy.name(), "A");
    EXPECT_TRUE(copy.exponent() == 3);
}

TEST(OsiCompositeUnitLabel, MultiplyingAndDividingCombinesPowers)
{
    const OsiUnitLabel volt("V", 1);
    const OsiUnitLabel hertz("Hz", 1);
    const OsiUnitLabel second("s", 1);

    OsiCompositeUnitLabel halfHz(OsiUnitLabel("Hz", OsiFraction(1, 2)));
    // Two half powers of Hz add up to power 1, which prints as the bare name.
    halfHz.multiply(OsiUnitLabel("Hz", OsiFraction(1, 2)));
    EXPECT_EQ(text(halfHz), "Hz");

    OsiCompositeUnitLabel vv(volt);
    vv.multiply(volt);
    EXPECT_EQ(text(vv), "V\xC2\xB2");

    OsiCompositeUnitLabel none(second);
    // Powers that cancel leave no label, so the text is empty.
    none.divide(second);
    EXPECT_EQ(text(none), "");

    // The two-label constructor puts the second label under the first: V/Hz.
    EXPECT_EQ(text(OsiCompositeUnitLabel(volt, hertz)), "V/Hz");
    EXPECT_EQ(text(OsiCompositeUnitLabel()), "");
    // A negative power alone prints as 1 over the label with its power made positive.
    EXPECT_EQ(text(OsiCompositeUnitLabel(OsiUnitLabel("s", -1))), "1/s");

    OsiCompositeUnitLabel power(volt);
    power.multiply(OsiUnitLabel("A", 1));
    // Labels in the numerator are joined without a separator.
    EXPECT_EQ(text(power), "VA");

    // A power that goes through zero moves between the lists.
    OsiCompositeUnitLabel moving(volt);
    // V^1 divided by V^3 gives power -2, shown in the denominator.
    moving.divide(OsiUnitLabel("V", 3));
    EXPECT_EQ(text(moving), "1/V\xC2\xB2");
    // -2 + 5 = 3 moves V back into the numerator, and 3 - 3 = 0 then removes it.
    moving.multiply(OsiUnitLabel("V", 5));
    EXPECT_EQ(text(moving), "V\xC2\xB3");
    moving.divide(OsiUnitLabel("V", 3));
    EXPECT_EQ(text(moving), "");

    // A label of power 0 changes nothing.
    OsiCompositeUnitLabel unchanged(volt);
    unchanged.multiply(OsiUnitLabel("W", 0));
    EXPECT_EQ(text(unchanged), "V");
}

TEST(OsiCompositeUnitLabel, CompositesCombineWithCompositesIncludingThemselves)
{
    const OsiCompositeUnitLabel vPerHz(OsiUnitLabel("V", 1), OsiUnitLabel("Hz", 1));
    OsiCompositeUnitLabel unit(OsiUnitLabel("Hz", 1));
    // Hz times V/Hz cancels Hz and leaves V; dividing by V/Hz brings Hz back.
    unit.multiply(vPerHz);
    EXPECT_EQ(text(unit), "V");
    unit.divide(vPerHz);
    EXPECT_EQ(text(unit), "Hz");

    OsiCompositeUnitLabel squared(vPerHz);
    // Multiplying a composite by itself doubles each power; dividing it by itself clears every
    // label.
    squared.multiply(squared);
    EXPECT_EQ(text(squared), "V\xC2\xB2/Hz\xC2\xB2");
    squared.divide(squared);
    EXPECT_EQ(text(squared), "");

    // Copies and assignments own their labels.
    OsiCompositeUnitLabel copy(vPerHz);
    OsiCompositeUnitLabel assigned;
    assigned = copy;
    // Resetting the copy leaves the label assigned from it untouched.
    copy.reset();
    EXPECT_EQ(text(copy), "");
    EXPECT_EQ(text(assigned), "V/Hz");
    // Assigned to itself through a reference, as a caller's alias would.
    const OsiCompositeUnitLabel& itself = assigned;
    // Self-assignment through a reference keeps the labels.
    assigned = itself;
    EXPECT_EQ(text(assigned), "V/Hz");
    // A single unit label can be assigned and replaces every label.
    assigned = OsiUnitLabel("W", 1);
    EXPECT_EQ(text(assigned), "W");
}

TEST(OsiCompositeUnitLabel, EqualityAsksWhetherTheOthersLabelsArePresent)
{
    const OsiUnitLabel volt("V", 1);
    OsiCompositeUnitLabel va(volt);
    va.multiply(OsiUnitLabel("A", 1));
    const OsiCompositeUnitLabel v(volt);
    OsiCompositeUnitLabel vv(volt);
    vv.multiply(volt);

    // isEqual asks whether each of the argument's labels is present in this one, so VA contains V
    // but V does not contain VA.
    EXPECT_TRUE(va.isEqual(v));
    EXPECT_FALSE(v.isEqual(va));
    // V squared does not match V, because the power is part of the label.
    EXPECT_FALSE(vv.isEqual(v));
    EXPECT_TRUE(v == v);
    EXPECT_TRUE(vv != v);
    // The denominator is compared too.
    const OsiCompositeUnitLabel perHz(volt, OsiUnitLabel("Hz", 1));
    const OsiCompositeUnitLabel perS(volt, OsiUnitLabel("s", 1));
    EXPECT_FALSE(perHz.isEqual(perS));
    // V has no denominator labels to look for, so V/Hz contains it.
    EXPECT_TRUE(perHz.isEqual(v));
}

} // namespace
