// Complex values, their elementary functions and the in-place Fourier class.
#include <gtest/gtest.h>

#include <cmath>

#include "dspcomplex.h"

namespace {

// Each part is checked on its own against an absolute bound; passing a tolerance of 0.0 demands
// the exact value.
void expectNear(const OsiComplex& actual, const OsiComplex& expected, double tolerance = 1e-12)
{
    EXPECT_NEAR(actual.re, expected.re, tolerance);
    EXPECT_NEAR(actual.im, expected.im, tolerance);
}

TEST(OsiComplex, IsTwoAdjacentDoublesRealFirst)
{
    const OsiComplex values[2] = {OsiComplex(1.0, 2.0), OsiComplex(3.0, 4.0)};
    // Reading the array as plain doubles checks the layout: real parts at even indices, imaginary
    // parts at odd ones, with no padding between elements.
    const double* d = reinterpret_cast<const double*>(values);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 2.0);
    EXPECT_EQ(d[2], 3.0);
    // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i, which is exact in doubles.
    EXPECT_EQ(OsiComplex(1.0, 2.0) * OsiComplex(3.0, 4.0), OsiComplex(-5.0, 10.0));
}

TEST(OsiComplex, ElementaryFunctionsFollowTheStandardOnes)
{
    expectNear(sqrt(OsiComplex(-4.0, 0.0)), OsiComplex(0.0, 2.0));
    expectNear(log(OsiComplex(-1.0, 0.0)), OsiComplex(0.0, M_PI));
    expectNear(cos(OsiComplex(0.0, 1.0)), OsiComplex(std::cosh(1.0), 0.0));
    // (1 + i)^2 = 2i and (2i)^2 = -4, so the integer power must come out exact.
    expectNear(pow(OsiComplex(1.0, 1.0), 4), OsiComplex(-4.0, 0.0), 0.0);
    expectNear(pow(OsiComplex(2.0, 0.0), -2), OsiComplex(0.25, 0.0), 0.0);
    expectNear(pow(2.0, OsiComplex(3.0, 0.0)), OsiComplex(8.0, 0.0));
    expectNear(tanh(atanh(OsiComplex(0.3, -0.2))), OsiComplex(0.3, -0.2));
}

TEST(OsiFourier, ImpulseTransformsToAFlatSpectrumAndBack)
{
    // Order 3 means 2^3 = 8 values.
    OsiFourier f(3);
    ASSERT_EQ(f.size(), 8);
    f.values()[0] = OsiComplex(1.0, 0.0);
    // With true the transform is forward and unscaled, so a unit impulse at index 0 gives 1 in
    // every bin; the inverse then brings back the impulse unscaled.
    f.fourierTransform(true);
    for (int i = 0; i < 8; ++i)
        expectNear(f.values()[i], OsiComplex(1.0, 0.0));
    f.fourierTransform(false);
    for (int i = 0; i < 8; ++i)
        expectNear(f.values()[i], OsiComplex(i == 0 ? 1.0 : 0.0, 0.0));
}

TEST(OsiFourier, ForwardIsTheUnscaledDftAndInverseRestores)
{
    OsiFourier f(6);
    for (int i = 0; i < 64; ++i)
        f.values()[i] = OsiComplex(std::sin(0.3 * i), std::cos(1.7 * i));
    const OsiFourier original(f);
    f.fourierTransform(true);
    // Stepping by 9 checks bins 0, 9, ..., 63 against a direct sum.
    for (int k = 0; k < 64; k += 9) {
        OsiComplex sum;
        for (int n = 0; n < 64; ++n) {
            // Reducing k * n modulo 64 keeps the angle within one turn, so the reference twiddles
            // stay accurate for large products.
            const double angle = -2.0 * M_PI * ((k * n) % 64) / 64;
            sum += original.values()[n] * OsiComplex(std::cos(angle), std::sin(angle));
        }
        expectNear(f.values()[k], sum, 1e-9);
    }
    f.fourierTransform(false);
    for (int i = 0; i < 64; ++i)
        expectNear(f.values()[i], original.values()[i], 1e-12);
}

TEST(OsiFourier, SizesAndEmptyObjects)
{
    for (int32_t order : {0, 20, -1}) {
        // Orders 0, 20 and -1 all leave the object empty, and every operation on it must still
        // return without touching storage.
        OsiFourier empty(order);
        EXPECT_EQ(empty.size(), 0);
        EXPECT_EQ(empty.values(), nullptr);
        empty.fourierTransform(true);
        empty.null();
        empty.conjugate();
    }

    OsiFourier f;
    // 1000 rounds up to 1024 = 2^10, and the new values start at zero.
    f.size(1000);
    EXPECT_EQ(f.order(), 10);
    ASSERT_EQ(f.size(), 1024);
    EXPECT_EQ(f.values()[1023], OsiComplex());
    f.values()[5] = OsiComplex(1.0, 2.0);
    f.size(600);  // same order: the values stay
    EXPECT_EQ(f.values()[5], OsiComplex(1.0, 2.0));
    f.conjugate();
    EXPECT_EQ(f.values()[5], OsiComplex(1.0, -2.0));
    f.null();
    EXPECT_EQ(f.values()[5], OsiComplex());

    // order(0) on an object of another order gives one value; 20 is ignored.
    f.order(0);
    EXPECT_EQ(f.size(), 1);
    f.order(20);
    EXPECT_EQ(f.size(), 1);
    f.order(-3);
    EXPECT_EQ(f.size(), 1);
}

} // namespace
