#include "coservice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "costring.h"
#include "cosync.h"
#include "childdescriptors.h"
#include "socketowner.h"

namespace {

const char kLoopbackAddress[] = "127.0.0.1";
constexpr uint16_t kNoPort = 65535;
// The port handed to a program that is to listen where the system chooses.
constexpr uint16_t kSystemChosenPort = 0;
constexpr int kPortTries = 100;
// Starts of a program on a new port after it found its port taken.
constexpr int kProgramStarts = 20;
constexpr int32_t kCloseStepMs = 100;
// The provider looks at its parent and its wait between these polls.
constexpr int kAcceptPollMs = 100;
// How long a client waits for its program to accept a connection made to the
// program's own listening socket; the program accepts as it polls.
constexpr int32_t kAcceptCheckMs = 10000;
constexpr int32_t kAcceptCheckStepMs = 2;
// A connection attempt of connectService is given up after this long: a
// listener whose backlog is full (its program stopped) never completes it.
constexpr int64_t kConnectAttemptMs = 10000;
// The longest step between two looks at an open's cancel flag.
constexpr int kCancelStepMs = 20;
// A service leaves its loop within one turn of seeing its connection closed.
constexpr int32_t kChildExitWaitMs = 2000;
constexpr int32_t kChildPollMs = 10;

// Process-wide: every OsiService takes its ports from here, and every bind
// test advances it, so two services started in a row, or on two threads at
// once, never race for a port.
std::atomic<uint16_t> nextPort{27015};

// Monotonic ms, for the bounded waits.
int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Every socket is closed on exec: a program started by one client must not
// hold another client's connection, which would then never be seen to end.
int tcpSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

sockaddr_in ipv4Address(const char* address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = inet_addr(address);
    return result;
}

void closeSocket(int socket)
{
    shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

} // namespace

// ----- client end -----

OsiService::OsiService() : OsiIPCommsBase(false)
{
}

OsiService::OsiService(const char* path, bool blocking) : OsiIPCommsBase(false)
{
    open(path, blocking);
}

OsiService::OsiService(const OsiService&) : OsiIPCommsBase(false)
{
}

OsiService::~OsiService()
{
    close(5000);
}

namespace {

// Each closed connection leaves its port in TIME_WAIT for a minute; without
// this a program that starts many services in a minute (a session opened and
// closed again, a test suite) runs out of the ports findPort may try. A port
// another program listens on still refuses the bind.
void allowTimeWaitReuse(int socket)
{
    const int on = 1;
    (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

} // namespace

uint16_t OsiService::findPort(const char* address)
{
    if (!address)
        return kNoPort;
    int probe = tcpSocket();
    if (probe < 0)
        return kNoPort;
    allowTimeWaitReuse(probe);
    uint16_t found = kNoPort;
    for (int i = 0; i < kPortTries; ++i) {
        const uint16_t candidate = nextPort.fetch_add(1);
        // Port 0 would bind any port, and 65535 is the answer for none.
        if (candidate == 0 || candidate == kNoPort)
            continue;
        const sockaddr_in probeAddress = ipv4Address(address, candidate);
        if (bind(probe, reinterpret_cast<const sockaddr*>(&probeAddress), sizeof probeAddress) == 0) {
            found = candidate;
            break;
        }
    }
    closeSocket(probe);
    return found;
}

bool OsiService::connectService(const sockaddr_in& peer, int32_t delayMs, int32_t tries)
{
    if (tries < 1 || isConnected())
        return false;
    for (int32_t attempt = 0; attempt < tries; ++attempt) {
        msSleep(static_cast<unsigned int>(delayMs > 0 ? delayMs : 0));
        const ConnectResult result = connectBefore(peer, clockMs() + kConnectAttemptMs);
        if (result == ConnectResult::Connected)
            return true;
        if (result == ConnectResult::NoSocket)
            return false;
    }
    return false;
}

OsiService::ConnectResult OsiService::connectBefore(const sockaddr_in& peer, int64_t deadlineMs)
{
    socket_ = tcpSocket();
    if (socket_ < 0) {
        printf("Error at socket(): %d\n", errno);
        socket_ = -1;
        return ConnectResult::NoSocket;
    }
    // A program stopped between its listen and its accept leaves its
    // backlog full, and a blocking connect would then wait minutes for the
    // system to give up: the connection is made without blocking and waited
    // for in short steps, up to the deadline or a cancel.
    const int flags = fcntl(socket_, F_GETFL, 0);
    bool connected = flags >= 0 && fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0;
    if (connected && ::connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        connected = errno == EINPROGRESS;
        while (connected) {
            const int64_t left = deadlineMs - clockMs();
            if (left <= 0 || cancelled()) {
                connected = false;
                break;
            }
            pollfd writable{socket_, POLLOUT, 0};
            const int ready = poll(&writable, 1, static_cast<int>(std::min<int64_t>(left, kCancelStepMs)));
            if (ready < 0 && errno != EINTR) {
                connected = false;
            } else if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                connected = getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                break;
            }
        }
    }
    if (connected && fcntl(socket_, F_SETFL, flags) == 0)
        return ConnectResult::Connected;
    closeSocket(socket_);
    socket_ = -1;
    return ConnectResult::Failed;
}

bool OsiService::cancelled() const
{
    return cancel_ && cancel_->load(std::memory_order_acquire);
}

bool OsiService::open(const char* path, bool blocking)
{
    if (!path || isConnected())
        return false;
    notificationDepth_ = 0;
    // A program from an earlier connection that has ended since is collected
    // before its slot is reused.
    reapChild(0);

    // The program's own name is quoted when it holds a blank; the file
    // executed is always the path as given.
    string_ext<char> programName(path);
    if (std::strchr(path, ' ') && path[0] != '"')
        programName.sprintf("\"%s\"", path);

    startError_ = 0;
    openTimedOut_ = false;
    // Each start has the time of the connection attempts: a program that
    // has not taken its connection by then (stopped, caught in a loop)
    // counts as one that failed to start. A program that found its port
    // taken did nothing wrong, however long it took to find out: the one
    // started in its place on another port is given the whole time again.
    const int64_t waitMs = static_cast<int64_t>(connectDelayMs_ > 0 ? connectDelayMs_ : 0)
                           * (connectTries_ > 0 ? connectTries_ : 0);
    for (int start = 0; start < kProgramStarts && !cancelled(); ++start) {
        // With every port from the counter taken (anyone may hold them) the
        // program listens on a port the system chooses, found from its
        // descriptors once it listens.
        uint16_t port = findPort(kLoopbackAddress);
        if (port == kNoPort)
            port = kSystemChosenPort;
        sockaddr_in peer = ipv4Address(kLoopbackAddress, port);
        string_ext<char> portText;
        portText.sprintf("%u", static_cast<unsigned int>(port));
        printf("Connecting to %s Address: %s port: %s.\n", path, kLoopbackAddress, portText.c_str());
        if (!startProgram(path, programName.c_str(), portText.c_str())) {
            printf("Failed to open service %s.\n", path);
            return false;
        }
        const ChildConnection result = connectToChild(peer, clockMs() + waitMs);
        if (result == ChildConnection::Connected) {
            printf("%s Connected.\n", path);
            if (attachSocket(socket_, peer, blocking))
                return true;
            closeSocket(socket_);
            socket_ = -1;
            break;
        }
        if (result == ChildConnection::TimedOut) {
            openTimedOut_ = true;
            printf("%s did not take its connection in time.\n", path);
        }
        if (result != ChildConnection::PortTaken)
            break;
        printf("%s could not listen on port %s; trying another.\n", path, portText.c_str());
    }
    killChild();
    printf("%s Failed to connect.\n", path);
    return false;
}

bool OsiService::startProgram(const char* path, const char* programName, const char* portText)
{
    // The child reports a failed exec through a pipe that a successful exec
    // closes: the parent then knows why no program runs.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        startError_ = errno;
        return false;
    }
    // Nothing buffered may be written twice, once by each process.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        startError_ = errno;
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        // The program gets no open file of this process but its standard
        // ones: not a document, not another program's socket.
        OsiCloseOnExecFrom(STDERR_FILENO + 1);
        execl(path, programName, kLoopbackAddress, portText, static_cast<char*>(nullptr));
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        // _exit: the parent's atexit handlers and stdio buffers are not ours.
        _exit(-1);
    }
    ::close(report[1]);
    child_ = child;
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        startError_ = error;
        reapChild(kChildExitWaitMs);
        return false;
    }
    return true;
}

