#include "tracker/tracker.h"

#include <algorithm>
#include <array>

namespace telemetry {

// Rule 3 for one subscribed forwarder. `mutex` is held across every hand-over to the forwarder
// (deltas and answers), which passes through the forwarder's own lock anyway.
struct Tracker::Gate {
  using Held = std::pair<std::shared_ptr<const EventData>, std::optional<_TlmUuid>>;

  static bool Holds(const std::vector<quelt::PlatformString>& names,
                    const quelt::PlatformString& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  static void Remove(std::vector<quelt::PlatformString>& names,
                     const EventSubcriptionList& subscriptions) {
    std::erase_if(names, [&](const quelt::PlatformString& name) {
      return Forwarder::FindEventSub(subscriptions, name).has_value();
    });
  }

  std::mutex mutex;
  std::vector<quelt::PlatformString> answered;   // their deltas are delivered
  std::vector<quelt::PlatformString> answering;  // their deltas are held
  std::vector<Held> held;                        // in the order raised
};

Tracker::Tracker(quelt::PlatformString name, std::shared_ptr<quelt::log::Logger> logger)
    : m_name(std::move(name)),
      m_logger(std::move(logger)),
      m_subscribers(std::make_shared<const Subscribers>()) {}

Tracker::~Tracker() = default;

TlmStatus Tracker::SubscribeValidate(const Forwarder::EventSubcription&, SubscribeOrigin) {
  return TlmStatus::Success;
}

void Tracker::OnPrepareStart() {}

void Tracker::OnSubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&, StateList&) {}

void Tracker::OnUnsubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&, StateList&) {
}

TrackerState Tracker::GetState() {
  Lock lock(m_mutex);
  return m_state;
}

const EventDescriptor* Tracker::FindDescriptor(const std::type_info& type) const {
  for (const auto& desc : GetEventsDesc()) {
    if (desc.m_dataClass && *desc.m_dataClass == type) {
      return &desc;
    }
  }
  return nullptr;
}

void Tracker::LogMissingDescriptor(const std::type_info& type) const {
  QUELT_LOG_ERROR(m_logger, "No event descriptor for data class {}, tracker: {}", type.name(),
                  m_name);
}

std::shared_ptr<const Tracker::Subscribers> Tracker::GetSubscribers() const {
  std::lock_guard<std::mutex> lock(m_forwardersMutex);
  return m_subscribers;
}

std::shared_ptr<const Tracker::ForwarderList> Tracker::GetForwarders() const {
  std::shared_ptr<const Subscribers> subscribers = GetSubscribers();
  return std::shared_ptr<const ForwarderList>(subscribers, &subscribers->forwarders);
}

std::shared_ptr<Tracker::Gate> Tracker::GateOf(const ForwarderPtr& forwarder) const {
  std::shared_ptr<const Subscribers> subscribers = GetSubscribers();
  const auto& list = subscribers->forwarders;
  const auto found = std::find(list.begin(), list.end(), forwarder);
  return found == list.end() ? nullptr : subscribers->gates[found - list.begin()];
}

void Tracker::SetSubscribers(Subscribers subscribers) {
  auto list = std::make_shared<const Subscribers>(std::move(subscribers));
  std::lock_guard<std::mutex> lock(m_forwardersMutex);
  m_subscribers = std::move(list);
}

TlmStatus Tracker::Init() {
  Lock lock(m_mutex);
  QUELT_LOG_DEBUG(m_logger, "Initializing tracker: {}", m_name);
  if (m_state != TrackerState::Initial) {
    QUELT_LOG_ERROR(m_logger, "Failed to initialize tracker: {}, state: {}, status: {}", m_name,
                    m_state, TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  TlmStatus status = OnInit();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to initialize tracker: {}, state: {}, status: {}", m_name,
                    m_state, status);
    return status;
  }
  m_state = TrackerState::Stopped;
  QUELT_LOG_DEBUG(m_logger, "Initialized tracker: {}", m_name);
  return TlmStatus::Success;
}

TlmStatus Tracker::Start(Lock& lock) {
  QUELT_LOG_DEBUG(m_logger, "Starting tracker: {}", m_name);
  if (m_state != TrackerState::Stopped) {
    QUELT_LOG_ERROR(m_logger, "Failed to start tracker: {}, state: {}, status: {}", m_name, m_state,
                    TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  m_state = TrackerState::Starting;
  TlmStatus status = OnStart();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to start tracker: {}, state: {}, status: {}", m_name, m_state,
                    status);
    // OnStop undoes what OnStart began.
    m_state = TrackerState::Started;
    Stop(lock);
    return status;
  }
  m_state = TrackerState::Started;
  QUELT_LOG_DEBUG(m_logger, "Started tracker: {}", m_name);
  return TlmStatus::Success;
}

