// The two ends of a service connection over the loopback transport: the
// client starts a service program and connects to it, the service program
// listens for that one client. Diagnostics go to standard output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include <sys/types.h>

#include "coheld.h"
#include "corefcount.h"
#include "cosync.h"
#include "cotransport.h"

// Exit status of a service program that could not listen on the port it was
// given (another process holds it): its client starts it again on another.
constexpr int OsiServiceCannotListenStatus = 75;
// Exit status of a service program whose client never came: the process
// that started it ended, or the wait for its connection ran out.
constexpr int OsiServiceNoClientStatus = 76;

// A record handed to a service client's notification callbacks.
struct OsiServiceNotification {
    int32_t id;
    int32_t size;  // payload bytes
    void* payload; // in the transport's receive buffer, valid only during the callback
};

// Client end, owned by the graphical program: finds a free loopback port,
// starts the service program with "127.0.0.1" and the port on its command
// line, connects, hands arriving records to its notification chain and closes
// with the close handshake. It connects only to the program it started: the
// port's listening socket and then the accepted end of the connection must be
// among that program's descriptors, so another session's program (or another
// user's) that holds the port is never reached. Started programs are waited
// for, so none is left behind as a zombie. One client is used on one thread;
// clients on several threads may open at the same time.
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
    // the client is already connected, the program cannot be executed
    // (startError() then says why), no connection was made within the time
    // of the connection attempts (openTimedOut() then holds) or the open was
    // cancelled; the program is then killed and collected, so none is left
    // running. A program that ends with OsiServiceCannotListenStatus is
    // started again on the next free port; when findPort finds none, the
    // program is given port 0, listens where the system chooses, and the
    // client connects to the port its listening socket holds.
    bool open(const char* path, bool blocking);
    // The first port from the process-wide counter (starting at 27015) that a
    // test socket can bind on address; each try advances the counter (safe
    // from several threads). 65535 when the address is null, no socket can
    // be made or 100 tries fail. Another process may take the port before
    // the program listens on it; open then finds out and tries again.
    static uint16_t findPort(const char* address);
    // Connects the transport's socket to peer: up to tries attempts, each
    // after a sleep of delay ms and given up after 10 s (a listener whose
    // backlog is full never completes it). False when already connected.
    bool connectService(const sockaddr_in& peer, int32_t delayMs, int32_t tries);
    // The close handshake: sends the close record and waits up to timeout ms,
    // polling every 100 ms, for the service's own; then closes the socket
    // and collects the program, killing it when it has not ended 2 s later.
    // True when the service's close record came.
    bool close(int32_t timeoutMs);
    // Hands every application record of the next packet that has arrived to
    // the notification chain as an OsiServiceNotification. A call made from
    // inside a callback returns at once.
    void processNotifications();
    // Whether a processNotifications call is in progress.
    bool processing() const { return notificationDepth_ > 0; }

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
    // Ends the connection without the close handshake and kills and collects
    // the program: for a program that no longer answers (stopped or caught
    // in a loop), which a close would wait for in vain.
    void endProgram();
    // As endProgram, but the killed program is left to the caller to
    // collect (an OsiProgramCollector): the system may take seconds to tear
    // down a stopped or large program, which this thread must not wait for.
    // Answers the killed program's process id; -1 when none was running (one
    // that ended is collected here, and lastCollectedPid() names it).
    pid_t killProgram();
    // The errno of the last start that could not execute or fork the
    // program; 0 when the last open got its program running.
    int startError() const { return startError_; }
    // Process id of the running program, -1 when none is running.
    pid_t servicePid() const { return child_; }
    // Wait status (as waitpid gives it) of the last program collected, -1
    // while none has been collected or it was collected without a status.
    int lastExitStatus() const { return lastExitStatus_; }
    // Process id of the last program collected, -1 while none has been: its
    // files are those of a process that has ended.
    pid_t lastCollectedPid() const { return lastCollected_; }

    // Head of the chain to which the owner links its callbacks.
    const OsiServiceNotificationCallbackInstance* notificationChain() const { return &notifications_; }

    // Connection attempts of open: a sleep of delay ms before each, and their
    // number; 100 ms and 300 unless set. Their product (30 s) is the time
    // each start of the program is given, from its start to its accepted
    // connection: a program that has not taken the connection by then
    // (stopped between its listen and its accept, caught in a loop) is killed
    // and the open fails. One started again because its port was taken has
    // the whole time from its own start.
    void setConnectAttempts(int32_t delayMs, int32_t tries)
    {
        connectDelayMs_ = delayMs;
        connectTries_ = tries;
    }
    // Lets another thread stop an open under way: open looks at *flag
    // between steps of at most a few tens of ms and, once it holds, gives
    // up, killing and collecting the program it started. Null for none.
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    // The last open failed because its program did not take the connection
    // in the time of the connection attempts.
    bool openTimedOut() const { return openTimedOut_; }

