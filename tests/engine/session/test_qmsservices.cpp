// The service clients against a fake service that logs what arrives: each
// request must arrive byte for byte as the protocol's tables lay it out, and
// a request missing what it needs must not arrive at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "qmsfakeservices.h"
#include "qmsprotocol.h"
#include "qmsservices.h"

using qmsfake::Bytes;

namespace {

const std::string LongPath = "/" + std::string(1100, 'a'); // cut to 1023 characters

struct Expected {
    int32_t id;
    Bytes bytes;
};

// Sends through the client, closes it (the fake has then logged everything
// sent before the close) and compares the log with the expected records.
template <class Client>
void expectArrivals(const qmsfake::Folder& folder, const char* program,
                    const std::function<void(Client&)>& send, const std::vector<Expected>& expected)
{
    {
        Client client(folder.path.c_str());
        ASSERT_TRUE(client.isConnected());
        send(client);
        EXPECT_TRUE(client.close(qmsfake::PatienceMs));
    }
    const std::vector<qmsfake::Logged> log = folder.log(program);
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(log[i].id, expected[i].id);
        EXPECT_EQ(log[i].bytes, expected[i].bytes.data());
    }
}

} // namespace

TEST(QMsServiceClients, PlayerRequestsArriveAsTheTablesLayThemOut)
{
    qmsfake::Folder folder;
    const int streams[] = {3, 4, 99};
    const int channels[] = {0, 1, 99};
    const int nine[9] = {};
    expectArrivals<QMPlayerService>(
        folder, "QMPlayer",
        [&](QMPlayerService& player) {
            player.openSession(LongPath.c_str(), nullptr, 7);
            player.openSession(nullptr, "design.qmir", 7); // not sent
            player.closeSession();
            player.openReference("ref.wav", "ref.qmir", -3.5);
            player.openReference(nullptr, "ref.qmir", 0.0); // not sent
            player.closeReference();
            player.play(true, false, true, false, true, 3, -10.0, 2.0, 5, -1, 9,
                        reinterpret_cast<void*>(uintptr_t{0x1234}));
            player.stop();
            player.settings(true, false, false, false, false, 0, -10.0, 2.0);
            player.queryDrivers(2);
            player.queryChannels(1, "Device");
            player.queryChannels(1, nullptr); // not sent
            player.selectDriver(0, "Built-in", streams, channels, 2);
            player.selectDriver(0, "Built-in", nine, nine, 9); // not sent
            player.selectDriver(0, "Built-in", streams, channels, 0); // not sent
            player.selectDriver(0, nullptr, streams, channels, 2); // not sent
            player.selectDriver(0, "Built-in", nullptr, channels, 2); // not sent
            player.setLoop(-1);
            player.acknowledgeStatus(10);
        },
        {
            {1, Bytes(2052).text(0, LongPath, 1024).i32(2048, 7)},
            {2, Bytes(4)},
            {3, Bytes(2056).text(0, "ref.wav", 1024).text(1024, "ref.qmir", 1024).f64(2048, -3.5)},
            {4, Bytes(4)},
            // eq and referenceSelected are stored crosswise: reference at 0, eq at 1.
            {5, Bytes(44).u8(0, 0).u8(1, 1).u8(2, 1).u8(3, 0).u8(4, 1).i32(8, 3).f64(12, -10.0)
                    .f64(20, 2.0).i32(28, 5).i32(32, -1).i32(36, 9).i32(40, 0x1234)},
            {6, Bytes(4)},
            {7, Bytes(28).u8(0, 0).u8(1, 1).i32(8, 0).f64(12, -10.0).f64(20, 2.0)},
            {8, Bytes(4).i32(0, 2)},
            {9, Bytes(260).i32(0, 1).text(4, "Device", 256)},
            {10, Bytes(328).text(4, "Built-in", 256).i32(260, 2).i32(264, 3).i32(268, 4)
                     .i32(296, 0).i32(300, 1)},
            {11, Bytes(4).i32(0, -1)},
            {17, Bytes(4).i32(0, 10)},
        });
}

