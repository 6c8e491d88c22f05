// How the session engine's tests watch the programs they start: the one
// program a test stops (or that stalls) is given a short heartbeat, so that
// the engine finds it in moments; the others keep the long period of a real
// session, so that a busy machine (other suites, builds) cannot get an idle
// one taken for stopped.
#pragma once

#include <cstdint>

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

} // namespace qmsupervised
