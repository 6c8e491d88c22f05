// The filter realisation file: its exact layout (24-byte table entries read
// by other processes), patching versus rewriting, the lock shared with other
// processes, the indexed reader, and files that cannot be trusted or written.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cofilelock.h"
#include "qmaaverage.h"
#include "qmafilterplan.h"
#include "qmaplan_fixture.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmatimeselection.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

using qmtest::exitCode;
using qmtest::holdLock;

using qmaplan::Ref;
using Clock = std::chrono::steady_clock;

using qmtest::FileSizeLimit;

// A table entry as the bytes of the file hold it.
QMaFilterRealisationEntry entryAt(const qmtest::Bytes& bytes, int64_t table, int index)
{
    // The entry's raw bytes are copied, so the struct's layout must match the file's. Entry index
    // starts EntrySize × index bytes after the table.
    QMaFilterRealisationEntry entry;
    std::memcpy(&entry, bytes.data() + table + QMaFilterRealisationFile::EntrySize * index,
                sizeof entry);
    return entry;
}

// The ranges of bytes in which two files of equal length differ.
std::vector<std::pair<int64_t, int64_t>> differences(const qmtest::Bytes& a, const qmtest::Bytes& b)
{
    // Only the common length is compared. Runs of adjacent differing bytes merge into half-open
    // ranges: differing bytes 5, 6 and 7 give {5, 8}.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] == b[i])
            continue;
        if (!ranges.empty() && ranges.back().second == int64_t(i))
            ranges.back().second = int64_t(i) + 1;
        else
            ranges.push_back({int64_t(i), int64_t(i) + 1});
    }
    return ranges;
}

class RealisationFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(analysis_.open());
        // Splitting the root at time 40 gives the plan two records, [0, 40) and [40, 100).
        ASSERT_TRUE(root()->splitAtTime(40, nullptr, nullptr));
        ASSERT_EQ(spectrumFile()->numberOfIndices(), 2);
    }

    QMaSubAnalysis* root() const { return analysis_.root(); }
    const QMaFilterPlanSpectrumFile* spectrumFile() const
    {
        return root()->filterPlan()->spectrumFile();
    }
    QMaFilterRealisationFile* documentFile() const
    {
        return analysis_.document()->realisationFile();
    }

    // A realisation file of its own, synchronised once.
    Ref<QMaFilterRealisationFile> ownFile(const std::string& name = "own.qmfr")
    {
        // The file lies in the analysis folder and is synchronised against the root's plan
        // spectrum file.
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(analysis_.path(name).c_str()));
        file->synchronise(spectrumFile());
        return file;
    }

    qmaplan::SyntheticAnalysis analysis_;
};

