// Record ids of the echo service that the transport tests and benchmark
// start as a child process. Every other id is echoed back as it came.
#pragma once

#include <cstdint>

// Answered with the service's argv[0] as text (no terminator), same id.
constexpr int32_t kEchoProgramNameId = 900;
// Payload {count, size} (int32 each): answered with count records of id
// kEchoBurstRecordId and size bytes (byte j of record i is i + j), all in one
// bracket, so they travel in one packet.
constexpr int32_t kEchoBurstId = 901;
constexpr int32_t kEchoBurstRecordId = 902;
// Swallowed and counted.
constexpr int32_t kEchoSinkId = 903;
// Answered, same id, with the int32 number of sink records so far.
constexpr int32_t kEchoSinkCountId = 904;
// Ends the process at once, without closing the connection.
constexpr int32_t kEchoExitId = 905;
// Ends the service loop: the service closes its end as it does at shut-down.
constexpr int32_t kEchoCloseId = 906;
// Answered, same id, with the service's process id and its parent's (int32 each).
constexpr int32_t kEchoProcessId = 907;

// Environment of the echo service (its command line is the client's):
// heartbeat interval in ms, and busy polling instead of 1 ms idle sleeps.
constexpr const char* kEchoHeartbeatVariable = "QM_ECHO_HEARTBEAT_MS";
// How long the service waits for its client to connect, ms.
constexpr const char* kEchoAcceptWaitVariable = "QM_ECHO_ACCEPT_WAIT_MS";
constexpr const char* kEchoSpinVariable = "QM_ECHO_SPIN";
// A file whose number, while it holds one, is the heartbeat's clock in ms.
constexpr const char* kEchoClockVariable = "QM_ECHO_CLOCK_FILE";
