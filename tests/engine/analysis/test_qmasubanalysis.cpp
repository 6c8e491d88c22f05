// The sub-analysis tree: construction, look-ups, change flags, extents and
// the record; and its edits: splitting, merging, moving a boundary, complex
// selections and new filters, with the reports of removed nodes.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmatimeselection.h"

namespace {

using qmaplan::Ref;

struct Range {
    int begin;
    int end;
};

// Returns the first segment of the node's time selection. Callers use it only on nodes whose
// selection holds at least one segment, because front() of an empty list is undefined.
QMaTimeSegment segmentOf(const QMaSubAnalysis* node)
{
    return node->timeSelection()->timeSegments().front();
}

// The children's single segments in list order.
std::vector<std::pair<int, int>> childRanges(const QMaSubAnalysis* node)
{
    std::vector<std::pair<int, int>> ranges;
    for (const QMaSubAnalysis* child : node->subAnalyses()) {
        const auto& segments = child->timeSelection()->timeSegments();
        // A child with no segment or with several, as a complex selection may have, is reported as
        // (-1, -1). A comparison with plain ranges then fails visibly instead of reading a segment
        // that is not there.
        ranges.push_back(segments.size() == 1
                             ? std::make_pair(segments[0].BeginTime, segments[0].EndTime)
                             : std::make_pair(-1, -1));
    }
    return ranges;
}

using Ranges = std::vector<std::pair<int, int>>;

qmaplan::AnalysisFixture thousandSteps()
{
    // Each test gets its own fixture of 1000 time steps. The level callback receives the time
    // step, the spectrum index and the value index, in that order, as the condition below uses
    // them.
    qmaplan::AnalysisFixture fixture;
    fixture.timeSteps = 1000;
    // Loud in band 2 of "mid" from step 500 to 599, for complex selections.
    fixture.level = [](int t, int s, int v) {
        // The loud range is half-open, [500, 600), so exactly 100 steps exceed a -20 dB line. That
        // is the 100-step complex selection the tests expect.
        if (s == 2 && v == 2 && t >= 500 && t < 600)
            return -10.0;
        // Elsewhere the level is -40 dB, plus a sawtooth of 0 to 0.49 dB that repeats every 50
        // steps, plus the value index. For example, step 123 of value 2 gives -40 + 0.23 + 2 =
        // -37.77 dB, so no other step comes near -20 dB.
        return -40.0 + 0.01 * (t % 50) + v;
    };
    return fixture;
}

// Every test starts from a freshly opened synthetic analysis with a single root. The fatal
// assertion in SetUp stops the test if opening fails, so the helpers below always see an open
// document.
class SubAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(analysis_.open()); }

    QMaAnalysisFile* document() const { return analysis_.document(); }
    QMaSubAnalysis* root() const { return analysis_.root(); }
    // Children are indexed in list order, and the edits below change that order. Split pieces are
    // appended and refused merges move nodes, so an index names a position, not a fixed node.
    QMaSubAnalysis* child(std::size_t i) const { return root()->subAnalyses().at(i); }
    // Counts the segments of the document's realisation file. The tests compare this count with
    // the partition to check that edits keep the two in step.
    int segmentsInRealisation() const { return document()->realisationFile()->numberOfSegments(); }

    // Built from thousandSteps() when the fixture object is constructed, before SetUp opens it.
    qmaplan::SyntheticAnalysis analysis_{thousandSteps()};
};

