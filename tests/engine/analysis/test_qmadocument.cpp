// The analysis document: the incremental analysis of an audio file into its
// ".qma" (call count, layouts, runs that are killed or fail), opening stored
// analyses (outdated ones refused, the flat own filter, the own filter beside
// a ".qma" opened directly) and the refusal of damaged analysis files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "cofile.h"
#include "cofilelock.h"
#include "qmaframework.h"
#include "qmapass2.h"
#include "qmasourcestamp.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmtestfiles.h"

namespace fs = std::filesystem;
using qmafixture::Ref;
using namespace qmasession;

namespace {

class AnalysisDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
    }

    // A stereo file of the given number of time steps (2048 frames each).
    std::string audio(const std::string& name, int64_t timeSteps, int32_t channels = 2)
    {
        const std::string path = temp_.path(name);
        qmafixture::AudioFixture signal;
        signal.channels = channels;
        signal.frames = timeSteps * 2048;
        EXPECT_TRUE(qmafixture::writeAudio(path, signal));
        return path;
    }

    static std::string analysisOf(const std::string& audio)
    {
        const std::string name = fs::path(audio).filename().string();
        return audio + ".qmc/" + name + ".qma";
    }

    // The names in a folder, sorted.
    static std::vector<std::string> entries(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A take of the given time steps at path with another tone: the same
    // size as the audio of as many steps, other content.
    std::string take(const std::string& name, int64_t timeSteps, double frequency)
    {
        const std::string path = temp_.path(name);
        qmafixture::AudioFixture signal;
        signal.frames = timeSteps * 2048;
        signal.frequency = frequency;
        EXPECT_TRUE(qmafixture::writeAudio(path, signal));
        return path;
    }

    // Whether the stored analysis of audio is taken as current (nothing is
    // analysed).
    static bool current(const std::string& audio)
    {
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        bool found = false;
        document->beginAnalysis(audio.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, found, false);
        return found;
    }

    // Sets the modification time of path to that of model.
    static void sameTimeAs(const std::string& path, const std::string& model)
    {
        struct stat status {};
        ASSERT_EQ(::stat(model.c_str(), &status), 0);
        const timespec times[2] = {status.st_atim, status.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    qmtest::TempFolder temp_{"qmadoc"};
};

// Ends the seam's rounding of file times with the test.
struct WholeSeconds {
    WholeSeconds() { QMaSourceStamp::timeGranularity(1'000'000'000); }
    ~WholeSeconds() { QMaSourceStamp::timeGranularity(0); }
};

TEST_F(AnalysisDocumentTest, AnalysisTakesOneCallPerStepOfBothPassesAndStoresTheFile)
{
    const std::string path = audio("two.wav", 2);
    Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    QMaAnalysisFileStatus status;
    EXPECT_FALSE(document->moreAnalysis(status));

    bool done = true;
    ASSERT_TRUE(document->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                        BandsPerOctave, done, true));
    EXPECT_FALSE(done);
    EXPECT_TRUE(document->analysing());
    int calls = 0;
    while (document->moreAnalysis(status) && calls < 1000)
        ++calls;
    // 1 + T + NumberOfSpectrums x (2T + 1) with T = 2 and 4 spectra.
    EXPECT_EQ(calls, 23);
    EXPECT_EQ(document->state(), QMaAnalysisFile::Finished);
    EXPECT_FALSE(document->moreAnalysis(status));
    document->endAnalysis(status, true);
    EXPECT_TRUE(document->stored());
    EXPECT_FALSE(document->analysing());
    EXPECT_FALSE(document->moreAnalysis(status));

    // Only the analysis itself and its stamp are left: no pass file, no
    // temporary folder.
    EXPECT_EQ(entries(path + ".qmc"), (std::vector<std::string>{"two.wav.qma", "two.wav.qma.stamp"}));
    document->close();

    // The next begin finds the valid analysis and reports done instead.
    ASSERT_FALSE(document->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                         BandsPerOctave, done, true));
    EXPECT_TRUE(done);
    EXPECT_FALSE(document->moreAnalysis(status));
    EXPECT_TRUE(document->isPlayable());
    EXPECT_EQ(document->firstPass()->numberOfTimeSteps(), 2);
    EXPECT_EQ(document->secondPass()->numberOfTimeSteps(), 2);
    EXPECT_EQ(document->sourceFileName(), path);
}

TEST_F(AnalysisDocumentTest, BeginAnalysisLaysOutSpectraByChannelCount)
{
    struct Case {
        int32_t channels;
        int32_t rate;
        double timeStep;
        int spectra;          // 0: refused
        const char* layout;
        int stepFrames;
    };
    const Case cases[] = {
        {1, 44100, 0.05, 1, "mid#c", 2048},
        {2, 48000, 0.05, 4, "left#c,right#c,mid#m#left#right,side#s#left#right", 2048},
        {2, 22050, 0.05, 4, nullptr, 1024},
        {2, 44100, 0.0, 4, nullptr, 1},
        {6, 96000, 0.05, 10, nullptr, 4096},
        {4, 44100, 0.05, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
        const std::string path = temp_.path("layout" + std::to_string(c.channels) + "_"
                                            + std::to_string(c.rate) + ".wav");
        qmafixture::AudioFixture signal;
        signal.channels = c.channels;
        signal.rate = c.rate;
        signal.frames = 4096;
        ASSERT_TRUE(qmafixture::writeAudio(path, signal));
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        EXPECT_TRUE(document->testOpen(path.c_str()));
        bool done = true;
        // Without start nothing is analysed; the framework shows the layout.
        EXPECT_FALSE(document->beginAnalysis(path.c_str(), FrameOrder, c.timeStep, BaseFrequency,
                                             BandsPerOctave, done, false));
        EXPECT_FALSE(done);
        EXPECT_FALSE(document->analysing());
        const QMaAnalysisFramework* framework = document->analysisFramework();
        if (c.spectra == 0) {
            EXPECT_EQ(framework, nullptr);
            EXPECT_FALSE(document->beginAnalysis(path.c_str(), FrameOrder, c.timeStep,
                                                 BaseFrequency, BandsPerOctave, done, true));
            continue;
        }
        ASSERT_NE(framework, nullptr);
        EXPECT_EQ(document->sourceFileName(), path);
        EXPECT_EQ(document->workingFolder(), path + ".qmc");
        EXPECT_TRUE(fs::is_directory(path + ".qmc"));
        EXPECT_EQ(framework->numberOfSpectrums(), c.spectra);
        EXPECT_EQ(framework->samplesPerTimeStep(), c.stepFrames);
        if (c.layout) {
            EXPECT_EQ(framework->initialisationString(), c.layout);
        }
    }
}

TEST_F(AnalysisDocumentTest, UnfinishedOrFailedRunsStoreNoAnalysis)
{
    const std::string path = audio("runs.wav", 3);
    struct Case {
        const char* name;
        int frameOrder;  // 0: the first pass refuses to begin
        int calls;       // moreAnalysis calls before endAnalysis; -1 runs to the end
        bool keep;
        bool writesFail = false;
    };
    const Case cases[] = {
        {"killed before the first pass", FrameOrder, 0, false},
        {"killed in the first pass", FrameOrder, 2, false},
        {"killed in the second pass", FrameOrder, 10, false},
        {"ended early but kept", FrameOrder, 10, true},
        {"first pass refused", 0, -1, true},
        {"writes failed", FrameOrder, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run makes the working folder (the read below makes it again).
        fs::remove_all(path + ".qmc");
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        bool done = false;
        ASSERT_TRUE(document->beginAnalysis(path.c_str(), c.frameOrder, TimeStep, BaseFrequency,
                                            BandsPerOctave, done, true));
        QMaAnalysisFileStatus status;
        {
            // The files may not grow beyond their first bytes: every write
            // after them fails.
            std::unique_ptr<FileSizeLimit> limit;
            if (c.writesFail)
                limit = std::make_unique<FileSizeLimit>(4096);
            for (int i = 0; (c.calls < 0 || i < c.calls) && i < 1000; ++i) {
                if (!document->moreAnalysis(status))
                    break;
            }
            document->endAnalysis(status, c.keep);
        }
        EXPECT_FALSE(document->stored());
        // The working folder the run made goes with it.
        EXPECT_FALSE(fs::exists(path + ".qmc"));
        Ref<QMaAnalysisFile> reader(new QMaAnalysisFile());
        EXPECT_FALSE(reader->open(path.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                  BandsPerOctave, ""));
    }
}

// One run at a time makes the analysis of a source. Between the storing of
// a run's analysis and of its stamp, a look that starts nothing deletes
// nothing, and a second run waits, taking its thread's turn, which may end
// the wait: nothing begins then. A second run that waits until the first
// ends uses what the first stored, or, where it stored nothing (killed),
// makes the analysis itself, in the working folder the first run made and
// removed again.
TEST_F(AnalysisDocumentTest, OneRunAtATimeMakesTheAnalysisOfASource)
{
    const std::string path = audio("both.wav", 3);
    const std::string analysis = analysisOf(path);
    const std::thread::id firstThread = std::this_thread::get_id();
    int turns = 0;
    QMaAnalysisFile::BeforeStamp = [&](const char*) {
        if (std::this_thread::get_id() != firstThread)
            return;
        bool found = false;
        Ref<QMaAnalysisFile> look(new QMaAnalysisFile());
        EXPECT_FALSE(look->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, found,
                                         false));
        EXPECT_TRUE(fs::exists(analysis)) << "a look deletes nothing";
        const OsiFileLockWaitTurn turn([&turns] { return ++turns < 3; });
        Ref<QMaAnalysisFile> second(new QMaAnalysisFile());
        EXPECT_FALSE(second->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, found,
                                           true));
        EXPECT_FALSE(found);
        EXPECT_FALSE(second->analysing());
        EXPECT_EQ(std::string(second->failureText().c_str()),
                  "The lock file \"" + analysis + ".lck\" is still held by another process.");
        EXPECT_TRUE(fs::exists(analysis)) << "a wait that ends deletes nothing";
    };
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "the first run is stored" : "the first run is killed");
        fs::remove_all(path + ".qmc");
        turns = 0;
        Ref<QMaAnalysisFile> first(new QMaAnalysisFile());
        bool done = false;
        ASSERT_TRUE(first->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, done,
                                         true));
        QMaAnalysisFileStatus status;
        while (first->moreAnalysis(status)) {
        }
        std::promise<void> waiting;
        bool secondBegan = false, secondFound = false, secondStored = false;
        std::thread second([&] {
            bool told = false;
            const OsiFileLockWaitTurn turn([&] {
                if (!told)
                    waiting.set_value();
                told = true;
                return true;
            });
            Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
            secondBegan = document->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave,
                                                  secondFound, true);
            QMaAnalysisFileStatus own;
            while (document->moreAnalysis(own)) {
            }
            document->endAnalysis(own, true);
            secondStored = document->stored();
        });
        EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the second run waits";
        first->endAnalysis(status, kept);
        second.join();
        EXPECT_EQ(turns, kept ? 3 : 0);
        EXPECT_EQ(secondFound, kept) << "what the first run stored is used";
        EXPECT_EQ(secondBegan && secondStored, !kept) << "a run that stored nothing leaves the analysis to the second";
        EXPECT_TRUE(current(path));
        EXPECT_FALSE(fs::exists(analysis + ".lck"));
    }
    QMaAnalysisFile::BeforeStamp = nullptr;
}

