// QMAnalyser as a real process: analyses queued over loopback, with their
// notifications and the analysis files they leave, and those it leaves to a
// session that plays the take before; kills of running and
// queued jobs; a disk that fills; requests of the wrong size; and the
// program's end when its client closes, goes, or sends what is not a packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "qmadocument.h"
#include "qmafixtures.h"
#include "qmservice_fixture.h"
#include "qmsflatrealisation.h"
#include "qmsprotocol.h"
#include "qmsworkingfolder.h"
#include "qmtestfiles.h"
#include "../../common/transport_test_util.h"

namespace fs = std::filesystem;
using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMAnalyser");

class AnalyserServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(program_.started());
        ASSERT_TRUE(client_.connectTo(program_.port));
    }

    // A stereo sine file of the given length in seconds.
    std::string audio(const std::string& name, double seconds)
    {
        const std::string path = temp_.path(name);
        qmafixture::AudioFixture signal;
        signal.frames = static_cast<int64_t>(seconds * signal.rate);
        EXPECT_TRUE(qmafixture::writeAudio(path, signal));
        return path;
    }

    static std::string analysisOf(const std::string& audio)
    {
        return audio + ".qmc/" + fs::path(audio).filename().string() + ".qma";
    }

    void analyse(const std::string& path)
    {
        QMAnalyserAnalyseRequest request{};
        QmsCopyText(request.audioPath, path.c_str());
        client_.sendRecord(QMAR_Analyse, request);
    }

    void kill(int32_t jobId)
    {
        QmsIntRecord request{};
        request.value = jobId;
        client_.sendRecord(QMAR_Kill, request);
    }

    qmtest::TempFolder temp_{"qmanalyser"};
    Program program_{kProgram};
    Client client_;
};

TEST_F(AnalyserServiceTest, AnalysesAFileIntoACompleteAnalysisWithProgressInFivePercentSteps)
{
    const std::string path = audio("song.wav", 3.0);
    analyse(path);
    const int32_t job = 1;
    const int end = client_.waitForJob(QmsJobEnd, job);
    ASSERT_GE(end, 0);

    const std::vector<Record> records = client_.recordsOf(job);
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front().id, QmsJobNewJob);
    EXPECT_EQ(records.front().payload.size(), sizeof(QMAnalyserNewJobData));
    EXPECT_EQ(std::string(records.front().as<QMAnalyserNewJobData>().audioPath), path);
    EXPECT_EQ(records[1].id, QmsJobBegin);
    EXPECT_EQ(records[1].payload.size(), 4u);

    // Progress from the first step on, each value a new multiple of 5.
    double last = -1.0;
    size_t progress = 0;
    for (size_t i = 2; i + 1 < records.size(); ++i) {
        ASSERT_EQ(records[i].id, QmsJobProgress);
        ASSERT_EQ(records[i].payload.size(), sizeof(QmsJobProgressData));
        const auto data = records[i].as<QmsJobProgressData>();
        // A packed double is read by value, never bound to a reference.
        const double percent = data.percent;
        EXPECT_GE(percent, 0.0);
        EXPECT_LE(percent, 100.0);
        EXPECT_EQ(std::fmod(percent, 5.0), 0.0);
        EXPECT_NE(percent, last);
        EXPECT_GT(std::strlen(data.text), 0u);
        last = percent;
        ++progress;
    }
    EXPECT_GT(progress, 2u);

    const Record& ended = records.back();
    ASSERT_EQ(ended.payload.size(), sizeof(QMAnalyserJobEndData));
    const auto data = ended.as<QMAnalyserJobEndData>();
    EXPECT_EQ(data.success, 1);
    EXPECT_EQ(std::string(data.audioPath), path);
    EXPECT_EQ(data.zero[0] | data.zero[1] | data.zero[2], 0);

    // The service leaves the analysis with its stamp and nothing else, and
    // the analysis framework opens it.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(path + ".qmc"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"song.wav.qma", "song.wav.qma.stamp"}));
    qmafixture::Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    ASSERT_TRUE(document->open(path.c_str(), 13, 0.05, 10.0, 12, ""));
    EXPECT_TRUE(document->isPlayable());
    EXPECT_GE(document->firstPass()->numberOfTimeSteps(), 64);
    document->close();

    // A second request finds the complete analysis: begin and end, no progress.
    const size_t from = client_.records.size();
    analyse(path);
    const int32_t second = 2;
    ASSERT_GE(client_.waitFor(QmsJobEnd, from, &second), 0);
    const std::vector<Record> again = client_.recordsOf(second, from);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].id, QmsJobNewJob);
    EXPECT_EQ(again[1].id, QmsJobBegin);
    EXPECT_EQ(again[2].id, QmsJobEnd);
    EXPECT_EQ(again[2].as<QMAnalyserJobEndData>().success, 1);
}

