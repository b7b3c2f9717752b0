// The registry behind the IOKit stand-in: a table of reference-counted entries and iterators
// under one lock, filled from the control interface and, on every query, from /sys; the
// notification ports and the matching notifications they deliver.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feeds/MachineFeeds.h"
#include "hidEventSystem.h"
#include "machineSensors.h"
#include "notificationPort.h"
#include "power.h"
#include "iokit/Control.h"
#include "smcUserClient.h"
#include "pciIds.h"
#include "sysEntries.h"
#include "uevent.h"
#include "ueventWatch.h"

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

  // Entries: taken out of the registry (terminated), and the entries whose parent this is, in the
  // order they were added.
  bool terminated = false;
  std::vector<io_object_t> children;

  // Notification iterators: what they wait for and whom they tell. `items` holds what has come
  // and not been read; `port` is null once the port is destroyed.
  bool isNotification = false;
  bool onTerminate = false;
  std::string notifyClass;
  IONotificationPort* port = nullptr;
  IOServiceMatchingCallback callback = nullptr;
  void* refCon = nullptr;
};

struct Registry {
  std::mutex mutex;
  std::map<io_object_t, Object> objects;
  io_object_t lastId = 0x1000;
  std::string sysRoot = "/sys";
  std::string pciIds = kDefaultPciIdsPath;
  bool matchingFails = false;
  // Parents that the control interface gave network interfaces, by BSD name.
  std::map<std::string, io_object_t> interfaceParents;
  // The system management controller's entry and keys, while it has some: the control
  // interface's while it gives some (smcGiven), else the machine's sensors' as last read.
  io_object_t smcEntry = IO_OBJECT_NULL;
  SMCKeys smcKeys;
  bool smcGiven = false;
  // The registered entries of the /sys kinds that stay between queries, by their keys.
  std::map<std::string, io_object_t> synced;
  // The notification ports that are not destroyed.
  std::vector<IONotificationPort*> ports;
  // Held around each comparison with /sys (taken before `mutex`), so that two comparisons never
  // apply what they read out of order.
  std::mutex syncMutex;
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
    if (object.parent != IO_OBJECT_NULL) {
      auto parent = r.objects.find(object.parent);
      if (parent != r.objects.end()) {
        auto& children = parent->second.children;
        children.erase(std::remove(children.begin(), children.end(), current), children.end());
      }
    }
    if (object.isNotification && object.port != nullptr) {
      auto& notifications = object.port->notifications;
      notifications.erase(std::remove(notifications.begin(), notifications.end(), current),
                          notifications.end());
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
    Object& parentObject = r.objects[parent];
    ++parentObject.internal;
    parentObject.children.push_back(id);
  }
  return id;
}

// Turns /sys descriptions into unregistered entries; returns their ids in order.
std::vector<io_object_t> AddSysEntries(Registry& r, const std::vector<SysEntry>& described) {
  std::vector<io_object_t> ids;
  ids.reserve(described.size());
  for (const SysEntry& entry : described) {
    io_object_t parent = entry.parentIndex >= 0 && static_cast<size_t>(entry.parentIndex) <
                                                       ids.size()
                             ? ids[static_cast<size_t>(entry.parentIndex)]
                             : IO_OBJECT_NULL;
    if (parent == IO_OBJECT_NULL && !entry.parentKey.empty()) {
      auto synced = r.synced.find(entry.parentKey);
      if (synced != r.synced.end() && r.objects.count(synced->second) != 0 &&
          r.objects[synced->second].registered) {
        parent = synced->second;
      }
    }
    if (!entry.interfaceName.empty()) {
      auto given = r.interfaceParents.find(entry.interfaceName);
      if (given != r.interfaceParents.end() && r.objects.count(given->second) != 0 &&
          r.objects[given->second].registered) {
        parent = given->second;
      }
    }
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

// What a notification queues beyond this many unread entries is dropped: a port whose callbacks
// never read cannot grow without bound.
constexpr size_t kMaxUnreadNotifications = 4096;

}  // namespace

void RetainPort(IONotificationPort* port) {
  port->references.fetch_add(1, std::memory_order_relaxed);
}

void ReleasePort(IONotificationPort* port) {
  if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (CFRunLoopRef loop : port->loops) {
      CFRelease(loop);
    }
    delete port;
  }
}

