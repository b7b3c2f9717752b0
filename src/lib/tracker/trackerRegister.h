// The process-wide register of trackers and forwarders.
//
// The register holds every tracker under its name together with that tracker's operation queue
// (`TrackerControl`), and every forwarder under its name. It validates subscription requests
// against the tracker's descriptor table, hands subscribe and unsubscribe requests to the
// tracker through its queue, stops every forwarder when the daemon stops, and answers look-ups
// by name. Forwarders reach it only through the three callbacks that `CreateForwarder` gives
// them; the callbacks hold a weak reference and answer InvalidState once the register is gone.
//
// Rules:
//  1. The requests of one tracker reach it strictly in the order in which they were queued, one
//     at a time, on the shared executor; different trackers' queues run in parallel.
//  2. A request returns to the forwarder as soon as it is queued; the tracker's answer arrives
//     later as events.
//  3. Lock order: forwarder lock, then the register's lock, then a control's lock. The register
//     never holds its lock while a tracker's `Subscribe`, `Unsubscribe`, `Start` or `Stop`, or a
//     forwarder's `Start` or `Stop`, runs. A tracker's `SubscribeValidate` runs under the
//     register's lock and must not call into the register.
//  4. `Stop` stops every forwarder on the shared executor, waits for their subscriptions to be
//     handed back and to reach their trackers (a tracker whose last subscriber left is stopped
//     before `Stop` returns), then empties the register. It must not run on the shared
//     executor. Only `Unsubscribe` is served while stopping.
//  5. Trackers and forwarders exist in the register only between `Start` and `Stop`; names are
//     exact and case-sensitive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventTypes.h"
#include "tracker/forwarder.h"
#include "tracker/tracker.h"

namespace telemetry {

class TrackerRegister : public std::enable_shared_from_this<TrackerRegister> {
 public:
  using EventSubcriptionList = Forwarder::EventSubcriptionList;

  // The operation queue of one tracker.
  class TrackerControl {
   public:
    enum class OperationKind : uint32_t { Subscribe = 0, Unsubscribe = 1 };

    struct Operation {
      OperationKind m_kind;
      std::shared_ptr<Forwarder> m_forwarder;
      EventSubcriptionList m_subscriptions;
    };

    // What became of a queued request.
    enum class QueueResult {
      Schedule,  // queued, and no run is under way: the caller schedules `ProcessQueue`
      Queued,    // queued; the run under way picks it up
      Dropped,   // the control is draining: nothing was queued
    };

    explicit TrackerControl(std::shared_ptr<Tracker> tracker);

    QueueResult Subscribe(std::shared_ptr<Forwarder> forwarder,
                          const EventSubcriptionList& subscriptions);
    QueueResult Unsubscribe(std::shared_ptr<Forwarder> forwarder,
                            const EventSubcriptionList& subscriptions);
    // Hands the queued requests to the tracker, in order, until the queue is empty. Runs on the
    // shared executor; a second run while one is under way returns at once.
    void ProcessQueue();
    // Refuses further requests and waits until every queued one has been handled. Final.
    void Drain();
    std::shared_ptr<Tracker> GetTracker() const { return m_tracker; }

   private:
    QueueResult Queue(OperationKind kind, std::shared_ptr<Forwarder> forwarder,
                      const EventSubcriptionList& subscriptions);

    std::mutex m_mutex;
    const std::shared_ptr<Tracker> m_tracker;
    uint32_t m_running = 0;
    std::list<Operation> m_queue;
    bool m_draining = false;
    std::condition_variable m_idle;
  };

  TrackerRegister();
  TrackerRegister(const TrackerRegister&) = delete;
  TrackerRegister& operator=(const TrackerRegister&) = delete;
  ~TrackerRegister();

  // The one register of the process.
  static std::shared_ptr<TrackerRegister> GetInstance();
  // The register's logger, "telemetry::TrackerRegister"; it has no sinks until `Start` adds it
  // to the daemon's logger group.
  static const std::shared_ptr<quelt::log::Logger> s_logger;

  // Initial (0) when not started, Starting (2), Started (3) or Stopping (4).
  TrackerState GetState();

  // Success, or InvalidState when already started.
  TlmStatus Start(std::shared_ptr<quelt::config::Storage> settings,
                  std::shared_ptr<quelt::log::LoggerGroup> loggers);
  // Success, or InvalidState when not started (rule 4).
  TlmStatus Stop();

  // Empty when not started or unknown.
  std::shared_ptr<Tracker> GetTracker(const quelt::PlatformString& name);
  std::shared_ptr<Forwarder> GetForwarder(const quelt::PlatformString& name);
  // Every tracker in name order; empty when not started.
  std::vector<std::shared_ptr<Tracker>> GetTrackers();

  // Success; InvalidState when not started; NotFound for an unknown tracker, an unknown event
  // or a version outside 1 to the table's count; or the tracker's own refusal. A refusal of
  // what was only proposed is logged at debug level, else as a warning.
  TlmStatus SubscribeValidate(const quelt::PlatformString& tracker,
                              const EventSubcriptionList& subscriptions,
                              SubscribeOrigin origin = SubscribeOrigin::Asked);
  // Queues a subscribe request: Success, InvalidState when not started (or when the tracker's
  // queue no longer accepts requests), NotFound for an unknown tracker.
  TlmStatus Subscribe(std::shared_ptr<Forwarder> forwarder, const quelt::PlatformString& tracker,
                      const EventSubcriptionList& subscriptions);
  // Queues an unsubscribe request; served while started and while stopping.
  void Unsubscribe(std::shared_ptr<Forwarder> forwarder, const quelt::PlatformString& tracker,
                   const EventSubcriptionList& subscriptions);
  // Takes the forwarder out and stops it on the shared executor: Success, or Unexpected for an
  // unknown name.
  TlmStatus RemoveForwarder(const quelt::PlatformString& name);
  // The number of versions of an event for a table type; 0 when unknown.
  uint32_t GetMaxEventVersion(const quelt::PlatformString& tracker,
                              const quelt::PlatformString& event, PropertiesDescType type);

