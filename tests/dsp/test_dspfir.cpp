// The two-channel FIR filters as a host sees them: created through the
// staged module, they equal direct convolution block after block, refuse what
// they cannot do without writing, and take new responses from another thread
// at a block boundary (switched, or faded over one block) without garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsptesthost.h"
#include "mdldsp.h"

namespace {

using dsptest::create;
using dsptest::Held;
using dsptest::newBuffer;

Held<MdlTwoChannelFIR_Filter> newPlain()
{
    return create<MdlTwoChannelFIR_Filter>(MdlTwoChannelFIR_FilterClassId, 1);
}

Held<MdlGeneralisedTwoChannelFIR_Filter> newGeneralised()
{
    return create<MdlGeneralisedTwoChannelFIR_Filter>(MdlGeneralisedTwoChannelFIR_FilterClassId, 1);
}

Held<MdlCrossCoupledFIR_Filter> newCrossCoupled()
{
    return create<MdlCrossCoupledFIR_Filter>(MdlCrossCoupledFIR_FilterClassId, 1);
}

std::vector<double> randomSamples(int32_t count, unsigned seed, double low = -1.0, double high = 1.0)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(low, high);
    std::vector<double> samples(count);
    for (double& s : samples)
        s = value(random);
    return samples;
}

// Channel 0 of a one-channel buffer holding the given responses one after
// another from frame `first` on.
Held<MdlInterleavedBuffer> responseBuffer(const std::vector<std::vector<double>>& responses, int32_t first)
{
    int32_t frames = first;
    for (const auto& r : responses)
        frames += static_cast<int32_t>(r.size());
    Held<MdlInterleavedBuffer> buffer = newBuffer(1, frames);
    int32_t frame = first;
    for (const auto& r : responses)
        for (double v : r)
            buffer->writeBuffer(0)[frame++] = v;
    return buffer;
}

double direct(const std::vector<double>& x, const std::vector<double>& h, int32_t n)
{
    double sum = 0.0;
    for (int32_t k = 0; k < static_cast<int32_t>(h.size()) && k <= n; ++k)
        sum += h[k] * x[n - k];
    return sum;
}

TEST(FirFilters, AreCreatedByIdentifierAndVersion)
{
    Held<MdlTwoChannelFIR_Filter> plain = newPlain();
    Held<MdlGeneralisedTwoChannelFIR_Filter> general = newGeneralised();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(general, nullptr);
    EXPECT_STREQ(plain->className(), "MdlTwoChannelFIR_Filter");
    EXPECT_STREQ(general->className(), "MdlGeneralisedTwoChannelFIR_Filter");
    EXPECT_TRUE(plain->hasClassNameAndVersion("MdlTwoChannelFIR_Filter", 1));
    EXPECT_FALSE(plain->hasClassNameAndVersion("MdlGeneralisedTwoChannelFIR_Filter", 1));
    EXPECT_TRUE(general->hasClassNameAndVersion("MdlGeneralisedTwoChannelFIR_Filter", 1));
    EXPECT_FALSE(general->hasClassNameAndVersion("MdlGeneralisedTwoChannelFIR_Filter", 2));
    EXPECT_EQ(create<MdlTwoChannelFIR_Filter>(MdlTwoChannelFIR_FilterClassId, 2), nullptr);
    Held<MdlCrossCoupledFIR_Filter> cross = newCrossCoupled();
    ASSERT_NE(cross, nullptr);
    EXPECT_STREQ(cross->className(), "MdlCrossCoupledFIR_Filter");
    EXPECT_TRUE(cross->hasClassNameAndVersion("MdlCrossCoupledFIR_Filter", 1));
    EXPECT_FALSE(cross->hasClassNameAndVersion("MdlGeneralisedTwoChannelFIR_Filter", 1));
}

struct ConvolutionCase {
    int32_t block;
    int32_t response;
};

void PrintTo(const ConvolutionCase& c, std::ostream* os)
{
    *os << "block " << c.block << ", response " << c.response;
}

