// The filter plan spectrum file: records reused or recomputed by update,
// filter write-back in place, the outer gain, copies beside filter files,
// and files that cannot be trusted or written.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "qmaaverage.h"
#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmtestfiles.h"

namespace {

using qmaplan::Ref;
using Segments = QMaFilterPlan::Segments;

// Segments is keyed by BeginTime, so a later segment that has the same begin replaces an earlier
// one, and the map holds one segment per start time.
Segments segmentsOf(std::initializer_list<QMaFilterPlanSegment> list)
{
    Segments segments;
    for (const QMaFilterPlanSegment& segment : list)
        segments[segment.BeginTime] = segment;
    return segments;
}

using qmtest::FileSizeLimit;

// Each test opens a synthetic analysis and builds a plan spectrum file on its root, named after
// the sound file with ".qmfs" appended.
class PlanSpectrumFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(analysis_.open());
        file_.reset(new QMaFilterPlanSpectrumFile(analysis_.root()));
        ASSERT_FALSE(file_->fileName().empty());
        EXPECT_EQ(file_->fileName(), analysis_.path("song.wav.qmfs"));
    }

    const QMaSpectrumByTimeStep* pass() const { return analysis_.document()->firstPass(); }

    // A snapshot of one record. firstBand is band 0 of the filter's first spectrum buffer, which
    // editRecord overwrites, so a copied record can be told from a recomputed one.
    struct Record {
        int revision;
        double firstBand;   // of the filter's first spectrum
        int begin;
        int end;
    };
    std::vector<Record> records() const
    {
        std::vector<Record> result;
        QMaFilterPlanSpectrumAccessor accessor(file_.get());
        // An index that fails to load is reported but still pushed, with whatever the accessor
        // holds at that moment.
        for (int i = 0; i < file_->numberOfIndices(); ++i) {
            EXPECT_TRUE(accessor.index(i));
            result.push_back({accessor.revision(), accessor.filter()->SpectrumBuffers[0]->levels()[0],
                              accessor.beginTime(), accessor.endTime()});
        }
        return result;
    }

    // Edits the filter of record i in place and writes it back.
    void editRecord(int i, double firstBand)
    {
        QMaFilterPlanSpectrumAccessor accessor(file_.get());
        ASSERT_TRUE(accessor.index(i));
        accessor.filter()->SpectrumBuffers[0]->levels()[0] = firstBand;
        // Each write-back raises the record's revision by one. A freshly computed record has
        // revision 0, so after one edit it shows revision 1, as the first step below expects.
        accessor.filterUpdateEnd(1.5, 0.25, GainChanged);
    }

    qmaplan::SyntheticAnalysis analysis_;
    Ref<QMaFilterPlanSpectrumFile> file_;
};

