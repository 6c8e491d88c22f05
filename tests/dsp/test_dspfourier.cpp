// The Fourier transform as a host sees it: created through the staged module,
// checked against a direct DFT, round trips at every order of the tables, and
// the forms that read from and write to interleaved buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsptesthost.h"
#include "mdldsp.h"

namespace {

using dsptest::create;
using dsptest::Held;
using dsptest::newBuffer;
using Complex = std::complex<double>;

// Creates through the module with version 1, then asks for the given order; a refused order
// empties the holder, so callers get null (for example for order 18) rather than a transform
// without an array.
Held<MdlFourierTransform> newTransform(int32_t order)
{
    Held<MdlFourierTransform> t = create<MdlFourierTransform>(MdlFourierTransformClassId, 1);
    if (t && !t->initialise(order))
        t.reset();
    return t;
}

// Fills n points whose real and imaginary parts are uniform in [-1, 1), drawn from a generator
// seeded with `seed`, so each order or fixture gets the same signal on every run.
std::vector<Complex> randomSignal(int32_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<Complex> x(n);
    for (Complex& v : x)
        v = Complex(value(random), value(random));
    return x;
}

// X[k] = sum x[n] e^(sign 2 pi i k n / N), angles reduced exactly.
std::vector<Complex> directDft(const std::vector<Complex>& x, int sign)
{
    // Costs n squared complex products, about a million per direction at 1024 points, which is why
    // it is used only up to order 10. Taking k times m modulo n keeps every angle in [0, 2 pi);
    // for example n = 8, k = 3, m = 5 gives 15 % 8 = 7, an angle of 7/8 of a turn. The 64-bit
    // product keeps k times m from overflowing.
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<Complex> result(x.size());
    for (int64_t k = 0; k < n; ++k) {
        Complex sum = 0.0;
        for (int64_t m = 0; m < n; ++m)
            sum += x[m] * std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>((k * m) % n) / n);
        result[k] = sum;
    }
    return result;
}

// Copies the points into the transform's writable array by index; x must not be longer than the
// transform's size.
void write(MdlFourierTransform& t, const std::vector<Complex>& x)
{
    OsiComplex* a = t.writeArray();
    for (size_t i = 0; i < x.size(); ++i)
        a[i] = OsiComplex(x[i].real(), x[i].imag());
}

// Returns the largest modulus of the difference between the transform's array and the expected
// points, over expected.size() points.
double maxError(const MdlFourierTransform& t, const std::vector<Complex>& expected)
{
    double error = 0.0;
    const OsiComplex* a = t.readArray();
    for (size_t i = 0; i < expected.size(); ++i)
        error = std::max(error, std::abs(Complex(a[i].re, a[i].im) - expected[i]));
    return error;
}

TEST(FourierTransform, IsCreatedByIdentifierAndVersionAndMakesEmptyTransforms)
{
    Held<MdlFourierTransform> t = create<MdlFourierTransform>(MdlFourierTransformClassId, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->className(), "MdlFourierTransform");
    EXPECT_TRUE(t->hasClassNameAndVersion("MdlFourierTransform", 1));
    EXPECT_FALSE(t->hasClassNameAndVersion("MdlFourierTransform", 2));
    EXPECT_EQ(t->size(), 0);
    // Size 0 and a null array are the state before initialise. The chained call below needs fft
    // and ifft to return a pointer on which the next call can be made.
    EXPECT_EQ(t->readArray(), nullptr);
    // Without an array every operation leaves it as it is.
    t->fft(1.0)->ifft(1.0)->conjugate();
    t->moduloTwoScale(3);
    t->reset();

    // create() on an existing instance gives a new, uninitialised object of the same class; Held
    // takes ownership of it.
    Held<MdlFourierTransform> made(t->create());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->order(), 0);
    EXPECT_TRUE(made->initialise(5));
    // Order 5 gives 2^5 = 32 points.
    EXPECT_EQ(made->size(), 32);
}

