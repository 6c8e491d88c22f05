// The loop every service program shares: a program that idles sleeps until
// a request arrives and answers it then, and a program that cannot listen on
// its port ends at once with the status that tells its client to try
// another; a text made to fit a record keeps its reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qmservice_fixture.h"
#include "qmserviceframe.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"
#include "qmwakes.h"

using qmservice::Client;
using qmservice::Program;

namespace {

// A request each program answers at once although its files are missing,
// and the id of its first answer.
struct ProgramCase {
    const char* program;
    std::function<void(Client&)> send;
    int32_t answer;
};

// The files the requests name: none of them exists, in a folder that does.
struct MissingFiles {
    qmtest::TempFolder folder{"qmframe"};
    std::string audio = folder.path("missing.wav");
    std::string realisation = folder.path("missing.qmfr");
    std::string design = folder.path("missing.qmir");
    std::string destination = folder.path("never.wav");
};

const MissingFiles& missing()
{
    static const MissingFiles files;
    return files;
}

std::vector<ProgramCase> programCases()
{
    return {
        {"QMUtil",
         [](Client& client) {
             QMUtilRealiseIRsRequest request{};
             QmsCopyText(request.audioPath, missing().audio.c_str());
             QmsCopyText(request.realisationPath, missing().realisation.c_str());
             QmsCopyText(request.designPath, missing().design.c_str());
             client.sendRecord(QMUR_Realise_IRs, request);
         },
         QMUN_File_Update_Failed},
        {"QMRender",
         [](Client& client) {
             QMRenderRequest request{};
             QmsCopyText(request.sourcePath, missing().audio.c_str());
             QmsCopyText(request.designPath, missing().design.c_str());
             QmsCopyText(request.destinationPath, missing().destination.c_str());
             client.sendRecord(QMRR_Render, request);
         },
         QmsJobNewJob},
        {"QMAnalyser",
         [](Client& client) {
             QMAnalyserAnalyseRequest request{};
             QmsCopyText(request.audioPath, missing().audio.c_str());
             client.sendRecord(QMAR_Analyse, request);
         },
         QmsJobNewJob},
        {"QMPlayer", [](Client& client) { client.sendRecord(QMPR_Query_Drivers, QmsIntRecord{0}); },
         QMPN_Query_Drivers_Begin},
    };
}

TEST(ServiceFrame, AnIdleServiceAnswersARequestAsItArrives)
{
    for (const ProgramCase& c : programCases()) {
        SCOPED_TRACE(c.program);
        Program program(qmservice::stagedProgram(c.program));
        ASSERT_TRUE(program.started());
        Client client;
        ASSERT_TRUE(client.connectTo(program.port));
        // Several requests, each after the program has had time to settle
        // into waiting for the next.
        for (int round = 0; round < 3; ++round) {
            const size_t from = client.records.size();
            client.waitUntil([] { return false; }, 250);
            c.send(client);
            EXPECT_GE(client.waitFor(c.answer, from), 0) << "round " << round;
        }
        // Idle, the program sleeps until a request comes: over a second (the
        // client answering meanwhile) its threads wake a few times at most,
        // where a loop that looked for requests every 100 ms would wake ten.
        client.waitUntil([] { return false; }, 250);
        const long before = qmtest::processVoluntarySwitches(program.pid);
        client.waitUntil([] { return false; }, 1000);
        const long after = qmtest::processVoluntarySwitches(program.pid);
        ASSERT_GE(before, 0);
        EXPECT_LE(after - before, 3);
        EXPECT_TRUE(client.close(qmservice::PatienceMs));
        EXPECT_EQ(program.exitStatus(), 0);
    }
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

TEST(ServiceFrame, AProgramThatCannotListenEndsWithItsStatus)
{
    // A port held by this test.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = qmservice::loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    for (const ProgramCase& c : programCases()) {
        SCOPED_TRACE(c.program);
        const std::string path = qmservice::stagedProgram(c.program);
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("127.0.0.1"),
                              const_cast<char*>(port.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        int status = -1;
        const auto start = qmservice::Clock::now();
        while (waitpid(pid, &status, WNOHANG) != pid && qmservice::msSince(start) < qmservice::PatienceMs)
            msSleep(5);
        if (qmservice::msSince(start) >= qmservice::PatienceMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OsiServiceCannotListenStatus) << "status " << status;
    }
    ::close(holder);
}

// A text longer than its record: the quoted file names give way in their
// middle, the longest first, never inside a UTF-8 character; the reason
// after them stays.
TEST(ServiceFrame, AFittedTextShortensItsFileNamesAndKeepsTheReason)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string longName = "/home/me/" + std::string(200, 'x') + "/song.wav";
    std::string accented = "/m";
    for (int i = 0; i < 60; ++i)
        accented += "\xc3\xa9";
    accented += "/s.wav";
    struct Case {
        const char* name;
        std::string text;
        size_t bytes;
    };
    const Case cases[] = {
        {"one long name", "\"" + longName + "\" could not be read: Permission denied.", 100},
        {"two names, the longer shortened first",
         "\"/a/short.qmir\" and \"" + longName + "\" cannot both be held: No such file or directory.", 120},
        {"a name of two-byte characters", "\"" + accented + "\" could not be read: Input/output error.", 60},
        {"fits as it is", "\"/a/b.wav\" could not be read: Permission denied.", 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = QMServiceFitText(c.text.c_str(), c.bytes);
        EXPECT_LE(fitted.size(), c.bytes);
        const std::string reason = c.text.substr(c.text.rfind('"'));
        ASSERT_GE(fitted.size(), reason.size());
        EXPECT_EQ(fitted.substr(fitted.size() - reason.size()), reason) << fitted;
        EXPECT_EQ(fitted.substr(0, 4), c.text.substr(0, 4));
        EXPECT_EQ(fitted.find(ellipsis) != std::string::npos, c.text.size() > c.bytes) << fitted;
    }
    // The two-byte characters on either side of the cut are whole.
    const std::string fitted = QMServiceFitText(cases[2].text.c_str(), cases[2].bytes);
    const size_t cut = fitted.find(ellipsis);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(fitted[cut + ellipsis.size()]) & 0xC0, 0x80) << "a character split";
    EXPECT_NE(static_cast<unsigned char>(fitted[cut - 1]), 0xC3) << "a character split";
    // A text with no file name to shorten is cut at its end.
    EXPECT_EQ(QMServiceFitText(std::string(300, 'y').c_str(), 254), std::string(254, 'y'));
}

} // namespace