void Tracker::Stop(Lock& lock) {
  QUELT_LOG_DEBUG(m_logger, "Stopping tracker: {}", m_name);
  if (m_state != TrackerState::Started) {
    QUELT_LOG_ERROR(m_logger, "Failed to stop tracker: {}, state: {}, status: {}", m_name, m_state,
                    TlmStatus::InvalidState);
  }
  m_state = TrackerState::Stopping;
  OnStop(lock);
  m_state = TrackerState::Stopped;
  QUELT_LOG_DEBUG(m_logger, "Stopped tracker: {}", m_name);
}

TlmStatus Tracker::Subscribe(const ForwarderPtr& forwarder,
                             const EventSubcriptionList& subscriptions) {
  const quelt::PlatformString& forwarderName = forwarder ? forwarder->GetName() : m_name;
  QUELT_LOG_INFO(m_logger, "Subscribing forwarder, tracker: {}, forwarder: {}, eventSubs: {}",
                 m_name, forwarderName, subscriptions.size());
  // Requests come one at a time (rule 1): no other can start or stop the tracker meanwhile.
  if (forwarder && GetForwarders()->empty() && GetState() == TrackerState::Stopped) {
    OnPrepareStart();
  }
  Lock lock(m_mutex);
  if (!forwarder || (m_state != TrackerState::Stopped && m_state != TrackerState::Started)) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to subscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                    "status: {}",
                    m_name, forwarderName, m_state, TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  std::shared_ptr<Gate> gate = GateOf(forwarder);
  if (!gate) {
    Subscribers subscribers = *GetSubscribers();
    if (subscribers.forwarders.empty()) {
      TlmStatus status = Start(lock);
      if (status != TlmStatus::Success) {
        QUELT_LOG_ERROR(m_logger,
                        "Failed to subscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                        "status: {}",
                        m_name, forwarderName, m_state, status);
        return status;
      }
    }
    gate = std::make_shared<Gate>();
    subscribers.forwarders.push_back(forwarder);
    subscribers.gates.push_back(gate);
    // Held from here on: the gate is in place before the list names the forwarder.
    for (const auto& subscription : subscriptions) {
      gate->answering.push_back(subscription.m_eventName);
    }
    SetSubscribers(std::move(subscribers));
  } else {
    std::lock_guard<std::mutex> hold(gate->mutex);
    Gate::Remove(gate->answered, subscriptions);
    for (const auto& subscription : subscriptions) {
      if (!Gate::Holds(gate->answering, subscription.m_eventName)) {
        gate->answering.push_back(subscription.m_eventName);
      }
    }
  }
  SubscribeForwarder(forwarder, subscriptions);
  // The answer is out (under the gate); now what was held while it was made, in order.
  {
    std::lock_guard<std::mutex> hold(gate->mutex);
    std::vector<Gate::Held> held = std::move(gate->held);
    gate->held.clear();
    Gate::Remove(gate->answering, subscriptions);
    for (const auto& subscription : subscriptions) {
      if (!Gate::Holds(gate->answered, subscription.m_eventName)) {
        gate->answered.push_back(subscription.m_eventName);
      }
    }
    for (auto& [data, eventId] : held) {
      if (auto event = MakeDelta(forwarder, std::move(data), eventId)) {
        forwarder->RaiseEvent(std::move(event));
      }
    }
  }
  QUELT_LOG_INFO(m_logger, "Subscribed forwarder, tracker: {}, forwarder: {}, eventSubs: {}",
                 m_name, forwarderName, subscriptions.size());
  return TlmStatus::Success;
}

