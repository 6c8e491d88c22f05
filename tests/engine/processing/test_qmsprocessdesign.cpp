// The process design file: writing it from a realisation file (whole and in
// place), reading its header and the responses of the segment that holds a
// time step, the gain envelopes, the lock it shares with other processes,
// and files that cannot be trusted.

#include "qmsprocessdesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofilelock.h"
#include "cosync.h"
#include "coiofaults.h"
#include "costructuredfile.h"
#include "qmarealisation.h"
#include "qmscompression.h"
#include "qmscrosscoupledfilter.h"
#include "qmasession_fixture.h"
#include "qmfaultcalls.h"
#include "qmsdesign_fixture.h"
#include "qmsimpulseresponses.h"
#include "qmsresponse_fixture.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"
#include "qmwrittenwhole.h"

namespace {

using qmtest::exitCode;
using qmtest::holdLock;

using qmsdesign::Realisation;
using qmsdesign::Ref;
using qmsdesign::Segment;

// Level (dB) of response A of the plain set at a frequency.
double levelAt(const QMsCrosscoupledImpulseResponses* set, double rate, double frequency)
{
    if (!set || !set->responseBuffer())
        return -999.0;
    const int n = set->length;
    const std::vector<double> m = qmsresponse::magnitudes(set->responseBuffer(), set->offset(QMsCrosscoupledImpulseResponses::ResponseAToA, false), n);
    const std::size_t bin = std::size_t(std::lround(frequency * n / rate));
    return bin < m.size() ? qmsresponse::dB(m[bin]) : -999.0;
}

ino_t inodeOf(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class ProcessDesignTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(folder_.ok());
        qmfr_ = folder_.path("song.qmfr");
        qmir_ = folder_.path("song.qmir");
    }

    // Writes the realisation file and synchronises the design file from it.
    void synchronise(const Realisation& realisation, bool minimumPhase = true)
    {
        ASSERT_TRUE(qmsdesign::writeRealisation(qmfr_, realisation));
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
        ASSERT_EQ(file->numberOfSegments(), int(realisation.segments.size()));
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir_.c_str()));
        design->synchronise(file.get(), nullptr, 0, minimumPhase);
    }

    Ref<QMsProcessDesign> open() const { return Ref<QMsProcessDesign>(new QMsProcessDesign(qmir_.c_str())); }

    qmtest::TempFolder folder_{"qmsdesign"};
    std::string qmfr_;
    std::string qmir_;
};

} // namespace

TEST_F(ProcessDesignTest, SynchronisedFileReadsBackWithHeaderPlanAndSegments)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();
    EXPECT_EQ(design->NumberOfTimeSteps, 40);
    EXPECT_EQ(design->NumberOfSegments, 2);
    EXPECT_EQ(design->NumberOfCombinationIds, 2);
    EXPECT_TRUE(design->minimumPhase());
    EXPECT_TRUE(design->airPresent());   // the second segment has air
    EXPECT_EQ(design->filterCount(), 1);
    EXPECT_EQ(design->envelopeCount(), 1);
    ASSERT_NE(design->analysisFramework(), nullptr);
    EXPECT_EQ(design->analysisFramework()->samplesPerTimeStep(), 2048);
    EXPECT_GT(design->segmentTablePosition(), design->envelopesPosition());

    // The first read finds the segment and caches it; inside it nothing new
    // is read unless forced, and force is cleared by the read.
    bool force = false;
    ASSERT_TRUE(design->readContainingRecord(5, force));
    EXPECT_EQ(design->cachedFirstStep(), 0);
    EXPECT_EQ(design->cachedEndStep(), 20);
    EXPECT_FALSE(design->readContainingRecord(19, force));
    force = true;
    EXPECT_TRUE(design->readContainingRecord(19, force));
    EXPECT_FALSE(force);
    // Variant 0 is flat at the segment's gain; the equaliser variant adds the
    // segment's curve.
    const double rate = realisation.rate;
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), rate, 1000.0), -3.0, 0.5);
    EXPECT_GT(levelAt(design->impulseResponses(0, 1), rate, 1000.0), levelAt(design->impulseResponses(0, 0), rate, 1000.0) + 3.0);

    // Forwards into the next segment, back again, and outside every segment
    // (the cache stays).
    ASSERT_TRUE(design->readContainingRecord(30, force));
    EXPECT_EQ(design->cachedFirstStep(), 20);
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), rate, 1000.0), 2.0, 0.5);
    EXPECT_TRUE(design->readContainingRecord(0, force));
    EXPECT_EQ(design->cachedEndStep(), 20);
    EXPECT_FALSE(design->readContainingRecord(40, force));
    EXPECT_FALSE(design->readContainingRecord(-1, force));
    EXPECT_EQ(design->cachedFirstStep(), 0);
}