// Streams a random stereo signal through a filter block by block and
// compares with the direct convolution: out A = aToA * A + bToA * B and out
// B = aToB * A + bToB * B (empty responses: none).
class FirConvolution : public ::testing::TestWithParam<ConvolutionCase> {
protected:
    template <class Filter>
    void expectDirectConvolution(Filter& filter, const std::vector<double>& aToA, const std::vector<double>& bToA,
                                 const std::vector<double>& aToB, const std::vector<double>& bToB)
    {
        const int32_t step = filter.processSize();
        const int32_t blocks = (GetParam().response + step - 1) / step + 2;
        const int32_t frames = blocks * step;
        const std::vector<double> xa = randomSamples(frames, 1);
        const std::vector<double> xb = randomSamples(frames, 2);
        // Three channels: a stride of 4, input on channels 0 and 2.
        Held<MdlInterleavedBuffer> in = newBuffer(3, frames);
        Held<MdlInterleavedBuffer> out = newBuffer(2, frames);
        for (int32_t i = 0; i < frames; ++i) {
            in->writeBuffer(0)[4 * i] = xa[i];
            in->writeBuffer(2)[4 * i] = xb[i];
        }
        for (int32_t b = 0; b < blocks; ++b)
            ASSERT_TRUE(filter.process(out.get(), 0, 1, b * step, in.get(), 0, 2, b * step, false)) << b;

        // Every sample near block boundaries, and enough others to keep the
        // direct sums affordable.
        const int64_t work = int64_t{frames} * GetParam().response;
        const int32_t stride = static_cast<int32_t>(std::max<int64_t>(1, work / 20000000));
        const double tolerance = 1e-10 * std::sqrt(static_cast<double>(GetParam().response));
        for (int32_t n = 0; n < frames; ++n) {
            if (n % stride != 0 && n % step > 2 && n % step < step - 3)
                continue;
            ASSERT_NEAR(out->readBuffer(0)[2 * n], direct(xa, aToA, n) + direct(xb, bToA, n), tolerance)
                << "channel A, frame " << n;
            ASSERT_NEAR(out->readBuffer(1)[2 * n], direct(xa, aToB, n) + direct(xb, bToB, n), tolerance)
                << "channel B, frame " << n;
        }
    }
};

TEST_P(FirConvolution, PlainFilterEqualsDirectConvolution)
{
    const ConvolutionCase c = GetParam();
    const std::vector<double> ha = randomSamples(c.response, 10);
    const std::vector<double> hb = randomSamples(c.response, 11);
    Held<MdlInterleavedBuffer> responses = responseBuffer({ha, hb}, 5);
    Held<MdlTwoChannelFIR_Filter> filter = newPlain();
    ASSERT_TRUE(filter->initialise(c.block, c.response, responses.get(), 5, responses.get(), 5 + c.response));
    EXPECT_EQ(filter->processSize(), c.block);
    expectDirectConvolution(*filter, ha, {}, {}, hb);
}

TEST_P(FirConvolution, GeneralisedFilterEqualsDirectConvolution)
{
    const ConvolutionCase c = GetParam();
    const std::vector<double> ha = randomSamples(c.response, 12);
    const std::vector<double> hb = randomSamples(c.response, 13);
    Held<MdlInterleavedBuffer> responses = responseBuffer({ha, hb}, 3);
    Held<MdlGeneralisedTwoChannelFIR_Filter> filter = newGeneralised();
    ASSERT_TRUE(filter->initialise(c.block, c.response, responses.get(), 3, responses.get(), 3 + c.response));
    int32_t p = 1;
    while (p < c.block)
        p *= 2;
    EXPECT_EQ(filter->processSize(), p);
    expectDirectConvolution(*filter, ha, {}, {}, hb);
}

TEST_P(FirConvolution, CrossCoupledFilterEqualsDirectConvolution)
{
    const ConvolutionCase c = GetParam();
    const std::vector<double> aToA = randomSamples(c.response, 14);
    const std::vector<double> bToA = randomSamples(c.response, 15);
    const std::vector<double> aToB = randomSamples(c.response, 16);
    const std::vector<double> bToB = randomSamples(c.response, 17);
    Held<MdlInterleavedBuffer> responses = responseBuffer({aToA, bToA, aToB, bToB}, 2);
    Held<MdlCrossCoupledFIR_Filter> filter = newCrossCoupled();
    ASSERT_TRUE(filter->initialise(c.block, c.response, responses.get(), 2, responses.get(), 2 + c.response,
                                   responses.get(), 2 + 2 * c.response, responses.get(), 2 + 3 * c.response));
    expectDirectConvolution(*filter, aToA, bToA, aToB, bToB);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FirConvolution,
                         ::testing::Values(ConvolutionCase{4, 4}, ConvolutionCase{1000, 5000},
                                           ConvolutionCase{2048, 8192}, ConvolutionCase{16384, 8192},
                                           ConvolutionCase{37, 101}, ConvolutionCase{1001, 333},
                                           ConvolutionCase{5, 7}, ConvolutionCase{3, 1}),
                         [](const ::testing::TestParamInfo<ConvolutionCase>& info) {
                             return "block" + std::to_string(info.param.block) + "_response" +
                                    std::to_string(info.param.response);
                         });

