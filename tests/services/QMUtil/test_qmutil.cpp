// QMUtil as a real process: a session's realisation file realised into a
// process design file that the processing engine reads back, the answer to
// a realisation that cannot be made, the filter edits of an analysis and the
// ones it refuses without touching the filter file, and requests of the
// wrong size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmadocument.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmsdesign_fixture.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"
#include "../../common/transport_test_util.h"

namespace fs = std::filesystem;
using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMUtil");

// Mode bits echoed by the realisation answer: a reference with the gain of
// the realisation file.
constexpr int32_t kMode = 1 | 4;

class UtilServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(qmasession::createSession(temp_.path(""), session_));
        // The service edits the files: the test's own document lets go of them.
        session_.document->close();
        session_.document.reset();
        ASSERT_TRUE(program_.started());
        ASSERT_TRUE(client_.connectTo(program_.port));
    }

    // Sent by the fixture's client unless another is given.
    void realise(const std::string& realisation, const std::string& design, bool minimumPhase = true,
                 Client* client = nullptr)
    {
        QMUtilRealiseIRsRequest request{};
        QmsCopyText(request.audioPath, session_.audio.c_str());
        QmsCopyText(request.realisationPath, realisation.c_str());
        QmsCopyText(request.designPath, design.c_str());
        request.mode = kMode;
        request.minimumPhase = minimumPhase ? 1 : 0;
        (client ? *client : client_).sendRecord(QMUR_Realise_IRs, request);
    }

    template <class Request>
    Request editRequest() const
    {
        Request request{};
        QmsCopyText(request.paths.audioPath, session_.audio.c_str());
        QmsCopyText(request.paths.filterPath, session_.filterFile.c_str());
        return request;
    }

    void timeStep(int32_t id, int32_t step)
    {
        auto request = editRequest<QMUtilTimeStepRequest>();
        request.step = step;
        client_.sendRecord(id, request);
    }

    // The next file-updated answer from index `from` on; fails the test when
    // none comes.
    QMUtilFileUpdatedData answer(size_t from)
    {
        const int index = client_.waitFor(QMUN_File_Updated, from);
        EXPECT_GE(index, 0);
        if (index < 0)
            return {};
        EXPECT_EQ(client_.records[index].payload.size(), sizeof(QMUtilFileUpdatedData));
        return client_.records[index].as<QMUtilFileUpdatedData>();
    }

    qmtest::TempFolder temp_{"qmutil"};
    qmasession::Session session_;
    Program program_{kProgram};
    Client client_;
};

TEST_F(UtilServiceTest, RealisesASessionsFilterIntoADesignThatTheEngineReads)
{
    const std::string design = temp_.path("session.qmir");
    realise(session_.realisationFile, design);
    const QMUtilFileUpdatedData data = answer(0);
    EXPECT_EQ(data.op, QMUR_Realise_IRs);
    EXPECT_EQ(data.value, kMode);
    EXPECT_EQ(std::string(data.path1), session_.audio);
    EXPECT_EQ(std::string(data.path2), session_.realisationFile);
    EXPECT_EQ(std::string(data.path3), design);

    qmafixture::Ref<QMaFilterRealisationFile> realisation(
        new QMaFilterRealisationFile(session_.realisationFile.c_str()));
    qmafixture::Ref<QMsProcessDesign> written(new QMsProcessDesign(nullptr));
    ASSERT_TRUE(written->read(design.c_str()));
    EXPECT_EQ(written->NumberOfSegments, realisation->numberOfSegments());
    EXPECT_EQ(written->NumberOfTimeSteps, realisation->numberOfTimeSteps());
    EXPECT_TRUE(written->minimumPhase());
    EXPECT_GE(written->filterCount(), 1);
    bool force = true;
    EXPECT_TRUE(written->readContainingRecord(0, force, true));

    // Realised again as linear phase, the design is rewritten and answered again.
    realise(session_.realisationFile, design, false);
    const size_t from = client_.records.size();
    answer(from);
    ASSERT_TRUE(written->read(design.c_str()));
    EXPECT_FALSE(written->minimumPhase());
}