TEST_F(ProcessDesignTest, ChannelLayoutsGiveTheirFiltersAndEnvelopes)
{
    struct Case {
        int channels;
        int filters;
        int envelopes;
    };
    for (const Case& c : {Case{1, 1, 2}, Case{2, 1, 1}}) {
        SCOPED_TRACE(c.channels);
        Realisation realisation;
        realisation.channels = c.channels;
        realisation.segments = {{0, 40, 0, 1, 0.0, 0.0, 0.0}};
        std::remove(qmir_.c_str());
        ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
        Ref<QMsProcessDesign> design = open();
        EXPECT_EQ(design->filterCount(), c.filters);
        EXPECT_EQ(design->envelopeCount(), c.envelopes);
        EXPECT_FALSE(design->airPresent());
    }
}

TEST_F(ProcessDesignTest, GainSeriesFillTheEnvelopeTableAtTheirSteps)
{
    Realisation realisation;
    realisation.segments = {{0, 10, 0, 1, 0.0, 0.0, 0.0, -4.0, true}, {10, 20, 1, 1, 0.0, 0.0, 0.0}};
    realisation.timeSteps = 20;
    ASSERT_TRUE(qmsdesign::writeRealisation(qmfr_, realisation));
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
    QMaFilterRealisationAccessor accessor(file.get());
    Ref<QMsProcessDesign> design(new QMsProcessDesign(nullptr));
    const QMsProcessInfo plan(file->analysisFramework());
    // One envelope (stereo); the table holds one extra step on each side
    // that no series reaches.
    std::vector<double> values(22, 0.0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(accessor.index(i, nullptr));
        design->updateGainEnvelope(values.data() + 1, 20, plan, accessor);
    }
    for (int t = 0; t < 20; ++t)
        EXPECT_EQ(values[std::size_t(t) + 1], t < 10 ? -4.0 : 0.0) << t;
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(values[21], 0.0);
}

TEST_F(ProcessDesignTest, EnvelopesFollowTheSmoothedSeriesAndArePositionedPerBlock)
{
    Realisation realisation;
    realisation.channels = 1;
    realisation.timeSteps = 200;
    realisation.segments = {{0, 100, 0, 1, 0.0, 0.0, 0.0, -6.0, true}, {100, 200, 1, 1, 0.0, 0.0, 0.0, 0.0, true}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();
    ASSERT_EQ(design->envelopeCount(), 2);
    QMsCompressionContext* a = nullptr;
    QMsCompressionContext* b = nullptr;
    // Mono: two envelopes on one spectrum; the block before step 50 starts
    // at the node of step 49, which the smoothing leaves near -6 dB.
    design->compressionContext(0, 50, a, b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->offset, 49.0 * 2048);
    EXPECT_NEAR(a->gain, std::pow(10.0, -6.0 / 20.0), 0.02);
    EXPECT_EQ(b->offset, a->offset);
    // Far into the second segment the envelope is back at 0 dB.
    design->compressionContext(0, 180, a, b);
    EXPECT_NEAR(a->gain, 1.0, 0.01);
}

TEST_F(ProcessDesignTest, SharedCombinationIsWrittenOnceAndRewrittenInPlaceForItsFirstChangedSegment)
{
    Realisation realisation;
    realisation.segments = {{0, 10, 0, 1, -3.0, 0.0, 0.0}, {10, 20, 1, 1, 0.0, 0.0, 0.0}, {20, 40, 0, 1, -3.0, 0.0, 0.0}};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const qmtest::Bytes before = qmtest::readBytes(qmir_);
    const ino_t inode = inodeOf(qmir_);
    {
        Ref<QMsProcessDesign> design = open();
        bool force = false;
        ASSERT_TRUE(design->readContainingRecord(0, force));
        ASSERT_TRUE(design->readContainingRecord(25, force));
        // Two containing records for three segments: one is shared.
        const int64_t recordsStart = design->segmentTablePosition() + 3 * 32;
        const int64_t oneRecord = (int64_t(before.size()) - recordsStart) / 2;
        EXPECT_EQ(recordsStart + 2 * oneRecord, int64_t(before.size()));
        // A record holds four response sets of eight responses of doubles.
        const int64_t responseBytes = 4 * 8 * int64_t(QMsProcessDesign::ResponseLength) * int64_t(sizeof(double));
        EXPECT_GT(oneRecord, responseBytes);
    }

    // Both segments of combination 0 change their gain: one record is
    // designed again, from the first of them, and both entries follow.
    realisation.segments[0] = {0, 10, 0, 2, 4.0, 0.0, 0.0};
    realisation.segments[2] = {20, 40, 0, 5, -8.0, 0.0, 0.0};
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const qmtest::Bytes after = qmtest::readBytes(qmir_);
    EXPECT_EQ(inodeOf(qmir_), inode);   // patched in place, not replaced
    ASSERT_EQ(after.size(), before.size());
    Ref<QMsProcessDesign> design = open();
    bool force = false;
    ASSERT_TRUE(design->readContainingRecord(25, force));
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 4.0, 0.5);
    ASSERT_TRUE(design->readContainingRecord(15, force));
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 0.0, 0.5);
    // The record of combination 1 is untouched.
    const int64_t recordsStart = design->segmentTablePosition() + 3 * 32;
    const int64_t oneRecord = (int64_t(before.size()) - recordsStart) / 2;
    int64_t combination1 = 0;
    std::memcpy(&combination1, after.data() + design->segmentTablePosition() + 32, sizeof combination1);
    EXPECT_TRUE(std::equal(before.begin() + combination1, before.begin() + combination1 + oneRecord,
                           after.begin() + combination1));
    // Entries: revision at +8, gain at +12 of each 32-byte entry.
    for (const auto& [index, revision, gain] : {std::tuple{0, 2, 4.0}, std::tuple{1, 1, 0.0}, std::tuple{2, 5, -8.0}}) {
        int32_t storedRevision = 0;
        double storedGain = 0.0;
        const int64_t entry = design->segmentTablePosition() + 32 * index;
        std::memcpy(&storedRevision, after.data() + entry + 8, 4);
        std::memcpy(&storedGain, after.data() + entry + 12, 8);
        EXPECT_EQ(storedRevision, revision);
        EXPECT_EQ(storedGain, gain);
    }
}

