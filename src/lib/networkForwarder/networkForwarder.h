// The network forwarder: tells its subscribers when the machine gains or loses its network.
//
// It delivers no events anywhere. While at least one party has subscribed to the network
// status, it subscribes to the network tracker's "net_event_l2_connected" and
// "net_event_l2_disconnected" events (with the state flag, so the tracker answers with one
// "connected" event per adapter that is up), keeps the set of connected adapters by their
// physical address, and tells its subscribers `true` when the set stops being empty and `false`
// when it becomes empty again. The latency tracker finds it in the tracker register under the
// name "NetworkForwarder".
//
// Rules:
//  1. An adapter counts once: a second "connected" of a counted adapter and a "disconnected" of
//     an uncounted one change nothing. Every other event (including the tracker's control
//     events), and every event while nobody subscribes, is ignored; the tracker's name is not
//     compared.
//  2. Notifications run one at a time, in the order of the transitions, on a serial queue of
//     the shared executor: never on the tracker's thread, never under the forwarder's lock.
//     The last value a subscriber heard is the one `IsNetworkConnected` gives once the queue
//     is idle.
//  3. A subscriber that joins while the network is already up hears nothing until the next
//     transition; it reads the current status with `IsNetworkConnected`.
//  4. Each `SubscribeNetworkStatus` is paired with one `UnSubscribeNetworkStatus` of the
//     connection it returned. The last one ends the tracker subscription and forgets the
//     adapters; one without a subscription left is logged as a warning and changes nothing.
//  5. `UnSubscribeNetworkStatus` disconnects the callback after releasing the forwarder's lock
//     and waits there for a running call of it, so a callback may call `IsNetworkConnected`;
//     it must not be called from a thread that the callback waits for.
//  6. `SubscribeNetworkStatus`, `UnSubscribeNetworkStatus` and `IsNetworkConnected` take the
//     forwarder's lock and may be called from any thread (tracker mutex before forwarder lock,
//     as everywhere). `OnStop` releases the lock while it waits for pending notifications;
//     the destructor waits for them too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmTask/taskQueue.h"
#include "tracker/eventTypes.h"
#include "tracker/forwarder.h"

namespace telemetry {

class NetworkForwarder : public Forwarder {
 public:
  using StatusCallback = std::function<void(bool connected)>;

  // The settings storage is not used.
  NetworkForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                   UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                   std::shared_ptr<quelt::config::Storage> settings,
                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~NetworkForwarder() override;

  TlmStatus OnStart() override;
  TlmStatus OnStop(Lock& lock) override;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override;

  // Connects `callback` (true: connected, false: disconnected); the first subscription
  // subscribes to the network tracker.
  quelt::SignalConnection SubscribeNetworkStatus(StatusCallback callback);
  // Disconnects the callback of `connection` and resets it (rules 4 and 5); Success.
  TlmStatus UnSubscribeNetworkStatus(quelt::SignalConnection& connection);
  // Logs the status and tells every subscriber, on the calling thread.
  void NotifyNetworkStatusChange(bool connected);
  // True while at least one adapter is counted as connected.
  bool IsNetworkConnected();

  // "telemetry::NetworkForwarder".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

  static constexpr const char* kTrackerName = "NetTracker";
  static constexpr const char* kConnectedEvent = "net_event_l2_connected";
  static constexpr const char* kDisconnectedEvent = "net_event_l2_disconnected";

 private:
  // Under the lock.
  void CountConnected(const _NetPhysicalAddress& address);
  void CountDisconnected(const _NetPhysicalAddress& address);
  void Submit(bool connected);

  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  const SubscriptionMap m_trackerSubscriptions;
  std::vector<_NetPhysicalAddress> m_connectedAdapters;
  uint32_t m_subscriberCount = 0;
  quelt::Signal<bool> m_status;
  std::unique_ptr<TaskQueue<bool>> m_notifications;
};

}  // namespace telemetry