namespace {

// Signals `source` of `port` and wakes the loops it is scheduled on, then gives up the
// references the caller took of both; without the registry's lock.
void SignalRetained(IONotificationPort* port, CFRunLoopSourceRef source) {
  CFRunLoopSourceSignal(source);
  std::vector<CFRunLoopRef> loops;
  {
    std::lock_guard lock(port->loopsMutex);
    loops = port->loops;
    for (CFRunLoopRef loop : loops) {
      CFRetain(loop);
    }
  }
  for (CFRunLoopRef loop : loops) {
    CFRunLoopWakeUp(loop);
    CFRelease(loop);
  }
  CFRelease(source);
  ReleasePort(port);
}

// The ports to signal once the registry's lock is released (signalling takes the run loops'
// lock, and their callouts take the registry's).
class Signals {
 public:
  Signals() = default;
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  ~Signals() { Send(); }

  // Under the registry's lock.
  void Add(IONotificationPort* port) {
    if (port->destroyed || port->source == nullptr ||
        std::find_if(m_due.begin(), m_due.end(), [&](const auto& due) {
          return due.first == port;
        }) != m_due.end()) {
      return;
    }
    RetainPort(port);
    CFRetain(port->source);
    m_due.emplace_back(port, port->source);
  }

  // Without the registry's lock.
  void Send() {
    for (auto& [port, source] : std::exchange(m_due, {})) {
      SignalRetained(port, source);
    }
  }

 private:
  std::vector<std::pair<IONotificationPort*, CFRunLoopSourceRef>> m_due;
};

bool HasClass(const Object& entry, const std::string& className) {
  return !className.empty() &&
         std::find(entry.classes.begin(), entry.classes.end(), className) != entry.classes.end();
}

// Queues `id` on every notification of its classes of that kind (arrival or termination).
void NotifyLocked(Registry& r, io_object_t id, bool terminated, Signals& signals) {
  Object& entry = r.objects[id];
  for (IONotificationPort* port : r.ports) {
    for (io_object_t notification : port->notifications) {
      auto found = r.objects.find(notification);
      if (found == r.objects.end()) {
        continue;
      }
      Object& n = found->second;
      if (n.onTerminate != terminated || !HasClass(entry, n.notifyClass) ||
          n.items.size() >= kMaxUnreadNotifications) {
        continue;
      }
      n.items.push_back(id);
      ++entry.internal;
      signals.Add(port);
    }
  }
}

// Registers an entry made by AddEntryLocked and tells the notifications of its classes.
void RegisterLocked(Registry& r, io_object_t id, Signals* signals) {
  Object& object = r.objects[id];
  object.registered = true;
  object.internal += 1;
  if (signals != nullptr) {
    NotifyLocked(r, id, false, *signals);
  }
}

// Takes an entry out of the registry; with `signals`, the notifications of its termination are
// told (they keep it readable until read).
void UnregisterLocked(Registry& r, io_object_t id, Signals* signals = nullptr) {
  Object* object = EntryLocked(r, id);
  if (object == nullptr || !object->registered) {
    return;
  }
  object->registered = false;
  object->terminated = true;
  if (signals != nullptr) {
    NotifyLocked(r, id, true, *signals);
  }
  --object->internal;
  Collect(r, id);
}

// Brings the registered entries of one /sys kind up to date with /sys (IOKitLib.h, rule 7): an
// entry whose key is gone, or whose classes, properties or parent differ, is terminated; a new
// or changed one is registered. The caller holds r.syncMutex and passes what it read.
void ApplySysKindLocked(Registry& r, SysKind kind, std::vector<SysEntry>& described,
                        Signals& signals) {
  const std::string prefix = SysKindPrefix(kind);
  std::vector<io_object_t> ids(described.size(), IO_OBJECT_NULL);
  std::map<std::string, io_object_t> now;
  for (size_t i = 0; i < described.size(); ++i) {
    const SysEntry& entry = described[i];
    const io_object_t parent = entry.parentIndex >= 0 &&
                                       static_cast<size_t>(entry.parentIndex) < i
                                   ? ids[static_cast<size_t>(entry.parentIndex)]
                                   : IO_OBJECT_NULL;
    auto found = r.synced.find(entry.key);
    if (found != r.synced.end()) {
      const Object* held = EntryLocked(r, found->second);
      if (held != nullptr && held->registered && held->parent == parent &&
          held->classes == entry.classes && CFEqual(held->properties, entry.properties)) {
        ids[i] = found->second;
        now[entry.key] = found->second;
        continue;
      }
      UnregisterLocked(r, found->second, &signals);
      r.synced.erase(found);
    }
    const io_object_t id = AddEntryLocked(r, entry.classes, entry.properties, parent, entry.path);
    RegisterLocked(r, id, &signals);
    ids[i] = id;
    now[entry.key] = id;
  }
  for (auto it = r.synced.begin(); it != r.synced.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0 && now.count(it->first) == 0) {
      UnregisterLocked(r, it->second, &signals);
      it = r.synced.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, id] : now) {
    r.synced[key] = id;
  }
}