TEST(QMsServiceClients, RenderAnalyserAndUtilityRequestsArriveAsTheTablesLayThemOut)
{
    qmsfake::Folder folder;
    expectArrivals<QMRenderService>(
        folder, "QMRender",
        [](QMRenderService& render) {
            render.render("in.wav", "in.qmir", "out.aif", 0x020002, true, false, true, false, 4, -1,
                          1.25);
            render.render("in.wav", nullptr, "out.aif", 0, true, true, true, true, 0, -1, 0.0);
            render.kill(-1);
        },
        {
            {1, Bytes(3096).text(0, "in.wav", 1024).text(1024, "in.qmir", 1024)
                    .text(2048, "out.aif", 1024).i32(3072, 0x020002).u8(3076, 1).u8(3077, 0)
                    .u8(3078, 1).u8(3079, 0).i32(3080, 4).i32(3084, -1).f64(3088, 1.25)},
            {2, Bytes(4).i32(0, -1)},
        });
    expectArrivals<QMAnalyserService>(
        folder, "QMAnalyser",
        [](QMAnalyserService& analyser) {
            analyser.kill(5);
            analyser.analyse("song.wav");
            analyser.analyse(nullptr);
        },
        {
            {1, Bytes(4).i32(0, 5)},
            {2, Bytes(1024).text(0, "song.wav", 1024)},
        });
    const std::string name(70, 'n'); // cut to 63 characters
    expectArrivals<QMUtilitiesService>(
        folder, "QMUtil",
        [&](QMUtilitiesService& util) {
            util.splitAtTime("a.wav", "a.qmf", 12);
            util.mergeAtTime("a.wav", "a.qmf", 13);
            util.splitMove("a.wav", "a.qmf", 14, 15);
            util.createComplexSelection("a.wav", "a.qmf", name.c_str(), 6, 100.0, 200.0, -30.0,
                                        -10.0);
            util.updateComplexSelection("a.wav", "a.qmf", 8, 110.0, 210.0, -31.0, -11.0);
            util.realiseIRs("a.wav", "a.qmfr", "a.qmir", 6, 0, true);
            util.splitAtTime(nullptr, "a.qmf", 1);                                   // not sent
            util.createComplexSelection("a.wav", "a.qmf", nullptr, 1, 0, 0, 0, 0);  // not sent
            util.realiseIRs("a.wav", "a.qmfr", nullptr, 0, 0, true);                // not sent
        },
        {
            {1, Bytes(2052).text(0, "a.wav", 1024).text(1024, "a.qmf", 1024).i32(2048, 12)},
            {2, Bytes(2052).text(0, "a.wav", 1024).text(1024, "a.qmf", 1024).i32(2048, 13)},
            {3, Bytes(2056).text(0, "a.wav", 1024).text(1024, "a.qmf", 1024).i32(2048, 14)
                    .i32(2052, 15)},
            {4, Bytes(2148).text(0, "a.wav", 1024).text(1024, "a.qmf", 1024).text(2048, name, 64)
                    .i32(2112, 6).f64(2116, 100.0).f64(2124, 200.0).f64(2132, -30.0)
                    .f64(2140, -10.0)},
            {5, Bytes(2084).text(0, "a.wav", 1024).text(1024, "a.qmf", 1024).i32(2048, 8)
                    .f64(2052, 110.0).f64(2060, 210.0).f64(2068, -31.0).f64(2076, -11.0)},
            {6, Bytes(3084).text(0, "a.wav", 1024).text(1024, "a.qmfr", 1024)
                    .text(2048, "a.qmir", 1024).i32(3072, 6).i32(3076, 0).u8(3080, 1)},
        });
}

TEST(QMsServiceClients, NullFolderStartsTheProgramFromTheCurrentFolder)
{
    qmsfake::Folder folder;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.path.c_str()), 0);
    {
        QMPlayerService bare(nullptr);
        EXPECT_TRUE(bare.isConnected());
    }
    ASSERT_EQ(chdir(previous), 0);
}