TlmStatus Tracker::Unsubscribe(const ForwarderPtr& forwarder,
                               const EventSubcriptionList& subscriptions) {
  const quelt::PlatformString& forwarderName = forwarder ? forwarder->GetName() : m_name;
  QUELT_LOG_INFO(m_logger, "Unsubscribing forwarder, tracker: {}, forwarder: {}, eventSubs: {}",
                 m_name, forwarderName, subscriptions.size());
  Lock lock(m_mutex);
  if (m_state != TrackerState::Started) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to unsubscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                    "status: {}",
                    m_name, forwarderName, m_state, TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  const std::shared_ptr<Gate> gate = forwarder ? GateOf(forwarder) : nullptr;
  if (!gate) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to unsubscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                    "status: {}",
                    m_name, forwarderName, m_state, TlmStatus::NotFound);
    return TlmStatus::NotFound;
  }
  {
    // A delivery passes the gate whole, so once these events are gone from it no delta of
    // them reaches the forwarder, neither before nor after the answer below.
    std::lock_guard<std::mutex> hold(gate->mutex);
    Gate::Remove(gate->answered, subscriptions);
    Gate::Remove(gate->answering, subscriptions);
  }
  // The forwarder removed the subscriptions from its own table before it asked.
  if (forwarder->GetSubscriptionCount(m_name) == 0) {
    Subscribers subscribers = *GetSubscribers();
    const auto at = std::find(subscribers.forwarders.begin(), subscribers.forwarders.end(),
                              forwarder) -
                    subscribers.forwarders.begin();
    subscribers.forwarders.erase(subscribers.forwarders.begin() + at);
    subscribers.gates.erase(subscribers.gates.begin() + at);
    SetSubscribers(std::move(subscribers));
  }
  UnsubscribeForwarder(forwarder, subscriptions);
  if (GetSubscribers()->forwarders.empty()) {
    Stop(lock);
  }
  QUELT_LOG_INFO(m_logger, "Unsubscribed forwarder, tracker: {}, forwarder: {}, eventSubs: {}",
                 m_name, forwarderName, subscriptions.size());
  return TlmStatus::Success;
}

void Tracker::SubscribeForwarder(const ForwarderPtr& forwarder,
                                 const EventSubcriptionList& subscriptions) {
  StateList state;
  OnSubscribeForwarder(forwarder, subscriptions, state);
  EventList events;
  events.reserve(state.size() + 2);
  events.push_back(std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart, m_name));
  for (const auto& data : state) {
    if (!data || !data->GetEventDesc()) {
      continue;
    }
    auto sub = Forwarder::FindEventSub(subscriptions, data->GetEventDesc()->m_name);
    if (sub && (*sub)->m_flags.test(EventSubFlag::State)) {
      events.push_back(std::make_shared<TrackerEvent>(TlmEventType::StateSync, (*sub)->m_version,
                                                      (*sub)->m_propertiesDescType, data));
    }
  }
  events.push_back(std::make_shared<TrackerEvent>(TlmEventType::SubscribeComplete, m_name));
  RaiseEvents(forwarder, events);
}

void Tracker::UnsubscribeForwarder(const ForwarderPtr& forwarder,
                                   const EventSubcriptionList& subscriptions) {
  StateList state;
  OnUnsubscribeForwarder(forwarder, subscriptions, state);
  EventList events;
  events.reserve(state.size() + 2);
  events.push_back(std::make_shared<TrackerEvent>(TlmEventType::UnsubscribeStart, m_name));
  for (const auto& data : state) {
    if (!data || !data->GetEventDesc()) {
      continue;
    }
    auto sub = forwarder->GetSubscription(data->GetTrackerName(), data->GetEventDesc()->m_name);
    if (sub) {
      events.push_back(std::make_shared<TrackerEvent>(TlmEventType::StateSync, sub->m_version,
                                                      sub->m_propertiesDescType, data));
    }
  }
  events.push_back(std::make_shared<TrackerEvent>(TlmEventType::UnsubscribeComplete, m_name));
  RaiseEvents(forwarder, events);
}

void Tracker::RaiseEvents(const ForwarderPtr& forwarder, const EventList& events) {
  if (forwarder) {
    forwarder->RaiseEvent(events);
  }
}

namespace {

// The events already built during one raise, by (version, table): the version in the low 32
// bits and the table in the high 32 bits. Few forwarders ask for few pairs, so a short array
// searched in order serves without allocating.
class RaisedEvents {
 public:
  std::shared_ptr<TrackerEvent>* Find(uint64_t key) {
    for (size_t i = 0; i < m_count; ++i) {
      if (m_keys[i] == key) {
        return &m_events[i];
      }
    }
    for (auto& [k, event] : m_overflow) {
      if (k == key) {
        return &event;
      }
    }
    return nullptr;
  }
  void Add(uint64_t key, std::shared_ptr<TrackerEvent> event) {
    if (m_count < kInline) {
      m_keys[m_count] = key;
      m_events[m_count++] = std::move(event);
    } else {
      m_overflow.emplace_back(key, std::move(event));
    }
  }

