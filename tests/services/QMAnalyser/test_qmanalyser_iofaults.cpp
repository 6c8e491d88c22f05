// QMAnalyser as a real process under a preloaded library that fails the
// k-th write, sync, rename, open for writing or read on the files of the
// test's folder, for calls k of one run, alone and lasting from k on: each
// analysis answers success with a complete analysis, or failure naming a
// file and the cause, the source untouched and nothing left beside it.
// Also a source that ends before its announced length, and sources that
// fail to open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "qmadocument.h"
#include "qmafixtures.h"
#include "qmiofaultsweep.h"
#include "qmservice_fixture.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"

namespace fs = std::filesystem;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMAnalyser");

std::string analysisOf(const std::string& audio)
{
    return audio + ".qmc/" + fs::path(audio).filename().string() + ".qma";
}

class AnalyserFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
    }

    std::string audio(const std::string& name, double seconds, int32_t format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
    {
        const std::string path = temp_.path(name);
        qmafixture::AudioFixture signal;
        signal.frames = static_cast<int64_t>(seconds * signal.rate);
        signal.format = format;
        EXPECT_TRUE(qmafixture::writeAudio(path, signal));
        return path;
    }

    // The request for the analysis of path.
    static QMAnalyserAnalyseRequest requestFor(const std::string& path)
    {
        QMAnalyserAnalyseRequest request{};
        QmsCopyText(request.audioPath, path.c_str());
        return request;
    }

    // Starts the service, asks for the analysis of path and answers the
    // record that ended the job (end or failure).
    static Record analyseOnce(const std::string& path)
    {
        return qmfault::jobOutcome(kProgram, QMAR_Analyse, requestFor(path));
    }

    static std::string failureOf(const Record& record)
    {
        return record.id == QmsJobFailed ? std::string(record.as<QMAnalyserJobFailedData>().message) : std::string();
    }

    qmtest::TempFolder temp_{"qmanalyserfaults"};
};

TEST_F(AnalyserFaultTest, ASourceThatCannotBeAnalysedIsNamedWithTheReason)
{
    const std::string text = temp_.path("notes.txt");
    qmtest::writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    const std::string empty = audio("empty.wav", 0.0);
    const std::string missing = temp_.path("missing.wav");
    const std::pair<std::string, std::string> cases[] = {
        {missing, "\"" + missing + "\" could not be read: No such file or directory."},
        {text, "\"" + text + "\" cannot be read as sound: it is not a sound file."},
        {empty, "\"" + empty + "\" cannot be read as sound: it holds no frame."},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf(analyseOnce(path)), expected);
    }
    EXPECT_FALSE(fs::exists(empty + ".qmc"));
}

// A compressed source cut short (a copy that stopped): libsndfile announces
// the length its header gives, and the analysis finds fewer frames.
TEST_F(AnalyserFaultTest, ASourceThatEndsBeforeItsAnnouncedLengthFailsTheAnalysisNamingIt)
{
    const std::string path = audio("cut.flac", 4.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::resize_file(path, fs::file_size(path) / 2);
    EXPECT_EQ(failureOf(analyseOnce(path)),
              "The source \"" + path + "\" ended early: it was changed while it was read.");
    EXPECT_FALSE(fs::exists(path + ".qmc")) << "the working folder the analysis made goes";
}

// The pass file the first pass wrote cannot be read back (its first read
// fails): the failure names the analysis and the system's reason, and
// nothing the analysis made is left.
TEST_F(AnalyserFaultTest, APassFileThatCannotBeReadBackNamesTheAnalysisAndTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string path = audio("song.wav", 0.5);
    const std::string count = temp_.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, ".qma.tmp", count));
    for (const char* lasting : {"", "1"}) {
        SCOPED_TRACE(*lasting ? "lasting" : "once");
        const qmfault::Environment fault(
            {{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", "1"}, {"QM_IOFAULT_LASTING", lasting}});
        EXPECT_EQ(failureOf(analyseOnce(path)),
                  "The device that holds \"" + analysisOf(path) + "\" reported an input/output error.");
        EXPECT_FALSE(fs::exists(path + ".qmc"));
    }
}

// Without a free inode (or a block) where the analysis goes, nothing can be
// made there: the failure names the analysis file and the cause.
TEST_F(AnalyserFaultTest, AnAnalysisThatCannotBeCreatedNamesItsFileAndTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string path = audio("song.wav", 0.5);
    const std::string count = temp_.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, path + ".qmc", count));
    const qmfault::Environment fault(
        {{"QM_IOFAULT_CLASS", "open"}, {"QM_IOFAULT_AT", "1"}, {"QM_IOFAULT_LASTING", "1"}});
    EXPECT_EQ(failureOf(analyseOnce(path)),
              "No space left on the device that holds \"" + analysisOf(path) + "\".");
    EXPECT_FALSE(fs::exists(analysisOf(path)));
}