TEST_F(ProcessDesignTest, BoundaryChangeOrPhaseChangeRewritesTheWholeFile)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    ino_t inode = inodeOf(qmir_);
    realisation.segments[0].end = realisation.segments[1].begin = 25;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    EXPECT_NE(inodeOf(qmir_), inode);
    {
        Ref<QMsProcessDesign> design = open();
        bool force = false;
        ASSERT_TRUE(design->readContainingRecord(22, force));
        EXPECT_EQ(design->cachedEndStep(), 25);
    }
    inode = inodeOf(qmir_);
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation, false));
    EXPECT_NE(inodeOf(qmir_), inode);
    EXPECT_FALSE(open()->minimumPhase());
}

TEST_F(ProcessDesignTest, CompatibilityNeedsTheSameLayoutAndLength)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();
    EXPECT_TRUE(design->isCompatible(qmir_.c_str()));
    EXPECT_FALSE(design->isCompatible(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(design->isCompatible(folder_.path("none.qmir").c_str()));
    const std::string other = qmir_;
    struct Case {
        const char* name;
        int timeSteps;
        int step;
    };
    for (const Case& c : {Case{"longer", 41, 2048}, Case{"other step", 40, 1024}}) {
        SCOPED_TRACE(c.name);
        qmir_ = folder_.path(std::string(c.name) + ".qmir");
        Realisation changed = realisation;
        changed.timeSteps = c.timeSteps;
        changed.step = c.step;
        changed.segments.back().end = c.timeSteps;
        ASSERT_NO_FATAL_FAILURE(synchronise(changed));
        EXPECT_FALSE(design->isCompatible(qmir_.c_str()));
    }
    qmir_ = other;
}

TEST_F(ProcessDesignTest, UntrustedFilesAreRefusedAndLeaveTheDesign)
{
    // No time steps: no envelope can be made and nothing is written.
    Realisation empty;
    empty.timeSteps = 0;
    empty.segments = {};
    ASSERT_NO_FATAL_FAILURE(synchronise(empty));
    EXPECT_FALSE(std::filesystem::exists(qmir_));

    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();
    ASSERT_EQ(design->NumberOfSegments, 2);
    // A segment count beyond the file, a negative time-step count, and a
    // truncated file are refused; the design keeps what it read.
    const qmtest::Bytes good = qmtest::readBytes(qmir_);
    const int64_t counts = design->airFlagPosition() - 1 - 3 * 4;
    struct Case {
        const char* name;
        int64_t offset;
        int32_t value;
    };
    for (const Case& c : {Case{"segments", counts + 4, 1 << 30}, Case{"steps", counts, -1}}) {
        SCOPED_TRACE(c.name);
        qmtest::Bytes bad = good;
        std::memcpy(bad.data() + c.offset, &c.value, 4);
        qmtest::writeBytes(qmir_, bad);
        EXPECT_FALSE(design->read());
        EXPECT_EQ(design->NumberOfSegments, 2);
        EXPECT_EQ(design->NumberOfTimeSteps, 40);
    }
    qmtest::writeBytes(qmir_, qmtest::Bytes(good.begin(), good.begin() + design->segmentTablePosition() - 8));
    EXPECT_FALSE(design->read());

    // Files whose header is whole but whose containing records are not all
    // there are refused too: a switch to one under another name keeps the
    // design's path, and the design goes on reading its own file's records.
    const std::string damaged = qmir_ + ".damaged.qmir";
    const int64_t table = design->segmentTablePosition();
    const auto withEntry = [&](int64_t recordPosition) {
        qmtest::Bytes bad = good;
        std::memcpy(bad.data() + table, &recordPosition, 8);
        return bad;
    };
    const std::vector<std::pair<const char*, qmtest::Bytes>> files = {
        {"cut to half", qmtest::Bytes(good.begin(), good.begin() + good.size() / 2)},
        {"cut by one byte", qmtest::Bytes(good.begin(), good.end() - 1)},
        {"entry past the end", withEntry(int64_t(good.size()) + 1024)},
        {"entry into the header", withEntry(0)},
        {"entry inside a record", withEntry(int64_t(good.size()) - 4096)},
    };
    qmtest::writeBytes(qmir_, good);
    ASSERT_TRUE(design->read());
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        qmtest::writeBytes(damaged, bytes);
        EXPECT_EQ(design->trySwitch(damaged.c_str()), QMsProcessDesign::ReadResult::Failed);
        EXPECT_EQ(std::string(design->path().c_str()), qmir_);
        EXPECT_EQ(design->NumberOfSegments, 2);
        bool force = true;
        EXPECT_TRUE(design->readContainingRecord(25, force));
        EXPECT_EQ(design->cachedFirstStep(), 20);
        EXPECT_FALSE(design->damaged());
    }
}