// A session here plays a file from its analysis and flat realisation when
// the file is replaced by another take, which the service analyses: the
// session's files stay for the whole analysis, which is served; with no
// session the outdated files go.
TEST_F(AnalyserServiceTest, AnAnalysisOfANewTakeLeavesWhatAPlayingSessionUses)
{
    const std::string path = audio("take.wav", 3.0);
    const std::string working = path + ".qmc";
    const std::string analysis = analysisOf(path);
    int32_t job = 0;
    for (const bool played : {true, false}) {
        SCOPED_TRACE(played ? "played by a session" : "used by no one");
        QMsFlatRealisation other;
        ASSERT_TRUE(other.make(path.c_str(), nullptr, nullptr)) << other.reason().c_str();
        const std::vector<string_ext<char>> uses = QMaAnalysisFile::intermediateFiles(path.c_str(), working.c_str());
        const std::vector<std::string> there = qmtest::existing(uses);
        ASSERT_GE(there.size(), 4u);
        std::unique_ptr<QMsWorkingFolder> playing;
        if (played)
            playing = QMsWorkingFolder::holding(path.c_str(), working.c_str(), uses);
        ASSERT_EQ(bool(playing), played);
        other.discard();
        audio("take.wav", played ? 6.0 : 4.0);

        const size_t from = client_.records.size();
        analyse(path);
        ++job;
        // Each progress report is looked at as it comes in, while the
        // analysis runs, until the job's end.
        size_t seen = from;
        int progress = 0;
        int ended = -1;
        ASSERT_TRUE(client_.waitUntil([&] {
            for (; seen < client_.records.size() && ended < 0; ++seen) {
                const Record& record = client_.records[seen];
                if (record.as<int32_t>() != job)
                    continue;
                if (record.id == QmsJobEnd || record.id == QmsJobFailed)
                    ended = int(seen);
                if (record.id != QmsJobProgress || !played)
                    continue;
                ++progress;
                for (const std::string& file : there)
                    EXPECT_TRUE(fs::exists(file)) << file << " at progress report " << progress;
            }
            return ended >= 0;
        }));
        ASSERT_EQ(client_.records[size_t(ended)].id, QmsJobEnd);
        EXPECT_EQ(client_.records[size_t(ended)].as<QMAnalyserJobEndData>().success, 1);
        EXPECT_TRUE(!played || progress > 2) << progress;
        // What the analysis makes again (the analysis and its stamp) is
        // there at its end whoever uses it; the rest only while used.
        const std::set<std::string> remade = {analysis, QMaSourceStamp::besideMade(analysis.c_str()).c_str()};
        for (const std::string& file : there)
            EXPECT_EQ(fs::exists(file), played || remade.count(file) > 0) << file;
        qmafixture::Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
        ASSERT_TRUE(document->open(path.c_str(), 13, 0.05, 10.0, 12, ""));
        document->close();
    }
}

TEST_F(AnalyserServiceTest, AFileThatCannotBeAnalysedFailsWithoutBeginning)
{
    const std::string text = temp_.path("notes.txt");
    qmtest::writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    // A sound file without a single frame has nothing to analyse.
    const std::string empty = audio("empty.wav", 0.0);
    const std::string paths[] = {temp_.path("missing.wav"), text, "", empty};
    int32_t job = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ++job;
        analyse(path);
        const int failed = client_.waitForJob(QmsJobFailed, job);
        ASSERT_GE(failed, 0);
        const auto data = client_.records[failed].as<QMAnalyserJobFailedData>();
        EXPECT_EQ(client_.records[failed].payload.size(), sizeof(QMAnalyserJobFailedData));
        EXPECT_EQ(data.code, -1);
        // The failure names the file (and why it cannot be analysed).
        EXPECT_NE(std::string(data.message).find("\"" + path + "\""), std::string::npos) << data.message;
        EXPECT_EQ(std::string(data.audioPath), path);
        const std::vector<Record> records = client_.recordsOf(job);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].id, QmsJobNewJob);
    }
    // Nothing is left behind, not even a working folder.
    EXPECT_FALSE(fs::exists(empty + ".qmc"));

    // The next valid request is served.
    const std::string valid = audio("valid.wav", 0.5);
    analyse(valid);
    ASSERT_GE(client_.waitForJob(QmsJobEnd, ++job), 0);
    EXPECT_TRUE(fs::exists(analysisOf(valid)));
}

