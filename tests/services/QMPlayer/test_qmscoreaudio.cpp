// The drivers over the platform's audio devices, on the null device: device
// and channel lists, opening and closing, playing the ring with the channel
// routes and hearing its last blocks, and starts that fail without leaving
// anything half-open.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qmafixtures.h"
#include "qmaudiorecording.h"
#include "qmrealtime.h"
#include "qmscoreaudio.h"

namespace {

constexpr int BlockFrames = 1024;
// Long enough for any loaded machine; waits end as soon as a buffer is free.
constexpr int PatienceMs = 20000;

template <class T>
using Ref = qmafixture::Ref<T>;

Ref<QMsCoreAudioOutputDriver> makeOutput()
{
    // EXPECT rather than ASSERT, so a failed module load is reported but the driver is still built
    // and returned inside a Ref that owns it.
    EXPECT_TRUE(qmafixture::loadModule());
    return Ref<QMsCoreAudioOutputDriver>(new QMsCoreAudioOutputDriver);
}

std::vector<std::string> drivers(const QMsGenericDriver& driver)
{
    std::vector<std::string> names;
    // A captureless lambda converts to the plain function pointer the driver takes, so the result
    // vector travels through the void* context argument instead of a capture.
    driver.enumerateDrivers(
        [](const char* name, void* list) { static_cast<std::vector<std::string>*>(list)->push_back(name); }, &names);
    return names;
}

using Channel = std::tuple<std::string, int, int>;

std::vector<Channel> channels(const QMsGenericDriver& driver)
{
    std::vector<Channel> list;
    // Same pattern as drivers(): each reported channel becomes a (label, stream, channel) tuple in
    // call order.
    driver.enumerateChannels(
        [](const char* label, int stream, int channel, void* list) {
            static_cast<std::vector<Channel>*>(list)->emplace_back(label, stream, channel);
        },
        &list);
    return list;
}

WAVEFORMATEX playFormat(int rate)
{
    // Stereo 16-bit PCM at the given rate: 2 channels of 2 bytes give a block align of 4 and 4 *
    // rate bytes a second, e.g. 192000 at 48000 Hz; a rate of 0 is the refused request in the
    // failed-start cases.
    return {1, 2, rate, 4 * rate, 4, 16, 28};
}

// Block b's frame i carries 1 + b * BlockFrames + i in ring channel 0 and its
// negation in channel 1, so every sample played is non-zero and unique.
void fillBlock(MdlInterleavedBuffer* buffer, int block)
{
    // Each ring channel is addressed with a stride of alignment(), so frame f sits at f *
    // alignment() in that channel's buffer.
    for (int frame = 0; frame < buffer->size(); ++frame) {
        double value = 1.0 + block * BlockFrames + frame;
        buffer->writeBuffer(0)[frame * buffer->alignment()] = value;
        buffer->writeBuffer(1)[frame * buffer->alignment()] = -value;
    }
}

void fillFirstBlock(MdlInterleavedBuffer* buffer, void*)
{
    // Matches the init-callback shape beginPlay takes, so the block made before the start is block
    // 0 and the producer loops begin at block 1.
    fillBlock(buffer, 0);
}

TEST(CoreAudioDriver, ListsTheNullDeviceAndItsTwoChannels)
{
    Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
    std::vector<std::string> names = drivers(*driver);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "null");
    // A null callback must be tolerated, with nothing to report to.
    driver->enumerateDrivers(nullptr, nullptr);

    EXPECT_TRUE(channels(*driver).empty()) << "no channels while closed";
    ASSERT_TRUE(driver->open("null"));
    // Once open, the null device reports two channels on stream 0 with empty labels.
    EXPECT_EQ(channels(*driver), (std::vector<Channel>{{"", 0, 0}, {"", 0, 1}}));
    EXPECT_STREQ(driver->currentDriver(), "");
}