TEST_F(SubAnalysisTest, ARootCoversTheAnalysisAndOwnsThePlan)
{
    // A node made directly from the document and its framework behaves as a root. It takes
    // identifier 0, hands out 1 next, has every change pending and spans all 1000 steps.
    Ref<QMaSubAnalysis> fresh(new QMaSubAnalysis(document(), document()->analysisFramework(), false));
    EXPECT_EQ(fresh->Id, 0);
    EXPECT_EQ(fresh->NextId, 1);
    EXPECT_EQ(fresh->PendingChanges, AllChanged);
    ASSERT_NE(fresh->filterPlan(), nullptr);
    EXPECT_EQ(segmentOf(fresh.get()).EndTime, 1000);
    EXPECT_TRUE(fresh->complete());
    EXPECT_GT(fresh->averageSpectrum()->Count, 0);

    // Without passes: an empty segment, spectra at -200 dB, no plan.
    Ref<QMaAnalysisFile> bare(new QMaAnalysisFile());
    Ref<QMaSubAnalysis> detached(new QMaSubAnalysis(bare.get(), document()->analysisFramework(), false));
    EXPECT_EQ(segmentOf(detached.get()).EndTime, 0);
    EXPECT_EQ(detached->filterPlan(), nullptr);
    EXPECT_EQ(detached->averageSpectrum()->SpectrumBuffers[0]->levels()[0], -200.0);
    // Without a document nothing is built.
    Ref<QMaSubAnalysis> none(new QMaSubAnalysis(nullptr, document()->analysisFramework(), false));
    EXPECT_FALSE(none->complete());
    // With no document, no compatible empty node can be made. With a document, the node passed in
    // is returned as it is rather than a new one.
    EXPECT_EQ(none->createCompatibleEmptySubAnalysis(nullptr), nullptr);
    QMaSubAnalysis* same = detached.get();
    EXPECT_EQ(detached->createCompatibleEmptySubAnalysis(same), same);
}

TEST_F(SubAnalysisTest, LookUpsFindTheDeepestNode)
{
    // Splitting the root at 400 leaves two children, [0, 400) and [400, 1000), in that order.
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    QMaSubAnalysis* first = child(0);
    QMaSubAnalysis* second = child(1);
    // Two overlapping children of the second node: the earlier one wins; a
    // complex selection of several segments is skipped by single-segment
    // look-ups.
    Ref<QMaSubAnalysis> a(new QMaSubAnalysis(second, 450, 550));
    // b lies wholly inside a and is listed after it, so steps in [500, 520) still resolve to a.
    Ref<QMaSubAnalysis> b(new QMaSubAnalysis(second, 500, 520));
    Ref<QMaTimeSelection> twoPieces(new QMaTimeSelection(nullptr, std::vector<QMaTimeSegment>{{600, 650}, {700, 750}}));
    // c covers [600, 650) and [700, 750) in one selection, which makes it a several-segment node
    // for the look-ups.
    Ref<QMaSubAnalysis> c(new QMaSubAnalysis(second, twoPieces.get()));
    struct Case {
        int step;
        bool single;
        const QMaSubAnalysis* found;
    };
    // Ends are exclusive, so 400 belongs to the second child and 550 falls back from a to second.
    // With the single-segment flag, 620 skips c and lands on second. Step 1000 lies past every
    // node.
    for (const Case& k : {Case{10, false, first}, Case{400, false, second},
                          Case{399, true, first}, Case{510, false, a.get()},
                          Case{550, false, second}, Case{620, false, c.get()},
                          Case{620, true, second}, Case{1000, false, nullptr}}) {
        SCOPED_TRACE(k.step);
        EXPECT_EQ(root()->findSubAnalysis(k.step, k.single), k.found);
    }
    // Look-ups by identifier search the whole tree, grandchildren included. An identifier that no
    // node has gives nullptr.
    EXPECT_EQ(root()->findSubAnalysis(a->Id), a.get());
    EXPECT_EQ(root()->findSubAnalysis(999), nullptr);

    int begin = -1;
    int end = -1;
    // Besides returning the node, the call writes the limits of its range through the two
    // references: a spans [450, 550).
    EXPECT_EQ(root()->findSubAnalysisAndLimits(460, begin, end, false), a.get());
    EXPECT_EQ(begin, 450);
    EXPECT_EQ(end, 550);
    begin = end = -1;
    // With the last argument true, step 0 finds the first child but writes only the end, 400. Step
    // 399 writes the begin, 0. Step 200, inside the node, finds nothing.
    EXPECT_EQ(root()->findSubAnalysisAndLimits(0, begin, end, true), first);
    EXPECT_EQ(begin, -1);
    EXPECT_EQ(end, 400);
    EXPECT_EQ(root()->findSubAnalysisAndLimits(399, begin, end, true), first);
    EXPECT_EQ(begin, 0);
    EXPECT_EQ(root()->findSubAnalysisAndLimits(200, begin, end, true), nullptr);
    // After flush, even a plain look-up finds no node.
    root()->flush();
    EXPECT_EQ(root()->findSubAnalysisAndLimits(200, begin, end, false), nullptr);
}

