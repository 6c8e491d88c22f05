/*
 * Tests string_ext and two helpers. They check that sprintf grows the string to fit output of any
 * length and returns its length, that copies keep their own text, and that buffer access,
 * lowercasing, Osi_strncpy2 bounded copying and charIncr stepping work.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "costring.h"

TEST(StringExt, NullIsEmpty)
{
    string_ext<char> s(static_cast<const char*>(nullptr));
    EXPECT_TRUE(s.empty());
}

TEST(StringExt, SprintfProducesFullText)
{
    string_ext<char> s;
    // The return value counts the characters written: "%%" yields one percent sign, so "5%" gives
    // 2.
    EXPECT_EQ(s.sprintf("%d%%", 5), 2);
    EXPECT_EQ(s, "5%");

    s.sprintf("%5c", 'x');
    EXPECT_EQ(s, "    x");
    s.sprintf("%10.3s", "abcdef");
    EXPECT_EQ(s, "       abc");
    s.sprintf("%.40e", 1.0);
    // "1." plus 40 digits plus "e+00" makes 2 + 40 + 4 = 46.
    EXPECT_EQ(s.size(), 46u);
    s.sprintf("%f", 1e300);
    // 301 integer digits, then a point and six decimals.
    EXPECT_EQ(s.size(), 301u + 7u);
    s.sprintf("%lld", 1LL << 40);
    EXPECT_EQ(s, "1099511627776");
    s.sprintf("%*d", 10, 7);
    EXPECT_EQ(s, "         7");
}

TEST(StringExt, FormatsThatOverranAFixedBound)
{
    string_ext<char> s;
    // Forty zero-padded digits plus the minus sign.
    s.sprintf("%.40d", -1);
    EXPECT_EQ(s.size(), 41u);
    s.sprintf("%s|%ls", "a", L"wide");
    EXPECT_EQ(s, "a|wide");
    std::string long_text(5000, 'q');
    s.sprintf("<%s>", long_text.c_str());
    // 5000 characters plus the two angle brackets.
    EXPECT_EQ(s.size(), 5002u);
}

TEST(StringExt, CopyKeepsItsTextWhenTheOtherIsFormatted)
{
    string_ext<char> a("original");
    string_ext<char> b(a);
    b.sprintf("%s-%d", "changed", 42);
    EXPECT_EQ(a, "original");
    EXPECT_EQ(b, "changed-42");
}

TEST(StringExt, ReleaseBufferStopsAtFirstZero)
{
    string_ext<char> s;
    char* storage = s.buffer(16);
    std::strcpy(storage, "abc");
    s.releaseBuffer();
    EXPECT_EQ(s, "abc");
    EXPECT_GE(s.capacity(), 16u);
}

TEST(StringExt, ToLower)
{
    string_ext<char> s("ABC def");
    EXPECT_EQ(s.toLower(), "abc def");
    string_ext<char> e("");
    EXPECT_EQ(e.toLower(), "");
}

TEST(OsiStrncpy2, AlwaysTerminatesAndZeroFills)
{
    char d[8];
    std::memset(d, 'x', sizeof d);
    // Three characters copy and byte 3 becomes zero; byte 4 stays untouched.
    Osi_strncpy2(d, "abcdef", 4);
    EXPECT_EQ(std::memcmp(d, "abc\0", 4), 0);
    EXPECT_EQ(d[4], 'x');

    std::memset(d, 'x', sizeof d);
    Osi_strncpy2(d, "abcdef", 8);
    EXPECT_STREQ(d, "abcdef");
    // The two bytes past the text are zero-filled.
    EXPECT_EQ(d[6], '\0');
    EXPECT_EQ(d[7], '\0');

    std::memset(d, 'x', sizeof d);
    Osi_strncpy2(d, "abcdef", 1);
    EXPECT_EQ(d[0], '\0');
    EXPECT_EQ(d[1], 'x');
    // Size 0 writes nothing.
    Osi_strncpy2(d, "abcdef", 0);
    EXPECT_EQ(d[1], 'x');
}

TEST(CharIncr, StepsOneByte)
{
    const char* t = "ab";
    EXPECT_EQ(charIncr(t), t + 1);
}
