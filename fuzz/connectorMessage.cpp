// A datagram of the kernel's process-events connector, as the machine feed reads it: netlink
// messages holding connector messages holding process events. What is read is what the bytes
// say: every event lies within the datagram, one for each message at the most, and nothing at all
// is read of a datagram from any sender but the kernel.
#include <linux/connector.h>
#include <linux/netlink.h>

#include <vector>

#include "fuzzSupport.h"
#include "procevents/ConnectorMessage.h"

namespace pe = platform::procevents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<pe::ConnectorEvent> events;
  const size_t count = pe::ParseDatagram(data, size, 0, events);
  FUZZ_CHECK(count == events.size());
  FUZZ_CHECK(count <= size / (NLMSG_HDRLEN + sizeof(cn_msg)));
  for (const pe::ConnectorEvent& event : events) {
    FUZZ_CHECK(event.kind == pe::ConnectorKind::kFork || event.kind == pe::ConnectorKind::kExec ||
               event.kind == pe::ConnectorKind::kExit);
    FUZZ_CHECK(event.kind == pe::ConnectorKind::kExit || event.exitCode == 0);
  }
  std::vector<pe::ConnectorEvent> other;
  FUZZ_CHECK(pe::ParseDatagram(data, size, 4242, other) == 0 && other.empty());
  return 0;
}
