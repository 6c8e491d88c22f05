// The filter in force at a time step: walking the plan's segments forwards
// and backwards, loading each segment's realised filter only when the
// segment changes, following plan rebuilds, and staying safe when the tree
// it was attached to is replaced.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "qmafilterattimestep.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmtestfiles.h"

using qmafixture::Ref;
using namespace qmasession;

namespace {

class FilterAtTimeStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        // 40 time steps split into [0, 10), [10, 25) and [25, 40).
        SessionSettings settings;
        settings.audio.frames = 40 * 2048;
        settings.splits = {10, 25};
        settings.childGains = {-3.0, 2.0, 4.0};
        settings.childAir = {0.0, 0.5, 0.0};
        ASSERT_TRUE(createSession(temp_.dir(), session_, settings));
        ASSERT_EQ(session_.timeSteps, 40);
        ASSERT_EQ(document()->tree()->filterPlan()->filterSegmentByTimeStep().size(), 3u);
    }

    QMaAnalysisFile* document() const { return session_.document.get(); }

    // Overwrites on disk the gain (the first value of the record) of the
    // current segment's entry: its record offset is the first value of its
    // 24-byte table entry.
    void patchLoadedGain(const QMaFilterAtTimeStep& finder, double gain) const
    {
        qmtest::Bytes bytes = qmtest::readBytes(session_.realisationFile);
        const int64_t entry = document()->realisationFile()->tablePosition()
                              + QMaFilterRealisationFile::EntrySize * finder.currentSegment().Index;
        ASSERT_LE(entry + 8, int64_t(bytes.size()));
        int64_t offset = 0;
        std::memcpy(&offset, bytes.data() + entry, sizeof offset);
        ASSERT_GT(offset, entry);
        ASSERT_LE(offset + 8, int64_t(bytes.size()));
        std::memcpy(bytes.data() + offset, &gain, sizeof gain);
        qmtest::writeBytes(session_.realisationFile, bytes);
    }

    qmtest::TempFolder temp_{"qmafilterstep"};
    Session session_;
};

TEST_F(FilterAtTimeStepTest, WalksToTheSegmentHoldingEachStep)
{
    Ref<QMaFilterAtTimeStep> finder(new QMaFilterAtTimeStep(document()->tree()));
    struct Case {
        int step;
        bool found;
        int begin;  // of the current segment, whose filter is loaded
        int end;
    };
    const Case walk[] = {
        {3, true, 0, 10},   {4, true, 0, 10},    {12, true, 10, 25}, {30, true, 25, 40},
        {5, true, 0, 10},   {39, true, 25, 40},  {40, false, 25, 40}, {-1, false, 0, 10},
        {24, true, 10, 25}, {10, true, 10, 25},
    };
    for (const Case& c : walk) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(finder->timeStep(c.step), c.found);
        EXPECT_EQ(finder->currentSegment().BeginTime, c.begin);
        EXPECT_EQ(finder->currentSegment().EndTime, c.end);
        ASSERT_NE(finder->accessor(), nullptr);
        EXPECT_EQ(finder->accessor()->beginTime(), c.begin);
        EXPECT_EQ(finder->accessor()->endTime(), c.end);
        EXPECT_EQ(finder->accessor()->combinationId(), finder->currentSegment().CombinationId);
    }
}

TEST_F(FilterAtTimeStepTest, ReadsTheFileOnlyWhenTheSegmentChanges)
{
    Ref<QMaFilterAtTimeStep> finder(new QMaFilterAtTimeStep(document()->tree()));
    ASSERT_TRUE(finder->timeStep(3));
    const double gain = finder->accessor()->gain();
    patchLoadedGain(*finder, gain + 42.0);

    // The same segment: answered from what is loaded.
    ASSERT_TRUE(finder->timeStep(4));
    EXPECT_EQ(finder->accessor()->gain(), gain);
    // Another segment and back: read again.
    ASSERT_TRUE(finder->timeStep(12));
    ASSERT_TRUE(finder->timeStep(5));
    EXPECT_EQ(finder->accessor()->gain(), gain + 42.0);

    // A plan rebuild starts again from the first segment and reads the
    // rewritten file, even for a step in the segment held before.
    const int32_t revision = finder->revisionSeen();
    ASSERT_TRUE(document()->splitAtTime(30, nullptr, nullptr));
    ASSERT_GT(document()->tree()->filterPlan()->revision(), revision);
    ASSERT_TRUE(finder->timeStep(5));
    EXPECT_EQ(finder->revisionSeen(), document()->tree()->filterPlan()->revision());
    EXPECT_EQ(finder->currentSegment().BeginTime, 0);
    EXPECT_EQ(finder->accessor()->gain(), gain);
    EXPECT_TRUE(finder->timeStep(35));
    EXPECT_EQ(finder->currentSegment().BeginTime, 30);
}