// A damaged design that nobody changed for longer than a copy pauses
// between its pieces is refused at once, whether it is opened, switched to
// or its records are read while it plays: the reads make no pause for it
// (each pause of a wait takes the thread's turn, which counts them). One
// written a moment ago may be a copy under way, and is watched before it is
// refused.
TEST_F(ProcessDesignTest, ADamagedDesignThatStoodStillIsRefusedWithoutAWait)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const qmtest::Bytes good = qmtest::readBytes(qmir_);
    Ref<QMsProcessDesign> design = open();
    const qmtest::Bytes cut(good.begin(), good.begin() + design->segmentTablePosition() - 8);
    const std::string other = folder_.path("other.qmir");
    Ref<QMsProcessDesign> playing;
    // The other design is cut short; the playing one is cut short after its
    // header was read.
    const auto damage = [&]() {
        qmtest::writeBytes(other, cut);
        qmtest::writeBytes(qmir_, good);
        playing = open();
        qmtest::writeBytes(qmir_, cut);
    };
    int pauses = 0;
    const OsiFileLockWaitTurn counted([&pauses] {
        ++pauses;
        return true;
    });
    // Whether an open, a switch and a read of the playing design's records
    // are each refused.
    const auto refused = [&]() {
        Ref<QMsProcessDesign> opened(new QMsProcessDesign(nullptr));
        bool force = true;
        return std::vector<bool>{!opened->read(other.c_str()),
                                 design->trySwitch(other.c_str()) == QMsProcessDesign::ReadResult::Failed,
                                 !playing->readContainingRecord(5, force, true) && playing->damaged()};
    };
    const std::vector<bool> all{true, true, true};

    damage();
    pauses = 0;
    EXPECT_EQ(refused(), all);
    EXPECT_GT(pauses, 0) << "files written a moment ago are watched";

    damage();
    const auto stoodStill = [](const std::string& path) {
        OsiFileStamp stamp;
        return stamp.take(path.c_str()) && OsiChangingFileWait::stoodStill(stamp, OsiChangingFileWait::realTimeNs());
    };
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(stoodStill(other) && stoodStill(qmir_)) && std::chrono::steady_clock::now() < end;)
        msSleep(20);
    pauses = 0;
    EXPECT_EQ(refused(), all);
    EXPECT_EQ(pauses, 0) << "files that stood still are judged at once";
}