TEST_F(AnalysisDocumentTest, AnalysisFileThatCannotBeCreatedRefusesToBegin)
{
    Ref<QMaAnalysisFile> reader(new QMaAnalysisFile());
    EXPECT_FALSE(reader->testOpen(nullptr));
    EXPECT_FALSE(reader->testOpen(temp_.path("missing.wav").c_str()));
    const std::string path = audio("blocked.wav", 2);
    // The working folder's name is taken by a regular file.
    qmtest::writeBytes(path + ".qmc", {1, 2, 3});
    Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    bool done = false;
    EXPECT_FALSE(document->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                         BandsPerOctave, done, true));
    EXPECT_FALSE(document->analysing());
    QMaAnalysisFileStatus status;
    EXPECT_FALSE(document->moreAnalysis(status));
    EXPECT_EQ(qmtest::readBytes(path + ".qmc"), (qmtest::Bytes{1, 2, 3}));
}

TEST_F(AnalysisDocumentTest, OpeningChecksTheSourceAndKeepsTheOwnFilter)
{
    const std::string path = audio("open.wav", 3);
    ASSERT_TRUE(analyse(path));
    const std::string ownFilter = path + ".qmc/open.wav.qmfb";

    // A fresh analysis gets a flat own filter over the whole analysis.
    {
        Ref<QMaAnalysisFile> document = openDocument(path);
        ASSERT_TRUE(document);
        EXPECT_TRUE(document->opened());
        EXPECT_TRUE(document->isPlayable());
        EXPECT_EQ(document->nullFilterFileName(), ownFilter);
        EXPECT_TRUE(fs::exists(ownFilter));
        ASSERT_NE(document->tree(), nullptr);
        EXPECT_TRUE(document->tree()->subAnalyses().empty());
        EXPECT_EQ(document->tree()->timeCount(), 3);
    }
    // An unreadable own filter is replaced by a flat one at once.
    qmtest::writeBytes(ownFilter, {0, 1, 2, 3});
    ASSERT_TRUE(openDocument(path));
    EXPECT_GT(fs::file_size(ownFilter), 4u);

    // A source changed after its analysis makes the analysis outdated.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const utimbuf later{status.st_atime, status.st_mtime + 10};
    ASSERT_EQ(::utime(path.c_str(), &later), 0);
    Ref<QMaAnalysisFile> outdated(new QMaAnalysisFile());
    EXPECT_FALSE(outdated->open(analysisOf(path).c_str(), FrameOrder, TimeStep, BaseFrequency,
                                BandsPerOctave, ""));
    EXPECT_FALSE(outdated->opened());

    // So does another take put in its place with an older time, which its
    // time alone does not tell.
    ASSERT_TRUE(analyse(path));
    const std::string take = audio("take.wav", 5);
    const utimbuf older{status.st_atime, status.st_mtime - 1000};
    ASSERT_EQ(::utime(take.c_str(), &older), 0);
    fs::rename(take, path);
    Ref<QMaAnalysisFile> replaced(new QMaAnalysisFile());
    EXPECT_FALSE(replaced->open(analysisOf(path).c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, ""));
    EXPECT_FALSE(replaced->opened());

    // A source that no longer exists does not keep its analysis from opening.
    ASSERT_TRUE(analyse(path));
    ASSERT_TRUE(fs::remove(path));
    Ref<QMaAnalysisFile> orphan = openDocument(analysisOf(path));
    ASSERT_TRUE(orphan);
    EXPECT_TRUE(orphan->isPlayable());
}

