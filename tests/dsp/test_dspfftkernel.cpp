// The transform's internals, linked straight into the test: the shared
// weight and swap tables of each order, and the portable stages against the
// ones the processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "dspfftkernel.h"
#include "dspfourier.h"

namespace {

TEST(WeightTable, SwapTableOfOrderThree)
{
    OsiWeightTable table(3);
    const int32_t expected[8] = {0, 4, 2, 6, -1, 5, -1, 7};
    ASSERT_NE(table.swapTable(), nullptr);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(table.swapTable()[i], expected[i]) << i;
}

TEST(WeightTable, WeightsAreTheOrdersTwiddles)
{
    OsiWeightTable table(4);
    const OsiComplex* w = table.weights();
    ASSERT_NE(w, nullptr);
    for (int k = 0; k < 8; ++k) {
        EXPECT_DOUBLE_EQ(w[k].re, std::cos(k * 3.14159265359 / 8)) << k;
        EXPECT_DOUBLE_EQ(w[k].im, -std::sin(k * 3.14159265359 / 8)) << k;
    }
    EXPECT_EQ(OsiWeightTable(0).weights(), nullptr);
    EXPECT_EQ(OsiWeightTable(18).weights(), nullptr);
}

TEST(WeightTable, TransformsOfOneOrderShareItsTablesUntilTheLastLetsGo)
{
    const int32_t order = 10;
    ASSERT_EQ(OsiWeightTable::OrderUsage[order], 0);
    auto* first = new OsiFourierTransform(order);
    auto* second = new OsiFourierTransform(order);
    EXPECT_EQ(OsiWeightTable::OrderUsage[order], 2);
    const OsiComplex* shared = OsiWeightTable::Weights[order];
    ASSERT_NE(shared, nullptr);

    first->destroy();
    EXPECT_EQ(OsiWeightTable::OrderUsage[order], 1);
    EXPECT_EQ(OsiWeightTable::Weights[order], shared);

    // Re-initialising to another order gives up the hold on this one.
    ASSERT_TRUE(second->initialise(11));
    EXPECT_EQ(OsiWeightTable::OrderUsage[order], 0);
    EXPECT_EQ(OsiWeightTable::Weights[order], nullptr);
    EXPECT_EQ(OsiWeightTable::OrderUsage[11], 1);

    // A copy is one more user of the same tables.
    auto* copy = new OsiFourierTransform(*second);
    EXPECT_EQ(OsiWeightTable::OrderUsage[11], 2);
    EXPECT_EQ(copy->size(), 2048);
    EXPECT_NE(copy->readArray(), second->readArray());
    copy->destroy();
    second->destroy();
    EXPECT_EQ(OsiWeightTable::OrderUsage[11], 0);
    EXPECT_EQ(OsiWeightTable::SwapTable[11], nullptr);
}

TEST(WeightTable, AssigningAHoldOfTheSameOrderKeepsTheTables)
{
    OsiWeightTable a(9);
    OsiWeightTable b(9);
    const OsiComplex* tables = a.weights();
    a = b;
    EXPECT_EQ(a.weights(), tables);
    EXPECT_EQ(OsiWeightTable::OrderUsage[9], 2);
    a = OsiWeightTable(5);
    EXPECT_EQ(OsiWeightTable::OrderUsage[9], 1);
    EXPECT_EQ(a.order(), 5);
}

TEST(WeightTable, ThreadsTakeAndReleaseTablesWhileTransforming)
{
    // Transforms on several threads share and rebuild the tables of the same
    // orders; every round trip must come back intact.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 40; ++round) {
                const int32_t order = 8 + (round + t) % 4;
                OsiFourierTransform transform(order);
                OsiComplex* x = transform.writeArray();
                for (int32_t i = 0; i < transform.size(); ++i)
                    x[i] = OsiComplex(i % 5, -(i % 3));
                transform.fft(1.0);
                transform.ifft(1.0 / transform.size());
                for (int32_t i = 0; i < transform.size(); ++i)
                    if (std::abs(x[i].re - i % 5) + std::abs(x[i].im + i % 3) > 1e-9)
                        ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

std::vector<OsiComplex> randomPoints(int32_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<OsiComplex> x(n);
    std::generate(x.begin(), x.end(), [&] { return OsiComplex(value(random), value(random)); });
    return x;
}

double largestDifference(const std::vector<OsiComplex>& a, const std::vector<OsiComplex>& b, double scale = 1.0)
{
    double error = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        error = std::max(error, std::abs(a[i].re - scale * b[i].re) + std::abs(a[i].im - scale * b[i].im));
    return error;
}

TEST(FftKernel, PortableStagesAgreeWithTheStagesTheProcessorRuns)
{
    for (int32_t order = 1; order <= 14; ++order) {
        const int32_t n = 1 << order;
        OsiWeightTable table(order);
        const std::vector<OsiComplex> best = randomPoints(n, 3 + order);
        for (bool inverse : {false, true}) {
            std::vector<OsiComplex> portable = best;
            std::vector<OsiComplex> chosen = best;
            fftKernelStages(chosen.data(), order, table.weights(), inverse);
            fftKernelStagesPortable(portable.data(), order, table.weights(), inverse);
            EXPECT_LT(largestDifference(chosen, portable), 1e-12 * n)
                << "order " << order << (inverse ? " inverse" : " forward");
        }
    }
}

// The stages run backwards take the bit-reversed spectrum straight back:
// the forward stages and then the inverse ones from bit-reversed order give
// N times the input, and the forward ones from bit-reversed order equal the
// reordered forward transform; the portable stages agree with the chosen.
TEST(FftKernel, StagesFromBitReversedOrderInvertTheForwardStages)
{
    for (int32_t order = 1; order <= 14; ++order) {
        const int32_t n = 1 << order;
        OsiWeightTable table(order);
        const std::vector<OsiComplex> x = randomPoints(n, order);
        for (bool portable : {false, true}) {
            auto fromBitReversed = portable ? &fftKernelStagesFromBitReversedPortable : &fftKernelStagesFromBitReversed;
            std::vector<OsiComplex> y = x;
            fftKernelStages(y.data(), order, table.weights(), false);
            fromBitReversed(y.data(), order, table.weights(), true);
            EXPECT_LT(largestDifference(y, x, n), 1e-12 * n) << "order " << order << " round trip";

            std::vector<OsiComplex> reference = x;
            fftKernelStages(reference.data(), order, table.weights(), false);
            fftKernelReorder(reference.data(), order, table.swapPairs(), 1.0);
            std::vector<OsiComplex> z = x;
            fftKernelReorder(z.data(), order, table.swapPairs(), 1.0);
            fromBitReversed(z.data(), order, table.weights(), false);
            EXPECT_LT(largestDifference(z, reference), 1e-12 * n) << "order " << order << " forward";
        }
    }
}

// The self-sorting transform, chosen and portable, equals the stages in
// place followed by the reordering, scale included, at every order it
// serves, and so over every mix of radix-4 and radix-8 passes and every
// kind of last pass (radix 2, 4 or 8).
TEST(FftKernel, SortedTransformEqualsTheStagesAndTheReordering)
{
    for (int32_t order = 0; order <= FftSortedMaxOrder; ++order) {
        const int32_t n = 1 << order;
        OsiWeightTable table(order);
        const std::vector<OsiComplex> x = randomPoints(n, 7 + order);
        for (bool inverse : {false, true}) {
            const double scale = inverse ? 1.0 / n : 1.5;
            std::vector<OsiComplex> reference = x;
            if (order > 0)
                fftKernelStages(reference.data(), order, table.weights(), inverse);
            fftKernelReorder(reference.data(), order, table.swapPairs(), scale);
            for (auto sorted : {&fftKernelSorted, &fftKernelSortedPortable}) {
                std::vector<OsiComplex> y = x;
                std::vector<OsiComplex> scratch(n);
                sorted(y.data(), scratch.data(), order, table.weights(), inverse, scale);
                EXPECT_LT(largestDifference(y, reference), 1e-12 * n)
                    << "order " << order << (inverse ? " inverse" : " forward")
                    << (sorted == &fftKernelSorted ? "" : " portable");
            }
        }
    }
}

// Splitting is exact bookkeeping: packing a split spectrum gives back the
// packed one, in whatever order it came, and the bins of the split spectrum
// are the two real signals' own spectra.
TEST(FftKernel, SplitSpectraPackBackAndHoldEachSignalsSpectrum)
{
    for (int32_t order : {3, 4, 5, 12}) {
        const int32_t n = 1 << order;
        const int32_t p = n / 2;
        OsiWeightTable table(order);
        const std::vector<OsiComplex> x = randomPoints(n, 40 + order);
        const size_t doubles = static_cast<size_t>(p / FftSplitChunkBins + 1) * FftSplitChunkDoubles;
        std::vector<double> split(doubles, 0.0);
        std::vector<double> portable(doubles, 0.0);
        fftKernelSplit(split.data(), x.data(), p, 2.0);
        fftKernelSplitPortable(portable.data(), x.data(), p, 2.0);
        EXPECT_EQ(split, portable) << "order " << order;
        for (auto pack : {&fftKernelPack, &fftKernelPackPortable}) {
            std::vector<OsiComplex> y(n);
            pack(y.data(), split.data(), p);
            EXPECT_LT(largestDifference(y, x, 2.0), 1e-12) << "order " << order;
        }

        // Signals a (real) and zero: the split's A bins are a's spectrum, B's
        // are zero, at the bit-reversed positions of the pairs.
        std::vector<OsiComplex> a(n);
        for (int32_t i = 0; i < n; ++i)
            a[i] = OsiComplex(x[i].re, 0.0);
        std::vector<OsiComplex> spectrum = a;
        fftKernelStages(spectrum.data(), order, table.weights(), false);
        fftKernelSplit(split.data(), spectrum.data(), p, 1.0);
        const double tolerance = 1e-13 * n;
        for (int32_t s = 0; s <= p; ++s) {
            const double* at = split.data() + (s / FftSplitChunkBins) * FftSplitChunkDoubles + s % FftSplitChunkBins;
            // Pair s sits at position s + t (t the largest power of two not
            // above s), positions 0 and 1 for s = 0 and s = P.
            int32_t t = 1;
            while (2 * t <= s)
                t *= 2;
            const int32_t position = s == 0 ? 0 : s == p ? 1 : s + t;
            EXPECT_NEAR(at[0], spectrum[position].re, tolerance) << "order " << order << " pair " << s;
            EXPECT_NEAR(at[FftSplitChunkBins], spectrum[position].im, tolerance) << "order " << order << " pair " << s;
            EXPECT_NEAR(at[2 * FftSplitChunkBins], 0.0, tolerance) << "order " << order << " pair " << s;
            EXPECT_NEAR(at[3 * FftSplitChunkBins], 0.0, tolerance) << "order " << order << " pair " << s;
        }
    }
}

// The product sum adds x * h over every term, strides running either way,
// and starts from zero unless told to add; groups beyond a multiple of two
// take the kernel's one-group path.
TEST(FftKernel, ProductSumAddsEveryTermsComplexProducts)
{
    const int32_t groups = 5;
    const int32_t terms = 3;
    const int32_t stride = 8 * groups;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(terms * stride), h(terms * stride);
    std::generate(x.begin(), x.end(), [&] { return value(random); });
    std::generate(h.begin(), h.end(), [&] { return value(random); });
    for (auto productSum : {&fftKernelProductSum, &fftKernelProductSumPortable}) {
        std::vector<double> sum(stride, 5.0);
        // x runs backwards from its last term, h forwards.
        productSum(sum.data(), false, x.data() + (terms - 1) * stride, -stride, h.data(), stride, terms, groups);
        std::vector<double> added = sum;
        productSum(added.data(), true, x.data(), stride, h.data(), stride, 1, groups);
        for (int32_t g = 0; g < groups; ++g) {
            for (int32_t l = 0; l < 4; ++l) {
                double re = 0.0;
                double im = 0.0;
                for (int32_t t = 0; t < terms; ++t) {
                    const double* xt = x.data() + (terms - 1 - t) * stride + 8 * g;
                    const double* ht = h.data() + t * stride + 8 * g;
                    re += xt[l] * ht[l] - xt[4 + l] * ht[4 + l];
                    im += xt[l] * ht[4 + l] + xt[4 + l] * ht[l];
                }
                EXPECT_NEAR(sum[8 * g + l], re, 1e-14) << g << " " << l;
                EXPECT_NEAR(sum[8 * g + 4 + l], im, 1e-14) << g << " " << l;
                const double* x0 = x.data() + 8 * g;
                const double* h0 = h.data() + 8 * g;
                EXPECT_NEAR(added[8 * g + l], re + x0[l] * h0[l] - x0[4 + l] * h0[4 + l], 1e-14);
            }
        }
    }
}

// The crossed sum: each chunk's A part meets the same-side responses with
// A and the crossing ones with B, and likewise for B, over every term.
TEST(FftKernel, CrossProductSumMeetsEachChannelWithItsOwnAndTheCrossingResponses)
{
    const int32_t chunks = 3;
    const int32_t terms = 4;
    const int32_t spectrum = 16 * chunks;
    std::mt19937 random(9);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(terms * spectrum), h(terms * 2 * spectrum);
    std::generate(x.begin(), x.end(), [&] { return value(random); });
    std::generate(h.begin(), h.end(), [&] { return value(random); });
    using Complex = std::complex<double>;
    auto bin = [](const double* group, int32_t l) { return Complex(group[l], group[4 + l]); };
    for (auto crossSum : {&fftKernelCrossProductSum, &fftKernelCrossProductSumPortable}) {
        for (bool add : {false, true}) {
            std::vector<double> sum(spectrum, 0.5);
            // x runs backwards from its last term, h forwards.
            crossSum(sum.data(), add, x.data() + (terms - 1) * spectrum, -spectrum, h.data(), 2 * spectrum, spectrum,
                     terms, chunks);
            for (int32_t c = 0; c < chunks; ++c) {
                for (int32_t l = 0; l < 4; ++l) {
                    Complex a = add ? Complex(0.5, 0.5) : Complex();
                    Complex b = a;
                    for (int32_t t = 0; t < terms; ++t) {
                        const double* xt = x.data() + (terms - 1 - t) * spectrum + 16 * c;
                        const double* d = h.data() + t * 2 * spectrum + 16 * c;
                        const double* q = d + spectrum;
                        a += bin(xt, l) * bin(d, l) + bin(xt + 8, l) * bin(q, l);
                        b += bin(xt + 8, l) * bin(d + 8, l) + bin(xt, l) * bin(q + 8, l);
                    }
                    const double* s = sum.data() + 16 * c;
                    EXPECT_NEAR(s[l], a.real(), 1e-14) << c << " " << l;
                    EXPECT_NEAR(s[4 + l], a.imag(), 1e-14) << c << " " << l;
                    EXPECT_NEAR(s[8 + l], b.real(), 1e-14) << c << " " << l;
                    EXPECT_NEAR(s[12 + l], b.imag(), 1e-14) << c << " " << l;
                }
            }
        }
    }
}

TEST(FftKernel, ReorderingPutsEveryPointAtItsBitReversedIndex)
{
    // Both ways of reordering: by the swap table (small orders) and by tiles.
    for (int32_t order : {3, 11, 12, 15}) {
        const int32_t n = 1 << order;
        OsiWeightTable table(order);
        std::vector<OsiComplex> x(n);
        for (int32_t i = 0; i < n; ++i)
            x[i] = OsiComplex(i, -i);
        fftKernelReorder(x.data(), order, table.swapPairs(), 2.0);
        for (int32_t i = 0; i < n; ++i) {
            int32_t reversed = 0;
            for (int32_t bit = 0; bit < order; ++bit)
                if (i & (1 << bit))
                    reversed |= 1 << (order - 1 - bit);
            ASSERT_EQ(x[i], OsiComplex(2.0 * reversed, -2.0 * reversed)) << "order " << order << " index " << i;
        }
    }
}

} // namespace
