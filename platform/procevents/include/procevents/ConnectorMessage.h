// The messages of the kernel's process-events connector, read from one netlink datagram.
//
// A datagram's bytes are outside input until its sender is known: any local process may send a
// netlink datagram to a socket's port. ParseDatagram therefore takes the sender's port (0 is the
// kernel) and reads nothing from anyone else.
//
// Contract:
//  1. ParseDatagram appends the process events that the datagram carries, in order, and returns
//     how many it appended. Netlink messages whose length field does not fit the datagram end
//     the reading; a message of another connector (index and value), of another netlink type or
//     too short for its event is passed over. Fork, exec and exit events are kept; the others
//     (ids, session, ptrace, name, core dump, the listen acknowledgement) are not.
//  2. Pure function of its bytes; never throws but std::bad_alloc; any thread.
//  3. The socket functions below it are the only calls on the connector; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::procevents {

enum class ConnectorKind : uint8_t { kFork, kExec, kExit };

struct ConnectorEvent {
  ConnectorKind kind = ConnectorKind::kExec;
  uint64_t timeNs = 0;  // the kernel's monotonic clock at the event
  // Fork: the child; exec and exit: the process. `pid` is the thread, `tgid` its process.
  pid_t pid = 0;
  pid_t tgid = 0;
  // Fork: the forking thread and its process; exit: the parent (0 when the kernel gives none).
  pid_t parentPid = 0;
  pid_t parentTgid = 0;
  // Exit: the status in the form wait(2) gives it.
  uint32_t exitCode = 0;
};

size_t ParseDatagram(const void* bytes, size_t length, uint32_t senderPort,
                     std::vector<ConnectorEvent>& events);

// The connector's socket: non-blocking, close-on-exec, joined to the process events and asked
// to report them (needs root), with a receive buffer of `receiveBuffer` bytes where the system
// grants it. -1, and the reason in `error`, when that fails. CloseConnector tells the kernel
// that the socket no longer listens, then closes it.
int OpenConnector(int receiveBuffer, std::string* error);
void CloseConnector(int fd);

// One datagram of the socket, without waiting: its length, or -1 with errno (EAGAIN when none
// waits, ENOBUFS for the kernel's notice that it dropped events). `sender` is the sender's port.
ssize_t ReceiveDatagram(int fd, void* buffer, size_t size, uint32_t& sender);

}  // namespace platform::procevents
