// Fixtures shared by the system information's tests: a private root with a system version
// file, a logger group that keeps every line, and the stand-ins' controls set to known facts.
#pragma once

#include <memory>
#include <string>

#include "config/memoryStorage.h"
#include "iokit/Control.h"
#include "log/loggerGroup.h"
#include "macos/utils/cfRef.h"
#include "systemconfiguration/Control.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {

// Both texts go into the property list unescaped, so they must not contain XML markup characters
// such as & or <.
inline std::string SystemVersionPlist(const std::string& name, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>ProductName</key><string>" +
         name + "</string>\n<key>ProductVersion</key><string>" + version +
         "</string>\n</dict>\n</plist>\n";
}

class SystemFacts {
 public:
  SystemFacts() {
    platform::iokit::control::Reset();
    platform::iokit::control::SetSysRoot("");
    platform::systemconfiguration::control::Reset();
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace);
    m_group->AddSink(m_sink);
  }
  ~SystemFacts() {
    platform::iokit::control::Reset();
    platform::systemconfiguration::control::Reset();
  }

  // Init reads this file once, so call this before Init for the facts to be seen.
  void SetOSVersion(const std::string& name, const std::string& version) {
    WriteFile(m_root.Under(macos::kSystemVersionPath), SystemVersionPlist(name, version));
  }
  void SetComputerName(const std::string& name) {
    platform::systemconfiguration::control::SetComputerName(name);
  }
  // The two facts are stored as different types: the manufacturer as raw bytes including the
  // terminating zero, so "Apple Inc." takes 11 bytes, and the serial number as a string object.
  // The dictionary retains its values through the CFType callbacks, so the local references may go
  // when the method returns.
  void SetPlatformRoot(const std::string& manufacturer, const std::string& serial) {
    macos::CFRef<CFMutableDictionaryRef> properties(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    macos::CFRef<CFDataRef> maker(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(manufacturer.c_str()),
                     static_cast<CFIndex>(manufacturer.size() + 1)));
    CFDictionarySetValue(properties.Get(), CFSTR("manufacturer"), maker.Get());
    macos::CFRef<CFStringRef> number(
        CFStringCreateWithCString(nullptr, serial.c_str(), kCFStringEncodingUTF8));
    CFDictionarySetValue(properties.Get(), CFSTR("IOPlatformSerialNumber"), number.Get());
    platform::iokit::control::EntrySpec root;
    root.classes = {"IOPlatformExpertDevice"};
    root.properties = properties.Get();
    root.path = "IODeviceTree:/";
    platform::iokit::control::AddEntry(root);
  }
  // A negative argument leaves the key out, so the option's default of 300 seconds applies; 0 is
  // stored like a positive number and so stays distinct from an absent value.
  std::shared_ptr<quelt::config::MemoryStorage> Settings(int refreshIntervalSec = -1) {
    quelt::config::ValueMap values;
    if (refreshIntervalSec >= 0) {
      values[quelt::config::Key("TlmSystemInfo/DecoratorRefreshInterval")] =
          quelt::config::Value(refreshIntervalSec);
    }
    return quelt::config::CreateMemoryStorage(std::move(values));
  }

  const TestRoot& Root() const { return m_root; }
  const std::shared_ptr<quelt::log::LoggerGroup>& Group() const { return m_group; }
  CaptureSink& Sink() { return *m_sink; }

 private:
  TestRoot m_root;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
};

}  // namespace telemetry::testing
