// The watcher of the platform's network state: it tells the network tracker, as a change
// happens, which interface it concerns and whether its link (ConnectionChange) or one of its
// IP properties (PropertyChange) changed.
//
// Contract:
//  1. startWatch stores the handler (replacing an earlier one) and posts the watch to the
//     watcher's own serial queue "NetTrackerQueue". The watch opens a dynamic-store session
//     "network changed" on the patterns of the interfaces' IPv4, IPv6 and Link states and of
//     the services' IPv4 and IPv6 setups, and runs a run loop on that queue's worker until it
//     is stopped; the handler is called there, never on the caller's thread.
//  2. Each changed key, in the order the store gives them, is classified in this order: a Link
//     state gives (interface, ConnectionChange); an IPv4 or IPv6 state (interface,
//     PropertyChange); an IPv4 or IPv6 service setup (the BSD name of the service's interface,
//     PropertyChange), when the network preferences know the service. The interface is the
//     key's second-to-last part; a key of two parts or fewer gives nothing.
//  3. stopWatch ends the watch: a watch posted by an earlier startWatch that has not started
//     yet never starts, a running one leaves its run loop at once. It waits at most 5 seconds
//     for the watch to end (logging "Failed to stop the net event watcher." at debug when it
//     does not) and clears the handler, so no handler call starts after it returns.
//  4. A watch whose run loop cannot run logs "Failed to start the runloop to monitor network
//     change." at error and ends.
//  5. startWatch and stopWatch may come from any thread, one at a time. The handler slot, the
//     watch's run loop and its source are kept under the watcher's lock; the handler is called
//     without it. The watch holds the watcher for as long as it runs.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NetworkEvents/netEventNotification.h"

namespace Pelmora {

class INetEventWatcher {
 public:
  using Handler = std::function<void(const std::string& bsdName, NetNotifTypeFlag kind)>;
  virtual ~INetEventWatcher() = default;
  virtual void startWatch(Handler handler) = 0;
  virtual void stopWatch() = 0;
};

class NetEventWatcher : public INetEventWatcher,
                        public std::enable_shared_from_this<NetEventWatcher> {
 public:
  static constexpr const char* stateIntV4Pattern = "State:/Network/Interface/.*/IPv4";
  static constexpr const char* stateIntV6Pattern = "State:/Network/Interface/.*/IPv6";
  static constexpr const char* stateIntLinkPattern = "State:/Network/Interface/.*/Link";
  static constexpr const char* setupSvcV4Pattern = "Setup:/Network/Service/.*/IPv4";
  static constexpr const char* setupSvcV6Pattern = "Setup:/Network/Service/.*/IPv6";

  NetEventWatcher();
  ~NetEventWatcher() override;
  NetEventWatcher(const NetEventWatcher&) = delete;
  NetEventWatcher& operator=(const NetEventWatcher&) = delete;

  void startWatch(Handler handler) override;
  void stopWatch() override;

  // The handler calls one changed key gives, in order (rule 2); for tests and the callout.
  static std::vector<std::pair<std::string, NetNotifTypeFlag>> classify(const std::string& key);
  // The BSD name of the interface of a network service, or none.
  static std::optional<std::string> interfaceOfService(const std::string& serviceId);

 private:
  void setupWatchSource(uint64_t generation);
  static void changed(SCDynamicStoreRef store, CFArrayRef keys, void* info);
  void handleKeys(CFArrayRef keys);

  dispatch_queue_t m_execQueue;
  dispatch_group_t m_group;
  std::atomic<bool> m_running{false};

  std::mutex m_mutex;  // guards what follows
  Handler m_handler;
  uint64_t m_started = 0;                        // startWatch calls so far
  uint64_t m_stopped = 0;                        // the value of m_started at the last stopWatch
  CFRunLoopSourceRef m_runloopSource = nullptr;  // the running watch's, retained
  CFRunLoopRef m_runloop = nullptr;              // the running watch's, retained
};

}  // namespace Pelmora
