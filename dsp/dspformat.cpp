#include "dspformat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A double's exact decimal expansion never has more than 767 significant
// digits, so every precision above this cap prints the same text as the cap,
// and the formatter is never asked for a huge field.
constexpr int32_t PrecisionCap = 800;

int32_t printPrecision(int32_t precision)
{
    return precision > PrecisionCap ? PrecisionCap : precision;
}

// The significant digits %g writes for a precision: 6 for a negative one,
// at least 1.
int32_t significantDigits(int32_t precision)
{
    if (precision < 0)
        return 6;
    return precision == 0 ? 1 : printPrecision(precision);
}

// Decimal exponent of a finite, non-zero magnitude once rounded to the given
// significant digits (999.9 at 3 digits is 1.00e+03: exponent 3).
int32_t roundedExponent(double magnitude, int32_t digits)
{
    string_ext<char> text;
    text.sprintf("%.*e", int(digits - 1), magnitude);
    const char* e = std::strchr(text.c_str(), 'e');
    return e ? int32_t(std::strtol(e + 1, nullptr, 10)) : 0;
}

struct Prefix {
    double factor;
    char letter;
};

// Scale factor and letter for a decimal exponent.
Prefix prefixFor(int32_t exponent)
{
    static const Prefix table[10] = {{1e15, 'f'}, {1e12, 'p'}, {1e9, 'n'},   {1e6, 'u'},   {1e3, 'm'},
                                     {1.0, '\0'}, {1e-3, 'k'}, {1e-6, 'M'}, {1e-9, 'G'}, {1e-12, 'T'}};
    if (exponent < -15 || exponent > 14)
        return {1.0, '\0'};
    return table[(exponent + 15) / 3];
}

// Characters of the C locale's classes, whatever locale the program runs in
// and whatever the sign of char.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

double suffixFactor(char c)
{
    switch (c) {
    case 'f': return 1e-15;
    case 'p': return 1e-12;
    case 'n': return 1e-9;
    case 'u': return 1e-6;
    case 'm': return 1e-3;
    case 'k': return 1e3;
    case 'M': return 1e6;
    case 'G': return 1e9;
    case 'T': return 1e12;
    default: return 0.0;
    }
}

} // namespace

const char* OsiNumberToString::format(double value, int32_t precision) const
{
    int32_t exponent = 0;
    if (std::isfinite(value) && value != 0.0)
        exponent = roundedExponent(std::fabs(value), significantDigits(precision));
    return write(value, exponent, precision, true);
}

const char* OsiNumberToString::engineeringFormat(double value, int32_t exponent, int32_t precision) const
{
    return write(value, exponent, precision, false);
}

const char* OsiNumberToString::write(double value, int32_t exponent, int32_t precision, bool fromValue) const
{
    Prefix prefix = std::isfinite(value) ? prefixFor(exponent) : Prefix{1.0, '\0'};
    double scaled = value * prefix.factor;
    // Scaling can round a value on the edge of a prefix up to 1000 of it;
    // such a value takes the next prefix.
    if (fromValue && prefix.letter && scaled != 0.0
        && roundedExponent(std::fabs(scaled), significantDigits(precision)) >= 3) {
        prefix = prefixFor(exponent - (exponent + 15) % 3 + 3);
        scaled = value * prefix.factor;
    }
    const int digits = int(printPrecision(precision));
    if (prefix.letter)
        text_.sprintf(space_ ? "%.*g %c" : "%.*g%c", digits, scaled, prefix.letter);
    else
        text_.sprintf(space_ ? "%.*g " : "%.*g", digits, scaled);
    return text_.c_str();
}