OsiService::ChildConnection OsiService::connectToChild(sockaddr_in& peer, int64_t deadlineMs)
{
    const bool systemChosen = peer.sin_port == htons(kSystemChosenPort);
    for (;;) {
        if (cancelled())
            return ChildConnection::Failed;
        if (clockMs() >= deadlineMs)
            return ChildConnection::TimedOut;
        msSleep(static_cast<unsigned int>(connectDelayMs_ > 0 ? connectDelayMs_ : 0));
        if (reapEndedService()) {
            const int status = lastExitStatus_;
            const bool portTaken = status != -1 && WIFEXITED(status)
                                   && WEXITSTATUS(status) == OsiServiceCannotListenStatus;
            return portTaken ? ChildConnection::PortTaken : ChildConnection::Failed;
        }
        // A port the system chooses is known once the program listens: its
        // own listening socket, not one it inherited from this process.
        if (systemChosen)
            peer.sin_port = htons(OsiProcessListeningPort(child_, peer.sin_addr.s_addr, getpid()));
        // Whoever else listens on the port is never connected to: the
        // program then cannot listen and ends, and the next turn sees it.
        if (peer.sin_port == htons(kSystemChosenPort)
            || !OsiProcessListensOn(child_, peer.sin_addr.s_addr, ntohs(peer.sin_port)))
            continue;
        const ConnectResult connected = connectBefore(peer, deadlineMs);
        if (connected == ConnectResult::NoSocket)
            return ChildConnection::Failed;
        if (connected != ConnectResult::Connected)
            continue;
        if (peerIsChild(peer, deadlineMs))
            return ChildConnection::Connected;
        closeSocket(socket_);
        socket_ = -1;
    }
}