// Wherever a design comes from, synchronise writes it at the path it was
// given, byte for byte the file a design made with that path writes: a read
// takes its path whether the file there is missing or damaged. Only a switch
// of a playing design keeps its design and path when the new file fails:
// nothing is written at the new path and the design's own segments play on.
TEST_F(ProcessDesignTest, ADesignIsWrittenAtThePathItWasGivenHoweverItCameToExist)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const qmtest::Bytes made = qmtest::readBytes(qmir_);
    ASSERT_FALSE(made.empty());
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
    const std::string target = folder_.path("new.qmir");
    const qmtest::Bytes damaged(made.begin(), made.begin() + made.size() / 2);

    enum class Way { Construct, Read, ReadAfterAnother, Switch };
    struct Case {
        const char* name;
        Way way;
        bool damagedFile;   // else missing
    };
    const Case cases[] = {
        {"constructor with the path", Way::Construct, false},
        {"read of a missing path", Way::Read, false},
        {"read of a damaged file", Way::Read, true},
        {"read of a damaged file after another design", Way::ReadAfterAnother, true},
        {"switch to a missing file while playing", Way::Switch, false},
        {"switch to a damaged file while playing", Way::Switch, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        if (c.damagedFile)
            qmtest::writeBytes(target, damaged);
        const qmtest::Bytes before = c.damagedFile ? damaged : qmtest::Bytes();
        if (c.way == Way::Switch) {
            Ref<QMsProcessDesign> design = open();
            ASSERT_TRUE(design->openRealTime());
            EXPECT_EQ(design->trySwitch(target.c_str()), QMsProcessDesign::ReadResult::Failed);
            EXPECT_EQ(std::string(design->path().c_str()), qmir_);
            // The design's own second segment (2 dB) still loads.
            QMsCrosscoupledFilter* stages[1] = {new QMsCrosscoupledFilter(realisation.step)};
            bool changed = true;
            design->trackFilters(stages, realisation.step, 25, false, false, false, changed, true);
            EXPECT_FALSE(changed);
            EXPECT_TRUE(stages[0]->ready());
            design->closeRealTime();
            stages[0]->removeReference();
            bool force = true;
            EXPECT_TRUE(design->readContainingRecord(25, force, true));
            EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 2.0, 0.5);
            EXPECT_EQ(std::filesystem::exists(target), c.damagedFile);
            EXPECT_EQ(qmtest::readBytes(target), before);
            continue;
        }
        Ref<QMsProcessDesign> design(
            new QMsProcessDesign(c.way == Way::Construct ? target.c_str() : c.way == Way::Read ? nullptr : qmir_.c_str()));
        if (c.way != Way::Construct) {
            EXPECT_FALSE(design->read(target.c_str()));
        }
        EXPECT_EQ(std::string(design->path().c_str()), target);
        design->synchronise(file.get(), nullptr, 0, true);
        EXPECT_EQ(qmtest::readBytes(target), made);
        EXPECT_EQ(design->filterCount(), 1);
        bool force = false;
        EXPECT_TRUE(design->readContainingRecord(25, force));
        EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 2.0, 0.5);
    }
}

// A design named like its own realisation file (another spelling of the
// path) would wait on its own lock and then replace the realisation: it is
// refused at once and the realisation stays as it was.
TEST_F(ProcessDesignTest, ADesignThatIsItsRealisationFileIsRefused)
{
    ASSERT_TRUE(qmsdesign::writeRealisation(qmfr_, Realisation()));
    const qmtest::Bytes before = qmtest::readBytes(qmfr_);
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
    const std::string sameFile = folder_.path("./song.qmfr");
    Ref<QMsProcessDesign> design(new QMsProcessDesign(sameFile.c_str()));
    design->synchronise(file.get(), nullptr, 0, true);
    EXPECT_EQ(qmtest::readBytes(qmfr_), before);
    EXPECT_FALSE(std::filesystem::exists(qmfr_ + ".lck"));
}

TEST_F(ProcessDesignTest, ReaderSkipsWhileAnotherProcessHoldsTheLockAndWritersWait)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();

    pid_t child = holdLock(qmir_, 300);
    ASSERT_GT(child, 0);
    // The real-time reader tries once and keeps the request forced.
    bool force = true;
    EXPECT_FALSE(design->readContainingRecord(5, force));
    EXPECT_TRUE(force);
    EXPECT_EQ(design->cachedFirstStep(), -1);
    // Waiting for the lock reads the segment once the other process let go.
    EXPECT_TRUE(design->readContainingRecord(5, force, true));
    EXPECT_FALSE(force);
    EXPECT_EQ(exitCode(child), 0);

    // The writer waits as well: the change lands once the lock is free.
    child = holdLock(qmir_, 300);
    ASSERT_GT(child, 0);
    realisation.segments[0].revision = 2;
    realisation.segments[0].gain = 5.0;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    EXPECT_EQ(exitCode(child), 0);
    ASSERT_TRUE(design->read());
    force = true;
    ASSERT_TRUE(design->readContainingRecord(5, force));
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 5.0, 0.5);
    EXPECT_FALSE(OsiFileLock::isLock(qmir_.c_str()));
}

