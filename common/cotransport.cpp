#include "cotransport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cosync.h"
#include "socketowner.h"

namespace {

constexpr int32_t kInitialBufferBytes = 6144;
constexpr int32_t kGrowthBytes = 4096;
constexpr int32_t kHeaderBytes = static_cast<int32_t>(sizeof(OsiIPCommsPacketHeader));
constexpr int32_t kRecordHeaderBytes = static_cast<int32_t>(sizeof(OsiIPCommsRecordHeader));
// A record carries at least one payload byte.
constexpr int64_t kSmallestRecordBytes = kRecordHeaderBytes + 1;
constexpr int kTransmissionPasses = 5;
constexpr unsigned int kTransmitRetryMs = 50;
// Pending bytes never come near the int32 range, whatever the peer reads.
constexpr int64_t kMaxPendingBytes = INT32_MAX - kGrowthBytes;

// Monotonic ms: the heartbeat must not jump with the calendar clock.
int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

OsiIPCommsBase::OsiIPCommsBase(bool heartbeat) : heartbeat_(heartbeat)
{
    // A buffer that cannot be had now stays null with capacity 0 and is
    // allocated by the first record that needs it.
    receiveBuffer_ = new (std::nothrow) uint8_t[kInitialBufferBytes];
    receiveCapacity_ = receiveBuffer_ ? kInitialBufferBytes : 0;
    transmitBuffer_ = new (std::nothrow) uint8_t[kInitialBufferBytes];
    transmitCapacity_ = transmitBuffer_ ? kInitialBufferBytes : 0;
}

OsiIPCommsBase::OsiIPCommsBase(const OsiIPCommsBase& other) : OsiIPCommsBase(other.heartbeat_)
{
}

OsiIPCommsBase::~OsiIPCommsBase()
{
    freeBuffer(receiveBuffer_, receiveCapacity_);
    freeBuffer(transmitBuffer_, transmitCapacity_);
}

bool OsiIPCommsBase::growBuffer(uint8_t*& buffer, int32_t& capacity, int32_t need, bool keep)
{
    if (need < 0 || need > INT32_MAX - kGrowthBytes)
        return false;
    if (buffer && capacity >= need)
        return true;
    int32_t grown = need + kGrowthBytes;
    uint8_t* replacement = new (std::nothrow) uint8_t[static_cast<size_t>(grown)];
    if (!replacement)
        return false;
    if (keep && buffer && capacity > 0)
        std::memcpy(replacement, buffer, static_cast<size_t>(capacity));
    delete[] buffer;
    buffer = replacement;
    capacity = grown;
    return true;
}

void OsiIPCommsBase::freeBuffer(uint8_t*& buffer, int32_t& capacity)
{
    delete[] buffer;
    buffer = nullptr;
    capacity = 0;
}

bool OsiIPCommsBase::setBlocking(bool blocking)
{
    if (socket_ < 0)
        return false;
    int flags = fcntl(socket_, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket_, F_SETFL, flags) == 0;
}

bool OsiIPCommsBase::attachSocket(int32_t socket, const sockaddr_in& peer, bool blocking)
{
    int32_t previous = socket_;
    socket_ = socket;
    if (!setBlocking(blocking)) {
        socket_ = previous;
        return false;
    }
    peer_ = peer;
    // Whatever an earlier connection left half sent or half received belongs
    // to that connection, not to this one.
    receiveCursor_ = nullptr;
    receivedCount_ = 0;
    recordsLeft_ = 0;
    pending_ = 0;
    openPacket_ = -1;
    recordsSent_ = 0;
    heartbeatReplies_ = 0;
    endedUnread_ = false;
    connected_ = true;
    return true;
}

void OsiIPCommsBase::detachSocket()
{
    if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
    }
    socket_ = -1;
    connected_ = false;
}

void OsiIPCommsBase::dropConnection()
{
    detachSocket();
    closed_ = true;
}

