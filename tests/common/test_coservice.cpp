// Client and service ends across real processes: the client starts the echo
// service program (transport_echo_service.cpp) and drives it over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofile.h"
#include "coservice.h"
#include "cosync.h"
#include "qmservice_fixture.h"
#include "qmtestfiles.h"
#include "socketowner.h"
#include "transport_echo_protocol.h"
#include "transport_test_util.h"

extern char** environ;

namespace {

// How long a test waits for something the service must do before it gives
// up: generous, so a loaded machine cannot fail a test that only waits; a
// test that passes returns as soon as the event arrives.
constexpr int kPatienceMs = 20000;

const char* const kEchoService = QM_ECHO_SERVICE;
const char* const kMuteService = QM_MUTE_SERVICE;

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True when every started program has ended and been collected.
bool noChildrenLeft()
{
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Whether a child process has ended; it is left for its owner to reap.
bool aChildHasEnded()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// A client whose notifications are collected in arrival order.
// A service whose heartbeat runs on a clock the test sets (the system's
// while it is negative), so that a test of the heartbeat asserts what the
// program answered, not how soon a loaded machine let it answer.
class ClockedService : public OsiService {
public:
    int64_t clock = -1; // ms

    // Bytes received and not yet read from the connection.
    size_t bytesWaiting() const
    {
        int count = 0;
        return socket_ >= 0 && ::ioctl(socket_, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
    }

protected:
    int64_t clockMs() const override { return clock >= 0 ? clock : OsiService::clockMs(); }
};

class EchoClient {
public:
    EchoClient() { observer_.link(service.notificationChain()); }

    bool waitForRecords(size_t count, int timeoutMs = kPatienceMs)
    {
        const auto start = Clock::now();
        while (records.size() < count && msSince(start) < timeoutMs) {
            service.processNotifications();
            if (records.size() < count)
                msSleep(1);
        }
        return records.size() >= count;
    }

    bool waitUntil(bool (*done)(const OsiService&), int timeoutMs = kPatienceMs)
    {
        const auto start = Clock::now();
        while (!done(service) && msSince(start) < timeoutMs) {
            service.processNotifications();
            msSleep(1);
        }
        return done(service);
    }

    void send(int32_t id, const Bytes& payload)
    {
        service.send(id, static_cast<int32_t>(payload.size()), payload.data());
    }

    ClockedService service;
    std::vector<RawRecord> records;
    // Called from inside the notification callback when set.
    void (*duringCallback)(EchoClient&) = nullptr;

private:
    static bool collect(void* user, void* data)
    {
        auto* self = static_cast<EchoClient*>(user);
        const auto* notification = static_cast<const OsiServiceNotification*>(data);
        const auto* p = static_cast<const uint8_t*>(notification->payload);
        self->records.push_back({notification->id, Bytes(p, p + notification->size)});
        if (self->duringCallback)
            self->duringCallback(*self);
        return false;
    }

    OsiCallbackInstance observer_{&EchoClient::collect, this};
};

Bytes burstRequest(int32_t count, int32_t size)
{
    Bytes bytes = intBytes(count);
    const Bytes second = intBytes(size);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

// The echo service started by hand on a known port, for a raw client that
// speaks to it byte by byte.
class SpawnedEcho {
public:
    // On a free port, or on the port given. Another suite's program may take
    // a free port between its choice and the service's listening: the
    // service then ends with its status and starts again on another port.
    explicit SpawnedEcho(uint16_t given = 0)
    {
        for (int start = 0; start < 20; ++start) {
            port = given ? given : OsiService::findPort("127.0.0.1");
            spawn();
            if (given || !qmservice::endedForTakenPort(child_, port))
                return;
        }
    }
    ~SpawnedEcho()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }

    // A raw connection to the service, retried while it starts; -1 when
    // none was made.
    int connectRaw(int attempts = 100) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            int raw = ::socket(AF_INET, SOCK_STREAM, 0);
            if (connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return raw;
            ::close(raw);
            msSleep(20);
        }
        return -1;
    }

    // The service's exit status once it has ended by itself within the
    // time-out; -1 when it had to be killed.
    int exitStatus(int timeoutMs = kPatienceMs)
    {
        int status = 0;
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return status;
            }
            msSleep(10);
        }
        return -1;
    }

    bool started() const { return child_ > 0; }

    // The service's process id, no longer killed when the object goes.
    pid_t release()
    {
        const pid_t child = child_;
        child_ = -1;
        return child;
    }

    uint16_t port = 65535;

private:
    void spawn()
    {
        const std::string portText = std::to_string(port);
        char* const argv[] = {const_cast<char*>(kEchoService), const_cast<char*>("127.0.0.1"),
                              const_cast<char*>(portText.c_str()), nullptr};
        if (port == 65535 || posix_spawn(&child_, kEchoService, nullptr, nullptr, argv, environ) != 0)
            child_ = -1;
    }