void SyncSysKinds(Registry& r, const std::vector<SysKind>& kinds) {
  if (kinds.empty()) {
    return;
  }
  std::lock_guard syncLock(r.syncMutex);
  std::string sysRoot;
  std::string pciIds;
  {
    std::lock_guard lock(r.mutex);
    sysRoot = r.sysRoot;
    pciIds = r.pciIds;
  }
  for (const SysKind kind : kinds) {
    // Read /sys without the registry's lock; it may take a while.
    std::vector<SysEntry> described;
    if (!sysRoot.empty()) {
      described = DescribeKind(sysRoot, kind, pciIds);
    }
    Signals signals;
    {
      std::lock_guard lock(r.mutex);
      ApplySysKindLocked(r, kind, described, signals);
    }
    ReleaseSysDescriptions(described);
  }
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

// What a query of `className` needs of /sys: the kinds that stay registered are brought up to
// date, the others described into `described`. False while matching fails.
bool ReadSysForQuery(Registry& r, const std::string& className,
                     std::vector<SysEntry>& described) {
  {
    std::lock_guard lock(r.mutex);
    if (r.matchingFails) {
      return false;
    }
  }
  SyncSysKinds(r, SysKindsForClass(className));
  if (className == "AppleSMC") {
    RefreshMachineSMC(r);
  }
  std::string sysRoot;
  std::string pciIds;
  {
    std::lock_guard lock(r.mutex);
    sysRoot = r.sysRoot;
    pciIds = r.pciIds;
  }
  // Read /sys without the lock; it may take a while.
  if (!sysRoot.empty()) {
    described = DescribeForClass(sysRoot, className, pciIds);
  }
  return true;
}

// Puts every registered entry of the class, then those of `described` (which it releases), into
// the iterator's items, in that order.
void FillWithMatchesLocked(Registry& r, io_object_t iterator, const std::string& className,
                           std::vector<SysEntry>& described) {
  std::vector<io_object_t> candidates;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      candidates.push_back(id);
    }
  }
  const auto fromSys = AddSysEntries(r, described);
  candidates.insert(candidates.end(), fromSys.begin(), fromSys.end());
  ReleaseSysDescriptions(described);
  for (io_object_t id : candidates) {
    Object& object = r.objects[id];
    if (HasClass(object, className)) {
      ++object.internal;
      r.objects[iterator].items.push_back(id);
    }
  }
  for (io_object_t id : fromSys) {
    Collect(r, id);
  }
}

// An iterator over `items` (each gains a reference of it), handed to the caller.
io_object_t NewIteratorLocked(Registry& r, const std::vector<io_object_t>& items) {
  const io_object_t iterator = NewId(r);
  Object& it = r.objects[iterator];
  it.isIterator = true;
  it.external = 1;
  for (io_object_t item : items) {
    ++r.objects[item].internal;
  }
  r.objects[iterator].items = items;
  return iterator;
}

// The run-loop source's callouts: the port is the source's info.
const void* RetainPortInfo(const void* info) {
  RetainPort(static_cast<IONotificationPort*>(const_cast<void*>(info)));
  return info;
}

void ReleasePortInfo(const void* info) {
  ReleasePort(static_cast<IONotificationPort*>(const_cast<void*>(info)));
}

void ScheduleLoop(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* port = static_cast<IONotificationPort*>(info);
  CFRetain(loop);
  std::lock_guard lock(port->loopsMutex);
  port->loops.push_back(loop);
}

void CancelLoop(void* info, CFRunLoopRef loop, CFRunLoopMode) {
  auto* port = static_cast<IONotificationPort*>(info);
  {
    std::lock_guard lock(port->loopsMutex);
    auto found = std::find(port->loops.begin(), port->loops.end(), loop);
    if (found == port->loops.end()) {
      return;
    }
    port->loops.erase(found);
  }
  CFRelease(loop);
}

