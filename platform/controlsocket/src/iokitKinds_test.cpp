#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controlsocket/StandIns.h"
#include "iokit/Control.h"
#include "iokit/HIDEventSystem.h"
#include "testSupport/testRoot.h"

namespace platform::controlsocket {
namespace {

namespace iokit = platform::iokit::control;

class IOKitKinds : public ::testing::Test {
 protected:
  // With the /sys root switched off, devices of the machine running the tests cannot turn up in
  // searches; tests that want such entries set their own root later.
  void SetUp() override {
    iokit::Reset();
    iokit::SetSysRoot("");
    RegisterIOKitKinds(m_registry);
  }
  // Drops entries and switches such as matchingFails, which would otherwise reach into the next
  // test.
  void TearDown() override { iokit::Reset(); }
  // Json::parse throws on a reply that is not JSON, which fails the test.
  Json Handle(const std::string& line) { return Json::parse(m_registry.Handle(line)); }

  Registry m_registry;
};

// The entry's properties, in the stand-in's text form of platform objects.
std::string Describe(io_registry_entry_t entry) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0) != kIOReturnSuccess) {
    return "<none>";
  }
  CFStringRef text = CFCopyDescription(properties);
  // The characters belong to text, so they are copied into result before text is released.
  std::string result = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  CFRelease(text);
  CFRelease(properties);
  return result;
}

TEST_F(IOKitKinds, EntriesCarryEveryKindOfPropertyValue) {
  const Json reply = Handle(
      R"({"kind":"iokit.entry","classes":["IOAccelerator","IOService"],"properties":{)"
      R"("model":"GPU","vendor-id":{"$data":"ab000000"},"integratedGPU":true,)"
      R"("PerformanceStatistics":{"Device Utilization %":17,"ratio":0.5},"list":[1,"two"]}})");
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  const auto entry = reply["entry"].get<io_registry_entry_t>();

  io_iterator_t iterator = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOAccelerator"),
                                         &iterator),
            kIOReturnSuccess);
  const io_object_t found = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  ASSERT_EQ(found, entry);
  CFMutableDictionaryRef properties = nullptr;
  ASSERT_EQ(IORegistryEntryCreateCFProperties(found, &properties, nullptr, 0), kIOReturnSuccess);
  IOObjectRelease(found);
  // This and the other values read below are borrowed from properties and stay valid until it is
  // released.
  const auto data = static_cast<CFDataRef>(CFDictionaryGetValue(properties, CFSTR("vendor-id")));
  ASSERT_EQ(CFGetTypeID(data), CFDataGetTypeID());
  ASSERT_EQ(CFDataGetLength(data), 4);
  EXPECT_EQ(CFDataGetBytePtr(data)[0], 0xab);
  // Comparing pointers is enough, as CoreFoundation has a single true object and PropertyValue
  // stores that very one.
  EXPECT_EQ(CFDictionaryGetValue(properties, CFSTR("integratedGPU")), kCFBooleanTrue);
  const auto statistics = static_cast<CFDictionaryRef>(
      CFDictionaryGetValue(properties, CFSTR("PerformanceStatistics")));
  const auto utilization =
      static_cast<CFNumberRef>(CFDictionaryGetValue(statistics, CFSTR("Device Utilization %")));
  // 17 has to stay an integer and 0.5 a floating point number, since readers can ask a CFNumber
  // which of the two it is.
  EXPECT_FALSE(CFNumberIsFloatType(utilization));
  EXPECT_TRUE(CFNumberIsFloatType(
      static_cast<CFNumberRef>(CFDictionaryGetValue(statistics, CFSTR("ratio")))));
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(CFDictionaryGetValue(properties,
                                                                         CFSTR("list")))),
            2);
  CFRelease(properties);

  // A child of it, then the parent taken out: the child's parent stays readable.
  const Json child = Handle(R"({"kind":"iokit.entry","classes":["IOService"],"parent":)" +
                            std::to_string(entry) + "}");
  ASSERT_TRUE(child["ok"].get<bool>()) << child.dump();
  EXPECT_TRUE(Handle(R"({"kind":"iokit.remove","entry":)" + std::to_string(entry) + "}")["ok"]);
  // Describe reads the child itself, whose own properties must outlast the removal of its parent.
  EXPECT_NE(Describe(child["entry"].get<io_registry_entry_t>()), "<none>");
}

