// The analysis document's filter operations on a real session: opening and
// creating filters with their realisation files, saving (and failing to
// save), temporary filters and their restore, reference export, filtered
// spectra and the loudness match.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qmaaverage.h"
#include "qmafilterdoc.h"
#include "qmaplanfile.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmtestfiles.h"

namespace fs = std::filesystem;
using qmafixture::Ref;
using namespace qmasession;

namespace {

// Fixture that builds a fresh analysis session in a temporary folder for each test. SetUp asserts
// each step, so under gtest a failed module load, temporary folder or session creation skips the
// test body instead of running it on a half-built session.
class DocumentFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(createSession(temp_.dir(), session_));
        // Path the tests expect for the null filter: the working folder plus the source's name and
        // ".null.qmf". For example, a working folder W gives "W/session.wav.null.qmf".
        nullFilter_ = session_.workingFolder + "/session.wav.null.qmf";
    }

    QMaAnalysisFile* document() const { return session_.document.get(); }
    // Counts only the direct sub-analyses of the document's tree. The tests read 2 for the
    // session's saved filter and 0 for the null filter or after a merge.
    std::size_t children() const { return document()->tree()->subAnalyses().size(); }
    std::string inWorkingFolder(const std::string& name) const
    {
        return session_.workingFolder + "/" + name;
    }

    qmtest::TempFolder temp_{"qmadocfilters"};
    Session session_;
    std::string nullFilter_;
};

// Walks the document through the saved filter, the null filter and back, checking after each
// switch which filter file and which realisation file are current.
TEST_F(DocumentFilterTest, OpenNewAndCloseFilterSwitchFilterAndRealisation)
{
    // The session's filter is current and realised beside it.
    EXPECT_EQ(document()->filterFileName(), session_.filterFile);
    EXPECT_EQ(session_.realisationFile, inWorkingFolder("session.qmfr"));
    EXPECT_FALSE(document()->isNew());

    // An empty path loads the null filter (from the flat own filter) and
    // answers false; the realisation file is the null filter's.
    EXPECT_FALSE(document()->openFilter(""));
    EXPECT_EQ(document()->filterFileName(), nullFilter_);
    EXPECT_TRUE(fs::exists(nullFilter_));
    EXPECT_TRUE(document()->isNew());
    EXPECT_FALSE(document()->modified());
    EXPECT_EQ(children(), 0u);
    ASSERT_NE(document()->realisationFile(), nullptr);
    EXPECT_EQ(document()->realisationFile()->fileName(), inWorkingFolder("session.wav.null.qmfr"));
    // Even the null filter's realisation is expected to hold at least one segment.
    EXPECT_GT(document()->realisationFile()->numberOfSegments(), 0);

    // Opening the saved filter brings its tree and its own realisation back.
    ASSERT_TRUE(document()->openFilter(session_.filterFile.c_str()));
    EXPECT_EQ(children(), 2u);
    EXPECT_FALSE(document()->isNew());
    EXPECT_EQ(document()->realisationFile()->fileName(), session_.realisationFile);
    EXPECT_EQ(document()->realisationFile()->numberOfSegments(), 2);

    // An unreadable filter falls back to the null filter.
    EXPECT_FALSE(document()->openFilter(temp_.path("missing.qmf").c_str()));
    EXPECT_EQ(document()->filterFileName(), nullFilter_);

    // After newFilter, saveFilter() writes the null filter.
    ASSERT_TRUE(document()->openFilter(session_.filterFile.c_str()));
    // Closing the filter falls back to the null filter, just as a failed open does.
    document()->closeFilter();
    EXPECT_EQ(document()->filterFileName(), nullFilter_);
    // Deleting the null filter first means the next check can only pass if saveFilter() without a
    // name writes the current filter name again.
    ASSERT_TRUE(fs::remove(nullFilter_));
    EXPECT_TRUE(document()->saveFilter());
    EXPECT_TRUE(fs::exists(nullFilter_));
}

// Once the document is closed, every filter operation is refused. Each one is checked to answer
// false, empty or nullptr rather than act on stale state.
TEST_F(DocumentFilterTest, ClosedDocumentRefusesFilterOperations)
{
    document()->close();
    EXPECT_FALSE(document()->openFilter(session_.filterFile.c_str()));
    EXPECT_FALSE(document()->newFilter());
    EXPECT_TRUE(document()->filterFileName().empty());
    EXPECT_FALSE(document()->saveFilter());
    string_ext<char> name("x");
    EXPECT_FALSE(document()->createTemporaryFilterFileName(name));
    // The failed call also empties the name it was handed, even though it started as "x".
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(document()->saveTemporaryFilter(name));
    EXPECT_FALSE(document()->exportAsReference(temp_.path("r.qmref").c_str(), -1));
    EXPECT_EQ(document()->createFilteredSpectrum(document(), -1, false), nullptr);
}