TEST(FourierTransform, InitialiseAcceptsTheOrdersOfTheTablesOnly)
{
    Held<MdlFourierTransform> t = newTransform(6);
    ASSERT_NE(t, nullptr);
    // The pointer is kept to show that a refused order neither frees nor replaces the array.
    const OsiComplex* array = t->readArray();
    // 18 and -1 lie outside the accepted orders 0 to 17.
    EXPECT_FALSE(t->initialise(18));
    EXPECT_FALSE(t->initialise(-1));
    // A refused order leaves the transform as it was.
    EXPECT_EQ(t->order(), 6);
    EXPECT_EQ(t->readArray(), array);

    ASSERT_TRUE(t->initialise(17));
    // 17 is the largest order: 131072 points.
    EXPECT_EQ(t->size(), 1 << 17);

    // Order 0: one point, which the transforms only scale.
    ASSERT_TRUE(t->initialise(0));
    t->writeArray()[0] = OsiComplex(1.5, -2.0);
    t->fft(2.0);
    // 1.5 - 2i scaled by 2 is 3 - 4i. Doubling is exact, so exact equality holds.
    EXPECT_EQ(t->readArray()[0], OsiComplex(3.0, -4.0));
}

TEST(FourierTransform, ForwardAndInverseEqualTheDirectDft)
{
    for (int32_t order = 1; order <= 10; ++order) {
        // n runs from 2 to 1024, and each order's seed is the order itself.
        const int32_t n = 1 << order;
        const std::vector<Complex> x = randomSignal(n, order);
        Held<MdlFourierTransform> t = newTransform(order);
        ASSERT_NE(t, nullptr);
        // The tables take pi as 3.14159265359: agreement to about 1e-12 of
        // the signal's size.
        const double tolerance = 1e-11 * n;

        // Both transforms work in place, so the signal is written again before each one.
        write(*t, x);
        // The forward transform is compared with sign -1, so fft uses e^(-2 pi i k n / N) and
        // applies the scale of 1.
        t->fft(1.0);
        EXPECT_LT(maxError(*t, directDft(x, -1)), tolerance) << "order " << order;

        write(*t, x);
        // ifft matches the +1 exponent, with its result multiplied by the scale, here 0.5.
        t->ifft(0.5);
        std::vector<Complex> inverse = directDft(x, +1);
        for (Complex& v : inverse)
            v *= 0.5;
        EXPECT_LT(maxError(*t, inverse), tolerance) << "order " << order;
    }
}

TEST(FourierTransform, RoundTripRestoresTheSignalAtEveryOrder)
{
    // Without a direct DFT the round trip is cheap enough to reach the largest order, 17.
    for (int32_t order = 1; order <= 17; ++order) {
        const int32_t n = 1 << order;
        const std::vector<Complex> x = randomSignal(n, 100 + order);
        Held<MdlFourierTransform> t = newTransform(order);
        ASSERT_NE(t, nullptr);
        write(*t, x);
        t->fft(1.0);
        // The forward pass is unscaled, so 1/n on the inverse restores the signal. The bound grows
        // with the order: 1.7e-11 at order 17.
        t->ifft(1.0 / n);
        EXPECT_LT(maxError(*t, x), 1e-12 * order) << "order " << order;
    }
}