    pid_t child_ = -1;
};

// Reads until the peer ends the connection; false when it is still open
// after the time-out.
bool endsWithin(int socket, int timeoutMs = kPatienceMs)
{
    uint8_t sink[256];
    const auto start = Clock::now();
    while (msSince(start) < timeoutMs) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1 && recv(socket, sink, sizeof sink, 0) <= 0)
            return true;
    }
    return false;
}

// Whether the client reaches the very program it started: the program's own
// process id and its parent's, asked over the connection.
bool reachesItsOwnProgram(EchoClient& client)
{
    client.records.clear();
    client.send(kEchoProcessId, {0});
    if (!client.waitForRecords(1) || client.records[0].payload.size() != 8)
        return false;
    int32_t ids[2] = {};
    std::memcpy(ids, client.records[0].payload.data(), sizeof ids);
    return ids[0] == client.service.servicePid() && ids[1] == getpid();
}

// One session: opens the echo service, checks it reached its own program
// and closes it. True when all went well.
bool runOneSession()
{
    EchoClient client;
    const bool ok = client.service.open(kEchoService, false) && reachesItsOwnProgram(client);
    return client.service.close(5000) && ok;
}

// Runs runOneSession in `count` processes released at the same moment;
// true when every one succeeded. Forked processes start from the same port
// counter, as separate programs do.
bool sessionsInProcessesAtOnce(int count)
{
    int gate[2];
    if (pipe(gate) != 0)
        return false;
    std::vector<pid_t> sessions;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(gate[1]);
            char go = 0;
            // Released when the parent closes its end of the gate.
            (void)!read(gate[0], &go, 1);
            _exit(runOneSession() ? 0 : 1);
        }
        sessions.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool all = true;
    for (pid_t pid : sessions) {
        int status = 0;
        all = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    return all;
}

// The same with threads of this process, released together.
bool sessionsInThreadsAtOnce(int count)
{
    std::atomic<bool> go{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < count; ++i)
        sessions.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            succeeded += runOneSession() ? 1 : 0;
        });
    go = true;
    for (std::thread& session : sessions)
        session.join();
    return succeeded == count;
}

// A file of the test's own, removed when the object goes.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& name)
        : path("/tmp/" + name + "." + std::to_string(getpid()))
    {
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Moves this process into a network namespace of its own with its loopback
// up, where the system allows it (as root, or through a user namespace of its
// own): there no other program's ports come and go while a test judges which
// ports were taken, and the programs it starts share the namespace. False
// where the system refuses; the process then stays on the machine's loopback.
bool enterOwnLoopback()
{
    if (unshare(CLONE_NEWNET) != 0) {
        const std::string uid = std::to_string(getuid());
        const std::string gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    if (up) {
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    }
    if (control >= 0)
        ::close(control);
    return up;
}

// Moves this process to a loopback of its own where it can, saying so where
// it cannot.
void useOwnLoopback()
{
    if (!enterOwnLoopback())
        std::printf("No network namespace of its own: the test shares the machine's loopback.\n");
}

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnvironment() { unsetenv(name_); }

private:
    const char* name_;
};

} // namespace

TEST(Service, EchoExchangesRecordsBothWays)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    EXPECT_TRUE(client.service.isConnected());

    // Three records in one bracket come back in order, untouched.
    const Bytes a = patternBytes(4, 1), b = patternBytes(100, 2), c = patternBytes(1, 3);
    client.service.beginSend();
    client.send(1, a);
    client.send(2, b);
    client.send(3, c);
    EXPECT_EQ(client.service.endSend(), 0);
    ASSERT_TRUE(client.waitForRecords(3));
    EXPECT_EQ(client.records[0].id, 1);
    EXPECT_EQ(client.records[0].payload, a);
    EXPECT_EQ(client.records[1].id, 2);
    EXPECT_EQ(client.records[1].payload, b);
    EXPECT_EQ(client.records[2].id, 3);
    EXPECT_EQ(client.records[2].payload, c);

    // The service brackets five records into one packet: a single drain
    // delivers them all once the packet is there.
    client.records.clear();
    client.send(kEchoBurstId, burstRequest(5, 16));
    ASSERT_TRUE(client.waitForRecords(1));
    EXPECT_EQ(client.records.size(), 5u);
    for (size_t i = 0; i < client.records.size(); ++i) {
        EXPECT_EQ(client.records[i].id, kEchoBurstRecordId);
        ASSERT_EQ(client.records[i].payload.size(), 16u);
        EXPECT_EQ(client.records[i].payload[3], static_cast<uint8_t>(i + 3));
    }

    // A copy is a fresh client of its own, never connected.
    OsiService copy(client.service);
    EXPECT_FALSE(copy.isConnected());
}

