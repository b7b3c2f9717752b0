// The registry behind the IOKit stand-in: a table of reference-counted entries, iterators and
// connections under one lock (registryState.h), filled from the control interface and, on every
// query, from /sys (registrySys.cpp). This file holds the table itself: ids, references,
// properties, parents and classes, registration, and the control interface's entries.
#include "registryState.h"

#include <cstring>

#include "hidEventSystem.h"
#include "iokit/Control.h"
#include "power.h"

namespace platform::iokit {

// Never deleted, so calls made while the process is exiting still find it.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Skips the null id and ids still in the table. After the counter wraps, a long-lived object could
// otherwise be given away under its own id: from 0xFFFFFFFF the next candidates are 0, which is
// skipped, then 1 if it is free.
io_object_t NewId(Registry& r) {
  do {
    ++r.lastId;
  } while (r.lastId == IO_OBJECT_NULL || r.objects.count(r.lastId) != 0);
  return r.lastId;
}

// Returns a new mutable dictionary that the caller must release; a null source gives an empty one.
// The copy is shallow: keys and values are retained and shared, so only adding or removing keys is
// independent of the source.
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
  // A work list instead of recursion, so that a long chain of parents cannot exhaust the stack.
  // Each id is looked up again when taken, so one that is listed twice or already freed is simply
  // passed over.
  std::vector<io_object_t> pending{id};
  while (!pending.empty()) {
    const io_object_t current = pending.back();
    pending.pop_back();
    auto found = r.objects.find(current);
    // Clients' references (`external`) and the table's own (`internal`) must both be gone.
    if (found == r.objects.end() || found->second.external > 0 || found->second.internal > 0) {
      continue;
    }
    // Moved out before the erase, because the ids it holds are still needed below to give up its
    // references.
    Object object = std::move(found->second);
    r.objects.erase(found);
    if (object.properties != nullptr) {
      CFRelease(object.properties);
    }
    // The parent's list holds plain ids, so the child must be taken out or the parent would name
    // an object that is gone.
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
    // Gives up one internal reference and queues the object for the check above. Freeing the last
    // child of an unregistered parent that nobody else holds thus frees the parent in the same
    // call.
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
  // The parent must be null or already in the table, since the indexing below would create an
  // empty object for an unknown id. The new entry has no reference until RegisterLocked gives it
  // one.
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

// Iterators and connections share the table and its ids but are not entries. A terminated entry is
// still returned while something refers to it; callers that need a live one check `registered`.
Object* EntryLocked(Registry& r, io_object_t id) {
  auto found = r.objects.find(id);
  if (found == r.objects.end() || found->second.isIterator || found->second.isConnection) {
    return nullptr;
  }
  return &found->second;
}

// A connection counts only while a client still holds a reference to it.
Object* ConnectionLocked(Registry& r, io_object_t id) {
  auto found = r.objects.find(id);
  if (found == r.objects.end() || !found->second.isConnection || found->second.external <= 0) {
    return nullptr;
  }
  return &found->second;
}

// An exact match against the listed names; a superclass matches only if the entry lists it.
bool HasClass(const Object& entry, const std::string& className) {
  return !className.empty() &&
         std::find(entry.classes.begin(), entry.classes.end(), className) != entry.classes.end();
}

// Registers an entry made by AddEntryLocked and tells the notifications of its classes.
void RegisterLocked(Registry& r, io_object_t id, Signals* signals) {
  Object& object = r.objects[id];
  object.registered = true;
  // Being registered is itself a reference, which keeps the entry alive without any client.
  // UnregisterLocked gives it back.
  object.internal += 1;
  if (signals != nullptr) {
    NotifyLocked(r, id, false, *signals);
  }
}

// Takes an entry out of the registry; with `signals`, the notifications of its termination are
// told (they keep it readable until read).
void UnregisterLocked(Registry& r, io_object_t id, Signals* signals) {
  Object* object = EntryLocked(r, id);
  // Makes a second removal harmless: the registration's reference is given up only once.
  if (object == nullptr || !object->registered) {
    return;
  }
  object->registered = false;
  object->terminated = true;
  // Told before the reference is given up, while the entry is sure to exist.
  if (signals != nullptr) {
    NotifyLocked(r, id, true, *signals);
  }
  // With one client reference left, `internal` falls to 0 and `external` stays 1: Collect frees
  // nothing, and the entry goes with that client's IOObjectRelease.
  --object->internal;
  Collect(r, id);
}

namespace control {

// The returned id carries no reference for the caller; the entry lives by its registration until
// RemoveEntry or Reset.
io_registry_entry_t AddEntry(const EntrySpec& description) {
  Registry& r = TheRegistry();
  // Sent once the lock below is released.
  Signals signals;
  std::lock_guard lock(r.mutex);
  if (description.classes.empty()) {
    return IO_OBJECT_NULL;
  }
  // Checked before anything is added, as AddEntryLocked relies on the parent being there.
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
  // Declared before the lock, so it is destroyed after the lock has been released.
  Signals signals;
  std::lock_guard lock(r.mutex);
  // The state kept beside this entry goes with it, so that no later call finds an id that has left
  // the registry.
  if (entry == r.smcEntry) {
    r.smcEntry = IO_OBJECT_NULL;
    r.smcKeys.clear();
    r.smcGiven = false;
  }
  UnregisterLocked(r, entry, &signals);
}

// Unregisters everything without telling any notification and restores the default settings.
// Objects that clients still hold stay in the table, where OutstandingReferences goes on counting
// them.
void Reset() {
  ResetHIDServices();
  SetPowerRegistrationFails(false);
  Registry& r = TheRegistry();
  // Code that needs both locks must take them in this order, or two threads could block each
  // other.
  std::lock_guard syncLock(r.syncMutex);
  std::lock_guard lock(r.mutex);
  r.synced.clear();
  r.smcEntry = IO_OBJECT_NULL;
  r.smcKeys.clear();
  r.smcGiven = false;
  // The ids are gathered first because Collect erases from the table, which must not happen while
  // it is being walked.
  std::vector<io_object_t> registered;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      registered.push_back(id);
    }
  }
  // All registrations are given up before anything is freed, so every id here is still in the
  // table. In the second loop, collecting a child may already free its parent; the parent's own
  // turn then finds nothing to do.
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

// A null parent removes the setting and succeeds even if there was none. Only the id is stored,
// without a reference, so the setting does not keep the entry alive.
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

// Sums only the references held by clients; those of the table itself, such as a child's on its
// parent, are left out.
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

const mach_port_t kIOMainPortDefault = 0;

// The same value as the name above, so callers using either one pass the same port.
const mach_port_t kIOMasterPortDefault = 0;

// Works for iterators and connections as well as entries.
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
  // Without the count check, a surplus release would drive the count below zero and hide a later
  // retain.
  if (found == r.objects.end() || found->second.external <= 0) {
    return kIOReturnBadArgument;
  }
  --found->second.external;
  platform::iokit::Collect(r, object);
  return kIOReturnSuccess;
}

// The caller owns the dictionary it gets and must release it; adding or removing keys there does
// not change the entry. The allocator and the options are ignored.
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

// The caller's variable is nulled before the other checks, so it holds no stale id after a
// failure.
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
  // This reference is the caller's, to be given back with IOObjectRelease. The parent is sure to
  // be in the table, because the child holds an internal reference to it.
  ++r.objects[object->parent].external;
  *parent = object->parent;
  return kIOReturnSuccess;
}

// Zero for an unknown id, an iterator or a connection, as for a class the entry does not list.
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

mach_port_t mach_task_self(void) {
  // Any port but MACH_PORT_NULL: the stand-in has one task.
  return 0x203;
}
