/*
 * Opens a netlink socket that listens for process events and decodes the datagrams it receives. A
 * caller uses OpenConnector, then passes the length and sender from ReceiveDatagram to
 * ParseDatagram, and ends with CloseConnector. Each netlink message wraps a connector message,
 * which wraps one kernel event record; ParseDatagram checks the length at each layer before
 * ReadEvent loads the fields. Opening and closing share SendListenOperation, which builds the same
 * layers for a request to the kernel.
 */
#include "procevents/ConnectorMessage.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace platform::procevents {

namespace {

// Copies the bytes because a record need not be aligned for T: after a 16-byte netlink header and
// a 20-byte connector header, the event begins at byte 36, which does not suit its 64-bit time.
// The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T Load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// The offset of a member of the kernel's event record, from the start of that record.
#define EVENT_OFFSET(member) offsetof(struct proc_event, member)

// The bytes an event needs up to the end of the member that is read last.
#define EVENT_NEEDS(member) (EVENT_OFFSET(member) + sizeof(((struct proc_event*)nullptr)->member))

// Each case requires the record to reach the last member it reads: 32 bytes for a fork, 24 for an
// exec, 28 for an exit. An exit of 28 to 39 bytes leaves the parent ids at 0; from 40 bytes on
// they are filled. A false result may leave `out` partly written, so ParseDatagram passes a fresh
// event for each message.
bool ReadEvent(const unsigned char* event, size_t length, ConnectorEvent& out) {
  if (length < EVENT_NEEDS(timestamp_ns)) {
    return false;
  }
  const uint32_t what = Load<uint32_t>(event + EVENT_OFFSET(what));
  out.timeNs = Load<uint64_t>(event + EVENT_OFFSET(timestamp_ns));
  switch (what) {
    case proc_event::PROC_EVENT_FORK:
      if (length < EVENT_NEEDS(event_data.fork.child_tgid)) {
        return false;
      }
      out.kind = ConnectorKind::kFork;
      out.parentPid = Load<pid_t>(event + EVENT_OFFSET(event_data.fork.parent_pid));
      out.parentTgid = Load<pid_t>(event + EVENT_OFFSET(event_data.fork.parent_tgid));
      out.pid = Load<pid_t>(event + EVENT_OFFSET(event_data.fork.child_pid));
      out.tgid = Load<pid_t>(event + EVENT_OFFSET(event_data.fork.child_tgid));
      return true;
    case proc_event::PROC_EVENT_EXEC:
      if (length < EVENT_NEEDS(event_data.exec.process_tgid)) {
        return false;
      }
      out.kind = ConnectorKind::kExec;
      out.pid = Load<pid_t>(event + EVENT_OFFSET(event_data.exec.process_pid));
      out.tgid = Load<pid_t>(event + EVENT_OFFSET(event_data.exec.process_tgid));
      return true;
    case proc_event::PROC_EVENT_EXIT:
      if (length < EVENT_NEEDS(event_data.exit.exit_code)) {
        return false;
      }
      out.kind = ConnectorKind::kExit;
      out.pid = Load<pid_t>(event + EVENT_OFFSET(event_data.exit.process_pid));
      out.tgid = Load<pid_t>(event + EVENT_OFFSET(event_data.exit.process_tgid));
      out.exitCode = Load<uint32_t>(event + EVENT_OFFSET(event_data.exit.exit_code));
      // Older kernels end the record before the parent.
      if (length >= EVENT_NEEDS(event_data.exit.parent_tgid)) {
        out.parentPid = Load<pid_t>(event + EVENT_OFFSET(event_data.exit.parent_pid));
        out.parentTgid = Load<pid_t>(event + EVENT_OFFSET(event_data.exit.parent_tgid));
      }
      return true;
    default:
      return false;
  }
}

#undef EVENT_NEEDS
#undef EVENT_OFFSET

}  // namespace