bool OsiService::peerIsChild(const sockaddr_in& peer, int64_t deadlineMs) const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    // The accepted end lies in the table with the two ends swapped; it has
    // an inode once the program has accepted it.
    const int64_t deadline = std::min(deadlineMs, clockMs() + kAcceptCheckMs);
    while (clockMs() < deadline && !cancelled()) {
        OsiTcpSocketEntry accepted;
        if (OsiFindTcpSocket(peer.sin_addr.s_addr, ntohs(peer.sin_port), local.sin_addr.s_addr,
                             ntohs(local.sin_port), false, accepted)
            && OsiProcessHoldsSocket(child_, accepted.inode))
            return true;
        // A program that has ended is left for the caller to collect.
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(child_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
            return false;
        msSleep(kAcceptCheckStepMs);
    }
    return false;
}

void OsiService::killChild()
{
    if (child_ <= 0)
        return;
    kill(child_, SIGKILL);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    lastExitStatus_ = status;
    lastCollected_ = child_;
    child_ = -1;
}

bool OsiService::close(int32_t timeoutMs)
{
    bool answered = false;
    if (isConnected()) {
        // The close record goes out whole; the steps then poll, each
        // sleeping until the program's next bytes come, at most 100 ms, so
        // that the answer is taken as soon as it arrives.
        setBlocking(true);
        const int32_t one = 1;
        send(OsiIPCommsCloseId, sizeof one, &one);
        setBlocking(false);

        int32_t lastId = 0;
        const int64_t deadline = monotonicMs() + timeoutMs;
        for (;;) {
            int32_t size = 0;
            void* payload = nullptr;
            int32_t remaining = 1;
            while (remaining > 0 && lastId != OsiIPCommsCloseId)
                receive(lastId, size, payload, remaining);
            if (lastId == OsiIPCommsCloseId) {
                answered = true;
                break;
            }
            // A connection dropped while draining will never carry the
            // service's close record.
            if (!isConnected())
                break;
            const int64_t left = deadline - monotonicMs();
            if (left < 0)
                break;
            waitForData(static_cast<int32_t>(std::min<int64_t>(kCloseStepMs, left + 1)));
        }
        detachSocket();
        notificationDepth_ = 0;
    }
    reapChild(kChildExitWaitMs);
    // A program that has not ended by then (stopped, or caught in a loop)
    // is killed: none is left running behind its client.
    killChild();
    return answered;
}