// A realisation that makes no design is answered as failed, with a message
// that names the file and says why: a missing or foreign realisation, a
// design whose folder is missing.
TEST_F(UtilServiceTest, ARealisationThatCannotBeMadeIsAnsweredAsFailedWithItsCauseButOneWithoutPathsIsNot)
{
    const std::string design = temp_.path("never.qmir");
    const std::string text = temp_.path("notes.qmfr");
    qmtest::writeBytes(text, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 't', 'e', 'r'});

    // Without a design path nothing is done and nothing answered; the
    // answers that follow belong to the later requests, in order.
    realise(session_.realisationFile, "");
    realise(temp_.path("missing.qmfr"), design);
    realise(text, design);
    // A design whose folder is missing cannot even be locked: it is answered
    // at once, not after the lock's many tries.
    const std::string nowhere = temp_.path("no/dir/x.qmir");
    realise(session_.realisationFile, nowhere);
    ASSERT_TRUE(client_.waitUntil([&] { return client_.records.size() >= 3; }));
    struct Case {
        std::string realisation;
        std::string named;   // the file the message names
        std::string cause;
    };
    const Case cases[] = {
        {temp_.path("missing.qmfr"), temp_.path("missing.qmfr"), "No such file or directory"},
        {text, text, "is damaged or not a file of this kind"},
        {session_.realisationFile, nowhere + ".lck", "No such file or directory"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].realisation);
        ASSERT_EQ(client_.records[i].id, QMUN_File_Update_Failed);
        auto failed = client_.records[i].as<QMUtilFileUpdateFailedData>();
        QmsTerminateText(failed.message);
        const std::string message = failed.message;
        EXPECT_EQ(failed.update.op, QMUR_Realise_IRs);
        EXPECT_EQ(failed.update.value, kMode);
        EXPECT_EQ(std::string(failed.update.path2), cases[i].realisation);
        EXPECT_NE(message.find("\"" + cases[i].named + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(cases[i].cause), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(temp_.path("no")));
    EXPECT_FALSE(fs::exists(session_.realisationFile + ".lck"));
    EXPECT_FALSE(fs::exists(design));
}

// A design that no longer fits its disk: the answer says so, naming the
// cause and the design, and the design on disk stays as it was, with nothing
// of the attempt left beside it.
TEST_F(UtilServiceTest, ADesignThatNoLongerFitsItsDiskIsAnsweredAsNotWrittenAndTheOldOneStays)
{
    qmtest::SmallFileSystem disk(8u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    const std::string design = disk.path("session.qmir");
    realise(session_.realisationFile, design);
    answer(0);
    const qmtest::Bytes before = qmtest::readBytes(design);
    ASSERT_FALSE(before.empty());
    disk.fill();

    // As linear phase the design is written whole again: it no longer fits.
    realise(session_.realisationFile, design, false);
    const int index = client_.waitFor(QMUN_File_Update_Failed, 1);
    ASSERT_GE(index, 0);
    ASSERT_EQ(client_.records[index].payload.size(), sizeof(QMUtilFileUpdateFailedData));
    const auto failed = client_.records[index].as<QMUtilFileUpdateFailedData>();
    EXPECT_EQ(failed.update.op, QMUR_Realise_IRs);
    EXPECT_EQ(failed.update.value, kMode);
    EXPECT_EQ(std::string(failed.update.path3), design);
    EXPECT_EQ(std::string(failed.message), "No space left on the device that holds \"" + design + "\".");
    EXPECT_EQ(client_.records.size(), 2u) << "no file-updated answer besides";
    EXPECT_EQ(qmtest::readBytes(design), before);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(disk.path("")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "session.qmir"}));
}