TEST_F(RealisationFileTest, FirstSynchroniseWritesTheWholeFileInItsExactLayout)
{
    Ref<QMaFilterRealisationFile> file(
        new QMaFilterRealisationFile(analysis_.path("new.qmfr").c_str()));
    // Before anything is read or written the header is empty, and both positions are -1.
    EXPECT_EQ(file->numberOfSegments(), 0);
    EXPECT_EQ(file->numberOfTimeSteps(), 0);
    EXPECT_EQ(file->outerGain(), 0.0);
    EXPECT_EQ(file->tablePosition(), -1);
    EXPECT_EQ(file->gainPosition(), -1);

    // The outer gain is set on the root's time selection before synchronising, so the file must
    // carry -1.5.
    ASSERT_TRUE(root()->timeSelection()->gain(-1.5));
    file->synchronise(spectrumFile());
    // No ".tmp" file remains after the write.
    EXPECT_FALSE(std::filesystem::exists(analysis_.path("new.qmfr.tmp")));
    Ref<QMaFilterRealisationFile> reread(
        new QMaFilterRealisationFile(analysis_.path("new.qmfr").c_str()));
    EXPECT_EQ(reread->numberOfSegments(), 2);
    EXPECT_EQ(reread->numberOfCombinationIds(), spectrumFile()->numberOfCombinationIds());
    EXPECT_EQ(reread->numberOfTimeSteps(), 100);
    EXPECT_EQ(reread->outerGain(), -1.5);
    EXPECT_EQ(reread->tablePosition(), file->tablePosition());
    EXPECT_EQ(reread->gainPosition(), file->gainPosition());
    // The table starts right after the 8-byte outer gain.
    EXPECT_EQ(file->tablePosition(), file->gainPosition() + 8);

    // Entry i at table + 24 i, its record (gain, air, filter) at the offset
    // it names, both agreeing with the plan spectrum file's record i.
    const qmtest::Bytes bytes = qmtest::readBytes(analysis_.path("new.qmfr"));
    double gain = 0.0;
    std::memcpy(&gain, bytes.data() + file->gainPosition(), sizeof gain);
    EXPECT_EQ(gain, -1.5);
    QMaFilterPlanSpectrumAccessor records(spectrumFile());
    QMaFilterRealisationAccessor accessor(reread.get());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(records.index(i));
        const QMaFilterRealisationEntry entry = entryAt(bytes, file->tablePosition(), i);
        EXPECT_EQ(entry.Revision, records.revision());
        EXPECT_EQ(entry.BeginTime, records.beginTime());
        EXPECT_EQ(entry.EndTime, records.endTime());
        EXPECT_EQ(entry.CombinationId, records.combinationId());
        double values[2];
        // A record begins with its gain and air as two doubles.
        std::memcpy(values, bytes.data() + entry.RecordOffset, sizeof values);
        EXPECT_EQ(values[0], records.gain());
        EXPECT_EQ(values[1], records.air());
        // With no known revision passed, the accessor reads the entry and the filter at the
        // entry's offset.
        ASSERT_TRUE(accessor.index(i, nullptr));
        EXPECT_EQ(accessor.recordOffset(), entry.RecordOffset);
        EXPECT_EQ(accessor.filter()->SpectrumBuffers[0]->levels()[1],
                  records.filter()->SpectrumBuffers[0]->levels()[1]);
    }
}

TEST_F(RealisationFileTest, AGainEditChangesOnlyTheOuterGainsBytes)
{
    // The document's own realisation file, which follows edits to the plan.
    QMaFilterRealisationFile* file = documentFile();
    ASSERT_NE(file, nullptr);
    const std::string path = file->fileName();
    const qmtest::Bytes before = qmtest::readBytes(path);
    // The gain edit reaches the file at once, so the bytes read right after already show it.
    ASSERT_TRUE(root()->timeSelection()->gain(-4.0));
    const qmtest::Bytes after = qmtest::readBytes(path);
    ASSERT_EQ(after.size(), before.size());
    // Every differing range must fall within the 8 bytes at gainPosition.
    for (const auto& range : differences(before, after)) {
        EXPECT_GE(range.first, file->gainPosition());
        EXPECT_LE(range.second, file->gainPosition() + 8);
    }
    EXPECT_EQ(file->outerGain(), -4.0);
    // Nothing changed since: a synchronise leaves every byte.
    file->synchronise(spectrumFile());
    EXPECT_EQ(qmtest::readBytes(path), after);
}

