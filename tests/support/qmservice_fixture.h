// Service programs as real processes for the tests: a staged program started
// on a free loopback port, a client connected to it that collects every
// notification in arrival order, and the program's exit observed or forced.
// The test holds the program's process id, so it can kill it mid-job and
// collect it, leaving no zombie.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coservice.h"
#include "cosync.h"
#include "socketowner.h"

extern char** environ;

namespace qmservice {

// How long a test waits for what a service must do: generous, so a loaded
// machine cannot fail a test that only waits; a passing test returns as soon
// as the event arrives.
constexpr int PatienceMs = 60000;
// The longest sleep of a test's wait on a connection before it looks again
// at what does not come through the socket.
constexpr int LookMs = 20;

using Clock = std::chrono::steady_clock;

inline int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The staged program of that name (build/stage/bin).
inline std::string stagedProgram(const std::string& name)
{
    return std::string(QM_STAGE_DIR) + "/bin/" + name;
}

// True when every started program has ended and been collected.
inline bool noChildrenLeft()
{
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One notification as it arrived.
struct Record {
    int32_t id;
    std::vector<uint8_t> payload;

    // The payload as a record of type T; zeros where it is shorter.
    template <class T>
    T as() const
    {
        T value{};
        std::memcpy(&value, payload.data(), std::min(sizeof value, payload.size()));
        return value;
    }
};

// A client that connects to a program the test started itself, and
// collects the notifications.
class Client : public OsiService {
public:
    Client() { observer_.link(notificationChain()); }

    // Connects to the program listening on port, retrying while it starts
    // (a program a Program started listens already: the first try, made at
    // once, connects).
    bool connectTo(uint16_t port)
    {
        const sockaddr_in peer = loopback(port);
        return (connectService(peer, 0, 1) || connectService(peer, 20, PatienceMs / 20))
               && attachSocket(socket_, peer, false);
    }

    // Takes in what arrives until done() holds or the patience runs out;
    // answers done(). Between looks it sleeps on the connection, so that it
    // wakes as the program's records arrive; what does not come through the
    // socket (the program's end, a file) is looked at every LookMs.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = PatienceMs)
    {
        const auto start = Clock::now();
        while (!done() && msSince(start) < timeoutMs) {
            processNotifications();
            if (!done())
                waitForData(static_cast<int32_t>(std::min<int64_t>(LookMs, timeoutMs - msSince(start))));
        }
        return done();
    }

    // The index of the first record from index `from` on with that id (and,
    // when given, whose first int32 is jobId), waiting for it; -1 when none came.
    int waitFor(int32_t id, size_t from = 0, const int32_t* jobId = nullptr, int timeoutMs = PatienceMs)
    {
        int found = -1;
        waitUntil(
            [&] {
                for (size_t i = from; i < records.size(); ++i)
                    if (records[i].id == id && (!jobId || records[i].as<int32_t>() == *jobId)) {
                        found = static_cast<int>(i);
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    // The index of the job's first record with that id, among all records,
    // waiting for it up to the patience; -1 when none came.
    int waitForJob(int32_t id, int32_t jobId, int timeoutMs = PatienceMs)
    {
        return waitFor(id, 0, &jobId, timeoutMs);
    }

    // Waits up to timeoutMs for bytes (or the end) on the connection, without
    // spinning, so a waiting client neither burns nor yields a processor.
    void waitReadable(int timeoutMs) const
    {
        if (socket_ < 0)
            return;
        pollfd entry{socket_, POLLIN, 0};
        ::poll(&entry, 1, timeoutMs);
    }

    // The records from index `from` on whose first int32 is the job's id.
    std::vector<Record> recordsOf(int32_t jobId, size_t from = 0) const
    {
        std::vector<Record> found;
        for (size_t i = from; i < records.size(); ++i)
            if (records[i].as<int32_t>() == jobId)
                found.push_back(records[i]);
        return found;
    }

    // Waits on the socket itself for a record with that id whose first int32
    // is jobId, so the answer is seen as it arrives (for timing the service);
    // false when none came within the patience.
    bool waitTight(int32_t id, int32_t jobId)
    {
        const auto start = Clock::now();
        while (msSince(start) < PatienceMs) {
            processNotifications();
            for (size_t i = records.size(); i-- > 0;)
                if (records[i].id == id && records[i].as<int32_t>() == jobId)
                    return true;
            waitReadable(10);
        }
        return false;
    }

    template <class T>
    void sendRecord(int32_t id, const T& record)
    {
        send(id, static_cast<int32_t>(sizeof record), &record);
    }

    // Watches the program with a heartbeat of the given period on the
    // test's clock, which moves on by half a period `turns` times, each time
    // once the program has answered the request sent before: true when
    // every request was answered within the patience and the connection
    // held. A program that stopped answering leaves a request unanswered; a
    // slow one on a busy machine is not taken for stopped.
    bool answersHeartbeats(int32_t periodMs, int turns)
    {
        clock = 0;
        setHeartbeatInterval(periodMs);
        setHeartbeat(true);
        for (int turn = 0; turn < turns; ++turn) {
            const int64_t answered = heartbeatReplies();
            if (!waitUntil([&] { return heartbeatReplies() > answered || isClosed(); }) || isClosed())
                return false;
            clock += periodMs / 2;
        }
        return !isClosed();
    }

    std::vector<Record> records;
    // The heartbeat's clock, ms; the system's while negative.
    int64_t clock = -1;

protected:
    int64_t clockMs() const override { return clock >= 0 ? clock : OsiService::clockMs(); }

private:
    static bool collect(void* user, void* data)
    {
        auto* self = static_cast<Client*>(user);
        const auto* notification = static_cast<const OsiServiceNotification*>(data);
        const auto* bytes = static_cast<const uint8_t*>(notification->payload);
        self->records.push_back({notification->id, {bytes, bytes + notification->size}});
        return false;
    }

    OsiCallbackInstance observer_{&Client::collect, this};
};

// Whether process pid holds a socket among its descriptors (true as well
// when they cannot be read). A few links to read, where each read of the
// kernel's socket table, which OsiProcessListensOn looks the listener up in,
// walks every bucket of the table's hash: the table is read only once the
// program holds a socket, not every turn of its start.
inline bool holdsASocket(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (!descriptors)
        return true;
    bool found = false;
    while (const dirent* item = found ? nullptr : readdir(descriptors)) {
        char target[64];
        const std::string link = folder + "/" + item->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        found = length > 7 && std::strncmp(target, "socket:", 7) == 0;
    }
    closedir(descriptors);
    return found;
}

// Waits until the program pid listens on its port (false) or has ended;
// true, with the program collected and pid set to -1, when it ended because
// the port was taken (another process took it between its choice and the
// program's listening). Any other end is left for the caller to collect.
inline bool endedForTakenPort(pid_t& pid, uint16_t port)
{
    const auto start = Clock::now();
    while (pid > 0 && msSince(start) < PatienceMs) {
        if (holdsASocket(pid) && OsiProcessListensOn(pid, htonl(INADDR_LOOPBACK), port))
            return false;
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
            if (ended.si_code != CLD_EXITED || ended.si_status != OsiServiceCannotListenStatus)
                return false;
            waitpid(pid, nullptr, 0);
            pid = -1;
            return true;
        }
        msSleep(2);
    }
    return false;
}

// A staged service program started with "127.0.0.1" and a free port (or with
// the given arguments), killed and collected when the object goes if it has
// not ended by then.
class Program {
public:
    explicit Program(const std::string& path) : Program(path, true) {}
    Program(const std::string& path, bool withAddress)
    {
        // Another process (another suite's program) may take the port between
        // its choice and the program's listening; the program then ends with
        // its status and is started again on another port.
        for (int start = 0; start < 20; ++start) {
            spawn(path, withAddress);
            if (!withAddress || !endedForTakenPort())
                return;
        }
    }
    ~Program() { kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid > 0; }

    // A raw connection to the program, retried while it starts; -1 when none.
    // It returns once the program has accepted the connection and sent its
    // first heartbeat request: a program checks that its client is the
    // process that started it, which it cannot once the client has closed.
    int connectRaw() const
    {
        const sockaddr_in address = loopback(port);
        for (int waited = 0; waited < PatienceMs; waited += 20) {
            const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                waitUntilAccepted(raw);
                return raw;
            }
            ::close(raw);
            msSleep(20);
        }
        return -1;
    }

    // The exit code once the program has ended by itself within the time-out
    // (collected); -1 when it is still running, -2 when it died by a signal.
    int exitStatus(int timeoutMs = PatienceMs)
    {
        if (pid <= 0)
            return -1;
        int status = 0;
        const auto start = Clock::now();
        do {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            msSleep(5);
        } while (msSince(start) < timeoutMs);
        return -1;
    }

    // Kills the program and collects it.
    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    pid_t pid = -1;
    uint16_t port = 65535;

private:
    // The program's first heartbeat request, left unread, shows that it
    // accepted the connection as its client's.
    static void waitUntilAccepted(int raw)
    {
        pollfd entry{raw, POLLIN, 0};
        ::poll(&entry, 1, PatienceMs);
    }

    void spawn(const std::string& path, bool withAddress)
    {
        port = OsiService::findPort("127.0.0.1");
        const std::string portText = std::to_string(port);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        if (withAddress) {
            argv.push_back(const_cast<char*>("127.0.0.1"));
            argv.push_back(const_cast<char*>(portText.c_str()));
        }
        argv.push_back(nullptr);
        if (port == 65535 || posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }

    bool endedForTakenPort() { return qmservice::endedForTakenPort(pid, port); }
};

// The names a service's answer gives in double quotes, in order.
inline std::vector<std::string> quotedNames(const std::string& message)
{
    std::vector<std::string> names;
    for (size_t open = message.find('"'); open != std::string::npos;) {
        const size_t close = message.find('"', open + 1);
        if (close == std::string::npos)
            break;
        names.push_back(message.substr(open + 1, close - open - 1));
        open = message.find('"', close + 1);
    }
    return names;
}

// A folder under parent whose path is at least length characters long, made
// of several names (none is longer than a file system allows); empty when it
// cannot be made.
inline std::string longFolder(const std::string& parent, size_t length)
{
    std::string folder = parent;
    for (char letter = 'a'; folder.size() < length; ++letter) {
        folder += '/';
        folder.append(std::min<size_t>(120, std::max<size_t>(length - folder.size(), 1)), letter);
        if (::mkdir(folder.c_str(), 0700) != 0)
            return std::string();
    }
    return folder;
}

// Whether a name a fitted answer shows stands for path: path itself, or its
// beginning and its end around the ellipsis of a path shortened in its
// middle.
inline bool showsPath(const std::string& shown, const std::string& path)
{
    static const std::string ellipsis = "\xe2\x80\xa6";
    const size_t cut = shown.find(ellipsis);
    if (cut == std::string::npos)
        return shown == path;
    const std::string head = shown.substr(0, cut);
    const std::string tail = shown.substr(cut + ellipsis.size());
    return head.size() + tail.size() < path.size() && path.compare(0, head.size(), head) == 0
           && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace qmservice
