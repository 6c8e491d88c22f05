// The interleaved buffer as a host sees it: created through the staged module
// by identifier and version, laid out frame after frame with a power-of-two
// channel stride.
#include <gtest/gtest.h>

#include <string>

#include "dsptesthost.h"
#include "mdldsp.h"

namespace {

using dsptest::create;
using dsptest::Held;

Held<MdlInterleavedBuffer> newBuffer()
{
    return create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
}

TEST(InterleavedBuffer, IsCreatedByIdentifierAndVersionAndAnswersItsName)
{
    Held<MdlInterleavedBuffer> buffer = newBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer->className(), "MdlInterleavedBuffer");
    EXPECT_EQ(buffer->classVersion(), 1);
    EXPECT_TRUE(buffer->hasClassNameAndVersion("MdlInterleavedBuffer", 1));
    EXPECT_FALSE(buffer->hasClassNameAndVersion("MdlInterleavedBuffer", 2));
    EXPECT_FALSE(buffer->hasClassNameAndVersion("MdlFourierTransform", 1));
    EXPECT_EQ(create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 2), nullptr);

    // Created empty; a reset without storage does nothing.
    EXPECT_EQ(buffer->size(), 0);
    EXPECT_EQ(buffer->alignment(), 0);
    EXPECT_EQ(buffer->readBuffer(0), nullptr);
    buffer->reset();

    // An extra reference keeps the object through one release.
    buffer->lock();
    EXPECT_FALSE(buffer->unlock());
}

struct StrideCase {
    int32_t channels;
    int32_t alignment;
    int32_t alignmentOrder;
};

void PrintTo(const StrideCase& c, std::ostream* os)
{
    *os << c.channels << " channels";
}

class InterleavedBufferStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(InterleavedBufferStride, ChannelStrideIsTheNextPowerOfTwo)
{
    const StrideCase c = GetParam();
    Held<MdlInterleavedBuffer> buffer = newBuffer();
    ASSERT_TRUE(buffer->initialise(c.channels, 10));
    EXPECT_EQ(buffer->channels(), c.channels);
    EXPECT_EQ(buffer->size(), 10);
    EXPECT_EQ(buffer->alignment(), c.alignment);
    EXPECT_EQ(buffer->alignmentOrder(), c.alignmentOrder);
}

INSTANTIATE_TEST_SUITE_P(Channels, InterleavedBufferStride,
                         ::testing::Values(StrideCase{0, 1, 0}, StrideCase{1, 1, 0}, StrideCase{2, 2, 1},
                                           StrideCase{3, 4, 2}, StrideCase{4, 4, 2}, StrideCase{5, 8, 3},
                                           StrideCase{8, 8, 3}, StrideCase{9, 16, 4}),
                         [](const ::testing::TestParamInfo<StrideCase>& info) {
                             return "channels" + std::to_string(info.param.channels);
                         });

TEST(InterleavedBuffer, SamplesLieFrameAfterFrameAtTheChannelStride)
{
    Held<MdlInterleavedBuffer> buffer = newBuffer();
    ASSERT_TRUE(buffer->initialise(3, 10));
    const double* start = buffer->readBuffer(0);
    EXPECT_EQ(buffer->readBuffer(2), start + 2);
    EXPECT_EQ(buffer->writeBuffer(2), start + 2);

    // Writing channel 2 of frame 1 through its pointer is seen 4 samples on.
    buffer->reset();
    buffer->writeBuffer(2)[1 * buffer->alignment()] = 7.0;
    EXPECT_EQ(start[6], 7.0);

    // reset clears the stride slots too: all 40 samples.
    for (int i = 0; i < 40; ++i)
        buffer->writeBuffer(0)[i] = 1.0;
    buffer->reset();
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(buffer->readBuffer(0)[i], 0.0) << i;
}

TEST(InterleavedBuffer, InitialiseAgainReplacesTheDimensions)
{
    Held<MdlInterleavedBuffer> buffer = newBuffer();
    ASSERT_TRUE(buffer->initialise(2, 4));
    ASSERT_TRUE(buffer->initialise(5, 1000));
    EXPECT_EQ(buffer->channels(), 5);
    EXPECT_EQ(buffer->size(), 1000);
    EXPECT_EQ(buffer->alignment(), 8);
    buffer->reset();
    buffer->writeBuffer(4)[999 * 8] = 1.0;  // the last sample is storage of its own
    EXPECT_EQ(buffer->readBuffer(0)[999 * 8 + 4], 1.0);
}

TEST(InterleavedBuffer, NegativeCountsAreRefusedAndLeaveItEmpty)
{
    const struct {
        int32_t channels, size;
    } cases[] = {{2, -1}, {-1, 4}, {-8, -8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.size << " frames");
        Held<MdlInterleavedBuffer> buffer = newBuffer();
        ASSERT_TRUE(buffer->initialise(2, 4));
        EXPECT_FALSE(buffer->initialise(c.channels, c.size));
        EXPECT_EQ(buffer->size(), 0);
        EXPECT_EQ(buffer->channels(), 0);
        // An empty buffer hands out no storage, whatever the channel.
        EXPECT_EQ(buffer->readBuffer(0), nullptr);
        EXPECT_EQ(buffer->readBuffer(3), nullptr);
        EXPECT_EQ(buffer->writeBuffer(1), nullptr);
    }
}

} // namespace
