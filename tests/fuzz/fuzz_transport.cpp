// The transport's receive path: the input arrives from a peer over a local
// stream socket, and records are taken until the connection closes.
#include <sys/socket.h>
#include <unistd.h>

#include "cotransport.h"
#include "qmfuzz.h"

namespace {

class Receiver : public OsiIPCommsBase {
public:
    Receiver() : OsiIPCommsBase(false) {}
    ~Receiver() override { detachSocket(); }
    bool attach(int socket) { return attachSocket(socket, sockaddr_in{}, false); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Whole input in the socket's buffer before the first receive.
    if (size > 65536)
        return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return 0;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += std::size_t(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    Receiver receiver;
    if (receiver.attach(ends[0])) {
        int32_t id = 0, length = 0, remaining = 0;
        void* payload = nullptr;
        for (int turn = 0; turn < 4096 && receiver.isConnected() && !receiver.isClosed(); ++turn) {
            if (receiver.receive(id, length, payload, remaining) && length > 0) {
                // The payload is readable to its last byte.
                volatile uint8_t last = static_cast<const uint8_t*>(payload)[length - 1];
                (void)last;
            }
        }
    } else {
        ::close(ends[0]);
    }
    ::close(ends[1]);
    return 0;
}
