// Real-time design updates: the update thread that follows the time step
// and the switches of a running stream into the stages, also while another
// process rewrites or locks the design file. The audio side is played here
// block by block as the processor plays it: track the filters, then run the
// stage. Where a block must not start before the thread read its segment,
// it is played as a player plays its first block (waiting for the read).

#include "qmsprocessdesign.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cofilelock.h"
#include "cosync.h"
#include "qmarealisation.h"
#include "qmscrosscoupledfilter.h"
#include "qmsdesignupdater.h"
#include "qmsdesign_fixture.h"
#include "qmsimpulseresponses.h"
#include "qmsresponse_fixture.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

using qmtest::exitCode;
using qmtest::holdLock;

using qmsdesign::Realisation;
using qmsdesign::Ref;
using Clock = std::chrono::steady_clock;

constexpr int Block = 2048;
// Generous: a loaded machine may be slow to design and read, and nothing
// here is a timing requirement.
constexpr auto Deadline = std::chrono::seconds(60);

// A child process that patches a file in place under its lock, step by
// step as the test tells it: lock() returns once it holds the lock, write()
// has it write bytes over the file (same length, in place) and let the lock
// go; finish() answers its exit code (0 when every step went).
class InPlacePatcher {
public:
    InPlacePatcher(const std::string& path, const qmtest::Bytes& bytes)
    {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            char command = 0;
            OsiFileLock lock;
            if (::read(commands_[0], &command, 1) != 1 || !lock.lock(path.c_str(), 5, 2000))
                ::_exit(1);
            (void)::write(answers_[1], &command, 1);
            const int file = ::open(path.c_str(), O_WRONLY);
            if (::read(commands_[0], &command, 1) != 1 || file < 0
                || ::write(file, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(file) != 0)
                ::_exit(2);
            // The writer keeps the lock a while after its last write.
            ::usleep(100 * 1000);
            lock.unlock();
            ::_exit(0);
        }
    }
    ~InPlacePatcher()
    {
        for (int descriptor : {commands_[0], commands_[1], answers_[0], answers_[1]})
            ::close(descriptor);
        if (child_ > 0 && !finished_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    InPlacePatcher(const InPlacePatcher&) = delete;
    InPlacePatcher& operator=(const InPlacePatcher&) = delete;

    bool lock()
    {
        char answer = 'l';
        return child_ > 0 && ::write(commands_[1], &answer, 1) == 1 && ::read(answers_[0], &answer, 1) == 1;
    }
    bool write()
    {
        const char command = 'w';
        return ::write(commands_[1], &command, 1) == 1;
    }
    int finish()
    {
        finished_ = true;
        return child_ > 0 ? exitCode(child_) : -1;
    }

private:
    int commands_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    pid_t child_ = -1;
    bool finished_ = false;
};

// One stream's audio side: a stage, the processor's switches and a 1 kHz
// sine in channel 0 (silence in channel 1).
class UpdateTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(folder_.ok());
        qmfr_ = folder_.path("song.qmfr");
        qmir_ = folder_.path("song.qmir");
        in_ = qmsresponse::buffer(2, Block);
        out_ = qmsresponse::buffer(2, Block);
        stages_[0] = new QMsCrosscoupledFilter(Block);
    }

    void TearDown() override
    {
        if (design_)
            design_->closeRealTime();
        design_.reset();
        stages_[0]->removeReference();
    }

