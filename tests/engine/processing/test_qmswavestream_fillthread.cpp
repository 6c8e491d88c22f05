// The thread that fills a player's blocks allocates and releases nothing in
// any mode of playback: straight on, a loop that wraps, a loop whose end
// moves, a cue elsewhere, a design switch taken and switches refused (one
// with a lock's message). The disk and update threads may allocate; only
// the calls a player makes between and for its blocks are watched.
#include "qmswavestream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include <dlfcn.h>

#include "cosync.h"
#include "qmafixtures.h"
#include "qmallocations.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Block = 2048;
constexpr int Steps = 24;
// Generous: a loaded machine may be slow; nothing here is a timing bound.
constexpr auto Deadline = std::chrono::seconds(60);
constexpr int DeadlineMs = 60000;

class FillThreadTest : public testing::Test {
public:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qmafixture::loadModule());
        folder_ = std::make_unique<qmtest::TempFolder>("qmsfillthread");
        ASSERT_TRUE(qmsprocessor::makeDesign(path("stereo.qmir"), qmsprocessor::flat(2, Steps), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("quieter.qmir"), qmsprocessor::flat(2, Steps, 0.0, -6.0), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("longer.qmir"), qmsprocessor::flat(2, Steps + 6), true));
        ASSERT_TRUE(qmsprocessor::writeSines(path("stereo.wav"), 2, int64_t(Steps - 2) * Block));
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static std::string path(const std::string& name) { return folder_->path(name); }

    // One block as the player makes it: the block, a loop's wrap back to its
    // start, and a switch taken between blocks; watched.
    void play(int blocks)
    {
        for (int i = 0; i < blocks; ++i) {
            qmtest::AllocationWatch watch;
            bool more = false;
            stream_.fillBuffer(nullptr, more, nullptr);
            if (!more && stream_.endStep() >= 1)
                stream_.cue(LoopStart, stream_.endStep());
            stream_.retrySwitch();
            stream_.takeRefusedSwitch();
        }
    }
    // Asks for a switch (watched), then plays until it is taken or refused.
    bool switchTo(const std::string& design)
    {
        {
            qmtest::AllocationWatch watch;
            if (!stream_.openFilter(design.c_str()))
                return false;
        }
        for (const auto end = Clock::now() + Deadline; stream_.switchPending() && Clock::now() < end; msSleep(1))
            play(1);
        return !stream_.switchPending();
    }
    void watched(const std::function<void()>& calls)
    {
        qmtest::AllocationWatch watch;
        calls();
    }

    static constexpr int LoopStart = 2;
    static std::unique_ptr<qmtest::TempFolder> folder_;
    QMsWaveStreamProcessor stream_;
};

std::unique_ptr<qmtest::TempFolder> FillThreadTest::folder_;