void OsiService::endProgram()
{
    if (isConnected())
        detachSocket();
    notificationDepth_ = 0;
    killChild();
}

pid_t OsiService::killProgram()
{
    if (isConnected())
        detachSocket();
    notificationDepth_ = 0;
    reapChild(0);
    const pid_t killed = child_;
    if (killed > 0)
        kill(killed, SIGKILL);
    child_ = -1;
    return killed;
}

void OsiService::processNotifications()
{
    if (++notificationDepth_ == 1) {
        int32_t remaining = 1;
        while (remaining > 0) {
            int32_t id = 0;
            int32_t size = 0;
            void* payload = nullptr;
            if (receive(id, size, payload, remaining)) {
                OsiServiceNotification notification{id, size, payload};
                notifications_.notify(&notification);
            }
        }
    }
    // close() from inside a callback has already brought the depth to 0.
    if (notificationDepth_ > 0)
        --notificationDepth_;
}

bool OsiService::serviceHasEnded()
{
    const bool programEnded = reapEndedService();
    return programEnded || isClosed() || !isConnected();
}

bool OsiService::reapEndedService()
{
    reapChild(0);
    return child_ <= 0;
}

void OsiService::reapChild(int32_t waitMs)
{
    if (child_ <= 0)
        return;
    for (int32_t waited = 0;; waited += kChildPollMs) {
        int status = 0;
        pid_t result = waitpid(child_, &status, WNOHANG);
        if (result == child_ || (result < 0 && errno != EINTR)) {
            lastExitStatus_ = result == child_ ? status : -1;
            lastCollected_ = child_;
            child_ = -1;
            return;
        }
        if (waited >= waitMs)
            return;
        msSleep(kChildPollMs);
    }
}

// ----- collector of killed programs -----

OsiProgramCollector::~OsiProgramCollector()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    waiting_.notify_one();
    if (thread_)
        thread_->waitForThreadClosure();
}

namespace {

// Waits for a killed child of this process and collects it.
void waitForEnd(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

bool OsiProgramCollector::collect(pid_t pid, std::function<void()> then)
{
    if (pid <= 0)
        return true;
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_) {
            thread_.reset(new OsdThread(&OsiProgramCollector::threadCallback, static_cast<void*>(this), 0));
            if (!thread_->isOpen())
                thread_.reset();
        }
        handedOver = thread_ != nullptr;
        if (handedOver)
            ended_.push_back({pid, std::move(then)});
    }
    if (!handedOver) {
        // The program was killed: its end comes, and it is no zombie left
        // behind for want of a thread.
        waitForEnd(pid);
        if (then)
            then();
        return false;
    }
    waiting_.notify_one();
    return true;
}

unsigned OsiProgramCollector::threadCallback(void* self, unsigned)
{
    static_cast<OsiProgramCollector*>(self)->run();
    return 0;
}

void OsiProgramCollector::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waiting_.wait(lock, [this] { return stopping_ || !ended_.empty(); });
        // Stopping, the programs still handed over are waited for first:
        // none is left a zombie behind its owner.
        if (ended_.empty())
            return;
        Ended next = std::move(ended_.front());
        ended_.pop_front();
        lock.unlock();
        waitForEnd(next.pid);
        if (next.then)
            next.then();
        lock.lock();
    }
}

// ----- service end -----

namespace {

// The local port of a bound socket, host order; 0 when it cannot be read.
uint16_t boundPort(int socket)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

} // namespace


