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
//     answer, so a forwarder receives its snapshot before any later delta; only
//     `OnPrepareStart`, before it, runs without the mutex.
//  2. `RaiseEvent` may be called from any thread, with or without the tracker's mutex held: it
//     copies the forwarder list under a small lock of its own and delivers from the copy,
//     holding no tracker lock, so it never waits for `OnStop` (which may wait for the very
//     worker that is raising).
//  3. Lock order: tracker mutex, then forwarder lock. `OnStop` may release the mutex (through
//     the lock it is given) while it waits for its own workers, and holds it again on return.
//  4. A subclass may lock `m_mutex` and read `m_state`. The descriptor table that
//     `GetEventsDesc` returns is static and the same on every call.
//  5. Trackers always live in shared pointers.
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
  // event per distinct (version, table) asked for, shared by the forwarders that asked for it.
  virtual void RaiseEvent(std::shared_ptr<const EventData> data,
                          std::optional<_TlmUuid> eventId = std::nullopt);
  // The same for one forwarder only (which need not be in the list).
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
  const EventDescriptor* FindDescriptor(const std::type_info& type) const;
  void LogMissingDescriptor(const std::type_info& type) const;
  bool HasForwarder(const ForwarderPtr& forwarder) const;
  // Replaces the list; called with `m_mutex` held.
  void SetForwarders(ForwarderList forwarders);

  // Guards only the pointer to the (immutable) forwarder list.
  mutable std::mutex m_forwardersMutex;
  std::shared_ptr<const ForwarderList> m_forwarders;
};

}  // namespace telemetry
