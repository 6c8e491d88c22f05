// How the session engine's tests watch the programs they start: the one
// program a test stops (or that stalls) is given a short heartbeat, so that
// the engine finds it in moments; the others keep the long period of a real
// session, so that a busy machine (other suites, builds) cannot get an idle
// one taken for stopped.
#pragma once

#include <cstdint>

#include "qmsquimerapp.h"
#include "qmsservicesupervisor.h"
#include "qmtestbuild.h"

namespace qmsupervised {

// Short, so that a stopped program is found in moments, yet long enough that
// a live one answers in time, ms. A sanitized build runs its programs many
// times slower, the more so beside other work, and gets a period to match.
inline constexpr int32_t ShortHeartbeatMs = qmtest::SanitizedBuild ? 10000 : 1000;

// The engine's times with the given heartbeat for the program of slot alone
// (and every program started in its place); the other programs keep the
// long period.
inline void watchClosely(QMsQuimerApp& engine, QMsServiceSupervisor::Slot slot,
                         int32_t startWaitMs = QMsServiceSupervisor::DefaultStartWaitMs,
                         int32_t heartbeatMs = ShortHeartbeatMs)
{
    engine.setServiceTimes(QMsServiceSupervisor::DefaultHeartbeatMs, QMsServiceSupervisor::DefaultRetryPauseMs,
                           startWaitMs);
    engine.setServiceHeartbeat(slot, heartbeatMs);
}

} // namespace qmsupervised