// Calls the callback of each notification of the port that has something unread, without the
// registry's lock (a callback reads its iterator).
void DeliverNotifications(void* info) {
  auto* port = static_cast<IONotificationPort*>(info);
  Registry& r = TheRegistry();
  std::vector<io_object_t> due;
  {
    std::lock_guard lock(r.mutex);
    if (port->destroyed) {
      return;
    }
    // Terminations first: what went away before what came, so that a device that left and came
    // back at one place (in one burst) is seen gone before it is seen again.
    for (const bool terminations : {true, false}) {
      for (io_object_t notification : port->notifications) {
        const Object& n = r.objects[notification];
        if (n.onTerminate == terminations && !n.items.empty() && n.callback != nullptr) {
          due.push_back(notification);
        }
      }
    }
  }
  for (io_object_t notification : due) {
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    {
      // It may have been released, or its port destroyed, by another thread meanwhile.
      std::lock_guard lock(r.mutex);
      auto found = r.objects.find(notification);
      if (port->destroyed || found == r.objects.end() || found->second.port != port) {
        continue;
      }
      callback = found->second.callback;
      refCon = found->second.refCon;
    }
    callback(refCon, notification);
  }
  // A port made by IORegisterForSystemPower carries the system's power messages too.
  if (port->power) {
    DeliverPowerMessages(port);
  }
}

}  // namespace

void SignalPort(IONotificationPort* port) {
  CFRunLoopSourceRef source = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (port->destroyed || port->source == nullptr) {
      return;
    }
    RetainPort(port);
    source = port->source;
    CFRetain(source);
  }
  SignalRetained(port, source);
}

IONotificationPort* NewNotificationPort(bool power) {
  auto* port = new IONotificationPort();
  port->power = power;
  CFRunLoopSourceContext context{};
  context.version = 0;
  context.info = port;
  context.retain = RetainPortInfo;
  context.release = ReleasePortInfo;
  context.schedule = ScheduleLoop;
  context.cancel = CancelLoop;
  context.perform = DeliverNotifications;
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  if (source == nullptr) {
    ReleasePort(port);
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  port->source = source;
  r.ports.push_back(port);
  return port;
}

namespace control {

io_registry_entry_t AddEntry(const EntrySpec& description) {
  Registry& r = TheRegistry();
  // Sent once the lock below is released.
  Signals signals;
  std::lock_guard lock(r.mutex);
  if (description.classes.empty()) {
    return IO_OBJECT_NULL;
  }
  if (description.parent != IO_OBJECT_NULL && EntryLocked(r, description.parent) == nullptr) {
    return IO_OBJECT_NULL;
  }
  const io_object_t id = AddEntryLocked(r, description.classes, description.properties,
                                        description.parent, description.path);
  RegisterLocked(r, id, &signals);
  return id;
}

void RemoveEntry(io_registry_entry_t entry) {
  Registry& r = TheRegistry();
  Signals signals;
  std::lock_guard lock(r.mutex);
  if (entry == r.smcEntry) {
    r.smcEntry = IO_OBJECT_NULL;
    r.smcKeys.clear();
    r.smcGiven = false;
  }
  UnregisterLocked(r, entry, &signals);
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

void Reset() {
  ResetHIDServices();
  SetPowerRegistrationFails(false);
  Registry& r = TheRegistry();
  std::lock_guard syncLock(r.syncMutex);
  std::lock_guard lock(r.mutex);
  r.synced.clear();
  r.smcEntry = IO_OBJECT_NULL;
  r.smcKeys.clear();
  r.smcGiven = false;
  std::vector<io_object_t> registered;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      registered.push_back(id);
    }
  }
  for (io_object_t id : registered) {
    Object& object = r.objects[id];
    object.registered = false;
    object.terminated = true;
    --object.internal;
  }
  for (io_object_t id : registered) {
    Collect(r, id);
  }
  r.sysRoot = "/sys";
  r.pciIds = kDefaultPciIdsPath;
  r.matchingFails = false;
  r.interfaceParents.clear();
}

bool SetInterfaceParent(const std::string& bsdName, io_registry_entry_t parent) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (parent == IO_OBJECT_NULL) {
    r.interfaceParents.erase(bsdName);
    return true;
  }
  const Object* entry = EntryLocked(r, parent);
  if (entry == nullptr || !entry->registered) {
    return false;
  }
  r.interfaceParents[bsdName] = parent;
  return true;
}

}  // namespace control

std::string CurrentSysRoot() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.sysRoot;
}

namespace control {

void SetSysRoot(std::string_view root) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.sysRoot = std::string(root);
}

void SetPciIdsPath(std::string_view path) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.pciIds = std::string(path);
}

void SetMatchingFails(bool fails) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.matchingFails = fails;
}