TEST_F(AnalyserServiceTest, AnAnalysisOnAFullDiskFailsNamingTheCauseAndTheFileAndLeavesNothing)
{
    const std::string path = audio("song.wav", 3.0);
    const std::string folder = path + ".qmc";
    fs::create_directory(folder);
    // The working folder is a disk of 64 KiB; the analysis takes more.
    const qmtest::Mount disk = qmtest::Mount::smallDisk(folder, 64 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << disk.why();
    analyse(path);
    const int failed = client_.waitForJob(QmsJobFailed, 1);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(std::string(client_.records[size_t(failed)].as<QMAnalyserJobFailedData>().message),
              "No space left on the device that holds \"" + analysisOf(path) + "\".");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(AnalyserServiceTest, KillsEndTheRunningJobWithoutAnAnalysisAndTakeQueuedJobsOffTheQueue)
{
    const std::string first = audio("long.wav", 60.0);
    const std::string second = audio("next.wav", 1.0);
    analyse(first);
    analyse(second);
    const int32_t running = 1;
    const int32_t queued = 2;
    ASSERT_GE(client_.waitForJob(QmsJobBegin, running), 0);

    // A queued job is answered at once as ended without success.
    kill(queued);
    const int ended = client_.waitForJob(QmsJobEnd, queued);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(client_.records[ended].as<QMAnalyserJobEndData>().success, 0);
    EXPECT_EQ(std::string(client_.records[ended].as<QMAnalyserJobEndData>().audioPath), second);

    // The running job, named by -1, ends at its next step.
    kill(QmsRunningJobId);
    const int failed = client_.waitForJob(QmsJobFailed, running);
    ASSERT_GE(failed, 0);
    EXPECT_STREQ(client_.records[failed].as<QMAnalyserJobFailedData>().message, "Analysis terminated");
    EXPECT_EQ(client_.records[failed].as<QMAnalyserJobFailedData>().code, -1);
    EXPECT_FALSE(fs::exists(analysisOf(first)));
    // Not even a private temporary copy is left: the working folder the
    // job made goes with it.
    EXPECT_FALSE(fs::exists(first + ".qmc"));

    // The killed queued job never begins; a new job is taken up normally.
    const std::string third = audio("third.wav", 0.5);
    analyse(third);
    const int32_t next = 3;
    ASSERT_GE(client_.waitForJob(QmsJobEnd, next), 0);
    for (const Record& record : client_.recordsOf(queued))
        EXPECT_NE(record.id, QmsJobBegin);
    EXPECT_TRUE(fs::exists(analysisOf(third)));
    EXPECT_FALSE(fs::exists(analysisOf(second)));
}

TEST_F(AnalyserServiceTest, RequestsOfAnotherSizeOrIdAreDroppedWithoutAnswer)
{
    const std::vector<uint8_t> path(1024, 0);
    client_.send(QMAR_Analyse, 1023, path.data());
    client_.send(QMAR_Analyse, 1025, std::vector<uint8_t>(1025, 0).data());
    client_.send(QMAR_Kill, 8, path.data());
    client_.send(9, 1024, path.data());
    client_.send(QmsJobNewJob, 1024, path.data());

    // A path that fills its whole field is cut at the field's last byte.
    QMAnalyserAnalyseRequest request;
    std::memset(request.audioPath, 'z', sizeof request.audioPath);
    client_.sendRecord(QMAR_Analyse, request);

    ASSERT_GE(client_.waitFor(QmsJobFailed), 0);
    // The first answer belongs to the first job: nothing before made one.
    const auto created = client_.records.front().as<QMAnalyserNewJobData>();
    EXPECT_EQ(client_.records.front().id, QmsJobNewJob);
    EXPECT_EQ(created.jobId, 1);
    EXPECT_EQ(std::string(created.audioPath), std::string(1023, 'z'));
}

TEST_F(AnalyserServiceTest, AServiceKilledMidJobIsNoticedByItsClient)
{
    const std::string path = audio("long.wav", 60.0);
    analyse(path);
    const int32_t job = 1;
    ASSERT_GE(client_.waitForJob(QmsJobBegin, job), 0);
    program_.kill();
    EXPECT_TRUE(client_.waitUntil([&] { return client_.isClosed(); }));
    // What the killed analysis left does not look like a complete analysis.
    EXPECT_FALSE(fs::exists(analysisOf(path)));
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

TEST_F(AnalyserServiceTest, TheTemporaryOfAKilledAnalysisIsRemovedByTheNextAnalysisOfItsFile)
{
    const std::string path = audio("long.wav", 60.0);
    analyse(path);
    ASSERT_GE(client_.waitForJob(QmsJobProgress, 1), 0);
    program_.kill();
    const auto namesLeft = [&path] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path + ".qmc"))
            names.push_back(entry.path().filename().string());
        return names;
    };
    // The killed analysis leaves its temporary, and the lock file of the
    // analysis, which the next analysis takes over.
    std::vector<std::string> left = namesLeft();
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left.front(), "long.wav.qma.lck");
    const std::string temporary = left.back();
    EXPECT_NE(temporary.find("long.wav.qma.qmtmp"), std::string::npos) << temporary;
    // The next analysis takes over the killed one's lock and with it removes
    // the temporary, however young.

    Program next(kProgram);
    Client client;
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(client.connectTo(next.port));
    QMAnalyserAnalyseRequest request{};
    QmsCopyText(request.audioPath, path.c_str());
    client.sendRecord(QMAR_Analyse, request);
    // Once the new analysis runs, the killed one's temporary is gone.
    ASSERT_GE(client.waitForJob(QmsJobProgress, 1), 0);
    for (const std::string& name : namesLeft())
        EXPECT_EQ(name.find(temporary), std::string::npos) << name;
}