    void synchronise(const Realisation& realisation)
    {
        realisation_ = realisation;
        ASSERT_TRUE(qmsdesign::writeRealisation(qmfr_, realisation));
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir_.c_str()));
        design->synchronise(file.get(), nullptr, 0, true);
    }

    void start()
    {
        design_.reset(new QMsProcessDesign(qmir_.c_str()));
        ASSERT_EQ(design_->filterCount(), 1);
        ASSERT_TRUE(design_->openRealTime());
    }

    // Level (dB) of response A at 1 kHz of a variant of the segment that
    // holds step, read by a design of its own.
    double expected(int step, bool equaliser, bool air) const
    {
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir_.c_str()));
        bool force = false;
        if (!design->readContainingRecord(step, force, true))
            return -999.0;
        const QMsCrosscoupledImpulseResponses* set = design->impulseResponses(0, QMsProcessDesign::variant(equaliser, air));
        const std::vector<double> m =
            qmsresponse::magnitudes(set->responseBuffer(), set->offset(QMsCrosscoupledImpulseResponses::ResponseAToA, false), set->length);
        return qmsresponse::dB(m[std::size_t(std::lround(1000.0 * set->length / realisation_.rate))]);
    }

    // One block as the processor plays it; the output level in dB against
    // the input's. With wait the step's record is read at once, as a player
    // aligns its filters before it starts.
    double playBlock(int step, bool wait = false)
    {
        design_->trackFilters(stages_, Block, step, equaliser_, air_, false, changed_, wait);
        double power = 0.0;
        for (int i = 0; i < Block; ++i, ++frame_)
            qmsresponse::at(in_.get(), 0, i) = std::sin(2.0 * M_PI * 1000.0 * double(frame_) / realisation_.rate);
        stages_[0]->process(out_.get(), 0, 1, 0, in_.get(), 0, realisation_.channels == 1 ? 0 : 1, 0);
        for (int i = 0; i < Block; ++i)
            power += std::pow(qmsresponse::at(out_.get(), 0, i), 2);
        return 10.0 * std::log10(std::max(power / Block, 1e-30) / 0.5);
    }

    // One block of a stream (the design's stage) as the processor plays it:
    // block k of two sines; the output samples of both channels.
    std::vector<double> blockThrough(QMsProcessDesign& design, QMsCrosscoupledFilter** stages, int step,
                                     bool air, bool& changed, bool wait, int64_t block)
    {
        int64_t frame = block * Block;
        for (int i = 0; i < Block; ++i, ++frame) {
            qmsresponse::at(in_.get(), 0, i) = 0.5 * std::sin(2.0 * M_PI * 1000.0 * double(frame) / realisation_.rate);
            qmsresponse::at(in_.get(), 1, i) = 0.3 * std::sin(2.0 * M_PI * 300.0 * double(frame) / realisation_.rate);
        }
        design.trackFilters(stages, Block, step, true, air, false, changed, wait);
        std::vector<double> output;
        if (!stages[0]->process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0))
            return output;
        for (int i = 0; i < Block; ++i)
            for (int c = 0; c < 2; ++c)
                output.push_back(qmsresponse::at(out_.get(), c, i));
        return output;
    }

    // Plays blocks at step until the stage is ready and in the given mode.
    bool reachesMode(int step, bool crossCoupled)
    {
        for (const auto end = Clock::now() + Deadline; Clock::now() < end;) {
            playBlock(step);
            if (stages_[0]->ready() && stages_[0]->crossCoupled() == crossCoupled)
                return true;
            msSleep(1);
        }
        return false;
    }

    // Plays blocks at step until eight in a row are at level (dB).
    bool reaches(int step, double level)
    {
        int inRow = 0;
        for (const auto end = Clock::now() + Deadline; Clock::now() < end;) {
            inRow = std::fabs(playBlock(step) - level) < 0.5 ? inRow + 1 : 0;
            if (inRow >= 8)
                return true;
            msSleep(1);
        }
        return false;
    }

    // Plays segment [0, 20) of a design at qmir_, through the path played
    // (a link to it, or itself), and has another process patch its gain by
    // 8 dB through qmir_ after `between` ran: true when the stream plays the
    // patched responses.
    bool hearsAPatch(const std::string& played, const std::function<void()>& between)
    {
        synchronise(Realisation());
        design_.reset(new QMsProcessDesign(played.c_str()));
        if (design_->filterCount() != 1 || !design_->openRealTime() || !reaches(5, expected(5, false, false)))
            return false;
        between();
        Realisation louder = realisation_;
        louder.segments[0].revision = 2;
        louder.segments[0].gain += 8.0;
        const double before = expected(5, false, false);
        synchronise(louder);
        const double after = expected(5, false, false);
        return std::fabs(after - before - 8.0) < 0.5 && reaches(5, after);
    }

    // The design in folder_/a/b; the folder `moved` (a or a/b) renamed away
    // and a copy of it put back at its path, whose design is patched.
    bool hearsAPatchedCopyWhere(const std::string& moved)
    {
        std::filesystem::create_directories(folder_.path("a/b"));
        qmir_ = folder_.path("a/b/song.qmir");
        return hearsAPatch(qmir_, [&] {
            const std::string path = folder_.path(moved);
            std::filesystem::copy(path, folder_.path("copy"), std::filesystem::copy_options::recursive);
            std::filesystem::rename(path, path + ".old");
            std::filesystem::rename(folder_.path("copy"), path);
        });
    }

    qmtest::TempFolder folder_{"qmsupdate"};
    std::string qmfr_;
    std::string qmir_;
    Realisation realisation_;
    Ref<QMsProcessDesign> design_;
    QMsCrosscoupledFilter* stages_[1] = {};
    dsptest::Held<MdlInterleavedBuffer> in_;
    dsptest::Held<MdlInterleavedBuffer> out_;
    int64_t frame_ = 0;
    bool equaliser_ = false;
    bool air_ = false;
    bool changed_ = true;
};

} // namespace

