// Base of every tracker: the owner of one family of event types.
//
// A tracker is created and initialised by the tracker register, starts when its first
// forwarder subscribes and stops when the last one leaves (as often as that happens), answers
// each subscription with a SubscribeStart event, one StateSync event per item of its current
// state and a SubscribeComplete event, and turns every raised data object into the events that
// each subscribed forwarder asked for.
//
// Rules:
//  1. `Subscribe` and `Unsubscribe` come only from the register's operation queue of this
//     tracker: one at a time, on the shared executor. They hold the tracker's mutex for their
//     whole run, including `OnStart`, `OnStop`, the state collection and the hand-over of the
//     answer; only `OnPrepareStart`, before it, runs without the mutex.
//  2. `RaiseEvent` may be called from any thread, with or without the tracker's mutex held: it
//     copies the forwarder list under a small lock of its own and delivers from the copy,
//     holding no tracker mutex, so it never waits for `OnStop` (which may wait for the very
//     worker that is raising).
//  3. A forwarder receives a subscription's answer before any delta of its events: first
//     SubscribeStart, then the state items, then SubscribeComplete, then the deltas, whichever
//     thread raises them and when. The tracker keeps, per subscribed forwarder, which of its
//     events have been answered. A delta of an event whose subscription is being answered
//     (from the moment `Subscribe` begins its answer, a re-subscription too) is held and
//     handed over, in the order raised, right after the answer; one of an event that this
//     tracker has not been asked for yet (the forwarder's table may hold it before its
//     request reaches the tracker) or whose unsubscription has been answered is not delivered.
//     Deliveries to one forwarder and its answers pass one at a time through that forwarder's
//     gate, so no delta of a subscription arrives after its unsubscription's answer either.
//  4. Lock order: tracker mutex, then a forwarder's gate, then forwarder lock. `OnStop` may
//     release the mutex (through the lock it is given) while it waits for its own workers,
//     and holds it again on return. No gate is held while `OnStart`, `OnStop` or the state
//     collection run.
//  5. A subclass may lock `m_mutex` and read `m_state`. The descriptor table that
//     `GetEventsDesc` returns is static and the same on every call.
//  6. Trackers always live in shared pointers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "base/platformString.h"
#include "log/logger.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventData.h"
#include "tracker/eventTypes.h"
#include "tracker/forwarder.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using ForwarderPtr = std::shared_ptr<Forwarder>;
  using EventSubcriptionList = Forwarder::EventSubcriptionList;
  // Data objects of the current state, one per item, made with `MakeEventData`.
  using StateList = std::vector<std::shared_ptr<const EventData>>;
  using EventList = std::vector<std::shared_ptr<TrackerEvent>>;

  Tracker(quelt::PlatformString name, std::shared_ptr<quelt::log::Logger> logger);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  virtual ~Tracker();

  virtual const EventDescriptorList& GetEventsDesc() const = 0;
  virtual TlmStatus OnInit() = 0;
  // Called without the mutex just before the first forwarder's subscription takes it to start
  // the tracker: a wait that needs none of the tracker's state belongs here, so that the paths
  // that take the mutex (getters, change handlers) do not wait with it. The base does nothing.
  virtual void OnPrepareStart();
  // Called with the mutex held when the first forwarder subscribes.
  virtual TlmStatus OnStart() = 0;
  // Called with the mutex held when the last forwarder leaves, or after a failed `OnStart`.
  virtual void OnStop(Lock& lock) = 0;
  // Lets the tracker refuse one subscription (checked by the register under its own lock: it
  // must not call into the register, nor take the tracker's mutex, since a forwarder may hold
  // its lock). A refusal of what was only proposed (`origin`) is no error and is logged at
  // debug level at most. The base accepts.
  virtual TlmStatus SubscribeValidate(const Forwarder::EventSubcription& subscription,
                                      SubscribeOrigin origin);
  // Called with the mutex held; appends one data object per item of the current state and may
  // start work that depends on the subscriber. The base does nothing.
  virtual void OnSubscribeForwarder(const ForwarderPtr& forwarder,
                                    const EventSubcriptionList& subscriptions, StateList& state);
  virtual void OnUnsubscribeForwarder(const ForwarderPtr& forwarder,
                                      const EventSubcriptionList& subscriptions, StateList& state);
  // Delivers `data` to every forwarder subscribed to its event with the delta flag: one Delta
  // event per distinct (version, table) asked for, shared by the forwarders that asked for it
  // (rule 3).
  virtual void RaiseEvent(std::shared_ptr<const EventData> data,
                          std::optional<_TlmUuid> eventId = std::nullopt);
  // The same for one forwarder only; nothing when it is not subscribed.
  virtual void RaiseEvent(const ForwarderPtr& forwarder, std::shared_ptr<const EventData> data,
                          std::optional<_TlmUuid> eventId = std::nullopt);
  // Hands the whole list to the forwarder in one call.
  virtual void RaiseEvents(const ForwarderPtr& forwarder, const EventList& events);

  const quelt::PlatformString& GetName() const { return m_name; }
  TrackerState GetState();

  // Once, after construction: `OnInit`, then Stopped. InvalidState when not Initial.
  TlmStatus Init();
  // From the register's queue only (rule 1).
  TlmStatus Subscribe(const ForwarderPtr& forwarder, const EventSubcriptionList& subscriptions);
  TlmStatus Unsubscribe(const ForwarderPtr& forwarder, const EventSubcriptionList& subscriptions);

  // A new data object of class `T` built from `args` in one shared allocation, stamped with
  // this tracker's name and the first descriptor of its table whose data class is `T`. A class
  // missing from the table is a programming error: it is logged and nothing is made (raising
  // an empty pointer delivers nothing).
  template <typename T, typename... Args>
  std::shared_ptr<T> MakeEventData(Args&&... args) {
    const EventDescriptor* desc = FindDescriptor(typeid(T));
    if (!desc) {
      LogMissingDescriptor(typeid(T));
      return nullptr;
    }
    auto data = std::make_shared<T>(std::forward<Args>(args)...);
    EventData& base = *data;
    base.m_trackerName = m_name;
    base.m_eventDesc = desc;
    return data;
  }

 protected:
  using ForwarderList = std::vector<ForwarderPtr>;

  // The subscribed forwarders now, in the order they subscribed; any thread, any lock.
  std::shared_ptr<const ForwarderList> GetForwarders() const;
  // Both called with the mutex held.
  TlmStatus Start(Lock& lock);
  void Stop(Lock& lock);
  void SubscribeForwarder(const ForwarderPtr& forwarder, const EventSubcriptionList& subscriptions);
  void UnsubscribeForwarder(const ForwarderPtr& forwarder,
                            const EventSubcriptionList& subscriptions);

  std::mutex m_mutex;
  TrackerState m_state = TrackerState::Initial;
  const quelt::PlatformString m_name;
  const std::shared_ptr<quelt::log::Logger> m_logger;

 private:
  // What rule 3 keeps for one subscribed forwarder (tracker.cpp).
  struct Gate;
  // The subscribed forwarders and their gates, index by index.
  struct Subscribers {
    ForwarderList forwarders;
    std::vector<std::shared_ptr<Gate>> gates;
  };

  const EventDescriptor* FindDescriptor(const std::type_info& type) const;
  void LogMissingDescriptor(const std::type_info& type) const;
  std::shared_ptr<const Subscribers> GetSubscribers() const;
  // The forwarder's gate, or none when it is not subscribed.
  std::shared_ptr<Gate> GateOf(const ForwarderPtr& forwarder) const;
  // Replaces the list; called with `m_mutex` held.
  void SetSubscribers(Subscribers subscribers);
  // Hands a delta to the forwarder through its gate; `event` is the Delta made for the
  // forwarder's subscription `sub` to the data's event.
  void Deliver(Gate& gate, const ForwarderPtr& forwarder, const std::shared_ptr<TrackerEvent>& event,
               const std::shared_ptr<const EventData>& data,
               const std::optional<_TlmUuid>& eventId);
  // The Delta of `data` for the forwarder's current subscription, or none.
  std::shared_ptr<TrackerEvent> MakeDelta(const ForwarderPtr& forwarder,
                                          std::shared_ptr<const EventData> data,
                                          const std::optional<_TlmUuid>& eventId) const;

  // Guards only the pointer to the (immutable) list of subscribers.
  mutable std::mutex m_forwardersMutex;
  std::shared_ptr<const Subscribers> m_subscribers;
};

}  // namespace telemetry
