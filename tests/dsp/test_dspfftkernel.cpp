// The transform's internals, linked straight into the test: the shared
// weight and swap tables of each order, and the portable stages against the
// ones the processor runs.
#include <gtest/gtest.h>

#include <cmath>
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

TEST(FftKernel, PortableStagesAgreeWithTheStagesTheProcessorRuns)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int32_t order = 1; order <= 14; ++order) {
        const int32_t n = 1 << order;
        OsiWeightTable table(order);
        std::vector<OsiComplex> best(n);
        for (OsiComplex& v : best)
            v = OsiComplex(value(random), value(random));
        for (bool inverse : {false, true}) {
            std::vector<OsiComplex> portable = best;
            std::vector<OsiComplex> chosen = best;
            fftKernelStages(chosen.data(), order, table.weights(), inverse);
            fftKernelStagesPortable(portable.data(), order, table.weights(), inverse);
            double error = 0.0;
            for (int32_t i = 0; i < n; ++i)
                error = std::max(error, std::abs(chosen[i].re - portable[i].re) + std::abs(chosen[i].im - portable[i].im));
            EXPECT_LT(error, 1e-12 * n) << "order " << order << (inverse ? " inverse" : " forward");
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