// The switches name the variant a stream plays: equaliser 1, air 2.
TEST(UpdateVariantTest, TheSwitchesNameTheirVariant)
{
    EXPECT_EQ(QMsProcessDesign::variant(false, false), 0);
    EXPECT_EQ(QMsProcessDesign::variant(true, false), 1);
    EXPECT_EQ(QMsProcessDesign::variant(false, true), 2);
    EXPECT_EQ(QMsProcessDesign::variant(true, true), 3);
}

TEST_F(UpdateTest, ThreadFollowsTheSegmentsAndARewrittenDesign)
{
    ASSERT_NO_FATAL_FAILURE(synchronise(Realisation()));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(reaches(5, expected(5, false, false)));
    EXPECT_TRUE(stages_[0]->ready());
    EXPECT_TRUE(reaches(30, expected(30, false, false)));
    // The equaliser switch changes the variant within the same segment.
    equaliser_ = true;
    changed_ = true;
    const double old = expected(30, true, false);
    EXPECT_TRUE(reaches(30, old));

    // Another process patches the second segment's gain while the stream
    // runs; entering the segment again brings the new responses.
    Realisation louder = realisation_;
    louder.segments[1].revision = 2;
    louder.segments[1].gain = 8.0;
    ASSERT_NO_FATAL_FAILURE(synchronise(louder));
    const double before = expected(5, true, false);
    EXPECT_TRUE(reaches(5, before));
    const double after = expected(30, true, false);
    EXPECT_NEAR(after - old, 6.0, 0.5);
    EXPECT_TRUE(reaches(30, after));
    // Stopped twice: the second finds no thread.
    design_->closeRealTime();
    design_->closeRealTime();
}

TEST_F(UpdateTest, SwitchChangeWhileTheFileIsLockedIsNotLost)
{
    ASSERT_NO_FATAL_FAILURE(synchronise(Realisation()));
    ASSERT_NO_FATAL_FAILURE(start());
    const double plain = expected(5, false, false);
    const double equalised = expected(5, true, false);
    ASSERT_GT(std::fabs(equalised - plain), 3.0);
    ASSERT_TRUE(reaches(5, plain));
    // The switch changes while a writer holds the file; the next blocks post
    // requests for the same step without the changed flag.
    const pid_t child = holdLock(qmir_, 400);
    ASSERT_GT(child, 0);
    equaliser_ = true;
    changed_ = true;
    EXPECT_TRUE(reaches(5, equalised));
    EXPECT_EQ(exitCode(child), 0);
}

TEST_F(UpdateTest, ModeChangeInitialisesTheSameStageBeforeTheBlock)
{
    // Mono without air gives straight sets, with air cross-coupled ones.
    Realisation realisation;
    realisation.channels = 1;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    ASSERT_NO_FATAL_FAILURE(start());
    air_ = true;
    QMsCrosscoupledFilter* const stage = stages_[0];
    // The first block already plays the segment's responses.
    EXPECT_NEAR(playBlock(5, true), expected(5, false, true), 0.5);
    EXPECT_FALSE(stages_[0]->crossCoupled());
    playBlock(30, true);
    EXPECT_TRUE(stages_[0]->crossCoupled());
    EXPECT_EQ(stages_[0], stage);
}

