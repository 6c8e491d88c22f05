// QMUtil writing while the syncs of its files fail (a library preloaded
// into it fails them as a full disk would): a design written whole whose
// folder cannot be synced after the rename is answered as failed and the
// old design (or none) stays, or, where it cannot be put back, is named
// where it is kept; a patch whose every sync fails answers what
// is on disk: the old design, whole; a filter edit that cannot be saved is
// answered as failed, naming the filter file and the cause.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "costructuredfile.h"
#include "qmasession_fixture.h"
#include "qmiofaultsweep.h"
#include "qmsdesign_fixture.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

class UtilSyncFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(work_.ok());
        ASSERT_TRUE(designs_.ok());
        design_ = designs_.path("song.qmir");
        old_ = work_.path("old.qmfr");
        edited_ = work_.path("edited.qmfr");
        qmsdesign::Realisation realisation;
        realisation.segments = {{0, 20, 0, 1, -3.0, 0.0, 6.0}, {20, 40, 1, 1, 2.0, 0.5, -6.0}};
        ASSERT_TRUE(qmsdesign::writeRealisation(old_, realisation));
        realisation.segments[0].gain = 4.0;
        realisation.segments[0].revision = 2;
        ASSERT_TRUE(qmsdesign::writeRealisation(edited_, realisation));
    }

    // A fresh QMUtil realises the realisation into the design with the
    // at-th call of the class (a sync unless told) on the designs' folder
    // failing (0: none), lasting or not, with the error given (0: the
    // library's); answers the failure's message ("" for "updated") and
    // counts the calls in calls_. With callClass empty, the calls that
    // write, sync, close or rename are counted together.
    std::string realise(const std::string& realisation, bool minimumPhase, int64_t at, bool lasting = false,
                        const std::string& callClass = "sync", int error = 0)
    {
        const std::string count = work_.path("calls");
        const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, designs_.dir(), count));
        const qmfault::Environment fault({{"QM_IOFAULT_CLASS", callClass},
                                          {"QM_IOFAULT_AT", std::to_string(at)},
                                          {"QM_IOFAULT_LASTING", lasting ? "1" : ""},
                                          {"QM_IOFAULT_ERRNO", error ? std::to_string(error) : ""}});
        std::remove(count.c_str());
        qmservice::Program program(qmservice::stagedProgram("QMUtil"));
        qmservice::Client client;
        EXPECT_TRUE(program.started() && client.connectTo(program.port));
        QMUtilRealiseIRsRequest request{};
        QmsCopyText(request.audioPath, work_.path("song.wav").c_str());
        QmsCopyText(request.realisationPath, realisation.c_str());
        QmsCopyText(request.designPath, design_.c_str());
        request.mode = 2;
        request.minimumPhase = minimumPhase ? 1 : 0;
        client.sendRecord(QMUR_Realise_IRs, request);
        EXPECT_TRUE(client.waitUntil([&] { return !client.records.empty(); })) << "no answer";
        calls_ = qmfault::countedCalls(count);
        if (client.records.empty())
            return "no answer";
        const qmservice::Record& answer = client.records.front();
        if (answer.id == QMUN_File_Updated)
            return "";
        QMUtilFileUpdateFailedData failed = answer.as<QMUtilFileUpdateFailedData>();
        QmsTerminateText(failed.message);
        return failed.message[0] ? std::string(failed.message) : std::string("no message");
    }

    std::vector<std::string> namesInDesigns() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(designs_.dir()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    qmtest::TempFolder work_{"qmutilsyncwork"};
    qmtest::TempFolder designs_{"qmutilsyncdesigns"};
    std::string design_, old_, edited_;
    int64_t calls_ = 0;
};

