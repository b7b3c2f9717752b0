// The registry kept in step with /sys: entries described from it, the kinds that stay registered
// between queries brought up to date (on every query and at each of the kernel's device events),
// and entries looked up by their /sys path.
#include "registryState.h"

#include "iokit/Control.h"
#include "machineSensors.h"
#include "uevent.h"
#include "ueventWatch.h"

namespace platform::iokit {

namespace {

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

}  // namespace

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

bool InjectUevent(const void* bytes, size_t size) {
  const auto event = ReadUevent(bytes, size);
  if (!event) {
    return false;
  }
  SyncSysKinds(TheRegistry(), KindsOfUevent(*event));
  return true;
}

}  // namespace control

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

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
