// Starts the service programs that replace ended ones on a thread of its
// own, so that the thread that asked (the window's, through the engine's
// poll) never waits for a program to be executed and to accept its
// connection: it asks for a start and, at a later poll, takes the client
// made, connected or not, and puts it in place.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "coheld.h"
#include "cosync.h"
#include "qmsservices.h"
#include "qmsservicesupervisor.h"

class QMsClientStarter {
public:
    // Makes a client, which starts its program and connects to it; runs on
    // the starter's thread. The client's open is to give up, its program
    // killed, as soon as cancelled holds: the starter is being destroyed.
    using Make = std::function<QMsServiceClient*(const std::atomic<bool>& cancelled)>;

    QMsClientStarter() = default;
    QMsClientStarter(const QMsClientStarter&) = delete;
    QMsClientStarter& operator=(const QMsClientStarter&) = delete;
    // Cancels the start under way and waits for it to give up (its program
    // killed and collected); the starts still queued are dropped and the
    // clients made and never taken are closed and deleted.
    ~QMsClientStarter();

    // Queues make for the slot. False, with nothing queued, while a start
    // for the slot is already asked for and not taken, and when the
    // starter's thread could not be started (the system has no thread to
    // give; threadRefused() then holds).
    bool start(QMsServiceSupervisor::Slot slot, Make make);
    // The last start was refused because no thread could be started for it.
    bool threadRefused() const { return threadRefused_; }
    // A start for the slot was asked for and its client is not yet taken.
    bool starting(QMsServiceSupervisor::Slot slot) const;
    // The client made for the slot, now the caller's; null while its start
    // is still under way or none was asked for. Never waits for a start.
    QMsServiceClient* take(QMsServiceSupervisor::Slot slot);

private:
    struct Start {
        QMsServiceSupervisor::Slot slot;
        Make make;
    };
    static unsigned threadCallback(void* self, unsigned threadId);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<Start> queued_;
    std::array<bool, QMsServiceSupervisor::SlotCount> asked_{};
    std::array<QMsServiceClient*, QMsServiceSupervisor::SlotCount> made_{};
    bool stopping_ = false;
    bool threadRefused_ = false;
    std::atomic<bool> cancelled_{false};
    OsiHeld<OsdThread> thread_;
};
