// Complex elementary functions on OsiComplex, and OsiFourier: a plain array of
// 2^order complex values that transforms itself in place (twiddles by
// recurrence, no tables). The module's registered transform is in dspfourier.h.
#pragma once

#include <cstdint>

#include "mdlcomplex.h"

OsiComplex acos(const OsiComplex& z);
OsiComplex acosh(const OsiComplex& z);
OsiComplex asin(const OsiComplex& z);
OsiComplex asinh(const OsiComplex& z);
OsiComplex atan(const OsiComplex& z);
OsiComplex atanh(const OsiComplex& z);
OsiComplex cos(const OsiComplex& z);
OsiComplex cosh(const OsiComplex& z);
OsiComplex log(const OsiComplex& z);
OsiComplex log10(const OsiComplex& z);
OsiComplex pow(const OsiComplex& z, const OsiComplex& exponent);
OsiComplex pow(const OsiComplex& z, double exponent);
OsiComplex pow(double base, const OsiComplex& exponent);
OsiComplex pow(const OsiComplex& z, int exponent);
OsiComplex sin(const OsiComplex& z);
OsiComplex sinh(const OsiComplex& z);
OsiComplex sqrt(const OsiComplex& z);
OsiComplex tan(const OsiComplex& z);
OsiComplex tanh(const OsiComplex& z);

// 2^order complex values (orders 0 to 19) transformed in place: forward
// X[k] = sum x[n] e^(-2 pi i k n / N) unscaled, inverse with the factor 1/N.
// Orders outside 0 to 19 leave the object as it is; an allocation that fails
// leaves it empty.
class OsiFourier {
public:
    static constexpr int32_t OrderLimit = 20;

    OsiFourier() = default;
    // Empty for order 0 and for orders outside 1 to 19; otherwise 2^order
    // values, all 0.
    explicit OsiFourier(int32_t order);
    OsiFourier(const OsiFourier& other);
    OsiFourier& operator=(const OsiFourier&) = delete;
    ~OsiFourier();

    // Resizes to 2^n zeroed values when n is in 0 to 19 and differs from the
    // current order (order 0 gives one value); otherwise nothing changes.
    void order(int32_t n);
    // order(k) for the smallest 2^k not below n; nothing for n below 1.
    void size(int32_t n);
    void null();
    void conjugate();
    void fourierTransform(bool forward);

    int32_t order() const { return order_; }
    int32_t size() const { return size_; }
    OsiComplex* values() { return values_; }
    const OsiComplex* values() const { return values_; }

private:
    void allocate(int32_t order);

    OsiComplex* values_ = nullptr;
    int32_t size_ = 0;
    int32_t order_ = 0;
};