TEST_F(RealisationFileTest, ARecalculatedSegmentPatchesItsEntryAndRecordOnly)
{
    QMaFilterRealisationFile* file = documentFile();
    const std::string path = file->fileName();
    const qmtest::Bytes before = qmtest::readBytes(path);
    // Both entries are captured before the edit.
    const QMaFilterRealisationEntry first = entryAt(before, file->tablePosition(), 0);
    const QMaFilterRealisationEntry second = entryAt(before, file->tablePosition(), 1);
    // The second child covers plan segment 1 only.
    QMaSubAnalysis* child = root()->subAnalyses().at(1);
    ASSERT_EQ(child->timeSelection()->beginTimeLimit(), 40);
    // A gain change on the child recomputes only plan segment 1.
    ASSERT_TRUE(child->timeSelection()->gain(2.0));

    const qmtest::Bytes after = qmtest::readBytes(path);
    ASSERT_EQ(after.size(), before.size());
    const QMaFilterRealisationEntry patched = entryAt(after, file->tablePosition(), 1);
    // The revision rises by one and the offset is kept, so the record is patched in place and the
    // file size stays.
    EXPECT_EQ(patched.Revision, second.Revision + 1);
    EXPECT_EQ(patched.RecordOffset, second.RecordOffset);
    EXPECT_EQ(entryAt(after, file->tablePosition(), 0).Revision, first.Revision);
    // Entry 1 begins one entry past the table. It holds an 8-byte RecordOffset and then four
    // 4-byte longs, 8 + 16 = 24, so its revision sits at bytes 8 to 12.
    const int64_t entry = file->tablePosition() + QMaFilterRealisationFile::EntrySize;
    for (const auto& range : differences(before, after)) {
        const bool inEntry = range.first >= entry + 8 && range.second <= entry + 12;
        // Any byte at or past the record's offset counts as part of the record.
        const bool inRecord = range.first >= second.RecordOffset;
        EXPECT_TRUE(inEntry || inRecord) << range.first;
    }
    double gain = 0.0;
    // The patched record starts with the child's gain, 2.0.
    std::memcpy(&gain, after.data() + second.RecordOffset, sizeof gain);
    EXPECT_EQ(gain, 2.0);
}

TEST_F(RealisationFileTest, ANewShapeOrFrameworkRewritesTheWholeFile)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    ASSERT_EQ(file->numberOfSegments(), 2);
    // A third segment [70, 100) changes the shape, so synchronise rewrites the whole file and the
    // new entry 2 can be read back.
    ASSERT_TRUE(root()->splitAtTime(70, nullptr, nullptr));
    file->synchronise(spectrumFile());
    EXPECT_EQ(file->numberOfSegments(), 3);
    Ref<QMaFilterRealisationFile> reread(new QMaFilterRealisationFile(file->fileName().c_str()));
    EXPECT_EQ(reread->numberOfSegments(), 3);
    QMaFilterRealisationAccessor accessor(reread.get());
    ASSERT_TRUE(accessor.index(2, nullptr));
    EXPECT_EQ(accessor.beginTime(), 70);
    EXPECT_EQ(accessor.endTime(), 100);

    // A plan spectrum file of another sampling frequency.
    qmaplan::AnalysisFixture fixture;
    // A different sampling frequency gives another framework. The other analysis is not split, so
    // it has one segment.
    fixture.rate = 16000.0;
    qmaplan::SyntheticAnalysis other(fixture);
    ASSERT_TRUE(other.open());
    file->synchronise(other.root()->filterPlan()->spectrumFile());
    EXPECT_EQ(file->analysisFramework()->samplingFrequency(), 16000.0);
    EXPECT_EQ(file->numberOfSegments(), 1);
    reread.reset(new QMaFilterRealisationFile(file->fileName().c_str()));
    EXPECT_EQ(reread->analysisFramework()->samplingFrequency(), 16000.0);
    // The accessor is re-initialised on the new object that replaced the old reread.
    accessor.initialise(reread.get());
    ASSERT_TRUE(accessor.index(0, nullptr));
    EXPECT_TRUE(accessor.filter()->isCompatible(other.root()));
}