// A switch to another design file tries its lock once and is never waited
// for; a file of another length is not taken; until a switch is made the
// design keeps its own path and responses.
TEST_F(ProcessDesignTest, ASwitchTriesOnceAndTakesOnlyAFittingWholeFile)
{
    Realisation realisation;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    Ref<QMsProcessDesign> design = open();
    const std::string mine = qmir_;
    qmir_ = folder_.path("next.qmir");
    realisation.segments[1].curve = 3.0;
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    const std::string next = qmir_;
    qmir_ = folder_.path("longer.qmir");
    Realisation longer = realisation;
    longer.timeSteps = 44;
    longer.segments.back().end = 44;
    ASSERT_NO_FATAL_FAILURE(synchronise(longer));
    const std::string cut = folder_.path("cut.qmir");
    const qmtest::Bytes bytes = qmtest::readBytes(next);
    qmtest::writeBytes(cut, qmtest::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));

    using Result = QMsProcessDesign::ReadResult;
    const pid_t child = holdLock(next, 400);
    ASSERT_GT(child, 0);
    EXPECT_EQ(design->trySwitch(next.c_str()), Result::Busy);
    EXPECT_EQ(exitCode(child), 0);
    EXPECT_EQ(design->trySwitch(qmir_.c_str()), Result::Mismatch);
    EXPECT_EQ(design->trySwitch(cut.c_str()), Result::Failed);
    EXPECT_EQ(design->trySwitch(folder_.path("missing.qmir").c_str()), Result::Failed);
    EXPECT_TRUE(design->lockFailure().empty());
    // A lock file that cannot be made is no holder to wait for: the switch
    // fails at once with the lock's message.
    const std::string unlockable = folder_.path("gone/next.qmir");
    EXPECT_EQ(design->trySwitch(unlockable.c_str()), Result::Failed);
    EXPECT_NE(std::string(design->lockFailure().c_str()).find(unlockable + ".lck"), std::string::npos)
        << design->lockFailure().c_str();
    EXPECT_EQ(std::string(design->path().c_str()), mine);
    bool force = true;
    ASSERT_TRUE(design->readContainingRecord(25, force));
    const double before = levelAt(design->impulseResponses(0, 1), realisation.rate, 1000.0);

    EXPECT_EQ(design->trySwitch(next.c_str()), Result::Read);
    EXPECT_EQ(std::string(design->path().c_str()), next);
    force = true;
    ASSERT_TRUE(design->readContainingRecord(25, force));
    // The second segment's curve went from -6 to +3 dB.
    EXPECT_GT(levelAt(design->impulseResponses(0, 1), realisation.rate, 1000.0), before + 9.0);

    // The file spoilt after its header was read: the next segment is not
    // read and the design says it is damaged until a good header is read.
    qmtest::writeBytes(next, qmtest::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    force = true;
    EXPECT_FALSE(design->readContainingRecord(25, force));
    EXPECT_TRUE(design->damaged());
    qmtest::writeBytes(next, bytes);
    ASSERT_TRUE(design->read());
    EXPECT_FALSE(design->damaged());
}

namespace {

// Sum of every sample of a filter's variant in the table: a fingerprint of
// the responses that two processes can compare.
double fingerprint(const QMsProcessDesign& design, int variant)
{
    const QMsCrosscoupledImpulseResponses* set = design.impulseResponses(0, variant);
    if (!set || !set->responseBuffer())
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < 8 * set->length; ++i)
        sum += qmsresponse::at(set->responseBuffer(), 0, i) * double(1 + i % 7);
    return sum;
}

} // namespace

TEST(ProcessDesignSessionTest, DesignOfARealSessionIsReadBackByAnotherProcess)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsdesignsession");
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(folder.dir(), session));
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session.realisationFile.c_str()));
    const int segments = file->numberOfSegments();
    ASSERT_GE(segments, 2);
    std::vector<std::pair<int, int>> ranges;
    {
        QMaFilterRealisationAccessor accessor(file.get());
        for (int i = 0; i < segments; ++i) {
            ASSERT_TRUE(accessor.index(i, nullptr));
            ranges.emplace_back(accessor.beginTime(), accessor.endTime());
        }
    }
    const std::string qmir = folder.path("session.qmir");
    Ref<QMsProcessDesign> writer(new QMsProcessDesign(qmir.c_str()));
    writer->synchronise(file.get(), nullptr, 0, true);

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another process, as the player and the render service are: it
        // reads the header and every segment's responses.
        Ref<QMsProcessDesign> reader(new QMsProcessDesign(qmir.c_str()));
        int code = reader->NumberOfSegments == segments && reader->airPresent() ? 0 : 2;
        bool force = false;
        for (const auto& [begin, end] : ranges) {
            if (!reader->readContainingRecord(begin, force) || reader->cachedFirstStep() != begin
                || reader->cachedEndStep() != end)
                code = 3;
        }
        const double sum = fingerprint(*reader, 3);
        (void)::write(pipe[1], &sum, sizeof sum);
        ::_exit(code);
    }
    double childSum = 0.0;
    ASSERT_EQ(::read(pipe[0], &childSum, sizeof childSum), ssize_t(sizeof childSum));
    ::close(pipe[0]);
    ::close(pipe[1]);
    EXPECT_EQ(exitCode(child), 0);
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    bool force = false;
    ASSERT_TRUE(design->readContainingRecord(ranges.back().first, force));
    EXPECT_NE(fingerprint(*design, 3), 0.0);
    EXPECT_EQ(fingerprint(*design, 3), childSum);
}

