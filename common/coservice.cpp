#include "coservice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "costring.h"
#include "cosync.h"

namespace {

const char kLoopbackAddress[] = "127.0.0.1";
constexpr uint16_t kNoPort = 65535;
constexpr int kPortTries = 100;
constexpr int32_t kCloseStepMs = 100;
constexpr unsigned int kAcceptRetryMs = 100;
// A service leaves its loop within one turn of seeing its connection closed.
constexpr int32_t kChildExitWaitMs = 2000;
constexpr int32_t kChildPollMs = 10;

// Process-wide: every OsiService takes its ports from here, and every bind
// test advances it, so two services started in a row never race for a port.
uint16_t nextPort = 27015;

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
    int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe < 0)
        return kNoPort;
    allowTimeWaitReuse(probe);
    uint16_t found = kNoPort;
    for (int i = 0; i < kPortTries; ++i) {
        const uint16_t candidate = nextPort++;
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
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ < 0) {
            printf("Error at socket(): %d\n", errno);
            socket_ = -1;
            return false;
        }
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
            return true;
        closeSocket(socket_);
        socket_ = -1;
    }
    return false;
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

    const uint16_t port = findPort(kLoopbackAddress);
    if (port == kNoPort) {
        printf("Failed to open service %s.\n", path);
        return false;
    }
    const sockaddr_in peer = ipv4Address(kLoopbackAddress, port);
    string_ext<char> portText;
    portText.sprintf("%u", static_cast<unsigned int>(port));
    printf("Connecting to %s Address: %s port: %s.\n", path, kLoopbackAddress, portText.c_str());
    // Nothing buffered may be written twice, once by each process.
    fflush(stdout);

    pid_t child = fork();
    if (child < 0) {
        printf("Failed to open service %s.\n", path);
        return false;
    }
    if (child == 0) {
        execl(path, programName.c_str(), kLoopbackAddress, portText.c_str(), static_cast<char*>(nullptr));
        // _exit: the parent's atexit handlers and stdio buffers are not ours.
        _exit(-1);
    }
    child_ = child;

    if (connectService(peer, connectDelayMs_, connectTries_)) {
        printf("%s Connected.\n", path);
        if (attachSocket(socket_, peer, blocking))
            return true;
        closeSocket(socket_);
        socket_ = -1;
    }
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    printf("%s Failed to connect.\n", path);
    return false;
}

bool OsiService::close(int32_t timeoutMs)
{
    bool answered = false;
    if (isConnected()) {
        // The close record goes out whole; the steps then poll, so that no
        // step waits for data beyond its own 100 ms.
        setBlocking(true);
        const int32_t one = 1;
        send(OsiIPCommsCloseId, sizeof one, &one);
        setBlocking(false);

        int32_t lastId = 0;
        for (int32_t elapsed = 0;;) {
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
            msSleep(kCloseStepMs);
            elapsed += kCloseStepMs;
            if (elapsed > timeoutMs)
                break;
        }
        detachSocket();
        notificationDepth_ = 0;
    }
    reapChild(kChildExitWaitMs);
    return answered;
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
            child_ = -1;
            return;
        }
        if (waited >= waitMs)
            return;
        msSleep(kChildPollMs);
    }
}

// ----- service end -----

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
    int listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener < 0) {
        printf("Error at socket(): %d\n", errno);
        return false;
    }
    const uint16_t portNumber = static_cast<uint16_t>(atoi(port));
    const sockaddr_in local = ipv4Address(address, portNumber);
    allowTimeWaitReuse(listener);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        printf("bind() failed.\n");
        printf("Error at socket(): %d\n", errno);
        closeSocket(listener);
        return false;
    }
    if (listen(listener, 1) != 0) {
        printf("Error listening on socket.\n");
        closeSocket(listener);
        return false;
    }
    string_ext<char> portText;
    portText.sprintf("%u", static_cast<unsigned int>(portNumber));
    printf("Waiting for provider to connect to Address: %s port: %s.\n", address, portText.c_str());
    fflush(stdout);

    sockaddr_in peer{};
    int accepted = -1;
    while (accepted < 0) {
        msSleep(kAcceptRetryMs);
        socklen_t length = sizeof peer;
        accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    }
    // One client per service program: nobody else may connect later.
    ::close(listener);

    printf("Provider Connected to Address: %s port: %s.\n", address, portText.c_str());
    fflush(stdout);
    if (!attachSocket(accepted, peer, blocking)) {
        closeSocket(accepted);
        return false;
    }
    return true;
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