int32_t OsiIPCommsBase::send(int32_t id, int32_t size, const void* payload)
{
    if (!payload || size < 1 || size > OsiIPCommsMaxPacketBytes - kRecordHeaderBytes || !connected_)
        return 0;
    if (pending_ + static_cast<int64_t>(kHeaderBytes + kRecordHeaderBytes) + size > kMaxPendingBytes)
        return 0;

    // A bracket that has collected a full packet goes on in a new one, so the
    // peer never sees a packet larger than it accepts.
    if (openPacket_ >= 0) {
        OsiIPCommsPacketHeader open;
        std::memcpy(&open, transmitBuffer_ + openPacket_, sizeof open);
        if (static_cast<int64_t>(open.byteCount) + kRecordHeaderBytes + size > OsiIPCommsMaxPacketBytes)
            openPacket_ = -1;
    }
    int32_t need = pending_ + kRecordHeaderBytes + size + (openPacket_ < 0 ? kHeaderBytes : 0);
    if (!growBuffer(transmitBuffer_, transmitCapacity_, need, pending_ > 0))
        return 0;

    ++sendNesting_;
    if (openPacket_ < 0) {
        const OsiIPCommsPacketHeader header{1, 0, 0, 0};
        std::memcpy(transmitBuffer_ + pending_, &header, sizeof header);
        openPacket_ = pending_;
        pending_ += kHeaderBytes;
    }
    const OsiIPCommsRecordHeader record{static_cast<uint32_t>(size), id};
    std::memcpy(transmitBuffer_ + pending_, &record, sizeof record);
    std::memcpy(transmitBuffer_ + pending_ + kRecordHeaderBytes, payload, static_cast<size_t>(size));
    pending_ += kRecordHeaderBytes + size;

    OsiIPCommsPacketHeader header;
    std::memcpy(&header, transmitBuffer_ + openPacket_, sizeof header);
    header.byteCount += static_cast<uint32_t>(kRecordHeaderBytes + size);
    header.recordCount += 1;
    std::memcpy(transmitBuffer_ + openPacket_, &header, sizeof header);
    ++recordsSent_;

    endSend();
    return 0;
}

void OsiIPCommsBase::beginSend()
{
    ++sendNesting_;
}

int32_t OsiIPCommsBase::endSend()
{
    // An endSend without its beginSend must not leave every later record
    // waiting for a bracket that never closes.
    if (sendNesting_ > 0)
        --sendNesting_;
    if (sendNesting_ != 0)
        return sendNesting_;
    transmit(true);
    return 0;
}

int32_t OsiIPCommsBase::transmit(bool retry)
{
    if (pending_ == 0 || !connected_)
        return 0;
    int32_t sent = 0;
    bool failed = false;
    const int passes = retry ? kTransmissionPasses : 1;
    for (int pass = 0; pass < passes && sent < pending_ && !failed; ++pass) {
        while (sent < pending_) {
            // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a signal
            // that would end this process.
            ssize_t n = ::send(socket_, transmitBuffer_ + sent, static_cast<size_t>(pending_ - sent),
                               MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<int32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                if (retry)
                    msSleep(kTransmitRetryMs);
                break;
            }
            noteUnread(n < 0 ? errno : 0);
            failed = true;
            break;
        }
    }
    if (sent == 0)
        return 0;
    pending_ -= sent;
    if (pending_ > 0)
        std::memmove(transmitBuffer_, transmitBuffer_ + sent, static_cast<size_t>(pending_));
    // The open packet stays open only when none of its bytes went out; a
    // packet that is partly on the wire keeps the header it was sent with.
    if (openPacket_ >= 0)
        openPacket_ = sent > openPacket_ ? -1 : openPacket_ - sent;
    return sent;
}

bool OsiIPCommsBase::transmitsLeftOver() const
{
    return connected_ && pending_ > 0 && sendNesting_ == 0;
}