size_t ParseDatagram(const void* bytes, size_t length, uint32_t senderPort,
                     std::vector<ConnectorEvent>& events) {
  if (senderPort != 0 || bytes == nullptr) {
    return 0;
  }
  const auto* data = static_cast<const unsigned char*>(bytes);
  size_t count = 0;
  size_t at = 0;
  // `at` never passes `length`, because the step is checked before it is added, so this unsigned
  // subtraction cannot wrap.
  while (length - at >= sizeof(nlmsghdr)) {
    const auto header = Load<nlmsghdr>(data + at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) {
      break;
    }
    const unsigned char* payload = data + at + NLMSG_HDRLEN;
    const size_t payloadLength =
        header.nlmsg_len >= NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
    if (header.nlmsg_type == NLMSG_DONE && payloadLength >= sizeof(cn_msg)) {
      const auto message = Load<cn_msg>(payload);
      const size_t dataLength = payloadLength - sizeof(cn_msg);
      ConnectorEvent event;
      // The connector's own length must fit inside the netlink payload before ReadEvent may rely
      // on it, so the order of these conditions matters. Payload bytes beyond that length are
      // ignored.
      if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC &&
          message.len <= dataLength &&
          ReadEvent(payload + sizeof(cn_msg), message.len, event)) {
        events.push_back(event);
        ++count;
      }
    }
    // Messages start on 4-byte boundaries: a length of 61 advances by 64. If only 61 bytes remain,
    // the loop ends here, after the message itself has been handled.
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step == 0 || step > length - at) {
      break;
    }
    at += step;
  }
  return count;
}

namespace {

// Reads errno, so it must run before any cleanup call such as close, which can change it.
std::string SystemError(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

// Tells the kernel to start or stop reporting to this socket. True only when the whole request was
// sent; otherwise errno holds the reason if sendto failed.
bool SendListenOperation(int fd, proc_cn_mcast_op operation) {
  const uint32_t op = operation;
  // The request takes 40 bytes: the netlink header at 0, the connector message at 16 and the
  // four-byte operation at 36.
  alignas(nlmsghdr) unsigned char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(op))] = {};
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(op));
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_pid = static_cast<uint32_t>(::getpid());
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(op);
  std::memcpy(request, &header, sizeof(header));
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof(message));
  std::memcpy(request + NLMSG_HDRLEN + sizeof(message), &op, sizeof(op));
  sockaddr_nl kernel{};
  // The port stays 0, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, request, header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel)) == static_cast<ssize_t>(header.nlmsg_len);
}

}  // namespace

int OpenConnector(int receiveBuffer, std::string* error) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) {
    *error = SystemError("process events: no connector socket");
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // This field is a bit mask of groups; CN_IDX_PROC is 1, so its lowest bit selects group 1. The
  // port is left 0, and the kernel assigns one.
  address.nl_groups = CN_IDX_PROC;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = SystemError("process events: cannot join the connector's group");
    ::close(fd);
    return -1;
  }
  const int size = receiveBuffer;
  // The forced size may exceed the system's limit but needs privilege; the plain option is held to
  // that limit. Neither failing stops the opening, so the buffer may be smaller than asked.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (!SendListenOperation(fd, PROC_CN_MCAST_LISTEN)) {
    *error = SystemError("process events: the connector refuses to report");
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseConnector(int fd) {
  // The kernel counts its listeners; a socket that just closes would stay counted.
  SendListenOperation(fd, PROC_CN_MCAST_IGNORE);
  ::close(fd);
}

// Check the result before using `sender`: when nothing was received the address stays zeroed, and
// 0 is also the kernel's port.
ssize_t ReceiveDatagram(int fd, void* buffer, size_t size, uint32_t& sender) {
  sockaddr_nl from{};
  iovec part{buffer, size};
  msghdr header{};
  header.msg_name = &from;
  header.msg_namelen = sizeof(from);
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT);
  sender = from.nl_pid;
  return n;
}

}  // namespace platform::procevents