// A design older than its realisation where nothing can be written (a
// read-only file system, one without a free inode), patched or written
// whole: the realisation is answered as failed, naming the file and the
// system's reason, and the design stays as it was. On a read-only medium a
// design that already is what its realisation asks for is answered
// "updated" all the same, without a write: a read-only session opens.
TEST_F(UtilServiceTest, ADesignThatCannotBeWrittenIsAnsweredAsFailedAndOneThatIsCurrentAsUpdated)
{
    qmsdesign::Realisation old;
    qmsdesign::Realisation edited = old;
    edited.segments[1].gain = 5.0;
    edited.segments[1].revision = 2;
    const std::string made = temp_.path("made.qmfr");
    ASSERT_TRUE(qmsdesign::writeRealisation(made, edited));
    const qmtest::Bytes editedBytes = qmtest::readBytes(made);
    ASSERT_TRUE(qmsdesign::writeRealisation(made, old));
    const qmtest::Bytes oldBytes = qmtest::readBytes(made);
    {
        qmafixture::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(made.c_str()));
        qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(temp_.path("made.qmir").c_str()));
        ASSERT_TRUE(design->synchronise(file.get(), nullptr, 0, true));
    }
    const qmtest::Bytes design = qmtest::readBytes(temp_.path("made.qmir"));

    struct Case {
        const char* name;
        bool readOnly;        // else a file system without a free inode
        bool edited;          // the realisation changed a segment's gain: a patch
        bool minimumPhase;    // false: the design is written whole
        int32_t answer;
        const char* cause;
    };
    const Case cases[] = {
        {"read-only, current", true, false, true, QMUN_File_Updated, ""},
        {"read-only, patch", true, true, true, QMUN_File_Update_Failed, "Read-only file system"},
        {"read-only, whole", true, false, false, QMUN_File_Update_Failed, "Read-only file system"},
        // Where no lock file can be made for want of an inode, even a
        // current design's realisation cannot be read as one a writer may
        // be changing: its lock is what the answer names.
        {"no inode, current", false, false, true, QMUN_File_Update_Failed, "No space left on device"},
        {"no inode, patch", false, true, true, QMUN_File_Update_Failed, "No space left on device"},
        {"no inode, whole", false, false, false, QMUN_File_Update_Failed, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qmtest::TempFolder source("qmutilsource");
        const qmtest::TempFolder place("qmutilplace");
        const qmtest::Mount mount = c.readOnly ? qmtest::Mount::readOnlyView(source.dir(), place.dir())
                                               : qmtest::Mount::smallDisk(place.dir(), 8u << 20, 3);
        if (!mount.ok())
            GTEST_SKIP() << mount.why();
        const std::string folder = c.readOnly ? source.dir() : place.dir();
        qmtest::writeBytes(folder + "/song.qmfr", c.edited ? editedBytes : oldBytes);
        qmtest::writeBytes(folder + "/song.qmir", design);
        ASSERT_FALSE(std::ofstream(place.path("one.more")).is_open()) << "the file system still takes files";
        const size_t from = client_.records.size();
        realise(place.path("song.qmfr"), place.path("song.qmir"), c.minimumPhase);
        ASSERT_TRUE(client_.waitUntil([&] { return client_.records.size() > from; }));
        const Record& answer = client_.records[from];
        EXPECT_EQ(answer.id, c.answer);
        if (answer.id == QMUN_File_Update_Failed) {
            auto failed = answer.as<QMUtilFileUpdateFailedData>();
            QmsTerminateText(failed.message);
            const std::string message = failed.message;
            EXPECT_NE(message.find("\"" + place.dir() + "/song.qm"), std::string::npos) << message;
            EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        }
        EXPECT_EQ(qmtest::readBytes(place.path("song.qmir")), design);
    }
}

TEST_F(UtilServiceTest, FilterEditsAreSavedAndAnsweredWithTheirOp)
{
    // The fixture split the root at step 20: one more split in the second part.
    const int split = 40;
    ASSERT_LT(split, session_.timeSteps);
    timeStep(QMUR_Split_At_Time, split);
    QMUtilFileUpdatedData data = answer(0);
    EXPECT_EQ(data.op, QMUR_Split_At_Time);
    EXPECT_EQ(data.value, 0);
    EXPECT_EQ(std::string(data.path1), session_.audio);
    EXPECT_EQ(std::string(data.path2), session_.filterFile);
    EXPECT_EQ(data.path3[0], 0);
    std::vector<int> times;
    {
        auto document = qmasession::openDocument(session_.audio, session_.filterFile.c_str());
        ASSERT_TRUE(document && document->tree());
        document->tree()->enumerateSplitTimes(times);
        document->close();
    }
    EXPECT_NE(std::find(times.begin(), times.end(), split), times.end());

    // The new split point moves, then goes again.
    auto move = editRequest<QMUtilSplitMoveRequest>();
    move.fromStep = split;
    move.toStep = split + 5;
    client_.sendRecord(QMUR_Split_Move, move);
    EXPECT_EQ(answer(1).op, QMUR_Split_Move);
    timeStep(QMUR_Merge_At_Time, split + 5);
    EXPECT_EQ(answer(2).op, QMUR_Merge_At_Time);
    {
        auto document = qmasession::openDocument(session_.audio, session_.filterFile.c_str());
        ASSERT_TRUE(document && document->tree());
        std::vector<int> after;
        document->tree()->enumerateSplitTimes(after);
        document->close();
        EXPECT_EQ(std::find(after.begin(), after.end(), split + 5), after.end());
        EXPECT_EQ(after.size() + 1, times.size());
    }

    // A complex selection under the root answers its new id, which the
    // update then confirms.
    auto create = editRequest<QMUtilCreateComplexSelectionRequest>();
    int32_t rootId = 0;
    {
        auto document = qmasession::openDocument(session_.audio, session_.filterFile.c_str());
        ASSERT_TRUE(document && document->tree());
        rootId = document->tree()->Id;
        document->close();
    }
    create.subAnalysisId = rootId;
    QmsCopyText(create.spectrumName, "mid");
    create.beginFrequency = 100.0;
    create.endFrequency = 2000.0;
    create.beginPower = -60.0;
    create.endPower = 0.0;
    client_.sendRecord(QMUR_Create_Complex_Selection, create);
    data = answer(3);
    EXPECT_EQ(data.op, QMUR_Create_Complex_Selection);
    EXPECT_GT(data.value, 0);
    {
        auto document = qmasession::openDocument(session_.audio, session_.filterFile.c_str());
        ASSERT_TRUE(document);
        const QMaSubAnalysis* selection = document->findSubAnalysis(data.value);
        ASSERT_NE(selection, nullptr);
        EXPECT_TRUE(selection->isComplexSelection());
        document->close();
    }
    auto update = editRequest<QMUtilUpdateComplexSelectionRequest>();
    update.selectionId = data.value;
    client_.sendRecord(QMUR_Update_Complex_Selection, update);
    data = answer(4);
    EXPECT_EQ(data.op, QMUR_Update_Complex_Selection);
    EXPECT_EQ(data.value, 0);
}

