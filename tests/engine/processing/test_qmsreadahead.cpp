// The player's disk thread: blocks of the file in the order the player asks
// for them (on, around a loop, after a seek), each with the file's frames;
// a block asked for that is not the next one read sends the thread there;
// a loop that changes keeps the blocks read along it; and the work handed
// to the thread runs there until it is done.
#include "qmsreadahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <string>
#include <thread>

#include "cofilelock.h"
#include "qmafixtures.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

constexpr int Block = 1024;
constexpr int Blocks = 20;
// The last block is short.
constexpr int64_t Frames = int64_t(Blocks - 1) * Block + Block / 4;
// Generous: a loaded machine may be slow; nothing here is a timing bound.
constexpr int PatienceMs = 60000;

class ReadAheadTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(qmsprocessor::writeSines(folder_.path("sines.wav"), 2, Frames));
        stream_ = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
        ASSERT_TRUE(stream_ && stream_->openForReading(folder_.path("sines.wav").c_str()));
        block_ = qmsresponse::buffer(2, Block);
        ASSERT_TRUE(reader_.start(stream_.get(), 2, Block, Frames, 44100.0));
        // The whole file fits in the ring: once it is read, every block asked
        // for in order is there at once.
        ASSERT_GT(reader_.ringBlocks(), Blocks);
        ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    }
    void TearDown() override { reader_.stop(); }

    // Takes the block of step, which must be there at once, and checks its
    // frames and samples against the file's.
    void expectBlock(int step)
    {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const int64_t first = int64_t(step) * Block;
        const int frames = int(std::min<int64_t>(Block, Frames - first));
        ASSERT_EQ(reader_.take(step, block_.get()), frames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block; ++i)
                ASSERT_NEAR(qmsresponse::at(block_.get(), c, i), i < frames ? qmsprocessor::sine(c, first + i) : 0.0,
                            1e-6)
                    << c << " " << i;
    }

    qmtest::TempFolder folder_{"qmsreadahead"};
    dsptest::Held<MdlSndStream> stream_;
    dsptest::Held<MdlInterleavedBuffer> block_;
    QMsReadAhead reader_;
};

} // namespace

TEST_F(ReadAheadTest, BlocksComeInThePlayersOrderAroundLoopsAndAfterSeeks)
{
    for (int step = 0; step < Blocks; ++step)
        expectBlock(step);

    // A loop over steps 3 to 5: the block after its end is its start, read
    // ahead like any other.
    reader_.loop(5, 3);
    reader_.seek(3);
    ASSERT_TRUE(reader_.waitFor(3, PatienceMs));
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    for (int step : {3, 4, 5, 3, 4, 5, 3})
        expectBlock(step);

    // A loop whose end lies past the file goes back to its start after the
    // file's last block.
    reader_.loop(Blocks + 5, Blocks - 2);
    reader_.seek(Blocks - 2);
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    for (int step : {Blocks - 2, Blocks - 1, Blocks - 2, Blocks - 1})
        expectBlock(step);

    // Without a loop a seek reads on from there; a seek to the block that
    // comes next anyway changes nothing.
    reader_.loop(-1, 0);
    reader_.seek(12);
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    reader_.seek(12);
    for (int step = 12; step < Blocks; ++step)
        expectBlock(step);
}

TEST_F(ReadAheadTest, ABlockThatIsNotTheNextOneReadIsNotThereAndTheThreadGoesThere)
{
    expectBlock(0);
    // Block 7 is not the next one: nothing now, the thread reads from 7 on.
    EXPECT_EQ(reader_.take(7, block_.get()), QMsReadAhead::NotRead);
    ASSERT_TRUE(reader_.waitFor(7, PatienceMs));
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    expectBlock(7);
    expectBlock(8);
    // Past the file's end nothing is read and nothing is waited for.
    EXPECT_TRUE(reader_.waitFor(Blocks, PatienceMs));
}

// A loop end that moves while blocks are read along the old loop: those
// the new loop plays too stay in the ring (they are there while the thread
// is held), and reading goes on after them, whether the loop grew or shrank.
TEST_F(ReadAheadTest, AMovedLoopEndKeepsTheBlocksReadAlongIt)
{
    reader_.loop(5, 2);
    reader_.seek(2);
    ASSERT_TRUE(reader_.waitFor(2, PatienceMs));
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    reader_.hold(true);
    expectBlock(2);
    expectBlock(3);
    reader_.follow(8, 2, 4);
    expectBlock(4);
    expectBlock(5);
    EXPECT_EQ(reader_.take(6, block_.get()), QMsReadAhead::NotRead);
    reader_.hold(false);
    ASSERT_TRUE(reader_.waitFor(6, PatienceMs));
    ASSERT_TRUE(reader_.waitForRing(PatienceMs));
    for (int step : {6, 7, 8, 2, 3})
        expectBlock(step);
    // The position is past the new end: its block, then the loop's start,
    // found further on in the ring while the thread is still held.
    reader_.hold(true);
    reader_.follow(3, 2, 4);
    for (int step : {4, 2, 3, 2, 3})
        expectBlock(step);
    reader_.hold(false);
}

// A chore runs on the thread as soon as it is posted and again while it
// answers false (here: while another process holds a design file's lock);
// a second one is refused while the first is with the thread; a cancelled
// one is dropped before its next run; none of it holds the blocks up.
TEST_F(ReadAheadTest, AChoreRunsOnTheThreadUntilItIsDoneOrDropped)
{
    struct Watch {
        std::string path;
        std::atomic<int> runs{0};
        static bool lockFree(void* context)
        {
            auto* self = static_cast<Watch*>(context);
            self->runs.fetch_add(1);
            OsiFileLock lock;
            return lock.tryLock(self->path.c_str()) || !lock.contended();
        }
    } watch;
    watch.path = folder_.path("next.qmir");
    qmtest::writeBytes(watch.path, qmtest::Bytes{1, 2, 3});
    // Waits (up to the patience) until `done` holds.
    const auto waitFor = [](const auto& done) {
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(PatienceMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    const auto idle = [this] { return reader_.choreIdle(); };
    {
        qmtest::LockHolder holder(watch.path);
        ASSERT_TRUE(holder.holds());
        ASSERT_TRUE(reader_.post(&Watch::lockFree, &watch));
        EXPECT_FALSE(reader_.post(&Watch::lockFree, &watch)) << "one chore at a time";
        // It looks at the held lock again and again, and stays with the
        // thread meanwhile.
        EXPECT_TRUE(waitFor([&] { return watch.runs.load() >= 2; }));
        EXPECT_FALSE(reader_.choreIdle());
        expectBlock(0);
    }
    EXPECT_TRUE(waitFor(idle));

    // A chore cancelled while it runs is not run again: its first run is
    // held at a gate until the cancel was made.
    struct Gated {
        std::atomic<int> runs{0};
        std::binary_semaphore gate{0};
        static bool refuse(void* context)
        {
            auto* self = static_cast<Gated*>(context);
            if (self->runs.fetch_add(1) == 0)
                self->gate.acquire();
            return false;
        }
    } gated;
    ASSERT_TRUE(reader_.post(&Gated::refuse, &gated));
    ASSERT_TRUE(waitFor([&] { return gated.runs.load() == 1; }));
    reader_.cancelChore();
    gated.gate.release();
    EXPECT_TRUE(waitFor(idle));
    EXPECT_EQ(gated.runs.load(), 1);
    expectBlock(1);
}
