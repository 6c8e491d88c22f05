// Request latency of a service program driven as a real process: each
// request is timed from its sending until the service announces its job.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "qmservice_fixture.h"
#include "qmsprotocol.h"

namespace qmservicebench {

// Times send() up to the new-job notice of the job it answers; settle(job)
// then clears that job, untimed, so that every request meets the service
// in the same state.
template <class Send, class Settle>
void timeRequests(benchmark::State& state, qmservice::Client& client, Send send, Settle settle)
{
    for (auto _ : state) {
        const auto sent = qmservice::Clock::now();
        const int32_t job = send();
        if (!client.waitTight(QmsJobNewJob, job)) {
            state.SkipWithError("no answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(qmservice::Clock::now() - sent).count());
        settle(job);
    }
}

// Whether the job's end or failure has arrived.
inline bool jobFinished(const qmservice::Client& client, int32_t job)
{
    for (const qmservice::Record& record : client.recordsOf(job))
        if (record.id == QmsJobEnd || record.id == QmsJobFailed)
            return true;
    return false;
}

} // namespace qmservicebench
