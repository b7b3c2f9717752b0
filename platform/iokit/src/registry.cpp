// The registry behind the IOKit stand-in: a table of reference-counted entries and iterators
// under one lock, filled from the control interface and, on every query, from /sys.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hidEventSystem.h"
#include "iokit/Control.h"
#include "smcUserClient.h"
#include "sysEntries.h"

const mach_port_t kIOMainPortDefault = 0;
const mach_port_t kIOMasterPortDefault = 0;

namespace platform::iokit {

namespace {

struct Object {
  bool isIterator = false;
  bool isConnection = false;
  // References of callers (and of iterators handed out to them).
  int external = 0;
  // References of the registry itself, of child entries and of iterators.
  int internal = 0;
  bool registered = false;

  // Entries.
  std::vector<std::string> classes;
  CFDictionaryRef properties = nullptr;
  io_object_t parent = IO_OBJECT_NULL;
  std::string path;

  // Iterators.
  std::vector<io_object_t> items;
  size_t next = 0;

  // Connections: the service they hold a reference of, and whether its user client is open.
  io_object_t service = IO_OBJECT_NULL;
  bool clientOpen = false;
};

struct Registry {
  std::mutex mutex;
  std::map<io_object_t, Object> objects;
  io_object_t lastId = 0x1000;
  std::string sysRoot = "/sys";
  bool matchingFails = false;
  // The system management controller's entry and keys, while it has some.
  io_object_t smcEntry = IO_OBJECT_NULL;
  SMCKeys smcKeys;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

io_object_t NewId(Registry& r) {
  do {
    ++r.lastId;
  } while (r.lastId == IO_OBJECT_NULL || r.objects.count(r.lastId) != 0);
  return r.lastId;
}

CFDictionaryRef CopyProperties(CFDictionaryRef source) {
  CFMutableDictionaryRef copy = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (source != nullptr) {
    CFDictionaryApplyFunction(
        source,
        [](const void* key, const void* value, void* context) {
          CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(context), key, value);
        },
        copy);
  }
  return copy;
}

// Frees objects whose last reference is gone, following parents and iterator items.
void Collect(Registry& r, io_object_t id) {
  std::vector<io_object_t> pending{id};
  while (!pending.empty()) {
    const io_object_t current = pending.back();
    pending.pop_back();
    auto found = r.objects.find(current);
    if (found == r.objects.end() || found->second.external > 0 || found->second.internal > 0) {
      continue;
    }
    Object object = std::move(found->second);
    r.objects.erase(found);
    if (object.properties != nullptr) {
      CFRelease(object.properties);
    }
    auto drop = [&](io_object_t held) {
      auto item = r.objects.find(held);
      if (item != r.objects.end()) {
        --item->second.internal;
        pending.push_back(held);
      }
    };
    if (object.parent != IO_OBJECT_NULL) {
      drop(object.parent);
    }
    for (io_object_t item : object.items) {
      drop(item);
    }
    if (object.service != IO_OBJECT_NULL) {
      drop(object.service);
    }
  }
}

// Adds an entry that nobody references yet; `parent` gains a reference.
io_object_t AddEntryLocked(Registry& r, std::vector<std::string> classes,
                           CFDictionaryRef properties, io_object_t parent, std::string path) {
  const io_object_t id = NewId(r);
  Object& object = r.objects[id];
  object.classes = std::move(classes);
  object.properties = CopyProperties(properties);
  object.parent = parent;
  object.path = std::move(path);
  if (parent != IO_OBJECT_NULL) {
    ++r.objects[parent].internal;
  }
  return id;
}

// Turns /sys descriptions into unregistered entries; returns their ids in order.
std::vector<io_object_t> AddSysEntries(Registry& r, const std::vector<SysEntry>& described) {
  std::vector<io_object_t> ids;
  ids.reserve(described.size());
  for (const SysEntry& entry : described) {
    const io_object_t parent = entry.parentIndex >= 0 && static_cast<size_t>(entry.parentIndex) <
                                                             ids.size()
                                   ? ids[static_cast<size_t>(entry.parentIndex)]
                                   : IO_OBJECT_NULL;
    ids.push_back(AddEntryLocked(r, entry.classes, entry.properties, parent, entry.path));
  }
  return ids;
}

void ReleaseSysDescriptions(std::vector<SysEntry>& described) {
  for (SysEntry& entry : described) {
    if (entry.properties != nullptr) {
      CFRelease(entry.properties);
      entry.properties = nullptr;
    }
  }
}

std::string ProviderClass(CFDictionaryRef matching) {
  const void* value = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return {};
  }
  const char* text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  return text != nullptr ? std::string(text) : std::string();
}

Object* EntryLocked(Registry& r, io_object_t id) {
  auto found = r.objects.find(id);
  if (found == r.objects.end() || found->second.isIterator || found->second.isConnection) {
    return nullptr;
  }
  return &found->second;
}

Object* ConnectionLocked(Registry& r, io_object_t id) {
  auto found = r.objects.find(id);
  if (found == r.objects.end() || !found->second.isConnection || found->second.external <= 0) {
    return nullptr;
  }
  return &found->second;
}

void UnregisterLocked(Registry& r, io_object_t id) {
  Object* object = EntryLocked(r, id);
  if (object == nullptr || !object->registered) {
    return;
  }
  object->registered = false;
  --object->internal;
  Collect(r, id);
}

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

}  // namespace