TEST(FourierTransform, ModuloTwoScaleMultipliesByAPowerOfTwo)
{
    Held<MdlFourierTransform> t = newTransform(2);
    // The four points are 0 - 8i, 8 - 8i, 16 - 8i and 24 - 8i.
    for (int i = 0; i < 4; ++i)
        t->writeArray()[i] = OsiComplex(8.0 * i, -8.0);
    // Exponent 0 multiplies by 1. Powers of two scale exactly, so the comparisons below use exact
    // equality.
    t->moduloTwoScale(0);
    EXPECT_EQ(t->readArray()[1], OsiComplex(8.0, -8.0));
    // Exponent -3 divides by 8: point 1 becomes 1 - 1i, and point 3 becomes 3 - 1i.
    t->moduloTwoScale(-3);
    EXPECT_EQ(t->readArray()[1], OsiComplex(1.0, -1.0));
    // Exponent 2 multiplies by 4: point 3 goes from 3 - 1i to 12 - 4i.
    t->moduloTwoScale(2);
    EXPECT_EQ(t->readArray()[3], OsiComplex(12.0, -4.0));
    // Conjugation flips the sign of every imaginary part.
    t->conjugate();
    EXPECT_EQ(t->readArray()[3], OsiComplex(12.0, 4.0));
}

// Two channels of a three-channel buffer (stride 4) as one complex signal.
class FourierBufferForms : public ::testing::Test {
protected:
    static constexpr int32_t Order = 8;
    // With order 8, N is 256.
    static constexpr int32_t N = 1 << Order;
    // Rounding of spectra whose values reach N.
    static constexpr double Tolerance = 1e-10;

    // The source holds 2N frames so that a start frame of N still finds N frames in it. The target
    // holds N frames for the forms that write out.
    void SetUp() override
    {
        transform = newTransform(Order);
        reference = newTransform(Order);
        signal = randomSignal(N, 7);
        source = newBuffer(3, 2 * N);
        target = newBuffer(3, N);
        ASSERT_TRUE(transform && reference && source && target);
        // Channel 0 carries the real part, channel 2 the imaginary part; a
        // start frame of N puts different samples in the second half.
        for (int32_t i = 0; i < 2 * N; ++i) {
            // Frame i of a channel lies at index i * 4, because a frame spans four values here.
            source->writeBuffer(0)[i * 4] = i < N ? signal[i].real() : 100.0;
            source->writeBuffer(2)[i * 4] = i < N ? signal[i].imag() : -100.0;
        }
    }

    // Expected transform of the signal with the points from `valid` on zero.
    std::vector<Complex> expected(int sign, int32_t valid, double scale)
    {
        // The reference is the library's own transform, already checked against the direct DFT
        // above. Points from `valid` on are zeroed before it runs.
        std::vector<Complex> x = signal;
        for (int32_t i = valid; i < N; ++i)
            x[i] = 0.0;
        write(*reference, x);
        if (sign < 0)
            reference->fft(scale);
        else
            reference->ifft(scale);
        // The reference's array is copied out, so the fixture can run the reference again before
        // the comparison is made.
        const OsiComplex* a = reference->readArray();
        std::vector<Complex> result(N);
        for (int32_t i = 0; i < N; ++i)
            result[i] = Complex(a[i].re, a[i].im);
        return result;
    }

    // Reads target channel 1 as the real part and channel 3 as the imaginary part, four values
    // apart per frame.
    double targetError(const std::vector<Complex>& wanted) const
    {
        double error = 0.0;
        for (int32_t i = 0; i < N; ++i)
            error = std::max(error, std::abs(Complex(target->readBuffer(1)[i * 4], target->readBuffer(3)[i * 4]) -
                                             wanted[i]));
        return error;
    }

    Held<MdlFourierTransform> transform;
    Held<MdlFourierTransform> reference;
    Held<MdlInterleavedBuffer> source;
    Held<MdlInterleavedBuffer> target;
    std::vector<Complex> signal;
};

TEST_F(FourierBufferForms, FftFromTakesTheChannelsAndCountsTheLastPointsAsZeros)
{
    // Channels 0 and 2 form the signal. With N/2 as the last argument, the points from N/2 on
    // count as zeros, and the scale of 2 is applied to the result.
    transform->fftFrom(source.get(), 0, 2, 2.0, N / 2);
    EXPECT_LT(maxError(*transform, expected(-1, N / 2, 2.0)), Tolerance);
    // A last argument of 0 zeroes no points.
    transform->ifftFrom(source.get(), 0, 2, 0.5, 0);
    EXPECT_LT(maxError(*transform, expected(+1, N, 0.5)), Tolerance);
}