// The folder's sync is the last of a design written whole: failing it fails
// the realisation, and the name shows what was there before.
TEST_F(UtilSyncFaultTest, ADesignWhoseFolderCannotBeSyncedAfterItsRenameIsAnsweredAsFailed)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string noSpace = "No space left on the device that holds \"" + design_ + "\".";
    // A new design.
    ASSERT_EQ(realise(old_, true, 0), "");
    const int64_t syncs = calls_;
    ASSERT_GE(syncs, 2);
    fs::remove(design_);
    EXPECT_EQ(realise(old_, true, syncs), noSpace);
    EXPECT_EQ(namesInDesigns(), std::vector<std::string>{});

    // A design written whole again (another phase) over the old one.
    ASSERT_EQ(realise(old_, true, 0), "");
    const qmtest::Bytes before = qmtest::readBytes(design_);
    ASSERT_EQ(realise(old_, false, 0), "");
    const int64_t rewriteSyncs = calls_;
    qmtest::writeBytes(design_, before);
    EXPECT_EQ(realise(old_, false, rewriteSyncs), noSpace);
    EXPECT_TRUE(qmtest::readBytes(design_) == before) << "the old design is put back";
    EXPECT_EQ(namesInDesigns(), std::vector<std::string>{"song.qmir"});
}

// A design written whole over the old one whose folder's sync fails, and
// every call after it, the rename that would put the old design back among
// them: the answer says that the name holds the new design and where the
// old one is kept, whole even under a folder whose path is 575 characters
// long (the paths are shortened in their middle to fit the answer's record).
TEST_F(UtilSyncFaultTest, ADesignThatCannotBeTakenBackIsAnsweredWithWhatTheNameHoldsAndWhereTheOldOneIs)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    for (const size_t folderLength : {size_t(0), size_t(575)}) {
        SCOPED_TRACE("a folder of " + std::to_string(folderLength) + " characters");
        const std::string folder = qmservice::longFolder(designs_.dir(), folderLength);
        ASSERT_FALSE(folder.empty());
        design_ = folder + "/song.qmir";
        ASSERT_EQ(realise(old_, true, 0), "");
        const qmtest::Bytes before = qmtest::readBytes(design_);
        ASSERT_EQ(realise(old_, false, 0, false, ""), "");
        // The first call from the end whose lasting failure keeps the old
        // design beside the new one.
        std::string failure;
        for (int64_t from = calls_; from > 0 && failure.find("could not be put back") == std::string::npos; --from) {
            qmtest::writeBytes(design_, before);
            fs::remove(design_ + ".old");
            failure = realise(old_, false, from, true, "");
        }
        const std::vector<std::string> names = qmservice::quotedNames(failure);
        ASSERT_EQ(names.size(), 2u) << failure;
        EXPECT_EQ(failure, "No space left on the device that holds \"" + names[0]
                               + "\". The name now holds the new design; the file it held before could not be put "
                                 "back and is kept as \"" + names[1] + "\".");
        EXPECT_TRUE(qmservice::showsPath(names[0], design_)) << names[0];
        EXPECT_TRUE(qmservice::showsPath(names[1], design_ + ".old")) << names[1];
        const std::string leaf = "/song.qmir.old";
        EXPECT_EQ(names[1].compare(names[1].size() - leaf.size(), leaf.size(), leaf), 0) << names[1];
        EXPECT_TRUE(qmtest::readBytes(design_ + ".old") == before);
        EXPECT_FALSE(qmtest::readBytes(design_) == before) << "the name holds the new design";
        EXPECT_FALSE(OsiStructuredFile::leftIncomplete(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion,
                                                       design_.c_str()));
    }
}

// Every sync of a patch fails from the first on: the mark taken back reads
// complete, so the answer names the cause and not a design left incomplete,
// and the old design reads whole.
TEST_F(UtilSyncFaultTest, APatchWhoseSyncsAllFailLeavesTheOldDesignWholeAndSaysSo)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_EQ(realise(old_, true, 0), "");
    const qmtest::Bytes before = qmtest::readBytes(design_);
    const std::string message = realise(edited_, true, 1, true);
    EXPECT_EQ(message, "No space left on the device that holds \"" + design_ + "\".");
    EXPECT_FALSE(OsiStructuredFile::leftIncomplete(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion,
                                                   design_.c_str()));
    EXPECT_TRUE(qmtest::readBytes(design_) == before);
    EXPECT_EQ(namesInDesigns(), std::vector<std::string>{"song.qmir"});
}