// Takes put in place of an analysed source as users put them: none leaves
// its analysis current, however its time was kept. An analysis is current
// only by a stamp that holds: one without (made before stamps, or its stamp
// lost) is made again, whatever its time says.
TEST_F(AnalysisDocumentTest, NoTakeInPlaceOfTheSourceLeavesItsAnalysisCurrent)
{
    const std::string path = audio("song.wav", 3);
    ASSERT_TRUE(analyse(path));
    ASSERT_TRUE(current(path)) << "an analysis with its stamp is current";

    // A longer take with an older time, the analysis's stamp gone.
    const std::string longer = take("longer.wav", 6, 500.0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const utimbuf older{status.st_atime, status.st_mtime - 100};
    ASSERT_EQ(::utime(longer.c_str(), &older), 0);
    fs::rename(longer, path);
    ASSERT_TRUE(fs::remove(analysisOf(path) + ".stamp"));
    EXPECT_FALSE(current(path)) << "an analysis without a stamp";
    EXPECT_FALSE(fs::exists(analysisOf(path)));

    // A take of the same size copied over the source with the old time kept
    // (cp -p): only the change time tells it.
    const std::string other = audio("other.wav", 3);
    ASSERT_TRUE(analyse(other));
    ASSERT_TRUE(current(other));
    const std::string same = take("same.wav", 3, 250.0);
    ASSERT_EQ(fs::file_size(same), fs::file_size(other));
    sameTimeAs(same, other);
    ASSERT_EQ(std::system(("cp -p '" + same + "' '" + other + "'").c_str()), 0);
    EXPECT_FALSE(current(other)) << "a same-size take copied in place with the old time";
}

// What moves only the source's change time (a chmod, a backup's hard link
// of the folder, an access time set) leaves its analysis current: the
// source's content is what it was. A same-size take written in place with
// the old time restored is analysed again.
TEST_F(AnalysisDocumentTest, AChangeOfTheSourcesChangeTimeAloneKeepsItsAnalysis)
{
    const std::string music = temp_.path("music");
    fs::create_directory(music);
    const std::string path = music + "/song.wav";
    fs::rename(audio("song.wav", 3), path);
    const std::string quoted = "'" + path + "'";
    struct Case {
        const char* name;
        std::string command;
        bool current;
    };
    const Case cases[] = {
        {"chmod back and forth", "chmod 600 " + quoted + " && chmod 644 " + quoted, true},
        {"a hard-linked backup of the folder", "cp -al '" + music + "' '" + temp_.path("backup") + "'", true},
        {"touch -a", "touch -a " + quoted, true},
        {"a same-size take with the old times", "", false},
    };
    ASSERT_TRUE(analyse(path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(current(path));
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        if (c.command.empty()) {
            const std::string same = take("same.wav", 3, 250.0);
            ASSERT_EQ(fs::file_size(same), fs::file_size(path));
            sameTimeAs(same, path);
            ASSERT_EQ(std::system(("cp -p '" + same + "' " + quoted).c_str()), 0);
        } else {
            ASSERT_EQ(std::system(c.command.c_str()), 0);
        }
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec
                    && after.st_size == before.st_size && after.st_ino == before.st_ino);
        ASSERT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
        EXPECT_EQ(current(path), c.current);
    }
}

// An analysis is judged against the audio file it is opened for, whatever
// source name it stored: a folder renamed with the song and its working
// folder leaves a stored name that no longer exists, and a new take put
// there under the song's name is analysed afresh, not played through the
// analysis of the old one. An analysis opened by itself, whose source is
// gone, still opens.
TEST_F(AnalysisDocumentTest, AnAnalysisIsJudgedAgainstTheFileItIsOpenedForWhateverNameItStored)
{
    const std::string album = temp_.path("album");
    fs::create_directory(album);
    fs::rename(audio("song.wav", 2), album + "/song.wav");
    ASSERT_TRUE(analyse(album + "/song.wav"));
    const std::string renamed = temp_.path("renamed");
    fs::rename(album, renamed);
    const std::string path = renamed + "/song.wav";
    fs::rename(audio("take.wav", 5), path);

    Ref<QMaAnalysisFile> stale(new QMaAnalysisFile());
    EXPECT_FALSE(stale->open(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, ""));
    EXPECT_FALSE(stale->isPlayable());
    bool done = true;
    ASSERT_TRUE(analyse(path, nullptr, &done));
    EXPECT_FALSE(done) << "the new take is analysed";
    Ref<QMaAnalysisFile> document = openDocument(path);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->firstPass()->numberOfTimeSteps(), 5);
    EXPECT_EQ(document->sourceFileName(), path);

    fs::rename(renamed, temp_.path("again"));
    EXPECT_TRUE(openDocument(analysisOf(temp_.path("again") + "/song.wav")))
        << "an analysis opened by itself is read where its source is gone";
}