TEST(Service, PayloadsOfEverySizeComeBackWhole)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    const size_t sizes[] = {1, 3, 6144, 10000, 250000};
    for (size_t size : sizes) {
        client.records.clear();
        const Bytes payload = patternBytes(size, static_cast<uint8_t>(size));
        client.send(7, payload);
        ASSERT_TRUE(client.waitForRecords(1)) << size;
        EXPECT_EQ(client.records[0].id, 7);
        EXPECT_TRUE(client.records[0].payload == payload) << size;
    }
}

TEST(Service, ReservedRecordsNeverReachTheCallbacks)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    const Bytes one = intBytes(1);
    client.send(OsiIPCommsHeartbeatId, one);

    // The service answers the request; the client consumes both the answer
    // and the service's own first heartbeat request.
    bool replied = false;
    const auto start = Clock::now();
    while (!replied && msSince(start) < kPatienceMs) {
        int32_t id = 0, size = 0, remaining = 1;
        void* payload = nullptr;
        while (remaining > 0) {
            EXPECT_FALSE(client.service.receive(id, size, payload, remaining));
            replied = replied || id == OsiIPCommsHeartbeatReplyId;
        }
        msSleep(1);
    }
    EXPECT_TRUE(replied);
    client.service.processNotifications();
    EXPECT_TRUE(client.records.empty());
}

TEST(Service, ClientCloseIsAnsweredAndTheClientMayOpenAgain)
{
    EchoClient client;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.service.open(kEchoService, false)) << round;
        EXPECT_FALSE(client.service.open(kEchoService, false)) << "already connected";
        client.records.clear();
        client.send(9, {static_cast<uint8_t>(round)});
        ASSERT_TRUE(client.waitForRecords(1));

        EXPECT_TRUE(client.service.close(5000));
        EXPECT_FALSE(client.service.isConnected());
        EXPECT_TRUE(noChildrenLeft());
    }
    // Closed: sending and closing again do nothing.
    client.send(9, {1});
    EXPECT_FALSE(client.service.close(5000));
}

TEST(Service, ServiceCloseIsNoticedByTheClient)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    client.send(kEchoCloseId, {1});
    ASSERT_TRUE(client.waitUntil([](const OsiService& s) { return s.isClosed(); }));

    // The service has gone: closing finds no answer.
    EXPECT_FALSE(client.service.close(5000));
    EXPECT_TRUE(noChildrenLeft());
}

// The files a started program holds open, by the paths they name.
std::set<std::string> openFilesOf(pid_t pid)
{
    std::set<std::string> names;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(std::filesystem::read_symlink(entry.path(), error).string());
    return names;
}

TEST(Service, AStartedProgramHoldsNoneOfItsParentsOpenFiles)
{
    qmtest::TempFolder folder("qmcloexec");
    ASSERT_TRUE(folder.ok());
    // A document open for writing and one for reading, a copy of a stream,
    // a temporary, and a descriptor a library opened without close-on-exec.
    OsiFileStream written(folder.path("written.qmir").c_str(), "w+b");
    OsiFileStream read(folder.path("written.qmir").c_str(), "rb");
    const OsiFileStream copy(read);
    OsiFileStream temporary;
    ASSERT_TRUE(written.isOpen() && read.isOpen() && copy.isOpen());
    ASSERT_TRUE(temporary.openTemporary("w+b", folder.path("temp.dat").c_str()));
    const int library = ::open(folder.path("written.qmir").c_str(), O_RDONLY);
    ASSERT_GE(library, 0);

    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    const std::set<std::string> held = openFilesOf(client.service.servicePid());
    EXPECT_FALSE(held.empty());
    for (const std::string& name : held)
        EXPECT_EQ(name.find(folder.dir()), std::string::npos) << name;
    ::close(library);
    EXPECT_TRUE(client.service.close(5000));
}

TEST(Service, ServiceThatDiesMidSessionIsNoticed)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    client.send(kEchoExitId, {1});
    ASSERT_TRUE(client.waitUntil([](const OsiService& s) { return !s.isConnected(); }));
    EXPECT_TRUE(client.service.isClosed());

    // Nothing the client still does touches the dead connection.
    client.send(1, {1, 2, 3});
    client.service.processNotifications();
    EXPECT_FALSE(client.service.close(5000));
    EXPECT_TRUE(noChildrenLeft());
}

