// The network configuration's objects: preferences sessions, services, protocols and
// interfaces, each a snapshot of the host's interfaces when it was made.
#include <SystemConfiguration/SystemConfiguration.h>

#include <string>
#include <vector>

#include "networkState.h"
#include "object.h"

namespace platform::systemconfiguration {
// Apart from the dynamic store's id and those of the other stand-ins.
enum : CFTypeID {
  // The ids below count up from this one, ending at 304; an entry inserted between them shifts
  // those after it.
  kPreferencesTypeID = 301,
  kNetworkServiceTypeID,
  kNetworkInterfaceTypeID,
  kNetworkProtocolTypeID,
};
}  // namespace platform::systemconfiguration

namespace {

// An owned reference to a string, or none.
class Text {
 public:
  Text() = default;
  explicit Text(const std::string& text) : m_string(cf::MakeString(text)) {}
  // The null check is needed because CFRelease must not be given null, which is what a
  // default-constructed Text holds.
  ~Text() {
    if (m_string != nullptr) {
      CFRelease(m_string);
    }
  }
  // A copy would release the same string a second time.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  // Lends the string: it is valid as long as this object lives, unless the receiver retains it.
  CFStringRef Get() const { return m_string; }

 private:
  CFStringRef m_string = nullptr;
};

}  // namespace

// Holds no state. The service functions check that they were given one and then read the
// interfaces afresh, so a session doesn't freeze the configuration.
struct __SCPreferences final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::systemconfiguration::kPreferencesTypeID;
  __SCPreferences() : Object(kTypeID) {}
};

struct __SCNetworkInterface final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::systemconfiguration::kNetworkInterfaceTypeID;
  explicit __SCNetworkInterface(const platform::systemconfiguration::InterfaceFacts& facts)
      : Object(kTypeID), bsdName(facts.name), type(facts.type), displayName(facts.displayName) {
    // Built in place because a Text can't be copied or moved. Without an address the optional
    // stays empty, and the getter returns null.
    if (facts.hardwareAddress) {
      hardwareAddress.emplace(*facts.hardwareAddress);
    }
  }
  const Text bsdName;
  const Text type;
  const Text displayName;
  std::optional<Text> hardwareAddress;
};

struct __SCNetworkProtocol final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::systemconfiguration::kNetworkProtocolTypeID;
  explicit __SCNetworkProtocol(bool on) : Object(kTypeID), enabled(on) {}
  const bool enabled;
};

struct __SCNetworkService final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::systemconfiguration::kNetworkServiceTypeID;
  explicit __SCNetworkService(const platform::systemconfiguration::InterfaceFacts& facts)
      : Object(kTypeID),
        serviceId(facts.serviceId),
        interface(new __SCNetworkInterface(facts)),
        ipv4Enabled(facts.ipv4Enabled),
        ipv6Enabled(facts.ipv6Enabled) {}
  // Gives up the reference that came with creating the interface; it lives on if somebody else has
  // retained it.
  ~__SCNetworkService() override { interface->Release(); }

  const Text serviceId;
  const __SCNetworkInterface* const interface;  // one reference
  const bool ipv4Enabled;
  const bool ipv6Enabled;
};

namespace {

// Takes over the caller's reference to each object. Appending retains the object through the
// array's callbacks, and the release that follows drops the original reference, leaving the array
// as owner. Releasing first would destroy the object before it was stored.
CFArrayRef ArrayOf(const std::vector<const cf::Object*>& objects) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const cf::Object* object : objects) {
    CFArrayAppendValue(array, object);
    object->Release();
  }
  return array;
}

}  // namespace

// The name is required but not kept.
SCPreferencesRef SCPreferencesCreate(CFAllocatorRef, CFStringRef name, CFStringRef) {
  if (name == nullptr) {
    return nullptr;
  }
  return new __SCPreferences();
}

// Builds new objects on each call, so the same service from two calls has equal ids but different
// pointers.
CFArrayRef SCNetworkServiceCopyAll(SCPreferencesRef prefs) {
  cf::Cast<__SCPreferences>(prefs, __func__);
  std::vector<const cf::Object*> services;
  for (const auto& facts : platform::systemconfiguration::ReadInterfaces()) {
    if (facts.hasService) {
      services.push_back(new __SCNetworkService(facts));
    }
  }
  return ArrayOf(services);
}

// Looks the id up in the current interfaces, so a service copied earlier may no longer be found,
// and the result is then null.
SCNetworkServiceRef SCNetworkServiceCopy(SCPreferencesRef prefs, CFStringRef serviceID) {
  cf::Cast<__SCPreferences>(prefs, __func__);
  const std::string& wanted = cf::Text(serviceID, __func__);
  for (const auto& facts : platform::systemconfiguration::ReadInterfaces()) {
    if (facts.hasService && facts.serviceId == wanted) {
      return new __SCNetworkService(facts);
    }
  }
  return nullptr;
}

CFStringRef SCNetworkServiceGetServiceID(SCNetworkServiceRef service) {
  return cf::Cast<__SCNetworkService>(service, __func__)->serviceId.Get();
}

// Returns the service's own interface without adding a reference. The caller must not release it,
// and must retain it to use it after the service is gone.
SCNetworkInterfaceRef SCNetworkServiceGetInterface(SCNetworkServiceRef service) {
  return cf::Cast<__SCNetworkService>(service, __func__)->interface;
}

SCNetworkProtocolRef SCNetworkServiceCopyProtocol(SCNetworkServiceRef service,
                                                  CFStringRef protocolType) {
  const auto* s = cf::Cast<__SCNetworkService>(service, __func__);
  const std::string& type = cf::Text(protocolType, __func__);
  // The names are matched exactly, including case; any other protocol gives null. The result is a
  // separate object that the caller has to release and that doesn't depend on the service staying
  // alive.
  if (type == "IPv4") {
    return new __SCNetworkProtocol(s->ipv4Enabled);
  }
  if (type == "IPv6") {
    return new __SCNetworkProtocol(s->ipv6Enabled);
  }
  return nullptr;
}

// Reports the setting as it was when the service was copied. To see a later change, the caller has
// to copy the service again and then its protocol.
Boolean SCNetworkProtocolGetEnabled(SCNetworkProtocolRef protocol) {
  return cf::Cast<__SCNetworkProtocol>(protocol, __func__)->enabled;
}

CFArrayRef SCNetworkInterfaceCopyAll(void) {
  std::vector<const cf::Object*> interfaces;
  for (const auto& facts : platform::systemconfiguration::ReadInterfaces()) {
    // An empty type marks an interface taken out of the configuration. Whether it has a service
    // plays no part here, so an interface without one is still listed.
    if (!facts.type.empty()) {
      interfaces.push_back(new __SCNetworkInterface(facts));
    }
  }
  return ArrayOf(interfaces);
}

CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface) {
  return cf::Cast<__SCNetworkInterface>(interface, __func__)->bsdName.Get();
}

CFStringRef SCNetworkInterfaceGetInterfaceType(SCNetworkInterfaceRef interface) {
  return cf::Cast<__SCNetworkInterface>(interface, __func__)->type.Get();
}

CFStringRef SCNetworkInterfaceGetHardwareAddressString(SCNetworkInterfaceRef interface) {
  const auto* i = cf::Cast<__SCNetworkInterface>(interface, __func__);
  return i->hardwareAddress ? i->hardwareAddress->Get() : nullptr;
}

CFStringRef SCNetworkInterfaceGetLocalizedDisplayName(SCNetworkInterfaceRef interface) {
  return cf::Cast<__SCNetworkInterface>(interface, __func__)->displayName.Get();
}