TEST_F(RealisationFileTest, TheAccessorReadsOnlyWhatChangedAndWhatMatchesThePlan)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    QMaFilterRealisationAccessor accessor(file.get());
    ASSERT_TRUE(accessor.index(1, nullptr));
    const int revision = accessor.revision();
    const int64_t offset = accessor.recordOffset();
    ASSERT_TRUE(accessor.index(0, nullptr));

    // The known revision: nothing read, the previous entry kept.
    EXPECT_FALSE(accessor.index(1, &revision));
    EXPECT_EQ(accessor.beginTime(), 0);
    const int older = revision - 1;
    // An older revision makes it read entry 1 again.
    EXPECT_TRUE(accessor.index(1, &older));
    EXPECT_EQ(accessor.recordOffset(), offset);
    EXPECT_EQ(accessor.currentIndex(), 1);
    EXPECT_FALSE(accessor.index(-1, nullptr));
    // Only entries 0 and 1 exist.
    EXPECT_FALSE(accessor.index(2, nullptr));

    // A plan that was rebuilt since the file was written: its segment 1 is
    // [40, 70) while the file's entry 1 still holds [40, 100).
    ASSERT_TRUE(accessor.index(0, nullptr));
    const QMaFilterPlanSegment rebuilt(1, 1, 40, 70);
    // The segment's end, 70, differs from the entry's end, 100. The entry is refused, and the
    // accessor keeps entry 0, whose end is 40.
    EXPECT_FALSE(accessor.index(1, nullptr, &rebuilt));
    EXPECT_EQ(accessor.endTime(), 40);
    // Segments are keyed by begin time, so the segment at 40 is plan segment 1.
    const QMaFilterPlanSegment current = spectrumFile()->segments().at(40);
    EXPECT_TRUE(accessor.index(1, nullptr, &current));
}

TEST_F(RealisationFileTest, WritersWaitForTheLockAndReadersIndexTheTableUnderIt)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    const std::string path = file->fileName();
    ASSERT_TRUE(root()->timeSelection()->gain(-2.0));

    // A separate process holds the file's lock for the given time and reports through its exit
    // code.
    const pid_t holder = holdLock(path, 300);
    ASSERT_GT(holder, 0);
    // The gain patch has to wait until the holder releases the lock.
    file->synchroniseOuterGain(spectrumFile());
    // The holder saw no write while it held the lock; the write came after.
    EXPECT_EQ(exitCode(holder), 0);
    EXPECT_EQ(file->outerGain(), -2.0);

    ASSERT_TRUE(root()->splitAtTime(70, nullptr, nullptr));
    // The same holds for a whole rewrite after a new split.
    const pid_t second = holdLock(path, 200);
    ASSERT_GT(second, 0);
    file->synchronise(spectrumFile());
    EXPECT_EQ(exitCode(second), 0);
    ASSERT_EQ(file->numberOfSegments(), 3);

    // Another process takes the lock, then reads entry i at table + 24 i and
    // its record's gain with plain reads, as the processing engine does.
    const int64_t table = file->tablePosition();
    std::vector<QMaFilterRealisationEntry> expected;
    QMaFilterRealisationAccessor accessor(file.get());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(accessor.index(i, nullptr));
        expected.push_back({accessor.recordOffset(), accessor.revision(), accessor.beginTime(),
                            accessor.endTime(), accessor.combinationId()});
    }
    // The forked child reads the file the way another process would, with the lock taken.
    const pid_t reader = ::fork();
    if (reader == 0) {
        OsiFileLock lock;
        // The file is opened only once the lock is obtained. Otherwise in stays null and the check
        // fails.
        FILE* in = lock.lock(path.c_str(), 5, 200) ? std::fopen(path.c_str(), "rb") : nullptr;
        bool same = in != nullptr;
        // Entries are read from last to first, each by seeking to its own 24-byte slot and
        // comparing every field with the accessor's values.
        for (int i = 2; same && i >= 0; --i) {
            QMaFilterRealisationEntry entry;
            same = std::fseek(in, long(table + 24 * i), SEEK_SET) == 0
                   && std::fread(&entry, 24, 1, in) == 1
                   && entry.RecordOffset == expected[std::size_t(i)].RecordOffset
                   && entry.Revision == expected[std::size_t(i)].Revision
                   && entry.BeginTime == expected[std::size_t(i)].BeginTime
                   && entry.EndTime == expected[std::size_t(i)].EndTime
                   && entry.CombinationId == expected[std::size_t(i)].CombinationId;
        }
        if (in)
            std::fclose(in);
        lock.unlock();
        ::_exit(same ? 0 : 1);
    }
    EXPECT_EQ(exitCode(reader), 0);
    // Once every process is done, no lock remains on the file.
    EXPECT_FALSE(OsiFileLock::isLock(path.c_str()));
}

