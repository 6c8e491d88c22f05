// QMUtil realising designs while the preloaded fault library fails its file
// calls of one class (write, sync, rename, open for writing, read, status;
// one test per class, so that they run side by side): for a new design, a design
// written whole again and one patched in place, the k-th call fails for
// every k of the run (or the shared sweep's sample of them), and then every
// call from the k-th on. Each realisation answers "updated" with the design
// on disk whole and the one asked for, or fails with a message that names
// the file and the cause while the design that was there stays byte for
// byte (or the message says that it was left incomplete); the realisation
// file never changes and nothing of the attempt is left in the folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "costructuredfile.h"
#include "qmarealisation.h"
#include "qmsdesign_fixture.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmiofaultsweep.h"
#include "qmtestenvironment.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

class FaultSweep : public ::testing::TestWithParam<const char*> {
protected:
    enum class Kind { NewDesign, WholeRewrite, Patch };
    struct Scenario {
        const char* name;
        Kind kind;
        qmtest::Bytes realisation;               // the realisation file sent
        qmtest::Bytes before;                    // the design before (empty: none)
        bool minimumPhase;
        std::vector<qmtest::Bytes> asked;        // what a design that was made may be
    };

    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(work_.ok());
        realisation_ = temp_.path("song.qmfr");
        design_ = temp_.path("song.qmir");
        // The designs each scenario may end with, made in this process
        // without faults (a design comes out the same each time).
        // Two segments of one combination: one record to design, which
        // keeps each run short.
        qmsdesign::Realisation old;
        old.segments[1].combination = 0;
        qmsdesign::Realisation edited = old;
        edited.segments[0].gain = 4.0;
        edited.segments[0].revision = 2;
        const qmtest::Bytes oldRealisation = realisationBytes(old);
        const qmtest::Bytes editedRealisation = realisationBytes(edited);
        const qmtest::Bytes oldDesign = designOf(oldRealisation, {}, true);
        const qmtest::Bytes linear = designOf(oldRealisation, {}, false);
        const qmtest::Bytes patched = designOf(editedRealisation, oldDesign, true);
        const qmtest::Bytes whole = designOf(editedRealisation, {}, true);
        ASSERT_FALSE(oldDesign.empty() || linear.empty() || patched.empty() || whole.empty());
        scenarios_ = {
            {"new design", Kind::NewDesign, oldRealisation, {}, true, {oldDesign}},
            {"whole rewrite", Kind::WholeRewrite, oldRealisation, oldDesign, false, {linear}},
            {"patch", Kind::Patch, editedRealisation, oldDesign, true, {patched, whole}},
        };
        fs::remove(realisation_);
        fs::remove(design_);
    }

    // Runs every scenario with the calls of one class failing: a run
    // without faults first counts the calls, then the k-th fails alone and
    // every call from the k-th on fails, for the calls the shared sweep
    // chooses (qmfault::sweep): within ./test.sh a narrow sample of a long
    // run, since each run designs a filter; every call with
    // QM_IOFAULT_EVERY set, as scripts/faultsweep.sh does.
    void sweep(const char* callClass)
    {
        QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
        const std::string count = work_.path("calls");
        const qmtest::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.dir(), count));
        int64_t counted = 0;
        for (const Scenario& scenario : scenarios_) {
            const auto run = [&](const qmfault::Fault& fault, qmservice::Client& client) {
                SCOPED_TRACE(std::string(callClass) + ", " + scenario.name + (fault.lasting ? ", lasting" : "")
                             + ", call " + std::to_string(fault.at));
                const bool updated = realise(scenario, client);
                EXPECT_TRUE(updated || fault.at > 0) << "without faults: " << failure_;
                if (!::testing::Test::HasFatalFailure())
                    check(scenario, updated);
            };
            counted += qmfault::sweep(callClass, count, qmservice::stagedProgram("QMUtil"), run,
                                      qmfault::NarrowSample);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_GT(counted, 0) << "the calls were counted";
    }