// A realisation whose file ends early while the design is written from it
// (cut short after it was opened): the failure names the realisation, the
// file that could not be read, and the old design stays.
TEST_F(ProcessDesignTest, ARealisationThatCannotBeReadWholeIsNamedAndTheOldDesignStays)
{
    const qmtest::Bytes before = qmtest::readBytes(qmir_);
    Realisation fresh;
    fresh.segments = {{0, 10, 0, 1, -3.0}, {10, 20, 1, 1, 1.0}, {20, 40, 2, 1, 2.0, 0.5}};
    ASSERT_TRUE(qmsdesign::writeRealisation(qmfr_, fresh));
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
    std::filesystem::resize_file(qmfr_, std::filesystem::file_size(qmfr_) / 3);
    Ref<QMsProcessDesign> design = open();
    EXPECT_FALSE(design->synchronise(file.get(), nullptr, 0, true));
    const std::string failure = design->writeFailure().c_str();
    EXPECT_EQ(failure.rfind("\"" + qmfr_ + "\" ", 0), 0u) << failure;
    EXPECT_EQ(failure.find(".qmir"), std::string::npos) << failure;
    EXPECT_EQ(qmtest::readBytes(qmir_), before);
}

// Every write, sync, rename or close of a realisation fails in turn, for a
// design written whole and for one patched in place; then every call from
// the k-th on fails, as a cause that does not go away (a failed patch is then
// followed by a failed rewrite). The realisation either completes (the
// design reads as the new one) or answers false with what happened and
// where, and the old design stays byte for byte on disk, or the message says
// that it was left incomplete, as it is; nothing of the attempt is left in
// the folder. Each design is read after its write has ended, so a design
// left incomplete is judged at once, not watched for a writer that is gone.
TEST_F(ProcessDesignTest, EveryFailedWriteOfARealisationFailsItOrCompletesAndTheOldDesignStays)
{
    const qmtest::FilesWrittenWhole writtenWhole;
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        // A design written whole stops at its first failure, so that a
        // lasting cause tells nothing more there.
        std::vector<bool> lasting;
    };
    const Realisation old;
    const std::vector<Case> cases = {
        {"written whole", {{0, 10, 0, 1, -3.0}, {10, 20, 1, 1, 1.0}, {20, 40, 2, 1, 2.0, 0.5}}, {false}},
        {"patched in place", {{0, 20, 0, 2, 4.0, 0.0, 6.0}, {20, 40, 1, 1, 2.0, 0.5, -6.0}}, {false, true}},
    };
    const std::string noSpace = "No space left on the device that holds \"" + qmir_ + "\".";
    int leftIncomplete = 0;
    for (const Case& c : cases) {
        Realisation fresh = old;
        fresh.segments = c.segments;
        // One attempt with the k-th call failing (0: none), alone or
        // lasting; answers the kinds of the calls it made, in order.
        const auto attempt = [&](int64_t k, bool lasting) -> std::vector<OsiIoCall> {
            SCOPED_TRACE(std::string(c.name) + (lasting ? ", lasting" : "") + ", call " + std::to_string(k));
            synchronise(old);
            const qmtest::Bytes before = qmtest::readBytes(qmir_);
            EXPECT_TRUE(qmsdesign::writeRealisation(qmfr_, fresh));
            Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr_.c_str()));
            Ref<QMsProcessDesign> design = open();
            OsiIoFaults::arm(k, ENOSPC, lasting);
            const bool written = design->synchronise(file.get(), nullptr, 0, true);
            std::vector<OsiIoCall> calls;
            for (const OsiIoFaults::Call& call : OsiIoFaults::trace())
                calls.push_back(call.kind);
            OsiIoFaults::disarm();
            const std::string failure = design->writeFailure().c_str();
            if (written) {
                EXPECT_TRUE(failure.empty());
                Ref<QMsProcessDesign> reread = open();
                EXPECT_EQ(reread->NumberOfSegments, int32_t(c.segments.size()));
                bool force = true;
                EXPECT_TRUE(reread->readContainingRecord(5, force));
                EXPECT_NEAR(levelAt(reread->impulseResponses(0, 0), fresh.rate, 1000.0), c.segments[0].gain, 0.5);
            } else if (failure == noSpace) {
                EXPECT_EQ(qmtest::readBytes(qmir_), before);
                EXPECT_TRUE(open()->read());
            } else {
                // The patch had changed the design when the cause
                // struck, and nothing could be written after it.
                EXPECT_EQ(failure, noSpace + " \"" + qmir_
                                       + "\" was left incomplete and does not play until it is written again.");
                EXPECT_TRUE(OsiStructuredFile::leftIncomplete(QMsProcessDesign::ClassName,
                                                              QMsProcessDesign::ClassVersion, qmir_.c_str()));
                ++leftIncomplete;
            }
            EXPECT_TRUE(written || k > 0) << "a run without a fault writes the design";
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(folder_.dir()))
                left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"song.qmfr", "song.qmir"}));
            return calls;
        };
        // The calls a faultless run makes, then each of them failing in
        // turn (an even choice of them, every kind among them, outside a
        // full sweep, which QM_IOFAULT_EVERY asks for).
        const std::vector<OsiIoCall> calls = attempt(0, false);
        ASSERT_FALSE(calls.empty());
        for (const bool lasting : c.lasting)
            for (const int64_t k : qmfault::sweptCalls(calls))
                attempt(k, lasting);
    }
    // Only a lasting cause that strikes a patch after its first change
    // leaves a design incomplete; one that strikes before it leaves the old
    // design whole.
    EXPECT_GT(leftIncomplete, 0);
}