TEST(PlainFirFilter, AnImpulseLeavesItsTailForTheNextBlock)
{
    const std::vector<double> ha = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> hb = {5.0, 6.0, 7.0, 8.0};
    Held<MdlInterleavedBuffer> responses = responseBuffer({ha, hb}, 0);
    Held<MdlTwoChannelFIR_Filter> filter = newPlain();
    ASSERT_TRUE(filter->initialise(4, 4, responses.get(), 0, responses.get(), 4));
    EXPECT_EQ(filter->size(), 4);

    Held<MdlInterleavedBuffer> in = newBuffer(2, 8);
    Held<MdlInterleavedBuffer> out = newBuffer(2, 8);
    in->writeBuffer(0)[2 * 2] = 1.0;  // channel A, frame 2
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 4, in.get(), 0, 1, 4, false));
    const double expectedA[8] = {0, 0, 1, 2, 3, 4, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(out->readBuffer(0)[2 * i], expectedA[i], 1e-12) << i;
        EXPECT_NEAR(out->readBuffer(1)[2 * i], 0.0, 1e-12) << i;
    }
}

TEST(PlainFirFilter, RefusesWhatItCannotDoAndWritesNothing)
{
    const std::vector<double> h = {1.0, 0.5, 0.25, 0.125};
    Held<MdlInterleavedBuffer> responses = responseBuffer({h}, 0);
    Held<MdlInterleavedBuffer> in = newBuffer(2, 8);
    Held<MdlInterleavedBuffer> out = newBuffer(2, 8);
    Held<MdlInterleavedBuffer> shortOut = newBuffer(2, 3);
    for (int i = 0; i < 8; ++i)
        in->writeBuffer(0)[2 * i] = 1.0;
    Held<MdlTwoChannelFIR_Filter> filter = newPlain();

    EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    EXPECT_FALSE(filter->impulseResponse(4, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(4, 4, nullptr, 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(0, 4, responses.get(), 0, responses.get(), 0));
    ASSERT_TRUE(filter->initialise(4, 4, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->impulseResponse(3, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->impulseResponse(4, responses.get(), 0, nullptr, 0));

    // Too short an input or output (or none): false, and the history stays.
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 6, false));
    EXPECT_FALSE(filter->process(shortOut.get(), 0, 1, 0, in.get(), 0, 1, 4, false));
    EXPECT_FALSE(filter->process(nullptr, 0, 1, 0, in.get(), 0, 1, 4, false));
    EXPECT_EQ(shortOut->readBuffer(0)[0], 0.0);
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 4, in.get(), 0, 1, 4, false));
    // Constant input through the response: 1, 1.5, 1.75, then 1.875 on.
    const double expected[8] = {1, 1.5, 1.75, 1.875, 1.875, 1.875, 1.875, 1.875};
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(out->readBuffer(0)[2 * i], expected[i], 1e-12) << i;
}

TEST(GeneralisedFirFilter, BlockLengthsAndRefusals)
{
    const std::vector<double> h = randomSamples(3000, 4);
    Held<MdlInterleavedBuffer> responses = responseBuffer({h}, 0);
    Held<MdlInterleavedBuffer> in = newBuffer(2, 1024);
    Held<MdlInterleavedBuffer> out = newBuffer(2, 1024);
    Held<MdlGeneralisedTwoChannelFIR_Filter> filter = newGeneralised();

    EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    EXPECT_FALSE(filter->impulseResponse(3000, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(2, 3000, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(32768, 3000, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(1000, 0, responses.get(), 0, responses.get(), 0));
    EXPECT_FALSE(filter->initialise(1000, 3000, responses.get(), 0, nullptr, 0));

    ASSERT_TRUE(filter->initialise(1000, 3000, responses.get(), 0, responses.get(), 0));
    EXPECT_EQ(filter->processSize(), 1024);
    EXPECT_FALSE(filter->impulseResponse(3000, nullptr, 0, responses.get(), 0));
    // One block is 1024 frames: shorter buffers are refused.
    Held<MdlInterleavedBuffer> shortIn = newBuffer(2, 1000);
    EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, shortIn.get(), 0, 1, 0, false));
    EXPECT_FALSE(filter->process(out.get(), 0, 1, 1, in.get(), 0, 1, 0, false));
    EXPECT_TRUE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
}

// An eight-channel buffer that claims nearly 2^31 frames but holds only its
// first frames: a block far into it has a sample offset beyond 32 bits,
// which the filters refuse before they read or write anything.
class LongBuffer : public MdlInterleavedBuffer {
public:
    void lock() const override {}
    bool unlock() const override { return false; }
    void destroy() const override {}
    const char* className() const override { return "MdlInterleavedBuffer"; }
    int32_t classVersion() const override { return 1; }
    const double* readBuffer(int32_t channel) const override { return samples_.data() + channel; }
    double* writeBuffer(int32_t channel) override { return samples_.data() + channel; }
    void reset() override {}
    int32_t size() const override { return INT32_MAX - 1; }
    int32_t alignment() const override { return 8; }
    int32_t alignmentOrder() const override { return 3; }
    int32_t channels() const override { return 8; }
    bool initialise(int32_t, int32_t) override { return false; }

private:
    std::vector<double> samples_ = std::vector<double>(8 * 4096);
};

TEST(FirFilters, RefuseChannelsTheBufferLacksAndOffsetsBeyond32Bits)
{
    const std::vector<double> h = {1.0, 0.5};
    Held<MdlInterleavedBuffer> responses = responseBuffer({h}, 0);
    Held<MdlInterleavedBuffer> in = newBuffer(2, 1024);
    Held<MdlInterleavedBuffer> out = newBuffer(2, 1024);
    LongBuffer longBuffer;
    const int32_t far = 300'000'000;  // times 8 is past 2^31

    Held<MdlTwoChannelFIR_Filter> plain = newPlain();
    Held<MdlGeneralisedTwoChannelFIR_Filter> generalised = newGeneralised();
    ASSERT_TRUE(plain->initialise(1024, 2, responses.get(), 0, responses.get(), 0));
    ASSERT_TRUE(generalised->initialise(1024, 2, responses.get(), 0, responses.get(), 0));
    ASSERT_EQ(plain->processSize(), 1024);
    ASSERT_EQ(generalised->processSize(), 1024);
    const auto refusesAll = [&](const auto& filter) {
        EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, &longBuffer, 0, 1, far, false));
        EXPECT_FALSE(filter->process(&longBuffer, 0, 1, far, in.get(), 0, 1, 0, false));
        EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 2, 0, false));
        EXPECT_FALSE(filter->process(out.get(), 0, 1, 0, in.get(), -1, 1, 0, false));
        EXPECT_FALSE(filter->process(out.get(), 0, 7, 0, in.get(), 0, 1, 0, false));
        // Near the start of the long buffer the offsets fit.
        EXPECT_TRUE(filter->process(out.get(), 0, 1, 0, &longBuffer, 0, 1, 1, false));
    };
    refusesAll(plain);
    refusesAll(generalised);
}

