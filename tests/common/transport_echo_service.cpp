// A service program on OsiServiceProvider that echoes records and obeys the
// commands of transport_echo_protocol.h; it runs until its connection closes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "coservice.h"
#include "cosync.h"
#include "qmclockedprovider.h"
#include "transport_echo_protocol.h"

namespace {

// Answers 0 when the payload is too short for the int32 at that index: with size 4, index 1 needs
// 8 bytes, so a one-int request reads as a zero size.
int32_t readInt(const void* payload, int32_t size, int index)
{
    int32_t value = 0;
    if (size >= static_cast<int32_t>(sizeof value) * (index + 1))
        std::memcpy(&value, static_cast<const uint8_t*>(payload) + sizeof value * index, sizeof value);
    return value;
}

void sendBurst(OsiServiceProvider& provider, int32_t count, int32_t size)
{
    // The record holds at least one byte, so a burst request with size 0 or below still sends
    // count records of one byte each.
    std::vector<uint8_t> record(static_cast<size_t>(size > 0 ? size : 1));
    provider.beginSend();
    for (int32_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < record.size(); ++j)
            record[j] = static_cast<uint8_t>(i + static_cast<int32_t>(j));
        provider.send(kEchoBurstRecordId, static_cast<int32_t>(record.size()), record.data());
    }
    provider.endSend();
}

} // namespace

int main(int argc, char** argv)
{
    // Opened once its settings are made; without an address it stays
    // unconnected and ends at once.
    QmClockedProvider provider(1, argv, false);
    if (const char* clock = getenv(kEchoClockVariable))
        provider.setClockFile(clock);
    if (const char* wait = getenv(kEchoAcceptWaitVariable))
        provider.setAcceptWait(atoi(wait));
    // Both settings above are applied before open. The heartbeat interval is applied only after
    // it.
    if (argc >= 3 && !provider.open(argv[1], argv[2], false))
        return provider.exitStatus();
    if (const char* interval = getenv(kEchoHeartbeatVariable))
        provider.setHeartbeatInterval(atoi(interval));
    const bool spin = getenv(kEchoSpinVariable) != nullptr;

    int32_t sinkCount = 0;
    while (provider.isConnected() && !provider.isClosed()) {
        bool busy = false;
        // Starts at 1 so receive is asked at least once. The inner loop goes on while receive
        // leaves it above zero, draining waiting records before any sleep.
        int32_t remaining = 1;
        while (remaining > 0) {
            int32_t id = 0;
            int32_t size = 0;
            void* payload = nullptr;
            if (!provider.receive(id, size, payload, remaining))
                continue;
            // A record arrived, so the idle sleep below is skipped for this round.
            busy = true;
            switch (id) {
            case kEchoProgramNameId:
                provider.send(id, static_cast<int32_t>(std::strlen(argv[0])), argv[0]);
                break;
            case kEchoBurstId:
                sendBurst(provider, readInt(payload, size, 0), readInt(payload, size, 1));
                break;
            case kEchoSinkId:
                ++sinkCount;
                break;
            case kEchoSinkCountId:
                provider.send(id, sizeof sinkCount, &sinkCount);
                break;
            case kEchoProcessId: {
                const int32_t ids[2] = {static_cast<int32_t>(getpid()), static_cast<int32_t>(getppid())};
                provider.send(id, sizeof ids, ids);
                break;
            }
            case kEchoExitId:
                // _exit runs no destructors, so the provider never closes the connection; the
                // client sees exit status 3.
                _exit(3);
            case kEchoCloseId:
                // After this, isClosed ends the outer loop once the waiting records are drained.
                provider.close();
                break;
            default:
                // Every id not listed above goes back unchanged, with the same size and payload.
                provider.send(id, size, payload);
                break;
            }
        }
        if (!busy)
            msSleep(spin ? 0 : 1);
    }
    return 0;
}