TEST_F(FilterAtTimeStepTest, StaleRealisationEntriesAreNotLoaded)
{
    Ref<QMaFilterAtTimeStep> finder(new QMaFilterAtTimeStep(document()->tree()));
    ASSERT_TRUE(finder->timeStep(3));
    // Entry 1 names a combination the plan does not have.
    qmtest::Bytes bytes = qmtest::readBytes(session_.realisationFile);
    const int64_t entry = document()->realisationFile()->tablePosition()
                          + QMaFilterRealisationFile::EntrySize * 1;
    const int32_t unknown = 99;
    ASSERT_LE(entry + QMaFilterRealisationFile::EntrySize, int64_t(bytes.size()));
    std::memcpy(bytes.data() + entry + offsetof(QMaFilterRealisationEntry, CombinationId), &unknown,
                sizeof unknown);
    qmtest::writeBytes(session_.realisationFile, bytes);

    // The segment holds the step, but its filter is not taken from the
    // stale entry: the previous one stays loaded.
    EXPECT_TRUE(finder->timeStep(12));
    EXPECT_EQ(finder->currentSegment().BeginTime, 10);
    EXPECT_EQ(finder->accessor()->beginTime(), 0);
    EXPECT_TRUE(finder->timeStep(30));
    EXPECT_EQ(finder->accessor()->beginTime(), 25);
}

TEST_F(FilterAtTimeStepTest, DetachedOrReplacedTreesAreSafe)
{
    Ref<QMaFilterAtTimeStep> detached(new QMaFilterAtTimeStep());
    EXPECT_FALSE(detached->timeStep(0));
    EXPECT_EQ(detached->currentSegment().CombinationId, -1);
    Ref<QMaFilterAtTimeStep> copy(new QMaFilterAtTimeStep(*detached));
    EXPECT_FALSE(copy->timeStep(0));

    // Attached through a child: the root's plan serves it.
    QMaSubAnalysis* child = document()->tree()->subAnalyses().back();
    Ref<QMaFilterAtTimeStep> finder(new QMaFilterAtTimeStep(child));
    ASSERT_TRUE(finder->timeStep(30));
    const QMaFilterPlan* plan = finder->filterPlan();

    // The document replaces its tree (the null filter) and is then closed:
    // the finder keeps what it holds alive and goes on answering from it.
    EXPECT_FALSE(document()->openFilter(""));
    ASSERT_NE(document()->tree()->filterPlan(), plan);
    EXPECT_TRUE(finder->timeStep(12));
    EXPECT_EQ(finder->currentSegment().BeginTime, 10);
    document()->close();
    EXPECT_TRUE(finder->timeStep(35));

    finder->release();
    EXPECT_FALSE(finder->timeStep(35));
    EXPECT_EQ(finder->filterPlan(), nullptr);
}

TEST_F(FilterAtTimeStepTest, FollowsTheNewTreeWhenAttachedAgain)
{
    Ref<QMaFilterAtTimeStep> finder(new QMaFilterAtTimeStep(document()->tree()));
    ASSERT_TRUE(finder->timeStep(30));
    EXPECT_FALSE(document()->openFilter(""));
    finder->initialise(document()->tree());
    ASSERT_TRUE(finder->timeStep(30));
    EXPECT_EQ(finder->currentSegment().BeginTime, 0);
    EXPECT_EQ(finder->currentSegment().EndTime, 40);
    EXPECT_EQ(finder->accessor()->beginTime(), 0);
}

} // namespace