namespace control {

io_registry_entry_t AddEntry(const EntrySpec& description) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (description.classes.empty()) {
    return IO_OBJECT_NULL;
  }
  if (description.parent != IO_OBJECT_NULL && EntryLocked(r, description.parent) == nullptr) {
    return IO_OBJECT_NULL;
  }
  const io_object_t id = AddEntryLocked(r, description.classes, description.properties, description.parent, description.path);
  Object& object = r.objects[id];
  object.registered = true;
  object.internal += 1;
  return id;
}

void RemoveEntry(io_registry_entry_t entry) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (entry == r.smcEntry) {
    r.smcEntry = IO_OBJECT_NULL;
    r.smcKeys.clear();
  }
  UnregisterLocked(r, entry);
}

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
  if (r.smcEntry != IO_OBJECT_NULL) {
    const io_object_t previous = r.smcEntry;
    r.smcEntry = IO_OBJECT_NULL;
    UnregisterLocked(r, previous);
  }
  r.smcKeys = std::move(table);
  if (keys) {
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
  return true;
}

void Reset() {
  ResetHIDServices();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.smcEntry = IO_OBJECT_NULL;
  r.smcKeys.clear();
  std::vector<io_object_t> registered;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      registered.push_back(id);
    }
  }
  for (io_object_t id : registered) {
    Object& object = r.objects[id];
    object.registered = false;
    --object.internal;
  }
  for (io_object_t id : registered) {
    Collect(r, id);
  }
  r.sysRoot = "/sys";
  r.matchingFails = false;
}

void SetSysRoot(std::string_view root) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.sysRoot = std::string(root);
}

void SetMatchingFails(bool fails) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.matchingFails = fails;
}

size_t OutstandingReferences() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  size_t count = 0;
  for (const auto& [id, object] : r.objects) {
    count += static_cast<size_t>(object.external);
  }
  return count;
}

}  // namespace control

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  CFStringRef className = CFStringCreateWithCString(kCFAllocatorDefault, name,
                                                    kCFStringEncodingUTF8);
  if (className == nullptr) {
    return nullptr;
  }
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className);
  CFRelease(className);
  return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  if (existing != nullptr) {
    *existing = IO_OBJECT_NULL;
  }
  if (matching == nullptr || existing == nullptr) {
    if (matching != nullptr) {
      CFRelease(matching);
    }
    return kIOReturnBadArgument;
  }
  const std::string className = platform::iokit::ProviderClass(matching);
  CFRelease(matching);

  Registry& r = TheRegistry();
  std::string sysRoot;
  {
    std::lock_guard lock(r.mutex);
    if (r.matchingFails) {
      return kIOReturnError;
    }
    sysRoot = r.sysRoot;
  }
  // Read /sys without the lock; it may take a while.
  std::vector<platform::iokit::SysEntry> described;
  if (!sysRoot.empty()) {
    described = platform::iokit::DescribeForClass(sysRoot, className);
  }

  std::lock_guard lock(r.mutex);
  const io_object_t iterator = platform::iokit::NewId(r);
  Object& it = r.objects[iterator];
  it.isIterator = true;
  it.external = 1;
  std::vector<io_object_t> candidates;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      candidates.push_back(id);
    }
  }
  const auto fromSys = platform::iokit::AddSysEntries(r, described);
  candidates.insert(candidates.end(), fromSys.begin(), fromSys.end());
  platform::iokit::ReleaseSysDescriptions(described);
  for (io_object_t id : candidates) {
    Object& object = r.objects[id];
    const bool matches = !className.empty() && std::find(object.classes.begin(),
                                                         object.classes.end(),
                                                         className) != object.classes.end();
    if (matches) {
      ++object.internal;
      r.objects[iterator].items.push_back(id);
    }
  }
  for (io_object_t id : fromSys) {
    platform::iokit::Collect(r, id);
  }
  *existing = iterator;
  return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto found = r.objects.find(iterator);
  if (found == r.objects.end() || !found->second.isIterator) {
    return IO_OBJECT_NULL;
  }
  Object& it = found->second;
  if (it.next >= it.items.size()) {
    return IO_OBJECT_NULL;
  }
  const io_object_t item = it.items[it.next++];
  ++r.objects[item].external;
  return item;
}