// Once the digest proved a source's content the same after its change time
// alone moved (a chmod), its stamp keeps the new change time: the open after
// the chmod reads the source for its digest, the next one does not.
TEST_F(AnalysisDocumentTest, AnOpenAfterAChangeOfTheChangeTimeAloneReadsTheSourceOnce)
{
    const std::string path = audio("song.wav", 3);
    ASSERT_TRUE(analyse(path));
    ASSERT_TRUE(openDocument(path));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // The stamp takes a change time only once a later write would move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t reads = QMaSourceStamp::sourceReads();
    ASSERT_TRUE(openDocument(path));
    EXPECT_EQ(QMaSourceStamp::sourceReads() - reads, 1u) << "the open after the chmod reads the source";
    ASSERT_TRUE(openDocument(path));
    EXPECT_EQ(QMaSourceStamp::sourceReads() - reads, 1u) << "the next open does not";
    for (const std::string& name : entries(path + ".qmc"))
        EXPECT_EQ(name.find(".qmtmp"), std::string::npos) << name << ": the stamp's rewrite leaves no temporary";
}

// On a file system of whole-second times (the seam rounds the times), a
// same-size rewrite within the second after the analysis leaves the times
// as they were: the analysis does not begin until the source's second lies
// behind it, so that the rewrite is seen.
TEST_F(AnalysisDocumentTest, ASameSizeRewriteInTheSecondOfTheAnalysisIsSeenWhereTimesAreWholeSeconds)
{
    const WholeSeconds seam;
    // Begin just after a second starts, so that all runs in one second
    // where nothing waits.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1))
                                + std::chrono::milliseconds(5));
    const std::string path = take("quick.wav", 3, 1000.0);
    ASSERT_TRUE(analyse(path));
    const std::string rewrite = take("rewrite.wav", 3, 300.0);
    ASSERT_EQ(std::system(("cp '" + rewrite + "' '" + path + "'").c_str()), 0);
    EXPECT_FALSE(current(path)) << "a same-size rewrite after the analysis";
}

