/*
 * Gives OsiComplex the complex elementary functions by converting to std::complex<double>, calling
 * the standard function and converting back; only the integer power is computed here, by repeated
 * squaring. OsiFourier owns one heap array of 2^order values, and allocate is the only place that
 * replaces it; order and size both reach it. fourierTransform works on that array in place:
 * radix-2 decimation-in-frequency stages leave the spectrum in bit-reversed order, and a final
 * pass puts it into natural order, scaling the inverse by 1/N.
 */
#include "dspcomplex.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <new>

namespace {

std::complex<double> toStd(const OsiComplex& z) { return {z.re, z.im}; }
OsiComplex fromStd(const std::complex<double>& z) { return {z.real(), z.imag()}; }

// 2 pi as the transforms of the module take it.
constexpr double TwoPi = 6.28318530718;

} // namespace

OsiComplex acos(const OsiComplex& z) { return fromStd(std::acos(toStd(z))); }
OsiComplex acosh(const OsiComplex& z) { return fromStd(std::acosh(toStd(z))); }
OsiComplex asin(const OsiComplex& z) { return fromStd(std::asin(toStd(z))); }
OsiComplex asinh(const OsiComplex& z) { return fromStd(std::asinh(toStd(z))); }
OsiComplex atan(const OsiComplex& z) { return fromStd(std::atan(toStd(z))); }
OsiComplex atanh(const OsiComplex& z) { return fromStd(std::atanh(toStd(z))); }
OsiComplex cos(const OsiComplex& z) { return fromStd(std::cos(toStd(z))); }
OsiComplex cosh(const OsiComplex& z) { return fromStd(std::cosh(toStd(z))); }
OsiComplex log(const OsiComplex& z) { return fromStd(std::log(toStd(z))); }
OsiComplex log10(const OsiComplex& z) { return fromStd(std::log10(toStd(z))); }
OsiComplex pow(const OsiComplex& z, const OsiComplex& exponent)
{
    return fromStd(std::pow(toStd(z), toStd(exponent)));
}
OsiComplex pow(const OsiComplex& z, double exponent) { return fromStd(std::pow(toStd(z), exponent)); }
OsiComplex pow(double base, const OsiComplex& exponent) { return fromStd(std::pow(base, toStd(exponent))); }
OsiComplex pow(const OsiComplex& z, int exponent)
{
    // Repeated squaring keeps integer powers exact where the factors are.
    OsiComplex result(1.0, 0.0);
    OsiComplex factor = z;
    // Taking the magnitude in unsigned arithmetic avoids negating the int, so even the most
    // negative exponent gets its exact magnitude.
    unsigned long long n = exponent < 0 ? 0ull - static_cast<unsigned long long>(exponent)
                                        : static_cast<unsigned long long>(exponent);
    while (n) {
        // Example for exponent 5 (binary 101): bit 0 gives result z, bit 2 gives result z * z^4 =
        // z^5.
        if (n & 1u)
            result *= factor;
        factor *= factor;
        n >>= 1;
    }
    // A negative exponent takes the reciprocal of the positive power; an exponent of 0 leaves 1.
    if (exponent < 0)
        return fromStd(1.0 / toStd(result));
    return result;
}
OsiComplex sin(const OsiComplex& z) { return fromStd(std::sin(toStd(z))); }
OsiComplex sinh(const OsiComplex& z) { return fromStd(std::sinh(toStd(z))); }
OsiComplex sqrt(const OsiComplex& z) { return fromStd(std::sqrt(toStd(z))); }
OsiComplex tan(const OsiComplex& z) { return fromStd(std::tan(toStd(z))); }
OsiComplex tanh(const OsiComplex& z) { return fromStd(std::tanh(toStd(z))); }

OsiFourier::OsiFourier(int32_t order)
{
    if (order > 0 && order < OrderLimit)
        allocate(order);
}

OsiFourier::OsiFourier(const OsiFourier& other)
{
    if (other.order_ > 0 && other.order_ < OrderLimit) {
        allocate(other.order_);
        if (values_)
            std::memcpy(values_, other.values_, sizeof(OsiComplex) * static_cast<size_t>(size_));
    }
}

OsiFourier::~OsiFourier()
{
    delete[] values_;
}

void OsiFourier::allocate(int32_t order)
{
    delete[] values_;
    // The old array is freed first, so a failed allocation leaves the object empty with order and
    // size 0.
    values_ = new (std::nothrow) OsiComplex[size_t{1} << order];
    if (values_) {
        order_ = order;
        size_ = int32_t{1} << order;
    } else {
        order_ = 0;
        size_ = 0;
    }
}

void OsiFourier::order(int32_t n)
{
    // Negative orders would shift by a negative count; they are ignored like
    // orders of 20 and more.
    if (n < 0 || n >= OrderLimit || n == order_)
        return;
    // Reached only for a new order, so asking for the current order keeps the stored values.
    allocate(n);
}

void OsiFourier::size(int32_t n)
{
    if (n < 1)
        return;
    int32_t k = 0;
    // k is the smallest exponent with 2^k >= n; for example, n = 5 gives order(3), which is 8
    // values. The 64-bit shift cannot overflow for any int32 n.
    while ((int64_t{1} << k) < n)
        ++k;
    order(k);
}

void OsiFourier::null()
{
    for (int32_t i = 0; i < size_; ++i)
        values_[i] = OsiComplex();
}

void OsiFourier::conjugate()
{
    for (int32_t i = 0; i < size_; ++i)
        values_[i].im = -values_[i].im;
}

void OsiFourier::fourierTransform(bool forward)
{
    const int32_t n = size_;
    if (!values_ || n < 1)
        return;
    OsiComplex* x = values_;

    // Decimation in frequency; the twiddle step doubles its angle after every
    // stage, so one cosine and one sine serve the whole transform.
    const double theta = (forward ? -TwoPi : TwoPi) / n;
    double c = std::cos(theta);
    double s = std::sin(theta);
    // Each stage splits blocks of 2h points into sums and into differences times w, and w advances
    // by one step per index. For n = 8, the first stage uses W8^i and the second uses W4^i.
    for (int32_t h = n / 2; h >= 1; h /= 2) {
        const OsiComplex step(c, s);
        for (int32_t block = 0; block < n; block += 2 * h) {
            OsiComplex w(1.0, 0.0);
            for (int32_t i = block; i < block + h; ++i) {
                const OsiComplex a = x[i];
                const OsiComplex b = x[i + h];
                x[i] = a + b;
                x[i + h] = (a - b) * w;
                w *= step;
            }
        }
        // The angle is doubled for the next stage. c2 holds the new cosine so that the new sine is
        // still computed from the old cosine.
        const double c2 = c * c - s * s;
        s = 2.0 * c * s;
        c = c2;
    }

    // Bit-reversal into natural order; the inverse is scaled as each value
    // lands, once per value.
    const double scale = 1.0 / n;
    int32_t j = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Each pair is swapped once, when i reaches the smaller index. When j == i the value swaps
        // with itself, so a fixed point is still scaled, and only once.
        if (j >= i) {
            const OsiComplex t = x[i];
            x[i] = x[j];
            x[j] = t;
            if (!forward) {
                x[i] *= scale;
                if (j != i)
                    x[j] *= scale;
            }
        }
        // Adds one to j counting from the top bit: the leading ones are cleared and the first zero
        // is set. For n = 8, j goes 0, 4, 2, 6.
        int32_t m = n / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
}