TEST(CoreAudioDriver, OpensByExactNameOnlyAndClosesOnce)
{
    Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
    // Names are matched exactly and case-sensitively; the cast lets the initializer list deduce
    // const char* despite the nullptr.
    for (const char* name : {"NULL", "nul", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(driver->open(name)) << (name ? name : "(none)");
        EXPECT_FALSE(driver->isOpen());
    }
    // driverID is stable across calls, non-zero for a known name and 0 for nullptr.
    EXPECT_EQ(driver->driverID("null"), driver->driverID("null"));
    EXPECT_NE(driver->driverID("null"), 0u);
    EXPECT_EQ(driver->driverID(nullptr), 0u);
    ASSERT_TRUE(driver->open("null"));
    // Opening while already open succeeds and keeps the current device rather than switching or
    // failing.
    EXPECT_TRUE(driver->open("no such device")) << "an open driver stays with its device";
    EXPECT_TRUE(driver->close());
    // Only the first close reports success; a second one finds nothing open.
    EXPECT_FALSE(driver->close());
    EXPECT_FALSE(driver->isOpen());
}

// The device stream and channel each ring channel (left is 0, right is 1) is sent to, as passed to
// channelNumbers.
struct Route {
    int leftStream, leftChannel, rightStream, rightChannel;
    // The ring channel that device channels 0 and 1 should carry; -1 for
    // none (silence).
    int ringOnLeft, ringOnRight;
};

class PlayRoute : public ::testing::TestWithParam<Route> {};

std::string routeName(const ::testing::TestParamInfo<Route>& info)
{
    static const char* const names[] = {"Straight", "Swapped", "BothOnTheFirstChannel"};
    return names[info.index];
}

TEST_P(PlayRoute, PlaysEveryBlockInOrderOnTheRoutedChannelsUpToTheLast)
{
    const Route route = GetParam();
    qmtest::NullRecording recording;
    Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
    ASSERT_TRUE(driver->open("null"));
    driver->channelNumbers(route.leftStream, route.leftChannel, route.rightStream, route.rightChannel);
    ASSERT_TRUE(driver->beginPlay(playFormat(48000), BlockFrames, fillFirstBlock, nullptr));
    EXPECT_TRUE(driver->isRunning());
    // The device's cycle length is fixed at OsxAudioFramesPerCycle regardless of the 1024-frame
    // blocks.
    EXPECT_EQ(driver->deviceFrames(), int(OsxAudioFramesPerCycle));
    EXPECT_EQ(driver->bufferCount(), 2) << "the block a cycle takes and one more";
    constexpr int Blocks = 8;
    for (int block = 1; block < Blocks; ++block) {
        MdlInterleavedBuffer* buffer = driver->getBuffer(PatienceMs, nullptr);
        ASSERT_NE(buffer, nullptr);
        fillBlock(buffer, block);
        driver->releaseBuffer(buffer);
    }
    // Without draining first, endPlay could stop the device before the last released blocks were
    // heard, and the frame count below would fall short.
    ASSERT_TRUE(driver->drainBuffers(PatienceMs));
    driver->endPlay();
    EXPECT_FALSE(driver->isRunning());
    EXPECT_TRUE(driver->isOpen());
    // endPlay frees the ring but leaves the device open.
    EXPECT_EQ(driver->bufferCount(), 0);

    qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
    ASSERT_TRUE(sound.ok);
    EXPECT_EQ(sound.rate, 48000);
    // Silence before, after and (on a loaded machine) between blocks aside,
    // the device heard every frame once, in order.
    std::vector<float> left, right;
    // Samples are interleaved stereo: frame f is at 2f and 2f + 1; frames silent on both sides are
    // dropped as padding.
    for (std::size_t frame = 0; frame < sound.frames(); ++frame) {
        if (sound.samples[2 * frame] == 0.0f && sound.samples[2 * frame + 1] == 0.0f)
            continue;
        left.push_back(sound.samples[2 * frame]);
        right.push_back(sound.samples[2 * frame + 1]);
    }
    // 8 blocks of 1024 frames: exactly 8192 non-silent frames, or some were lost or repeated.
    ASSERT_EQ(left.size(), std::size_t(Blocks * BlockFrames));
    // -1 means silence, ring 0 carries the value and ring 1 its negation; e.g. on the Swapped
    // route frame 0 (value 1) is -1 on the left.
    auto carried = [](int ring, float value) { return ring < 0 ? 0.0f : ring == 0 ? value : -value; };
    for (int frame = 0; frame < Blocks * BlockFrames; ++frame) {
        // Block b's frame i was written as 1 + b * 1024 + i, so output frame n carries n + 1; all
        // values up to 8192 are exact in float.
        float value = float(frame + 1);
        ASSERT_EQ(left[frame], carried(route.ringOnLeft, value)) << frame;
        ASSERT_EQ(right[frame], carried(route.ringOnRight, value)) << frame;
    }
}

// The third route sends both ring channels to device channel 0: that channel is expected to carry
// ring channel 1 and device channel 1 silence.
INSTANTIATE_TEST_SUITE_P(Routes, PlayRoute,
                         ::testing::Values(Route{0, 0, 0, 1, 0, 1}, Route{0, 1, 0, 0, 1, 0},
                                           Route{0, 0, 0, 0, 1, -1}),
                         routeName);

TEST(CoreAudioDriver, AFailedStartLeavesNothingHalfOpen)
{
    struct Case {
        const char* why;
        bool open;
        int frames;
        Route route;
        int rate;
    };
    const Route fine{0, 0, 0, 1, 0, 1};
    // Each refusal in turn: not open, zero or negative frames, a stream past 0, a channel past 1,
    // negative numbers, and a rate of 0.
    for (Case c : {Case{"closed", false, BlockFrames, fine, 44100},
                   Case{"no frames", true, 0, fine, 44100},
                   Case{"negative frames", true, -1, fine, 44100},
                   Case{"second stream", true, BlockFrames, {1, 0, 0, 1, 0, 1}, 44100},
                   Case{"third channel", true, BlockFrames, {0, 0, 0, 2, 0, 1}, 44100},
                   Case{"negative channel", true, BlockFrames, {0, -1, 0, 1, 0, 1}, 44100},
                   Case{"negative stream", true, BlockFrames, {0, 0, -1, 1, 0, 1}, 44100},
                   Case{"rate refused", true, BlockFrames, fine, 0}}) {
        Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
        if (c.open) {
            ASSERT_TRUE(driver->open("null"));
        }
        driver->channelNumbers(c.route.leftStream, c.route.leftChannel, c.route.rightStream, c.route.rightChannel);
        int initialised = 0;
        EXPECT_FALSE(driver->beginPlay(playFormat(c.rate), c.frames,
                                       [](MdlInterleavedBuffer*, void* count) { ++*static_cast<int*>(count); },
                                       &initialised))
            << c.why;
        EXPECT_FALSE(driver->isRunning()) << c.why;
        EXPECT_EQ(driver->bufferCount(), 0) << c.why;
        // With no ring built, getBuffer with a zero wait returns nothing at once.
        EXPECT_EQ(driver->getBuffer(0, nullptr), nullptr) << c.why;

        // The same driver starts once the request is sound.
        ASSERT_TRUE(driver->open("null"));
        driver->channelNumbers(0, 0, 0, 1);
        ASSERT_TRUE(driver->beginPlay(playFormat(44100), BlockFrames, nullptr, nullptr)) << c.why;
        // A second start while running is refused.
        EXPECT_FALSE(driver->beginPlay(playFormat(44100), BlockFrames, nullptr, nullptr)) << "already running";
        driver->endPlay();
    }
}

TEST(CoreAudioDriver, ClosingOrReleasingARunningDriverStopsTheDevice)
{
    Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
    ASSERT_TRUE(driver->open("null"));
    ASSERT_TRUE(driver->beginPlay(playFormat(44100), BlockFrames, nullptr, nullptr));
    // A buffer stays held by the producer, so close has to stop the device with the ring still in
    // use.
    ASSERT_NE(driver->getBuffer(PatienceMs, nullptr), nullptr);
    EXPECT_TRUE(driver->close());
    EXPECT_FALSE(driver->isRunning());
    EXPECT_EQ(driver->bufferCount(), 0);

    // Released while running: the destructor stops and closes.
    ASSERT_TRUE(driver->open("null"));
    ASSERT_TRUE(driver->beginPlay(playFormat(44100), BlockFrames, nullptr, nullptr));
    ASSERT_NE(driver->getBuffer(PatienceMs, nullptr), nullptr);
    // Dropping the last reference while running must stop and close in the destructor without
    // hanging.
    driver.reset();
}

TEST(CoreAudioDriver, TheInputDriverFindsNoInputOnTheNullDevice)
{
    ASSERT_TRUE(qmafixture::loadModule());
    Ref<QMsCoreAudioInputDriver> driver(new QMsCoreAudioInputDriver);
    EXPECT_TRUE(drivers(*driver).empty());
    ASSERT_TRUE(driver->open("null"));
    EXPECT_TRUE(channels(*driver).empty());
    // The device opens but offers no input channels, so recording cannot start and there is
    // nothing to end.
    EXPECT_FALSE(driver->beginRecord(playFormat(44100), BlockFrames, nullptr, nullptr));
    EXPECT_EQ(driver->bufferCount(), 0);
    EXPECT_FALSE(driver->endRecord());
}

// The thread that starts playback is the one that fills the ring: it is
// scheduled in real time while the device plays, where the system allows it,
// and ordinarily again once playback ends.
TEST(CoreAudioDriver, TheThreadThatFillsTheRingPlaysInRealTimeWhereAllowed)
{
    const bool allowed = qmtest::realtimeAllowed();
    Ref<QMsCoreAudioOutputDriver> driver = makeOutput();
    ASSERT_TRUE(driver->open("null"));
    int whilePlaying = -1;
    int afterwards = -1;
    bool played = false;
    // beginPlay, endPlay and both policy reads run on the same thread, the one whose scheduling is
    // changed.
    std::thread filler([&] {
        played = driver->beginPlay(playFormat(44100), BlockFrames, fillFirstBlock, nullptr);
        whilePlaying = qmtest::schedulingPolicy();
        driver->endPlay();
        afterwards = qmtest::schedulingPolicy();
    });
    filler.join();
    ASSERT_TRUE(played);
    // SCHED_FIFO only where real-time scheduling is permitted, otherwise the ordinary policy.
    EXPECT_EQ(whilePlaying, allowed ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_EQ(afterwards, SCHED_OTHER);
    // Read on the main thread, which never called beginPlay.
    EXPECT_EQ(qmtest::schedulingPolicy(), SCHED_OTHER) << "other threads are left alone";
}

} // namespace
