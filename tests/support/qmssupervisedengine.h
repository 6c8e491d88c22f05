// How the session engine's tests watch the programs they start: the one
// program a test stops (or that stalls) is given a short heartbeat, so that
// the engine finds it in moments; the others keep the long period of a real
// session, so that a busy machine (other suites, builds) cannot get an idle
// one taken for stopped.
#pragma once

#include <chrono>
#include <cstdint>

#include <sys/types.h>

#include "cosync.h"
#include "qmsquimerapp.h"
#include "qmsservices.h"
#include "qmsservicesupervisor.h"
#include "qmtestbuild.h"

namespace qmsupervised {

// Short, so that a stopped program is found in moments, yet long enough that
// a live one answers in time, ms. A sanitized build runs its programs many
// times slower, the more so beside other work, and gets a period to match.
inline constexpr int32_t ShortHeartbeatMs = qmtest::SanitizedBuild ? 10000 : 1000;

// The client that serves a slot of the engine.
inline QMsServiceClient* clientIn(QMsQuimerApp& engine, QMsServiceSupervisor::Slot slot)
{
    switch (slot) {
    case QMsServiceSupervisor::BatchSlot:
        return engine.BatchAnalyser;
    case QMsServiceSupervisor::OpenSlot:
        return engine.OpenAnalyser;
    case QMsServiceSupervisor::PlayerSlot:
        return engine.Player;
    case QMsServiceSupervisor::RenderSlot:
        return engine.Render;
    case QMsServiceSupervisor::UtilitiesSlot:
        return engine.Utilities;
    default:
        return nullptr;
    }
}

// The engine's times with the given heartbeat for the program that serves
// slot now alone: it is the one the test stops. A program started in its
// place, like every other, keeps the long period: it is left running, and
// a busy machine cannot get it taken for stopped while it works.
inline void watchClosely(QMsQuimerApp& engine, QMsServiceSupervisor::Slot slot,
                         int32_t startWaitMs = QMsServiceSupervisor::DefaultStartWaitMs,
                         int32_t heartbeatMs = ShortHeartbeatMs)
{
    engine.setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs,
                           startWaitMs);
    if (QMsServiceClient* client = clientIn(engine, slot))
        client->watchHeartbeat(heartbeatMs);
}

// Once the program that serves slot has stalled (stalled() answers its
// process id, 0 before; poll runs the engine meanwhile), watches it closely
// from that moment with watchClosely's times. False when it never stalled
// within the patience, or another program serves the slot by then.
template <class Stalled, class Poll>
bool watchOnceStalled(QMsQuimerApp& engine, QMsServiceSupervisor::Slot slot, Stalled&& stalled, Poll&& poll,
                      int32_t startWaitMs = QMsServiceSupervisor::DefaultStartWaitMs,
                      int32_t heartbeatMs = ShortHeartbeatMs)
{
    constexpr int PatienceMs = 60000;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    while ((pid = stalled()) <= 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(PatienceMs))
            return false;
        poll();
        msSleep(2);
    }
    const QMsServiceClient* client = clientIn(engine, slot);
    if (!client || client->servicePid() != pid)
        return false;
    watchClosely(engine, slot, startWaitMs, heartbeatMs);
    return true;
}

} // namespace qmsupervised
