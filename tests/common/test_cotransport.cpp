// The transport's framing, reserved records and heartbeat, against a raw peer
// on a real loopback TCP connection inside the test process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "cosync.h"
#include "cotransport.h"
#include "transport_test_util.h"

namespace {

// A transport on a socket the test made, as the client and service ends put
// theirs on the sockets they connect and accept.
class AttachedTransport : public OsiIPCommsBase {
public:
    explicit AttachedTransport(bool heartbeat) : OsiIPCommsBase(heartbeat) {}
    ~AttachedTransport() override { detachSocket(); }
    bool attach(int socket)
    {
        sockaddr_in peer{};
        return attachSocket(socket, peer, false);
    }
    // The heartbeat's clock in ms, set by the test; the system's while negative.
    int64_t clock = -1;
    // Whether bytes of the peer wait unread, once they came (within
    // timeoutMs).
    bool readable(int timeoutMs) const
    {
        pollfd ready{socket_, POLLIN, 0};
        return ::poll(&ready, 1, timeoutMs) == 1;
    }

protected:
    int64_t clockMs() const override { return clock >= 0 ? clock : OsiIPCommsBase::clockMs(); }
};

// A connected pair on an ephemeral loopback port: the transport's end and the
// raw peer's end; bufferBytes, when given, shrinks the socket buffers of both.
struct Link {
    explicit Link(bool heartbeat = false, int bufferBytes = 0) : transport(heartbeat)
    {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The accepted socket takes its receive buffer from the listener.
        if (listener >= 0 && bufferBytes > 0)
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listener, 1) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        int local = ::socket(AF_INET, SOCK_STREAM, 0);
        if (local >= 0 && bufferBytes > 0)
            setsockopt(local, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        if (local >= 0 && connect(local, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            peer = accept(listener, nullptr, nullptr);
        ::close(listener);
        ok = peer >= 0 && transport.attach(local);
        if (!ok && local >= 0)
            ::close(local);
    }
    ~Link()
    {
        if (peer >= 0)
            ::close(peer);
    }
    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }

    AttachedTransport transport;
    int peer = -1;
    bool ok = false;
};

struct Handed {
    bool got = false;
    int32_t id = 0;
    int32_t size = 0;
    void* payload = nullptr;
    int32_t remaining = -1;
};

Handed receiveOnce(OsiIPCommsBase& transport)
{
    Handed h;
    h.got = transport.receive(h.id, h.size, h.payload, h.remaining);
    return h;
}

// Calls receive until it hands out an application record, at most timeoutMs.
Handed receiveWithin(OsiIPCommsBase& transport, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Handed h;
    while (!h.got && std::chrono::steady_clock::now() < end) {
        h = receiveOnce(transport);
        if (!h.got)
            msSleep(1);
    }
    return h;
}

// Calls receive for a while and answers whether it ever handed out a record.
bool handsOutWithin(OsiIPCommsBase& transport, int ms)
{
    for (int i = 0; i < ms; ++i) {
        if (receiveOnce(transport).got)
            return true;
        msSleep(1);
    }
    return false;
}

bool droppedWithin(OsiIPCommsBase& transport, int timeoutMs = 3000)
{
    for (int waited = 0; waited < timeoutMs && transport.isConnected(); ++waited) {
        receiveOnce(transport);
        msSleep(1);
    }
    return !transport.isConnected();
}

Bytes handedBytes(const Handed& h)
{
    const auto* p = static_cast<const uint8_t*>(h.payload);
    return Bytes(p, p + h.size);
}

} // namespace

TEST(Transport, BracketsCollectRecordsIntoOnePacket)
{
    Link link;
    ASSERT_TRUE(link.ok);
    const Bytes a = patternBytes(4, 1), b = patternBytes(10, 2), c = patternBytes(1, 3);

    link.transport.beginSend();
    link.transport.beginSend();
    EXPECT_EQ(link.transport.send(11, 4, a.data()), 0);
    EXPECT_EQ(link.transport.send(12, 10, b.data()), 0);
    EXPECT_EQ(link.transport.send(13, 1, c.data()), 0);
    EXPECT_EQ(link.transport.endSend(), 1);
    EXPECT_EQ(link.transport.endSend(), 0);

    // Had any record gone out before the outermost bracket closed, the first
    // packet would hold fewer than all three.

    RawPacket packet;
    ASSERT_TRUE(readPacket(link.peer, packet));
    EXPECT_EQ(packet.header.marker, 1u);
    EXPECT_EQ(packet.header.byteCount, 24u + 4 + 10 + 1);
    EXPECT_EQ(packet.header.recordCount, 3u);
    EXPECT_EQ(packet.header.reserved, 0u);
    ASSERT_EQ(packet.records.size(), 3u);
    EXPECT_EQ(packet.records[0].id, 11);
    EXPECT_EQ(packet.records[0].payload, a);
    EXPECT_EQ(packet.records[1].id, 12);
    EXPECT_EQ(packet.records[1].payload, b);
    EXPECT_EQ(packet.records[2].id, 13);
    EXPECT_EQ(packet.records[2].payload, c);

    // Without a bracket every record is a packet of its own.
    link.transport.send(14, 4, a.data());
    ASSERT_TRUE(readPacket(link.peer, packet));
    EXPECT_EQ(packet.header.recordCount, 1u);
}

TEST(Transport, RefusedSendsQueueNothing)
{
    Link link;
    ASSERT_TRUE(link.ok);
    const Bytes payload = patternBytes(8, 5);
    struct Case {
        const char* what;
        int32_t size;
        const void* payload;
    };
    const Case cases[] = {
        {"size 0", 0, payload.data()},
        {"negative size", -4, payload.data()},
        {"null payload", 8, nullptr},
        {"larger than a packet may be", OsiIPCommsMaxPacketBytes, payload.data()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(link.transport.send(1, c.size, c.payload), 0) << c.what;

    AttachedTransport unconnected(false);
    EXPECT_EQ(unconnected.send(1, 8, payload.data()), 0);
    Handed h = receiveOnce(unconnected);
    EXPECT_FALSE(h.got);
    EXPECT_EQ(h.remaining, 0);

    // Had any refused record been queued, it would travel in this packet.
    link.transport.send(2, 8, payload.data());
    RawPacket packet;
    ASSERT_TRUE(readPacket(link.peer, packet));
    ASSERT_EQ(packet.records.size(), 1u);
    EXPECT_EQ(packet.records[0].id, 2);
    EXPECT_TRUE(nothingToRead(link.peer));
}

TEST(Transport, ReservedRecordsAreConsumedByTheTransport)
{
    Link link;
    ASSERT_TRUE(link.ok);

    // A heartbeat request is answered at once and the application record
    // behind it is handed out by the same call.
    ASSERT_TRUE(writeAll(link.peer, packetBytes({{OsiIPCommsHeartbeatId, intBytes(1)}, {7, {'a', 'b', 'c'}}})));
    Handed h = receiveWithin(link.transport);
    ASSERT_TRUE(h.got);
    EXPECT_EQ(h.id, 7);
    EXPECT_EQ(handedBytes(h), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(h.remaining, 0);
    RawPacket reply;
    ASSERT_TRUE(readPacket(link.peer, reply));
    ASSERT_EQ(reply.records.size(), 1u);
    EXPECT_EQ(reply.records[0].id, OsiIPCommsHeartbeatReplyId);
    EXPECT_EQ(reply.records[0].payload, intBytes(1));

    // A packet ending with the close record: the last call hands out nothing
    // but leaves the close id behind and sets the closed flag.
    ASSERT_TRUE(writeAll(link.peer, packetBytes({{5, {9}}, {OsiIPCommsCloseId, intBytes(1)}})));
    h = receiveWithin(link.transport);
    ASSERT_TRUE(h.got);
    EXPECT_EQ(h.id, 5);
    EXPECT_EQ(h.remaining, 1);
    EXPECT_FALSE(link.transport.isClosed());
    h = receiveOnce(link.transport);
    EXPECT_FALSE(h.got);
    EXPECT_EQ(h.id, OsiIPCommsCloseId);
    EXPECT_EQ(h.remaining, 0);
    EXPECT_TRUE(link.transport.isClosed());
    EXPECT_TRUE(link.transport.isConnected());
}

TEST(Transport, PacketArrivingInPiecesIsHandedOutWhenComplete)
{
    Link link;
    ASSERT_TRUE(link.ok);
    // Each piece must reach the transport as a read of its own.
    const int one = 1;
    setsockopt(link.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Bytes first = patternBytes(5, 10), second = patternBytes(300, 20), third = patternBytes(2, 30);
    const Bytes packet = packetBytes({{21, first}, {22, second}, {23, third}});
    const size_t cuts[] = {0, 5, 16, 30, 200, packet.size() - 1, packet.size()};

    for (size_t i = 0; i + 2 < std::size(cuts); ++i) {
        ASSERT_TRUE(writeAll(link.peer, Bytes(packet.begin() + static_cast<long>(cuts[i]),
                                              packet.begin() + static_cast<long>(cuts[i + 1]))));
        EXPECT_FALSE(handsOutWithin(link.transport, 20)) << "after byte " << cuts[i + 1];
    }
    ASSERT_TRUE(writeAll(link.peer, Bytes(packet.end() - 1, packet.end())));

    Handed h = receiveWithin(link.transport);
    ASSERT_TRUE(h.got);
    EXPECT_EQ(h.id, 21);
    EXPECT_EQ(handedBytes(h), first);
    EXPECT_EQ(h.remaining, 2);
    h = receiveOnce(link.transport);
    ASSERT_TRUE(h.got);
    EXPECT_EQ(h.id, 22);
    EXPECT_EQ(handedBytes(h), second);
    EXPECT_EQ(h.remaining, 1);
    h = receiveOnce(link.transport);
    ASSERT_TRUE(h.got);
    EXPECT_EQ(h.id, 23);
    EXPECT_EQ(handedBytes(h), third);
    EXPECT_EQ(h.remaining, 0);
    EXPECT_FALSE(receiveOnce(link.transport).got);
}

TEST(Transport, LargePayloadsTravelBothWays)
{
    Link link;
    ASSERT_TRUE(link.ok);
    for (size_t size : {size_t{10000}, size_t{300000}}) {
        const Bytes out = patternBytes(size, 40);
        link.transport.send(31, static_cast<int32_t>(size), out.data());
        RawPacket packet;
        ASSERT_TRUE(readPacket(link.peer, packet)) << size;
        ASSERT_EQ(packet.records.size(), 1u);
        EXPECT_EQ(packet.records[0].payload, out);

        const Bytes in = patternBytes(size, 50);
        ASSERT_TRUE(writeAll(link.peer, packetBytes({{32, in}})));
        Handed h = receiveWithin(link.transport);
        ASSERT_TRUE(h.got) << size;
        EXPECT_EQ(h.id, 32);
        EXPECT_EQ(handedBytes(h), in);
    }
}

TEST(Transport, GrowBufferKeepsOrReplaces)
{
    struct Case {
        int32_t capacity, need;
        bool keep;
        int32_t grown; // expected capacity afterwards
    };
    // A 10000-byte record needs 10024 bytes to send and 10008 to receive.
    const Case cases[] = {
        {6144, 10024, false, 14120},
        {6144, 10008, false, 14104},
        {6144, 6144, false, 6144},
        {6144, 8000, true, 12096},
    };
    for (const Case& c : cases) {
        uint8_t* buffer = new uint8_t[static_cast<size_t>(c.capacity)];
        std::memset(buffer, 0x5a, static_cast<size_t>(c.capacity));
        int32_t capacity = c.capacity;
        const uint8_t* before = buffer;
        ASSERT_TRUE(OsiIPCommsBase::growBuffer(buffer, capacity, c.need, c.keep));
        EXPECT_EQ(capacity, c.grown) << c.need;
        EXPECT_EQ(buffer == before, c.grown == c.capacity);
        if (c.keep) {
            EXPECT_EQ(buffer[c.capacity - 1], 0x5a);
        }
        OsiIPCommsBase::freeBuffer(buffer, capacity);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(capacity, 0);
    }
}

TEST(Transport, HeartbeatTakesAPeerSilentForOneIntervalAsClosed)
{
    // Receives at the given time until nothing of the peer is left unread.
    auto receiveAt = [](Link& link, int64_t ms) {
        link.transport.clock = ms;
        for (int turn = 0; turn < 20; ++turn)
            receiveOnce(link.transport);
    };
    auto reply = [](Link& link) {
        ASSERT_TRUE(writeAll(link.peer, packetBytes({{OsiIPCommsHeartbeatReplyId, intBytes(1)}})));
        msSleep(20);
    };

    // Asked at 10000, the peer answers at 10100 and then stops.
    Link stopped(true);
    ASSERT_TRUE(stopped.ok);
    stopped.transport.setHeartbeatInterval(1000);
    receiveAt(stopped, 10000);
    reply(stopped);
    receiveAt(stopped, 10100);
    receiveAt(stopped, 10500); // asked again, never answered
    receiveAt(stopped, 11099);
    EXPECT_FALSE(stopped.transport.isClosed()) << "heard 999 ms ago";
    receiveAt(stopped, 11100);
    EXPECT_TRUE(stopped.transport.isClosed()) << "silent for the whole interval";

    // An owner held up itself past the interval asks on waking and gives
    // the peer half an interval before it decides.
    Link held(true);
    ASSERT_TRUE(held.ok);
    held.transport.setHeartbeatInterval(1000);
    receiveAt(held, 10000);
    reply(held);
    receiveAt(held, 10100);
    receiveAt(held, 30000);
    receiveAt(held, 30499);
    EXPECT_FALSE(held.transport.isClosed()) << "the request sent on waking has not had its time";
    receiveAt(held, 30500);
    EXPECT_TRUE(held.transport.isClosed());
}

// An idle owner waits (heartbeatDueMs) until the moments the heartbeat acts
// at and no longer: its next request, then the end of the silence it allows.
TEST(Transport, HeartbeatSaysHowLongAnIdleOwnerMayWait)
{
    auto receiveAt = [](Link& link, int64_t ms) {
        link.transport.clock = ms;
        for (int turn = 0; turn < 20; ++turn)
            receiveOnce(link.transport);
    };
    Link link(true);
    ASSERT_TRUE(link.ok);
    link.transport.setHeartbeatInterval(1000);
    link.transport.clock = 9000;
    EXPECT_EQ(link.transport.heartbeatDueMs(60000), 0) << "the first request is due at once";

    receiveAt(link, 10000);  // asked at 10000, not yet answered: heard at 10000
    EXPECT_EQ(link.transport.heartbeatDueMs(60000), 1000);
    ASSERT_TRUE(writeAll(link.peer, packetBytes({{OsiIPCommsHeartbeatReplyId, intBytes(1)}})));
    msSleep(20);
    receiveAt(link, 10100);  // answered: the next request at 10500
    EXPECT_EQ(link.transport.heartbeatDueMs(60000), 400);
    EXPECT_EQ(link.transport.heartbeatDueMs(100), 100) << "never beyond the longest wait";
    receiveAt(link, 10500);  // asked again: silent from 10100 on, closed at 11100
    EXPECT_EQ(link.transport.heartbeatDueMs(60000), 600);
    link.transport.clock = 11100;
    EXPECT_EQ(link.transport.heartbeatDueMs(60000), 0);
    receiveAt(link, 11100);
    EXPECT_TRUE(link.transport.isClosed());

    // Without a heartbeat, or a connection, nothing is due.
    Link quiet(false);
    ASSERT_TRUE(quiet.ok);
    receiveOnce(quiet.transport);
    EXPECT_EQ(quiet.transport.heartbeatDueMs(60000), 60000);
    AttachedTransport unconnected(true);
    EXPECT_EQ(unconnected.heartbeatDueMs(60000), 60000);
}

TEST(Transport, HeartbeatAsksAndDeclaresASilentPeerClosed)
{
    Link link(true);
    ASSERT_TRUE(link.ok);
    link.transport.setHeartbeatInterval(300);
    // The heartbeat's clock moves as the test says, however long the calls
    // take on a loaded machine.
    link.transport.clock = 10000;
    auto expectRequest = [&] {
        RawPacket packet;
        ASSERT_TRUE(readPacket(link.peer, packet, 500));
        ASSERT_EQ(packet.records.size(), 1u);
        EXPECT_EQ(packet.records[0].id, OsiIPCommsHeartbeatId);
        EXPECT_EQ(packet.records[0].payload, intBytes(1));
    };

    // The first receive asks at once; calls before the interval ask nothing.
    receiveOnce(link.transport);
    expectRequest();
    receiveOnce(link.transport);
    EXPECT_TRUE(nothingToRead(link.peer));

    // Answered: the next check asks again.
    ASSERT_TRUE(writeAll(link.peer, packetBytes({{OsiIPCommsHeartbeatReplyId, intBytes(1)}})));
    ASSERT_TRUE(link.transport.readable(20000));
    link.transport.clock += 350;
    receiveOnce(link.transport);
    expectRequest();
    EXPECT_FALSE(link.transport.isClosed());

    // Not answered: the next check declares the peer closed.
    link.transport.clock += 350;
    receiveOnce(link.transport);
    EXPECT_TRUE(link.transport.isClosed());
    EXPECT_TRUE(nothingToRead(link.peer));

    // The client end never asks: the first packet its peer sees is a record
    // sent after the receive.
    Link quiet(false);
    ASSERT_TRUE(quiet.ok);
    receiveOnce(quiet.transport);
    quiet.transport.send(5, 4, intBytes(5).data());
    RawPacket first;
    ASSERT_TRUE(readPacket(quiet.peer, first));
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0].id, 5);
}

// A peer that stops reading makes a transmission stop part way; records sent
// later must still arrive whole and in order, behind the unsent rest.
TEST(Transport, StalledTransmissionKeepsPacketFraming)
{
    Link link(false, 4096);
    ASSERT_TRUE(link.ok);

    const Bytes big = patternBytes(100 * 1024, 60);
    link.transport.send(41, static_cast<int32_t>(big.size()), big.data());
    ASSERT_FALSE(nothingToRead(link.peer)); // some of it went out, not all

    std::atomic<bool> done{false};
    std::vector<RawRecord> arrived;
    bool framingHeld = true;
    std::thread reader([&] {
        RawPacket packet;
        while (arrived.size() < 4) {
            if (!readPacket(link.peer, packet, 3000)) {
                framingHeld = false;
                break;
            }
            arrived.insert(arrived.end(), packet.records.begin(), packet.records.end());
        }
        done = true;
    });
    // Every send transmits what is pending; keep sending until all is out.
    for (int32_t id = 42; id <= 44; ++id)
        link.transport.send(id, 4, intBytes(id).data());
    for (int i = 0; i < 200 && !done; ++i) {
        link.transport.beginSend();
        link.transport.endSend();
        msSleep(5);
    }
    reader.join();

    ASSERT_TRUE(framingHeld);
    ASSERT_EQ(arrived.size(), 4u);
    EXPECT_EQ(arrived[0].id, 41);
    EXPECT_TRUE(arrived[0].payload == big);
    for (int32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(arrived[i].id, 41 + i);
        EXPECT_EQ(arrived[i].payload, intBytes(41 + i));
    }
}

// A record the socket could not take at once goes out as the peer reads,
// with nothing sent after it: while the owner polls its connection, as the
// engine does from its timer, and while it waits for its next request, as a
// service's loop does.
TEST(Transport, ARecordLeftPendingGoesOutWhenThePeerReadsWithoutAnotherBeingSent)
{
    struct Owner {
        const char* name;
        bool waits; // waits in waitForData, else polls receive
    };
    for (const Owner owner : {Owner{"an owner that polls", false}, Owner{"an owner that waits", true}}) {
        SCOPED_TRACE(owner.name);
        Link link(false, 4096);
        ASSERT_TRUE(link.ok);
        const Bytes big = patternBytes(100 * 1024, 61);
        // The peer reads nothing: the socket's buffers take a part of the
        // record, and the rest is left pending when send returns.
        link.transport.send(51, static_cast<int32_t>(big.size()), big.data());
        const int64_t sent = link.transport.recordsSent();

        // Let go only now, the peer reads the record and answers it.
        std::mutex mutex;
        std::condition_variable changed;
        bool reading = false;
        std::atomic<bool> arrived{false};
        RawPacket packet;
        std::thread peer([&] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return reading; });
            }
            if (readPacket(link.peer, packet, 60000)) {
                arrived = true;
                writeAll(link.peer, packetBytes({{52, intBytes(52)}}));
            }
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            reading = true;
        }
        changed.notify_one();

        Handed answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!answer.got && link.transport.isConnected() && std::chrono::steady_clock::now() < end) {
            if (owner.waits)
                link.transport.waitForData(60000);
            else
                msSleep(1);
            answer = receiveOnce(link.transport);
        }
        peer.join();

