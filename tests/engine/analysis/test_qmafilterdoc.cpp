// Reference and filter documents: the tree and its plan written and read
// back, filters of another band layout converted, filters of another channel
// layout refused, references taking over the document's framework, damaged
// files refused, and failed writes that leave the previous document intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "qmaaverage.h"
#include "qmafilterdoc.h"
#include "qmaplanfile.h"
#include "qmaframework.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmtestfiles.h"

namespace fs = std::filesystem;
using qmafixture::Ref;
using namespace qmasession;

namespace {

// Overwrites the long that follows the class name and version of the first
// record of that class.
bool patchFirstField(qmtest::Bytes& bytes, const char* className, int32_t value)
{
    const std::size_t length = std::strlen(className) + 1;
    auto at = std::search(bytes.begin(), bytes.end(), className, className + length);
    if (at == bytes.end() || std::size_t(bytes.end() - at) < length + 8)
        return false;
    std::memcpy(&*(at + length + 4), &value, sizeof value);
    return true;
}

class FilterDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(createSession(temp_.dir(), session_));
    }

    QMaAnalysisFile* document() const { return session_.document.get(); }

    // A second analysis of a short stereo (or mono) file with its own band
    // layout, opened in a folder of its own.
    Ref<QMaAnalysisFile> otherAnalysis(const std::string& name, int channels, int bandsPerOctave)
    {
        const std::string folder = temp_.path(name);
        fs::create_directory(folder);
        const std::string audio = folder + "/" + name + ".wav";
        qmafixture::AudioFixture signal;
        signal.channels = channels;
        signal.frames = 8 * 2048;
        EXPECT_TRUE(qmafixture::writeAudio(audio, signal));
        Ref<QMaAnalysisFile> analysis(new QMaAnalysisFile());
        bool done = false;
        EXPECT_TRUE(analysis->beginAnalysis(audio.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                            bandsPerOctave, done, true));
        QMaAnalysisFileStatus status;
        while (analysis->moreAnalysis(status)) {
        }
        analysis->endAnalysis(status, true);
        EXPECT_TRUE(analysis->open(audio.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                   bandsPerOctave, ""));
        return analysis;
    }

    qmtest::TempFolder temp_{"qmafilterdoc"};
    Session session_;
};

TEST_F(FilterDocumentTest, FilterFileCarriesTreeSettingsAndPlan)
{
    QMaSubAnalysis* root = document()->tree();
    const std::string file = temp_.path("copy.qmf");
    ASSERT_TRUE(QMaFilterFile(root).write(file.c_str(), false));
    // The plan spectrum file travels beside it in the working folder.
    EXPECT_TRUE(fs::exists(session_.workingFolder + "/copy.qmfs"));

    Ref<QMaAnalysisFile> other = openDocument(session_.audio);
    ASSERT_TRUE(other);
    QMaSubAnalysis* otherRoot = other->tree();
    ASSERT_TRUE(otherRoot->subAnalyses().empty());
    QMaFilterFile reader(otherRoot);
    ASSERT_TRUE(reader.read(file.c_str(), other->lastModifiedTime(), false,
                            other->analysisFramework()));
    EXPECT_EQ(reader.sourceFileName(), session_.audio);
    // The tree object stays; its content is the stored one.
    EXPECT_EQ(other->tree(), otherRoot);
    ASSERT_EQ(otherRoot->subAnalyses().size(), root->subAnalyses().size());
    for (std::size_t i = 0; i < root->subAnalyses().size(); ++i) {
        const QMaTimeSelection* stored = root->subAnalyses()[i]->timeSelection();
        const QMaTimeSelection* read = otherRoot->subAnalyses()[i]->timeSelection();
        EXPECT_DOUBLE_EQ(read->Gain, stored->Gain);
        EXPECT_DOUBLE_EQ(read->Air, stored->Air);
        EXPECT_EQ(read->beginTimeLimit(), stored->beginTimeLimit());
        EXPECT_EQ(read->endTimeLimit(), stored->endTimeLimit());
    }
    ASSERT_NE(otherRoot->filterPlan(), nullptr);
    EXPECT_EQ(otherRoot->filterPlan()->filterSegmentByTimeStep().size(),
              root->filterPlan()->filterSegmentByTimeStep().size());
}