 private:
  static constexpr size_t kInline = 4;
  std::array<uint64_t, kInline> m_keys{};
  std::array<std::shared_ptr<TrackerEvent>, kInline> m_events;
  size_t m_count = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<TrackerEvent>>> m_overflow;
};

uint64_t EventKeyOf(uint32_t version, PropertiesDescType table) {
  return static_cast<uint64_t>(version) | (static_cast<uint64_t>(table) << 32);
}

}  // namespace

void Tracker::RaiseEvent(std::shared_ptr<const EventData> data, std::optional<_TlmUuid> eventId) {
  if (!data || !data->GetEventDesc()) {
    return;
  }
  const quelt::PlatformString& trackerName = data->GetTrackerName();
  const quelt::PlatformString& eventName = data->GetEventDesc()->m_name;
  std::shared_ptr<const Subscribers> subscribers = GetSubscribers();
  RaisedEvents raised;
  for (size_t i = 0; i < subscribers->forwarders.size(); ++i) {
    const ForwarderPtr& forwarder = subscribers->forwarders[i];
    auto sub = forwarder->GetSubscription(trackerName, eventName);
    if (!sub) {
      QUELT_LOG_DEBUG(m_logger, "Failed to get EventSubcription, tracker: {}, forwarder: {}",
                      m_name, forwarder->GetName());
      continue;
    }
    if (!sub->m_flags.test(EventSubFlag::Delta)) {
      QUELT_LOG_TRACE(m_logger,
                      "No need to raise event for EventFlags: {} , tracker: {}, forwarder: {}",
                      sub->m_flags.value(), m_name, forwarder->GetName());
      continue;
    }
    uint64_t key = EventKeyOf(sub->m_version, sub->m_propertiesDescType);
    std::shared_ptr<TrackerEvent>* event = raised.Find(key);
    if (!event) {
      raised.Add(key, std::make_shared<TrackerEvent>(TlmEventType::Delta, sub->m_version,
                                                     sub->m_propertiesDescType, data, eventId));
      event = raised.Find(key);
    }
    Deliver(*subscribers->gates[i], forwarder, *event, data, eventId);
  }
}

void Tracker::Deliver(Gate& gate, const ForwarderPtr& forwarder,
                      const std::shared_ptr<TrackerEvent>& event,
                      const std::shared_ptr<const EventData>& data,
                      const std::optional<_TlmUuid>& eventId) {
  const quelt::PlatformString& eventName = data->GetEventDesc()->m_name;
  std::lock_guard<std::mutex> hold(gate.mutex);
  if (Gate::Holds(gate.answering, eventName)) {
    gate.held.emplace_back(data, eventId);
  } else if (Gate::Holds(gate.answered, eventName)) {
    forwarder->RaiseEvent(event);
  }
}

std::shared_ptr<TrackerEvent> Tracker::MakeDelta(const ForwarderPtr& forwarder,
                                                 std::shared_ptr<const EventData> data,
                                                 const std::optional<_TlmUuid>& eventId) const {
  auto sub = forwarder->GetSubscription(data->GetTrackerName(), data->GetEventDesc()->m_name);
  if (!sub || !sub->m_flags.test(EventSubFlag::Delta)) {
    return nullptr;
  }
  return std::make_shared<TrackerEvent>(TlmEventType::Delta, sub->m_version,
                                        sub->m_propertiesDescType, std::move(data), eventId);
}

void Tracker::RaiseEvent(const ForwarderPtr& forwarder, std::shared_ptr<const EventData> data,
                         std::optional<_TlmUuid> eventId) {
  if (!forwarder || !data || !data->GetEventDesc()) {
    return;
  }
  auto sub = forwarder->GetSubscription(data->GetTrackerName(), data->GetEventDesc()->m_name);
  if (!sub) {
    QUELT_LOG_DEBUG(m_logger, "Failed to get EventSubcription, tracker: {}, forwarder: {}.", m_name,
                    forwarder->GetName());
    return;
  }
  if (!sub->m_flags.test(EventSubFlag::Delta)) {
    QUELT_LOG_DEBUG(m_logger,
                    "No need to raise event for EventFlags: {} , tracker: {}, forwarder: {}.",
                    sub->m_flags.value(), m_name, forwarder->GetName());
    return;
  }
  const std::shared_ptr<Gate> gate = GateOf(forwarder);
  if (!gate) {
    return;  // not subscribed (rule 3)
  }
  auto event = std::make_shared<TrackerEvent>(TlmEventType::Delta, sub->m_version,
                                              sub->m_propertiesDescType, data, eventId);
  Deliver(*gate, forwarder, event, data, eventId);
}

}  // namespace telemetry
