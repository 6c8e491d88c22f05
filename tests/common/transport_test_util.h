// Raw-socket helpers for the transport tests: they build and parse packets
// byte by byte, so the tests see exactly what travels on the wire.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cotransport.h"

using Bytes = std::vector<uint8_t>;

struct RawRecord {
    int32_t id;
    Bytes payload;
};

struct RawPacket {
    OsiIPCommsPacketHeader header{};
    std::vector<RawRecord> records;
};

inline Bytes intBytes(int32_t value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline void appendWords(Bytes& bytes, std::initializer_list<uint32_t> words)
{
    const size_t at = bytes.size();
    bytes.resize(at + words.size() * sizeof(uint32_t));
    std::memcpy(bytes.data() + at, words.begin(), words.size() * sizeof(uint32_t));
}

// A packet header with the given counts (marker 1, reserved 0).
inline Bytes headerBytes(uint32_t byteCount, uint32_t recordCount)
{
    Bytes bytes;
    appendWords(bytes, {1, byteCount, recordCount, 0});
    return bytes;
}

// Bytes that differ from position to position and from seed to seed.
inline Bytes patternBytes(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// A well-formed packet holding the records.
inline Bytes packetBytes(const std::vector<RawRecord>& records)
{
    uint32_t body = 0;
    for (const RawRecord& record : records)
        body += static_cast<uint32_t>(sizeof(OsiIPCommsRecordHeader) + record.payload.size());
    Bytes bytes;
    appendWords(bytes, {1, body, static_cast<uint32_t>(records.size()), 0});
    for (const RawRecord& record : records) {
        appendWords(bytes, {static_cast<uint32_t>(record.payload.size()), static_cast<uint32_t>(record.id)});
        bytes.insert(bytes.end(), record.payload.begin(), record.payload.end());
    }
    return bytes;
}

inline bool writeAll(int socket, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly count bytes, waiting at most timeoutMs for each piece.
inline bool readExactly(int socket, uint8_t* into, size_t count, int timeoutMs = 3000)
{
    size_t done = 0;
    while (done < count) {
        pollfd ready{socket, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return false;
        ssize_t n = ::recv(socket, into + done, count - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads and parses one packet; false on time-out, end of stream or a packet
// whose records do not fill its body exactly.
inline bool readPacket(int socket, RawPacket& packet, int timeoutMs = 3000)
{
    packet = RawPacket{};
    if (!readExactly(socket, reinterpret_cast<uint8_t*>(&packet.header), sizeof packet.header, timeoutMs))
        return false;
    Bytes body(packet.header.byteCount);
    if (!readExactly(socket, body.data(), body.size(), timeoutMs))
        return false;
    size_t offset = 0;
    for (uint32_t i = 0; i < packet.header.recordCount; ++i) {
        OsiIPCommsRecordHeader record;
        if (body.size() - offset < sizeof record)
            return false;
        std::memcpy(&record, body.data() + offset, sizeof record);
        offset += sizeof record;
        if (record.size > body.size() - offset)
            return false;
        packet.records.push_back({record.id, Bytes(body.begin() + static_cast<long>(offset),
                                                   body.begin() + static_cast<long>(offset + record.size))});
        offset += record.size;
    }
    return offset == body.size();
}

// True when nothing is waiting to be read on the socket.
inline bool nothingToRead(int socket)
{
    uint8_t byte;
    ssize_t n = ::recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
