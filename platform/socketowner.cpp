#include "socketowner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The socket table's state column for a listening socket.
constexpr unsigned kListenState = 0x0A;

// One line of /proc/net/tcp:
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
// Addresses are the 32-bit value of the network-order address printed in
// hexadecimal, ports the host-order port in hexadecimal.
struct TableLine {
    uint32_t localAddress = 0;
    unsigned localPort = 0;
    uint32_t remoteAddress = 0;
    unsigned remotePort = 0;
    unsigned state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
};

bool parseLine(const char* line, TableLine& parsed)
{
    unsigned slot = 0;
    return std::sscanf(line, " %u: %" SCNx32 ":%x %" SCNx32 ":%x %x %*x:%*x %*x:%*x %*x %" SCNu32 " %*u %" SCNu64,
                       &slot, &parsed.localAddress, &parsed.localPort, &parsed.remoteAddress, &parsed.remotePort,
                       &parsed.state, &parsed.uid, &parsed.inode)
           == 8;
}

} // namespace

bool OsiFindTcpSocket(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort,
                      bool listening, OsiTcpSocketEntry& entry)
{
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (!table)
        return false;
    char line[512];
    bool found = false;
    // The first line holds the column names and parses as nothing. An ended
    // connection of the same two ends may still be listed (in TIME_WAIT, on
    // loopback even while a new one reuses its ends); it has no inode, so a
    // match with an inode is looked for past it.
    while (!(found && entry.inode != 0) && std::fgets(line, sizeof line, table)) {
        TableLine parsed;
        if (!parseLine(line, parsed) || (parsed.state == kListenState) != listening)
            continue;
        if (parsed.localAddress == localAddress && parsed.localPort == localPort
            && parsed.remoteAddress == remoteAddress && parsed.remotePort == remotePort) {
            entry.uid = parsed.uid;
            entry.inode = parsed.inode;
            found = true;
        }
    }
    std::fclose(table);
    return found;
}

bool OsiProcessHoldsSocket(pid_t pid, uint64_t inode)
{
    if (inode == 0 || pid <= 0)
        return false;
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
    DIR* descriptors = opendir(folder);
    if (!descriptors)
        return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "socket:[%" PRIu64 "]", inode);
    bool held = false;
    while (!held) {
        const dirent* item = readdir(descriptors);
        if (!item)
            break;
        if (item->d_name[0] == '.')
            continue;
        char link[320];
        char target[64];
        std::snprintf(link, sizeof link, "%s/%s", folder, item->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        held = std::strcmp(target, wanted) == 0;
    }
    closedir(descriptors);
    return held;
}

bool OsiProcessListensOn(pid_t pid, uint32_t address, uint16_t port)
{
    OsiTcpSocketEntry listener;
    return OsiFindTcpSocket(address, port, 0, 0, true, listener) && OsiProcessHoldsSocket(pid, listener.inode);
}

uint16_t OsiProcessListeningPort(pid_t pid, uint32_t address, pid_t other)
{
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (!table)
        return 0;
    // The listeners on the address are collected first: the test of a
    // process's descriptors reads other files.
    std::vector<TableLine> listeners;
    char line[512];
    while (std::fgets(line, sizeof line, table)) {
        TableLine parsed;
        if (parseLine(line, parsed) && parsed.state == kListenState && parsed.localAddress == address)
            listeners.push_back(parsed);
    }
    std::fclose(table);
    for (const TableLine& listener : listeners)
        if (OsiProcessHoldsSocket(pid, listener.inode) && !OsiProcessHoldsSocket(other, listener.inode))
            return static_cast<uint16_t>(listener.localPort);
    return 0;
}

int32_t OsiSocketUnacknowledgedBytes(int socket)
{
    int bytes = 0;
    return ioctl(socket, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<int32_t>(bytes) : 0;
}
