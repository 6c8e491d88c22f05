// Service transport between two processes over loopback: round-trip time of
// a small record, and the rate of a stream of 1 kB records. The service is
// the tests' echo program, built beside the test programs; both ends poll
// without sleeping, so the figures are the transport's own cost.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "coservice.h"
#include "../../tests/common/transport_echo_protocol.h"

namespace {

// Benchmarks live in <build>/bench, test programs in <build>/tests.
std::string echoServicePath()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    std::string path(self, static_cast<size_t>(length));
    path.erase(path.rfind('/'));
    path += "/../tests/transport_echo_service";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

struct EchoConnection {
    OsiService service;
    OsiCallbackInstance observer{&EchoConnection::count, this};
    int64_t received = 0;
    int32_t lastValue = 0;

    EchoConnection() { observer.link(service.notificationChain()); }

    static bool count(void* user, void* data)
    {
        auto* self = static_cast<EchoConnection*>(user);
        const auto* notification = static_cast<const OsiServiceNotification*>(data);
        ++self->received;
        if (notification->size >= static_cast<int32_t>(sizeof self->lastValue))
            self->lastValue = *static_cast<const int32_t*>(notification->payload);
        return false;
    }

    // Drains until `target` records have arrived in all.
    void waitFor(int64_t target)
    {
        while (received < target)
            service.processNotifications();
    }
};

std::unique_ptr<EchoConnection> startEcho(benchmark::State& state)
{
    const std::string path = echoServicePath();
    if (path.empty()) {
        state.SkipWithError("transport_echo_service is not built beside the tests");
        return nullptr;
    }
    setenv(kEchoSpinVariable, "1", 1);
    auto echo = std::make_unique<EchoConnection>();
    echo->service.setConnectAttempts(10, 500);
    if (!echo->service.open(path.c_str(), false)) {
        state.SkipWithError("the echo service did not start");
        return nullptr;
    }
    return echo;
}

void BM_RoundTripSmallRecord(benchmark::State& state)
{
    std::unique_ptr<EchoConnection> echo = startEcho(state);
    if (!echo)
        return;
    int32_t payload[4] = {1, 2, 3, 4};
    for (auto _ : state) {
        echo->service.send(1, sizeof payload, payload);
        echo->waitFor(echo->received + 1);
    }
    state.SetItemsProcessed(state.iterations());
    echo->service.close(5000);
}
BENCHMARK(BM_RoundTripSmallRecord)->UseRealTime();

// Each record is a packet of its own, as the services' notifications are;
// the service counts them and reports the count after the last.
void BM_StreamOf1kRecords(benchmark::State& state)
{
    std::unique_ptr<EchoConnection> echo = startEcho(state);
    if (!echo)
        return;
    const int32_t recordsPerBatch = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> record(1024, 0x5a);
    const int32_t one = 1;
    int64_t sent = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < recordsPerBatch; ++i)
            echo->service.send(kEchoSinkId, static_cast<int32_t>(record.size()), record.data());
        sent += recordsPerBatch;
        echo->service.send(kEchoSinkCountId, sizeof one, &one);
        echo->waitFor(echo->received + 1);
        if (echo->lastValue != sent) {
            state.SkipWithError("the service counted a different number of records");
            break;
        }
    }
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<int64_t>(record.size()));
    echo->service.close(5000);
}
BENCHMARK(BM_StreamOf1kRecords)->Arg(1000)->UseRealTime();

} // namespace
