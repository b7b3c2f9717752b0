// Base of every consumer of events.
//
// A forwarder keeps a subscription table (tracker name -> the events of that tracker it
// receives, each with flags, version, property table and configuration), starts and stops its
// delivery, hands its subscriptions to the tracker register through three callbacks that the
// register binds when it creates the forwarder, and passes each event it receives to its
// subclass.
//
// Rules:
//  1. The forwarder's lock (`m_mutex`) is held around every `OnEvent`, around start and stop
//     and around every change of the subscription table. Events reach the subclass one at a
//     time, never concurrently; a list raised by a tracker (start, state items, end) is handed
//     over without other events in between.
//  2. A subclass must not block in `OnEvent` on anything the raising tracker holds; one that
//     must not delay the tracker's thread queues the event and returns.
//  3. Lock order: tracker mutex, then forwarder lock, then register lock. The register
//     callbacks run under the forwarder's lock; a forwarder holding its lock never takes a
//     tracker's mutex.
//  4. The `Atomic...` operations and the bulk operations (except `ConfigUnsubscribeQuorv`)
//     expect the caller to hold the forwarder's lock; `Subscribe`, `Unsubscribe`,
//     `GetSubscription`, `GetSubscriptionCount`, `GetState`, `Start`, `Stop` and `RaiseEvent`
//     take it themselves and must be called without it.
//  5. `Start` during a running `Stop` waits for the stop to finish. `Stop` returns every
//     subscription to the register before `OnStop` runs; the table is empty afterwards.
//  6. Forwarders always live in shared pointers (the base hands itself to the callbacks).
//  7. `PrepareEvent` runs before the lock is taken, on the raising thread, for work that
//     needs nothing of the forwarder's state (an event's serialised form, say), so that
//     trackers raising to one forwarder at once do not wait for each other's work. It must
//     leave the event as `OnEvent` expects it whatever it finds, and it may run for an event
//     that `OnEvent` then never sees (the forwarder stopped meanwhile).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "base/flags.h"
#include "base/platformString.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"
#include "tracker/lockTrackingMutex.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

// Flags of a subscription.
enum class EventSubFlag : uint32_t {
  State = 2,   // on subscribing, one StateSync event per item of the tracker's current state
  Resync = 4,  // re-request the state of an existing subscription (merging sets State)
  Delta = 8,   // every event raised after the subscription
};

using EventSubFlags = quelt::Flags<EventSubFlag>;

// Who wants a subscription checked, which decides how loudly a refusal is told: one that a
// client or a configuration asked for is refused with its reasons at error level; one that a
// bulk subscription proposes for every event, with the empty configuration, is only left out
// (the reasons at debug level), since events that need parameters cannot take it.
enum class SubscribeOrigin : uint32_t {
  Asked = 0,
  Proposed = 1,
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // One subscription to one event of one tracker (the tracker is the key of its table entry).
  struct EventSubcription {
    EventSubcription(const quelt::PlatformString& eventName, EventSubFlags flags, uint32_t version,
                     PropertiesDescType propertiesDescType, const std::string& config)
        : m_eventName(eventName),
          m_flags(flags),
          m_version(version),
          m_propertiesDescType(propertiesDescType),
          m_config(config) {}

    quelt::PlatformString m_eventName;
    EventSubFlags m_flags;
    uint32_t m_version;
    PropertiesDescType m_propertiesDescType;
    std::string m_config;  // JSON text; "{}" when there is none
  };

  using EventSubcriptionList = std::vector<EventSubcription>;
  using SubscriptionMap = std::unordered_map<quelt::PlatformString, EventSubcriptionList>;
  using Lock = std::unique_lock<LockTrackingMutex>;

  using ValidateCallback = std::function<TlmStatus(
      const quelt::PlatformString& tracker, const EventSubcriptionList&, SubscribeOrigin)>;
  using SubscribeCallback =
      std::function<TlmStatus(std::shared_ptr<Forwarder> forwarder,
                              const quelt::PlatformString& tracker, const EventSubcriptionList&)>;
  using UnsubscribeCallback =
      std::function<void(std::shared_ptr<Forwarder> forwarder, const quelt::PlatformString& tracker,
                         const EventSubcriptionList&)>;

  Forwarder(ValidateCallback validate, SubscribeCallback subscribe, UnsubscribeCallback unsubscribe,
            quelt::PlatformString name, std::shared_ptr<quelt::log::Logger> logger);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  virtual ~Forwarder();

  // The subclass starts its delivery; called under the lock.
  virtual TlmStatus OnStart() = 0;
  // The subclass stops its delivery; called under the lock, which it may release while it
  // waits, provided it holds it again when it returns.
  virtual TlmStatus OnStop(Lock& lock) = 0;
  // Handles one event; called under the lock (rule 2).
  virtual void OnEvent(std::shared_ptr<TrackerEvent> event) = 0;
  // Work on one event ahead of `OnEvent`, without the lock (rule 7). Nothing by default.
  virtual void PrepareEvent(const std::shared_ptr<TrackerEvent>& event) { (void)event; }