// A source whose state cannot be read (an input/output error, its folder
// closed to the user; the seam fails it as the system would) is no sign of
// a change: its analysis is neither taken as current nor deleted, and the
// failure names the source and the system's reason.
TEST_F(AnalysisDocumentTest, ASourceThatCannotBeLookedAtLeavesItsAnalysisAsItIs)
{
    const std::string path = audio("song.wav", 3);
    ASSERT_TRUE(analyse(path));
    const qmtest::Bytes kept = qmtest::readBytes(analysisOf(path));
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(std::strerror(error));
        QMaSourceStamp::failingFile("/song.wav", error);
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        bool found = false;
        EXPECT_FALSE(document->beginAnalysis(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave,
                                             found, false));
        EXPECT_FALSE(found);
        QMaSourceStamp::failingFile(nullptr, 0);
        EXPECT_EQ(std::string(document->failureText().c_str()), std::string(OsiReadFailureText(error, path.c_str()).c_str()));
        EXPECT_TRUE(qmtest::readBytes(analysisOf(path)) == kept);
        EXPECT_TRUE(fs::exists(analysisOf(path) + ".stamp"));
    }
    EXPECT_TRUE(current(path)) << "read whole again, the analysis is current";
}

// Whatever its name holds: a '~' or ':' in it does not end a folder.
TEST_F(AnalysisDocumentTest, OwnFilterOfAnAnalysisOpenedDirectlyLiesBesideIt)
{
    const std::string path = audio("moved.wav", 3);
    const std::string original = path + ".qmc";
    for (const char* copy : {"copy.qma", "copy~1.qma", "x:copy.qma"}) {
        SCOPED_TRACE(copy);
        ASSERT_TRUE(analyse(path));
        fs::remove(original + "/moved.wav.qmfb");
        // The analysis is moved away from the source's working folder.
        const std::string elsewhere = temp_.path(std::string("elsewhere-") + copy);
        fs::create_directory(elsewhere);
        fs::rename(analysisOf(path), elsewhere + "/" + copy);
        fs::rename(analysisOf(path) + ".stamp", elsewhere + "/" + copy + ".stamp");

        Ref<QMaAnalysisFile> document = openDocument(elsewhere + "/" + copy);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->workingFolder(), elsewhere);
        EXPECT_TRUE(fs::exists(elsewhere + "/moved.wav.qmfb"));
        EXPECT_TRUE(entries(original).empty());
    }
}

