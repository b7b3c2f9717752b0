#include "procevents/ConnectorMessage.h"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>

namespace platform::procevents {
namespace {

// One netlink message of the connector, as the kernel sends it: `eventBytes` of the event kept
// (a shorter record than today's, as older kernels send for exits).
std::string Message(const proc_event& event, size_t eventBytes = sizeof(proc_event),
                    uint32_t idx = CN_IDX_PROC, uint16_t type = NLMSG_DONE) {
  std::string bytes(NLMSG_SPACE(sizeof(cn_msg) + eventBytes), '\0');
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + eventBytes));
  header.nlmsg_type = type;
  cn_msg message{};
  message.id.idx = idx;
  message.id.val = CN_VAL_PROC;
  message.len = static_cast<uint16_t>(eventBytes);
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &message, sizeof(message));
  std::memcpy(bytes.data() + NLMSG_HDRLEN + sizeof(cn_msg), &event, eventBytes);
  return bytes;
}

proc_event Fork(pid_t parent, pid_t child, pid_t childTgid) {
  proc_event event{};
  event.what = proc_event::PROC_EVENT_FORK;
  event.timestamp_ns = 111;
  event.event_data.fork = {parent, parent, child, childTgid};
  return event;
}

proc_event Exec(pid_t pid) {
  proc_event event{};
  event.what = proc_event::PROC_EVENT_EXEC;
  event.timestamp_ns = 222;
  event.event_data.exec = {pid, pid};
  return event;
}

proc_event Exit(pid_t pid, uint32_t code, pid_t parent) {
  proc_event event{};
  event.what = proc_event::PROC_EVENT_EXIT;
  event.timestamp_ns = 333;
  event.event_data.exit.process_pid = pid;
  event.event_data.exit.process_tgid = pid;
  event.event_data.exit.exit_code = code;
  event.event_data.exit.parent_pid = parent;
  event.event_data.exit.parent_tgid = parent;
  return event;
}

std::vector<ConnectorEvent> Parse(const std::string& bytes, uint32_t sender = 0) {
  std::vector<ConnectorEvent> events;
  const size_t count = ParseDatagram(bytes.data(), bytes.size(), sender, events);
  EXPECT_EQ(count, events.size());
  return events;
}

TEST(ConnectorMessage, ForksExecsAndExitsAreReadInOrderFromOneDatagram) {
  const auto events = Parse(Message(Fork(10, 11, 11)) + Message(Exec(11)) +
                            Message(Exit(11, 3 << 8, 10)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, ConnectorKind::kFork);
  EXPECT_EQ(events[0].parentTgid, 10);
  EXPECT_EQ(events[0].tgid, 11);
  EXPECT_EQ(events[0].timeNs, 111u);
  EXPECT_EQ(events[1].kind, ConnectorKind::kExec);
  EXPECT_EQ(events[1].pid, 11);
  EXPECT_EQ(events[2].kind, ConnectorKind::kExit);
  EXPECT_EQ(events[2].exitCode, 3u << 8);
  EXPECT_EQ(events[2].parentTgid, 10);
}

TEST(ConnectorMessage, WhatIsNotTheKernelsProcessEventIsPassedOver) {
  proc_event uid{};
  uid.what = proc_event::PROC_EVENT_UID;
  proc_event ack{};
  ack.what = proc_event::PROC_EVENT_NONE;
  const std::string exec = Message(Exec(5));
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t sender;
    size_t events;
  } cases[] = {
      {"another process sent it", exec, 4242, 0},
      {"another connector", Message(Exec(5), sizeof(proc_event), CN_IDX_PROC + 1), 0, 0},
      {"an error message", Message(Exec(5), sizeof(proc_event), CN_IDX_PROC, NLMSG_ERROR), 0, 0},
      {"an id change and the acknowledgement", Message(uid) + Message(ack), 0, 0},
      {"an exec cut before its process", Message(Exec(5), 20), 0, 0},
      {"a datagram cut inside its message", exec.substr(0, exec.size() - 8), 0, 0},
      {"a header alone", exec.substr(0, NLMSG_HDRLEN), 0, 0},
      {"nothing", "", 0, 0},
      {"a good message after a passed one", Message(uid) + exec, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<ConnectorEvent> events;
    EXPECT_EQ(ParseDatagram(c.bytes.data(), c.bytes.size(), c.sender, events), c.events) << c.what;
    EXPECT_EQ(events.size(), c.events) << c.what;
  }
}

TEST(ConnectorMessage, AnExitOfAnOlderKernelHasNoParentAndAThreadKeepsItsProcess) {
  const auto old = Parse(Message(Exit(7, 9, 1), offsetof(proc_event, event_data.exit.parent_pid)));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].parentTgid, 0);
  EXPECT_EQ(old[0].exitCode, 9u);
  const auto thread = Parse(Message(Fork(10, 12, 10)));
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0].pid, 12);
  EXPECT_EQ(thread[0].tgid, 10);
}

}  // namespace
}  // namespace platform::procevents