int32_t OsiIPCommsBase::receiveSome(uint8_t* into, int32_t count)
{
    ssize_t n = ::recv(socket_, into, static_cast<size_t>(count), 0);
    if (n > 0) {
        if (heartbeat_)
            lastHeard_ = clockMs();
        return static_cast<int32_t>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    // recv answers 0 when the peer has closed its end; any other error means
    // the connection is gone as well. Either way nothing more will come.
    noteUnread(n < 0 ? errno : 0);
    dropConnection();
    return -1;
}

void OsiIPCommsBase::noteUnread(int error)
{
    // The system answers bytes a peer never read with a reset: sent as it
    // closes with them unread, or as they come after its close. The reset
    // is this error, or, behind the peer's orderly end, the socket's pending
    // error; bytes still unacknowledged behind that end, or never sent,
    // never reached it either.
    if (error == 0) {
        socklen_t length = sizeof error;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = 0;
    }
    if (error == ECONNRESET || error == EPIPE || OsiSocketUnacknowledgedBytes(socket_) > 0 || pending_ > 0)
        endedUnread_ = true;
}

bool OsiIPCommsBase::headerIsValid() const
{
    const int64_t records = receiveHeader_.recordCount;
    const int64_t bytes = receiveHeader_.byteCount;
    return records >= 1 && bytes <= OsiIPCommsMaxPacketBytes && bytes >= records * kSmallestRecordBytes;
}

bool OsiIPCommsBase::bodyIsValid() const
{
    // The records must tile the body exactly, each with at least one payload
    // byte, so handing them out never reads past what arrived.
    int64_t offset = 0;
    const int64_t end = receiveHeader_.byteCount;
    for (uint32_t i = 0; i < receiveHeader_.recordCount; ++i) {
        if (end - offset < kRecordHeaderBytes)
            return false;
        OsiIPCommsRecordHeader record;
        std::memcpy(&record, receiveBuffer_ + offset, sizeof record);
        offset += kRecordHeaderBytes;
        if (record.size < 1 || record.size > end - offset)
            return false;
        offset += record.size;
    }
    return offset == end;
}

void OsiIPCommsBase::advancePacket()
{
    if (!receiveCursor_) {
        receiveCursor_ = reinterpret_cast<uint8_t*>(&receiveHeader_);
        receivedCount_ = 0;
    }
    if (receivedCount_ < kHeaderBytes) {
        int32_t n = receiveSome(receiveCursor_, kHeaderBytes - receivedCount_);
        if (n < 0)
            return;
        receiveCursor_ += n;
        receivedCount_ += n;
        if (receivedCount_ < kHeaderBytes)
            return;
        if (!headerIsValid()
            || !growBuffer(receiveBuffer_, receiveCapacity_, static_cast<int32_t>(receiveHeader_.byteCount),
                           false)) {
            malformed_ = true;
            dropConnection();
            return;
        }
        receiveCursor_ = receiveBuffer_;
    }
    const int32_t packetBytes = kHeaderBytes + static_cast<int32_t>(receiveHeader_.byteCount);
    int32_t n = receiveSome(receiveCursor_, packetBytes - receivedCount_);
    if (n < 0)
        return;
    receiveCursor_ += n;
    receivedCount_ += n;
    if (receivedCount_ < packetBytes)
        return;
    if (!bodyIsValid()) {
        malformed_ = true;
        dropConnection();
        return;
    }
    recordsLeft_ = static_cast<int32_t>(receiveHeader_.recordCount);
    receiveCursor_ = receiveBuffer_;
    receivedCount_ = 0;
}

bool OsiIPCommsBase::bytesWaiting() const
{
    pollfd waiting{socket_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
}

bool OsiIPCommsBase::waitForData(int32_t timeoutMs)
{
    if (!connected_) {
        msSleep(static_cast<unsigned int>(timeoutMs > 0 ? timeoutMs : 0));
        return false;
    }
    if (recordsLeft_ > 0)
        return true;
    // Bytes an earlier transmission left behind go out as soon as the socket
    // takes them, while the owner waits for its next request, so that the
    // record they end never waits for the next one to be sent. A socket that
    // says it takes bytes and then takes none is not asked again in this
    // wait, which would then never sleep.
    const int64_t deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    bool flushing = transmitsLeftOver();
    while (true) {
        pollfd waiting{socket_, static_cast<short>(POLLIN | (flushing ? POLLOUT : 0)), 0};
        const int64_t left = deadline - monotonicMs();
        const int ready = ::poll(&waiting, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if ((waiting.revents & ~POLLOUT) != 0)
            return true;
        flushing = transmit(false) > 0 && transmitsLeftOver();
    }
}

int32_t OsiIPCommsBase::heartbeatDueMs(int32_t longest) const
{
    if (!heartbeat_ || !connected_ || longest <= 0)
        return longest > 0 ? longest : 0;
    if (nextHeartbeat_ == 0)
        return 0;
    // The same moments checkHeartbeat acts at: the next request once the
    // last was answered, else the end of the silence it allows.
    const int32_t half = heartbeatInterval_ > 1 ? heartbeatInterval_ / 2 : 1;
    const int64_t due = answered_ ? nextHeartbeat_ : std::max(lastHeard_ + heartbeatInterval_, requestSent_ + half);
    const int64_t left = due - clockMs();
    return left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(left, longest));
}

bool OsiIPCommsBase::receive(int32_t& id, int32_t& size, void*& payload, int32_t& remaining)
{
    remaining = 0;
    if (!connected_)
        return false;
    // What an earlier transmission left behind goes out as far as the socket
    // takes it now: the owner's polls carry it, not the next record sent.
    if (transmitsLeftOver())
        transmit(false);
    if (recordsLeft_ == 0)
        advancePacket();

    bool handedOut = false;
    if (recordsLeft_ < 1) {
        remaining = recordsLeft_;
    } else {
        // Reserved records are consumed here; the loop stops at the first
        // application record or at the end of the packet.
        while (true) {
            OsiIPCommsRecordHeader record;
            std::memcpy(&record, receiveCursor_, sizeof record);
            id = record.id;
            size = static_cast<int32_t>(record.size);
            payload = receiveCursor_ + kRecordHeaderBytes;
            receiveCursor_ += kRecordHeaderBytes + size;
            if (id == OsiIPCommsHeartbeatReplyId) {
                answered_ = true;
                ++heartbeatReplies_;
            } else if (id == OsiIPCommsHeartbeatId) {
                const int32_t one = 1;
                send(OsiIPCommsHeartbeatReplyId, sizeof one, &one);
            } else if (id == OsiIPCommsCloseId) {
                closed_ = true;
            } else {
                handedOut = true;
            }
            remaining = --recordsLeft_;
            if (recordsLeft_ == 0) {
                receiveCursor_ = nullptr;
                break;
            }
            if (handedOut)
                break;
        }
    }

    if (heartbeat_ && connected_)
        checkHeartbeat();
    return handedOut;
}

int64_t OsiIPCommsBase::clockMs() const
{
    return monotonicMs();
}

void OsiIPCommsBase::checkHeartbeat()
{
    const int64_t now = clockMs();
    if (nextHeartbeat_ == 0)
        lastHeard_ = now;
    const int32_t half = heartbeatInterval_ > 1 ? heartbeatInterval_ / 2 : 1;
    if (!answered_) {
        // Silent for a whole interval is hung. An owner that was held up
        // itself gives the request it sent on waking half an interval, and
        // may find the reply still waiting behind other packets: the peer is
        // silent only when nothing it sent waits unread.
        if (now - lastHeard_ >= heartbeatInterval_ && now - requestSent_ >= half && !bytesWaiting())
            closed_ = true;
        return;
    }
    if (now < nextHeartbeat_)
        return;
    // Asked every half interval, an answering peer is never silent for a
    // whole one.
    answered_ = false;
    requestSent_ = now;
    nextHeartbeat_ = now + half;
    const int32_t one = 1;
    send(OsiIPCommsHeartbeatId, sizeof one, &one);
}