TEST_F(FilterDocumentTest, FilterOfAnotherLayoutIsConvertedOrRefused)
{
    Ref<QMaAnalysisFile> sixBands = otherAnalysis("six", 2, 6);
    Ref<QMaAnalysisFile> mono = otherAnalysis("mono", 1, BandsPerOctave);
    ASSERT_TRUE(sixBands && mono);
    const std::string sixFilter = temp_.path("six.qmf");
    const std::string monoFilter = temp_.path("mono.qmf");
    ASSERT_TRUE(sixBands->saveFilter(sixFilter.c_str()));
    ASSERT_TRUE(mono->saveFilter(monoFilter.c_str()));

    QMaSubAnalysis* root = document()->tree();
    const QMaAnalysisFramework* framework = document()->analysisFramework();
    // Same channels, spectra, time step and rate: resampled to 12 per octave.
    EXPECT_TRUE(QMaFilterFile(root).read(sixFilter.c_str(), 0, false, framework));
    EXPECT_EQ(root->analysisFramework()->bandsPerOctave(), BandsPerOctave);
    // Without a framework to fit, any layout is taken as stored.
    EXPECT_TRUE(QMaFilterFile(root).read(sixFilter.c_str(), 0, true, nullptr));
    EXPECT_EQ(root->analysisFramework()->bandsPerOctave(), 6);
    // Another channel layout cannot be converted.
    EXPECT_FALSE(QMaFilterFile(root).read(monoFilter.c_str(), 0, false, framework));
}

// A filter with more bands than the analysis it is read into (both saved by
// this program) is converted before anything is computed with it; read as
// stored, its spectra are never combined with the analysis's shorter plan
// records.
TEST_F(FilterDocumentTest, FinerFilterIsNeverCombinedWithCoarserRecords)
{
    Ref<QMaAnalysisFile> fine = otherAnalysis("fine", 2, 2 * BandsPerOctave);
    ASSERT_TRUE(fine);
    const std::string fineFilter = temp_.path("fine.qmf");
    ASSERT_TRUE(fine->saveFilter(fineFilter.c_str()));

    QMaSubAnalysis* root = document()->tree();
    const int bands = document()->analysisFramework()->numberOfBands();
    ASSERT_TRUE(QMaFilterFile(root).read(fineFilter.c_str(), 0, false,
                                         document()->analysisFramework()));
    EXPECT_EQ(root->analysisFramework()->bandsPerOctave(), BandsPerOctave);
    root->updateFilteredSpectrums(true);
    const QMaSpectrumRecord* filtered = root->filteredAverageSpectrum()->SpectrumBuffers[0];
    ASSERT_EQ(filtered->numberOfLevels(), bands + 2);
    for (int i = 0; i < bands; ++i)
        ASSERT_TRUE(std::isfinite(filtered->levels()[i])) << i;

    // Without a framework to fit, the tree keeps the finer layout; the
    // filtered spectra are then left alone rather than computed across two.
    ASSERT_TRUE(QMaFilterFile(root).read(fineFilter.c_str(), 0, true, nullptr));
    EXPECT_EQ(root->analysisFramework()->bandsPerOctave(), 2 * BandsPerOctave);
    root->updateFilteredSpectrums(true);

    // A temporary filter handed over by another process is fitted the same
    // way as one the user opens.
    const std::string temporary = temp_.path("fine-temporary.qmf");
    fs::copy_file(fineFilter, temporary);
    ASSERT_TRUE(document()->restoreFromTemporaryFilter(temporary.c_str()));
    EXPECT_EQ(document()->tree()->analysisFramework()->bandsPerOctave(), BandsPerOctave);
}

TEST_F(FilterDocumentTest, ReferenceCarriesItsFrameworkIntoTheDocument)
{
    const std::string reference = temp_.path("part.qmref");
    ASSERT_TRUE(document()->exportAsReference(reference.c_str(), -1));

    Ref<QMaAnalysisFile> other = openDocument(session_.audio);
    ASSERT_TRUE(other);
    QMaReferenceFile reader(other->tree());
    ASSERT_TRUE(reader.read(reference.c_str()));
    EXPECT_EQ(other->analysisFramework(), reader.analysisFramework());
    EXPECT_EQ(other->tree()->analysisFramework(), reader.analysisFramework());

    // Opened in place of an analysis: a tree without passes and no filter.
    Ref<QMaAnalysisFile> opened = openDocument(reference);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->opened());
    ASSERT_NE(opened->tree(), nullptr);
    EXPECT_EQ(opened->firstPass(), nullptr);
    EXPECT_FALSE(opened->isPlayable());
    EXPECT_TRUE(opened->filterFileName().empty());
    EXPECT_EQ(opened->sourceFileName(), reference);
    EXPECT_FALSE(opened->openFilter(session_.filterFile.c_str()));
}