TEST_F(AnalyserServiceTest, TheClientsCloseRecordEndsTheServiceWhichAnswersWithItsOwn)
{
    const std::string path = audio("long.wav", 60.0);
    analyse(path);
    const int32_t job = 1;
    ASSERT_GE(client_.waitForJob(QmsJobBegin, job), 0);
    EXPECT_TRUE(client_.close(qmservice::PatienceMs));
    EXPECT_EQ(program_.exitStatus(), 0);
    // The analysis that was running is not kept.
    EXPECT_FALSE(fs::exists(analysisOf(path)));
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

// The program's end when its peer breaks the connection or the protocol.
TEST(AnalyserServiceConnection, AClientThatGoesOrSendsWhatIsNoPacketEndsTheService)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool closeAfter; // the client then goes
    };
    Bytes truncated = headerBytes(8 + 1024, 1);
    appendWords(truncated, {1024, static_cast<uint32_t>(QMAR_Analyse)});
    truncated.resize(truncated.size() + 100, 'a');
    Bytes lying = headerBytes(8 + 4, 1);
    appendWords(lying, {64, static_cast<uint32_t>(QMAR_Kill), 1});
    const Case cases[] = {
        {"client goes without a word", {}, true},
        {"truncated packet, then the client goes", truncated, true},
        {"no records in a packet", headerBytes(0, 0), false},
        {"byte count beyond any packet", headerBytes(0x7fffffff, 1), false},
        {"record larger than its packet", lying, false},
        {"garbage", patternBytes(64, 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(kProgram);
        ASSERT_TRUE(program.started());
        const int raw = program.connectRaw();
        ASSERT_GE(raw, 0);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(writeAll(raw, c.bytes));
        }
        if (c.closeAfter)
            ::close(raw);
        EXPECT_EQ(program.exitStatus(), 0);
        if (!c.closeAfter)
            ::close(raw);
    }
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

TEST(AnalyserServiceConnection, StartedWithoutAddressItWaitsUntilKilled)
{
    Program program(kProgram, false);
    ASSERT_TRUE(program.started());
    // It neither connects nor ends by itself.
    EXPECT_EQ(program.exitStatus(500), -1);
    program.kill();
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

} // namespace