// The order of a realisation's durable steps: a design written whole is
// synced before it is renamed into place and its folder after; a design
// patched in place is marked incomplete durably before its records change,
// and its records are durable before it is marked complete again.
TEST_F(ProcessDesignTest, ARealisationIsDurableBeforeItIsNamedOrMarkedComplete)
{
    Realisation realisation;
    OsiIoFaults::arm(0);
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    std::vector<OsiIoFaults::Call> trace = OsiIoFaults::trace();
    OsiIoFaults::disarm();
    ASSERT_GE(trace.size(), 3u);
    const std::size_t n = trace.size();
    EXPECT_EQ(trace[n - 3].kind, OsiIoCall::Sync);
    EXPECT_NE(trace[n - 3].path.find("song.qmir"), std::string::npos);
    EXPECT_NE(trace[n - 3].path, qmir_) << "the temporary is synced, not the old design";
    EXPECT_EQ(trace[n - 2].kind, OsiIoCall::Rename);
    EXPECT_EQ(trace[n - 2].path, qmir_);
    EXPECT_EQ(trace[n - 1].kind, OsiIoCall::Sync);
    EXPECT_EQ(trace[n - 1].path, folder_.dir());

    int64_t flag = -1;
    {
        OsiStructuredFile file(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion);
        ASSERT_TRUE(file.open(qmir_.c_str(), false));
        flag = file.completionFlagPosition();
    }
    realisation.segments[0].gain = 4.0;
    realisation.segments[0].revision = 2;
    OsiIoFaults::arm(0);
    ASSERT_NO_FATAL_FAILURE(synchronise(realisation));
    trace = OsiIoFaults::trace();
    OsiIoFaults::disarm();
    std::vector<std::size_t> flagWrites;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_NE(trace[i].kind, OsiIoCall::Rename) << "patched in place";
        if (trace[i].kind == OsiIoCall::Write && trace[i].position == flag)
            flagWrites.push_back(i);
    }
    ASSERT_EQ(flagWrites.size(), 2u);
    const auto syncBetween = [&trace](std::size_t from, std::size_t to) {
        for (std::size_t i = from + 1; i < to; ++i)
            if (trace[i].kind == OsiIoCall::Sync)
                return true;
        return false;
    };
    std::size_t firstPatch = trace.size();
    std::size_t lastPatch = 0;
    for (std::size_t i = flagWrites[0] + 1; i < flagWrites[1]; ++i) {
        if (trace[i].kind == OsiIoCall::Write && trace[i].position >= 0) {
            firstPatch = std::min(firstPatch, i);
            lastPatch = std::max(lastPatch, i);
        }
    }
    ASSERT_LT(firstPatch, trace.size()) << "the entries are patched at their offsets";
    EXPECT_TRUE(syncBetween(flagWrites[0], firstPatch));
    EXPECT_TRUE(syncBetween(lastPatch, flagWrites[1]));
    EXPECT_TRUE(syncBetween(flagWrites[1], trace.size()));
    Ref<QMsProcessDesign> design = open();
    bool force = true;
    ASSERT_TRUE(design->readContainingRecord(5, force));
    EXPECT_NEAR(levelAt(design->impulseResponses(0, 0), realisation.rate, 1000.0), 4.0, 0.5);
}