// A ':' or '~' in a source's name is part of the names made for it, as a
// '_' is: two takes whose names differ before one each keep their analysis
// and own filter under their whole names in their working folders, and an
// analysis opened again finds its own filter in the folder that holds it.
TEST_F(AnalysisDocumentTest, WhatIsMadeForASourceIsNamedAfterItsWholeName)
{
    for (const char c : {'_', '~', ':'}) {
        SCOPED_TRACE(std::string("character ") + c);
        for (const char* first : {"a", "b"}) {
            const std::string name = std::string(first) + c + "take.wav";
            const std::string path = audio(name, 3);
            ASSERT_TRUE(analyse(path));
            Ref<QMaAnalysisFile> document = openDocument(path);
            ASSERT_TRUE(document);
            EXPECT_EQ(document->workingFolder(), path + ".qmc");
            EXPECT_EQ(document->nullFilterFileName(), path + ".qmc/" + name + ".qmfb");
            EXPECT_TRUE(fs::exists(analysisOf(path)));
            for (const std::string& made : entries(path + ".qmc"))
                EXPECT_EQ(made.rfind(name + ".", 0), 0u) << made;
            // Opened by its analysis, the own filter is the one beside it.
            Ref<QMaAnalysisFile> direct = openDocument(analysisOf(path));
            ASSERT_TRUE(direct);
            EXPECT_EQ(direct->workingFolder(), path + ".qmc");
            EXPECT_EQ(direct->nullFilterFileName(), path + ".qmc/" + name + ".qmfb");
        }
        EXPECT_TRUE(current(temp_.path(std::string("a") + c + "take.wav")));
    }
}