// The status of the design and its lock file cannot be had (a device that
// reports input/output errors, a folder this user may not search), from
// the first call on or from a later one: the realisation is answered (at
// once, with no wait for a lock that can never be tested) as done, with the
// design asked for on disk, or as failed naming the file and the cause, and
// no lock file or other part of the attempt is left behind.
TEST_F(UtilSyncFaultTest, ADesignWhoseStatusCannotBeHadIsAnsweredAndLeavesNoLockFile)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_EQ(realise(old_, true, 0), "");
    const qmtest::Bytes asked = qmtest::readBytes(design_);
    for (const int error : {EIO, EACCES}) {
        const std::string cause = std::string(": ") + std::strerror(error) + ".";
        for (const bool over : {false, true}) {
            SCOPED_TRACE(std::string(std::strerror(error)) + (over ? ", over the old design" : ", a new design"));
            const auto lay = [&]() {
                fs::remove(design_);
                if (over)
                    qmtest::writeBytes(design_, asked);
            };
            lay();
            EXPECT_EQ(realise(old_, true, 1, true, "stat", error),
                      "The lock file \"" + design_ + ".lck\" can't be tested or taken over" + cause);
            EXPECT_EQ(namesInDesigns(), over ? std::vector<std::string>{"song.qmir"} : std::vector<std::string>{});
            lay();
            ASSERT_EQ(realise(old_, true, 0, false, "stat", error), "");
            for (const int64_t at : qmfault::sweptCalls(calls_, qmfault::NarrowSample)) {
                SCOPED_TRACE("from call " + std::to_string(at));
                lay();
                const std::string message = realise(old_, true, at, true, "stat", error);
                if (message.empty())
                    EXPECT_TRUE(qmtest::readBytes(design_) == asked);
                else
                    EXPECT_TRUE(qmfault::namesAFileAndACause(message, {design_}));
                const std::vector<std::string> left = namesInDesigns();
                EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"song.qmir"}) << left.size();
            }
        }
    }
}

// A filter edit whose save fails: answered as failed with the filter file
// and the cause, and the filter file stays as it was.
TEST(UtilFilterWriteFaultTest, AnEditThatCannotBeSavedIsAnsweredAsFailedNamingTheFilterAndTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmutilfilterfaults");
    qmtest::TempFolder work("qmutilfilterwork");
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(folder.path(""), session));
    session.document->close();
    session.document.reset();
    const qmtest::Bytes before = qmtest::readBytes(session.filterFile);
    const std::string count = work.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, folder.path(""), count));
    const qmfault::Environment fault(
        {{"QM_IOFAULT_CLASS", "sync"}, {"QM_IOFAULT_AT", "1"}, {"QM_IOFAULT_LASTING", "1"}});
    qmservice::Program program(qmservice::stagedProgram("QMUtil"));
    qmservice::Client client;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(client.connectTo(program.port));
    QMUtilTimeStepRequest request{};
    QmsCopyText(request.paths.audioPath, session.audio.c_str());
    QmsCopyText(request.paths.filterPath, session.filterFile.c_str());
    request.step = 40;
    client.sendRecord(QMUR_Split_At_Time, request);
    const int index = client.waitFor(QMUN_File_Update_Failed);
    ASSERT_GE(index, 0) << "the failed save is answered";
    const auto failed = client.records[size_t(index)].as<QMUtilFileUpdateFailedData>();
    EXPECT_EQ(failed.update.op, QMUR_Split_At_Time);
    EXPECT_EQ(std::string(failed.update.path2), session.filterFile);
    EXPECT_EQ(std::string(failed.message),
              "No space left on the device that holds \"" + session.filterFile + "\".");
    EXPECT_TRUE(qmtest::readBytes(session.filterFile) == before);
}

} // namespace