TEST_F(SubAnalysisTest, MarkingReplacesThePendingChanges)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    // Every node first gets FilterChanged, so the call below can be seen to replace flags rather
    // than add to them.
    root()->markAllAsDirty(FilterChanged);
    std::vector<int> ids;
    // Marking a child sets the new flag on it and on each ancestor. It collects their identifiers
    // from the node upward, and the sibling keeps its earlier flag.
    child(1)->markAsDirty(GainChanged, ids);
    EXPECT_EQ(child(1)->PendingChanges, GainChanged);
    EXPECT_EQ(root()->PendingChanges, GainChanged);
    EXPECT_EQ(child(0)->PendingChanges, FilterChanged);
    EXPECT_EQ(ids, (std::vector<int>{child(1)->Id, root()->Id}));
    // Clears the document's modified flag before the recalculation below.
    document()->modified(false);
    // Recalculating the filtered spectra consumes the pending changes of every child, including
    // the untouched sibling.
    root()->updateFilteredSpectrums(true);
    EXPECT_EQ(child(0)->PendingChanges, 0);
    EXPECT_EQ(child(1)->PendingChanges, 0);
}

TEST_F(SubAnalysisTest, ReleaseNeverDestroysTheNodeItRunsOn)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    QMaSubAnalysis* held = child(0);
    // Only the parent's list holds it: it stays in the list, released.
    ASSERT_EQ(held->referenceCount(), 1);
    held->release();
    ASSERT_EQ(root()->subAnalyses().size(), 2u);
    EXPECT_EQ(child(0), held);
    EXPECT_FALSE(held->complete());
    // With a reference of the caller's it leaves the parent.
    QMaSubAnalysis* other = child(1);
    // An extra reference lets release detach the node from its parent. Afterwards the caller's
    // reference is the last one, and removeReference returns true for it.
    other->addReference();
    other->release();
    EXPECT_EQ(root()->subAnalyses().size(), 1u);
    EXPECT_EQ(other->parent(), nullptr);
    EXPECT_TRUE(other->removeReference());
}

TEST_F(SubAnalysisTest, ExtentChangesAdaptTheTreeWithinLimits)
{
    bool fits = false;
    // With the analysis's own modification time and a matching extent there is nothing to do: no
    // update happens and the tree fits.
    EXPECT_FALSE(root()->updateAnalysis(root()->LastModifiedTime, &fits));
    EXPECT_TRUE(fits);

    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    // Splitting at 200 cuts the child [0, 400), and its two pieces are appended after [400, 1000).
    ASSERT_TRUE(child(0)->timeSelection() && root()->splitAtTime(200, nullptr, nullptr));
    // The list is now [400, 1000), [0, 200), [200, 400).
    ASSERT_EQ(childRanges(root()), (Ranges{{400, 1000}, {0, 200}, {200, 400}}));

    // An analysis 4 % shorter than the tree: adapted, although the audio
    // file is not newer, and the averages recomputed for the new extent.
    ASSERT_TRUE(root()->timeSelection()->updateTimeSegment(0, 960));
    // Cutting the extent shortens only the child that reached past 960, from [400, 1000) to [400,
    // 960).
    ASSERT_TRUE(root()->updateTimeExtent(960, false));
    ASSERT_EQ(childRanges(root()), (Ranges{{400, 960}, {0, 200}, {200, 400}}));
    const int32_t time = root()->LastModifiedTime;
    // The modification time is the same as before, yet updateAnalysis returns true because the
    // tree's 960 steps differ from the analysis's 1000.
    EXPECT_TRUE(root()->updateAnalysis(time, &fits));
    EXPECT_TRUE(fits);
    EXPECT_EQ(segmentOf(root()).EndTime, 1000);
    EXPECT_EQ(root()->averageSpectrum()->TimeSeriesBuffers[0]->numberOfTimeSteps(), 1000);
    // Only the child that ended with the root was stretched, whatever its
    // place in the list.
    EXPECT_EQ(childRanges(root()), (Ranges{{400, 1000}, {0, 200}, {200, 400}}));
    // The stretched child [400, 1000) now averages 600 steps, and the plan's last segment ends
    // with the analysis.
    EXPECT_EQ(child(0)->averageSpectrum()->TimeSeriesBuffers[0]->numberOfTimeSteps(), 600);
    EXPECT_EQ(root()->filterPlan()->filterSegmentByTimeStep().rbegin()->second.EndTime, 1000);

    // 5 % is too much for a tree with children.
    ASSERT_TRUE(root()->timeSelection()->updateTimeSegment(0, 950));
    // Even with a newer time the update is refused, and the root keeps its 950 steps.
    EXPECT_FALSE(root()->updateAnalysis(time + 10, &fits));
    EXPECT_FALSE(fits);
    EXPECT_EQ(segmentOf(root()).EndTime, 950);
    // Nothing newer and nothing to adapt: nothing recomputed.
    ASSERT_TRUE(root()->timeSelection()->updateTimeSegment(0, 1000));
    EXPECT_FALSE(root()->updateAnalysis(time, &fits));
    EXPECT_TRUE(fits);
    // A newer modification time alone forces the recalculation, and that time is recorded as the
    // node's LastModifiedTime.
    EXPECT_TRUE(root()->updateAnalysis(time + 10, &fits));
    EXPECT_EQ(root()->LastModifiedTime, time + 10);
}