TEST_F(PlanSpectrumFileTest, UpdateCopiesRecordsWhoseSegmentKeptItsBoundsAndCombination)
{
    // Segment [0, 40) uses combination 0 and [40, 100) uses combination 1, out of 2 combinations,
    // over the 100 time steps asserted next.
    const Segments two = segmentsOf({{0, 0, 0, 40}, {1, 1, 40, 100}});
    ASSERT_TRUE(file_->update(pass(), two, 2));
    EXPECT_EQ(file_->numberOfTimeSteps(), 100);
    // Record 0 is edited once and record 1 twice, so their revisions differ (1 and 2).
    editRecord(0, 7.0);
    editRecord(1, 5.0);
    editRecord(1, 6.0);
    // The bytes are taken after the edits, so the repeated update must keep the edits to compare
    // equal.
    const qmtest::Bytes edited = qmtest::readBytes(file_->fileName());

    // The same segments again: every record copied, an equal file.
    ASSERT_TRUE(file_->update(pass(), two, 2));
    EXPECT_EQ(qmtest::readBytes(file_->fileName()), edited);

    struct Step {
        const char* title;
        Segments segments;
        int combinations;
        std::vector<Record> expected;
    };
    // The steps run in order. Each one starts from the file left by the previous step and by the
    // editRecord(0, 3.0) at the end of the loop.
    const Step steps[] = {
        {"a segment split in two: both pieces computed, the rest copied",
         segmentsOf({{0, 0, 0, 40}, {1, 1, 40, 70}, {2, 1, 70, 100}}),
         2,
         {{1, 7.0, 0, 40}, {0, 0.0, 40, 70}, {0, 0.0, 70, 100}}},
        {"another combination on the same bounds is computed",
         segmentsOf({{0, 1, 0, 40}, {1, 1, 40, 70}, {2, 1, 70, 100}}),
         2,
         {{0, 0.0, 0, 40}, {0, 0.0, 40, 70}, {0, 0.0, 70, 100}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.title);
        // In step one record 0 keeps revision 1 and band 7.0, because [0, 40) is unchanged. [40,
        // 100) splits into [40, 70) and [70, 100), which come back at revision 0 with band 0.0. In
        // step two, record 0 (edited to revision 2 and band 3.0) changes from combination 0 to 1
        // on the same bounds, so it is recomputed.
        ASSERT_TRUE(file_->update(pass(), step.segments, step.combinations));
        const std::vector<Record> got = records();
        ASSERT_EQ(got.size(), step.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].revision, step.expected[i].revision) << i;
            EXPECT_EQ(got[i].firstBand, step.expected[i].firstBand) << i;
            EXPECT_EQ(got[i].begin, step.expected[i].begin) << i;
            EXPECT_EQ(got[i].end, step.expected[i].end) << i;
        }
        // This edit gives record 0 a value that the next step's expectation would reveal if the
        // record were copied.
        editRecord(0, 3.0);
    }
    // A change of the number of combinations recomputes every record.
    ASSERT_TRUE(file_->update(pass(), steps[1].segments, 3));
    for (const Record& record : records())
        EXPECT_EQ(record.revision, 0);

    // A computed record holds the segment's average from the first pass.
    QMaFilterPlanSpectrumAccessor accessor(file_.get());
    ASSERT_TRUE(accessor.index(1));
    // Reference average computed directly from the first pass over [40, 70), the span of record 1.
    const Ref<QMaAverageSpectrum> expected(
        new QMaAverageSpectrum(pass()->analysisFramework(), pass(), QMaTimeSegment{40, 70}, false));
    EXPECT_EQ(accessor.average()->Count, expected->Count);
    EXPECT_EQ(accessor.average()->SpectrumBuffers[2]->levels()[1],
              expected->SpectrumBuffers[2]->levels()[1]);
    // The filter's series span the record's segment, 70 − 40 = 30 time steps.
    EXPECT_EQ(accessor.filter()->TimeSeriesBuffers[0]->numberOfTimeSteps(), 30);
    // Three records exist, so 3 is one past the end, and a negative index is refused as well.
    EXPECT_FALSE(accessor.index(3));
    EXPECT_FALSE(accessor.index(-1));
}

TEST_F(PlanSpectrumFileTest, FilterWriteBackChangesOnlyTheRecordsHeadAndFilter)
{
    ASSERT_TRUE(file_->update(pass(), segmentsOf({{0, 0, 0, 40}, {1, 1, 40, 100}}), 2));
    const qmtest::Bytes before = qmtest::readBytes(file_->fileName());
    QMaFilterPlanSpectrumAccessor accessor(file_.get());
    ASSERT_TRUE(accessor.index(1));
    // The file offset where record 1 starts, used to bound the bytes the write-back may touch.
    const int64_t offset = accessor.recordOffset();
    accessor.filter()->SpectrumBuffers[1]->levels()[2] = -4.0;
    accessor.filterUpdateEnd(2.0, 0.5, FilterChanged);
    const qmtest::Bytes after = qmtest::readBytes(file_->fileName());
    ASSERT_EQ(after.size(), before.size());

    // Changes, revision and combination id (3 longs), gain and air, then
    // the filter's block, whose first 8 bytes hold its length.
    const int64_t filterBlock = offset + 12 + 16;
    int64_t filterLength = 0;
    std::memcpy(&filterLength, before.data() + filterBlock, sizeof filterLength);
    std::size_t first = 0;
    // first becomes the first differing byte and last one past the last differing byte. For equal
    // files first reaches the size and last reaches 0, and both bounds below still hold.
    while (first < before.size() && before[first] == after[first])
        ++first;
    std::size_t last = before.size();
    while (last > 0 && before[last - 1] == after[last - 1])
        --last;
    // Every changed byte lies from the record's start up to the end that the filter block's length
    // field gives, so nothing before the record or past its filter is touched.
    EXPECT_GE(int64_t(first), offset);
    EXPECT_LE(int64_t(last), filterBlock + filterLength);

    QMaFilterPlanSpectrumAccessor check(file_.get());
    ASSERT_TRUE(check.index(1));
    // One write-back from the computed revision 0 gives revision 1. The changes flag, gain and air
    // are stored as passed.
    EXPECT_EQ(check.revision(), 1);
    EXPECT_EQ(check.changes(), FilterChanged);
    EXPECT_EQ(check.gain(), 2.0);
    EXPECT_EQ(check.air(), 0.5);
    EXPECT_EQ(check.filter()->SpectrumBuffers[1]->levels()[2], -4.0);

    // A filter whose series no longer have the record's length would
    // overwrite the average behind it: it is not written.
    check.filter()->TimeSeriesBuffers[0]->numberOfTimeSteps(3);
    check.filterUpdateEnd(9.0, 9.0, AllChanged);
    // Reading record 1 again still shows revision 1, so the write with gain 9.0 and AllChanged was
    // dropped.
    ASSERT_TRUE(accessor.index(1));
    EXPECT_EQ(accessor.revision(), 1);
}