TEST_F(UtilServiceTest, RefusedEditsAndWrongSizesAnswerNothingAndLeaveTheFilterFile)
{
    const qmtest::Bytes before = qmtest::readBytes(session_.filterFile);
    // A split at the start of a part, an unknown sub-analysis or selection,
    // a missing analysis, and records of another size or id.
    timeStep(QMUR_Split_At_Time, 20);
    timeStep(QMUR_Merge_At_Time, 7);
    auto create = editRequest<QMUtilCreateComplexSelectionRequest>();
    create.subAnalysisId = 999999;
    client_.sendRecord(QMUR_Create_Complex_Selection, create);
    auto update = editRequest<QMUtilUpdateComplexSelectionRequest>();
    update.selectionId = 999999;
    client_.sendRecord(QMUR_Update_Complex_Selection, update);
    auto elsewhere = editRequest<QMUtilTimeStepRequest>();
    QmsCopyText(elsewhere.paths.audioPath, temp_.path("missing.wav").c_str());
    elsewhere.step = 40;
    client_.sendRecord(QMUR_Split_At_Time, elsewhere);
    auto split = editRequest<QMUtilTimeStepRequest>();
    split.step = 40;
    client_.send(QMUR_Split_At_Time, sizeof split - 1, &split);
    client_.send(QMUR_Split_Move, sizeof split, &split);
    client_.send(QMUN_File_Updated, sizeof split, &split);
    QMUtilRealiseIRsRequest realisation{};
    client_.send(QMUR_Realise_IRs, sizeof realisation + 4, std::vector<uint8_t>(sizeof realisation + 4).data());

    // A request that is answered shows that everything before it was read.
    const std::string design = temp_.path("marker.qmir");
    realise(temp_.path("missing.qmfr"), design);
    const int index = client_.waitFor(QMUN_File_Update_Failed);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(client_.records[0].as<QMUtilFileUpdateFailedData>().update.op, QMUR_Realise_IRs);
    EXPECT_EQ(qmtest::readBytes(session_.filterFile), before);
}

TEST_F(UtilServiceTest, TheClientsCloseOrGoingEndsTheService)
{
    EXPECT_TRUE(client_.close(qmservice::PatienceMs));
    EXPECT_EQ(program_.exitStatus(), 0);

    Program other(kProgram);
    ASSERT_TRUE(other.started());
    const int raw = other.connectRaw();
    ASSERT_GE(raw, 0);
    ::close(raw);
    EXPECT_EQ(other.exitStatus(), 0);
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

// Names in the folder that a writer's temporary or a lock file would have.
std::vector<std::string> temporariesAndLocksIn(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".qmtmp") != std::string::npos || entry.path().extension() == ".lck")
            found.push_back(entry.path().string());
    }
    return found;
}