// What an owner that supervises its programs relies on: the end of the
// program is seen without draining the connection and without waiting, the
// program is collected with its status, and the client can start a new one.
TEST(Service, EndedProgramIsNoticedAndCollectedWithoutWaiting)
{
    struct Case {
        const char* what;
        bool killed; // kill -9 from outside; else the program exits with 3
    };
    const Case cases[] = {{"killed", true}, {"exits by itself", false}};
    for (const Case& c : cases) {
        EchoClient client;
        EXPECT_TRUE(client.service.serviceHasEnded()) << "never opened";
        ASSERT_TRUE(client.service.open(kEchoService, false)) << c.what;
        const pid_t pid = client.service.servicePid();
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(client.service.serviceHasEnded()) << c.what;
        if (c.killed)
            kill(pid, SIGKILL);
        else
            client.send(kEchoExitId, {1});
        const auto start = Clock::now();
        while (!client.service.reapEndedService() && msSince(start) < kPatienceMs)
            msSleep(5);
        EXPECT_TRUE(client.service.serviceHasEnded()) << c.what;
        EXPECT_EQ(client.service.servicePid(), -1) << c.what;
        const int status = client.service.lastExitStatus();
        if (c.killed)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << ": " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.what << ": " << status;
        EXPECT_TRUE(noChildrenLeft()) << c.what;

        // The owner closes the dead connection and starts a new program.
        EXPECT_FALSE(client.service.close(5000));
        ASSERT_TRUE(client.service.open(kEchoService, false)) << c.what;
        client.records.clear();
        client.send(9, {9});
        EXPECT_TRUE(client.waitForRecords(1)) << c.what;
    }
}

TEST(Service, ProgramThatNeverListensIsKilled)
{
    struct Case {
        const char* what;
        const char* path;
        int startError; // why the program could not run, 0 when it ran
    };
    const Case cases[] = {
        {"program that never listens", kMuteService, 0},
        {"program that cannot be executed", "/nonexistent/transport_service", ENOENT},
    };
    for (const Case& c : cases) {
        OsiService service;
        service.setConnectAttempts(20, 10);
        EXPECT_FALSE(service.open(c.path, false)) << c.what;
        EXPECT_FALSE(service.isConnected()) << c.what;
        EXPECT_EQ(service.startError(), c.startError) << c.what;
        EXPECT_TRUE(noChildrenLeft()) << c.what;
    }
}

TEST(Service, ClientHeartbeatGivesUpAStoppedProgramWhichIsThenKilled)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    client.service.clock = 0;
    client.service.setHeartbeatInterval(100);
    client.service.setHeartbeat(true);
    // An answering program keeps its connection over several periods: the
    // heartbeat's clock moves on only once the program has answered.
    for (int turn = 0; turn < 5; ++turn) {
        client.send(5, {5});
        ASSERT_TRUE(client.waitForRecords(static_cast<size_t>(turn + 1)));
        client.service.clock += 60;
    }
    EXPECT_FALSE(client.service.isClosed());

    // Stopped, it answers nothing however long the clock runs on.
    const pid_t program = client.service.servicePid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, SIGSTOP), 0);
    const auto start = Clock::now();
    while (!client.service.isClosed() && msSince(start) < kPatienceMs) {
        client.service.clock += 10;
        client.service.processNotifications();
        msSleep(1);
    }
    ASSERT_TRUE(client.service.isClosed());
    EXPECT_FALSE(client.service.serviceHasEnded() && client.service.servicePid() < 0) << "the program still runs";
    client.service.endProgram();
    EXPECT_FALSE(client.service.isConnected());
    EXPECT_EQ(client.service.servicePid(), -1);
    EXPECT_TRUE(noChildrenLeft());

    // A close handshake with a stopped program kills it in the end as well.
    EchoClient other;
    ASSERT_TRUE(other.service.open(kEchoService, false));
    ASSERT_EQ(::kill(other.service.servicePid(), SIGSTOP), 0);
    EXPECT_FALSE(other.service.close(200));
    EXPECT_EQ(other.service.servicePid(), -1);
    EXPECT_TRUE(noChildrenLeft());

    // Killed without waiting for it: the collector collects it on a thread
    // of its own and runs what waited for its end once it is gone; the
    // collector's end waits for it.
    EchoClient third;
    ASSERT_TRUE(third.service.open(kEchoService, false));
    const pid_t stopped = third.service.servicePid();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    std::atomic<bool> goneFirst{false};
    {
        OsiProgramCollector collector;
        EXPECT_EQ(third.service.killProgram(), stopped);
        EXPECT_FALSE(third.service.isConnected());
        EXPECT_EQ(third.service.servicePid(), -1);
        EXPECT_EQ(third.service.killProgram(), -1) << "nothing left to kill";
        collector.collect(stopped, [&] { goneFirst = ::kill(stopped, 0) != 0 && errno == ESRCH; });
    }
    EXPECT_TRUE(goneFirst);
    EXPECT_TRUE(noChildrenLeft());
}