kern_return_t IOObjectRetain(io_object_t object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto found = r.objects.find(object);
  if (found == r.objects.end()) {
    return kIOReturnBadArgument;
  }
  ++found->second.external;
  return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto found = r.objects.find(object);
  if (found == r.objects.end() || found->second.external <= 0) {
    return kIOReturnBadArgument;
  }
  --found->second.external;
  platform::iokit::Collect(r, object);
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, IOOptionBits) {
  if (properties == nullptr) {
    return kIOReturnBadArgument;
  }
  *properties = nullptr;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  Object* object = platform::iokit::EntryLocked(r, entry);
  if (object == nullptr) {
    return kIOReturnBadArgument;
  }
  *properties = const_cast<CFMutableDictionaryRef>(
      static_cast<CFDictionaryRef>(platform::iokit::CopyProperties(object->properties)));
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent) {
  if (parent == nullptr) {
    return kIOReturnBadArgument;
  }
  *parent = IO_OBJECT_NULL;
  if (plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0) {
    return kIOReturnBadArgument;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  Object* object = platform::iokit::EntryLocked(r, entry);
  if (object == nullptr) {
    return kIOReturnBadArgument;
  }
  if (object->parent == IO_OBJECT_NULL) {
    return kIOReturnNoDevice;
  }
  ++r.objects[object->parent].external;
  *parent = object->parent;
  return kIOReturnSuccess;
}

boolean_t IOObjectConformsTo(io_object_t object, const char* className) {
  if (className == nullptr) {
    return 0;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const Object* entry = platform::iokit::EntryLocked(r, object);
  if (entry == nullptr) {
    return 0;
  }
  return std::find(entry->classes.begin(), entry->classes.end(), className) !=
                 entry->classes.end()
             ? 1
             : 0;
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const char* path) {
  if (path == nullptr) {
    return IO_OBJECT_NULL;
  }
  Registry& r = TheRegistry();
  std::string sysRoot;
  {
    std::lock_guard lock(r.mutex);
    for (auto& [id, object] : r.objects) {
      if (object.registered && object.path == path) {
        ++object.external;
        return id;
      }
    }
    sysRoot = r.sysRoot;
  }
  if (sysRoot.empty()) {
    return IO_OBJECT_NULL;
  }
  std::vector<platform::iokit::SysEntry> described = platform::iokit::DescribePath(sysRoot, path);
  if (described.empty()) {
    return IO_OBJECT_NULL;
  }
  std::lock_guard lock(r.mutex);
  const auto ids = platform::iokit::AddSysEntries(r, described);
  platform::iokit::ReleaseSysDescriptions(described);
  const io_object_t result = ids.front();
  ++r.objects[result].external;
  for (io_object_t id : ids) {
    platform::iokit::Collect(r, id);
  }
  return result;
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(mainPort, matching, &iterator) != kIOReturnSuccess) {
    return IO_OBJECT_NULL;
  }
  const io_object_t first = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  return first;
}

mach_port_t mach_task_self(void) {
  // Any port but MACH_PORT_NULL: the stand-in has one task.
  return 0x203;
}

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
    return kIOReturnBadArgument;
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
