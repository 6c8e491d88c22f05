// The complex value of the DSP module: the element of every transform array.
// Two doubles, real part then imaginary part, so an array of them is read and
// written by hosts as alternating real and imaginary doubles.
#pragma once

struct OsiComplex {
    double re;
    double im;

    constexpr OsiComplex() : re(0.0), im(0.0) {}
    // Not explicit, so a double converts silently to a complex value with zero imaginary part, as
    // in a + 1.0.
    constexpr OsiComplex(double real, double imaginary = 0.0) : re(real), im(imaginary) {}

    constexpr double real() const { return re; }
    constexpr double imag() const { return im; }

    constexpr OsiComplex& operator+=(const OsiComplex& b)
    {
        re += b.re;
        im += b.im;
        return *this;
    }
    constexpr OsiComplex& operator-=(const OsiComplex& b)
    {
        re -= b.re;
        im -= b.im;
        return *this;
    }
    constexpr OsiComplex& operator*=(const OsiComplex& b)
    {
        // The new real part is kept in r because the imaginary part still needs the old re. For
        // example, (1+2i)(3+4i) = (3-8) + (4+6)i = -5+10i.
        const double r = re * b.re - im * b.im;
        im = re * b.im + im * b.re;
        re = r;
        return *this;
    }
    constexpr OsiComplex& operator*=(double s)
    {
        re *= s;
        im *= s;
        return *this;
    }
};

// Hosts rely on this layout to read transform arrays as alternating real and imaginary doubles.
static_assert(sizeof(OsiComplex) == 2 * sizeof(double), "OsiComplex is two packed doubles");

constexpr OsiComplex operator+(const OsiComplex& a, const OsiComplex& b) { return {a.re + b.re, a.im + b.im}; }
constexpr OsiComplex operator-(const OsiComplex& a, const OsiComplex& b) { return {a.re - b.re, a.im - b.im}; }
constexpr OsiComplex operator-(const OsiComplex& a) { return {-a.re, -a.im}; }
constexpr OsiComplex operator*(const OsiComplex& a, const OsiComplex& b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
constexpr OsiComplex operator*(const OsiComplex& a, double s) { return {a.re * s, a.im * s}; }
constexpr OsiComplex operator*(double s, const OsiComplex& a) { return {a.re * s, a.im * s}; }
// Division is defined only by a real scalar, applied to both parts.
constexpr OsiComplex operator/(const OsiComplex& a, double s) { return {a.re / s, a.im / s}; }
// Both parts are compared exactly, with no tolerance.
constexpr bool operator==(const OsiComplex& a, const OsiComplex& b) { return a.re == b.re && a.im == b.im; }
constexpr bool operator!=(const OsiComplex& a, const OsiComplex& b) { return !(a == b); }

// Multiplying by the conjugate gives the squared magnitude: (3+4i)(3-4i) = 25, the same as norm.
constexpr OsiComplex conj(const OsiComplex& a) { return {a.re, -a.im}; }
// Squared magnitude.
constexpr double norm(const OsiComplex& a) { return a.re * a.re + a.im * a.im; }
