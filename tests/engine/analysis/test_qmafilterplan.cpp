// Filter combinations, plan segments and the plan's rebuild from transitions.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmatimeselection.h"

namespace {

using qmaplan::Ref;

// One filter's time selection: the filter id and the half-open time segments it covers; planOf
// turns each segment into a start transition at BeginTime and a stop transition at EndTime.
struct Selection {
    int filterId;
    std::vector<QMaTimeSegment> segments;
};

// An expected plan segment over [begin, end), with the combination written the way nameOf renders
// it: sorted ids each prefixed by a colon, or an empty string when no filter is in force.
struct Piece {
    int begin;
    int end;
    const char* combination;   // the name of the combination in force
};

// The plan made from the selections' transitions, added as the tree adds
// them (every selection's segments in order, start then stop).
Ref<QMaFilterPlan> planOf(const std::vector<Selection>& selections)
{
    Ref<QMaFilterPlan> plan(new QMaFilterPlan(nullptr));
    // Transitions are only collected inside the bracket; the plan is rebuilt at the closing
    // endUpdate, so a plan made here has revision 1 after this call.
    plan->beginUpdate();
    for (const Selection& selection : selections) {
        for (const QMaTimeSegment& segment : selection.segments) {
            plan->addTransition(selection.filterId, segment.BeginTime, true);
            plan->addTransition(selection.filterId, segment.EndTime, false);
        }
    }
    plan->endUpdate();
    return plan;
}

// The combination writes its name into a string_ext, which is then returned as a std::string so
// that EXPECT_EQ can compare it with a literal.
std::string nameOf(const QMaFilterCombination& combination)
{
    string_ext<char> name;
    combination.name(name);
    return name;
}

TEST(FilterPlanTest, SegmentsTileTheTimelineBetweenTheTransitions)
{
    struct Case {
        const char* title;
        std::vector<Selection> selections;
        std::vector<Piece> pieces;
        std::size_t combinations;
    };
    // Worked case "child inside the root": transitions at 0, 20, 50 and 100 cut the timeline into
    // three segments, :0, :0:1 and :0. Only two distinct combinations exist, so the count is 2. A
    // stop and a start at the same step (50) still cut a segment, but both sides share one
    // combination id.
    const Case cases[] = {
        {"no transitions", {}, {}, 0},
        {"child inside the root",
         {{0, {{0, 100}}}, {1, {{20, 50}}}},
         {{0, 20, ":0"}, {20, 50, ":0:1"}, {50, 100, ":0"}},
         2},
        {"two adjacent segments of one child are cut but share a combination",
         {{0, {{0, 100}}}, {1, {{20, 50}, {50, 70}}}},
         {{0, 20, ":0"}, {20, 50, ":0:1"}, {50, 70, ":0:1"}, {70, 100, ":0"}},
         2},
        {"two children over the same steps",
         {{0, {{0, 100}}}, {1, {{10, 20}}}, {2, {{10, 20}}}},
         {{0, 10, ":0"}, {10, 20, ":0:1:2"}, {20, 100, ":0"}},
         2},
        {"a child equal to the root",
         {{0, {{0, 100}}}, {1, {{0, 100}}}},
         {{0, 100, ":0:1"}},
         1},
        {"a stretch without a filter has its own combination",
         {{1, {{0, 10}, {20, 30}}}},
         {{0, 10, ":1"}, {10, 20, ""}, {20, 30, ":1"}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Ref<QMaFilterPlan> plan = planOf(c.selections);
        // A single bracket gives revision 1 even when no transitions were added.
        EXPECT_EQ(plan->revision(), 1);
        const auto& segments = plan->filterSegmentByTimeStep();
        const auto& combinations = plan->filterCombinationById();
        ASSERT_EQ(segments.size(), c.pieces.size());
        EXPECT_EQ(combinations.size(), c.combinations);
        // The segments map is keyed by begin time, so iterating it walks the plan in time order,
        // and Index must count 0, 1, 2 along that walk.
        int index = 0;
        // Each id seen must be either an id already handed out or exactly the next new one. For
        // :0, :0:1, :0 the ids run 0, 1, 0.
        int32_t nextNewId = 0;
        auto at = segments.begin();
        for (const Piece& piece : c.pieces) {
            const QMaFilterPlanSegment& segment = (at++)->second;
            EXPECT_EQ(segment.BeginTime, piece.begin);
            EXPECT_EQ(segment.EndTime, piece.end);
            EXPECT_EQ(segment.Index, index++);
            ASSERT_EQ(combinations.count(segment.CombinationId), 1u);
            EXPECT_EQ(nameOf(combinations.at(segment.CombinationId)), piece.combination);
            // Ids are handed out in order of first appearance.
            EXPECT_LE(segment.CombinationId, nextNewId);
            if (segment.CombinationId == nextNewId)
                ++nextNewId;
        }
    }
}

TEST(FilterPlanTest, OnlyTheOutermostBracketRebuilds)
{
    Ref<QMaFilterPlan> plan(new QMaFilterPlan(nullptr));
    plan->beginUpdate();
    plan->beginUpdate();
    plan->addTransition(0, 0, true);
    plan->addTransition(0, 10, false);
    // This end closes only the inner bracket, so the depth is still one and nothing is rebuilt
    // yet.
    plan->endUpdate();
    EXPECT_EQ(plan->revision(), 0);
    EXPECT_TRUE(plan->filterSegmentByTimeStep().empty());
    // The inner bracket keeps what the outer one collected.
    plan->beginUpdate();
    plan->addTransition(1, 5, true);
    plan->addTransition(1, 10, false);
    plan->endUpdate();
    EXPECT_EQ(plan->revision(), 0);
    plan->endUpdate();
    EXPECT_EQ(plan->revision(), 1);
    // Filter 0 over [0, 10) and filter 1 from step 5 give the two segments [0, 5) with :0 and [5,
    // 10) with :0:1.
    EXPECT_EQ(plan->filterSegmentByTimeStep().size(), 2u);
    // An unmatched end does nothing.
    plan->endUpdate();
    EXPECT_EQ(plan->revision(), 1);
}

// Writes records through write(file) into a fresh document and hands the
// bytes of its content (after the document's preamble) to the caller.
template <class Write>
qmtest::Bytes recordBytes(const std::string& path, Write write, int64_t& contentStart)
{
    // contentStart is taken right after open, so it marks where the records begin, past the
    // preamble. On a failed open the function returns empty bytes and leaves contentStart
    // untouched.
    OsiStructuredFile out("Records", 1);
    if (!out.open(path.c_str(), true))
        return {};
    contentStart = out.stream().tell();
    write(out);
    // The file is closed before it is read back, so the bytes the caller gets include everything
    // write produced.
    out.close(true);
    return qmtest::readBytes(path);
}

// Reads four bytes at position in host byte order. Going through memcpy avoids an unaligned
// access. The caller must keep position + 4 within bytes.
int32_t longAt(const qmtest::Bytes& bytes, int64_t position)
{
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + position, sizeof value);
    return value;
}

TEST(FilterPlanTest, CombinationRecordsHoldIdCountAndIdsAsLongs)
{
    qmtest::TempFolder temp("qmaplanrec");
    QMaFilterCombination combination;
    combination.Id = 5;
    combination.FilterIds = {3, 0};
    EXPECT_EQ(nameOf(combination), ":0:3");
    EXPECT_EQ(nameOf(QMaFilterCombination()), "");

    int64_t start = 0;
    const std::string path = temp.path("combination.rec");
    const qmtest::Bytes bytes =
        recordBytes(path, [&](OsiStructuredFile& out) { combination.write(out); }, start);
    // Block length (8), counted class name (4 + 21), version, then the fields.
    const int64_t fields = start + 8 + 4 + int64_t(std::strlen("QMaFilterCombination")) + 1 + 4;
    // Four 32-bit fields follow and nothing else: Id, count and the two ids. Here fields is start
    // + 8 + 4 + 21 + 4, that is start + 37.
    ASSERT_EQ(int64_t(bytes.size()), fields + 4 * 4);
    EXPECT_EQ(longAt(bytes, fields - 4), 1);                // version
    EXPECT_EQ(longAt(bytes, fields), 5);                    // Id
    EXPECT_EQ(longAt(bytes, fields + 4), 2);                // count
    // The ids are stored in ascending order (0 before 3), even though they were assigned as {3,
    // 0}.
    EXPECT_EQ(longAt(bytes, fields + 8), 0);
    EXPECT_EQ(longAt(bytes, fields + 12), 3);

    OsiStructuredFile in("Records", 1);
    ASSERT_TRUE(in.open(path.c_str(), false));
    QMaFilterCombination read;
    ASSERT_TRUE(read.read(in));
    EXPECT_EQ(read.Id, 5);
    EXPECT_EQ(read.FilterIds, combination.FilterIds);
    in.close();

    // A count beyond the record is refused and changes nothing.
    qmtest::Bytes altered = bytes;
    // The count field is overwritten with a value far larger than the remaining bytes can hold.
    // read already holds {0, 3}, so the test can check that a refused read keeps them.
    const int32_t huge = 0x7fffffff;
    std::memcpy(altered.data() + fields + 4, &huge, sizeof huge);
    qmtest::writeBytes(path, altered);
    ASSERT_TRUE(in.open(path.c_str(), false));
    EXPECT_FALSE(read.read(in));
    EXPECT_EQ(read.FilterIds, combination.FilterIds);
}

TEST(FilterPlanTest, PlanRecordsRoundTripAndRefuseWhatTheyCannotHold)
{
    qmtest::TempFolder temp("qmaplanrec");
    // Transitions at 0, 20, 30, 50, 60 and 100 give five segments: :0, :0:1, :0:1:2, :0:2 and :0.
    // That makes four distinct combinations.
    Ref<QMaFilterPlan> plan = planOf({{0, {{0, 100}}}, {1, {{20, 50}}}, {2, {{30, 60}}}});
    int64_t start = 0;
    const std::string path = temp.path("plan.rec");
    qmtest::Bytes bytes = recordBytes(
        path, [&](OsiStructuredFile& out) { EXPECT_TRUE(plan->write(out, true, nullptr)); }, start);
    ASSERT_FALSE(bytes.empty());

    // Each call opens a fresh file object, so every alteration is read from what is currently on
    // disk.
    auto readInto = [&](QMaFilterPlan& target) {
        OsiStructuredFile in("Records", 1);
        return in.open(path.c_str(), false) && target.read(in, true, nullptr);
    };
    Ref<QMaFilterPlan> read(new QMaFilterPlan(nullptr));
    ASSERT_TRUE(readInto(*read));
    EXPECT_EQ(read->revision(), plan->revision());
    ASSERT_EQ(read->filterSegmentByTimeStep().size(), plan->filterSegmentByTimeStep().size());
    for (const auto& [begin, segment] : plan->filterSegmentByTimeStep()) {
        const QMaFilterPlanSegment& other = read->filterSegmentByTimeStep().at(begin);
        EXPECT_EQ(other.EndTime, segment.EndTime);
        EXPECT_EQ(other.CombinationId, segment.CombinationId);
        EXPECT_EQ(other.Index, segment.Index);
    }
    ASSERT_EQ(read->filterCombinationById().size(), plan->filterCombinationById().size());
    for (const auto& [id, combination] : plan->filterCombinationById())
        EXPECT_EQ(read->filterCombinationById().at(id).FilterIds, combination.FilterIds);

    // Revision, then the segment count: a count beyond the record, a
    // truncated record and a record of version 1 are all refused, and the
    // plan keeps what it held.
    const int64_t fields = start + 8 + 4 + int64_t(std::strlen("QMaFilterPlan")) + 1 + 4;
    struct Alteration {
        const char* title;
        std::function<void(qmtest::Bytes&)> alter;
    };
    const Alteration alterations[] = {
        {"huge segment count",
         [&](qmtest::Bytes& b) {
             const int32_t huge = 0x40000000;
             std::memcpy(b.data() + fields + 4, &huge, sizeof huge);
         }},
        {"truncated", [&](qmtest::Bytes& b) { b.resize(std::size_t(fields + 40)); }},
        {"version 1",
         [&](qmtest::Bytes& b) {
             const int32_t version = 1;
             std::memcpy(b.data() + fields - 4, &version, sizeof version);
         }},
    };
    for (const Alteration& alteration : alterations) {
        SCOPED_TRACE(alteration.title);
        qmtest::Bytes altered = bytes;
        alteration.alter(altered);
        qmtest::writeBytes(path, altered);
        EXPECT_FALSE(readInto(*read));
        // read still holds the five segments from the successful round trip, so an unchanged count
        // shows that the refused read left the plan as it was.
        EXPECT_EQ(read->filterSegmentByTimeStep().size(), plan->filterSegmentByTimeStep().size());
    }
}

// A plan of a document's root rebuilds its spectrum file; one read from a
// filter whose ".qmfs" has other segment bounds makes checkSpectrumFile
// recompute it and mark the whole tree, a fitting one changes nothing.
TEST(FilterPlanTest, CheckSpectrumFileRecomputesOnlyAnUnfitFile)
{
    qmaplan::SyntheticAnalysis analysis;
    ASSERT_TRUE(analysis.open());
    QMaSubAnalysis* root = analysis.root();
    QMaFilterPlan* plan = root->filterPlan();
    ASSERT_NE(plan, nullptr);
    ASSERT_TRUE(root->splitAtTime(40, nullptr, nullptr));
    QMaFilterPlanSpectrumFile* spectrumFile = plan->spectrumFile();
    ASSERT_NE(spectrumFile, nullptr);
    // After the split, the root's plan has the segments [0, 40) and [40, 100), and the spectrum
    // file holds one index for each.
    ASSERT_EQ(spectrumFile->numberOfIndices(), 2);
    const std::string name = spectrumFile->fileName();
    const qmtest::Bytes fitting = qmtest::readBytes(name);

    root->markAllAsDirty(QMaFilterPlanChanged(0));
    plan->checkSpectrumFile();
    // The file already fits the plan, so checkSpectrumFile leaves its bytes unchanged and adds no
    // pending changes to the root.
    EXPECT_EQ(qmtest::readBytes(name), fitting);
    EXPECT_EQ(root->PendingChanges, 0);

    // The same file rewritten for other bounds: unfit.
    QMaFilterPlan::Segments other{{0, QMaFilterPlanSegment(0, 0, 0, 60)},
                                  {60, QMaFilterPlanSegment(1, 1, 60, 100)}};
    ASSERT_TRUE(spectrumFile->update(analysis.document()->firstPass(), other, 2));
    EXPECT_FALSE(spectrumFile->isCompatible(plan->filterSegmentByTimeStep()));
    const int revision = plan->revision();
    plan->checkSpectrumFile();
    EXPECT_TRUE(spectrumFile->isCompatible(plan->filterSegmentByTimeStep()));
    // Recomputing the spectrum file leaves the plan's revision alone; the only other effects are
    // the rewritten file and AllChanged on every node of the tree.
    EXPECT_EQ(plan->revision(), revision);
    EXPECT_EQ(root->PendingChanges, AllChanged);
    for (const QMaSubAnalysis* child : root->subAnalyses())
        EXPECT_EQ(child->PendingChanges, AllChanged);
}

TEST(FilterPlanTest, DumpListsSegmentsAndCombinations)
{
    qmtest::TempFolder temp("qmaplandump");
    Ref<QMaFilterPlan> plan = planOf({{0, {{0, 100}}}, {1, {{20, 50}}}});
    const std::string path = temp.path("dump.txt");
    {
        OsiFileStream out;
        ASSERT_TRUE(out.open(path.c_str(), "w"));
        // indent is passed by reference and must come back to zero, which shows the dump closed
        // every level it opened.
        int indent = 0;
        plan->dump(out, indent, "FilterPlan");
        EXPECT_EQ(indent, 0);
    }
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    // rfind with start position 0 can only match at position 0, so this checks that the text
    // begins with the header, the two sizes and the first segment.
    EXPECT_EQ(text.rfind("QMaFilterPlan FilterPlan\n{\n\n  Revision=1\n"
                         "\n  FilterSegmentByTimeStepSize=3\n\n  FilterCombinationByIdSize=2\n"
                         "  QMaFilterPlanSegment rFilterPlanSegment\n  {\n\n    Index=0\n",
                         0),
              0u);
    EXPECT_NE(text.find("  QMaFilterCombination rFilterCombination\n  {\n\n    Id=1\n"
                        "\n    FilterIds=2\n    {\n      [0,1,]\n  }\n"),
              std::string::npos);
    // The dump ends by closing the outermost brace.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

} // namespace