// A stream that plays (update thread) and one that renders (none) take
// every segment's responses at the same block: their outputs are equal
// sample for sample, through segment changes that also change the stage's
// mode, a switch change, and a jump back. Each of the player's blocks waits
// for a segment its thread has not read yet, as its first block does; one
// read ahead or kept is taken at once.
TEST_F(UpdateTest, APlayingStreamTakesEachSegmentAtTheBlockOfARender)
{
    Realisation realisation;
    realisation.segments = {{0, 12, 0, 1, -3.0, 0.0, 6.0}, {12, 25, 1, 1, 4.0, 30.0, -6.0},
                            {25, 40, 2, 1, 0.0, 0.0, 3.0}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> played(new QMsProcessDesign(qmir_.c_str()));
    Ref<QMsProcessDesign> rendered(new QMsProcessDesign(qmir_.c_str()));
    ASSERT_TRUE(played->openRealTime());
    QMsCrosscoupledFilter* stages[2][1] = {{new QMsCrosscoupledFilter(Block)}, {new QMsCrosscoupledFilter(Block)}};
    bool changed[2] = {true, true};
    std::vector<int> steps;
    for (int step = 1; step <= 40; ++step)
        steps.push_back(step);
    for (int step = 3; step <= 30; ++step)
        steps.push_back(step);
    for (std::size_t block = 0; block < steps.size(); ++block) {
        const int step = steps[block];
        // The air switch goes on within the second run of the first segment.
        const bool air = block >= 45;
        if (block == 45)
            changed[0] = changed[1] = true;
        // Step 40 lies past the last segment: both keep what they have.
        const std::vector<double> heard = blockThrough(*played, stages[0], step, air, changed[0], true, int64_t(block));
        ASSERT_FALSE(heard.empty());
        ASSERT_EQ(heard, blockThrough(*rendered, stages[1], step, air, changed[1], false, int64_t(block)))
            << "block " << block << ", step " << step;
    }
    played->closeRealTime();
    for (auto& stage : stages)
        stage[0]->removeReference();
}

// Once a stream played through the design, another process takes the
// design's lock and holds it: on a return to the segments played before,
// the playing stream still takes each segment at the block a render does,
// without reading the file (they were kept for a return to them).
TEST_F(UpdateTest, APlayingStreamKeepsTheRendersBlocksWhileAnotherProcessHoldsTheFile)
{
    Realisation realisation;
    realisation.timeSteps = 24;
    realisation.segments = {{0, 8, 0, 1, -3.0, 0.0, 6.0}, {8, 16, 1, 1, 4.0, 30.0, -6.0},
                            {16, 24, 2, 1, 0.0, 0.0, 3.0}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    std::vector<int> steps;
    for (int step = 1; step < 24; ++step)
        steps.push_back(step);
    const std::size_t locked = steps.size();
    for (int step = 3; step <= 12; ++step)
        steps.push_back(step);
    std::vector<std::vector<double>> rendered;
    {
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir_.c_str()));
        QMsCrosscoupledFilter* stages[1] = {new QMsCrosscoupledFilter(Block)};
        bool changed = true;
        for (std::size_t block = 0; block < steps.size(); ++block)
            rendered.push_back(blockThrough(*design, stages, steps[block], false, changed, false, int64_t(block)));
        stages[0]->removeReference();
    }
    ASSERT_NO_FATAL_FAILURE(start());
    std::unique_ptr<qmtest::LockHolder> holder;
    for (std::size_t block = 0; block < steps.size(); ++block) {
        if (block == locked) {
            holder = std::make_unique<qmtest::LockHolder>(qmir_);
            ASSERT_TRUE(holder->holds());
        }
        ASSERT_EQ(blockThrough(*design_, stages_, steps[block], false, changed_, block < locked, int64_t(block)),
                  rendered[block])
            << "block " << block << ", step " << steps[block];
    }
}

