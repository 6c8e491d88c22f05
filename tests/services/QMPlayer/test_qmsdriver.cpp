// The driver ring: its shape, the notification ticks, the hand-over of
// buffers between the producer and a consumer that runs the I/O cycles the
// way a device thread does, and draining at the end of the data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qmafixtures.h"
#include "qmsdriver.h"

namespace {

// A driver with no device: the test plays the device's part through
// cycle(), which records channel 0 of every frame copied.
class RingDriver : public QMsGenericOutputDriver {
public:
    explicit RingDriver(int deviceFrames) { deviceFrames_ = deviceFrames; }

    void appendErrorDescription(string_ext<char>&) const override {}
    bool supportsChannelSelection() const override { return false; }
    bool supportsConfiguration() const override { return false; }
    void configure() override {}
    int leftChannelNumber() const override { return 0; }
    int rightChannelNumber() const override { return 1; }
    int leftStreamNumber() const override { return 0; }
    int rightStreamNumber() const override { return 0; }
    bool channelNumbers(int, int, int, int) override { return true; }
    bool open(const char*) override { return true; }
    bool close() override { return true; }
    void enumerateChannels(void (*)(const char*, int, int, void*), void*) const override {}
    void enumerateDrivers(void (*)(const char*, void*), void*) const override {}
    bool beginPlay(const WAVEFORMATEX&, int, QMsBufferInitCallback, void*) override { return false; }
    bool endPlay() override { return false; }

    // One I/O cycle of `frames` frames; answers the frames copied.
    int cycle(int frames)
    {
        int copied = 0;
        consumeCycle(frames, [&](const MdlInterleavedBuffer* buffer, int first, int n, int at) {
            EXPECT_EQ(at, copied);
            for (int i = 0; i < n; ++i)
                played.push_back(buffer->readBuffer(0)[(first + i) * buffer->alignment()]);
            copied += n;
        });
        return copied;
    }

