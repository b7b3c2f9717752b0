// The user clients: connections to a service, and the system management controller's entry and
// calls, its keys given by the control interface or read from the machine's sensors.
#include "registryState.h"

#include "feeds/MachineFeeds.h"
#include "iokit/Control.h"
#include "machineSensors.h"
#include "power.h"

namespace platform::iokit {

// Four characters, the first in the most significant byte.
std::optional<uint32_t> FourCharacters(const std::string& text) {
  if (text.size() != 4) {
    return std::nullopt;
  }
  uint32_t code = 0;
  for (const char c : text) {
    code = (code << 8) | static_cast<uint8_t>(c);
  }
  return code;
}

kern_return_t CallMethodLocked(Registry& r, io_object_t connection, uint32_t selector,
                               const void* inputStruct, size_t inputStructSize,
                               void* outputStruct, size_t* outputStructSize) {
  constexpr uint32_t kOpenClient = 0;
  constexpr uint32_t kCloseClient = 1;
  constexpr uint32_t kCallStruct = 2;
  Object* object = ConnectionLocked(r, connection);
  if (object == nullptr) {
    return kIOReturnBadArgument;
  }
  if (object->service != r.smcEntry) {
    return kIOReturnNoDevice;
  }
  switch (selector) {
    case kOpenClient:
      object->clientOpen = true;
      return kIOReturnSuccess;
    case kCloseClient:
      object->clientOpen = false;
      return kIOReturnSuccess;
    case kCallStruct:
      if (!object->clientOpen) {
        return kIOReturnNotOpen;
      }
      return CallSMCStructMethod(r.smcKeys, inputStruct, inputStructSize, outputStruct,
                                 outputStructSize);
    default:
      return kIOReturnUnsupported;
  }
}

// Makes the controller's entry for `keys`, or takes it away for none (no notification is told).
void SetSMCLocked(Registry& r, SMCKeys keys) {
  r.smcKeys = std::move(keys);
  if (r.smcKeys.empty() && !r.smcGiven) {
    if (r.smcEntry != IO_OBJECT_NULL) {
      const io_object_t previous = r.smcEntry;
      r.smcEntry = IO_OBJECT_NULL;
      UnregisterLocked(r, previous);
    }
    return;
  }
  if (r.smcEntry != IO_OBJECT_NULL) {
    return;
  }
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(properties, CFSTR("IOClass"), CFSTR("AppleSMC"));
  r.smcEntry = AddEntryLocked(r, {"AppleSMC", "IOService", "IORegistryEntry"}, properties,
                              IO_OBJECT_NULL, {});
  CFRelease(properties);
  Object& object = r.objects[r.smcEntry];
  object.registered = true;
  object.internal += 1;
}

// While the control interface gives no keys, the controller stands for the machine's sensors
// when the feed is on: read anew at each search for it, which each call of the controller
// begins with, so that its readings are those of the moment.
void RefreshMachineSMC(Registry& r) {
  const bool on = feeds::On(kSensorsFeed);
  std::string sysRoot;
  {
    std::lock_guard lock(r.mutex);
    if (r.smcGiven || (!on && r.smcEntry == IO_OBJECT_NULL)) {
      return;
    }
    sysRoot = r.sysRoot;
  }
  // Read /sys without the lock.
  SMCKeys keys;
  if (on && !sysRoot.empty()) {
    keys = MachineSMCKeys(ReadMachineSensors(sysRoot));
  }
  std::lock_guard lock(r.mutex);
  if (!r.smcGiven) {
    SetSMCLocked(r, std::move(keys));
  }
}

namespace control {

bool SetSMC(std::optional<std::map<std::string, SMCKey>> keys) {
  SMCKeys table;
  if (keys) {
    for (const auto& [name, value] : *keys) {
      const auto code = FourCharacters(name);
      const auto type = FourCharacters(value.type);
      if (!code || !type || value.bytes.size() > 32) {
        return false;
      }
      table[*code] = SMCValue{*type, value.bytes};
    }
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // The entry is made anew, so that connections to the one before it end.
  if (r.smcEntry != IO_OBJECT_NULL) {
    const io_object_t previous = r.smcEntry;
    r.smcEntry = IO_OBJECT_NULL;
    UnregisterLocked(r, previous);
  }
  r.smcGiven = keys.has_value();
  SetSMCLocked(r, std::move(table));
  return true;
}

}  // namespace control

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

kern_return_t IOServiceOpen(io_service_t service, task_port_t, uint32_t, io_connect_t* connect) {
  if (connect == nullptr) {
    return kIOReturnBadArgument;
  }
  *connect = IO_OBJECT_NULL;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (platform::iokit::EntryLocked(r, service) == nullptr) {
    return kIOReturnBadArgument;
  }
  if (service != r.smcEntry) {
    return kIOReturnUnsupported;
  }
  const io_object_t id = platform::iokit::NewId(r);
  Object& connection = r.objects[id];
  connection.isConnection = true;
  connection.external = 1;
  connection.service = service;
  ++r.objects[service].internal;
  *connect = id;
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  Object* connection = platform::iokit::ConnectionLocked(r, connect);
  if (connection == nullptr) {
    // The root power domain's connections are kept apart (power.cpp).
    return platform::iokit::ClosePowerConnection(connect) ? kIOReturnSuccess
                                                          : kIOReturnBadArgument;
  }
  --connection->external;
  platform::iokit::Collect(r, connect);
  return kIOReturnSuccess;
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t*,
                                  uint32_t, const void* inputStruct, size_t inputStructSize,
                                  uint64_t*, uint32_t* outputCount, void* outputStruct,
                                  size_t* outputStructSize) {
  if (outputCount != nullptr) {
    *outputCount = 0;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return platform::iokit::CallMethodLocked(r, connection, selector, inputStruct, inputStructSize,
                                           outputStruct, outputStructSize);
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructSize,
                                        void* outputStruct, size_t* outputStructSize) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return platform::iokit::CallMethodLocked(r, connection, selector, inputStruct, inputStructSize,
                                           outputStruct, outputStructSize);
}