// The transport answers a service's heartbeat only while records are
// received: a client that the engine holds busy must keep answering, and the
// notifications that came meanwhile are delivered afterwards, in order. The
// fake's heartbeat runs on the test's clock, which moves on only once the
// client has answered, so that what is judged is whether it answered, not
// how soon a loaded machine let it.
TEST(QMsServiceClients, KeepAliveAnswersHeartbeatsAndHoldsNotificationsForLater)
{
    constexpr int64_t PeriodMs = 500;
    qmsfake::Folder folder;
    folder.flag("QMPlayer.heartbeat", "500");
    int64_t clock = 0;
    folder.setClock("QMPlayer", clock);
    std::vector<int32_t> ids;
    auto collect = [](void* user, void* data) {
        static_cast<std::vector<int32_t>*>(user)->push_back(
            static_cast<OsiServiceNotification*>(data)->id);
        return false;
    };

    {
        QMPlayerService busy(folder.path.c_str());
        ASSERT_TRUE(busy.isConnected());
        OsiCallbackInstance observer(collect, &ids);
        observer.link(busy.notificationChain());
        busy.stop();
        busy.play(true, false, true, true, false, 0, 0.0, 0.0, 0, -1, 0, nullptr);
        // Several heartbeat periods pass while only keepAlive runs: each request
        // is answered (the client's one record sent) before the clock moves on.
        for (int turn = 0; turn < 8; ++turn) {
            const int64_t sent = busy.recordsSent();
            ASSERT_TRUE(qmsfake::waitUntil([&] { return busy.recordsSent() > sent || busy.isClosed(); },
                                           [&] { busy.keepAlive(); }))
                << "turn " << turn;
            ASSERT_FALSE(busy.isClosed()) << "turn " << turn;
            clock += PeriodMs / 2;
            folder.setClock("QMPlayer", clock);
        }
        EXPECT_TRUE(ids.empty());
        ASSERT_TRUE(qmsfake::waitUntil([&] { return ids.size() >= 21; },
                                       [&] { busy.deliverNotifications(); }));
        EXPECT_EQ(ids.front(), 14);
        EXPECT_EQ(ids.size(), 21u); // the stop's status, then the twenty of play
        EXPECT_FALSE(busy.isClosed());
    }

    // Without the keep-alive the service gives the client up, however soon
    // its clock passes the period.
    QMPlayerService silent(folder.path.c_str());
    ASSERT_TRUE(silent.isConnected());
    const pid_t program = silent.servicePid();
    ASSERT_GT(program, 0);
    auto ended = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == program;
    };
    EXPECT_TRUE(qmsfake::waitUntil(ended, [&] {
        clock += PeriodMs;
        folder.setClock("QMPlayer", clock);
        msSleep(10);
    })) << "the silent client was kept";
    EXPECT_TRUE(qmsfake::waitUntil([&] { return silent.isClosed(); },
                                   [&] { silent.deliverNotifications(); }));
}

namespace {

// The player's answers, handed to its client as if they had arrived.
template <class Record>
void answerAs(QMPlayerService& player, int32_t id, const Record& record)
{
    player.holdRecord(id, record);
    player.deliverNotifications();
}

std::vector<std::string> owedOf(const QMPlayerService& player)
{
    std::vector<std::string> owed;
    for (const QMPlayerService::OwedOpen& open : player.owedOpens())
        owed.push_back((open.request == QMPR_Open_Session ? "session " : "reference ") + open.audio);
    return owed;
}

} // namespace

// The opens the player owes an answer: not those it never answers (of the
// reference while it plays), and none sent before an open it answered.
TEST(QMsServiceClients, PlayerClientKnowsWhichOpensThePlayerOwes)
{
    qmsfake::Folder folder;
    // The fake answers nothing; the test hands the answers over itself.
    folder.hold("QMPlayer", true);
    QMPlayerService player(folder.path.c_str());
    ASSERT_TRUE(player.isConnected());
    using Owed = std::vector<std::string>;

    player.openSession("a.wav", "a.qmir", 0);
    player.play(true, false, true, true, false, 0, 0.0, 0.0, 0, -1, 0, nullptr);
    player.openReference("playing.wav", "r.qmir", 0.0);
    player.openSession("other.wav", "o.qmir", 0); // another file while playing: ignored
    player.openSession("a.wav", "a2.qmir", 0);    // the design of the one playing: reloaded
    EXPECT_EQ(owedOf(player), (Owed{"session a.wav", "session a.wav"}));

    // Playback stopped: the reference's open is answered again.
    QMPN_Status_Data stopped{};
    stopped.code = QMPS_Ended;
    answerAs(player, QMPN_Status, stopped);
    player.openReference("r.wav", "r.qmir", 0.0);
    player.openSession("b.wav", "b.qmir", 0);
    EXPECT_EQ(owedOf(player), (Owed{"session a.wav", "session a.wav", "reference r.wav", "session b.wav"}));

    // The answer to the reference's open settles every open sent before it.
    answerAs(player, QMPN_Open_Reference, QMPN_Open_Reference_Data{1});
    EXPECT_EQ(owedOf(player), (Owed{"session b.wav"}));
    player.stop();
    player.openReference("s.wav", "s.qmir", 0.0);
    EXPECT_EQ(player.takeOwedOpens().size(), 2u);
    EXPECT_TRUE(player.owedOpens().empty());
    answerAs(player, QMPN_Open_Session, QMPN_Open_Session_Data{});
    EXPECT_TRUE(player.owedOpens().empty());
}