// The service's heartbeat runs on a clock the test moves, which moves on
// only once the client has answered: what is judged is whether the client
// answered, not how soon a loaded machine let it.
TEST(Service, HeartbeatKeepsAnAnsweringClientAndClosesASilentOne)
{
    constexpr int64_t PeriodMs = 100;
    TempFile clockFile("qm-echo-clock");
    int64_t clock = 0;
    auto setClock = [&](int64_t ms) {
        std::ofstream(clockFile.path + ".new") << ms << "\n";
        std::rename((clockFile.path + ".new").c_str(), clockFile.path.c_str());
    };
    setClock(clock);
    ScopedEnvironment interval(kEchoHeartbeatVariable, "100");
    ScopedEnvironment clockVariable(kEchoClockVariable, clockFile.path.c_str());
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));

    // The client answers the requests whenever it drains its connection:
    // the service asks again half a period after each answer, and after four
    // of them still holds the connection.
    for (int requests = 0; requests < 4; ++requests) {
        bool asked = false;
        const auto start = Clock::now();
        while (!asked && !client.service.isClosed() && msSince(start) < kPatienceMs) {
            int32_t id = 0, size = 0, remaining = 1;
            void* payload = nullptr;
            while (remaining > 0) {
                id = 0;
                client.service.receive(id, size, payload, remaining);
                asked = asked || id == OsiIPCommsHeartbeatId;
            }
            msSleep(1);
        }
        ASSERT_TRUE(asked) << "request " << requests;
        clock += PeriodMs / 2;
        setClock(clock);
    }
    client.send(5, {5});
    ASSERT_TRUE(client.waitForRecords(1));
    EXPECT_FALSE(client.service.isClosed());

    // A client that stops answering is given up by the service, which then
    // ends, however soon its clock passes the period; the client stays
    // silent (drains nothing) until it has.
    const auto silent = Clock::now();
    while (!aChildHasEnded() && msSince(silent) < kPatienceMs) {
        clock += PeriodMs;
        setClock(clock);
        msSleep(10);
    }
    ASSERT_TRUE(aChildHasEnded());
    ASSERT_TRUE(client.waitUntil([](const OsiService& s) { return s.isClosed(); }));
    EXPECT_FALSE(client.service.close(5000));
    EXPECT_TRUE(noChildrenLeft());
    unlink((clockFile.path + ".new").c_str());
}

// The client's heartbeat runs on the test's clock: the client is held up for
// several periods (the clock moves on while it drains nothing) with the
// echo and the reply to its request both waiting.
TEST(Service, ClientHeldUpPastItsHeartbeatFindsTheReplyBehindOtherPackets)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    // The service's own first request is answered first, so that nothing but
    // the echo and the reply waits below.
    ASSERT_TRUE(client.waitUntil([](const OsiService& s) { return s.recordsSent() > 0; }));
    client.service.clock = 0;
    client.service.setHeartbeatInterval(100);
    client.service.setHeartbeat(true);
    // The echo goes out before the heartbeat request, so its answer arrives
    // before the reply.
    client.send(5, {5});
    int32_t id = 0, size = 0, remaining = 0;
    void* payload = nullptr;
    client.service.receive(id, size, payload, remaining);
    const size_t echoAndReply = 2 * (sizeof(OsiIPCommsPacketHeader) + sizeof(OsiIPCommsRecordHeader)) + 1 + 4;
    const auto start = Clock::now();
    while (client.service.bytesWaiting() < echoAndReply && msSince(start) < kPatienceMs)
        msSleep(1);
    ASSERT_GE(client.service.bytesWaiting(), echoAndReply);
    client.service.clock = 400;
    // The drain that comes late reads the echo first and the reply behind it.
    ASSERT_TRUE(client.waitForRecords(1));
    for (int turn = 0; turn < 3; ++turn) {
        client.service.processNotifications();
        client.service.clock += 20;
    }
    EXPECT_FALSE(client.service.isClosed());
    EXPECT_TRUE(client.service.close(5000));
}

TEST(Service, ProgramNameIsQuotedWhenItHoldsABlank)
{
    char folderTemplate[] = "/tmp/qm transport XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string blank = folder + "/echo service";
    // Relative to the working folder, and already beginning with a quote.
    const std::string quoted = "\"echo service " + std::to_string(getpid());
    // Removed however the test ends.
    struct Links {
        std::vector<std::string> paths;
        std::string folder;
        ~Links()
        {
            for (const std::string& path : paths)
                unlink(path.c_str());
            rmdir(folder.c_str());
        }
    } links{{blank, quoted}, folder};
    ASSERT_EQ(symlink(kEchoService, blank.c_str()), 0);
    ASSERT_EQ(symlink(kEchoService, quoted.c_str()), 0);

    struct Case {
        std::string path, programName;
    };
    const Case cases[] = {
        {blank, "\"" + blank + "\""},
        {quoted, quoted},
        {kEchoService, kEchoService},
    };
    for (const Case& c : cases) {
        EchoClient client;
        ASSERT_TRUE(client.service.open(c.path.c_str(), false)) << c.path;
        client.send(kEchoProgramNameId, {0});
        ASSERT_TRUE(client.waitForRecords(1)) << c.path;
        EXPECT_EQ(std::string(client.records[0].payload.begin(), client.records[0].payload.end()), c.programName);
    }
}

