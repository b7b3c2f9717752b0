// The watcher of the network state for the network tracker: it follows the dynamic store's
// link, IPv4 and IPv6 keys of the interfaces and the IPv4 and IPv6 setup of the network
// services, and tells its handlers, for each changed key, which interface changed (its BSD name
// and hardware address) and how.
//
// Contract:
//  1. `Start` submits the run-loop task to the shared executor and returns at once; `Running()`
//     becomes true once the task's run loop holds the store's source. A second `Start` while a
//     task lives does nothing. `Stop` ends the task and waits for it; it also ends a task that
//     has not taken its source yet (the task then never runs its loop), so it never hangs.
//     `Start` and `Stop` are serialised; the watcher can be started again after a stop.
//  2. Changed keys are handled one at a time, in the store's order, on the run-loop thread. A key
//     "<domain>/Network/Interface/<name>/<entity>" names the interface; a key
//     "<domain>/Network/Service/<id>/<entity>" names the interface of that service. Entity
//     "Link" gives ConnectionChange, "IPv4" and "IPv6" PropertyChange; any other key, and a
//     service the preferences do not know, gives nothing. The handlers run synchronously on
//     that thread; one that blocks delays the next keys.
//  3. An interface whose hardware address cannot be read is told with an empty address.
//  4. `TlmMakeFrom` parses "a0:99:9b:1:2:ff" into six bytes (each group read as strtoul with
//     base 16 reads it, its low 8 bits kept). A text of more groups than an address holds gives
//     an empty address, as does an empty text.
//  5. The task holds the watcher for as long as its run loop runs; the destructor stops it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/platformString.h"
#include "base/signal.h"
#include "macos/utils/cfRef.h"
#include "task/taskExecutor.h"
#include "tracker/eventTypes.h"
#include "trackers/netTracker/netTypes.h"

namespace telemetry::macos {

// One change of one interface.
struct NetEvent {
  quelt::PlatformString m_interfaceName;
  _NetPhysicalAddress m_physicalAddress;  // empty when it could not be found
  NetNotifTypeFlag m_type = NetNotifTypeFlag::ConnectionChange;
};

class INetEventWatcher {
 public:
  using Handler = std::function<void(const NetEvent&)>;

  virtual ~INetEventWatcher() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool Running() = 0;
  virtual quelt::SignalConnection SubscribeNetEvent(Handler handler) = 0;
};

_NetPhysicalAddress TlmMakeFrom(std::string_view text);

class NetEventWatcher : public INetEventWatcher,
                        public std::enable_shared_from_this<NetEventWatcher> {
 public:
  NetEventWatcher();
  ~NetEventWatcher() override;
  NetEventWatcher(const NetEventWatcher&) = delete;
  NetEventWatcher& operator=(const NetEventWatcher&) = delete;

  void Start() override;
  void Stop() override;
  bool Running() override;
  quelt::SignalConnection SubscribeNetEvent(Handler handler) override;

  static void SCStoreCallback(SCDynamicStoreRef store, CFArrayRef changedKeys, void* context);
  void NotifyListener(SCDynamicStoreRef store, CFStringRef key);
  std::optional<quelt::PlatformString> InterfaceFor(std::string_view serviceId);
  static _NetPhysicalAddress PhysicalAddressForInterface(const quelt::PlatformString& name);

 private:
  void RunLoopTask();

  std::mutex m_stateMutex;  // guards the three fields below
  CFRef<CFRunLoopSourceRef> m_runLoopSource;
  CFRunLoopRef m_runLoop = nullptr;  // not owned; the run-loop thread's
  bool m_stopRequested = false;
  CFRef<SCDynamicStoreRef> m_store;
  CFRef<SCPreferencesRef> m_prefs;
  std::mutex m_startMutex;  // serialises Start and Stop
  std::optional<quelt::task::WorkTask<void()>> m_task;
  quelt::Signal<const NetEvent&> m_signal;
};

}  // namespace telemetry::macos
