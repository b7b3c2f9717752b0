// Matching notifications of the IOKit stand-in: what a port's run-loop source delivers when
// entries come and go through the control interface and through /sys and its uevents.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iokit/Control.h"
#include "sysFixture.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

namespace control = platform::iokit::control;
using platform::iokit::testing::SysFixture;

CFDictionaryRef Named(const std::string& name) {
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef value = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
  CFDictionarySetValue(properties, CFSTR("name"), value);
  CFRelease(value);
  return properties;
}

io_registry_entry_t Add(std::vector<std::string> classes, const std::string& name,
                        io_registry_entry_t parent = IO_OBJECT_NULL) {
  CFDictionaryRef properties = Named(name);
  control::EntrySpec spec;
  spec.classes = std::move(classes);
  spec.properties = properties;
  spec.parent = parent;
  const io_registry_entry_t entry = control::AddEntry(spec);
  CFRelease(properties);
  return entry;
}

// A property as text: a string as it is, a number in decimal, anything else "?".
std::string Property(io_object_t entry, const char* key) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, nullptr, 0) != kIOReturnSuccess) {
    return "<unreadable>";
  }
  std::string text = "?";
  const void* value = CFDictionaryGetValue(properties, __CFStringMakeConstantString(key));
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
    text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  } else if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
    int64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    text = std::to_string(number);
  }
  CFRelease(properties);
  return text;
}

// What the callbacks of one notification were handed: one call per line, the entries it read
// by the property `key`, and the thread that called.
class Listener {
 public:
  explicit Listener(const char* key = "name") : m_key(key) {}

  static void Callback(void* refCon, io_iterator_t iterator) {
    static_cast<Listener*>(refCon)->Read(iterator);
  }
  void Read(io_iterator_t iterator) {
    std::string call;
    while (io_object_t entry = IOIteratorNext(iterator)) {
      call += (call.empty() ? "" : ",") + Property(entry, m_key);
      IOObjectRelease(entry);
    }
    std::lock_guard lock(m_mutex);
    m_calls.push_back(call);
    m_thread = std::this_thread::get_id();
    m_lastCall = ++s_calls;
  }
  // The order of this listener's last call among all listeners' calls.
  int LastCall() {
    std::lock_guard lock(m_mutex);
    return m_lastCall;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
  }
  size_t Count() {
    std::lock_guard lock(m_mutex);
    return m_calls.size();
  }
  std::thread::id Thread() {
    std::lock_guard lock(m_mutex);
    return m_thread;
  }

 private:
  const char* m_key;
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::thread::id m_thread;
  int m_lastCall = 0;
  static inline std::atomic<int> s_calls{0};
};

class IOKitNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Reset();
    control::SetSysRoot("");
  }
  void TearDown() override {
    for (io_object_t notification : m_notifications) {
      IOObjectRelease(notification);
    }
    if (m_port != nullptr) {
      IONotificationPortDestroy(m_port);
    }
    EXPECT_EQ(control::OutstandingReferences(), 0u);
    control::Reset();
  }

  // A port whose source is on this thread's run loop.
  void MakePort() {
    m_port = IONotificationPortCreate(kIOMainPortDefault);
    ASSERT_NE(m_port, nullptr);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_port),
                       kCFRunLoopCommonModes);
  }
  // Registers a notification and reads what its iterator holds at first, as the platform's
  // users do to arm it.
  std::string Watch(const char* type, const char* className, Listener& listener) {
    io_iterator_t notification = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceAddMatchingNotification(m_port, type, IOServiceMatching(className),
                                               &Listener::Callback, &listener, &notification),
              kIOReturnSuccess);
    m_notifications.push_back(notification);
    listener.Read(notification);
    return listener.Take().front();
  }
  // One pass of this thread's run loop over what is ready: the signals were given before the
  // change that caused them returned.
  static void RunOnce() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false); }

  IONotificationPortRef m_port = nullptr;
  std::vector<io_object_t> m_notifications;
};

