#include "tracker/tracker.h"

#include <algorithm>
#include <array>

namespace telemetry {

Tracker::Tracker(quelt::PlatformString name, std::shared_ptr<quelt::log::Logger> logger)
    : m_name(std::move(name)),
      m_logger(std::move(logger)),
      m_forwarders(std::make_shared<const ForwarderList>()) {}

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

std::shared_ptr<const Tracker::ForwarderList> Tracker::GetForwarders() const {
  std::lock_guard<std::mutex> lock(m_forwardersMutex);
  return m_forwarders;
}

bool Tracker::HasForwarder(const ForwarderPtr& forwarder) const {
  auto list = GetForwarders();
  return std::find(list->begin(), list->end(), forwarder) != list->end();
}

void Tracker::SetForwarders(ForwarderList forwarders) {
  auto list = std::make_shared<const ForwarderList>(std::move(forwarders));
  std::lock_guard<std::mutex> lock(m_forwardersMutex);
  m_forwarders = std::move(list);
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
  if (!HasForwarder(forwarder)) {
    ForwarderList list = *GetForwarders();
    if (list.empty()) {
      TlmStatus status = Start(lock);
      if (status != TlmStatus::Success) {
        QUELT_LOG_ERROR(m_logger,
                        "Failed to subscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                        "status: {}",
                        m_name, forwarderName, m_state, status);
        return status;
      }
    }
    list.push_back(forwarder);
    SetForwarders(std::move(list));
  }
  SubscribeForwarder(forwarder, subscriptions);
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
  if (!forwarder || !HasForwarder(forwarder)) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to unsubscribe forwarder, tracker: {}, forwarder: {}, state: {}, "
                    "status: {}",
                    m_name, forwarderName, m_state, TlmStatus::NotFound);
    return TlmStatus::NotFound;
  }
  // The forwarder removed the subscriptions from its own table before it asked.
  if (forwarder->GetSubscriptionCount(m_name) == 0) {
    ForwarderList list = *GetForwarders();
    std::erase(list, forwarder);
    SetForwarders(std::move(list));
  }
  UnsubscribeForwarder(forwarder, subscriptions);
  if (GetForwarders()->empty()) {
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
  std::shared_ptr<const ForwarderList> forwarders = GetForwarders();
  RaisedEvents raised;
  for (const auto& forwarder : *forwarders) {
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
    forwarder->RaiseEvent(*event);
  }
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
  forwarder->RaiseEvent(std::make_shared<TrackerEvent>(
      TlmEventType::Delta, sub->m_version, sub->m_propertiesDescType, std::move(data), eventId));
}

}  // namespace telemetry