TEST(GeneralisedFirFilter, ReadsNoMoreThanTheResponsesOwnSamples)
{
    // Response A: 300 ones right before 700 samples of 100; the filter is
    // told the response has 300 samples, so the 100s never count.
    std::vector<double> buffer(1000, 100.0);
    for (int i = 0; i < 300; ++i)
        buffer[i] = 1.0;
    Held<MdlInterleavedBuffer> responses = responseBuffer({buffer}, 0);
    Held<MdlInterleavedBuffer> in = newBuffer(2, 2048);
    Held<MdlInterleavedBuffer> out = newBuffer(2, 2048);
    in->writeBuffer(0)[0] = 1.0;
    in->writeBuffer(1)[0] = 1.0;
    Held<MdlGeneralisedTwoChannelFIR_Filter> filter = newGeneralised();
    // Response B starts 150 frames before the end of the buffer: only those
    // 150 samples exist, the rest of its 300 count as zeros.
    ASSERT_TRUE(filter->initialise(256, 300, responses.get(), 0, responses.get(), 850));
    for (int b = 0; b < 8; ++b)
        ASSERT_TRUE(filter->process(out.get(), 0, 1, b * 256, in.get(), 0, 1, b * 256, false));
    for (int i = 0; i < 2048; ++i) {
        ASSERT_NEAR(out->readBuffer(0)[2 * i], i < 300 ? 1.0 : 0.0, 1e-10) << i;
        ASSERT_NEAR(out->readBuffer(1)[2 * i], i < 150 ? 100.0 : 0.0, 1e-8) << i;
    }
}

// Two filters feeding the same output, the second adding: a 2x2 matrix.
template <class Filter>
void expectCrossCoupledSum(Held<Filter> first, Held<Filter> second, int32_t block)
{
    const int32_t m = 64;
    const std::vector<double> r0 = randomSamples(m, 20), r1 = randomSamples(m, 21);
    const std::vector<double> r2 = randomSamples(m, 22), r3 = randomSamples(m, 23);
    Held<MdlInterleavedBuffer> responses = responseBuffer({r0, r1, r2, r3}, 0);
    ASSERT_TRUE(first->initialise(block, m, responses.get(), 0, responses.get(), 2 * m));
    ASSERT_TRUE(second->initialise(block, m, responses.get(), 3 * m, responses.get(), m));
    const int32_t step = first->processSize();
    const int32_t frames = 4 * step;
    const std::vector<double> x0 = randomSamples(frames, 24), x1 = randomSamples(frames, 25);
    Held<MdlInterleavedBuffer> in = newBuffer(2, frames);
    Held<MdlInterleavedBuffer> out = newBuffer(2, frames);
    for (int32_t i = 0; i < frames; ++i) {
        in->writeBuffer(0)[2 * i] = x0[i];
        in->writeBuffer(1)[2 * i] = x1[i];
    }
    for (int32_t b = 0; b < 4; ++b) {
        ASSERT_TRUE(first->process(out.get(), 0, 1, b * step, in.get(), 0, 0, b * step, false));
        ASSERT_TRUE(second->process(out.get(), 0, 1, b * step, in.get(), 1, 1, b * step, true));
    }
    for (int32_t n = 0; n < frames; ++n) {
        ASSERT_NEAR(out->readBuffer(0)[2 * n], direct(x0, r0, n) + direct(x1, r3, n), 1e-11) << n;
        ASSERT_NEAR(out->readBuffer(1)[2 * n], direct(x0, r2, n) + direct(x1, r1, n), 1e-11) << n;
    }
}