TEST_F(IOKitKinds, RefusedRequestsChangeNothing) {
  // Several lines sit just past a limit: 256 for a byte, 4294967296 for a 32-bit message type,
  // 10001 and -1 for the wait. "abc" has an odd number of digits, 18446744073709551615 exceeds a
  // signed 64-bit integer, and {"$data":"00"} as the whole of "properties" is data where a
  // dictionary is needed.
  const char* lines[] = {
      R"({"kind":"iokit.entry"})",
      R"({"kind":"iokit.entry","classes":[]})",
      R"({"kind":"iokit.entry","classes":["IOService",3]})",
      R"({"kind":"iokit.entry","classes":["IOService"],"properties":[1]})",
      R"({"kind":"iokit.entry","classes":["IOService"],"properties":{"a":null}})",
      R"({"kind":"iokit.entry","classes":["IOService"],"properties":{"a":{"$data":"abc"}}})",
      R"({"kind":"iokit.entry","classes":["IOService"],"properties":{"$data":"00"}})",
      R"({"kind":"iokit.entry","classes":["IOService"],"properties":{"a":18446744073709551615}})",
      R"({"kind":"iokit.entry","classes":["IOService"],"parent":99999})",
      (R"({"kind":"iokit.entry","classes":["IOService"],"properties":)"
       R"({"a":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]}})"),
      R"({"kind":"iokit.smc"})",
      R"({"kind":"iokit.smc","keys":{"TC0":{"bytes":[1]}}})",
      R"({"kind":"iokit.smc","keys":{"TC0D":{"bytes":[256]}}})",
      R"({"kind":"iokit.smc","keys":{"TC0D":{"type":"sp78"}}})",
      R"({"kind":"iokit.hid","services":[{"temperature":"hot"}]})",
      R"({"kind":"iokit.hid"})",
      R"({"kind":"iokit.sysRoot"})",
      R"({"kind":"iokit.uevent","action":"add","subsystem":"usb"})",
      R"({"kind":"iokit.uevent","action":"add","path":"/devices/x\n","subsystem":"usb"})",
      R"({"kind":"iokit.uevent","action":"","path":"/devices/x","subsystem":"usb"})",
      R"({"kind":"iokit.power"})",
      R"({"kind":"iokit.power","message":"nap"})",
      R"({"kind":"iokit.power","message":-1})",
      R"({"kind":"iokit.power","message":4294967296})",
      R"({"kind":"iokit.power","message":"canSleep","wait":10001})",
      R"({"kind":"iokit.power","message":"canSleep","wait":-1})",
      R"({"kind":"iokit.powerFails"})",
      R"({"kind":"iokit.interfaceParent","parent":1})",
      R"({"kind":"iokit.interfaceParent","name":"en0","parent":99999})",
  };
  for (const char* line : lines) {
    const Json reply = Handle(line);
    EXPECT_FALSE(reply["ok"].get<bool>()) << line;
    EXPECT_TRUE(reply["error"].is_string()) << line;
  }
  // The entry requests with usable classes name IOService, so one registered despite its error
  // reply would be found here.
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOService")),
            IO_OBJECT_NULL);
}

TEST_F(IOKitKinds, ControllerAndTemperatureServices) {
  ASSERT_TRUE(Handle(R"({"kind":"iokit.smc","keys":{"TC0D":{"bytes":[47,128]}}})")["ok"]);
  io_service_t smc = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
  EXPECT_NE(smc, IO_OBJECT_NULL);
  IOObjectRelease(smc);
  ASSERT_TRUE(Handle(R"({"kind":"iokit.smc","keys":null})")["ok"]);
  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC")),
            IO_OBJECT_NULL);

  // The first temperature is a whole number, to be read back as 48.0; the second service has none
  // and must give no event.
  ASSERT_TRUE(Handle(R"({"kind":"iokit.hid","services":[{"product":"pACC 1","temperature":48},)"
                     R"({"product":"PMU tcal"}]})")["ok"]);
  IOHIDEventSystemClientRef client = IOHIDEventSystemClientCreate(nullptr);
  CFArrayRef services = IOHIDEventSystemClientCopyServices(client);
  ASSERT_EQ(CFArrayGetCount(services), 2);
  auto first = (IOHIDServiceClientRef)CFArrayGetValueAtIndex(services, 0);
  IOHIDEventRef event = IOHIDServiceClientCopyEvent(first, 15, 0, 0);
  ASSERT_NE(event, nullptr);
  // The field number 0xF0000 is the event type 15 shifted left by 16 bits, so the two have to be
  // changed together.
  EXPECT_EQ(IOHIDEventGetFloatValue(event, 0xF0000), 48.0);
  CFRelease(event);
  EXPECT_EQ(IOHIDServiceClientCopyEvent((IOHIDServiceClientRef)CFArrayGetValueAtIndex(services, 1),
                                        15, 0, 0),
            nullptr);
  CFRelease(services);
  CFRelease(client);

  EXPECT_TRUE(Handle(R"({"kind":"iokit.matchingFails","fails":true})")["ok"]);
  io_iterator_t iterator = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOService"),
                                         &iterator),
            kIOReturnError);
}

