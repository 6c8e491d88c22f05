/*
 * Exact rational arithmetic for unit exponents, and the unit-label algebra built on it. Every
 * fraction operation sends its 128-bit intermediate terms through fromWide, which reduces them
 * when asked and then narrows both terms to 32 bits. Comparisons ignore the terms and compare
 * double quotients, so 1/2 and 2/4 compare equal even though the unreduced operators keep them
 * apart. Composite labels are merged in OsiCompositeUnitLabel::multiply. The label constructors,
 * divide and the composite forms all reduce to it, and it moves, updates or deletes owned labels
 * so that each name stays in one list with a positive exponent.
 */
#include "dspfraction.h"

namespace {

using Wide = __int128;

// Euclid's algorithm on absolute values, in 128 bits so the cross products of two 32-bit fractions
// fit. gcd(12, -18) runs (12,18), (18,12), (12,6), (6,0) and returns 6, and the result is positive
// whenever either argument is nonzero.
Wide greatestCommonDivisor(Wide a, Wide b)
{
    if (a < 0)
        a = -a;
    if (b < 0)
        b = -b;
    while (b != 0) {
        const Wide r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Every comparison below goes through this quotient, so ordering and equality are by value rather
// than by terms.
double valueOf(const OsiFraction& f)
{
    return double(f.numerator()) / double(f.denominator());
}

} // namespace

// The shared tail of every arithmetic operation. When reducing, both terms are divided by their
// gcd and the signs moved so the denominator is positive: n = 6, d = -4 gives g = 2, then 3/-2,
// then -3/2. Without reduce, or when either term is 0, the terms pass through untouched, so 0/7
// stays 0/7.
OsiFraction OsiFraction::fromWide(Wide n, Wide d, bool reduce)
{
    if (reduce && n != 0 && d != 0) {
        const Wide g = greatestCommonDivisor(n, d);
        n /= g;
        d /= g;
        if (d < 0) {
            n = -n;
            d = -d;
        }
    }
    // Terms beyond 32 bits wrap (the conversion is modular).
    OsiFraction f(0);
    // The fields are set directly rather than through the two-term constructor, which calls
    // factorise and so fromWide again, and would recurse without end.
    f.numerator_ = static_cast<int32_t>(n);
    f.denominator_ = static_cast<int32_t>(d);
    return f;
}

// Reduction happens here, so OsiFraction(4, -6) is stored as -2/3; the one-term constructor needs
// none, since n/1 is already in lowest terms.
OsiFraction::OsiFraction(int32_t n, int32_t d) : numerator_(n), denominator_(d)
{
    factorise();
}

void OsiFraction::factorise()
{
    *this = fromWide(numerator_, denominator_, true);
}

// Cross-multiplies over the product of the denominators and reduces: 1/6 + 1/3 gives 9/18, stored
// as 1/2.
OsiFraction& OsiFraction::operator+=(const OsiFraction& g)
{
    *this = fromWide(Wide(numerator_) * g.denominator_ + Wide(g.numerator_) * denominator_,
                     Wide(denominator_) * g.denominator_, true);
    return *this;
}

OsiFraction& OsiFraction::operator-=(const OsiFraction& g)
{
    *this = fromWide(Wide(numerator_) * g.denominator_ - Wide(g.numerator_) * denominator_,
                     Wide(denominator_) * g.denominator_, true);
    return *this;
}

// Adds i·d to the numerator over the same denominator without reducing: 1/2 + 1 is 3/2, and an
// unreduced 2/4 + 1 stays in quarters as 6/4.
OsiFraction& OsiFraction::operator+=(int32_t i)
{
    *this = fromWide(numerator_ + Wide(i) * denominator_, denominator_, false);
    return *this;
}

OsiFraction& OsiFraction::operator-=(int32_t i)
{
    *this = fromWide(numerator_ - Wide(i) * denominator_, denominator_, false);
    return *this;
}

// Multiplies the terms straight across without reducing: 2/3 · 3/4 is kept as 6/12.
OsiFraction& OsiFraction::operator*=(const OsiFraction& g)
{
    *this = fromWide(Wide(numerator_) * g.numerator_, Wide(denominator_) * g.denominator_, false);
    return *this;
}

// Multiplies by the reciprocal without reducing or moving signs: 1/2 ÷ (-1/3) gives 3/-2.
OsiFraction& OsiFraction::operator/=(const OsiFraction& g)
{
    *this = fromWide(Wide(numerator_) * g.denominator_, Wide(denominator_) * g.numerator_, false);
    return *this;
}

OsiFraction& OsiFraction::operator*=(int32_t i)
{
    *this = fromWide(Wide(numerator_) * i, denominator_, false);
    return *this;
}

// Only the denominator is scaled, unreduced: 2/3 ÷ 2 is 2/6.
OsiFraction& OsiFraction::operator/=(int32_t i)
{
    if (i != 0)
        *this = fromWide(numerator_, Wide(denominator_) * i, false);
    return *this;
}

// Negation reduces, so -(2/4) yields -1/2 rather than -2/4.
OsiFraction OsiFraction::operator-() const
{
    return fromWide(-Wide(numerator_), denominator_, true);
}

// Each binary form copies its left operand and applies the compound operator, so it inherits that
// operator's reducing rule.
OsiFraction operator+(const OsiFraction& f, const OsiFraction& g)
{
    OsiFraction r(f);
    return r += g;
}

OsiFraction operator-(const OsiFraction& f, const OsiFraction& g)
{
    OsiFraction r(f);
    return r -= g;
}

OsiFraction operator+(const OsiFraction& f, int32_t i)
{
    OsiFraction r(f);
    return r += i;
}

OsiFraction operator+(int32_t i, const OsiFraction& f)
{
    return f + i;
}

OsiFraction operator-(const OsiFraction& f, int32_t i)
{
    OsiFraction r(f);
    return r -= i;
}

OsiFraction operator-(int32_t i, const OsiFraction& f)
{
    // (i·d - n)/d: the negated terms of f - i, kept unreduced.
    OsiFraction r(f);
    // 1 - 1/4 runs 1/4 - 1 = -3/4, then times -1 gives 3/4.
    r -= i;
    return r *= -1;
}

OsiFraction operator*(const OsiFraction& f, const OsiFraction& g)
{
    OsiFraction r(f);
    return r *= g;
}

OsiFraction operator*(const OsiFraction& f, int32_t i)
{
    OsiFraction r(f);
    return r *= i;
}

OsiFraction operator*(int32_t i, const OsiFraction& f)
{
    return f * i;
}

OsiFraction operator/(const OsiFraction& f, const OsiFraction& g)
{
    OsiFraction r(f);
    return r /= g;
}

OsiFraction operator/(const OsiFraction& f, int32_t i)
{
    OsiFraction r(f);
    return r /= (i == 0 ? 1 : i);
}

OsiFraction operator/(int32_t i, const OsiFraction& f)
{
    // (i·d)/n: i/1 divided by f.
    OsiFraction r(i);
    // 2 / (3/4) runs 2/1 ÷ 3/4 and gives 8/3.
    return r /= f;
}

// Because the quotients are doubles, 2/4 == 1/2 holds and 1/3 < 0.34 is true whatever the terms
// look like.
#define OSI_FRACTION_COMPARISON(op)                                                                    \
    bool operator op(const OsiFraction& f, const OsiFraction& g) { return valueOf(f) op valueOf(g); } \
    bool operator op(const OsiFraction& f, int32_t i) { return valueOf(f) op double(i); }              \
    bool operator op(const OsiFraction& f, double x) { return valueOf(f) op x; }                       \
    bool operator op(int32_t i, const OsiFraction& f) { return double(i) op valueOf(f); }              \
    bool operator op(double x, const OsiFraction& f) { return x op valueOf(f); }
OSI_FRACTION_COMPARISON(>)
OSI_FRACTION_COMPARISON(>=)
OSI_FRACTION_COMPARISON(<)
OSI_FRACTION_COMPARISON(<=)
OSI_FRACTION_COMPARISON(==)
OSI_FRACTION_COMPARISON(!=)
#undef OSI_FRACTION_COMPARISON

OsiUnitLabel::OsiUnitLabel(const char* name, const OsiFraction& exponent)
    : name_(name), exponent_(exponent)
{
}

OsiUnitLabel::~OsiUnitLabel() = default;

// The denominator is tested first, so an unreduced 4/2 prints as ^(4/2) rather than ². For
// example, m with 1/2 gives m^(1/2), s with -1 gives s^-1, and exponent 0 prints ^0.
void OsiUnitLabel::concatenateWith(string_ext<char>& text) const
{
    text += name_;
    const int32_t n = exponent_.numerator();
    const int32_t d = exponent_.denominator();
    if (d != 1) {
        string_ext<char> power;
        power.sprintf("^(%d/%d)", n, d);
        text += power;
    } else if (n == 2) {
        text += "\xC2\xB2"; // superscript two
    } else if (n == 3) {
        text += "\xC2\xB3"; // superscript three
    } else if (n != 1) {
        string_ext<char> power;
        power.sprintf("^%d", n);
        text += power;
    }
}

OsiCompositeUnitLabel::OsiCompositeUnitLabel(const OsiUnitLabel& label)
{
    multiply(label);
}

OsiCompositeUnitLabel::OsiCompositeUnitLabel(const OsiUnitLabel& numerator, const OsiUnitLabel& denominator)
{
    multiply(numerator);
    divide(denominator);
}

OsiCompositeUnitLabel::OsiCompositeUnitLabel(const OsiCompositeUnitLabel& other)
{
    copyLabelsOf(other);
}

OsiCompositeUnitLabel& OsiCompositeUnitLabel::operator=(const OsiCompositeUnitLabel& other)
{
    if (&other != this) {
        reset();
        copyLabelsOf(other);
    }
    return *this;
}

OsiCompositeUnitLabel& OsiCompositeUnitLabel::operator=(const OsiUnitLabel& label)
{
    reset();
    multiply(label);
    return *this;
}

OsiCompositeUnitLabel::~OsiCompositeUnitLabel()
{
    reset();
}

// Pops until removeFirst returns null and deletes each label, since the composite owns them.
void OsiCompositeUnitLabel::deleteLabels(OsiUnitLabelList& list)
{
    while (void* item = list.removeFirst())
        delete static_cast<OsiUnitLabel*>(item);
}

void OsiCompositeUnitLabel::reset()
{
    deleteLabels(numerator_);
    deleteLabels(denominator_);
}

// Deep copy: each label is duplicated, so the two composites never share a label that either might
// delete.
void OsiCompositeUnitLabel::copyLabelsOf(const OsiCompositeUnitLabel& other)
{
    OsiUnitLabelListIter up(other.numerator_);
    for (void* item = up.first(); item; item = up.next())
        numerator_.append(new OsiUnitLabel(*static_cast<OsiUnitLabel*>(item)));
    OsiUnitLabelListIter down(other.denominator_);
    for (void* item = down.first(); item; item = down.next())
        denominator_.append(new OsiUnitLabel(*static_cast<OsiUnitLabel*>(item)));
}

// A linear search by exact name. It returns the stored label itself so that callers can edit it or
// relink it to the other list.
OsiUnitLabel* OsiCompositeUnitLabel::find(const OsiUnitLabelList& list, const string_ext<char>& name)
{
    OsiUnitLabelListIter it(list);
    for (void* item = it.first(); item; item = it.next()) {
        OsiUnitLabel* label = static_cast<OsiUnitLabel*>(item);
        if (label->name_ == name)
            return label;
    }
    return nullptr;
}

// Zero exponents are dropped here, so no label with power 0 is ever stored.
void OsiCompositeUnitLabel::multiply(const OsiUnitLabel& label)
{
    if (label.exponent_.numerator() == 0)
        return;
    // When the name is already in the numerator, the exponents add. V² times V^-3 gives e = -1, so
    // the same label object is unlinked and moved to the denominator as V¹. No copy is made;
    // ownership passes between the lists.
    if (OsiUnitLabel* old = find(numerator_, label.name_)) {
        const OsiFraction e = old->exponent_ + label.exponent_;
        if (e > 0) {
            old->exponent_ = e;
            return;
        }
        numerator_.remove(old);
        if (e == 0) {
            delete old;
        } else {
            old->exponent_ = -e;
            denominator_.append(old);
        }
        return;
    }
    // A denominator label of stored power p stands for -p, so the net power is the label's
    // exponent minus p. Hz¹ below times Hz² gives e = 1 and Hz moves up to the numerator; times
    // Hz^(1/2) gives -1/2 and Hz stays below with 1/2.
    if (OsiUnitLabel* old = find(denominator_, label.name_)) {
        const OsiFraction e = label.exponent_ - old->exponent_;
        if (e < 0) {
            old->exponent_ = -e;
            return;
        }
        denominator_.remove(old);
        if (e == 0) {
            delete old;
        } else {
            old->exponent_ = e;
            numerator_.append(old);
        }
        return;
    }
    // A new name gets a copy, appended to the list that matches its sign and negated if it goes
    // below.
    if (label.exponent_ > 0) {
        numerator_.append(new OsiUnitLabel(label));
    } else {
        OsiUnitLabel* inverse = new OsiUnitLabel(label);
        inverse->exponent_ = -label.exponent_;
        denominator_.append(inverse);
    }
}

// Division is multiplication by the same label with its exponent negated.
void OsiCompositeUnitLabel::divide(const OsiUnitLabel& label)
{
    OsiUnitLabel inverse(label);
    inverse.exponent_ = -label.exponent_;
    multiply(inverse);
}

void OsiCompositeUnitLabel::multiply(const OsiCompositeUnitLabel& other)
{
    // Combining a composite with itself would change the lists being walked.
    if (&other == this) {
        const OsiCompositeUnitLabel copy(other);
        multiply(copy);
        return;
    }
    // Numerator labels multiply in and denominator labels divide in, since the latter are stored
    // as positive powers of inverses.
    OsiUnitLabelListIter up(other.numerator_);
    for (void* item = up.first(); item; item = up.next())
        multiply(*static_cast<const OsiUnitLabel*>(item));
    OsiUnitLabelListIter down(other.denominator_);
    for (void* item = down.first(); item; item = down.next())
        divide(*static_cast<const OsiUnitLabel*>(item));
}

// Mirror of the composite multiply: numerator labels divide and denominator labels multiply.
void OsiCompositeUnitLabel::divide(const OsiCompositeUnitLabel& other)
{
    if (&other == this) {
        const OsiCompositeUnitLabel copy(other);
        divide(copy);
        return;
    }
    OsiUnitLabelListIter up(other.numerator_);
    for (void* item = up.first(); item; item = up.next())
        divide(*static_cast<const OsiUnitLabel*>(item));
    OsiUnitLabelListIter down(other.denominator_);
    for (void* item = down.first(); item; item = down.next())
        multiply(*static_cast<const OsiUnitLabel*>(item));
}

// Because of the one-sided check, V/Hz == V is true while V == V/Hz is false.
bool OsiCompositeUnitLabel::isEqual(const OsiCompositeUnitLabel& other) const
{
    OsiUnitLabelListIter up(other.numerator_);
    for (void* item = up.first(); item; item = up.next()) {
        const OsiUnitLabel* theirs = static_cast<const OsiUnitLabel*>(item);
        const OsiUnitLabel* mine = find(numerator_, theirs->name_);
        if (!mine || mine->exponent_ != theirs->exponent_)
            return false;
    }
    OsiUnitLabelListIter down(other.denominator_);
    for (void* item = down.first(); item; item = down.next()) {
        const OsiUnitLabel* theirs = static_cast<const OsiUnitLabel*>(item);
        const OsiUnitLabel* mine = find(denominator_, theirs->name_);
        if (!mine || mine->exponent_ != theirs->exponent_)
            return false;
    }
    return true;
}

// Labels are appended with no separator, so V² and A over Hz print as V²A/Hz, and an empty
// composite appends nothing.
void OsiCompositeUnitLabel::concatenateWith(string_ext<char>& text) const
{
    if (numerator_.count() == 0) {
        if (denominator_.count() != 0)
            text += "1";
    } else {
        OsiUnitLabelListIter up(numerator_);
        for (void* item = up.first(); item; item = up.next())
            static_cast<const OsiUnitLabel*>(item)->concatenateWith(text);
    }
    if (denominator_.count() != 0) {
        text += "/";
        OsiUnitLabelListIter down(denominator_);
        for (void* item = down.first(); item; item = down.next())
            static_cast<const OsiUnitLabel*>(item)->concatenateWith(text);
    }
}
