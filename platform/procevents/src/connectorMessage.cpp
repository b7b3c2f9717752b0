#include "procevents/ConnectorMessage.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstring>

namespace platform::procevents {

namespace {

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
      if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC &&
          message.len <= dataLength &&
          ReadEvent(payload + sizeof(cn_msg), message.len, event)) {
        events.push_back(event);
        ++count;
      }
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step == 0 || step > length - at) {
      break;
    }
    at += step;
  }
  return count;
}

}  // namespace platform::procevents