bool InjectUevent(const void* bytes, size_t size) {
  const auto event = ReadUevent(bytes, size);
  if (!event) {
    return false;
  }
  SyncSysKinds(TheRegistry(), KindsOfUevent(*event));
  return true;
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
  std::vector<platform::iokit::SysEntry> described;
  if (!platform::iokit::ReadSysForQuery(r, className, described)) {
    return kIOReturnError;
  }
  std::lock_guard lock(r.mutex);
  const io_object_t iterator = platform::iokit::NewId(r);
  Object& it = r.objects[iterator];
  it.isIterator = true;
  it.external = 1;
  platform::iokit::FillWithMatchesLocked(r, iterator, className, described);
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
  if (it.isNotification) {
    // What was read is let go at once: a notification lives as long as its owner wants.
    if (it.items.empty()) {
      return IO_OBJECT_NULL;
    }
    const io_object_t item = it.items.front();
    it.items.erase(it.items.begin());
    Object& entry = r.objects[item];
    ++entry.external;
    --entry.internal;
    return item;
  }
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

namespace {

kern_return_t FamilyIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator,
                             bool children) {
  if (iterator == nullptr) {
    return kIOReturnBadArgument;
  }
  *iterator = IO_OBJECT_NULL;
  if (plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0) {
    return kIOReturnBadArgument;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const Object* object = platform::iokit::EntryLocked(r, entry);
  if (object == nullptr) {
    return kIOReturnBadArgument;
  }
  std::vector<io_object_t> items;
  if (children) {
    // Those still in the registry; what was taken out is no longer anybody's child.
    for (io_object_t child : object->children) {
      if (!r.objects[child].terminated) {
        items.push_back(child);
      }
    }
  } else if (object->parent != IO_OBJECT_NULL) {
    items.push_back(object->parent);
  }
  *iterator = platform::iokit::NewIteratorLocked(r, items);
  return kIOReturnSuccess;
}

}  // namespace

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
  return FamilyIterator(entry, plane, iterator, true);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator) {
  return FamilyIterator(entry, plane, iterator, false);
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

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  IONotificationPortRef port = platform::iokit::NewNotificationPort(false);
  if (port == nullptr) {
    return nullptr;
  }
  // From now on the kernel's device events keep the /sys entries current between queries.
  platform::iokit::StartUeventWatch([](const std::vector<platform::iokit::SysKind>& kinds) {
    platform::iokit::SyncSysKinds(TheRegistry(), kinds);
  });
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) {
    return;
  }
  Registry& r = TheRegistry();
  CFRunLoopSourceRef source = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (notify->destroyed) {
      return;
    }
    notify->destroyed = true;
    source = std::exchange(notify->source, nullptr);
    r.ports.erase(std::remove(r.ports.begin(), r.ports.end(), notify), r.ports.end());
    // The notifications end; their iterators stay until their owner releases them.
    std::vector<io_object_t> unread;
    for (io_object_t notification : std::exchange(notify->notifications, {})) {
      Object& n = r.objects[notification];
      n.port = nullptr;
      unread.insert(unread.end(), n.items.begin(), n.items.end());
      n.items.clear();
    }
    for (io_object_t item : unread) {
      --r.objects[item].internal;
      platform::iokit::Collect(r, item);
    }
  }
  if (source != nullptr) {
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
  }
  platform::iokit::ReleasePort(notify);
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  if (notify == nullptr) {
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return notify->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const char* notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification) {
  if (notification != nullptr) {
    *notification = IO_OBJECT_NULL;
  }
  std::string className;
  if (matching != nullptr) {
    className = platform::iokit::ProviderClass(matching);
    CFRelease(matching);
  }
  const bool matched =
      notificationType != nullptr && std::strcmp(notificationType, kIOMatchedNotification) == 0;
  const bool terminated =
      notificationType != nullptr && std::strcmp(notificationType, kIOTerminatedNotification) == 0;
  if (notifyPort == nullptr || matching == nullptr || notification == nullptr ||
      callback == nullptr || (!matched && !terminated)) {
    return kIOReturnBadArgument;
  }
  Registry& r = TheRegistry();
  std::vector<platform::iokit::SysEntry> described;
  if (!platform::iokit::ReadSysForQuery(r, className, described)) {
    return kIOReturnError;
  }
  std::lock_guard lock(r.mutex);
  if (notifyPort->destroyed) {
    platform::iokit::ReleaseSysDescriptions(described);
    return kIOReturnBadArgument;
  }
  const io_object_t id = platform::iokit::NewId(r);
  Object& n = r.objects[id];
  n.isIterator = true;
  n.isNotification = true;
  n.external = 1;
  n.onTerminate = terminated;
  n.notifyClass = className;
  n.port = notifyPort;
  n.callback = callback;
  n.refCon = refCon;
  if (matched) {
    // What matches already is read first, which arms the notification.
    platform::iokit::FillWithMatchesLocked(r, id, className, described);
  } else {
    platform::iokit::ReleaseSysDescriptions(described);
  }
  notifyPort->notifications.push_back(id);
  *notification = id;
  return kIOReturnSuccess;
}