TEST_F(SubAnalysisTest, RecordsRoundTripWithFreshIdentifiers)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    // This gives three children: [0, 400), [400, 700) and [700, 1000). The gain on the last one
    // checks that selection attributes survive the record.
    ASSERT_TRUE(root()->splitAtTime(700, nullptr, nullptr));
    ASSERT_EQ(root()->subAnalyses().size(), 3u);
    ASSERT_TRUE(child(2)->timeSelection()->gain(1.5));
    const int32_t storedNextId = root()->NextId;
    const std::string path = analysis_.path("tree.rec");
    int64_t contentStart = 0;
    {
        // Records are written and read with the same structured file name and version 1. The
        // offset taken after opening is where the tree's record starts.
        OsiStructuredFile out("Records", 1);
        ASSERT_TRUE(out.open(path.c_str(), true));
        contentStart = out.stream().tell();
        ASSERT_TRUE(root()->write(out, true, nullptr, false));
        ASSERT_TRUE(out.close(true));
    }
    // The lambda opens the file again on each call, so every read sees the bytes currently on
    // disk, including the alterations below.
    auto readBack = [&](QMaSubAnalysis& target) {
        OsiStructuredFile in("Records", 1);
        return in.open(path.c_str(), false) && target.read(in, true, nullptr, false);
    };
    Ranges ranges = childRanges(root());
    const int lastId = child(2)->Id;
    // Flushing first empties the tree, so everything checked below comes from the record.
    root()->flush();
    ASSERT_TRUE(readBack(*root()));
    EXPECT_EQ(childRanges(root()), ranges);
    // After reading, NextId is the stored value plus three, one per child read. The last child
    // keeps the identifier it was stored with.
    EXPECT_EQ(root()->NextId, storedNextId + 3);
    EXPECT_EQ(child(2)->Id, lastId);
    EXPECT_EQ(child(2)->timeSelection()->Gain, 1.5);
    // The plan and the realisation are rebuilt from the tree that was read, with three segments
    // each.
    EXPECT_EQ(root()->filterPlan()->filterSegmentByTimeStep().size(), 3u);
    EXPECT_EQ(segmentsInRealisation(), 3);

    // Child count, Id, NextId follow the record's class name and version.
    const int64_t fields = contentStart + 8 + 4 + int64_t(std::strlen("QMaSubAnalysis")) + 1 + 4;
    qmtest::Bytes bytes = qmtest::readBytes(path);
    // A stored NextId at or below a stored Id cannot make identifiers repeat.
    int32_t low = 0;
    // Overwrites the stored NextId with 0, below the root's stored Id.
    std::memcpy(bytes.data() + fields + 8, &low, sizeof low);
    qmtest::writeBytes(path, bytes);
    ASSERT_TRUE(readBack(*root()));
    std::vector<int> ids{root()->Id};
    for (const QMaSubAnalysis* node : root()->subAnalyses())
        ids.push_back(node->Id);
    for (int id : ids)
        EXPECT_GT(root()->NextId, id);
    // After such a record, the identifier that nextId() hands out belongs to no node.
    EXPECT_EQ(root()->findSubAnalysis(root()->nextId()), nullptr);
    // A child count beyond the record is refused.
    const int32_t huge = 0x7ffffff0;
    // The child-count field now claims far more children than the file holds.
    std::memcpy(bytes.data() + fields, &huge, sizeof huge);
    qmtest::writeBytes(path, bytes);
    // The read fails, and the tree read before is kept with its three children.
    EXPECT_FALSE(readBack(*root()));
    EXPECT_EQ(root()->subAnalyses().size(), 3u);
}

