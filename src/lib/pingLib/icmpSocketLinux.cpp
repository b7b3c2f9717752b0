// Linux ICMP sockets: a raw socket receives every ICMP message of the host (its own echo
// requests too), so a filter keeps only replies and errors; a datagram ("ping") socket binds
// an identifier of its own, delivers the ICMP message without the IPv4 header and reports
// errors on its error queue.
// The kernel's error-queue header needs struct timespec declared before it.
#include <time.h>
// clang-format off
#include <linux/errqueue.h>
// clang-format on
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pingLib/icmpSocket.h"

namespace telemetry::icmp {

namespace {

// The filter only cuts down the wake-ups. The result of setsockopt is not checked, so a reader
// must still classify what it receives.
void FilterRawSocket(int fd, bool ipv6) {
  if (ipv6) {
    icmp6_filter filter;
    // Starting from block-all drops a type missing from the list below, such as echo requests and
    // neighbour discovery.
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (int type : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                     ICMP6_PARAM_PROB}) {
      ICMP6_FILTER_SETPASS(type, &filter);
    }
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    return;
  }
  // A set bit drops that type.
  icmp_filter filter{};
  // The passed types 0, 3, 4, 5, 11 and 12 give the mask 0x1839, and its complement 0xFFFFE7C6 is
  // stored. Bit 8 is set there, so echo requests, our own over loopback included, are dropped.
  filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_SOURCE_QUENCH) |
                  (1U << ICMP_REDIRECT) | (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
  ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

// Copies nothing when the address family is not the expected one. The peer then keeps the zeros
// that Received starts with and will not match a real target.
void CopyPeer(const sockaddr_storage& from, bool ipv6, uint8_t* peer) {
  if (ipv6 && from.ss_family == AF_INET6) {
    std::memcpy(peer, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
  } else if (!ipv6 && from.ss_family == AF_INET) {
    std::memcpy(peer, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
  }
}

// True means that an item was taken off the queue, even one that is of no interest. False means
// that recvmsg gave nothing, and the caller goes on to the ordinary datagrams.
bool ReceiveQueuedError(int fd, bool ipv6, uint8_t* buffer, size_t size, Received& out) {
  sockaddr_storage from{};
  iovec vector{buffer, size};
  alignas(cmsghdr) char control[512];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // With MSG_ERRQUEUE the address is the destination of the request that failed and the data is
  // that request. The error itself comes in the control messages.
  const ssize_t count = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (count < 0) {
    return false;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    const bool recverr = ipv6 ? header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_RECVERR
                              : header->cmsg_level == SOL_IP && header->cmsg_type == IP_RECVERR;
    // The length is checked before the copy, so a short control message is never read past its
    // end.
    if (!recverr || header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
      continue;
    }
    sock_extended_err error;
    // Copied out, since CMSG_DATA need not be aligned for the structure.
    std::memcpy(&error, CMSG_DATA(header), sizeof error);
    if (error.ee_origin != (ipv6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP)) {
      continue;
    }
    out.kind = Received::Kind::QueuedError;
    out.length = static_cast<size_t>(count);
    out.errorType = error.ee_type;
    CopyPeer(from, ipv6, out.peer);
    return true;
  }
  // A queued item that is not an ICMP error (a local one) is not about a reply; it is consumed.
  out.kind = Received::Kind::Nothing;
  return true;
}

}  // namespace

OpenedSocket OpenIcmpSocket(bool ipv6, SocketKind kind) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int protocol = ipv6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP;
  OpenedSocket opened;
  // The real user decides here, not the effective one. An explicit kind is taken as given, whoever
  // runs the process.
  opened.raw = kind == SocketKind::ByUser ? ::getuid() == 0 : kind == SocketKind::Raw;
  const int type = (opened.raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  opened.fd = ::socket(family, type, protocol);
  // Nothing runs between the failed call and the return, so errno still holds the reason for the
  // caller to log.
  if (opened.fd < 0) {
    return opened;
  }
  if (opened.raw) {
    FilterRawSocket(opened.fd, ipv6);
    return opened;
  }
  const int on = 1;
  if (ipv6) {
    ::setsockopt(opened.fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    // Binding to the wildcard address with port 0 makes the kernel pick a free identifier now, so
    // KernelIdentifier can read it before the first request is sent.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(opened.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    ::setsockopt(opened.fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(opened.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  return opened;
}

// A ping socket keeps its identifier in the port field of its local address, in network byte
// order: the bytes 0x12 0x34 come back as 0x1234.
std::optional<uint16_t> KernelIdentifier(int fd, bool ipv6) {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
    return std::nullopt;
  }
  const uint16_t port = ipv6 ? reinterpret_cast<const sockaddr_in6&>(name).sin6_port
                             : reinterpret_cast<const sockaddr_in&>(name).sin_port;
  return ntohs(port);
}

// Both kinds of item land in the same buffer, so the caller must finish with one before it asks
// for the next.
Received ReceiveIcmp(int fd, bool ipv6, uint8_t* buffer, size_t size) {
  Received out;
  if (ReceiveQueuedError(fd, ipv6, buffer, size, out)) {
    return out;
  }
  sockaddr_storage from{};
  iovec vector{buffer, size};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  const ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (count < 0) {
    // An interrupted call counts as an empty queue, so the caller waits again instead of failing
    // its probe.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return out;
    }
    out.kind = Received::Kind::Failed;
    out.error = errno;
    return out;
  }
  // An empty datagram is reported as a failure with error 0, since errno says nothing about a
  // successful call.
  if (count == 0) {
    out.kind = Received::Kind::Failed;
    return out;
  }
  out.kind = Received::Kind::Datagram;
  // MSG_TRUNC is not asked for, so the count is the bytes copied and never exceeds size.
  out.length = static_cast<size_t>(count);
  CopyPeer(from, ipv6, out.peer);
  return out;
}

}  // namespace telemetry::icmp