bool OsiStringToNumber::convert(const char* text) const
{
    valid_ = false;
    message_ = "Invalid numerical format";
    if (!text)
        return false;
    double number = 0.0;
    char suffix = '\0';
    bool asInteger = false;
    const int scanned = std::sscanf(text, "%lf%c", &number, &suffix);
    if (scanned == 2) {
        value_ = number;
        valid_ = true;
        if (const double factor = suffixFactor(suffix)) {
            value_ *= factor;
        } else {
            message_ = "Invalid engineering format suffix";
            valid_ = false;
            asInteger = true;
        }
    } else if (scanned == 1) {
        value_ = number;
        valid_ = true;
    } else {
        asInteger = true;
    }
    if (asInteger) {
        int integer = 0;
        char after = '\0';
        if (std::sscanf(text, "%i%c", &integer, &after) != 1)
            return false;
        value_ = integer;
        valid_ = true;
    }
    if (maximum_ != minimum_) {
        if (value_ > maximum_) {
            message_ = "Value greater than maximum allowable value";
            valid_ = false;
        } else if (value_ < minimum_) {
            message_ = "Value less than minimum allowable value";
            valid_ = false;
        } else if (std::isnan(value_)) {
            // Not a number lies within no limits.
            valid_ = false;
        }
    }
    return valid_;
}

const char* OsiParseNumber::findAlphaNumeric(const char* text) const
{
    if (!text || !*text)
        return nullptr;
    if (isDigit(text[0]))
        return text;
    // Digits that follow a letter, or another digit of such a word, belong
    // to the word (x2, F100) and are passed over.
    bool inWord = isLetter(text[0]);
    for (const char* p = text + 1; *p; ++p) {
        const char before = p[-1];
        if (isDigit(*p)) {
            if (!inWord)
                return (before == '+' || before == '-') ? p - 1 : p;
        } else {
            inWord = isLetter(*p);
        }
    }
    return nullptr;
}

bool OsiParseNumber::parseNumber(const char* text, const char*& end)
{
    if (!text || !*text)
        return false;
    mantissa_.clear();
    exponent_.clear();
    const char* p = text + 1;
    // A sign takes the character after it, unless the text ends there.
    if ((*text == '+' || *text == '-') && *p)
        ++p;
    while (isDigit(*p))
        ++p;
    mantissa_.assign(text, std::size_t(p - text));
    if (*p == 'e' || *p == 'E') {
        const char* signStart = p + 1;
        const char* q = signStart;
        if (*q == '+' || *q == '-')
            ++q;
        const char* digits = q;
        while (isDigit(*q))
            ++q;
        if (q > digits)
            exponent_.assign(signStart, std::size_t(q - signStart));
        p = q;
    }
    end = p;
    return true;
}

bool OsiParseNumber::parse(const char* text, const char*& start, const char*& end)
{
    start = findAlphaNumeric(text);
    mantissa_.clear();
    exponent_.clear();
    if (!start)
        return false;
    return parseNumber(start, end);
}

OsiValueFormat::~OsiValueFormat() = default;

void OsiValueFormat::multiplyBy(double, const OsiCompositeUnitLabel& unit)
{
    unit_.multiply(unit);
}

string_ext<char> OsiValueFormat::unitText() const
{
    string_ext<char> text;
    unit_.concatenateWith(text);
    return text;
}

const char* OsiLinearFormat::format(double value, int32_t precision) const
{
    const OsiNumberToString number(true);
    text_.sprintf("%s%s", number.format(value, precision), unitText().c_str());
    return text_.c_str();
}

void OsiDecibelFormat::multiplyBy(double factor, const OsiCompositeUnitLabel& unit)
{
    unit_.multiply(unit);
    reference_ *= factor;
}

const char* OsiDecibelFormat::format(double value, int32_t precision) const
{
    const char* cannot = "<Can't display>";
    if (!(reference_ > 0.0) || !std::isfinite(reference_) || (!decibel_ && !(value > 0.0))) {
        text_ = cannot;
        return text_.c_str();
    }
    const double level = decibel_ ? value : scale_ * std::log10(value / reference_);
    if (!std::isfinite(level)) {
        text_ = cannot;
        return text_.c_str();
    }
    const OsiNumberToString number(true);
    text_.sprintf("%.*g %s[re %s%s]", int(printPrecision(precision)), level, "dB",
                  number.format(reference_, precision), unitText().c_str());
    return text_.c_str();
}