        EXPECT_TRUE(arrived);
        ASSERT_EQ(packet.records.size(), 1u);
        EXPECT_EQ(packet.records[0].id, 51);
        EXPECT_TRUE(packet.records[0].payload == big);
        EXPECT_TRUE(answer.got);
        EXPECT_EQ(answer.id, 52);
        EXPECT_EQ(link.transport.recordsSent(), sent) << "nothing was sent after the record";
    }
}

// Whatever a peer sends, the transport reads nothing past what arrived: a
// stream that is not well-formed packets drops the connection.
TEST(Transport, MalformedInputDropsTheConnection)
{
    auto withRecord = [](Bytes bytes, uint32_t size, int32_t id, size_t payloadBytes) {
        appendWords(bytes, {size, static_cast<uint32_t>(id)});
        bytes.insert(bytes.end(), payloadBytes, 0x33);
        return bytes;
    };
    const Bytes text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'};
    const Bytes good = packetBytes({{7, {1, 2, 3}}});
    struct Case {
        const char* what;
        Bytes bytes;
        bool closePeer; // the peer closes after sending
    };
    const std::vector<Case> cases = {
        {"text instead of packets", text, false},
        {"absurd byte count", headerBytes(0x7fffffff, 1), false},
        {"byte count just above the limit", headerBytes(OsiIPCommsMaxPacketBytes + 1, 1), false},
        {"no records", headerBytes(0, 0), false},
        {"more records than bytes", headerBytes(18, 3), false},
        {"record larger than the packet", withRecord(headerBytes(12, 1), 1000, 7, 4), false},
        {"record of size 0", withRecord(withRecord(headerBytes(21, 2), 0, 7, 0), 5, 8, 5), false},
        {"bytes left over after the records", withRecord(headerBytes(16, 1), 4, 7, 8), false},
        {"record count beyond the records", withRecord(headerBytes(21, 2), 13, 7, 13), false},
        {"header cut short", Bytes(good.begin(), good.begin() + 9), true},
        {"body cut short", Bytes(good.begin(), good.end() - 1), true},
        {"nothing at all", {}, true},
    };
    for (const Case& c : cases) {
        Link link;
        ASSERT_TRUE(link.ok);
        ASSERT_TRUE(writeAll(link.peer, c.bytes)) << c.what;
        if (c.closePeer)
            link.closePeer();
        EXPECT_TRUE(droppedWithin(link.transport)) << c.what;
        EXPECT_TRUE(link.transport.isClosed()) << c.what;
        // A peer that went is not one that broke the framing.
        EXPECT_EQ(link.transport.malformed(), !c.closePeer) << c.what;
        EXPECT_FALSE(receiveOnce(link.transport).got) << c.what;
        EXPECT_EQ(link.transport.send(1, 3, good.data()), 0) << c.what;
    }

    // A well-formed packet before the peer goes is still handed out.
    Link link;
    ASSERT_TRUE(link.ok);
    ASSERT_TRUE(writeAll(link.peer, good));
    link.closePeer();
    Handed h = receiveWithin(link.transport);
    EXPECT_TRUE(h.got);
    EXPECT_EQ(h.id, 7);
    EXPECT_TRUE(droppedWithin(link.transport));
    EXPECT_FALSE(link.transport.malformed());
}