TEST_F(PlanSpectrumFileTest, OuterGainIsPatchedOnlyIntoAnExistingFile)
{
    ASSERT_TRUE(file_->update(pass(), segmentsOf({{0, 0, 0, 100}}), 1));
    // The gain is patched into the file. A new object on the same root reads it back along with
    // the single record.
    ASSERT_TRUE(file_->updateOuterGain(-2.5));
    Ref<QMaFilterPlanSpectrumFile> reread(new QMaFilterPlanSpectrumFile(analysis_.root()));
    EXPECT_EQ(reread->outerGain(), -2.5);
    EXPECT_EQ(reread->numberOfIndices(), 1);

    // Once the file is gone the patch fails, and the held gain stays at -2.5 instead of taking
    // 4.0.
    std::filesystem::remove(file_->fileName().c_str());
    EXPECT_FALSE(file_->updateOuterGain(4.0));
    EXPECT_EQ(file_->outerGain(), -2.5);
}

TEST_F(PlanSpectrumFileTest, FollowsTheFilterFileItIsWrittenOrReadBeside)
{
    ASSERT_TRUE(file_->update(pass(), segmentsOf({{0, 0, 0, 100}}), 1));
    const std::string original = file_->fileName();
    const qmtest::Bytes bytes = qmtest::readBytes(original);
    OsiStructuredFile filter("QMaFilterFile", 0);
    const std::string kept = analysis_.path("kept.qmf");
    ASSERT_TRUE(filter.open(kept.c_str(), true));
    // With true, a copy lands beside the filter file as "kept.qmfs" with equal bytes, while the
    // object keeps its own name.
    EXPECT_TRUE(file_->write(filter, true, nullptr));
    EXPECT_EQ(qmtest::readBytes(kept + "s"), bytes);
    EXPECT_EQ(file_->fileName(), original);

    const std::string adopted = analysis_.path("adopted.qmf");
    ASSERT_TRUE(filter.open(adopted.c_str(), true));
    // With false, the object adopts "adopted.qmfs" as its name.
    EXPECT_TRUE(file_->write(filter, false, nullptr));
    EXPECT_EQ(file_->fileName(), adopted + "s");

    // Reading follows a filter file to its ".qmfs"; a missing one leaves a
    // header that fits no plan, so the plan recomputes it.
    EXPECT_TRUE(file_->read(filter, false, nullptr));
    EXPECT_EQ(file_->numberOfIndices(), 1);
    const std::string missing = analysis_.path("missing.qmf");
    ASSERT_TRUE(filter.open(missing.c_str(), true));
    // missing.qmfs does not exist. The read fails, yet the name still moves there and the records
    // drop to none.
    EXPECT_FALSE(file_->read(filter, false, nullptr));
    EXPECT_EQ(file_->fileName(), missing + "s");
    EXPECT_EQ(file_->numberOfIndices(), 0);
    EXPECT_FALSE(file_->isCompatible(segmentsOf({{0, 0, 0, 100}})));
}