TEST_F(FourierBufferForms, AStartFrameIsAddedToTheChannelNumbers)
{
    // From frame N on the channels hold constants: a spike at point 0.
    transform->fftFrom(source.get(), N * 4, 2 + N * 4, 1.0, 0);
    // N points of 100 - 100i transform to N times 100 - 100i at bin 0, which is 25600 - 25600i,
    // and to zero in every other bin.
    for (int32_t k = 0; k < N; ++k)
        ASSERT_LT(std::abs(Complex(transform->readArray()[k].re, transform->readArray()[k].im) -
                           Complex(100.0, -100.0) * double(k == 0 ? N : 0)),
                  1e-9)
            << k;
}

TEST_F(FourierBufferForms, PointsPastTheBufferCountAsZeros)
{
    // Frames 3N/4 .. 2N - 1 lie in the buffer; the rest of the N points not.
    const int32_t start = 2 * N - N / 4;
    transform->fftFrom(source.get(), start * 4, 2 + start * 4, 1.0, 0);
    // The reference must hold zeros after reset, so that only its first N/4 points are nonzero.
    reference->reset();
    for (int32_t i = 0; i < N / 4; ++i)
        reference->writeArray()[i] = OsiComplex(100.0, -100.0);
    reference->fft(1.0);
    std::vector<Complex> wanted(N);
    for (int32_t i = 0; i < N; ++i)
        wanted[i] = Complex(reference->readArray()[i].re, reference->readArray()[i].im);
    EXPECT_LT(maxError(*transform, wanted), 1e-9);
}

TEST_F(FourierBufferForms, FftToWritesNaturalOrderAndLeavesTheArrayBitReversed)
{
    write(*transform, signal);
    // The spectrum is scaled by 0.25 only on its way into target channels 1 and 3.
    transform->fftTo(target.get(), 1, 3, 0.25);
    const std::vector<Complex> wanted = expected(-1, N, 0.25);
    EXPECT_LT(targetError(wanted), Tolerance);

    // The array holds the unscaled spectrum at bit-reversed positions.
    const OsiComplex* a = transform->readArray();
    // Reverses the Order low bits of i: with Order 8, i = 1 gives 128 and i = 3 gives 192.
    for (int32_t i = 0; i < N; ++i) {
        int32_t reversed = 0;
        for (int32_t bit = 0; bit < Order; ++bit)
            if (i & (1 << bit))
                reversed |= 1 << (Order - 1 - bit);
        ASSERT_LT(std::abs(Complex(a[i].re, a[i].im) * 0.25 - wanted[reversed]), Tolerance) << i;
    }
    // Point 1 of the array holds spectrum bin 128, not bin 1, which shows the array was never put
    // back into natural order.
    EXPECT_GT(std::abs(Complex(a[1].re, a[1].im) * 0.25 - wanted[1]), 1e-6);
}

TEST_F(FourierBufferForms, BufferToBufferRoundTrip)
{
    // The output buffer and its two channels come first, then the input buffer and its channels,
    // then the scale.
    transform->fft(target.get(), 1, 3, source.get(), 0, 2, 1.0);
    EXPECT_LT(targetError(expected(-1, N, 1.0)), Tolerance);

    // With two channels a frame spans two values, so frame i is read at index 2 * i.
    Held<MdlInterleavedBuffer> back = newBuffer(2, N);
    // The unscaled forward pass and the inverse scaled by 1/N give back the original signal.
    transform->ifft(back.get(), 0, 1, target.get(), 1, 3, 1.0 / N);
    for (int32_t i = 0; i < N; ++i)
        ASSERT_LT(std::abs(Complex(back->readBuffer(0)[2 * i], back->readBuffer(1)[2 * i]) - signal[i]), 1e-12) << i;
}

} // namespace
