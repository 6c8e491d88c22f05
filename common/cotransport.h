// Loopback service transport: numbered records framed into packets over one
// TCP connection, with the close and heartbeat records the transport handles
// itself. Common base of the client end and the service end (coservice.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and records are copied as they lie in memory");

// Header at the start of every packet; recordCount records follow it.
struct OsiIPCommsPacketHeader {
    uint32_t marker;      // always 1; the receiver does not check it
    uint32_t byteCount;   // bytes of records after the header: the sum of 8 + size
    uint32_t recordCount; // records in the packet, at least 1
    uint32_t reserved;    // always 0; not checked
};
static_assert(sizeof(OsiIPCommsPacketHeader) == 16);
static_assert(offsetof(OsiIPCommsPacketHeader, marker) == 0);
static_assert(offsetof(OsiIPCommsPacketHeader, byteCount) == 4);
static_assert(offsetof(OsiIPCommsPacketHeader, recordCount) == 8);
static_assert(offsetof(OsiIPCommsPacketHeader, reserved) == 12);

// Header of one record; its payload of `size` bytes follows at once, and the
// next record follows the payload with no alignment.
struct OsiIPCommsRecordHeader {
    uint32_t size; // payload bytes, at least 1
    int32_t id;    // record id: negative ids are the transport's own
};
static_assert(sizeof(OsiIPCommsRecordHeader) == 8);
static_assert(offsetof(OsiIPCommsRecordHeader, size) == 0);
static_assert(offsetof(OsiIPCommsRecordHeader, id) == 4);

// Reserved record ids; each carries the int32 value 1 as its 4-byte payload.
constexpr int32_t OsiIPCommsCloseId = -1;          // the sender is closing
constexpr int32_t OsiIPCommsHeartbeatId = -2;      // answered at once with a reply
constexpr int32_t OsiIPCommsHeartbeatReplyId = -3; // answer to a heartbeat request

// Largest packet body (bytes after the header) either end sends or accepts.
// The service records are a few kilobytes; a larger count read from the wire
// is a broken peer, and the connection is dropped rather than trusted.
constexpr int32_t OsiIPCommsMaxPacketBytes = 16 * 1024 * 1024;

// One end of a service connection. Records are copied into a transmit buffer
// and go out in packets; received packets are reassembled without waiting on
// a non-blocking socket and handed out one record per receive call. Bytes
// the socket does not take at once go out as it takes them: with the owner's
// next receive or while it waits in waitForData, never held for a later
// record. With the heartbeat on, the peer is asked for a sign of life every
// half interval and declared closed once nothing of it has arrived for a
// whole interval (and the request it owes has had half an interval). Used by
// one thread only.
class OsiIPCommsBase {
public:
    // An unconnected transport with both buffers allocated (6144 bytes each).
    explicit OsiIPCommsBase(bool heartbeat);
    // A fresh unconnected transport with the same heartbeat setting; nothing
    // of the other's connection or buffers is copied.
    OsiIPCommsBase(const OsiIPCommsBase& other);
    OsiIPCommsBase& operator=(const OsiIPCommsBase&) = delete;
    // Frees the buffers; sends nothing and leaves the socket to the derived
    // class, which closes first.
    virtual ~OsiIPCommsBase();

    // Adds the record to the packet being collected and transmits it unless a
    // bracket is open. Does nothing for a null payload, a size below 1 or
    // beyond OsiIPCommsMaxPacketBytes - 8 bytes, an unconnected transport, or
    // when nearly 2 GB wait unsent. The payload (size bytes) is copied.
    // Always 0: the caller learns nothing of the transmission. Bytes that
    // cannot go out at once (five tries, 50 ms apart) are left pending:
    // every receive, and a waitForData as soon as the socket takes them,
    // sends on what it can without waiting, and so does the next
    // transmission, before its own bytes.
    int32_t send(int32_t id, int32_t size, const void* payload);

    // A bracket: every record sent inside the outermost bracket travels in
    // one packet (up to OsiIPCommsMaxPacketBytes), transmitted when endSend
    // brings the nesting back to 0.
    // endSend answers the nesting after lowering it.
    void beginSend();
    int32_t endSend();

    // Hands out at most one application record and never waits on a
    // non-blocking socket; first sends on, as far as the socket takes them
    // now, bytes left pending outside a bracket. True when id, size (bytes)
    // and payload describe an application record; payload points into the
    // receive buffer (the caller may read and change it) and stays valid
    // until the next call. id, size and payload are written for every record
    // consumed, reserved ones included, and keep their values when none was.
    // remaining: records of the current packet still to come (0 when none
    // is complete).
    // A peer that has gone, or that sends what is not a well-formed packet,
    // drops the connection and sets the closed flag.
    bool receive(int32_t& id, int32_t& size, void*& payload, int32_t& remaining);