TEST_F(PlanSpectrumFileTest, AFailedUpdateKeepsTheFileAndTheHeaderThatDescribesIt)
{
    const Segments one = segmentsOf({{0, 0, 0, 100}});
    ASSERT_TRUE(file_->update(pass(), one, 1));
    editRecord(0, 2.0);
    // Captured after the edit, to show that the failed update leaves the edited record as it was.
    const int revision = records().at(0).revision;
    const qmtest::Bytes bytes = qmtest::readBytes(file_->fileName());
    const Segments split = segmentsOf({{0, 0, 0, 50}, {1, 1, 50, 100}});
    {
        // The limit is scoped, so only the split update runs under the 1024-byte cap, and that
        // update fails.
        FileSizeLimit limit(1024);
        EXPECT_FALSE(file_->update(pass(), split, 2));
    }
    // The bytes, the one-segment header, the absence of a ".tmp" leftover and the edited record
    // all show that the failed rewrite was thrown away.
    EXPECT_EQ(qmtest::readBytes(file_->fileName()), bytes);
    EXPECT_TRUE(file_->isCompatible(one));
    EXPECT_EQ(file_->numberOfCombinationIds(), 1);
    EXPECT_FALSE(std::filesystem::exists(std::string(file_->fileName()) + ".tmp"));
    const std::vector<Record> kept = records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].revision, revision);
    EXPECT_EQ(kept[0].firstBand, 2.0);

    // A copy into a folder that is a regular file fails: the name stays
    // with the file it describes.
    const std::string blocked = analysis_.path("blocked");
    // A regular file at this path, so it cannot serve as a folder for the copy.
    qmtest::writeBytes(blocked, {1});
    // The name is captured before the write, so it can be compared afterwards.
    const std::string name = file_->fileName();
    OsiStructuredFile filter("QMaFilterFile", 0);
    ASSERT_TRUE(filter.open(analysis_.path("elsewhere.qmf").c_str(), true));
    EXPECT_TRUE(file_->write(filter, false, blocked.c_str()));
    EXPECT_EQ(file_->fileName(), name);
}

TEST_F(PlanSpectrumFileTest, AlteredFilesAreRefused)
{
    ASSERT_TRUE(file_->update(pass(), segmentsOf({{0, 0, 0, 40}, {1, 1, 40, 100}}), 2));
    const std::string path = file_->fileName();
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    // The content starts with the outer gain, the two counts and the
    // segment count; the record table sits at tablePosition.
    OsiStructuredFile probe(QMaFilterPlanSpectrumFile::ClassName,
                            QMaFilterPlanSpectrumFile::ClassVersion);
    ASSERT_TRUE(probe.open(path.c_str(), false));
    // The stream position right after the structured-file header, where the content begins.
    const int64_t content = probe.stream().tell();
    probe.close();
    // The record table's position, taken from the written file before any alteration.
    const int64_t table = file_->tablePosition();

    struct Alteration {
        const char* title;
        std::function<void(qmtest::Bytes&)> alter;
        bool headerRead;   // the header is still believed
    };
    const Alteration alterations[] = {
        {"truncated inside the records", [&](qmtest::Bytes& b) { b.resize(b.size() - 100); }, true},
        {"truncated inside the header",
         [&](qmtest::Bytes& b) { b.resize(std::size_t(content + 10)); }, false},
        {"huge segment count",
         [&](qmtest::Bytes& b) {
             const int32_t huge = 0x7fffff00;
             // Per the comment above, 8 bytes of outer gain and two 4-byte counts put the segment
             // count at content + 16.
             std::memcpy(b.data() + content + 16, &huge, sizeof huge);
         },
         false},
        {"a table entry pointing past the file",
         [&](qmtest::Bytes& b) {
             const int64_t far = int64_t(b.size()) + 1000;
             // The 8 bytes at table + 8 are set 1000 bytes past the end. The header still reads,
             // but record 1 becomes unreadable.
             std::memcpy(b.data() + table + 8, &far, sizeof far);
         },
         true},
    };
    for (const Alteration& alteration : alterations) {
        SCOPED_TRACE(alteration.title);
        // Each alteration starts from the original bytes, so no damage carries over to the next
        // one.
        qmtest::Bytes altered = bytes;
        alteration.alter(altered);
        qmtest::writeBytes(path, altered);
        // A fresh object, so no state from an earlier read survives.
        Ref<QMaFilterPlanSpectrumFile> reread(new QMaFilterPlanSpectrumFile(analysis_.root()));
        EXPECT_EQ(reread->read(path.c_str()), alteration.headerRead);
        if (!alteration.headerRead)
            continue;
        // Whatever the header says, a record is read only when it is whole.
        QMaFilterPlanSpectrumAccessor accessor(reread.get());
        EXPECT_TRUE(accessor.index(0));
        // In both cases where the header is read, record 1 is the damaged one: it is cut short or
        // points past the file.
        EXPECT_FALSE(accessor.index(1));
        // A failed read is never written back.
        accessor.filterUpdateEnd(1.0, 1.0, AllChanged);
    }
}

} // namespace
