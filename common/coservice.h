// The two ends of a service connection over the loopback transport: the
// client starts a service program and connects to it, the service program
// listens for that one client. Diagnostics go to standard output.
#pragma once

#include <cstdint>

#include <sys/types.h>

#include "corefcount.h"
#include "cotransport.h"

// A record handed to a service client's notification callbacks.
struct OsiServiceNotification {
    int32_t id;
    int32_t size;  // payload bytes
    void* payload; // in the transport's receive buffer, valid only during the callback
};

// Client end, owned by the graphical program: finds a free loopback port,
// starts the service program with "127.0.0.1" and the port on its command
// line, connects, hands arriving records to its notification chain and closes
// with the close handshake. Started programs are waited for, so none is left
// behind as a zombie. Used on one thread.
class OsiService : public OsiIPCommsBase {
public:
    OsiService();
    // An unconnected client that then opens path; see isConnected().
    OsiService(const char* path, bool blocking);
    // A fresh unconnected client with an empty notification chain.
    OsiService(const OsiService& other);
    OsiService& operator=(const OsiService&) = delete;
    // close(5000).
    ~OsiService() override;

    // Starts the program at path and connects to it; false when path is null,
    // the client is already connected, no port is free or no connection was
    // made (the program is then killed).
    bool open(const char* path, bool blocking);
    // The first port from the process-wide counter (starting at 27015) that a
    // test socket can bind on address; each try advances the counter. 65535
    // when the address is null, no socket can be made or 100 tries fail.
    static uint16_t findPort(const char* address);
    // Connects the transport's socket to peer: up to tries attempts, each
    // after a sleep of delay ms. False when already connected.
    bool connectService(const sockaddr_in& peer, int32_t delayMs, int32_t tries);
    // The close handshake: sends the close record and waits up to timeout ms,
    // polling every 100 ms, for the service's own; then closes the socket.
    // True when the service's close record came.
    bool close(int32_t timeoutMs);
    // Hands every application record of the next packet that has arrived to
    // the notification chain as an OsiServiceNotification. A call made from
    // inside a callback returns at once.
    void processNotifications();

    // Whether this client has no program serving it: none was started, its
    // connection was closed by the program or dropped, or the program has
    // ended. An ended program is collected here at once (waitpid with
    // WNOHANG), so no zombie stays behind. Never waits; the connection is
    // left for close() to finish. A connection is seen closed only after a
    // receive, so the owner drains (processNotifications) before it asks.
    bool serviceHasEnded();
    // Collects the started program when it has ended, without waiting. True
    // when no started program is left running: none was started, or it has
    // ended and is collected (its wait status is then lastExitStatus()).
    bool reapEndedService();
    // Process id of the running program, -1 when none is running.
    pid_t servicePid() const { return child_; }
    // Wait status (as waitpid gives it) of the last program collected, -1
    // while none has been collected or it was collected without a status.
    int lastExitStatus() const { return lastExitStatus_; }

    // Head of the chain to which the owner links its callbacks.
    const OsiServiceNotificationCallbackInstance* notificationChain() const { return &notifications_; }

    // Connection attempts of open: a sleep of delay ms before each, and their
    // number; 100 ms and 300 (about 30 s for the program to listen) unless set.
    void setConnectAttempts(int32_t delayMs, int32_t tries)
    {
        connectDelayMs_ = delayMs;
        connectTries_ = tries;
    }

private:
    // Waits up to the given ms for the started program to end and collects it.
    void reapChild(int32_t waitMs);

    OsiServiceNotificationCallbackInstance notifications_;
    int32_t notificationDepth_ = 0;
    int32_t connectDelayMs_ = 100;
    int32_t connectTries_ = 300;
    pid_t child_ = -1;
    int lastExitStatus_ = -1;
};

// Service end, built by a service program from its command line: listens on
// the given address and port, accepts the client's one connection and closes
// by sending the close record. Heartbeat on. Used on the program's main thread.
class OsiServiceProvider : public OsiIPCommsBase {
public:
    // With argc at least 3, open(argv[1], argv[2], blocking); otherwise the
    // provider stays unconnected.
    OsiServiceProvider(int argc, const char* const* argv, bool blocking);
    OsiServiceProvider(const char* address, const char* port, bool blocking);
    // A fresh unconnected provider.
    OsiServiceProvider(const OsiServiceProvider& other);
    OsiServiceProvider& operator=(const OsiServiceProvider&) = delete;
    // close().
    ~OsiServiceProvider() override;

    // Listens on address and port (decimal text) and waits, without limit,
    // until the client connects. False when already connected, a text is
    // null, or the socket cannot be made, bound or put to listen.
    bool open(const char* address, const char* port, bool blocking);
    // Sends the close record and shuts the connection; waits for nothing.
    void close();
};
