// The driver ring: its shape, the notification ticks, the hand-over of
// buffers between the producer and a consumer that runs the I/O cycles the
// way a device thread does, and draining at the end of the data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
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

TEST(DriverRing, HoldsTheBlocksOfOneCycleAndOneMoreWithOnlyTheFirstBlockQueued)
{
    struct Case {
        int deviceFrames, framesPerBuffer, minimum, count;
    };
    for (Case c : {Case{512, 2048, 2, 2}, Case{512, 1024, 2, 2}, Case{512, 512, 2, 2}, Case{384, 512, 2, 2},
                   Case{512, 256, 2, 3}, Case{4096, 1024, 2, 5}, Case{600, 512, 2, 3}, Case{0, 512, 0, 2},
                   Case{512, 512, 4, 4}}) {
        Driver driver = makeDriver(c.deviceFrames);
        double first = 0.5;
        ASSERT_TRUE(driver->createBuffers(c.framesPerBuffer, c.minimum, fillWithFirstBlock, &first));
        EXPECT_EQ(driver->bufferCount(), c.count) << c.deviceFrames << "/" << c.framesPerBuffer;
        EXPECT_EQ(driver->filledBuffers(), 1) << "only the block the callback made";
        EXPECT_EQ(driver->framesPerBuffer(), c.framesPerBuffer);
        // Every other slot is the producer's at once.
        for (int slot = 1; slot < c.count; ++slot)
            EXPECT_NE(driver->getBuffer(0, nullptr), nullptr) << slot;
        EXPECT_EQ(driver->getBuffer(0, nullptr), nullptr);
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
    ASSERT_TRUE(driver->createBuffers(512, 2, nullptr, nullptr));
    driver->initNotificationDecimation(44100, 1024); // period 1
    bool tick = true;
    MdlInterleavedBuffer* free = driver->getBuffer(0, &tick);
    ASSERT_NE(free, nullptr) << "the slot beside the first block is free at once";
    EXPECT_FALSE(tick);
    driver->releaseBuffer(free);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(driver->getBuffer(0, &tick), nullptr) << "both blocks wait for the device";
    ASSERT_EQ(driver->cycle(512), 512);
    MdlInterleavedBuffer* buffer = driver->getBuffer(0, &tick);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(tick) << "time-outs did not advance the counter";
    driver->releaseBuffer(buffer);
    ASSERT_EQ(driver->cycle(512), 512);
    ASSERT_NE(driver->getBuffer(0, &tick), nullptr);
    EXPECT_FALSE(tick);
}

TEST(DriverRing, PlaysTheFirstBlockThenTheProducersBlocksInOrder)
{
    // Cycles of 384 frames run across the 512-frame buffers' boundaries.
    Driver driver = makeDriver(384);
    double first = 1000.0;
    ASSERT_TRUE(driver->createBuffers(512, 2, fillWithFirstBlock, &first));
    int produced = 0;
    for (int turn = 0; turn < 40; ++turn) {
        while (MdlInterleavedBuffer* buffer = driver->getBuffer(0, nullptr)) {
            fill(buffer, ++produced);
            driver->releaseBuffer(buffer);
        }
        driver->cycle(384);
    }
    std::vector<double> played = blocks(driver->played, 512);
    ASSERT_GE(played.size(), 8u);
    std::vector<double> expected{1000.0};
    for (int block = 1; expected.size() < played.size(); ++block)
        expected.push_back(block);
    EXPECT_EQ(played, expected);
    // Every frame of a block is that block's value, across cycle boundaries.
    for (std::size_t frame = 0; frame < driver->played.size(); ++frame)
        ASSERT_EQ(driver->played[frame], played[frame / 512]) << frame;
}

// The device and a producer on one clock counted in frames: the device runs
// a cycle every deviceFrames; the producer makes a block as soon as a slot
// is free (a release at the instant of a cycle comes after it), except one
// block that takes a whole block's time to make. Whenever a cycle's worth of
// made blocks waits, the cycle plays it whole; where the device period
// divides the block, the late block costs no cycle at all; and where the
// period is no longer than a block, each block is first played at most one
// block and one cycle after it was made.
TEST(DriverRing, ALateBlockCostsNoCycleWhileABlockWaitsAndEachBlockIsHeardWithinABlockAndACycle)
{
    struct Case {
        int deviceFrames, framesPerBuffer;
        bool lateCostsNothing, heardWithinABlockAndACycle;
    };
    constexpr int Blocks = 24;
    constexpr int LateBlock = 7;
    for (Case c : {Case{512, 2048, true, true}, Case{512, 512, true, true}, Case{256, 1024, true, true},
                   Case{384, 512, false, true}, Case{1024, 512, false, false}}) {
        const int D = c.deviceFrames;
        const int B = c.framesPerBuffer;
        SCOPED_TRACE(std::to_string(D) + " frames a cycle, " + std::to_string(B) + " a block");
        Driver driver = makeDriver(D);
        double first = 1.0;
        ASSERT_TRUE(driver->createBuffers(B, 2, fillWithFirstBlock, &first));
        // Block values count from 1; the first is made before the start.
        std::vector<int64_t> made(Blocks + 1, -1);
        std::vector<int64_t> heard(Blocks + 1, -1);
        made[1] = 0;
        int next = 2;
        int64_t producerClock = 0;
        int64_t readyAt = 0;
        MdlInterleavedBuffer* inHand = nullptr;
        int64_t madeFrames = B;
        int64_t playedFrames = 0;
        for (int cycle = 0; playedFrames < int64_t(Blocks) * B; ++cycle) {
            ASSERT_LT(cycle, 10000) << "the device stopped playing";
            const int64_t now = int64_t(cycle) * D;
            const int64_t waiting = madeFrames - playedFrames;
            const std::size_t before = driver->played.size();
            const int copied = driver->cycle(D);
            for (std::size_t frame = before; frame < driver->played.size(); ++frame)
                if (frame % std::size_t(B) == 0)
                    heard[std::size_t(driver->played[frame])] = now;
            if (waiting >= D) {
                EXPECT_EQ(copied, D) << "cycle " << cycle << " with " << waiting << " frames made";
            }
            if (c.lateCostsNothing && playedFrames + D <= int64_t(Blocks) * B) {
                EXPECT_EQ(copied, D) << "cycle " << cycle;
            }
            playedFrames += copied;
            producerClock = std::max(producerClock, now);
            while (next <= Blocks) {
                if (!inHand) {
                    inHand = driver->getBuffer(0, nullptr);
                    if (!inHand)
                        break;
                    fill(inHand, next);
                    readyAt = producerClock + (next == LateBlock ? B : 0);
                }
                if (readyAt >= now + D)
                    break;
                producerClock = readyAt;
                driver->releaseBuffer(inHand);
                inHand = nullptr;
                made[std::size_t(next++)] = readyAt;
                madeFrames += B;
            }
        }
        std::vector<double> expected;
        for (int block = 1; block <= Blocks; ++block)
            expected.push_back(block);
        EXPECT_EQ(blocks(driver->played, B), expected) << "the made blocks, nothing before or between";
        if (c.heardWithinABlockAndACycle) {
            for (int block = 1; block <= Blocks; ++block)
                EXPECT_LE(heard[std::size_t(block)] - made[std::size_t(block)], int64_t(B) + D) << "block " << block;
        }
    }
}

TEST(DriverRing, ACycleCopiesOnlyQueuedBuffers)
{
    Driver driver = makeDriver(512);
    ASSERT_TRUE(driver->createBuffers(256, 2, nullptr, nullptr)); // 3 buffers, the first queued
    // One block queued: the cycle stops after it, and so before the slots
    // the producer may be writing.
    EXPECT_EQ(driver->cycle(512), 256);
    EXPECT_EQ(driver->filledBuffers(), 0);
    // Nothing queued: the cycle copies and signals nothing.
    EXPECT_EQ(driver->cycle(512), 0);
    for (int buffer = 0; buffer < 3; ++buffer) {
        MdlInterleavedBuffer* free = driver->getBuffer(0, nullptr);
        ASSERT_NE(free, nullptr) << buffer;
        driver->releaseBuffer(free);
    }
    EXPECT_EQ(driver->getBuffer(0, nullptr), nullptr) << "three slots, three handed out";
    EXPECT_EQ(driver->filledBuffers(), 3);
    EXPECT_EQ(driver->cycle(512), 512);
    EXPECT_EQ(driver->cycle(512), 256);
    EXPECT_EQ(driver->filledBuffers(), 0);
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
