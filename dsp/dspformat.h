// Numbers as text in engineering notation (a value scaled to one SI prefix
// letter, f p n u m k M G T, and that letter), read back with optional limits
// or found inside a longer text; and value formats that show a number with
// its unit, linearly or in decibels.
#pragma once

#include <cstdint>

#include "costring.h"
#include "dspfraction.h"

// Writes a value with the prefix of its decimal exponent, at a precision in
// significant digits (as %g takes it). Values of 1e15 and more, below 1e-15,
// zero and non-finite values get no prefix.
class OsiNumberToString {
public:
    // With space set, a space stands between the number and the prefix
    // letter (and ends the text where there is no letter).
    explicit OsiNumberToString(bool space = false) : space_(space) {}

    // The prefix follows the exponent of the value as it is written at this
    // precision, so 999.9 at 3 digits is "1k".
    const char* format(double value, int32_t precision) const;
    // As format, with the decimal exponent that chooses the prefix given.
    const char* engineeringFormat(double value, int32_t exponent, int32_t precision) const;

    const string_ext<char>& text() const { return text_; }
    bool space() const { return space_; }

private:
    const char* write(double value, int32_t exponent, int32_t precision, bool fromValue) const;

    mutable string_ext<char> text_;
    bool space_;
};

// Reads a number with an optional prefix letter (f p n u m k M G T) and
// checks it against limits; equal maximum and minimum mean no limits.
class OsiStringToNumber {
public:
    explicit OsiStringToNumber(double maximum = 0.0, double minimum = 0.0)
        : maximum_(maximum), minimum_(minimum)
    {
    }

    // Answers and keeps whether the text was a number within the limits;
    // the value and a message saying why not are kept with it.
    bool convert(const char* text) const;

    bool valid() const { return valid_; }
    double value() const { return value_; }
    double maximum() const { return maximum_; }
    double minimum() const { return minimum_; }
    const char* message() const { return message_; }

private:
    mutable bool valid_ = false;
    mutable double value_ = 0.0;
    double maximum_;
    double minimum_;
    mutable const char* message_ = "";
};

// Finds a number inside a text and splits it into mantissa and exponent.
class OsiParseNumber {
public:
    // The first number of the text (at its sign when one stands before it),
    // passing over digits inside words such as x2; null when there is none.
    const char* findAlphaNumeric(const char* text) const;
    // Splits the number at text: a first character (with the next one after
    // a sign) and the decimal digits after it, then an optional e or E with
    // sign and digits. end is set behind it; false for a null or empty text.
    bool parseNumber(const char* text, const char*& end);
    // start = findAlphaNumeric(text), then parseNumber(start, end); false
    // when the text holds no number.
    bool parse(const char* text, const char*& start, const char*& end);

    const string_ext<char>& mantissa() const { return mantissa_; }
    const string_ext<char>& exponent() const { return exponent_; }

private:
    string_ext<char> mantissa_;
    string_ext<char> exponent_;
};

// A number shown with the text of its unit.
class OsiValueFormat {
public:
    explicit OsiValueFormat(const OsiCompositeUnitLabel& unit) : unit_(unit) {}
    OsiValueFormat(const OsiValueFormat& other) : unit_(other.unit_), text_(other.text_) {}
    OsiValueFormat& operator=(const OsiValueFormat&) = delete;
    virtual ~OsiValueFormat();

    // Multiplies the unit by the given one; the factor is not used here.
    virtual void multiplyBy(double factor, const OsiCompositeUnitLabel& unit);
    // Rewrites and answers the text of value at precision significant digits.
    virtual const char* format(double value, int32_t precision) const = 0;

    const OsiCompositeUnitLabel& unit() const { return unit_; }
    const string_ext<char>& text() const { return text_; }

protected:
    string_ext<char> unitText() const;

    OsiCompositeUnitLabel unit_;
    mutable string_ext<char> text_;
};

// The value in engineering notation followed by its unit: "1.5 kHz".
class OsiLinearFormat : public OsiValueFormat {
public:
    explicit OsiLinearFormat(const OsiCompositeUnitLabel& unit) : OsiValueFormat(unit) {}
    OsiLinearFormat(const OsiLinearFormat& other) = default;

    const char* format(double value, int32_t precision) const override;
};

// The level of a value in dB against a reference in the format's unit:
// "-6.02 dB[re 1 V]". The scale is 10 for powers and 20 otherwise; a value
// already in dB is shown as it is.
class OsiDecibelFormat : public OsiValueFormat {
public:
    OsiDecibelFormat(const OsiCompositeUnitLabel& unit, double reference, bool power, bool decibel)
        : OsiValueFormat(unit), power_(power), decibel_(decibel), scale_(power ? 10.0 : 20.0),
          reference_(reference)
    {
    }
    OsiDecibelFormat(const OsiDecibelFormat& other) = default;

    // Multiplies the unit by the given one and the reference by the factor.
    void multiplyBy(double factor, const OsiCompositeUnitLabel& unit) override;
    // "<Can't display>" for a level that cannot be expressed: a reference
    // that is not a positive number, a value not above 0 (unless it is
    // already in dB), and a level that is not finite.
    const char* format(double value, int32_t precision) const override;

    bool power() const { return power_; }
    bool decibel() const { return decibel_; }
    double scale() const { return scale_; }
    double reference() const { return reference_; }

private:
    bool power_;
    bool decibel_;
    double scale_;
    double reference_;
};