  // Success, or InvalidState when not stopped or when `OnStart` fails (its status is logged).
  virtual TlmStatus Start();
  // The status of `OnStop`, or InvalidState when not started.
  virtual TlmStatus Stop();
  // Delivers to `OnEvent` unless the forwarder is stopped.
  virtual void RaiseEvent(std::shared_ptr<TrackerEvent> event);
  virtual void RaiseEvent(const std::vector<std::shared_ptr<TrackerEvent>>& events);

  const quelt::PlatformString& GetName() const { return m_name; }
  ForwarderState GetState();

  // Validates through the register (without the lock), then records and forwards the
  // subscriptions. InvalidParam for an empty list or a record without flags, the validation's
  // status, InvalidState when not started, else Success; the tracker answers later with events.
  TlmStatus Subscribe(const quelt::PlatformString& tracker, const EventSubcription& record);
  TlmStatus Subscribe(const quelt::PlatformString& tracker, const EventSubcriptionList& records);
  // Removes the named subscriptions and tells the register; always Success.
  TlmStatus Unsubscribe(const quelt::PlatformString& tracker, const quelt::PlatformString& event);
  TlmStatus Unsubscribe(const quelt::PlatformString& tracker,
                        const std::vector<quelt::PlatformString>& events);

  // A copy of the subscription to `event` of `tracker`, or NotFound.
  quelt::expected<EventSubcription, TlmStatus> GetSubscription(const quelt::PlatformString& tracker,
                                                               const quelt::PlatformString& event);
  // The number of subscriptions to `tracker`.
  size_t GetSubscriptionCount(const quelt::PlatformString& tracker);

  // The first record of `records` for `event`, or NotFound. Takes no lock.
  static quelt::expected<const EventSubcription*, TlmStatus> FindEventSub(
      const EventSubcriptionList& records, const quelt::PlatformString& event);

 protected:
  // ---- Under the forwarder's lock (rule 4) ----

  // Merges a request into the table and forwards it to the register, tracker by tracker. A
  // record with the resync flag always gets the state flag. A record that replaces an existing
  // one with the resync flag gets the state flag; without it, its state flag is toggled (a
  // re-subscription that asks for the state gets none, one that does not ask gets it). The
  // stored and the forwarded record are changed alike. Answers the first refusal of the
  // register (NotFound for a tracker it does not hold, ...), else Success; the table keeps the
  // records either way.
  TlmStatus AtomicSubscribe(const SubscriptionMap& request);
  // Removes the named events (records matched by event name) and tells the register, also when
  // nothing was removed; trackers without an entry are skipped.
  void AtomicUnsubscribe(const SubscriptionMap& request);
  // Empties the table, returning every tracker's records to the register.
  void AtomicUnsubscribeAll();

  // Subscribes to every event of every registered tracker that has a table of `type`, with
  // state and delta at its highest version and the empty configuration; an event whose tracker
  // refuses that (validated as proposed) is left out, so it never starts the tracker.
  void AtomicSubscribeAll(PropertiesDescType type);
  // Re-requests the state of every analytics-table subscription to a snapshot entity.
  void AtomicQuorvResync();
  // Subscribes `event` of `tracker` to the analytics table at its highest version with state
  // and delta and the configuration `json`; nothing for an unknown tracker or event, and
  // nothing, the subscription held before kept, when the tracker refuses it (validated as
  // asked).
  void ConfigSubscribeQuorv(const quelt::PlatformString& tracker,
                            const quelt::PlatformString& event, const std::string& json);
  // Called WITHOUT the lock: unsubscribes `event` of `tracker` when started.
  void ConfigUnsubscribeQuorv(const quelt::PlatformString& tracker,
                              const quelt::PlatformString& event);

  LockTrackingMutex m_mutex;
  ForwarderState m_state = ForwarderState::Stopped;
  SubscriptionMap m_subscriptions;
  const quelt::PlatformString m_name;
  const std::shared_ptr<quelt::log::Logger> m_logger;

 private:
  std::shared_ptr<Forwarder> Self();
  // Whether the register accepts `record` for `tracker`; called under the lock, which comes
  // before the register's.
  bool Accepted(const quelt::PlatformString& tracker, const EventSubcription& record,
                SubscribeOrigin origin);

  ValidateCallback m_validate;
  SubscribeCallback m_subscribe;
  UnsubscribeCallback m_unsubscribe;
  std::condition_variable_any m_stopCondition;
};

}  // namespace telemetry