// A segment's table kept for a return to it goes stale when the file is
// patched in place after it was read: the stream that returns to the
// segment plays the patched responses.
TEST_F(UpdateTest, AStoredSegmentIsReadAgainOnceTheFileChangedInPlace)
{
    Realisation realisation;
    realisation.timeSteps = 24;
    realisation.segments = {{0, 8, 0, 1, -3.0, 0.0, 6.0}, {8, 16, 1, 1, 4.0, 0.0, -6.0},
                            {16, 24, 2, 1, 0.0, 0.0, 3.0}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    ASSERT_NO_FATAL_FAILURE(start());
    // [16, 24) is read and played, then kept while [8, 16) plays.
    playBlock(16, true);
    playBlock(8, true);
    const double before = expected(16, false, false);
    Realisation louder = realisation;
    louder.segments[2].revision = 2;
    louder.segments[2].gain = 9.0;
    ASSERT_NO_FATAL_FAILURE(synchronise(louder));
    const double after = expected(16, false, false);
    ASSERT_NEAR(after - before, 9.0, 0.5);
    playBlock(15);
    EXPECT_TRUE(reaches(16, after));
}

// Another process patches every segment of the design in place under its
// lock while a stream plays, and lets the lock go only after the stream
// cued to a segment the update thread had not read. From that block on
// every block (the segment cued to, and on a return those read ahead and
// played before the patch) equals a render that switched to the patched
// design at that block.
TEST_F(UpdateTest, APlayingStreamTakesADesignAnotherProcessPatchedInPlace)
{
    // The thread reads no further ahead than the store keeps beside one
    // entry: from [0, 8) it does not reach [24, 32).
    static_assert(QMsDesignUpdater::StoredSegments <= 3);
    Realisation realisation;
    realisation.timeSteps = 32;
    realisation.segments = {{0, 8, 0, 1, -3.0, 0.0, 6.0}, {8, 16, 1, 1, 4.0, 30.0, -6.0},
                            {16, 24, 2, 1, 0.0, 0.0, 3.0}, {24, 32, 3, 1, 2.0, 0.0, -3.0}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const std::string old = folder_.path("old.qmir");
    const std::string patched = folder_.path("patched.qmir");
    qmtest::writeBytes(old, qmtest::readBytes(qmir_));
    qmtest::writeBytes(patched, qmtest::readBytes(qmir_));
    {
        // The patched design: a copy patched in place by a synchronisation.
        Realisation louder = realisation;
        for (qmsdesign::Segment& segment : louder.segments) {
            segment.revision = 2;
            segment.gain += 9.0;
        }
        const std::string qmfr = folder_.path("patched.qmfr");
        ASSERT_TRUE(qmsdesign::writeRealisation(qmfr, louder));
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
        Ref<QMsProcessDesign> design(new QMsProcessDesign(patched.c_str()));
        design->synchronise(file.get(), nullptr, 0, true);
    }
    const qmtest::Bytes bytes = qmtest::readBytes(patched);
    ASSERT_EQ(bytes.size(), qmtest::readBytes(qmir_).size());
    ASSERT_NE(bytes, qmtest::readBytes(qmir_));
    InPlacePatcher patcher(qmir_, bytes);

    Ref<QMsProcessDesign> render(new QMsProcessDesign(old.c_str()));
    QMsCrosscoupledFilter* renderStages[1] = {new QMsCrosscoupledFilter(Block)};
    bool renderChanged = true;
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<int> steps;
    for (int step = 1; step < 8; ++step)
        steps.push_back(step);
    const std::size_t cue = steps.size();
    for (int step = 24; step < 32; ++step)
        steps.push_back(step);
    for (int step = 8; step < 24; ++step)
        steps.push_back(step);
    for (std::size_t block = 0; block < steps.size(); ++block) {
        const int step = steps[block];
        if (block == cue) {
            ASSERT_TRUE(patcher.lock());
            ASSERT_TRUE(patcher.write());
            ASSERT_EQ(render->trySwitch(patched.c_str()), QMsProcessDesign::ReadResult::Read);
        }
        // The block waits for a segment the thread has not read, as a
        // player's first block does; the one cued to is read once the
        // writer lets the lock go.
        const std::vector<double> heard = blockThrough(*design_, stages_, step, false, changed_, true, int64_t(block));
        if (block == cue) {
            ASSERT_EQ(patcher.finish(), 0);
        }
        ASSERT_FALSE(heard.empty());
        ASSERT_EQ(heard, blockThrough(*render, renderStages, step, false, renderChanged, false, int64_t(block)))
            << "block " << block << ", step " << step;
    }
    renderStages[0]->removeReference();
}

// The design's folder is renamed away and a copy put back at its path: a
// patch of the copy is heard (the watch is set again where the path leads).
TEST_F(UpdateTest, APatchOfACopyPutBackWhereItsFolderWasIsHeard)
{
    EXPECT_TRUE(hearsAPatchedCopyWhere("a/b"));
}

// The same with a folder above the design's, which sends the watch no
// event: the slow look behind the watch hears the patch.
TEST_F(UpdateTest, APatchOfACopyPutBackWhereAFolderAboveWasIsHeard)
{
    EXPECT_TRUE(hearsAPatchedCopyWhere("a"));
}

// A design played through a symbolic link, patched through its own path:
// the watch follows the link's target.
TEST_F(UpdateTest, APatchOfTheTargetOfALinkPlayedIsHeard)
{
    std::filesystem::create_directories(folder_.path("real"));
    qmir_ = folder_.path("real/song.qmir");
    const std::string link = folder_.path("song.qmir");
    std::filesystem::create_symlink(qmir_, link);
    EXPECT_TRUE(hearsAPatch(link, [] {}));
}

// A design on a file system that reports no events (as one shared over a
// network or served by a user program, taken so here): no watch is set,
// and the file is looked at on the fast timer.
TEST_F(UpdateTest, APatchOnAFileSystemThatReportsNoEventsIsHeard)
{
    struct Silent {
        Silent() { OsiFileWatch::fileSystemTypeForTests([](const char*) -> int64_t { return 0x65735546; }); }
        ~Silent() { OsiFileWatch::fileSystemTypeForTests(nullptr); }
    } silent;
    EXPECT_TRUE(hearsAPatch(qmir_, [] {}));
}

// A design played through a symbolic link while the project's own writer
// patches it again and again through the file's own path: the writer and
// the readers through the link keep each other out under one lock (a
// switch through the link meets the writer's lock), so the playing stream
// never meets a half-written record and plays the last patch.
TEST_F(UpdateTest, ADesignPlayedThroughALinkIsLockedWithTheWriterOfItsTarget)
{
    std::filesystem::create_directories(folder_.path("real"));
    qmir_ = folder_.path("real/song.qmir");
    const std::string link = folder_.path("song.qmir");
    std::filesystem::create_symlink(qmir_, link);
    ASSERT_NO_FATAL_FAILURE(synchronise(Realisation()));
    {
        Ref<QMsProcessDesign> other(new QMsProcessDesign(qmir_.c_str()));
        qmtest::LockHolder writer(qmir_);
        ASSERT_TRUE(writer.holds());
        EXPECT_EQ(other->trySwitch(link.c_str()), QMsProcessDesign::ReadResult::Busy);
    }

    design_.reset(new QMsProcessDesign(link.c_str()));
    ASSERT_TRUE(design_->openRealTime());
    ASSERT_TRUE(reaches(5, expected(5, false, false)));
    Realisation louder = realisation_;
    std::atomic<bool> patched{false};
    std::thread patcher([&] {
        for (int patch = 0; patch < 6; ++patch) {
            louder.segments[0].revision += 1;
            louder.segments[0].gain += 1.5;
            const std::string qmfr = folder_.path("patch.qmfr");
            if (!qmsdesign::writeRealisation(qmfr, louder))
                break;
            Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
            Ref<QMsProcessDesign> writer(new QMsProcessDesign(qmir_.c_str()));
            writer->synchronise(file.get(), nullptr, 0, true);
        }
        patched.store(true);
    });
    while (!patched.load()) {
        playBlock(5);
        EXPECT_FALSE(design_->damaged());
        msSleep(1);
    }
    patcher.join();
    realisation_ = louder;
    EXPECT_TRUE(reaches(5, expected(5, false, false)));
    EXPECT_FALSE(design_->damaged());
}
