/*
 * Checks ReadUevent and KindsOfUevent on datagrams built in memory, with no socket or thread. One
 * test reads well-formed events and maps them to their kinds; the other runs a table of inputs,
 * each with one reason to be refused.
 */
#include "uevent.h"

#include <gtest/gtest.h>

#include <string>

#include "ueventWatch.h"

namespace platform::iokit {
namespace {

// NUL-separated fields; `end` adds the last NUL.
std::string Datagram(std::initializer_list<std::string> fields, bool end = true) {
  std::string bytes;
  for (const std::string& field : fields) {
    bytes += field;
    bytes.push_back('\0');
  }
  // Without this NUL the last field runs to the end of the bytes, a form the reader must accept
  // too.
  if (!end && !bytes.empty()) {
    bytes.pop_back();
  }
  return bytes;
}

TEST(Uevent, ReadsTheKernelsDatagram) {
  const std::string bytes = Datagram({"add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0",
                                      "ACTION=add",
                                      "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0",
                                      "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                                      "MODALIAS=usb:v05ACp8290d0100dc00dsc00dp00ic03isc01ip02in00",
                                      "SEQNUM=2876"},
                                     false);
  // MODALIAS is among the fields to show that a key the reader does not know is passed over and
  // does not refuse the event.
  const auto event = ReadUevent(bytes.data(), bytes.size());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, "add");
  EXPECT_EQ(event->devicePath, "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0");
  EXPECT_EQ(event->subsystem, "usb");
  EXPECT_EQ(event->deviceType, "usb_interface");
  EXPECT_EQ(event->sequence, 2876u);
  // The path runs through a PCI controller, yet the kind is usb alone: SUBSYSTEM decides, not the
  // path.
  EXPECT_EQ(KindsOfUevent(*event), std::vector<SysKind>{SysKind::usb});

  // The header alone is an event too; its bus is unknown.
  const std::string bare = Datagram({"change@/devices/virtual/mem/null"});
  const auto minimal = ReadUevent(bare.data(), bare.size());
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->sequence);
  EXPECT_TRUE(KindsOfUevent(*minimal).empty());
  const std::string pci = Datagram({"remove@/devices/pci0000:00/0000:00:02.0", "SUBSYSTEM=pci"});
  EXPECT_EQ(KindsOfUevent(*ReadUevent(pci.data(), pci.size())), std::vector<SysKind>{SysKind::pci});
}

TEST(Uevent, RefusesWhatIsNotOne) {
  // The bytes are held as std::string because they contain NULs, which a C string would end at.
  // The sequence of twenty nines exceeds the 64-bit limit, and the "too long" case has 13 + 8192 +
  // 1 = 8206 bytes against a limit of 8192.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"device manager's message", Datagram({"libudev", "\xfe\xed\xca\xfe"})},
      {"no separator", Datagram({"add/devices/x", "SUBSYSTEM=usb"})},
      {"no action", Datagram({"@/devices/x"})},
      {"no path", Datagram({"add@"})},
      {"control character in the path", Datagram({"add@/devices/x\n", "SUBSYSTEM=usb"})},
      {"field without a value", Datagram({"add@/devices/x", "SUBSYSTEM"})},
      {"other action in the fields", Datagram({"add@/devices/x", "ACTION=remove"})},
      {"other path in the fields", Datagram({"add@/devices/x", "DEVPATH=/devices/y"})},
      {"sequence not a number", Datagram({"add@/devices/x", "SEQNUM=12a"})},
      {"sequence empty", Datagram({"add@/devices/x", "SEQNUM="})},
      {"sequence too large", Datagram({"add@/devices/x", "SEQNUM=99999999999999999999"})},
      {"too long", Datagram({"add@/devices/" + std::string(kMaxUeventBytes, 'x')})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadUevent(c.bytes.data(), c.bytes.size())) << c.what;
  }
  // The size is not zero here, so it is the null pointer itself that is refused.
  EXPECT_FALSE(ReadUevent(nullptr, 4));
}

}  // namespace
}  // namespace platform::iokit