TEST_F(RealisationFileTest, AFailedRewriteKeepsThePreviousFileAndHeader)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    const qmtest::Bytes bytes = qmtest::readBytes(file->fileName());
    ASSERT_TRUE(root()->splitAtTime(70, nullptr, nullptr));
    {
        // Under the 1024-byte cap the rewrite for three segments fails.
        FileSizeLimit limit(1024);
        file->synchronise(spectrumFile());
    }
    // The previous bytes, the two-segment header, no ".tmp" leftover and a readable entry 1 show
    // the old file was kept.
    EXPECT_EQ(qmtest::readBytes(file->fileName()), bytes);
    EXPECT_EQ(file->numberOfSegments(), 2);
    EXPECT_FALSE(std::filesystem::exists(std::string(file->fileName()) + ".tmp"));
    QMaFilterRealisationAccessor accessor(file.get());
    EXPECT_TRUE(accessor.index(1, nullptr));
    // And succeeds once the disk has room.
    file->synchronise(spectrumFile());
    EXPECT_EQ(file->numberOfSegments(), 3);

    // Before a header was read or written the gain's place is unknown:
    // nothing is written, and the held gain stays.
    Ref<QMaFilterRealisationFile> unknown(
        new QMaFilterRealisationFile(analysis_.path("unknown.qmfr").c_str()));
    // A fresh object for a file that does not exist has no gainPosition, so nothing is written and
    // no file is created.
    unknown->synchroniseOuterGain(spectrumFile());
    EXPECT_FALSE(std::filesystem::exists(analysis_.path("unknown.qmfr")));
    EXPECT_EQ(unknown->outerGain(), 0.0);
}

// Writes a realisation file as a writer whose longs are 8 bytes would: its
// size header says so and every long takes 8 bytes.
void writeWithWideLongs(const std::string& path, const std::string& headerFile,
                        const QMaFilterRealisationFile& model)
{
    qmtest::Bytes header = {0xFF, 0x01, 0, 0};
    header.insert(header.end(), OsiFileStream::SizeofNativeType,
                  OsiFileStream::SizeofNativeType + OsiFileStream::TypeSizeSlots);
    header[4 + 5] = 8;   // the slot of Long
    qmtest::writeBytes(headerFile, header);
    OsiStructuredFile out(QMaFilterRealisationFile::ClassName,
                          QMaFilterRealisationFile::ClassVersion);
    // Reading the crafted header makes the stream store each type at the sizes it lists. The
    // stream is closed before the real file is opened.
    ASSERT_TRUE(out.stream().open(headerFile.c_str(), "rb"));
    ASSERT_TRUE(out.stream().readSizeofHeader());
    out.stream().close();
    ASSERT_TRUE(out.open(path.c_str(), true));
    // Long now takes 8 bytes, as the crafted header asks.
    ASSERT_EQ(out.stream().storedSize(OsiFileStream::Long), 8);
    OsiFileStream& stream = out.stream();
    model.analysisFramework()->write(out);
    // Time steps, combination ids and one segment, in the order the realisation header keeps.
    const int32_t counts[3] = {model.numberOfTimeSteps(), model.numberOfCombinationIds(), 1};
    stream.write(counts, OsiFileStream::Long, 3);
    const double gain = 0.0;
    stream.write(&gain, OsiFileStream::Double);
    // The entry's 8-byte offset plus four longs of 8 bytes each, 8 + 32 = 40, makes the offset
    // point at the gain and air written after the entry.
    const int64_t offset = stream.tell() + 40;
    // Revision 0, begin 0, end 100, combination 0: one entry covering the 100 time steps.
    const int32_t longs[4] = {0, 0, 100, 0};
    stream.write(&offset, OsiFileStream::LongLong);
    stream.write(longs, OsiFileStream::Long, 4);
    const double values[2] = {0.0, 0.0};
    stream.write(values, OsiFileStream::Double, 2);
    ASSERT_TRUE(out.close(true));
}