TEST(FirFilters, AccumulatingFiltersSumIntoTheSameOutput)
{
    expectCrossCoupledSum(newPlain(), newPlain(), 64);
    expectCrossCoupledSum(newGeneralised(), newGeneralised(), 16);
}

// Unit impulses scaled by a gain: the output is the input times the gain.
struct GainResponses {
    explicit GainResponses(int32_t length)
    {
        for (double gain : {1.0, 3.0}) {
            std::vector<double> r(length, 0.0);
            r[0] = gain;
            sets.push_back(responseBuffer({r, r}, 0));
        }
    }
    std::vector<Held<MdlInterleavedBuffer>> sets;
};

TEST(FirHandOver, PlainFilterSwitchesAtTheNextBlock)
{
    const int32_t block = 32;
    GainResponses gains(block);
    Held<MdlTwoChannelFIR_Filter> filter = newPlain();
    ASSERT_TRUE(filter->initialise(block, block, gains.sets[0].get(), 0, gains.sets[0].get(), block));
    Held<MdlInterleavedBuffer> in = newBuffer(2, block);
    Held<MdlInterleavedBuffer> out = newBuffer(2, block);
    for (int32_t i = 0; i < 2 * block; ++i)
        in->writeBuffer(0)[i] = 1.0;
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    EXPECT_NEAR(out->readBuffer(0)[2 * 5], 1.0, 1e-12);
    ASSERT_TRUE(filter->impulseResponse(block, gains.sets[1].get(), 0, gains.sets[1].get(), block));
    ASSERT_TRUE(filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
    for (int32_t i = 0; i < block; ++i)
        ASSERT_NEAR(out->readBuffer(1)[2 * i], 3.0, 1e-12) << i;
}

TEST(FirHandOver, GeneralisedFilterFadesOverOneBlock)
{
    const int32_t p = 64;
    GainResponses gains(3 * p);
    Held<MdlGeneralisedTwoChannelFIR_Filter> filter = newGeneralised();
    ASSERT_TRUE(filter->initialise(p, 3 * p, gains.sets[0].get(), 0, gains.sets[0].get(), 3 * p));
    Held<MdlInterleavedBuffer> in = newBuffer(2, p);
    Held<MdlInterleavedBuffer> out = newBuffer(2, p);
    for (int32_t i = 0; i < 2 * p; ++i)
        in->writeBuffer(0)[i] = 1.0;
    auto block = [&] { return filter->process(out.get(), 0, 1, 0, in.get(), 0, 1, 0, false); };
    ASSERT_TRUE(block());

    // From gain 1 to gain 3 with the raised-cosine fade, then gain 3.
    ASSERT_TRUE(filter->impulseResponse(3 * p, gains.sets[1].get(), 0, gains.sets[1].get(), 3 * p));
    ASSERT_TRUE(block());
    for (int32_t i = 0; i < p; ++i) {
        const double w = (std::cos(i * M_PI / p) + 1.0) / 2.0;
        ASSERT_NEAR(out->readBuffer(0)[2 * i], w * 1.0 + (1.0 - w) * 3.0, 1e-9) << i;
    }
    ASSERT_TRUE(block());
    for (int32_t i = 0; i < p; ++i)
        ASSERT_NEAR(out->readBuffer(1)[2 * i], 3.0, 1e-12) << i;

    // Initialising again with the same block and response lengths hands the
    // responses over the same way, keeping the history.
    ASSERT_TRUE(filter->initialise(p, 3 * p, gains.sets[0].get(), 0, gains.sets[0].get(), 3 * p));
    ASSERT_TRUE(block());
    EXPECT_NEAR(out->readBuffer(0)[0], 3.0, 1e-12);
    EXPECT_NEAR(out->readBuffer(0)[2 * (p / 2)], 2.0, 1e-9);
    ASSERT_TRUE(block());
    EXPECT_NEAR(out->readBuffer(0)[2 * (p - 1)], 1.0, 1e-12);

    // After a reset the filter starts afresh: responses handed over then are
    // taken at the next block without fading, as a new filter's are.
    filter->reset();
    ASSERT_TRUE(filter->impulseResponse(3 * p, gains.sets[1].get(), 0, gains.sets[1].get(), 3 * p));
    ASSERT_TRUE(block());
    for (int32_t i = 0; i < p; ++i)
        ASSERT_NEAR(out->readBuffer(0)[2 * i], 3.0, 1e-12) << i;
}

// Initialising again with the caller's same block and response lengths keeps
// the history, whatever P the block length rounds up to: after the block
// that fades the responses over, the output goes on as that of a filter
// initialised once (a filter made afresh would start from silence).
TEST(FirHandOver, InitialisingAgainWithTheSameLengthsKeepsTheHistory)
{
    const int32_t m = 300;
    Held<MdlInterleavedBuffer> responses = responseBuffer({randomSamples(m, 20), randomSamples(m, 21)}, 0);
    for (const int32_t block : {64, 100}) {
        SCOPED_TRACE(block);
        Held<MdlGeneralisedTwoChannelFIR_Filter> again = newGeneralised();
        Held<MdlGeneralisedTwoChannelFIR_Filter> once = newGeneralised();
        for (MdlGeneralisedTwoChannelFIR_Filter* f : {again.get(), once.get()})
            ASSERT_TRUE(f->initialise(block, m, responses.get(), 0, responses.get(), m));
        const int32_t p = again->processSize();
        Held<MdlInterleavedBuffer> in = newBuffer(2, p);
        Held<MdlInterleavedBuffer> outAgain = newBuffer(2, p);
        Held<MdlInterleavedBuffer> outOnce = newBuffer(2, p);
        const std::vector<double> x = randomSamples(2 * p * 8, 22);
        for (int32_t b = 0; b < 8; ++b) {
            std::copy_n(x.begin() + 2 * p * b, 2 * p, in->writeBuffer(0));
            if (b == 4) {
                ASSERT_TRUE(again->initialise(block, m, responses.get(), 0, responses.get(), m));
            }
            ASSERT_TRUE(again->process(outAgain.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
            ASSERT_TRUE(once->process(outOnce.get(), 0, 1, 0, in.get(), 0, 1, 0, false));
            if (b == 4)
                continue;
            for (int32_t i = 0; i < 2 * p; ++i)
                ASSERT_NEAR(outAgain->readBuffer(0)[i], outOnce->readBuffer(0)[i], 1e-9) << b << " " << i;
        }
    }
}

// Full-scale material: a response whose absolute values sum to 1 keeps the
// output of inputs within [-1, 1] inside [-1, 1].
std::vector<double> fullScaleResponse(int32_t length, unsigned seed)
{
    std::vector<double> h = randomSamples(length, seed);
    double sum = 0.0;
    for (double v : h)
        sum += std::fabs(v);
    for (double& v : h)
        v /= sum;
    return h;
}

// The part of the convolution at frame n (in block b of p frames) that a
// partitioned filter's new responses give in the block they fade in: only
// input block j with partition k where j + k = b, without the tail the
// blocks before it would have left.
double directWithoutTail(const std::vector<double>& x, const std::vector<double>& h, int32_t n, int32_t p)
{
    double sum = 0.0;
    for (int32_t t = 0; t < static_cast<int32_t>(h.size()) && t <= n; ++t)
        if ((n - t) / p + t / p == n / p)
            sum += h[t] * x[n - t];
    return sum;
}

// A long run at full scale with a change of both responses: every block
// before the change is the direct convolution with the old responses, the
// change block fades from it to the new responses' own part with the
// raised cosine, and every later block is the direct convolution with the
// new responses, all within 1e-12 of full scale. Response lengths that are
// and are not multiples of the block, and one shorter than the block.
TEST(GeneralisedFirFilter, EqualsDirectConvolutionAcrossAFadeAtFullScale)
{
    const int32_t p = 64;
    const int32_t changeBlock = 9;
    const int32_t blocks = 16;
    const int32_t frames = blocks * p;
    const std::vector<double> xa = randomSamples(frames, 30);
    const std::vector<double> xb = randomSamples(frames, 31);
    for (int32_t length : {4 * p, 3 * p + 17, p - 5}) {
        SCOPED_TRACE("response " + std::to_string(length));
        const std::vector<std::vector<double>> h = {fullScaleResponse(length, 32), fullScaleResponse(length, 33),
                                                    fullScaleResponse(length, 34), fullScaleResponse(length, 35)};
        Held<MdlInterleavedBuffer> responses = responseBuffer(h, 0);
        Held<MdlGeneralisedTwoChannelFIR_Filter> filter = newGeneralised();
        ASSERT_TRUE(filter->initialise(p, length, responses.get(), 0, responses.get(), length));
        Held<MdlInterleavedBuffer> in = newBuffer(2, frames);
        Held<MdlInterleavedBuffer> out = newBuffer(2, frames);
        for (int32_t i = 0; i < frames; ++i) {
            in->writeBuffer(0)[2 * i] = xa[i];
            in->writeBuffer(1)[2 * i] = xb[i];
        }
        for (int32_t b = 0; b < blocks; ++b) {
            if (b == changeBlock) {
                ASSERT_TRUE(
                    filter->impulseResponse(length, responses.get(), 2 * length, responses.get(), 3 * length));
            }
            ASSERT_TRUE(filter->process(out.get(), 0, 1, b * p, in.get(), 0, 1, b * p, false));
        }
        auto expected = [&](const std::vector<double>& x, int32_t oldSet, int32_t n) {
            const int32_t b = n / p;
            if (b < changeBlock)
                return direct(x, h[oldSet], n);
            if (b > changeBlock)
                return direct(x, h[oldSet + 2], n);
            // The module's fade window, pi as it takes it.
            const double w = (std::cos((n % p) * 3.14159265359 / p) + 1.0) / 2.0;
            return w * direct(x, h[oldSet], n) + (1.0 - w) * directWithoutTail(x, h[oldSet + 2], n, p);
        };
        for (int32_t n = 0; n < frames; ++n) {
            ASSERT_NEAR(out->readBuffer(0)[2 * n], expected(xa, 0, n), 1e-12) << "channel A, frame " << n;
            ASSERT_NEAR(out->readBuffer(1)[2 * n], expected(xb, 1, n), 1e-12) << "channel B, frame " << n;
        }
    }
}

// The four-response filter does in one pass what two two-channel filters
// summed into the same output do (each reading one input on both sides),
// fades included: over full-scale material with 8192-tap responses and a
// change of all four, the two agree within 1e-10 of full scale (rounding).
TEST(CrossCoupledFirFilter, EqualsTheSumOfTwoTwoChannelFiltersAcrossAFade)
{
    constexpr double Bound = 1e-10;
    const int32_t p = 512;
    const int32_t length = 8192;
    const int32_t changeBlock = 21;
    const int32_t blocks = 40;
    const int32_t frames = blocks * p;
    // Old set 0..3, new set 4..7: A to A, B to A, A to B, B to B.
    std::vector<std::vector<double>> h;
    for (unsigned seed = 40; seed < 48; ++seed)
        h.push_back(fullScaleResponse(length, seed));
    Held<MdlInterleavedBuffer> responses = responseBuffer(h, 0);
    const MdlInterleavedBuffer* r = responses.get();
    auto at = [&](int32_t index) { return index * length; };
    Held<MdlCrossCoupledFIR_Filter> cross = newCrossCoupled();
    Held<MdlGeneralisedTwoChannelFIR_Filter> fromA = newGeneralised();
    Held<MdlGeneralisedTwoChannelFIR_Filter> fromB = newGeneralised();
    ASSERT_TRUE(cross->initialise(p, length, r, at(0), r, at(1), r, at(2), r, at(3)));
    ASSERT_TRUE(fromA->initialise(p, length, r, at(0), r, at(2)));
    ASSERT_TRUE(fromB->initialise(p, length, r, at(1), r, at(3)));

    const std::vector<double> xa = randomSamples(frames, 48);
    const std::vector<double> xb = randomSamples(frames, 49);
    Held<MdlInterleavedBuffer> in = newBuffer(2, frames);
    Held<MdlInterleavedBuffer> out = newBuffer(2, frames);
    Held<MdlInterleavedBuffer> pair = newBuffer(2, frames);
    for (int32_t i = 0; i < frames; ++i) {
        in->writeBuffer(0)[2 * i] = xa[i];
        in->writeBuffer(1)[2 * i] = xb[i];
    }
    for (int32_t b = 0; b < blocks; ++b) {
        if (b == changeBlock) {
            ASSERT_TRUE(cross->impulseResponse(length, r, at(4), r, at(5), r, at(6), r, at(7)));
            ASSERT_TRUE(fromA->impulseResponse(length, r, at(4), r, at(6)));
            ASSERT_TRUE(fromB->impulseResponse(length, r, at(5), r, at(7)));
        }
        ASSERT_TRUE(cross->process(out.get(), 0, 1, b * p, in.get(), 0, 1, b * p, false));
        ASSERT_TRUE(fromA->process(pair.get(), 0, 1, b * p, in.get(), 0, 0, b * p, false));
        ASSERT_TRUE(fromB->process(pair.get(), 0, 1, b * p, in.get(), 1, 1, b * p, true));
    }
    double largest = 0.0;
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t n = 0; n < frames; ++n)
            largest = std::max(largest, std::fabs(out->readBuffer(c)[2 * n] - pair->readBuffer(c)[2 * n]));
    EXPECT_LT(largest, Bound);
    // Spot checks against the direct form away from the fade.
    for (int32_t n : {0, 5 * p - 1, 10 * p + 7, (changeBlock + 1) * p + 3, frames - 1}) {
        const int32_t set = n < changeBlock * p ? 0 : 4;
        EXPECT_NEAR(out->readBuffer(0)[2 * n], direct(xa, h[set], n) + direct(xb, h[set + 1], n), 1e-12) << n;
        EXPECT_NEAR(out->readBuffer(1)[2 * n], direct(xa, h[set + 2], n) + direct(xb, h[set + 3], n), 1e-12) << n;
    }
}

// One thread processes while another hands over alternating responses as
// fast as it can: set A = delta[0] + 2 delta[d], set B = 2 delta[0] + delta[d].
// For a positive input x, old, new or faded output y[n] = a x[n] + b x[n - d]
// has (a, b) between (1, 2) and (2, 1), so it lies between
// x[n] + x[n - d] + min(x[n], x[n - d]) and the same with max; a response
// torn between the sets gives (1, 1) or (2, 2), outside that range. The
// input repeats, so processing goes on until both sets have been heard
// after several hand-overs. checkedFrom skips the first frames of each block,
// whose second tap a plain filter still takes from the previous block's set.
template <class Filter>
void expectOnlyOldNewOrFadedOutput(Filter& filter, int32_t block, int32_t length, int32_t delay,
                                   int32_t checkedFrom)
{
    std::vector<Held<MdlInterleavedBuffer>> sets;
    for (double first : {1.0, 2.0}) {
        std::vector<double> r(length, 0.0);
        r[0] = first;
        r[delay] = 3.0 - first;
        sets.push_back(responseBuffer({r, r}, 0));
    }
    ASSERT_TRUE(filter.initialise(block, length, sets[0].get(), 0, sets[0].get(), length));
    const int32_t step = filter.processSize();
    const int32_t blocks = 64;
    const int32_t frames = blocks * step;
    const std::vector<double> x = randomSamples(frames, 30, 0.5, 1.0);
    Held<MdlInterleavedBuffer> in = newBuffer(2, frames);
    Held<MdlInterleavedBuffer> out = newBuffer(2, frames);
    for (int32_t i = 0; i < frames; ++i) {
        in->writeBuffer(0)[2 * i] = x[i];
        in->writeBuffer(1)[2 * i] = x[i];
    }

    std::atomic<bool> running{true};
    std::atomic<int> handed{0};
    std::thread updater([&] {
        for (int i = 0; running.load(); ++i) {
            if (filter.impulseResponse(length, sets[i % 2].get(), 0, sets[i % 2].get(), length))
                handed.fetch_add(1);
            std::this_thread::yield();
        }
    });
    int64_t heardA = 0;
    int64_t heardB = 0;
    bool torn = false;
    // Runs until enough hand-overs were made and both sets heard, however
    // seldom a loaded machine lets the updater run; bounded by a generous
    // deadline, so a filter that never takes new responses fails rather
    // than hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int64_t total = 0; !torn && std::chrono::steady_clock::now() < deadline; ++total) {
        if (total >= 10000 && handed.load() >= 100 && heardA > 0 && heardB > 0)
            break;
        const int32_t b = static_cast<int32_t>(total % blocks);
        if (!filter.process(out.get(), 0, 1, b * step, in.get(), 0, 1, b * step, false)) {
            ADD_FAILURE() << "process failed at block " << total;
            break;
        }
        for (int32_t i = checkedFrom; i < step && !torn; ++i) {
            const int64_t stream = total * step + i;
            if (stream < delay)
                continue;
            const int32_t n = b * step + i;
            const double now = x[n];
            const double then = x[(n - delay + frames) % frames];
            for (int channel = 0; channel < 2; ++channel) {
                const double y = out->readBuffer(channel)[2 * n];
                if (y < now + then + std::min(now, then) - 1e-9 || y > now + then + std::max(now, then) + 1e-9) {
                    ADD_FAILURE() << "output " << y << " outside the sets' range at stream frame " << stream;
                    torn = true;
                }
                heardA += std::abs(y - (now + 2 * then)) < 1e-9;
                heardB += std::abs(y - (2 * now + then)) < 1e-9;
            }
        }
    }
    running.store(false);
    updater.join();
    EXPECT_GE(handed.load(), 100);
    EXPECT_GT(heardA, 0);
    EXPECT_GT(heardB, 0);
}

TEST(FirHandOver, ResponsesHandedOverDuringProcessingNeverTear)
{
    Held<MdlTwoChannelFIR_Filter> plain = newPlain();
    expectOnlyOldNewOrFadedOutput(*plain, 256, 256, 100, 100);
    Held<MdlGeneralisedTwoChannelFIR_Filter> general = newGeneralised();
    // Four partitions; the second tap falls in the third, at its start.
    expectOnlyOldNewOrFadedOutput(*general, 128, 512, 256, 0);
}

} // namespace