    // Waits up to timeoutMs for something to receive, so that an idle owner
    // handles a request as it arrives instead of at its next wake-up. True
    // at once when records of a received packet are still to be handed out,
    // or as soon as bytes (or the peer's end) wait on the socket; false
    // after the time-out. Meanwhile bytes left pending outside a bracket go
    // out as the socket takes them. Unconnected, it sleeps the time-out and
    // answers false.
    bool waitForData(int32_t timeoutMs);
    // How long an idle owner may wait (for waitForData) before its next
    // receive has heartbeat work to do: send the next request, or find an
    // unanswered one overdue. At most longest; longest with the heartbeat
    // off or unconnected, 0 when the work is due now.
    int32_t heartbeatDueMs(int32_t longest) const;

    // Leaves a buffer of at least `need` bytes alone, else replaces it by one
    // of need + 4096 bytes, copying the old contents when keep is true.
    // False (buffer unchanged) when need is out of range or memory runs out.
    static bool growBuffer(uint8_t*& buffer, int32_t& capacity, int32_t need, bool keep);
    static void freeBuffer(uint8_t*& buffer, int32_t& capacity);

    bool isConnected() const { return connected_; }
    // Set when the peer's close record arrives, the heartbeat finds the peer
    // silent or the connection is dropped; never cleared. Owners close then.
    bool isClosed() const { return closed_; }
    // Set when the connection was dropped because the peer sent what is not
    // a well-formed packet (a size beyond the limit, records that do not
    // tile the body); never cleared.
    bool malformed() const { return malformed_; }

    // Records given to send on this connection (the transport's own close
    // and heartbeat records included), in the order they go out.
    int64_t recordsSent() const { return recordsSent_; }
    // Replies to this end's heartbeat requests received on this connection.
    int64_t heartbeatReplies() const { return heartbeatReplies_; }
    // Set when the connection ended with bytes this end sent that the peer
    // never read (it ended with them unread, or they came after it had
    // closed): the last record sent is among them. Cleared by a new
    // connection.
    bool endedUnread() const { return endedUnread_; }

    // How long a silent peer is given before it is declared closed, ms;
    // 120000 unless set.
    void setHeartbeatInterval(int32_t milliseconds) { heartbeatInterval_ = milliseconds; }
    // Turns the heartbeat on or off; the next receive makes the first check.
    void setHeartbeat(bool on)
    {
        heartbeat_ = on;
        answered_ = true;
        nextHeartbeat_ = 0;
    }

protected:
    // Makes a connected socket the transport's connection, non-blocking
    // unless blocking is true; a new connection starts with nothing pending
    // or half received. False (socket untouched) when the mode cannot be set.
    bool attachSocket(int32_t socket, const sockaddr_in& peer, bool blocking);
    // Shuts the socket down in both directions, closes it and clears connected.
    void detachSocket();
    bool setBlocking(bool blocking);
    // The clock of the heartbeat and of a client's waits for the program it
    // starts, monotonic ms; a test may give its own.
    virtual int64_t clockMs() const;

    int32_t socket_ = -1;
    sockaddr_in peer_{};

private:
    // Completes the packet in progress as far as the socket allows.
    void advancePacket();
    // One recv into the packet in progress; bytes read, or -1 when nothing
    // came (the connection is dropped when the peer has gone).
    int32_t receiveSome(uint8_t* into, int32_t count);
    bool headerIsValid() const;
    bool bodyIsValid() const;
    void dropConnection();
    // Notes, as the connection ends with the error given (0 for the peer's
    // orderly end), whether bytes this end sent were never read.
    void noteUnread(int error);
    // Sends the pending bytes as far as the socket takes them; with retry,
    // five passes 50 ms apart while it takes none, else one pass that never
    // waits. Answers the bytes that went out.
    int32_t transmit(bool retry);
    // Whether bytes wait to go out that no open bracket holds back.
    bool transmitsLeftOver() const;
    void checkHeartbeat();
    // Whether bytes (or the peer's end) wait unread on the socket.
    bool bytesWaiting() const;

    OsiIPCommsPacketHeader receiveHeader_{};
    uint8_t* receiveCursor_ = nullptr; // null when no packet is in progress
    int32_t receivedCount_ = 0;        // bytes of the current packet, header included
    uint8_t* receiveBuffer_ = nullptr;
    int32_t receiveCapacity_ = 0;      // bytes
    int32_t recordsLeft_ = 0;
    int32_t sendNesting_ = 0;
    int32_t pending_ = 0;              // bytes in the transmit buffer still to go out
    // Offset in the transmit buffer of the header of the packet that records
    // are still being added to, or -1 when the next record starts a packet.
    // A packet of which some bytes went out is complete and never touched again.
    int32_t openPacket_ = -1;
    uint8_t* transmitBuffer_ = nullptr;
    int32_t transmitCapacity_ = 0;     // bytes
    bool connected_ = false;
    bool closed_ = false;
    bool malformed_ = false;
    bool endedUnread_ = false;
    int64_t recordsSent_ = 0;
    int64_t heartbeatReplies_ = 0;
    bool heartbeat_;
    bool answered_ = true;
    int64_t nextHeartbeat_ = 0;        // clock ms at which the next request may go out; 0: not yet started
    int64_t requestSent_ = 0;          // clock ms of the request not yet answered
    int64_t lastHeard_ = 0;            // clock ms at which the peer's bytes last arrived
    int32_t heartbeatInterval_ = 120000; // ms
};