TEST_F(RealisationFileTest, AlteredFilesAreRefused)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    const std::string path = file->fileName();
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    // Three 4-byte longs (time steps, combination ids, segments) lie before the gain. The
    // time-step count is at counts and the segment count at counts + 8.
    const int64_t counts = file->gainPosition() - 12;
    struct Alteration {
        const char* title;
        std::function<void()> make;
        bool headerRead;
    };
    const Alteration alterations[] = {
        {"longs of 8 bytes",
         [&] { writeWithWideLongs(path, analysis_.path("wide.header"), *file); }, false},
        {"truncated inside the table",
         [&] {
             qmtest::Bytes b = bytes;
             // table + 30 keeps entry 0 whole and only 6 bytes of entry 1.
             b.resize(std::size_t(file->tablePosition() + 30));
             qmtest::writeBytes(path, b);
         },
         false},
        {"huge segment count",
         [&] {
             qmtest::Bytes b = bytes;
             const int32_t huge = 0x7ffffff0;
             std::memcpy(b.data() + counts + 8, &huge, sizeof huge);
             qmtest::writeBytes(path, b);
         },
         false},
        {"negative time-step count",
         [&] {
             qmtest::Bytes b = bytes;
             const int32_t negative = -5;
             std::memcpy(b.data() + counts, &negative, sizeof negative);
             qmtest::writeBytes(path, b);
         },
         false},
        {"an entry whose record lies past the file",
         [&] {
             qmtest::Bytes b = bytes;
             const int64_t far = int64_t(b.size()) + 64;
             // table + 24 is entry 1's RecordOffset, set 64 bytes past the end. The header reads,
             // but that entry's record cannot.
             std::memcpy(b.data() + file->tablePosition() + 24, &far, sizeof far);
             qmtest::writeBytes(path, b);
         },
         true},
    };
    for (const Alteration& alteration : alterations) {
        SCOPED_TRACE(alteration.title);
        // The first alteration writes a new file from the model. The others rewrite the saved
        // bytes.
        alteration.make();
        Ref<QMaFilterRealisationFile> reread(new QMaFilterRealisationFile(path.c_str()));
        EXPECT_EQ(reread->read(), alteration.headerRead);
        // A refused header leaves no segments.
        EXPECT_EQ(reread->numberOfSegments(), alteration.headerRead ? 2 : 0);
        QMaFilterRealisationAccessor accessor(reread.get());
        // Entry 1 fails in every case: there is either no header or a record past the file.
        EXPECT_FALSE(accessor.index(1, nullptr));
    }
}

TEST_F(RealisationFileTest, DumpShowsTheHeaderOnly)
{
    Ref<QMaFilterRealisationFile> file = ownFile();
    const std::string path = analysis_.path("dump.txt");
    {
        OsiFileStream out;
        ASSERT_TRUE(out.open(path.c_str(), "w"));
        int indent = 2;
        file->dump(out, indent, "FilterRealisationFile");
        // dump indents nested lines further but hands back the indent as it found it.
        EXPECT_EQ(indent, 2);
    }
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    // Only header fields are printed, with no entries, and a blank line comes before the closing
    // brace.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "  QMaFilterRealisationFile FilterRealisationFile\n  {\n    FileName="
                  + std::string(file->fileName())
                  + "\n    OuterGain=0\n    NumberOfTimeSteps=100\n    NumberOfCombinationIds=2\n"
                    "    NumberOfSegments=2\n\n  }\n");
}

} // namespace