TEST(Service, FindPortSkipsTakenPortsAndTheSystemChoosesWhenNoneIsFree)
{
    // Which ports were taken is judged after the search: on the machine's
    // loopback another suite's program could free one in between.
    useOwnLoopback();
    EXPECT_EQ(OsiService::findPort(nullptr), 65535);
    // The counter starts at 27015 and only moves on.
    const uint16_t first = OsiService::findPort("127.0.0.1");
    ASSERT_NE(first, 65535);
    EXPECT_GE(first, 27015);

    // A port is taken when a program listens on it; connections of earlier
    // runs that linger in TIME_WAIT do not take it.
    auto bound = [](uint16_t port) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    };
    // The next port is taken: it is skipped, and so is every port another
    // program listens on; each try uses a counter value, so the next search
    // starts behind the port found.
    int taken = bound(static_cast<uint16_t>(first + 1));
    const uint16_t second = OsiService::findPort("127.0.0.1");
    ASSERT_NE(second, 65535);
    EXPECT_GT(second, first + 1);
    for (uint16_t skipped = static_cast<uint16_t>(first + 2); skipped < second; ++skipped) {
        int s = bound(skipped);
        EXPECT_LT(s, 0) << "port " << skipped << " was free but skipped";
        if (s >= 0)
            ::close(s);
    }
    if (taken >= 0)
        ::close(taken);

    // With the next 100 ports taken (anyone may hold them) the program
    // listens on a port the system chooses, and the client reaches it there.
    std::vector<int> held;
    for (int i = 1; i <= 100; ++i)
        held.push_back(bound(static_cast<uint16_t>(second + i)));
    {
        EchoClient client;
        ASSERT_TRUE(client.service.open(kEchoService, false));
        client.send(5, {7});
        ASSERT_TRUE(client.waitForRecords(1));
        EXPECT_EQ(client.records[0].payload, Bytes{7});
        EXPECT_TRUE(client.service.close(5000));
    }
    EXPECT_TRUE(noChildrenLeft());
    for (int s : held)
        if (s >= 0)
            ::close(s);
}

TEST(Service, ProviderWithoutAddressStaysUnconnected)
{
    const char* argv[] = {"service"};
    OsiServiceProvider provider(1, argv, false);
    EXPECT_FALSE(provider.isConnected());
    int32_t id = 0, size = 0, remaining = 1;
    void* payload = nullptr;
    EXPECT_FALSE(provider.receive(id, size, payload, remaining));
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(provider.isClosed());
    EXPECT_FALSE(OsiServiceProvider(provider).isConnected());
}