private:
    qmtest::Bytes realisationBytes(const qmsdesign::Realisation& realisation)
    {
        const std::string path = work_.path("made.qmfr");
        EXPECT_TRUE(qmsdesign::writeRealisation(path, realisation));
        return qmtest::readBytes(path);
    }

    // The design that a realisation of these bytes over a design of before
    // (empty: none) leaves.
    qmtest::Bytes designOf(const qmtest::Bytes& realisation, const qmtest::Bytes& before, bool minimumPhase)
    {
        const std::string source = work_.path("made.qmfr");
        const std::string made = work_.path("made.qmir");
        qmtest::writeBytes(source, realisation);
        fs::remove(made);
        if (!before.empty())
            qmtest::writeBytes(made, before);
        qmafixture::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(source.c_str()));
        qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(made.c_str()));
        EXPECT_TRUE(design->synchronise(file.get(), nullptr, 0, minimumPhase)) << design->writeFailure().c_str();
        return qmtest::readBytes(made);
    }

    // Lays the scenario's files out and has the QMUtil behind client
    // realise them; true when it answered "updated" (failure_ holds the
    // other answer's message).
    bool realise(const Scenario& scenario, qmservice::Client& client)
    {
        for (const auto& entry : fs::directory_iterator(temp_.dir()))
            fs::remove_all(entry.path());
        qmtest::writeBytes(realisation_, scenario.realisation);
        if (!scenario.before.empty())
            qmtest::writeBytes(design_, scenario.before);
        failure_.clear();
        QMUtilRealiseIRsRequest request{};
        QmsCopyText(request.audioPath, temp_.path("song.wav").c_str());
        QmsCopyText(request.realisationPath, realisation_.c_str());
        QmsCopyText(request.designPath, design_.c_str());
        request.mode = 2;
        request.minimumPhase = scenario.minimumPhase ? 1 : 0;
        const size_t asked = client.records.size();
        client.sendRecord(QMUR_Realise_IRs, request);
        EXPECT_TRUE(client.waitUntil([&] { return client.records.size() > asked; })) << "no answer";
        if (client.records.size() == asked)
            return false;
        const qmservice::Record& answer = client.records[asked];
        if (answer.id == QMUN_File_Updated)
            return true;
        EXPECT_EQ(answer.id, QMUN_File_Update_Failed);
        if (answer.id == QMUN_File_Update_Failed && answer.payload.size() == sizeof(QMUtilFileUpdateFailedData)) {
            QMUtilFileUpdateFailedData failed = answer.as<QMUtilFileUpdateFailedData>();
            QmsTerminateText(failed.message);
            failure_ = failed.message;
        }
        return false;
    }

    void check(const Scenario& scenario, bool updated) const
    {
        EXPECT_EQ(qmtest::readBytes(realisation_), scenario.realisation) << "the realisation changed";
        const bool there = fs::exists(design_);
        const qmtest::Bytes design = qmtest::readBytes(design_);
        if (updated) {
            EXPECT_NE(std::find(scenario.asked.begin(), scenario.asked.end(), design), scenario.asked.end())
                << "answered updated, but the design is not the one asked for";
        } else {
            // The message names the file and the system's reason.
            EXPECT_TRUE(qmfault::namesAFileAndACause(failure_, {design_, realisation_}));
            // It says the design was left incomplete exactly when it reads so.
            const bool leftIncomplete = OsiStructuredFile::leftIncomplete(
                QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion, design_.c_str());
            EXPECT_EQ(failure_.find("was left incomplete") != std::string::npos, leftIncomplete) << failure_;
            if (!leftIncomplete) {
                EXPECT_EQ(there, !scenario.before.empty());
                EXPECT_TRUE(design == scenario.before) << "the old design changed: " << failure_;
            }
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(temp_.dir()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{"song.qmfr"};
        if (there)
            expected.push_back("song.qmir");
        EXPECT_EQ(left, expected) << "something of the attempt was left behind";
    }

    qmtest::TempFolder temp_{"qmutilfaults"};   // the session's folder, whose calls fail
    qmtest::TempFolder work_{"qmutilwork"};      // the test's own files
    std::string realisation_;
    std::string design_;
    std::vector<Scenario> scenarios_;
    std::string failure_;
};

TEST_P(FaultSweep, EveryFailedCallFailsTheRealisationWithItsCauseOrItEndsWhole)
{
    sweep(GetParam());
}

// "open" fails the opens that write or create; "stat" the status calls of
// the files and of their locks and temporaries.
INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSweep, ::testing::Values("write", "sync", "rename", "open", "read", "stat"));

} // namespace
