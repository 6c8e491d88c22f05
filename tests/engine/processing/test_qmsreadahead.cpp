// The player's disk thread: blocks of the file in the order the player asks
// for them (on, around a loop, after a seek), each with the file's frames;
// a block asked for that is not the next one read sends the thread there;
// and the lock of a design file that another process holds is found free
// only once that process lets it go.
#include "qmsreadahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

// While another process holds the lock a switch waits for, the lock is not
// found free; once that process lets it go, it is, once; a watch that ended
// finds nothing.
TEST_F(ReadAheadTest, AWatchedLockIsFoundFreeOnlyOnceItsHolderLetsItGo)
{
    const std::string design = folder_.path("next.qmir");
    qmtest::writeBytes(design, qmtest::Bytes{1, 2, 3});
    {
        qmtest::LockHolder holder(design);
        ASSERT_TRUE(holder.holds());
        reader_.watchLock(design);
        // Several looks at the held lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * QMsReadAhead::LockProbeMs));
        EXPECT_FALSE(reader_.takeLockFree());
    }
    const auto start = std::chrono::steady_clock::now();
    bool free = false;
    while (!free && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(PatienceMs)) {
        free = reader_.takeLockFree();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(free);
    reader_.endWatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * QMsReadAhead::LockProbeMs));
    EXPECT_FALSE(reader_.takeLockFree());
    // The blocks are still there.
    expectBlock(0);
}
