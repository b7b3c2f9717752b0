/*
 * Turns the kernel's device events into calls that name the kinds of entries to compare again.
 * StartUeventWatch opens and binds the socket, then hands it to a detached thread that runs
 * Listen. That thread sleeps in poll, drains all queued datagrams, maps them through ReadUevent
 * and KindsOfUevent, and calls `resync` once with the kinds gathered.
 */
#include "ueventWatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace platform::iokit {

namespace {

// This is a request for 1 MiB. If the kernel grants less, overflow comes sooner, and Listen
// answers an overflow by naming both kinds.
constexpr int kReceiveBufferBytes = 1 << 20;
// The multicast group of the kernel's own events (1; the device manager's is 2).
constexpr unsigned kKernelGroup = 1;

void Add(std::vector<SysKind>& kinds, SysKind kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    kinds.push_back(kind);
  }
}

void Listen(int fd, const std::function<void(const std::vector<SysKind>&)>& resync) {
  // As large as the longest datagram ReadUevent takes, so one that fits here is not refused for
  // its length.
  std::vector<char> buffer(kMaxUeventBytes);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      continue;
    }
    // Everything queued now is one burst: one comparison per kind after it.
    std::vector<SysKind> kinds;
    for (;;) {
      sockaddr_nl sender{};
      iovec part{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &sender;
      message.msg_namelen = sizeof(sender);
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
      if (got < 0) {
        // Events were dropped and nobody can tell which, so both kinds are added; what is still
        // queued is drained as usual.
        if (errno == ENOBUFS) {
          Add(kinds, SysKind::pci);
          Add(kinds, SysKind::usb);
          continue;
        }
        if (errno == EINTR) {
          continue;
        }
        // Usually EAGAIN: the queue is empty and the burst is over.
        break;
      }
      if (sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        continue;
      }
      if (const auto event = ReadUevent(buffer.data(), static_cast<size_t>(got))) {
        for (const SysKind kind : KindsOfUevent(*event)) {
          Add(kinds, kind);
        }
      }
    }
    if (!kinds.empty()) {
      resync(kinds);
    }
  }
}

}  // namespace

std::vector<SysKind> KindsOfUevent(const Uevent& event) {
  if (event.subsystem == "usb") {
    return {SysKind::usb};
  }
  if (event.subsystem == "pci") {
    return {SysKind::pci};
  }
  return {};
}

void StartUeventWatch(std::function<void(const std::vector<SysKind>&)> resync) {
  // A failed socket or bind also uses up the flag, so a later call does not try again.
  static std::once_flag started;
  std::call_once(started, [&] {
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
      return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return;
    }
    // The thread is not joined and keeps its own `resync`, so whatever that refers to must live as
    // long as the process.
    std::thread([fd, resync = std::move(resync)] { Listen(fd, resync); }).detach();
  });
}

}  // namespace platform::iokit