TEST_F(FilterDocumentTest, DamagedOrForeignFilesAreRefused)
{
    const qmtest::Bytes good = qmtest::readBytes(session_.filterFile);
    qmtest::Bytes longs = good;
    const uint8_t native[] = {1, 2, 2, 4, 4, 4, 4, 4, 8, 16, 8, 4};
    auto header = std::search(longs.begin(), longs.end(), std::begin(native), std::end(native));
    ASSERT_NE(header, longs.end());
    header[5] = 8;
    qmtest::Bytes children = good;
    ASSERT_TRUE(patchFirstField(children, "QMaSubAnalysis", 0x7fffffff));
    qmtest::Bytes sourceName = good;
    ASSERT_TRUE(patchFirstField(sourceName, "QMaFilterFile", 0x7ffffff0));

    const std::pair<const char*, qmtest::Bytes> cases[] = {
        {"8-byte longs", longs},
        {"truncated", qmtest::Bytes(good.begin(), good.begin() + good.size() / 2)},
        {"huge child count", children},
        {"huge name length", sourceName},
        {"analysis file", qmtest::readBytes(session_.analysisFile)},
        {"empty", {}},
    };
    QMaSubAnalysis* root = document()->tree();
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string file = temp_.path("damaged.qmf");
        qmtest::writeBytes(file, bytes);
        EXPECT_FALSE(QMaFilterFile(root).read(file.c_str(), 0, false,
                                              document()->analysisFramework()));
        EXPECT_FALSE(QMaReferenceFile(root).read(file.c_str()));
    }
    // A missing file leaves the tree as it was.
    const std::size_t before = root->subAnalyses().size();
    EXPECT_FALSE(QMaFilterFile(root).read(temp_.path("missing.qmf").c_str(), 0, false, nullptr));
    EXPECT_EQ(document()->tree(), root);
    EXPECT_EQ(root->subAnalyses().size(), before);
}

TEST_F(FilterDocumentTest, FailedWritesKeepThePreviousDocument)
{
    QMaSubAnalysis* root = document()->tree();
    const std::string filter = temp_.path("kept.qmf");
    const std::string reference = temp_.path("kept.qmref");
    ASSERT_TRUE(QMaFilterFile(root).write(filter.c_str(), false));
    ASSERT_TRUE(QMaReferenceFile(root).write(reference.c_str()));
    const qmtest::Bytes filterBytes = qmtest::readBytes(filter);
    const qmtest::Bytes referenceBytes = qmtest::readBytes(reference);
    ASSERT_TRUE(document()->mergeAtTime(SessionSettings().splits[0], nullptr, nullptr));
    {
        FileSizeLimit limit(1024);
        EXPECT_FALSE(QMaFilterFile(root).write(filter.c_str(), false));
        EXPECT_FALSE(QMaReferenceFile(root).write(reference.c_str()));
    }
    EXPECT_EQ(qmtest::readBytes(filter), filterBytes);
    EXPECT_EQ(qmtest::readBytes(reference), referenceBytes);
    // Nothing is left beside them.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(temp_.dir()))
        files += entry.path().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(files, 0);
    // Writing a reference leaves the plan working on its own spectrum file.
    EXPECT_EQ(root->filterPlan()->spectrumFile()->fileName(),
              session_.workingFolder + "/kept.qmfs");

    // A folder that is a regular file cannot take the document at all.
    const std::string blocked = temp_.path("blocked");
    qmtest::writeBytes(blocked, {7});
    EXPECT_FALSE(QMaFilterFile(root).write((blocked + "/x.qmf").c_str(), false));
    EXPECT_FALSE(QMaReferenceFile(root).write((blocked + "/x.qmref").c_str()));
}

TEST_F(FilterDocumentTest, DumpsNameTheirParts)
{
    OsiFileStream out;
    const std::string path = temp_.path("dump.txt");
    ASSERT_TRUE(out.open(path.c_str(), "w"));
    int indent = 0;
    QMaFilterFile(document()->tree()).dump(out, indent, "filter");
    QMaReferenceFile(document()->tree()).dump(out, indent, "reference");
    document()->dump(out, indent, "document");
    out.close();
    EXPECT_EQ(indent, 0);
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    const std::string head = "QMaFilterFile filter\n{\n  SourceFileName=" + session_.audio + "\n";
    EXPECT_EQ(text.rfind(head, 0), 0u);
    EXPECT_NE(text.find("QMaReferenceFile reference\n{\n  QMaAnalysisFramework AnalysisFramework"),
              std::string::npos);
    EXPECT_NE(text.find("QMaAnalysisFile document\n{\n  NullFilterFileName="), std::string::npos);
    EXPECT_NE(text.find("  QMaFilterRealisationFile FilterRealisationFile\n"), std::string::npos);
}

} // namespace