TEST(Transport, SendingToAGonePeerDoesNotKillTheSender)
{
    Link link;
    ASSERT_TRUE(link.ok);
    link.closePeer();
    const Bytes payload = patternBytes(100, 70);
    // The first send meets a reset, the later ones a broken pipe.
    for (int i = 0; i < 3; ++i) {
        link.transport.send(1, 100, payload.data());
        msSleep(10);
    }
    EXPECT_TRUE(droppedWithin(link.transport));
    EXPECT_TRUE(link.transport.isClosed());
}

// How a connection ends, and whether what the transport sent is then known
// as never read: the peer read it and closed, closed with it unread, or had
// closed before it was sent.
struct PeerEnd {
    const char* name;
    bool readsFirst;   // the peer reads the record before it closes
    bool closesFirst;  // the peer closes before the record is sent
    bool unread;
};

class TransportPeerEnd : public ::testing::TestWithParam<PeerEnd> {};

TEST_P(TransportPeerEnd, AConnectionEndedWithWhatWasSentUnreadSaysSo)
{
    const PeerEnd end = GetParam();
    Link link;
    ASSERT_TRUE(link.ok);
    const Bytes payload = patternBytes(100, 71);
    if (end.closesFirst) {
        link.closePeer();
        // The peer's orderly end has reached this end before the record goes.
        msSleep(20);
    }
    link.transport.send(1, 100, payload.data());
    EXPECT_EQ(link.transport.recordsSent(), 1);
    if (end.readsFirst) {
        const size_t packet = sizeof(OsiIPCommsPacketHeader) + sizeof(OsiIPCommsRecordHeader) + payload.size();
        Bytes read(packet);
        size_t got = 0;
        while (got < packet) {
            const ssize_t n = ::recv(link.peer, read.data() + got, packet - got, 0);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    }
    if (!end.closesFirst)
        link.closePeer();
    EXPECT_TRUE(droppedWithin(link.transport));
    EXPECT_EQ(link.transport.endedUnread(), end.unread);
}

INSTANTIATE_TEST_SUITE_P(Ends, TransportPeerEnd,
                         ::testing::Values(PeerEnd{"ReadAndClosed", true, false, false},
                                           PeerEnd{"ClosedWithItUnread", false, false, true},
                                           PeerEnd{"ClosedBeforeItWasSent", false, true, true}),
                         [](const ::testing::TestParamInfo<PeerEnd>& info) { return std::string(info.param.name); });
