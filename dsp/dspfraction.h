// Units of displayed values as products of named units raised to rational
// powers: OsiFraction is the exponent, OsiUnitLabel one unit with its
// exponent, OsiCompositeUnitLabel their product kept as numerator over
// denominator (V with exponent 2 over Hz prints as V²/Hz).
#pragma once

#include <cstdint>

#include "colist.h"
#include "costring.h"

// A rational number of two 32-bit terms. Operations marked reduced bring the
// result to lowest terms with a positive denominator; the others keep the
// terms the formula gives (2/4 times 2 is 4/4). Terms are worked out in wider
// integers, so a reduced result that fits 32 bits is exact; terms that do not
// fit wrap. Comparisons compare numerator / denominator as doubles.
class OsiFraction {
public:
    OsiFraction(int32_t n) : numerator_(n), denominator_(1) {}
    // n/d, reduced.
    OsiFraction(int32_t n, int32_t d);
    OsiFraction(const OsiFraction&) = default;
    OsiFraction& operator=(const OsiFraction&) = default;

    // Divides both terms by their greatest common divisor and makes the
    // denominator positive; a zero term leaves the fraction as it is.
    void factorise();

    OsiFraction& operator+=(const OsiFraction& g); // reduced
    OsiFraction& operator-=(const OsiFraction& g); // reduced
    OsiFraction& operator+=(int32_t i);
    OsiFraction& operator-=(int32_t i);
    OsiFraction& operator*=(const OsiFraction& g);
    OsiFraction& operator/=(const OsiFraction& g);
    OsiFraction& operator*=(int32_t i);
    // Division by 0 leaves the fraction unchanged.
    OsiFraction& operator/=(int32_t i);
    OsiFraction operator-() const; // reduced

    int32_t numerator() const { return numerator_; }
    int32_t denominator() const { return denominator_; }

private:
    static OsiFraction fromWide(__int128 n, __int128 d, bool reduce);

    int32_t numerator_;
    int32_t denominator_;
};

OsiFraction operator+(const OsiFraction& f, const OsiFraction& g); // reduced
OsiFraction operator-(const OsiFraction& f, const OsiFraction& g); // reduced
OsiFraction operator+(const OsiFraction& f, int32_t i);
OsiFraction operator+(int32_t i, const OsiFraction& f);
OsiFraction operator-(const OsiFraction& f, int32_t i);
OsiFraction operator-(int32_t i, const OsiFraction& f);
OsiFraction operator*(const OsiFraction& f, const OsiFraction& g);
OsiFraction operator*(const OsiFraction& f, int32_t i);
OsiFraction operator*(int32_t i, const OsiFraction& f);
OsiFraction operator/(const OsiFraction& f, const OsiFraction& g);
// Division by 0 is taken as division by 1.
OsiFraction operator/(const OsiFraction& f, int32_t i);
OsiFraction operator/(int32_t i, const OsiFraction& f);

#define OSI_FRACTION_COMPARISON(op)                                                                    \
    bool operator op(const OsiFraction& f, const OsiFraction& g);                                      \
    bool operator op(const OsiFraction& f, int32_t i);                                                 \
    bool operator op(const OsiFraction& f, double x);                                                  \
    bool operator op(int32_t i, const OsiFraction& f);                                                 \
    bool operator op(double x, const OsiFraction& f);
OSI_FRACTION_COMPARISON(>)
OSI_FRACTION_COMPARISON(>=)
OSI_FRACTION_COMPARISON(<)
OSI_FRACTION_COMPARISON(<=)
OSI_FRACTION_COMPARISON(==)
OSI_FRACTION_COMPARISON(!=)
#undef OSI_FRACTION_COMPARISON

// One named unit and its exponent, both kept as given.
class OsiUnitLabel {
public:
    // A null name is kept as an empty one.
    OsiUnitLabel(const char* name, const OsiFraction& exponent);
    OsiUnitLabel(const OsiUnitLabel&) = default;
    OsiUnitLabel& operator=(const OsiUnitLabel&) = default;
    virtual ~OsiUnitLabel();

    // Appends the name and the exponent: nothing for 1/1, the UTF-8
    // superscripts ² and ³ for 2/1 and 3/1, ^n for other whole exponents and
    // ^(n/d) otherwise.
    void concatenateWith(string_ext<char>& text) const;

    const string_ext<char>& name() const { return name_; }
    const OsiFraction& exponent() const { return exponent_; }

private:
    friend class OsiCompositeUnitLabel;

    string_ext<char> name_;
    OsiFraction exponent_;
};

// A product of unit labels kept as a numerator list over a denominator list.
// Each name occurs once over both lists and every stored exponent is
// positive (a label in the denominator stands for the inverse power).
// The composite owns both lists and every label in them.
class OsiCompositeUnitLabel {
public:
    OsiCompositeUnitLabel() = default;
    explicit OsiCompositeUnitLabel(const OsiUnitLabel& label);
    // numerator / denominator.
    OsiCompositeUnitLabel(const OsiUnitLabel& numerator, const OsiUnitLabel& denominator);
    OsiCompositeUnitLabel(const OsiCompositeUnitLabel& other);
    OsiCompositeUnitLabel& operator=(const OsiCompositeUnitLabel& other);
    OsiCompositeUnitLabel& operator=(const OsiUnitLabel& label);
    virtual ~OsiCompositeUnitLabel();

    // Deletes every label; the lists stay.
    void reset();

    // Combine one label into the product; an exponent of 0 changes nothing,
    // and a power that cancels removes the label.
    void multiply(const OsiUnitLabel& label);
    void divide(const OsiUnitLabel& label);
    void multiply(const OsiCompositeUnitLabel& other);
    void divide(const OsiCompositeUnitLabel& other);

    // Whether every label of other is present here with an equal power;
    // labels only this composite holds are not looked at.
    bool isEqual(const OsiCompositeUnitLabel& other) const;
    bool operator==(const OsiCompositeUnitLabel& other) const { return isEqual(other); }
    bool operator!=(const OsiCompositeUnitLabel& other) const { return !isEqual(other); }

    // Appends the numerator labels, then "/" and the denominator labels;
    // "1" stands for an empty numerator over a non-empty denominator.
    void concatenateWith(string_ext<char>& text) const;

private:
    void copyLabelsOf(const OsiCompositeUnitLabel& other);
    static OsiUnitLabel* find(const OsiUnitLabelList& list, const string_ext<char>& name);
    static void deleteLabels(OsiUnitLabelList& list);

    OsiUnitLabelList numerator_;
    OsiUnitLabelList denominator_;
};