TEST_F(AnalysisDocumentTest, DamagedAnalysisFilesAreRefused)
{
    const std::string path = audio("damaged.wav", 3);
    ASSERT_TRUE(analyse(path));
    const std::string qma = analysisOf(path);
    const qmtest::Bytes good = qmtest::readBytes(qma);

    // A record with the name, the time and a framework but no pass blocks.
    const std::string partial = temp_.path("partial.qma");
    {
        Ref<QMaAnalysisFile> source = openDocument(qma);
        ASSERT_TRUE(source);
        OsiStructuredFile out(QMaAnalysisFile::ClassName, QMaAnalysisFile::ClassVersion);
        int64_t position = 0;
        ASSERT_TRUE(out.open(partial.c_str(), true));
        ASSERT_TRUE(source->beginWrite(out, position));
        ASSERT_TRUE(source->endWrite(out, position));
        ASSERT_TRUE(out.close(true));
    }
    // The stream's size header declares 8-byte longs for 4-byte data.
    qmtest::Bytes longs = good;
    const uint8_t native[] = {1, 2, 2, 4, 4, 4, 4, 4, 8, 16, 8, 4};
    auto header = std::search(longs.begin(), longs.end(), std::begin(native), std::end(native));
    ASSERT_NE(header, longs.end());
    header[5] = 8;
    // Cut in the middle of the first pass's block.
    const qmtest::Bytes truncated(good.begin(), good.begin() + good.size() / 2);

    const std::pair<const char*, qmtest::Bytes> damaged[] = {
        {"8-byte longs", longs},
        {"truncated", truncated},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        const std::string file = temp_.path(std::string(name) + ".qma");
        qmtest::writeBytes(file, bytes);
        Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        EXPECT_FALSE(document->open(file.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                    BandsPerOctave, ""));
        EXPECT_FALSE(document->isPlayable());
    }
    Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    EXPECT_FALSE(document->open(partial.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                BandsPerOctave, ""));
    // Another band layout than the one asked for.
    EXPECT_FALSE(document->open(qma.c_str(), FrameOrder, TimeStep, BaseFrequency, 6, ""));
    EXPECT_TRUE(
        document->open(qma.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, ""));
}

TEST_F(AnalysisDocumentTest, CopyCarriesNamesAndAnEmptyRoot)
{
    const std::string path = audio("copy.wav", 3);
    ASSERT_TRUE(analyse(path));
    Ref<QMaAnalysisFile> document = openDocument(path);
    ASSERT_TRUE(document);
    Ref<QMaAnalysisFile> copy(new QMaAnalysisFile(*document));
    EXPECT_EQ(copy->sourceFileName(), document->sourceFileName());
    EXPECT_EQ(copy->workingFolder(), document->workingFolder());
    EXPECT_EQ(copy->lastModifiedTime(), document->lastModifiedTime());
    EXPECT_NE(copy->analysisFramework(), document->analysisFramework());
    ASSERT_NE(copy->tree(), nullptr);
    EXPECT_NE(copy->tree(), document->tree());
    EXPECT_EQ(copy->realisationFile(), nullptr);
    EXPECT_FALSE(copy->opened());
    EXPECT_TRUE(copy->isNew());
}

} // namespace