TEST_F(IOKitNotifications, EntriesGivenAndTakenReachTheirClassesCallbacksWhenTheLoopRuns) {
  const io_registry_entry_t device = Add({"IOUSBDevice", "IOService"}, "receiver");
  Add({"IOUSBInterface", "IOService"}, "keys", device);
  MakePort();
  Listener arrivals;
  Listener removals;
  Listener services;
  // A matched notification starts with what matches already; a terminated one empty.
  EXPECT_EQ(Watch(kIOMatchedNotification, "IOUSBInterface", arrivals), "keys");
  EXPECT_EQ(Watch(kIOTerminatedNotification, "IOUSBDevice", removals), "");
  EXPECT_EQ(Watch(kIOMatchedNotification, "IOService", services), "receiver,keys");

  // Nothing is called before the loop runs; then once per notification with all that came.
  Add({"IOUSBInterface", "IOService"}, "pointer", device);
  Add({"IOUSBInterface", "IOService"}, "buttons", device);
  Add({"IOPCIDevice", "IOService"}, "bridge");
  EXPECT_EQ(arrivals.Count(), 0u);
  RunOnce();
  EXPECT_EQ(arrivals.Take(), (std::vector<std::string>{"pointer,buttons"}));
  EXPECT_EQ(services.Take(), (std::vector<std::string>{"pointer,buttons,bridge"}));
  EXPECT_TRUE(removals.Take().empty());

  // A terminated entry is handed over still readable; its children stay registered.
  control::RemoveEntry(device);
  RunOnce();
  EXPECT_EQ(removals.Take(), (std::vector<std::string>{"receiver"}));
  EXPECT_TRUE(arrivals.Take().empty());

  // Releasing the iterator ends that notification only.
  IOObjectRelease(m_notifications[0]);
  m_notifications.erase(m_notifications.begin());
  Add({"IOUSBInterface", "IOService"}, "late");
  RunOnce();
  EXPECT_TRUE(arrivals.Take().empty());
  EXPECT_EQ(services.Take(), (std::vector<std::string>{"late"}));

  // A destroyed port calls no more and lets go of what was not read.
  Add({"IOUSBInterface", "IOService"}, "unread");
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(m_port);
  CFRetain(source);
  IONotificationPortDestroy(m_port);
  m_port = nullptr;
  EXPECT_FALSE(CFRunLoopSourceIsValid(source));
  CFRelease(source);
  RunOnce();
  EXPECT_TRUE(services.Take().empty());
}

TEST_F(IOKitNotifications, RefusedRegistrations) {
  MakePort();
  Listener listener;
  io_iterator_t notification = 5;
  EXPECT_EQ(IOServiceAddMatchingNotification(m_port, "IOServicePublish",
                                             IOServiceMatching("IOService"), &Listener::Callback,
                                             &listener, &notification),
            kIOReturnBadArgument);
  EXPECT_EQ(notification, IO_OBJECT_NULL);
  EXPECT_EQ(IOServiceAddMatchingNotification(nullptr, kIOMatchedNotification,
                                             IOServiceMatching("IOService"), &Listener::Callback,
                                             &listener, &notification),
            kIOReturnBadArgument);
  EXPECT_EQ(IOServiceAddMatchingNotification(m_port, kIOMatchedNotification, nullptr,
                                             &Listener::Callback, &listener, &notification),
            kIOReturnBadArgument);
  control::SetMatchingFails(true);
  EXPECT_EQ(IOServiceAddMatchingNotification(m_port, kIOTerminatedNotification,
                                             IOServiceMatching("IOService"), &Listener::Callback,
                                             &listener, &notification),
            kIOReturnError);
  EXPECT_EQ(notification, IO_OBJECT_NULL);
  EXPECT_EQ(IONotificationPortGetRunLoopSource(nullptr), nullptr);
  IONotificationPortDestroy(nullptr);
}