TEST_F(DocumentFilterTest, SaveFilterTakesTheNameOnlyOnSuccess)
{
    // The saved file's bytes are kept so the failed save can be shown to have left them untouched.
    const qmtest::Bytes saved = qmtest::readBytes(session_.filterFile);
    // Merging at the first split makes the document modified, so the test can check that the flag
    // survives a failed save.
    ASSERT_TRUE(document()->mergeAtTime(SessionSettings().splits[0], nullptr, nullptr));
    EXPECT_TRUE(document()->modified());

    const std::string blocked = temp_.path("blocked");
    // "blocked" is a regular file, so "blocked/x.qmf" cannot be created under it, and the save
    // must fail.
    qmtest::writeBytes(blocked, {7});
    EXPECT_FALSE(document()->saveFilter((blocked + "/x.qmf").c_str()));
    EXPECT_EQ(document()->filterFileName(), session_.filterFile);
    EXPECT_TRUE(document()->modified());
    EXPECT_EQ(qmtest::readBytes(session_.filterFile), saved);

    const std::string other = temp_.path("other.qmf");
    ASSERT_TRUE(document()->saveFilter(other.c_str()));
    EXPECT_EQ(document()->filterFileName(), other);
    EXPECT_FALSE(document()->modified());
    EXPECT_FALSE(document()->isNew());
    // The plan spectrum file is named after the new filter's leaf plus "s" and placed in the
    // working folder, not next to the filter.
    EXPECT_TRUE(fs::exists(inWorkingFolder("other.qmfs")));
}

TEST_F(DocumentFilterTest, TemporaryFilterIsRestoredAndThenDeleted)
{
    string_ext<char> name;
    ASSERT_TRUE(document()->saveTemporaryFilter(name));
    const std::string temporary = name;
    EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(session_.filterFile).parent_path());
    const std::string leaf = fs::path(temporary).filename().string();
    // The companion takes the temporary filter's leaf name plus "s"; for example, "t.qmf" gives
    // "t.qmfs".
    const std::string companion = inWorkingFolder(leaf + "s");
    ASSERT_TRUE(fs::exists(temporary));
    ASSERT_TRUE(fs::exists(companion));
    // The document keeps working on its own plan spectrum file.
    EXPECT_EQ(document()->tree()->filterPlan()->spectrumFile()->fileName(),
              inWorkingFolder("session.qmfs"));

    // The merge drops the tree to no children, so the restore visibly brings back the two it had.
    ASSERT_TRUE(document()->mergeAtTime(SessionSettings().splits[0], nullptr, nullptr));
    ASSERT_EQ(children(), 0u);
    ASSERT_TRUE(document()->restoreFromTemporaryFilter(temporary.c_str()));
    EXPECT_EQ(children(), 2u);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(companion));
    // The restore brings the content back but keeps the session's own filter name; the temporary
    // name is not adopted.
    EXPECT_EQ(document()->filterFileName(), session_.filterFile);
    // Plan, plan spectrum file and realisation file describe one filter.
    const QMaFilterPlan* plan = document()->tree()->filterPlan();
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->spectrumFile()->fileName(), inWorkingFolder("session.qmfs"));
    // The spectrum file has one index per filter segment time step, so plan, spectra and
    // realisation must agree in size.
    EXPECT_EQ(plan->spectrumFile()->numberOfIndices(), int(plan->filterSegmentByTimeStep().size()));
    ASSERT_NE(document()->realisationFile(), nullptr);
    EXPECT_EQ(document()->realisationFile()->fileName(), session_.realisationFile);
    EXPECT_EQ(document()->realisationFile()->numberOfSegments(),
              int(plan->filterSegmentByTimeStep().size()));
    // Leftovers of the restore: none.
    for (const auto& entry : fs::directory_iterator(session_.workingFolder))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(DocumentFilterTest, FailedRestoreKeepsEveryFile)
{
    string_ext<char> name;
    ASSERT_TRUE(document()->saveTemporaryFilter(name));
    const std::string temporary = name;
    const std::string leaf = fs::path(temporary).filename().string();
    const std::string companion = inWorkingFolder(leaf + "s");
    const qmtest::Bytes good = qmtest::readBytes(temporary);
    const qmtest::Bytes spectra = qmtest::readBytes(inWorkingFolder("session.qmfs"));
    const qmtest::Bytes realised = qmtest::readBytes(session_.realisationFile);

    // Half the file's bytes cut the filter record short, so reading it must fail.
    const qmtest::Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    qmtest::writeBytes(temporary, truncated);
    EXPECT_FALSE(document()->restoreFromTemporaryFilter(temporary.c_str()));
    EXPECT_EQ(qmtest::readBytes(temporary), truncated);
    // After the failed read, the temporary file, its companion, the plan spectra and the
    // realisation all keep their bytes.
    EXPECT_TRUE(fs::exists(companion));
    EXPECT_EQ(qmtest::readBytes(inWorkingFolder("session.qmfs")), spectra);
    EXPECT_EQ(qmtest::readBytes(session_.realisationFile), realised);
    // Null and nonexistent paths are refused as well.
    EXPECT_FALSE(document()->restoreFromTemporaryFilter(nullptr));
    EXPECT_FALSE(document()->restoreFromTemporaryFilter(temp_.path("missing.qmf").c_str()));
}