    std::vector<double> played;
};

struct Released {
    void operator()(RingDriver* driver) const { driver->removeReference(); }
};
using Driver = std::unique_ptr<RingDriver, Released>;

Driver makeDriver(int deviceFrames)
{
    EXPECT_TRUE(qmafixture::loadModule());
    return Driver(new RingDriver(deviceFrames));
}

void fill(MdlInterleavedBuffer* buffer, double value)
{
    for (int frame = 0; frame < buffer->size(); ++frame) {
        buffer->writeBuffer(0)[frame * buffer->alignment()] = value;
        buffer->writeBuffer(1)[frame * buffer->alignment()] = -value;
    }
}

void fillWithFirstBlock(MdlInterleavedBuffer* buffer, void* value)
{
    fill(buffer, *static_cast<double*>(value));
}

// The value of each played block, one entry per framesPerBuffer frames.
std::vector<double> blocks(const std::vector<double>& played, int framesPerBuffer)
{
    std::vector<double> values;
    for (std::size_t frame = 0; frame < played.size(); frame += std::size_t(framesPerBuffer))
        values.push_back(played[frame]);
    return values;
}

TEST(DriverRing, CoversTwoDeviceCyclesWithAtLeastTheMinimumCount)
{
    struct Case {
        int deviceFrames, framesPerBuffer, minimum, count;
    };
    for (Case c : {Case{512, 1024, 3, 3}, Case{4096, 1024, 3, 9}, Case{512, 256, 3, 5}, Case{0, 512, 3, 3},
                   Case{512, 512, 4, 4}}) {
        Driver driver = makeDriver(c.deviceFrames);
        double first = 0.5;
        ASSERT_TRUE(driver->createBuffers(c.framesPerBuffer, c.minimum, fillWithFirstBlock, &first));
        EXPECT_EQ(driver->bufferCount(), c.count) << c.deviceFrames << "/" << c.framesPerBuffer;
        EXPECT_EQ(driver->filledBuffers(), c.count - 1);
        EXPECT_EQ(driver->framesPerBuffer(), c.framesPerBuffer);
    }
}

TEST(DriverRing, RefusesFrameCountsBelowOneAndLeavesNoRing)
{
    Driver driver = makeDriver(512);
    ASSERT_TRUE(driver->createBuffers(1024, 3, nullptr, nullptr));
    for (int frames : {0, -1024}) {
        EXPECT_FALSE(driver->createBuffers(frames, 3, nullptr, nullptr));
        EXPECT_EQ(driver->bufferCount(), 0);
        EXPECT_EQ(driver->getBuffer(0, nullptr), nullptr);
        EXPECT_FALSE(driver->destroyBuffers());
    }
}

TEST(DriverRing, TicksEveryPeriodPlusOneBuffers)
{
    struct Case {
        double rate;
        int frames, period;
    };
    for (Case c : {Case{44100, 1024, 1}, Case{44100, 2048, 0}, Case{48000, 256, 8}, Case{8000, 1024, 0},
                   Case{44100, 0, 0}}) {
        Driver driver = makeDriver(512);
        driver->initNotificationDecimation(c.rate, c.frames);
        EXPECT_EQ(driver->notificationPeriod(), c.period) << c.rate << "/" << c.frames;
        // The first tick at the (period + 1)-th buffer, then every period + 1.
        for (int buffer = 1; buffer <= 3 * (c.period + 1); ++buffer) {
            bool tick = false;
            driver->processNotify(&tick);
            EXPECT_EQ(tick, buffer % (c.period + 1) == 0) << buffer;
        }
    }
}

TEST(DriverRing, TheProducerWaitsForTheDeviceAndTimeOutsLeaveTheTicks)
{
    Driver driver = makeDriver(512);
    ASSERT_TRUE(driver->createBuffers(512, 3, nullptr, nullptr));
    driver->initNotificationDecimation(44100, 1024); // period 1
    bool tick = true;
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(driver->getBuffer(0, &tick), nullptr) << "no buffer is finished before the first cycle";
    ASSERT_EQ(driver->cycle(512), 512);
    MdlInterleavedBuffer* buffer = driver->getBuffer(0, &tick);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(tick) << "time-outs did not advance the counter";
    driver->releaseBuffer(buffer);
    ASSERT_EQ(driver->cycle(512), 512);
    ASSERT_NE(driver->getBuffer(0, &tick), nullptr);
    EXPECT_TRUE(tick);
}

TEST(DriverRing, PlaysTheSilentLeadThenTheFirstBlockThenTheProducersBlocksInOrder)
{
    // Cycles of 384 frames run across the 512-frame buffers' boundaries.
    Driver driver = makeDriver(384);
    double first = 1000.0;
    ASSERT_TRUE(driver->createBuffers(512, 3, fillWithFirstBlock, &first));
    int produced = 0;
    for (int turn = 0; turn < 40; ++turn) {
        driver->cycle(384);
        while (MdlInterleavedBuffer* buffer = driver->getBuffer(0, nullptr)) {
            fill(buffer, ++produced);
            driver->releaseBuffer(buffer);
        }
    }
    std::vector<double> played = blocks(driver->played, 512);
    ASSERT_GE(played.size(), 8u);
    std::vector<double> expected{0.0, 0.0, 1000.0};
    for (int block = 1; expected.size() < played.size(); ++block)
        expected.push_back(block);
    EXPECT_EQ(played, expected);
    // Every frame of a block is that block's value, across cycle boundaries.
    for (std::size_t frame = 0; frame < driver->played.size(); ++frame)
        ASSERT_EQ(driver->played[frame], played[frame / 512]) << frame;
}

TEST(DriverRing, ACycleCopiesOnlyQueuedBuffers)
{
    Driver driver = makeDriver(512);
    ASSERT_TRUE(driver->createBuffers(256, 3, nullptr, nullptr)); // 5 buffers, 4 queued
    EXPECT_EQ(driver->cycle(512), 512);
    EXPECT_EQ(driver->cycle(512), 512);
    EXPECT_EQ(driver->filledBuffers(), 0);
    // Nothing queued: the cycle copies and signals nothing.
    EXPECT_EQ(driver->cycle(512), 0);
    for (int buffer = 0; buffer < 4; ++buffer) {
        MdlInterleavedBuffer* free = driver->getBuffer(0, nullptr);
        ASSERT_NE(free, nullptr) << buffer;
        driver->releaseBuffer(free);
    }
    EXPECT_EQ(driver->getBuffer(0, nullptr), nullptr) << "four buffers finished, four handed back";
    // A cycle goes on into the next buffer only while the count says one is
    // queued, just as a cycle starts only then: with one counted, a
    // two-buffer cycle stops after it.
    ASSERT_EQ(driver->cycle(512), 512);
    ASSERT_EQ(driver->cycle(512), 512);
    ASSERT_EQ(driver->filledBuffers(), 0);
    MdlInterleavedBuffer* one = driver->getBuffer(0, nullptr);
    driver->releaseBuffer(one);
    EXPECT_EQ(driver->cycle(512), 256);
}

TEST(DriverRing, DrainingPlaysEveryReleasedBlock)
{
    Driver driver = makeDriver(512);
    EXPECT_FALSE(driver->drainBuffers(0)) << "no ring";
    ASSERT_TRUE(driver->createBuffers(1024, 3, nullptr, nullptr));
    std::atomic<bool> stop{false};
    std::vector<double> played;
    played.reserve(1 << 16);
    // The device: a cycle every millisecond.
    std::thread device([&] {
        while (!stop.load()) {
            driver->cycle(512);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int block = 1; block <= 5; ++block) {
        MdlInterleavedBuffer* buffer = driver->getBuffer(20000, nullptr);
        ASSERT_NE(buffer, nullptr);
        fill(buffer, block);
        driver->releaseBuffer(buffer);
    }
    ASSERT_TRUE(driver->drainBuffers(20000));
    stop = true;
    device.join();
    std::vector<double> heard = blocks(driver->played, 1024);
    std::vector<double> blocksHeard;
    for (double value : heard)
        if (value != 0.0)
            blocksHeard.push_back(value);
    EXPECT_EQ(blocksHeard, (std::vector<double>{1, 2, 3, 4, 5}));

    // A stopped device cannot drain.
    EXPECT_FALSE(driver->drainBuffers(20));
}

} // namespace