OsiServiceProvider::OsiServiceProvider(int argc, const char* const* argv, bool blocking)
    : OsiIPCommsBase(true)
{
    if (argc >= 3 && argv)
        open(argv[1], argv[2], blocking);
}

OsiServiceProvider::OsiServiceProvider(const char* address, const char* port, bool blocking)
    : OsiIPCommsBase(true)
{
    open(address, port, blocking);
}

OsiServiceProvider::OsiServiceProvider(const OsiServiceProvider&) : OsiIPCommsBase(true)
{
}

OsiServiceProvider::~OsiServiceProvider()
{
    close();
}

bool OsiServiceProvider::open(const char* address, const char* port, bool blocking)
{
    if (isConnected() || !address || !port)
        return false;
    // Taken before listening: a parent that ends once the port is open is
    // seen to have gone.
    const pid_t parent = getppid();
    const uint16_t portNumber = static_cast<uint16_t>(atoi(port));
    const int listener = listenOn(address, portNumber);
    if (listener < 0) {
        exitStatus_ = OsiServiceCannotListenStatus;
        return false;
    }
    string_ext<char> portText;
    portText.sprintf("%u", static_cast<unsigned int>(boundPort(listener)));
    printf("Waiting for provider to connect to Address: %s port: %s.\n", address, portText.c_str());
    fflush(stdout);

    sockaddr_in peer{};
    const int accepted = acceptParentConnection(listener, parent, peer);
    // One client per service program: nobody else may connect later.
    ::close(listener);
    if (accepted < 0) {
        printf("No client came to Address: %s port: %s.\n", address, portText.c_str());
        exitStatus_ = OsiServiceNoClientStatus;
        return false;
    }
    printf("Provider Connected to Address: %s port: %s.\n", address, portText.c_str());
    fflush(stdout);
    if (!attachSocket(accepted, peer, blocking)) {
        closeSocket(accepted);
        return false;
    }
    exitStatus_ = 0;
    return true;
}

int OsiServiceProvider::listenOn(const char* address, uint16_t port)
{
    int listener = tcpSocket();
    if (listener < 0) {
        printf("Error at socket(): %d\n", errno);
        return -1;
    }
    const sockaddr_in local = ipv4Address(address, port);
    allowTimeWaitReuse(listener);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        printf("bind() failed.\n");
        printf("Error at socket(): %d\n", errno);
        closeSocket(listener);
        return -1;
    }
    if (listen(listener, 1) != 0) {
        printf("Error listening on socket.\n");
        closeSocket(listener);
        return -1;
    }
    return listener;
}

namespace {

// Whether the client end of an accepted connection is a socket that process
// parent holds and that belongs to this program's user.
bool clientHeldBy(pid_t parent, int accepted)
{
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    if (getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
        || getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
        return false;
    OsiTcpSocketEntry client;
    return OsiFindTcpSocket(remote.sin_addr.s_addr, ntohs(remote.sin_port), local.sin_addr.s_addr,
                            ntohs(local.sin_port), false, client)
           && client.uid == geteuid() && OsiProcessHoldsSocket(parent, client.inode);
}

} // namespace

int OsiServiceProvider::acceptParentConnection(int listener, pid_t parent, sockaddr_in& peer) const
{
    const int64_t deadline = monotonicMs() + acceptWaitMs_;
    while (monotonicMs() < deadline) {
        // An orphan has nobody left to serve.
        if (getppid() != parent)
            return -1;
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, kAcceptPollMs) < 1)
            continue;
        socklen_t length = sizeof peer;
        const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted < 0)
            continue;
        if (clientHeldBy(parent, accepted))
            return accepted;
        printf("Refused a connection that does not come from the starting process.\n");
        fflush(stdout);
        closeSocket(accepted);
    }
    return -1;
}

void OsiServiceProvider::close()
{
    if (!isConnected())
        return;
    setBlocking(true);
    const int32_t one = 1;
    send(OsiIPCommsCloseId, sizeof one, &one);
    detachSocket();
}