TEST_F(SubAnalysisTest, SplittingTheRootMakesFreshChildrenAndRecalculatesThem)
{
    // Air on the root is its outer value, and the split must keep it out of the children.
    ASSERT_TRUE(root()->timeSelection()->air(0.5));
    void* removed[2] = {nullptr, nullptr};
    int count = 0;
    // Up to two removed nodes are reported through the array, together with their count. Splitting
    // the root reports the root itself, whose range is handed to the two new children.
    ASSERT_TRUE(root()->splitAtTime(400, removed, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(removed[0], root());
    EXPECT_EQ(childRanges(root()), (Ranges{{0, 400}, {400, 1000}}));
    for (const QMaSubAnalysis* node : root()->subAnalyses()) {
        // The children start with no air of their own and nothing pending. Their filtered series
        // already hold one entry per selected step: 400 and 600.
        EXPECT_EQ(node->timeSelection()->Air, 0.0);
        EXPECT_EQ(node->PendingChanges, 0);
        EXPECT_EQ(node->filteredAverageSpectrum()->TimeSeriesBuffers[0]->numberOfTimeSteps(),
                  node->timeCount());
    }
    EXPECT_EQ(root()->PendingChanges, 0);
    // Both new segments are realised.
    ASSERT_EQ(segmentsInRealisation(), 2);
    // The realisation record of the second segment begins at 400 and carries the root's air, 0.5.
    QMaFilterRealisationAccessor accessor(document()->realisationFile());
    ASSERT_TRUE(accessor.index(1, nullptr));
    EXPECT_EQ(accessor.beginTime(), 400);
    EXPECT_EQ(accessor.air(), 0.5);
}

TEST_F(SubAnalysisTest, SplittingAChildHandsItsFilterToThePieces)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    QMaSubAnalysis* old = child(1);
    QMaTimeSelection* selection = old->timeSelection();
    // Each kind of attribute is set on [400, 1000): gain, air, the compressor switch, a third
    // point of the dynamics curve and one filter level. The copy into both pieces can then be
    // checked.
    ASSERT_TRUE(selection->gain(2.0));
    ASSERT_TRUE(selection->air(0.25));
    ASSERT_TRUE(selection->compressorOn(false));
    QMsDynamicRangeControlPt point;
    ASSERT_TRUE(selection->dynamicRangeCharacteristic()->newPt(point, -40.0, -30.0, 0.0));
    selection->filter()->SpectrumBuffers[2]->levels()[1] = 4.0;
    // The extra reference keeps the old node alive after the split removes it, so its pointer can
    // be compared and released at the end.
    old->addReference();
    const int oldId = old->Id;

    void* removed[2] = {nullptr, nullptr};
    int count = 0;
    ASSERT_TRUE(root()->splitAtTime(700, removed, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(removed[0], old);
    EXPECT_EQ(childRanges(root()), (Ranges{{0, 400}, {400, 700}, {700, 1000}}));
    // The old node's identifier is gone from the tree, and the pieces take new identifiers above
    // it.
    EXPECT_EQ(root()->findSubAnalysis(oldId), nullptr);
    for (std::size_t i : {1u, 2u}) {
        const QMaTimeSelection* piece = child(i)->timeSelection();
        EXPECT_EQ(piece->Gain, 2.0);
        EXPECT_EQ(piece->Air, 0.25);
        EXPECT_FALSE(piece->CompressorOn);
        // Two points come by default, plus the one added above.
        EXPECT_EQ(piece->dynamicRangeCharacteristic()->points().size(), 3u);
        EXPECT_EQ(piece->filter()->SpectrumBuffers[2]->levels()[1], 4.0);
        EXPECT_GT(child(i)->Id, oldId);
    }
    old->removeReference();

    // At a segment's first step: refused, the plan rebuilt, the node named.
    const int revision = root()->filterPlan()->revision();
    count = 0;
    // 700 is now the first step of [700, 1000). Nothing is split, but that node is reported and
    // the plan is revised once.
    EXPECT_FALSE(root()->splitAtTime(700, removed, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(removed[0], child(2));
    EXPECT_EQ(root()->filterPlan()->revision(), revision + 1);
    EXPECT_EQ(root()->subAnalyses().size(), 3u);
    // The analysis's last boundary cannot be split either.
    EXPECT_FALSE(root()->splitAtTime(1000, removed, &count));
}

TEST_F(SubAnalysisTest, MergingJoinsNeighboursOfOneParent)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    ASSERT_TRUE(root()->splitAtTime(700, nullptr, nullptr));
    // The gain marks the left node of the pair that is merged at 700.
    ASSERT_TRUE(child(1)->timeSelection()->gain(3.0));
    const void* left = child(1);
    const void* right = child(2);
    void* removed[2] = {nullptr, nullptr};
    int count = 0;
    // Merging at 700 joins [400, 700) and [700, 1000), reported left first, then right.
    ASSERT_TRUE(root()->mergeAtTime(700, removed, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(removed[0], left);
    EXPECT_EQ(removed[1], right);
    // A third child exists: a new node with the left one's attributes.
    EXPECT_EQ(childRanges(root()), (Ranges{{0, 400}, {400, 1000}}));
    EXPECT_EQ(child(1)->timeSelection()->Gain, 3.0);
    EXPECT_EQ(segmentsInRealisation(), 2);

    // The root's only children: the root takes its range back.
    ASSERT_TRUE(root()->mergeAtTime(400, removed, &count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(root()->subAnalyses().empty());
    EXPECT_EQ(segmentsInRealisation(), 1);
    // With no children left, 400 is no longer a boundary and the merge is refused.
    EXPECT_FALSE(root()->mergeAtTime(400, removed, &count));
}

TEST_F(SubAnalysisTest, RefusedMergesReportTheLeftNode)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    // Splitting at 401 cuts [400, 1000) into a one-step piece and [401, 1000).
    ASSERT_TRUE(root()->splitAtTime(401, nullptr, nullptr));
    // [0, 400), [400, 401), [401, 1000): a one-step left neighbour is never
    // merged and moves to the end of the list.
    ASSERT_EQ(childRanges(root()), (Ranges{{0, 400}, {400, 401}, {401, 1000}}));
    const void* single = child(1);
    void* removed[2] = {nullptr, nullptr};
    int count = 0;
    // The boundary at 401 has [400, 401) on its left, and the refusal reports that node.
    EXPECT_FALSE(root()->mergeAtTime(401, removed, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(removed[0], single);
    EXPECT_EQ(childRanges(root()), (Ranges{{0, 400}, {401, 1000}, {400, 401}}));

    // Neighbours with different parents.
    Ref<QMaSubAnalysis> inner(new QMaSubAnalysis(child(0), 0, 200));
    count = 0;
    EXPECT_FALSE(root()->mergeAtTime(200, removed, &count));
    EXPECT_EQ(count, 1);
    // The refusal reports the left node and leaves it under its own parent.
    EXPECT_EQ(removed[0], inner.get());
    EXPECT_EQ(inner->parent(), child(0));
    // A step inside a node is no boundary: not even a report.
    count = 0;
    EXPECT_FALSE(root()->mergeAtTime(300, removed, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(SubAnalysisTest, MovingABoundaryKeepsBothNeighbours)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    ASSERT_TRUE(root()->splitAtTime(700, nullptr, nullptr));
    struct Case {
        int from;
        int to;
        bool moved;
        Ranges after;
    };
    // The cases run in order on one tree, each starting from the ranges the previous one left.
    // Moves onto another boundary or onto the analysis end are refused, and only the last two
    // cases move a boundary.
    const Case cases[] = {
        {700, 400, false, {{0, 400}, {400, 700}, {700, 1000}}},
        {700, 1000, false, {{0, 400}, {400, 700}, {700, 1000}}},
        {650, 600, false, {{0, 400}, {400, 700}, {700, 1000}}},   // not a boundary
        {1000, 900, false, {{0, 400}, {400, 700}, {700, 1000}}},  // no right neighbour
        {700, 650, true, {{0, 400}, {400, 650}, {650, 1000}}},
        {400, 500, true, {{0, 500}, {500, 650}, {650, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        EXPECT_EQ(root()->splitMove(c.from, c.to), c.moved);
        EXPECT_EQ(childRanges(root()), c.after);
    }
    // After 400 moves to 500 and 700 moves to 650, the middle child [500, 650) averages 150 steps.
    EXPECT_EQ(child(1)->averageSpectrum()->TimeSeriesBuffers[0]->numberOfTimeSteps(), 150);
    const auto& segments = root()->filterPlan()->filterSegmentByTimeStep();
    // The plan's segments are keyed by their first step, so both moved boundaries appear as keys.
    EXPECT_EQ(segments.count(500), 1u);
    EXPECT_EQ(segments.count(650), 1u);
    EXPECT_EQ(segmentsInRealisation(), 3);
}

TEST_F(SubAnalysisTest, ComplexSelectionsAreChildrenOutsideThePartition)
{
    // Made before the split, the complex selection comes first in the
    // root's list, so that a plain look-up of its time steps finds it.
    const int id = root()->createComplexSelection("mid", 200.0, -20.0, 1200.0, -20.0);
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    QMaSubAnalysis* complex = root()->findSubAnalysis(id);
    ASSERT_NE(complex, nullptr);
    EXPECT_TRUE(complex->isComplexSelection());
    EXPECT_EQ(complex->parent(), root());
    EXPECT_EQ(complex->timeSelection()->beginTimeLimit(), 500);
    EXPECT_EQ(complex->timeCount(), 100);
    // Spectrum 2's series covers only the 100 selected steps.
    EXPECT_EQ(complex->averageSpectrum()->TimeSeriesBuffers[2]->numberOfTimeSteps(), 100);
    // Its bounds cut the plan.
    EXPECT_EQ(root()->filterPlan()->filterSegmentByTimeStep().count(600), 1u);
    std::list<QMaSubAnalysis*> listed;
    root()->enumerateComplexSelections(listed);
    EXPECT_EQ(listed, std::list<QMaSubAnalysis*>{complex});

    // Split, merge and move act on the partition beneath it: the complex
    // selection [500, 600) is never cut, joined or moved.
    ASSERT_EQ(root()->findSubAnalysis(550, true), complex);
    // The split cuts the partition child [400, 1000), not the complex selection that step 550 also
    // lies in.
    ASSERT_TRUE(root()->splitAtTime(550, nullptr, nullptr));
    EXPECT_EQ(root()->findSubAnalysis(id), complex);
    EXPECT_EQ(complex->timeSelection()->timeSegments().size(), 1u);
    EXPECT_EQ(complex->timeCount(), 100);
    EXPECT_TRUE(root()->splitMove(550, 560));
    EXPECT_EQ(complex->timeSelection()->beginTimeLimit(), 500);
    std::vector<int> times;
    root()->enumerateSplitTimes(times);
    // Split times list only the partition's ends, so the complex selection's 500 and 600 are
    // absent.
    EXPECT_EQ(times, (std::vector<int>{400, 560, 1000}));
    EXPECT_TRUE(root()->mergeAtTime(560, nullptr, nullptr));
    EXPECT_EQ(root()->findSubAnalysis(id), complex);
    EXPECT_EQ(complex->timeCount(), 100);

    // A new line: new segments.
    EXPECT_TRUE(root()->adjustComplexSelection(id, "mid", 200.0, -200.0, 1200.0, -200.0));
    EXPECT_EQ(complex->timeCount(), 1000);
    EXPECT_TRUE(root()->removeComplexSelection(id));
    EXPECT_EQ(root()->findSubAnalysis(id), nullptr);
    // A second removal of the same identifier finds nothing.
    EXPECT_FALSE(root()->removeComplexSelection(id));

    // A spectrum the framework does not know: a plain child without
    // segments, which the complex-selection edits refuse.
    const int unknown = root()->createComplexSelection("nothing", 200.0, -20.0, 1200.0, -20.0);
    QMaSubAnalysis* plainChild = root()->findSubAnalysis(unknown);
    ASSERT_NE(plainChild, nullptr);
    EXPECT_FALSE(plainChild->isComplexSelection());
    EXPECT_EQ(plainChild->timeCount(), 0);
    // Neither edit accepts a plain child, nor the root's identifier.
    EXPECT_FALSE(root()->adjustComplexSelection(unknown, "mid", 200.0, -20.0, 1200.0, -20.0));
    EXPECT_FALSE(root()->removeComplexSelection(unknown));
    EXPECT_FALSE(root()->adjustComplexSelection(root()->Id, "mid", 200.0, -20.0, 1200.0, -20.0));
}

TEST_F(SubAnalysisTest, SplitTimesFollowTheTree)
{
    std::vector<int> times;
    root()->enumerateSplitTimes(times);
    // A lone root lists only the analysis end, and each partition child adds its own end.
    EXPECT_EQ(times, std::vector<int>{1000});
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    times.clear();
    root()->enumerateSplitTimes(times);
    EXPECT_EQ(times, (std::vector<int>{400, 1000}));
}

TEST_F(SubAnalysisTest, NewFiltersReplaceTheChosenFilters)
{
    ASSERT_TRUE(root()->splitAtTime(400, nullptr, nullptr));
    const int complex = root()->createComplexSelection("mid", 200.0, -20.0, 1200.0, -20.0);
    for (QMaSubAnalysis* node : root()->subAnalyses()) {
        // Complex selections refuse a gain, so only the partition children are given 2.0.
        if (!node->isComplexSelection()) {
            ASSERT_TRUE(node->timeSelection()->gain(2.0));
        }
    }
    // An unknown type replaces nothing but marks the document.
    document()->modified(false);
    // A type value that names no kind of new filter.
    child(0)->newFilter(QMsNewFilterType(4), false, false, nullptr, nullptr);
    EXPECT_EQ(child(0)->timeSelection()->Gain, 2.0);
    EXPECT_TRUE(document()->modified());
    // A node without selection does nothing at all.
    Ref<QMaSubAnalysis> bare(new QMaSubAnalysis(*root(), document()));
    document()->modified(false);
    bare->newFilter(NewFilterForAll, false, false, nullptr, nullptr);
    EXPECT_FALSE(document()->modified());

    // Only the node it runs on is reset: its gain returns to 0 while the sibling keeps 2.0.
    child(1)->newFilter(NewFilterForSelected, false, true, nullptr, nullptr);
    EXPECT_EQ(child(1)->timeSelection()->Gain, 0.0);
    EXPECT_EQ(child(0)->timeSelection()->Gain, 2.0);
    // From a template: the curve of one spectrum copied.
    child(1)->timeSelection()->filter()->SpectrumBuffers[2]->levels()[3] = 5.0;
    // From a template with the spectrum named "mid", only that spectrum's curve, index 2, is
    // copied from child(1). Spectrum 1 stays at 0 and the gain is kept.
    child(0)->newFilter(NewFilterFromTemplate, true, true, "mid", child(1));
    EXPECT_EQ(child(0)->timeSelection()->filter()->SpectrumBuffers[2]->levels()[3], 5.0);
    EXPECT_EQ(child(0)->timeSelection()->filter()->SpectrumBuffers[1]->levels()[3], 0.0);
    EXPECT_EQ(child(0)->timeSelection()->Gain, 2.0);

    // Run on the root, the reset reaches every node, so child(0) loses both its gain and the
    // copied level.
    root()->newFilter(NewFilterForAll, false, false, nullptr, nullptr);
    EXPECT_EQ(child(0)->timeSelection()->Gain, 0.0);
    EXPECT_EQ(child(0)->timeSelection()->filter()->SpectrumBuffers[2]->levels()[3], 0.0);

    // A single new filter cuts the tree back to its root, complex
    // selections included, from any node.
    child(0)->newFilter(SingleNewFilter, false, false, nullptr, nullptr);
    EXPECT_TRUE(root()->subAnalyses().empty());
    EXPECT_EQ(root()->findSubAnalysis(complex), nullptr);
    // One realisation segment remains: the root's.
    EXPECT_EQ(segmentsInRealisation(), 1);
}

} // namespace
