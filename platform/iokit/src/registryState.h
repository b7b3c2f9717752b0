// What the registry's parts share (registry.cpp and the registry*.cpp beside it): the table of
// entries, iterators and connections, and the steps that change it.
//
// Contract:
//  1. One registry per process (TheRegistry), never freed. Everything in it is under its mutex;
//     a function named ...Locked expects the caller to hold it, the others take it themselves.
//  2. syncMutex is held around each comparison with /sys and is taken before `mutex`.
//  3. References: `external` ones are callers' (released with IOObjectRelease), `internal` ones
//     the registry's own (registration, children, iterator items, connections). Collect frees
//     what has neither, following parents and items.
//  4. Notifications found under the lock are collected in a Signals and sent once the lock is
//     released (signalling takes the run loops' lock, and their callouts take the registry's).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notificationPort.h"
#include "pciIds.h"
#include "smcUserClient.h"
#include "sysEntries.h"

namespace platform::iokit {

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

Registry& TheRegistry();
io_object_t NewId(Registry& r);
CFDictionaryRef CopyProperties(CFDictionaryRef source);
// Frees objects whose last reference is gone, following parents and iterator items.
void Collect(Registry& r, io_object_t id);

// Adds an entry that nobody references yet; `parent` gains a reference.
io_object_t AddEntryLocked(Registry& r, std::vector<std::string> classes,
                           CFDictionaryRef properties, io_object_t parent, std::string path);
Object* EntryLocked(Registry& r, io_object_t id);
// A connection that a caller still holds.
Object* ConnectionLocked(Registry& r, io_object_t id);
bool HasClass(const Object& entry, const std::string& className);

// ---- Notifications (registryNotifications.cpp) ----

// Signals `source` of `port` and wakes the loops it is scheduled on, then gives up the
// references the caller took of both; without the registry's lock.
void SignalRetained(IONotificationPort* port, CFRunLoopSourceRef source);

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

// Queues `id` on every notification of its classes of that kind (arrival or termination).
void NotifyLocked(Registry& r, io_object_t id, bool terminated, Signals& signals);

// Registers an entry made by AddEntryLocked and tells the notifications of its classes.
void RegisterLocked(Registry& r, io_object_t id, Signals* signals);
// Takes an entry out of the registry; with `signals`, the notifications of its termination are
// told (they keep it readable until read).
void UnregisterLocked(Registry& r, io_object_t id, Signals* signals = nullptr);

// ---- /sys (registrySys.cpp) ----

// Turns /sys descriptions into unregistered entries; returns their ids in order.
std::vector<io_object_t> AddSysEntries(Registry& r, const std::vector<SysEntry>& described);
void ReleaseSysDescriptions(std::vector<SysEntry>& described);
void SyncSysKinds(Registry& r, const std::vector<SysKind>& kinds);

// ---- Matching (registryMatching.cpp) ----

// The provider class that a matching dictionary asks for; empty when it names none.
std::string ProviderClass(CFDictionaryRef matching);
// What a query of `className` needs of /sys: the kinds that stay registered are brought up to
// date, the others described into `described`. False while matching fails.
bool ReadSysForQuery(Registry& r, const std::string& className,
                     std::vector<SysEntry>& described);

// Puts every registered entry of the class, then those of `described` (which it releases), into
// the iterator's items, in that order.
void FillWithMatchesLocked(Registry& r, io_object_t iterator, const std::string& className,
                           std::vector<SysEntry>& described);

// ---- Iterators (registryIterators.cpp) ----

// An iterator over `items` (each gains a reference of it), handed to the caller.
io_object_t NewIteratorLocked(Registry& r, const std::vector<io_object_t>& items);

// ---- User clients (registryUserClients.cpp) ----

// Four characters, the first in the most significant byte.
std::optional<uint32_t> FourCharacters(const std::string& text);

kern_return_t CallMethodLocked(Registry& r, io_object_t connection, uint32_t selector,
                               const void* inputStruct, size_t inputStructSize,
                               void* outputStruct, size_t* outputStructSize);

// Makes the controller's entry for `keys`, or takes it away for none (no notification is told).
void SetSMCLocked(Registry& r, SMCKeys keys);

// While the control interface gives no keys, the controller stands for the machine's sensors
// when the feed is on: read anew at each search for it, which each call of the controller
// begins with, so that its readings are those of the moment.
void RefreshMachineSMC(Registry& r);

}  // namespace platform::iokit