TEST_F(IOKitNotifications, SysEntriesFollowTheKernelsDeviceEvents) {
  telemetry::testing::TestRoot root;
  SysFixture sys(root.Path() + "/sys");
  const std::string hub = "pci0000:00/0000:00:14.0/usb1";
  sys.AddUSBDevice({"1-1", hub + "/1-1", "05ac", "8290", "0100", "00", 1, 2, "1", 3, "", "Keyboard",
                    ""});
  sys.AddUSBInterface("1-1", hub + "/1-1", 0, "03");
  sys.AddPCIFunction("0000:00:02.0", "0x8086", "0x3e9b", "0x030000");
  control::SetSysRoot(sys.Root());
  MakePort();
  Listener interfaces("bInterfaceNumber");
  Listener devicesGone("idProduct");
  Listener pci("device-id");
  Listener pciGone("device-id");
  EXPECT_EQ(Watch(kIOMatchedNotification, "IOUSBInterface", interfaces), "0");
  EXPECT_EQ(Watch(kIOTerminatedNotification, "IOUSBDevice", devicesGone), "");
  Watch(kIOMatchedNotification, "IOPCIDevice", pci);
  Watch(kIOTerminatedNotification, "IOPCIDevice", pciGone);

  // A second interface appears: its event brings it, and only it.
  sys.AddUSBInterface("1-1", hub + "/1-1", 1, "01");
  const std::string added = SysFixture::Uevent("add", "/devices/" + hub + "/1-1/1-1:1.1", "usb");
  ASSERT_TRUE(control::InjectUevent(added.data(), added.size()));
  RunOnce();
  EXPECT_EQ(interfaces.Take(), (std::vector<std::string>{"1"}));

  // Bytes that are no event are refused; an event of another subsystem is taken but concerns
  // neither bus.
  EXPECT_FALSE(control::InjectUevent("libudev\0\xfe\xed", 10));
  const std::string other = SysFixture::Uevent("remove", "/devices/virtual/mem/null", "mem");
  EXPECT_TRUE(control::InjectUevent(other.data(), other.size()));
  // A PCI function goes.
  sys.Remove("pci", "0000:00:02.0", "pci0000:00/0000:00:02.0");
  const std::string gone = SysFixture::Uevent("remove", "/devices/pci0000:00/0000:00:02.0", "pci");
  ASSERT_TRUE(control::InjectUevent(gone.data(), gone.size()));
  RunOnce();
  EXPECT_EQ(pciGone.Take().size(), 1u);

  // A device whose properties changed (another device at the same port) goes and comes anew:
  // the old one is seen gone before the new one is seen.
  sys.Write(sys.Root() + "/devices/" + hub + "/1-1/idProduct", "0250");
  const std::string changed = SysFixture::Uevent("add", "/devices/" + hub + "/1-1", "usb");
  ASSERT_TRUE(control::InjectUevent(changed.data(), changed.size()));
  RunOnce();
  EXPECT_EQ(devicesGone.Take(), (std::vector<std::string>{std::to_string(0x8290)}));
  EXPECT_EQ(interfaces.Take(), (std::vector<std::string>{"0,1"}));
  EXPECT_LT(devicesGone.LastCall(), interfaces.LastCall());

  // Unplugged: the device and its interfaces go.
  sys.Remove("usb", "1-1", hub + "/1-1");
  const std::string unplugged = SysFixture::Uevent("remove", "/devices/" + hub + "/1-1", "usb");
  ASSERT_TRUE(control::InjectUevent(unplugged.data(), unplugged.size()));
  RunOnce();
  EXPECT_EQ(devicesGone.Take(), (std::vector<std::string>{std::to_string(0x250)}));
  EXPECT_TRUE(pci.Take().empty());
}

TEST_F(IOKitNotifications, ALoopOnAnotherThreadHearsOfEntriesAddedHere) {
  m_port = IONotificationPortCreate(kIOMainPortDefault);
  ASSERT_NE(m_port, nullptr);
  Listener arrivals;
  Watch(kIOMatchedNotification, "IOUSBInterface", arrivals);
  std::atomic<CFRunLoopRef> loop{nullptr};
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(m_port);
  std::thread worker([&] {
    // Retained: the loop goes with its thread, which may end before the test stops it.
    CFRunLoopRef current = CFRunLoopGetCurrent();
    CFRetain(current);
    CFRunLoopAddSource(current, source, kCFRunLoopCommonModes);
    loop = current;
    CFRunLoopRun();
  });
  ASSERT_TRUE(telemetry::testing::WaitFor([&] { return loop.load() != nullptr; }));
  for (int i = 0; i < 50; ++i) {
    Add({"IOUSBInterface", "IOService"}, std::to_string(i));
  }
  size_t seen = 0;
  ASSERT_TRUE(telemetry::testing::WaitFor([&] {
    for (const std::string& call : arrivals.Take()) {
      seen += static_cast<size_t>(std::count(call.begin(), call.end(), ',')) + 1;
    }
    return seen == 50;
  }));
  EXPECT_NE(arrivals.Thread(), std::this_thread::get_id());
  // The platform's way to end such a loop: its source goes, then the loop is stopped.
  CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
  CFRunLoopStop(loop);
  worker.join();
  CFRelease(loop);
}

}  // namespace