TEST_F(UtilServiceTest, AKilledRealisationsLocksAreTakenOverAndItsTemporaryClearedByTheNextOne)
{
    // The program is killed while it writes a design (its lock file and
    // temporary folder are there); a realisation that ends first is tried
    // again on another design.
    std::string design;
    bool killedMidWrite = false;
    for (int round = 0; round < 20 && !killedMidWrite; ++round) {
        design = temp_.path("killed" + std::to_string(round) + ".qmir");
        Program program(kProgram);
        Client client;
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(client.connectTo(program.port));
        realise(session_.realisationFile, design, true, &client);
        client.waitUntil([&] {
            killedMidWrite = temporariesAndLocksIn(temp_.dir()).size() >= 3;
            return killedMidWrite || !client.records.empty();
        });
        program.kill();
    }
    ASSERT_TRUE(killedMidWrite);
    EXPECT_TRUE(fs::exists(design + ".lck"));
    EXPECT_TRUE(fs::exists(session_.realisationFile + ".lck"));
    // The next realisation takes both stale locks over, writes the design
    // and leaves neither a lock file nor the killed writer's temporary,
    // however young: the takeover of the design's lock removes it.
    realise(session_.realisationFile, design);
    EXPECT_EQ(answer(0).op, QMUR_Realise_IRs);
    qmafixture::Ref<QMsProcessDesign> written(new QMsProcessDesign(nullptr));
    EXPECT_TRUE(written->read(design.c_str()));
    EXPECT_TRUE(temporariesAndLocksIn(temp_.dir()).empty());
}

TEST_F(UtilServiceTest, ADesignLockedByALivingProcessIsWaitedForWhileRequestsAreKeptAndCloseIsAnswered)
{
    const std::string design = temp_.path("held.qmir");
    const std::string nowhere = temp_.path("no/dir/x.qmir");
    {
        const qmtest::LockHolder holder(design);
        ASSERT_TRUE(holder.holds());
        realise(session_.realisationFile, design);
        realise(session_.realisationFile, nowhere);
        // Nothing is answered while the holder lives: the first request waits
        // for the lock and the second is kept behind it.
        client_.waitUntil([&] { return !client_.records.empty(); }, 1000);
        EXPECT_TRUE(client_.records.empty());
    }
    // The holder has gone (killed): both are answered, in order.
    ASSERT_TRUE(client_.waitUntil([&] { return client_.records.size() >= 2; }));
    EXPECT_EQ(std::string(client_.records[0].as<QMUtilFileUpdatedData>().path3), design);
    EXPECT_EQ(std::string(client_.records[1].as<QMUtilFileUpdatedData>().path3), nowhere);
    qmafixture::Ref<QMsProcessDesign> written(new QMsProcessDesign(nullptr));
    EXPECT_TRUE(written->read(design.c_str()));

    // While a realisation waits, the client's close ends the service.
    const qmtest::LockHolder holder(design);
    ASSERT_TRUE(holder.holds());
    realise(session_.realisationFile, design);
    EXPECT_TRUE(client_.close(qmservice::PatienceMs));
    EXPECT_EQ(program_.exitStatus(), 0);
}

TEST_F(UtilServiceTest, ARealisationAnswersTheHeartbeatWhileItWritesTheDesign)
{
    // The heartbeat request travels right behind the realisation in one
    // packet: the service reads it only once the realisation runs, and its
    // reply must come before the realisation's answer, not after it.
    Program program(kProgram);
    ASSERT_TRUE(program.started());
    const int raw = program.connectRaw();
    ASSERT_GE(raw, 0);
    QMUtilRealiseIRsRequest request{};
    QmsCopyText(request.audioPath, session_.audio.c_str());
    QmsCopyText(request.realisationPath, session_.realisationFile.c_str());
    QmsCopyText(request.designPath, temp_.path("beating.qmir").c_str());
    request.mode = kMode;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    ASSERT_TRUE(writeAll(raw, packetBytes({{QMUR_Realise_IRs, Bytes(bytes, bytes + sizeof request)},
                                           {OsiIPCommsHeartbeatId, intBytes(1)}})));
    std::vector<int32_t> ids;
    RawPacket packet;
    while (std::find(ids.begin(), ids.end(), QMUN_File_Updated) == ids.end()
           && readPacket(raw, packet, qmservice::PatienceMs))
        for (const RawRecord& record : packet.records)
            ids.push_back(record.id);
    ::close(raw);
    const auto answered = std::find(ids.begin(), ids.end(), QMUN_File_Updated);
    ASSERT_NE(answered, ids.end());
    EXPECT_NE(std::find(ids.begin(), answered, OsiIPCommsHeartbeatReplyId), answered)
        << "the heartbeat was answered only after the realisation";
}

} // namespace