// The names of the entries one notification's callback read, one text per call.
void Collect(void* refCon, io_iterator_t iterator) {
  std::string names;
  // Reads until the iterator is empty, which is how IOKit arms a matching notification for the
  // next arrival. Two entries in one call give "a,b"; a call without entries still adds an empty
  // text.
  while (io_object_t entry = IOIteratorNext(iterator)) {
    CFMutableDictionaryRef properties = nullptr;
    IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0);
    const auto name = static_cast<CFStringRef>(CFDictionaryGetValue(properties, CFSTR("IOName")));
    names += (names.empty() ? "" : ",") +
             std::string(name != nullptr ? CFStringGetCStringPtr(name, kCFStringEncodingUTF8)
                                         : "?");
    CFRelease(properties);
    IOObjectRelease(entry);
  }
  static_cast<std::vector<std::string>*>(refCon)->push_back(names);
}

TEST_F(IOKitKinds, EntriesAndDeviceEventsTellTheMatchingNotifications) {
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port),
                     kCFRunLoopDefaultMode);
  std::vector<std::string> arrived;
  std::vector<std::string> gone;
  io_iterator_t matched = IO_OBJECT_NULL;
  io_iterator_t terminated = IO_OBJECT_NULL;
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification,
                                             IOServiceMatching("IOPCIDevice"), Collect, &arrived,
                                             &matched),
            kIOReturnSuccess);
  // Empties the first iterator by hand, as IOKit asks of a new matching notification. With nothing
  // registered yet this adds an empty text, which arrived.clear() drops below.
  Collect(&arrived, matched);
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                             IOServiceMatching("IOPCIDevice"), Collect, &gone,
                                             &terminated),
            kIOReturnSuccess);
  arrived.clear();

  const Json reply =
      Handle(R"({"kind":"iokit.entry","classes":["IOPCIDevice"],"properties":{"IOName":"gpu"}})");
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  // A time limit of 0 handles what is already waiting and returns at once, so the callback must
  // have been made ready by the request itself.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(arrived, std::vector<std::string>{"gpu"});
  EXPECT_TRUE(Handle(R"({"kind":"iokit.remove","entry":)" + std::to_string(reply["entry"].get<int>()) +
                     "}")["ok"]);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(gone, std::vector<std::string>{"gpu"});

  // A PCI function that appears in the folder standing for /sys, told by its event.
  telemetry::testing::TestRoot root;
  const std::string folder = root.Path() + "/sys/devices/pci0000:00/0000:00:03.0";
  // The two numbers reappear without their 0x as the entry's name, "pci8086,1901".
  telemetry::testing::WriteFile(folder + "/vendor", "0x8086\n");
  telemetry::testing::WriteFile(folder + "/device", "0x1901\n");
  telemetry::testing::MakeFolders(root.Path() + "/sys/bus/pci/devices");
  // As in the real /sys, the bus folder holds a link to the device's folder.
  ASSERT_EQ(::symlink(folder.c_str(),
                      (root.Path() + "/sys/bus/pci/devices/0000:00:03.0").c_str()),
            0);
  ASSERT_TRUE(Handle(R"({"kind":"iokit.sysRoot","root":")" + root.Path() + R"(/sys"})")["ok"]);
  // The event's path begins below the folder standing for /sys, so it starts with /devices and
  // leaves out the test root.
  EXPECT_TRUE(Handle(R"({"kind":"iokit.uevent","action":"add",)"
                     R"("path":"/devices/pci0000:00/0000:00:03.0","subsystem":"pci"})")["ok"]);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(arrived, (std::vector<std::string>{"gpu", "pci8086,1901"}));

  // The callbacks were given pointers to arrived and gone, so the notifications are taken down
  // while both vectors still exist.
  IOObjectRelease(matched);
  IOObjectRelease(terminated);
  IONotificationPortDestroy(port);
}

