// The system's ICMP echo sockets, as the ping tasks use them.
//
// Contract:
//  - `OpenIcmpSocket` opens a non-blocking, close-on-exec ICMP socket of the family: a raw one
//    when the process's real user is root, else a datagram ICMP socket (on Linux only for
//    groups within net.ipv4.ping_group_range). -1 with errno when it cannot be opened.
//  - A datagram socket chooses the echo identifier itself: `KernelIdentifier` gives the one it
//    bound, which replaces ours in every request and which its replies carry. Its datagrams
//    carry no IPv4 header, and it reports ICMP errors about our requests through its error
//    queue (enabled here) rather than as datagrams.
//  - `ReceiveIcmp` reads one queued item without waiting: first a queued error (datagram
//    sockets), then a datagram. `Nothing` when none is queued.
//  - Stateless; any thread, one reader per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace telemetry::icmp {

struct OpenedSocket {
  int fd = -1;
  bool raw = false;
};

enum class SocketKind {
  ByUser,  // raw for root, else datagram
  Raw,
  Datagram,
};

OpenedSocket OpenIcmpSocket(bool ipv6, SocketKind kind = SocketKind::ByUser);

std::optional<uint16_t> KernelIdentifier(int fd, bool ipv6);

struct Received {
  enum class Kind {
    Nothing,
    Datagram,     // `length` bytes of a received ICMP datagram from `peer`
    QueuedError,  // an ICMP error of type `errorType` about our request of `length` bytes
                  // (the request itself) sent to `peer`
    Failed,       // receiving failed with `error`
  };
  Kind kind = Kind::Nothing;
  size_t length = 0;
  uint8_t peer[16] = {};  // the first 4 bytes for IPv4
  uint8_t errorType = 0;
  int error = 0;
};

Received ReceiveIcmp(int fd, bool ipv6, uint8_t* buffer, size_t size);

}  // namespace telemetry::icmp