TEST(Service, CallbackThatProcessesAgainReturnsAtOnce)
{
    EchoClient client;
    ASSERT_TRUE(client.service.open(kEchoService, false));
    // The nested call must deliver nothing: the outer call goes on draining.
    static size_t deliveredBeforeNestedCall;
    client.duringCallback = [](EchoClient& self) {
        deliveredBeforeNestedCall = self.records.size();
        self.service.processNotifications();
        EXPECT_EQ(self.records.size(), deliveredBeforeNestedCall);
    };
    client.send(kEchoBurstId, burstRequest(3, 4));
    ASSERT_TRUE(client.waitForRecords(3));
    ASSERT_EQ(client.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(client.records[i].payload[0], static_cast<uint8_t>(i));

    // After the nested calls, processing still works.
    client.duringCallback = nullptr;
    client.send(4, {4});
    EXPECT_TRUE(client.waitForRecords(4));
}

// A peer that speaks no packets makes the service drop its connection and
// end its loop normally: no read past a buffer (the sanitizers would abort
// the program) and no crash.
TEST(Service, EchoServiceSurvivesMalformedInput)
{
    Bytes oversizedRecord = headerBytes(12, 1);
    appendWords(oversizedRecord, {0x7fffffff, 7, 0});
    const Bytes good = packetBytes({{7, {1, 2, 3}}});
    struct Case {
        const char* what;
        Bytes bytes;
        bool closeAfter;
    };
    const std::vector<Case> cases = {
        {"garbage", patternBytes(64, 0xe1), false},
        {"absurd byte count", headerBytes(0xfffffff0, 1), false},
        {"record larger than its packet", oversizedRecord, false},
        {"truncated packet", Bytes(good.begin(), good.end() - 2), true},
    };
    for (const Case& c : cases) {
        SpawnedEcho echo;
        ASSERT_TRUE(echo.started());
        int raw = echo.connectRaw();
        ASSERT_GE(raw, 0) << c.what;
        ASSERT_TRUE(writeAll(raw, c.bytes)) << c.what;
        if (c.closeAfter)
            shutdown(raw, SHUT_WR);
        // The service's heartbeat request may come first; then the end.
        EXPECT_TRUE(endsWithin(raw)) << c.what << ": the service kept the connection";
        ::close(raw);
        const int status = echo.exitStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    }
}

TEST(Service, ServiceAcceptsOneConnectionOnly)
{
    // On the machine's loopback another suite's program may listen on the
    // port once this service has stopped listening on it.
    useOwnLoopback();
    SpawnedEcho echo;
    ASSERT_TRUE(echo.started());
    int first = echo.connectRaw();
    ASSERT_GE(first, 0);
    // The first heartbeat request shows the connection was accepted.
    RawPacket packet;
    ASSERT_TRUE(readPacket(first, packet));
    EXPECT_EQ(packet.records.at(0).id, OsiIPCommsHeartbeatId);

    int second = echo.connectRaw(1);
    EXPECT_LT(second, 0) << "the service still listens";
    if (second >= 0)
        ::close(second);

    ::close(first);
    const int status = echo.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Three sessions started at the same moment, in several rounds: each client
// reaches the program it started and no other, whether the sessions are
// separate processes (which all count ports from the same start, so their
// programs collide on ports and are started again) or threads of one.
TEST(Service, SessionsStartedAtOnceEachReachTheirOwnProgram)
{
    for (int round = 0; round < 4; ++round)
        EXPECT_TRUE(sessionsInProcessesAtOnce(3)) << "processes, round " << round;
    for (int round = 0; round < 3; ++round)
        EXPECT_TRUE(sessionsInThreadsAtOnce(3)) << "threads, round " << round;
    EXPECT_TRUE(noChildrenLeft());
}

// A program that ends because its port is taken is started again on another
// port; one that always finds it taken is given up after a bounded number
// of starts.
TEST(Service, ProgramThatFindsItsPortTakenIsStartedOnAnother)
{
    TempFile mark("qm-port-taken-mark");
    TempFile onceScript("qm-port-taken-once");
    TempFile alwaysScript("qm-port-taken-always");
    {
        std::ofstream once(onceScript.path);
        once << "#!/bin/sh\nif [ ! -e '" << mark.path << "' ]; then : > '" << mark.path << "'; exit "
             << OsiServiceCannotListenStatus << "; fi\nexec '" << kEchoService << "' \"$@\"\n";
        std::ofstream always(alwaysScript.path);
        always << "#!/bin/sh\nexit " << OsiServiceCannotListenStatus << "\n";
    }
    chmod(onceScript.path.c_str(), 0700);
    chmod(alwaysScript.path.c_str(), 0700);

    EchoClient client;
    client.service.setConnectAttempts(20, 500);
    ASSERT_TRUE(client.service.open(onceScript.path.c_str(), false));
    EXPECT_EQ(access(mark.path.c_str(), F_OK), 0) << "the first start did not run";
    EXPECT_TRUE(reachesItsOwnProgram(client));
    EXPECT_TRUE(client.service.close(5000));

    OsiService given;
    given.setConnectAttempts(20, 500);
    EXPECT_FALSE(given.open(alwaysScript.path.c_str(), false));
    EXPECT_TRUE(noChildrenLeft());
}

// A client whose waits run on a clock the test moves from its own thread,
// counting the looks at it, so that the test knows the client has seen the
// time it set.
class SteppedService : public OsiService {
public:
    std::atomic<int64_t> clock{0}; // ms
    mutable std::atomic<int64_t> looks{0};

protected:
    int64_t clockMs() const override
    {
        ++looks;
        return clock.load();
    }
};

// Whether the process is stopped (by a signal, as a debugger stops it).
bool isStopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// The process id a held start wrote whole, once it has stopped itself; -1
// when none came within the patience.
pid_t heldProgram(const std::string& pidFile)
{
    const auto start = Clock::now();
    while (msSince(start) < kPatienceMs) {
        pid_t pid = -1;
        std::ifstream(pidFile) >> pid;
        if (pid > 0 && isStopped(pid))
            return pid;
        msSleep(2);
    }
    return -1;
}

// A program that found its port taken late in its start, as a slow program
// on a busy machine may: the program started in its place on another port
// is given the whole wait from its own start, not what the first one left.
TEST(Service, ProgramStartedAgainOnAnotherPortHasAWaitOfItsOwn)
{
    TempFile first("qm-own-wait-first");
    TempFile second("qm-own-wait-second");
    TempFile script("qm-own-wait-script");
    {
        // The first two starts write their process ids and stop themselves
        // until the test lets them go: the first then ends as one whose port
        // was taken, the second becomes the echo service. A program of
        // another suite may take the second's port while it is held; the
        // start after it becomes the echo service at once.
        std::ofstream out(script.path);
        out << "#!/bin/sh\nif [ ! -e '" << first.path << "' ]; then echo $$ > '" << first.path
            << ".new'; mv '" << first.path << ".new' '" << first.path << "'; kill -STOP $$; exit "
            << OsiServiceCannotListenStatus << "; fi\nif [ ! -e '" << second.path << "' ]; then echo $$ > '"
            << second.path << ".new'; mv '" << second.path << ".new' '" << second.path
            << "'; kill -STOP $$; fi\nexec '" << kEchoService << "' \"$@\"\n";
    }
    chmod(script.path.c_str(), 0700);

    // 1000 ms on the test's clock for each start.
    SteppedService service;
    service.setConnectAttempts(20, 50);
    std::atomic<bool> ended{false};
    bool opened = false;
    std::thread opener([&] {
        opened = service.open(script.path.c_str(), false);
        ended = true;
    });
    // The first start ends with its port taken 900 ms into its wait.
    const pid_t held = heldProgram(first.path);
    ASSERT_GT(held, 0);
    service.clock = 900;
    ::kill(held, SIGCONT);
    // The second is held past the first one's deadline, within its own.
    const pid_t again = heldProgram(second.path);
    if (again <= 0) {
        opener.join();
        FAIL() << "the program was not started again";
    }
    service.clock = 1500;
    const int64_t seen = service.looks.load();
    const auto start = Clock::now();
    while (service.looks.load() < seen + 2 && !ended && msSince(start) < kPatienceMs)
        msSleep(1);
    if (!ended)
        ::kill(again, SIGCONT);
    opener.join();
    EXPECT_TRUE(opened) << "the second start was given what the first one left";
    EXPECT_FALSE(service.openTimedOut());
    // The second start serves, or the one after it when its port was taken.
    EXPECT_GT(service.servicePid(), 0);
    EXPECT_NE(service.servicePid(), held);
    EXPECT_TRUE(service.close(5000));
    EXPECT_TRUE(noChildrenLeft());
    unlink((first.path + ".new").c_str());
    unlink((second.path + ".new").c_str());
}

// The service end of a port already taken: the program ends at once with
// the status that tells its client to try another port.
TEST(Service, ServiceThatCannotListenEndsWithItsStatus)
{
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    SpawnedEcho echo(ntohs(address.sin_port));
    ASSERT_TRUE(echo.started());
    const int status = echo.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OsiServiceCannotListenStatus) << "status " << status;
    ::close(holder);
}

// Another process that connects first is refused; the process that started
// the service is served after it.
TEST(Service, ServiceServesOnlyTheProcessThatStartedIt)
{
    SpawnedEcho echo;
    ASSERT_TRUE(echo.started());
    const pid_t intruder = fork();
    if (intruder == 0) {
        // Exit 0 when the service ends the connection without a byte.
        const int raw = echo.connectRaw();
        pollfd ready{raw, POLLIN, 0};
        uint8_t byte = 0;
        _exit(raw >= 0 && poll(&ready, 1, kPatienceMs) == 1 && recv(raw, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(intruder, &status, 0), intruder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process was served";

    const int raw = echo.connectRaw();
    ASSERT_GE(raw, 0);
    RawPacket packet;
    ASSERT_TRUE(readPacket(raw, packet)) << "the starting process was not served";
    EXPECT_EQ(packet.records.at(0).id, OsiIPCommsHeartbeatId);
    ::close(raw);
    status = echo.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A service whose client never comes ends by itself: after its bounded wait,
// and at once when the process that started it has ended (an orphan).
TEST(Service, ServiceWithoutItsClientEnds)
{
    {
        ScopedEnvironment wait(kEchoAcceptWaitVariable, "300");
        SpawnedEcho echo;
        ASSERT_TRUE(echo.started());
        const int status = echo.exitStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OsiServiceNoClientStatus) << "status " << status;
    }

    // The orphan comes back to this process, which can then collect it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        // Starts the service with the default wait and ends once it listens,
        // leaving it running.
        SpawnedEcho echo;
        const pid_t service = echo.release();
        (void)!write(report[1], &service, sizeof service);
        _exit(0);
    }
    pid_t orphan = -1;
    ASSERT_EQ(read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    ::close(report[1]);
    waitpid(starter, nullptr, 0);
    ASSERT_GT(orphan, 0);
    int status = -1;
    const auto start = Clock::now();
    while (waitpid(orphan, &status, WNOHANG) != orphan && msSince(start) < kPatienceMs)
        msSleep(10);
    if (msSince(start) >= kPatienceMs) {
        kill(orphan, SIGKILL);
        waitpid(orphan, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OsiServiceNoClientStatus) << "status " << status;
}