TEST_F(FillThreadTest, NoModeOfPlaybackAllocatesOnTheThreadThatFillsTheBlocks)
{
    ASSERT_TRUE(stream_.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    // As a player before it starts: the stages are made with the first
    // responses, waiting for them, and the first seconds are read.
    stream_.syncFilter(0, true);
    ASSERT_TRUE(stream_.waitForReadAhead(DeadlineMs));
    const struct {
        const char* mode;
        std::function<void(FillThreadTest&)> run;
    } modes[] = {
        {"straight", [](FillThreadTest& t) { t.play(6); }},
        {"loop",
         [](FillThreadTest& t) {
             t.watched([&] { t.stream_.cue(LoopStart, 5); });
             t.play(12);
         }},
        {"loop end moved",
         [](FillThreadTest& t) {
             t.watched([&] { t.stream_.endTimeStep(8); });
             t.play(10);
             t.watched([&] { t.stream_.endTimeStep(4); });
             t.play(10);
         }},
        {"cue",
         [](FillThreadTest& t) {
             t.watched([&] { t.stream_.cue(12, -1); });
             t.play(4);
             t.watched([&] { t.stream_.cue(-2, -1); });
             t.play(4);
         }},
        {"switch taken",
         [](FillThreadTest& t) {
             EXPECT_TRUE(t.switchTo(path("quieter.qmir")));
             EXPECT_EQ(std::string(t.stream_.designPath().c_str()), path("quieter.qmir"));
             EXPECT_TRUE(t.switchTo(path("stereo.qmir")));
             t.play(4);
         }},
        {"switches refused",
         [](FillThreadTest& t) {
             EXPECT_TRUE(t.switchTo(path("longer.qmir")));
             EXPECT_EQ(t.stream_.failure(), QMsWaveStreamProcessor::Failure::Mismatch);
             // A lock file that cannot be made: refused with the lock's
             // message, which names it.
             const std::string unlockable = path("gone/quieter.qmir");
             EXPECT_TRUE(t.switchTo(unlockable));
             EXPECT_EQ(t.stream_.failure(), QMsWaveStreamProcessor::Failure::Locked);
             EXPECT_NE(std::string(t.stream_.lockFailure().c_str()).find(unlockable + ".lck"), std::string::npos);
             EXPECT_EQ(std::string(t.stream_.designPath().c_str()), path("stereo.qmir"));
             t.play(4);
         }},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const long allocated = qmtest::watchedAllocations.load();
        const long released = qmtest::watchedReleases.load();
        m.run(*this);
        EXPECT_EQ(qmtest::watchedAllocations.load(), allocated);
        EXPECT_EQ(qmtest::watchedReleases.load(), released);
        // The next mode starts on blocks read ahead (waiting is not watched).
        stream_.readAhead().waitForRing(DeadlineMs);
    }
    EXPECT_TRUE(stream_.close());
}

// The watch sees the C allocator as well as operator new: a malloc, a
// strdup or an fopen on a watched thread is counted, and so is its release.
TEST(AllocationWatch, SeesTheCAllocatorToo)
{
    if (!qmtest::cAllocatorCounted)
        GTEST_SKIP() << "a sanitizer owns the C allocator in this build; only operator new is counted";
    const std::function<void()> calls[] = {
        [] {
            void* volatile p = std::malloc(24);
            std::free(p);
        },
        [] {
            char* volatile copy = strdup("a path");
            std::free(copy);
        },
        [] {
            if (std::FILE* file = std::fopen("/dev/null", "r"))
                std::fclose(file);
        },
    };
    for (const auto& call : calls) {
        const long allocated = qmtest::watchedAllocations.load();
        const long released = qmtest::watchedReleases.load();
        {
            qmtest::AllocationWatch watch;
            call();
        }
        EXPECT_GT(qmtest::watchedAllocations.load(), allocated);
        EXPECT_GT(qmtest::watchedReleases.load(), released);
    }
}

// The watch sees the C allocator's aligned entry points as a library loaded
// at run time calls them (the DSP module takes its write-behind buffers from
// aligned_alloc): each is looked up by name among the program's symbols and
// called on the watched thread, and its block and the block's release are
// counted once each.
TEST(AllocationWatch, SeesAlignedAllocationsOfLoadedLibraries)
{
    if (!qmtest::cAllocatorCounted)
        GTEST_SKIP() << "a sanitizer owns the C allocator in this build; only operator new is counted";
    using Aligned = void* (*)(std::size_t alignment, std::size_t size);
    using PosixAligned = int (*)(void** block, std::size_t alignment, std::size_t size);
    const auto alignedAlloc = reinterpret_cast<Aligned>(dlsym(RTLD_DEFAULT, "aligned_alloc"));
    const auto plainMemalign = reinterpret_cast<Aligned>(dlsym(RTLD_DEFAULT, "memalign"));
    const auto posixMemalign = reinterpret_cast<PosixAligned>(dlsym(RTLD_DEFAULT, "posix_memalign"));
    ASSERT_TRUE(alignedAlloc && plainMemalign && posixMemalign);
    const struct {
        const char* name;
        std::function<void*()> allocate;
    } calls[] = {
        {"aligned_alloc", [&] { return alignedAlloc(64, 256); }},
        {"memalign", [&] { return plainMemalign(64, 256); }},
        {"posix_memalign",
         [&] {
             void* block = nullptr;
             return posixMemalign(&block, 64, 256) == 0 ? block : nullptr;
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        const long allocated = qmtest::watchedAllocations.load();
        const long released = qmtest::watchedReleases.load();
        {
            qmtest::AllocationWatch watch;
            void* block = call.allocate();
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
            std::free(block);
        }
        EXPECT_EQ(qmtest::watchedAllocations.load() - allocated, 1);
        EXPECT_EQ(qmtest::watchedReleases.load() - released, 1);
    }
}

// The watch sees operator new for over-aligned types, in every form, and
// their releases; in every build.
TEST(AllocationWatch, SeesAlignedOperatorNew)
{
    struct alignas(64) Line {
        double values[8];
    };
    const long allocated = qmtest::watchedAllocations.load();
    const long released = qmtest::watchedReleases.load();
    {
        qmtest::AllocationWatch watch;
        Line* volatile one = new Line;
        delete one;
        Line* volatile several = new Line[3];
        delete[] several;
        Line* volatile unthrown = new (std::nothrow) Line;
        delete unthrown;
    }
    EXPECT_EQ(qmtest::watchedAllocations.load() - allocated, 3);
    EXPECT_EQ(qmtest::watchedReleases.load() - released, 3);
}

// A path longer than any file's is refused at once, the design in use
// staying; a shorter one fits the storage the open made.
TEST_F(FillThreadTest, ASwitchToAPathTooLongForAnyFileIsRefusedAtOnce)
{
    ASSERT_TRUE(stream_.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    const std::string tooLong(QMsWaveStreamProcessor::PathCapacity, 'a');
    EXPECT_FALSE(stream_.openFilter(tooLong.c_str()));
    EXPECT_EQ(stream_.failure(), QMsWaveStreamProcessor::Failure::Design);
    EXPECT_FALSE(stream_.switchPending());
    EXPECT_EQ(std::string(stream_.designPath().c_str()), path("stereo.qmir"));
    EXPECT_TRUE(stream_.close());
}

} // namespace
