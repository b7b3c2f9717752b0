// The HID event system's clients: each lists the services of the control interface at its
// creation, and the machine's temperature sensors while the feed is on. A client is an array of services; a service a dictionary holding its properties
// and, when it has one, its temperature; an event the temperature as a number. The objects are
// the stand-in's own, so that CFRelease and CFRetain work on them as on the platform's.
#include "iokit/HIDEventSystem.h"

#include <mutex>
#include <vector>

#include "feeds/MachineFeeds.h"
#include "hidEventSystem.h"
#include "iokit/Control.h"
#include "machineSensors.h"

namespace platform::iokit {

namespace {

constexpr int64_t kTemperatureEventType = 15;
constexpr int32_t kTemperatureLevelField = 0xF0000;

struct HIDState {
  std::mutex mutex;
  std::vector<control::HIDService> services;
};

// Made at first use and never deleted, so it stays usable while other static objects are destroyed
// at exit.
HIDState& State() {
  static HIDState* state = new HIDState();
  return *state;
}

// The two keys of a service's outer dictionary. The temperature sits beside the properties, not
// among them, so a property lookup cannot return it.
CFStringRef PropertiesKey() { return CFSTR("properties"); }
CFStringRef TemperatureKey() { return CFSTR("temperature"); }

// Builds the dictionary that stands for one service; the caller owns the reference. The
// dictionaries retain what is put into them, so each value is released here right after it is
// stored.
CFDictionaryRef MakeService(const control::HIDService& service) {
  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (service.product) {
    CFStringRef product = CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(service.product->data()),
        static_cast<CFIndex>(service.product->size()), kCFStringEncodingUTF8, false);
    // Bytes that are not valid UTF-8 give no string; the service is then made without a "Product",
    // as if none had been given.
    if (product != nullptr) {
      CFDictionarySetValue(properties, CFSTR("Product"), product);
      CFRelease(product);
    }
  }
  CFMutableDictionaryRef entry = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(entry, PropertiesKey(), properties);
  CFRelease(properties);
  if (service.temperature) {
    const double degrees = *service.temperature;
    CFNumberRef temperature = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &degrees);
    CFDictionarySetValue(entry, TemperatureKey(), temperature);
    CFRelease(temperature);
  }
  return entry;
}

// Null for a null reference or an object that is not a dictionary. The type check matters because
// services, clients and events are all plain CoreFoundation objects behind cast pointers.
CFDictionaryRef AsService(IOHIDServiceClientRef service) {
  const CFTypeRef object = service;
  if (object == nullptr || CFGetTypeID(object) != CFDictionaryGetTypeID()) {
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(object);
}

}  // namespace

// Affects only clients created later; an existing client holds its own array of services.
void ResetHIDServices() {
  HIDState& state = State();
  std::lock_guard lock(state.mutex);
  state.services.clear();
}

namespace control {

void SetHIDServices(std::vector<HIDService> services) {
  HIDState& state = State();
  std::lock_guard lock(state.mutex);
  state.services = std::move(services);
}

}  // namespace control

}  // namespace platform::iokit

IOHIDEventSystemClientRef IOHIDEventSystemClientCreate(CFAllocatorRef) {
  std::vector<platform::iokit::control::HIDService> services;
  {
    // The list is copied under the lock, which is let go before the sensors are read and the
    // objects built, so neither holds up SetHIDServices.
    auto& state = platform::iokit::State();
    std::lock_guard lock(state.mutex);
    services = state.services;
  }
  // The machine's sensors, read now, after those the control interface gives.
  if (platform::feeds::On(platform::iokit::kSensorsFeed)) {
    const std::string sysRoot = platform::iokit::CurrentSysRoot();
    // An empty root means the /sys entries are switched off, and the sensors with them.
    if (!sysRoot.empty()) {
      for (const auto& sensor : platform::iokit::ReadMachineSensors(sysRoot)) {
        services.push_back({sensor.Name(), sensor.celsius});
      }
    }
  }
  // The array retains each entry, so after the release in the loop it is the sole owner, and
  // releasing the last reference to the client frees its services too.
  CFMutableArrayRef client = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const auto& service : services) {
    CFDictionaryRef entry = platform::iokit::MakeService(service);
    CFArrayAppendValue(client, entry);
    CFRelease(entry);
  }
  return reinterpret_cast<IOHIDEventSystemClientRef>(client);
}

// The client is itself the array of services, so the "copy" is the same object with one more
// reference. This works because nothing here changes the array once the client is created.
CFArrayRef IOHIDEventSystemClientCopyServices(IOHIDEventSystemClientRef client) {
  const CFTypeRef object = client;
  if (object == nullptr || CFGetTypeID(object) != CFArrayGetTypeID()) {
    return nullptr;
  }
  CFRetain(object);
  return static_cast<CFArrayRef>(object);
}

CFTypeRef IOHIDServiceClientCopyProperty(IOHIDServiceClientRef service, CFStringRef key) {
  CFDictionaryRef entry = platform::iokit::AsService(service);
  if (entry == nullptr || key == nullptr) {
    return nullptr;
  }
  const auto properties = static_cast<CFDictionaryRef>(
      CFDictionaryGetValue(entry, platform::iokit::PropertiesKey()));
  const void* value = properties != nullptr ? CFDictionaryGetValue(properties, key) : nullptr;
  if (value == nullptr) {
    return nullptr;
  }
  // CFDictionaryGetValue gives no reference of its own; the retain gives the caller one to
  // release, which stays good even after the client is gone.
  CFRetain(value);
  return value;
}

// The event is the very number stored when the client was created, so asking again gives the same
// reading; a fresh one needs a new client.
IOHIDEventRef IOHIDServiceClientCopyEvent(IOHIDServiceClientRef service, int64_t type, int32_t,
                                          int64_t) {
  CFDictionaryRef entry = platform::iokit::AsService(service);
  if (entry == nullptr || type != platform::iokit::kTemperatureEventType) {
    return nullptr;
  }
  const void* temperature = CFDictionaryGetValue(entry, platform::iokit::TemperatureKey());
  if (temperature == nullptr) {
    return nullptr;
  }
  CFRetain(temperature);
  return reinterpret_cast<IOHIDEventRef>(const_cast<void*>(temperature));
}

// The type is checked before the number is read, since the event is only a cast pointer. A result
// of 0 can also be a real reading of 0 degrees, so it does not by itself tell a caller that the
// event or field was wrong.
double IOHIDEventGetFloatValue(IOHIDEventRef event, int32_t field) {
  const CFTypeRef object = event;
  if (object == nullptr || CFGetTypeID(object) != CFNumberGetTypeID() ||
      field != platform::iokit::kTemperatureLevelField) {
    return 0;
  }
  double degrees = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(object), kCFNumberFloat64Type, &degrees);
  return degrees;
}