TEST_F(DocumentFilterTest, RestoreFromTheCurrentFilterItselfKeepsIt)
{
    // The same file under another spelling is recognised, not deleted.
    const std::string spelled = temp_.dir() + "/./session.qmf";
    // The "./" spelling differs as text but names the current filter file. The restore succeeds
    // and deletes none of the filter, its spectra or its realisation.
    ASSERT_TRUE(document()->restoreFromTemporaryFilter(spelled.c_str()));
    EXPECT_TRUE(fs::exists(session_.filterFile));
    EXPECT_TRUE(fs::exists(inWorkingFolder("session.qmfs")));
    EXPECT_TRUE(fs::exists(session_.realisationFile));
    EXPECT_EQ(children(), 2u);
}

TEST_F(DocumentFilterTest, ReferenceExportAndFilteredSpectra)
{
    EXPECT_FALSE(document()->exportAsReference(nullptr, -1));
    const std::string whole = temp_.path("whole.qmref");
    const std::string part = temp_.path("part.qmref");
    ASSERT_TRUE(document()->exportAsReference(whole.c_str(), -1));
    // The second export passes the time index just after the first split instead of -1, and is
    // written to the "part" file.
    ASSERT_TRUE(document()->exportAsReference(part.c_str(), SessionSettings().splits[0] + 1));
    Ref<QMaAnalysisFile> reference = openDocument(whole);
    ASSERT_TRUE(reference);
    // A reference cannot be played against the analysis; another document
    // of the same analysis can.
    EXPECT_FALSE(document()->isPlayable(reference.get()));
    Ref<QMaAnalysisFile> again = openDocument(session_.audio);
    ASSERT_TRUE(again);
    EXPECT_TRUE(document()->isPlayable(again.get()));

    // A document without passes hands out its own root.
    QMaSubAnalysis* own = document()->createFilteredSpectrum(reference.get(), -1, false);
    ASSERT_EQ(own, reference->tree());
    EXPECT_EQ(own->referenceCount(), 2);
    own->removeReference();

    // For the analysed document, the result is a separate sub-analysis with an average spectrum
    // and no filter plan. The caller releases it afterwards.
    QMaSubAnalysis* filtered = document()->createFilteredSpectrum(document(), -1, false);
    ASSERT_NE(filtered, nullptr);
    EXPECT_NE(filtered, document()->tree());
    EXPECT_EQ(filtered->filterPlan(), nullptr);
    EXPECT_NE(filtered->averageSpectrum(), nullptr);
    filtered->removeReference();

    // This document's part is taken without the outer gain and the other's
    // with it: against itself the match is the outer gain.
    const double outer = SessionSettings().outerGain;
    // The 20 Hz to 20 kHz band is compared with the document itself, so only the outer gain
    // separates the two sides; 0.05 is the allowed tolerance.
    EXPECT_NEAR(document()->loudnessMatchGain(20.0, 20000.0, -1, -1, document()), outer, 0.05);
    EXPECT_EQ(document()->loudnessMatchGain(20.0, 20000.0, -1, -1, nullptr), 0.0);
    Ref<QMaAnalysisFile> closed(new QMaAnalysisFile());
    // Both a null document and one that was never opened yield a gain of exactly 0.0 rather than a
    // failure.
    EXPECT_EQ(document()->loudnessMatchGain(20.0, 20000.0, -1, -1, closed.get()), 0.0);
}

} // namespace