private:
    enum class ChildConnection { Connected, PortTaken, TimedOut, Failed };
    enum class ConnectResult { Connected, Failed, NoSocket };

    // Forks and executes path with the loopback address and port; false
    // (startError_ set, nothing left running) when fork or exec fails.
    bool startProgram(const char* path, const char* programName, const char* portText);
    // Connects to the started program once it listens on peer's port, with
    // a sleep of the attempts' delay between tries, until deadlineMs (on
    // clockMs). PortTaken when the program ended because
    // another process holds the port; TimedOut when the deadline came
    // first. A peer port of 0 is replaced by the port the program listens on.
    ChildConnection connectToChild(sockaddr_in& peer, int64_t deadlineMs);
    // Connects a new socket of the transport to peer without ever blocking
    // past deadlineMs or a cancel; the socket is left blocking.
    ConnectResult connectBefore(const sockaddr_in& peer, int64_t deadlineMs);
    // Whether the accepted end of the connection just made is the started
    // program's; waits for the program to accept until deadlineMs at most.
    bool peerIsChild(const sockaddr_in& peer, int64_t deadlineMs) const;
    // The open's cancel flag holds.
    bool cancelled() const;
    // Kills the started program, if it still runs, and collects it.
    void killChild();
    // Waits up to the given ms for the started program to end and collects it.
    void reapChild(int32_t waitMs);

    OsiServiceNotificationCallbackInstance notifications_;
    int32_t notificationDepth_ = 0;
    int32_t connectDelayMs_ = 100;
    int32_t connectTries_ = 300;
    pid_t child_ = -1;
    pid_t lastCollected_ = -1;
    int lastExitStatus_ = -1;
    int startError_ = 0;
    bool openTimedOut_ = false;
    const std::atomic<bool>* cancel_ = nullptr;
};

// Collects killed programs on a thread of its own, so that the thread that
// killed them goes on at once: each program handed over is waited for
// (waitpid) in turn, and then its `then` runs on the collector's thread,
// for work that must wait until the program is gone (removing the files it
// left being written). The thread starts with the first program and sleeps
// while none waits; the destructor waits for every program handed over.
// Where the system has no thread to give, a program is collected on the
// thread that hands it over.
class OsiProgramCollector {
public:
    OsiProgramCollector() = default;
    OsiProgramCollector(const OsiProgramCollector&) = delete;
    OsiProgramCollector& operator=(const OsiProgramCollector&) = delete;
    ~OsiProgramCollector();

    // Hands over a child of this process that was killed; then may be empty.
    // False when the collector's thread could not be started: the program
    // has then been waited for, and then run, on the calling thread.
    bool collect(pid_t pid, std::function<void()> then);

private:
    struct Ended {
        pid_t pid;
        std::function<void()> then;
    };
    static unsigned threadCallback(void* self, unsigned threadId);
    void run();

    std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<Ended> ended_;
    bool stopping_ = false;
    OsiHeld<OsdThread> thread_;
};

// Service end, built by a service program from its command line: listens on
// the given address and port, accepts the client's one connection and closes
// by sending the close record. Heartbeat on. Used on the program's main thread.
class OsiServiceProvider : public OsiIPCommsBase {
public:
    // With argc at least 3, open(argv[1], argv[2], blocking); otherwise the
    // provider stays unconnected (see exitStatus).
    OsiServiceProvider(int argc, const char* const* argv, bool blocking);
    OsiServiceProvider(const char* address, const char* port, bool blocking);
    // A fresh unconnected provider.
    OsiServiceProvider(const OsiServiceProvider& other);
    OsiServiceProvider& operator=(const OsiServiceProvider&) = delete;
    // close().
    ~OsiServiceProvider() override;

    // Listens on address and port (decimal text) and accepts the connection
    // of the process that started this program, the parent: a connection
    // whose client socket the parent does not hold (or another user owns) is
    // refused and the wait goes on. The wait ends unconnected after the
    // accept wait (setAcceptWait) or as soon as the parent has ended. False
    // when already connected, a text is null, the socket cannot be made,
    // bound or put to listen, or no connection of the parent came.
    bool open(const char* address, const char* port, bool blocking);
    // How long open waits for the parent's connection, ms: 60000 unless set,
    // twice what a client tries for.
    void setAcceptWait(int32_t milliseconds) { acceptWaitMs_ = milliseconds; }
    // The status the program exits with when open failed:
    // OsiServiceCannotListenStatus when it could not listen,
    // OsiServiceNoClientStatus when no connection of its parent came; 0 when
    // open succeeded or was never tried.
    int exitStatus() const { return exitStatus_; }
    // Sends the close record and shuts the connection; waits for nothing.
    void close();

private:
    // A listening socket on address and port, or -1 (the diagnostic printed).
    static int listenOn(const char* address, uint16_t port);
    // The connection of process parent from listener, or -1 once the wait
    // has ended or the parent has.
    int acceptParentConnection(int listener, pid_t parent, sockaddr_in& peer) const;

    int32_t acceptWaitMs_ = 60000;
    int exitStatus_ = 0;
};
