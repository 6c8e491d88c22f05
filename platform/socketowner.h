// Which process holds a loopback TCP socket, as the kernel shows it under
// /proc: the socket table (/proc/net/tcp) names each IPv4 socket's ends, its
// owner's user id and its inode, and a process's descriptors
// (/proc/<pid>/fd) name the inodes of the sockets it holds. Stands in for
// the platform's query of the process at the other end of a connection.
#pragma once

#include <cstdint>

#include <sys/types.h>

// One IPv4 TCP socket as the socket table lists it. Addresses are in
// network order (as in sockaddr_in), ports in host order.
struct OsiTcpSocketEntry {
    uint32_t uid = 0;   // user id of the socket's owner
    uint64_t inode = 0; // 0 while no process holds it yet (a connection not yet accepted)
};

// The socket whose local end is localAddress:localPort and whose remote end
// is remoteAddress:remotePort (both 0 for a listening socket); false when
// the table lists none.
bool OsiFindTcpSocket(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort,
                      bool listening, OsiTcpSocketEntry& entry);

// Whether process pid holds the socket of that inode among its descriptors;
// false for inode 0 or when the process's descriptors cannot be read.
bool OsiProcessHoldsSocket(pid_t pid, uint64_t inode);

// Whether process pid holds the socket listening on address:port.
bool OsiProcessListensOn(pid_t pid, uint32_t address, uint16_t port);

// The port of a socket that process pid holds and that listens on address,
// host order, leaving out the sockets that process other holds too (those pid
// inherited from it); 0 when there is none (yet).
uint16_t OsiProcessListeningPort(pid_t pid, uint32_t address, pid_t other);

// Bytes sent on the connected TCP socket that its peer has not yet
// acknowledged (bytes); 0 when there are none or they cannot be told.
int32_t OsiSocketUnacknowledgedBytes(int socket);