TEST_F(IOKitKinds, AnEntryBecomesTheParentOfANetworkInterface) {
  telemetry::testing::TestRoot root;
  telemetry::testing::WriteFile(root.Path() + "/sys/class/net/en0/type", "1\n");
  iokit::SetSysRoot(root.Path() + "/sys");
  const Json controller = Handle(
      R"({"kind":"iokit.entry","classes":["IOEthernetController"],"properties":{"IOModel":"Gb"}})");
  ASSERT_TRUE(controller["ok"].get<bool>()) << controller.dump();
  const std::string entry = std::to_string(controller["entry"].get<io_registry_entry_t>());
  auto parentOfEn0 = [] {
    io_service_t interface =
        IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOEthernetInterface"));
    // The result of the call below is not looked at; a parent still null afterwards is what shows
    // that the interface has none.
    io_registry_entry_t parent = IO_OBJECT_NULL;
    IORegistryEntryGetParentEntry(interface, kIOServicePlane, &parent);
    const std::string text = parent != IO_OBJECT_NULL ? Describe(parent) : "<none>";
    IOObjectRelease(interface);
    if (parent != IO_OBJECT_NULL) {
      IOObjectRelease(parent);
    }
    return text;
  };
  EXPECT_EQ(parentOfEn0(), "<none>");
  EXPECT_TRUE(
      Handle(R"({"kind":"iokit.interfaceParent","name":"en0","parent":)" + entry + "}")["ok"]);
  // "Gb" is the controller's IOModel value, so finding it in the description shows which entry the
  // parent is.
  EXPECT_NE(parentOfEn0().find("Gb"), std::string::npos) << parentOfEn0();
  EXPECT_TRUE(Handle(R"({"kind":"iokit.interfaceParent","name":"en0","parent":null})")["ok"]);
  EXPECT_EQ(parentOfEn0(), "<none>");
}

}  // namespace
}  // namespace platform::controlsocket

namespace platform::controlsocket {
namespace {

// The registration below passes no context pointer, so Record leaves the message types here.
std::vector<uint32_t> g_messages;

// Never acknowledges a message, which is why "acknowledged" is expected to be 0.
void Record(void*, io_service_t, uint32_t type, void*) { g_messages.push_back(type); }

TEST_F(IOKitKinds, PowerMessagesReachTheRegistrationsAndRegistrationCanBeMadeToFail) {
  IONotificationPortRef port = nullptr;
  io_object_t notifier = IO_OBJECT_NULL;
  const io_connect_t root = IORegisterForSystemPower(nullptr, &port, &Record, &notifier);
  ASSERT_NE(root, MACH_PORT_NULL);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port),
                     kCFRunLoopCommonModes);
  const Json first = Handle(R"({"kind":"iokit.power","message":"willPowerOn"})");
  EXPECT_TRUE(first["ok"].get<bool>()) << first;
  // Counts the registration although Record has not run yet: this test does not run the loop until
  // both messages are sent.
  EXPECT_EQ(first["delivered"], 1);
  EXPECT_EQ(first["acknowledged"], 0);
  // The number is 0xE0000300, the value of kIOMessageSystemHasPoweredOn, so the second recorded
  // type can be compared by name.
  const Json second = Handle(R"({"kind":"iokit.power","message":3758097152,"wait":10})");
  EXPECT_GT(second["id"].get<int64_t>(), first["id"].get<int64_t>());
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(g_messages, (std::vector<uint32_t>{kIOMessageSystemWillPowerOn,
                                               kIOMessageSystemHasPoweredOn}));
  IODeregisterForSystemPower(&notifier);
  IOServiceClose(root);
  IONotificationPortDestroy(port);

  EXPECT_TRUE(Handle(R"({"kind":"iokit.powerFails","fails":true})")["ok"].get<bool>());
  EXPECT_EQ(IORegisterForSystemPower(nullptr, &port, &Record, &notifier), MACH_PORT_NULL);
  // With the first registration removed and the second refused, the message has nobody to go to.
  EXPECT_EQ(Handle(R"({"kind":"iokit.power","message":"canSleep"})")["delivered"], 0);
}

}  // namespace
}  // namespace platform::controlsocket