  // Creates the tracker `T` under `name` (with `T::Make(name, args...)` when the class has one,
  // else its constructor), initialises it and enters it: Success, InvalidState when not
  // started, AlreadyExists for a name in use, OutOfMemory when nothing was made, or the status
  // of a failed `Init`.
  template <typename T, typename... Args>
  TlmStatus CreateTracker(const quelt::PlatformString& name, const Args&... args) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (TlmStatus status = CanCreateTracker(name); status != TlmStatus::Success) {
        return status;
      }
    }
    // Made and initialised without the register's lock: `Init` takes the tracker's mutex,
    // which comes before the register's lock in the lock order.
    std::shared_ptr<Tracker> tracker;
    if constexpr (requires { T::Make(name, args...); }) {
      tracker = T::Make(name, args...);
    } else {
      tracker = std::make_shared<T>(name, args...);
    }
    if (!tracker) {
      return TlmStatus::OutOfMemory;
    }
    TlmStatus status = tracker->Init();
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(s_logger, "Initialize tracker failed, tracker: {}, status: {}", name, status);
      return status;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status = CanCreateTracker(name); status != TlmStatus::Success) {
      return status;
    }
    m_trackers.emplace(name, std::make_shared<TrackerControl>(std::move(tracker)));
    QUELT_LOG_INFO(s_logger, "Created tracker: {}", name);
    return TlmStatus::Success;
  }

  // Creates the forwarder `T` under `name` with the register's callbacks in front of `args`
  // (through `T::Make` when the class has one), enters it and starts it: the forwarder, or
  // InvalidState when not started, AlreadyExists for a name in use, OutOfMemory when nothing
  // was made, or the status of a failed `Start` (the forwarder is then taken out again).
  template <typename T, typename... Args>
  quelt::expected<std::shared_ptr<T>, TlmStatus> CreateForwarder(const quelt::PlatformString& name,
                                                                 const Args&... args) {
    std::shared_ptr<T> forwarder;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_state != TrackerState::Started) {
        return quelt::unexpected(TlmStatus::InvalidState);
      }
      if (m_forwarders.contains(name)) {
        QUELT_LOG_ERROR(s_logger, "Create forwarder failed, already exists, forwarder: {}", name);
        return quelt::unexpected(TlmStatus::AlreadyExists);
      }
      // Plain members rather than a structured binding: clang 14 (the fuzz build) cannot
      // name a binding inside the requires-expression.
      const Callbacks callbacks = MakeCallbacks();
      const auto& validate = callbacks.m_validate;
      const auto& subscribe = callbacks.m_subscribe;
      const auto& unsubscribe = callbacks.m_unsubscribe;
      if constexpr (requires { T::Make(validate, subscribe, unsubscribe, name, args...); }) {
        forwarder = T::Make(validate, subscribe, unsubscribe, name, args...);
      } else {
        forwarder = std::make_shared<T>(validate, subscribe, unsubscribe, name, args...);
      }
      if (!forwarder) {
        return quelt::unexpected(TlmStatus::OutOfMemory);
      }
      m_forwarders.emplace(name, forwarder);
    }
    // Starting subscribes through the callbacks, which take the register's lock.
    TlmStatus status = forwarder->Start();
    if (status != TlmStatus::Success) {
      QUELT_LOG_ERROR(s_logger, "Start forwarder failed, forwarder: {}, status: {}", name, status);
      std::lock_guard<std::mutex> lock(m_mutex);
      auto entry = m_forwarders.find(name);
      if (entry != m_forwarders.end() && entry->second == forwarder) {
        m_forwarders.erase(entry);
      }
      return quelt::unexpected(status);
    }
    QUELT_LOG_INFO(s_logger, "Created forwarder: {}", name);
    return forwarder;
  }

 private:
  struct Callbacks {
    Forwarder::ValidateCallback m_validate;
    Forwarder::SubscribeCallback m_subscribe;
    Forwarder::UnsubscribeCallback m_unsubscribe;
  };
  using ControlMap = std::map<quelt::PlatformString, std::shared_ptr<TrackerControl>>;

  Callbacks MakeCallbacks();
  // Success when a tracker may be entered under `name`; called under the register's lock.
  TlmStatus CanCreateTracker(const quelt::PlatformString& name);
  // Submits the control of `entry` when `result` asks for it; false when the request was
  // dropped. Called under the register's lock.
  bool Schedule(const ControlMap::value_type& entry, TrackerControl::QueueResult result);

  std::mutex m_mutex;
  TrackerState m_state = TrackerState::Initial;
  std::shared_ptr<quelt::config::Storage> m_settings;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggers;
  quelt::task::WorkTask<void(std::shared_ptr<TrackerControl>)> m_controlTask;
  quelt::task::WorkTask<void(std::shared_ptr<Forwarder>)> m_forwarderStopTask;
  ControlMap m_trackers;
  std::map<quelt::PlatformString, std::shared_ptr<Forwarder>> m_forwarders;
};

}  // namespace telemetry