// A read error is a read error, named with the system's reason.
TEST_F(AnalyserFaultTest, AReadErrorOfTheSourceFailsTheAnalysisWithTheSystemsReason)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string path = audio("song.wav", 2.0);
    const std::string count = temp_.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, path, count));
    const std::string expected = "The device that holds \"" + path + "\" reported an input/output error.";
    // The first read opens the source; a later one falls in the first pass.
    for (const char* at : {"1", "6"}) {
        SCOPED_TRACE(at);
        const qmfault::Environment fault({{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", at}});
        EXPECT_EQ(failureOf(analyseOnce(path)), expected);
        EXPECT_FALSE(fs::exists(path + ".qmc")) << "the working folder the analysis made goes";
    }
}

// A read error on a kept analysis or on its stamp is no sign of a change:
// whichever of their reads fails, alone or lasting, the job fails naming
// the file whose read failed and the system's reason, and both stay as
// they were.
TEST_F(AnalyserFaultTest, AReadErrorOfAKeptAnalysisOrItsStampFailsNamingItAndDeletesNothing)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string path = audio("song.wav", 0.3);
    ASSERT_EQ(analyseOnce(path).id, QmsJobEnd);
    const std::string analysis = analysisOf(path);
    const std::string stamp = analysis + ".stamp";
    const qmtest::Bytes keptAnalysis = qmtest::readBytes(analysis);
    const qmtest::Bytes keptStamp = qmtest::readBytes(stamp);
    const auto failedRead = [](const std::string& file) {
        return "The device that holds \"" + file + "\" reported an input/output error.";
    };
    const std::string count = temp_.path("calls");
    // The marker holds both: the analysis is read, then its stamp, then the
    // rest of the analysis.
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, analysis, count));
    const int64_t calls = qmfault::sweep("read", count, kProgram, [&](const qmfault::Fault& fault,
                                                                       qmservice::Client& client) {
        SCOPED_TRACE("read " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
        const Record ended = qmfault::jobOutcome(client, QMAR_Analyse, requestFor(path));
        // The reads of the analysis's spectra for its own filter, after the
        // analysis was found whole and current, leave the job's answer
        // true: it is done.
        if (fault.at == 0 || ended.id == QmsJobEnd) {
            EXPECT_EQ(ended.id, QmsJobEnd) << failureOf(ended);
        } else {
            const std::string failure = failureOf(ended);
            EXPECT_TRUE(failure == failedRead(analysis) || failure == failedRead(stamp)) << failure;
        }
        EXPECT_TRUE(qmtest::readBytes(analysis) == keptAnalysis);
        EXPECT_TRUE(qmtest::readBytes(stamp) == keptStamp);
    });
    EXPECT_GT(calls, 2) << "the analysis and its stamp were read";
}

// Every call of each class fails in turn, alone and lasting from it on.
class AnalyserFaultSweep : public AnalyserFaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AnalyserFaultSweep, EachRunAnswersAWholeAnalysisOrFailureNamingAFileAndLeavesNothingElse)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string path = audio("song.wav", 0.3);
    const std::string analysis = analysisOf(path);
    const qmtest::Bytes source = qmtest::readBytes(path);
    const std::string count = temp_.path("calls");

    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path(""), count));
    const int64_t calls = qmfault::sweep(GetParam(), count, kProgram, [&](const qmfault::Fault& fault,
                                                                           qmservice::Client& client) {
        SCOPED_TRACE("call " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
        fs::remove_all(path + ".qmc");
        const Record ended = qmfault::jobOutcome(client, QMAR_Analyse, requestFor(path));
        ASSERT_TRUE(ended.id == QmsJobEnd || ended.id == QmsJobFailed);
        std::vector<std::string> left;
        if (fs::exists(path + ".qmc"))
            for (const auto& entry : fs::directory_iterator(path + ".qmc"))
                left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        if (ended.id == QmsJobEnd) {
            // An analysis answered done is known to be current by its stamp:
            // one whose stamp could not be kept is a failure.
            EXPECT_EQ(left, (std::vector<std::string>{"song.wav.qma", "song.wav.qma.stamp"}));
            qmafixture::Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
            EXPECT_TRUE(document->openAnalysisFile(analysis.c_str(), 13, 0.05, 10.0, 12));
        } else {
            EXPECT_TRUE(qmfault::namesAFileAndACause(failureOf(ended),
                                                     {path + '"', analysis + '"', analysis + ".stamp\""}));
            EXPECT_FALSE(fs::exists(path + ".qmc")) << "the working folder the analysis made goes";
        }
        EXPECT_TRUE(qmtest::readBytes(path) == source);
    });
    EXPECT_GT(calls, 0) << "calls of the class were counted";
}

INSTANTIATE_TEST_SUITE_P(EveryCall, AnalyserFaultSweep,
                         ::testing::Values("write", "sync", "rename", "open", "read", "close"));

} // namespace
