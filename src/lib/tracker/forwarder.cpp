/*
 * Keeps a forwarder's life cycle and its table of event subscriptions, and passes raised events on
 * to OnEvent. Start and Stop move m_state under m_mutex around OnStart and OnStop, while Subscribe
 * and Unsubscribe change the table and tell the callbacks given at construction. The Atomic
 * methods and FindEventSub take no lock themselves and rely on the caller holding m_mutex, so the
 * subscribe and unsubscribe callbacks run while it is held. Subscribing needs a started forwarder,
 * and Stop empties the table.
 */
#include "tracker/forwarder.h"

#include <algorithm>

namespace telemetry {

// The subscribe and unsubscribe callbacks may be empty and are then skipped. Without a validate
// callback, a Subscribe call that gets as far as validation returns InvalidState.
Forwarder::Forwarder(ValidateCallback validate, SubscribeCallback subscribe,
                     UnsubscribeCallback unsubscribe, quelt::PlatformString name,
                     std::shared_ptr<quelt::log::Logger> logger)
    : m_name(std::move(name)),
      m_logger(std::move(logger)),
      m_validate(std::move(validate)),
      m_subscribe(std::move(subscribe)),
      m_unsubscribe(std::move(unsubscribe)) {}

Forwarder::~Forwarder() = default;

// Gives the callbacks an owning pointer. It is null when no shared_ptr owns the object, and also
// once its destructor runs.
std::shared_ptr<Forwarder> Forwarder::Self() {
  return weak_from_this().lock();
}

ForwarderState Forwarder::GetState() {
  Lock lock(m_mutex);
  return m_state;
}

TlmStatus Forwarder::Start() {
  QUELT_LOG_DEBUG(m_logger, "Starting forwarder: {}", m_name);
  Lock lock(m_mutex);
  if (m_state == ForwarderState::Stopping) {
    QUELT_LOG_DEBUG(m_logger, "Waiting for forwarder stop: {}", m_name);
    // The wait gives up the mutex while it sleeps, so Stop can finish and signal. If several
    // callers wait and the first one starts the forwarder, the others find it no longer Stopped
    // and get InvalidState.
    m_stopCondition.wait(lock, [this] { return m_state != ForwarderState::Stopping; });
  }
  if (m_state != ForwarderState::Stopped) {
    QUELT_LOG_ERROR(m_logger, "Failed to start forwarder: {}, state: {}, status: {}", m_name,
                    m_state, TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  m_state = ForwarderState::Starting;
  TlmStatus status = OnStart();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(m_logger, "Failed to start forwarder: {}, state: {}, status: {}", m_name,
                    m_state, status);
    // Going back to Stopped allows another attempt to start.
    m_state = ForwarderState::Stopped;
    return TlmStatus::InvalidState;
  }
  m_state = ForwarderState::Started;
  QUELT_LOG_DEBUG(m_logger, "Started forwarder: {}", m_name);
  return TlmStatus::Success;
}

TlmStatus Forwarder::Stop() {
  QUELT_LOG_DEBUG(m_logger, "Stopping forwarder: {}", m_name);
  Lock lock(m_mutex);
  if (m_state != ForwarderState::Started) {
    QUELT_LOG_ERROR(m_logger, "Failed to stop forwarder: {}, state: {}, status: {}", m_name,
                    m_state, TlmStatus::InvalidState);
    return TlmStatus::InvalidState;
  }
  QUELT_LOG_INFO(m_logger, "Stopping forwarder: {}", m_name);
  // Set before the table is emptied and OnStop runs. If the lock is given up during OnStop, this
  // state makes Subscribe refuse and Start wait.
  m_state = ForwarderState::Stopping;
  AtomicUnsubscribeAll();
  TlmStatus status = OnStop(lock);
  QUELT_LOG_DEBUG(m_logger, "Stopped forwarder: {}", m_name);
  // The state becomes Stopped even when OnStop reports a failure, since callers waiting in Start
  // would otherwise stay blocked. The failure goes back as the return value.
  m_state = ForwarderState::Stopped;
  m_stopCondition.notify_all();
  return status;
}

void Forwarder::RaiseEvent(std::shared_ptr<TrackerEvent> event) {
  // Done before the lock is taken, so preparing an event does not hold up other threads.
  PrepareEvent(event);
  Lock lock(m_mutex);
  // Only Stopped drops the event; one that arrives here in the state Starting or Stopping still
  // goes to OnEvent.
  if (m_state == ForwarderState::Stopped) {
    QUELT_LOG_INFO(m_logger, "Forwarder already stopped while raising event, forwarder: {}.",
                   m_name);
    return;
  }
  OnEvent(std::move(event));
}

void Forwarder::RaiseEvent(const std::vector<std::shared_ptr<TrackerEvent>>& events) {
  // The whole batch is prepared first and then handed over in order after a single state check, so
  // it is either dropped or passed on as a whole.
  for (const auto& event : events) {
    PrepareEvent(event);
  }
  Lock lock(m_mutex);
  if (m_state == ForwarderState::Stopped) {
    return;
  }
  for (const auto& event : events) {
    OnEvent(event);
  }
}

TlmStatus Forwarder::Subscribe(const quelt::PlatformString& tracker,
                               const EventSubcription& record) {
  return Subscribe(tracker, EventSubcriptionList{record});
}

TlmStatus Forwarder::Subscribe(const quelt::PlatformString& tracker,
                               const EventSubcriptionList& records) {
  QUELT_LOG_INFO(m_logger, "Subscribing to tracker: {}, forwarder: {}", tracker, m_name);
  // The argument checks run before the lock is taken, and GetState in their messages locks the
  // mutex itself.
  if (records.empty()) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to subscribe to tracker, empty subscriptions, state: {}, tracker: {}, "
                    "forwarder: {}",
                    GetState(), tracker, m_name);
    return TlmStatus::InvalidParam;
  }
  for (const auto& record : records) {
    // One record without flags refuses the whole list before any of it is stored.
    if (record.m_flags.none()) {
      QUELT_LOG_ERROR(m_logger,
                      "Failed to subscribe to tracker, empty subscription flags, state: {}, "
                      "tracker: {}, forwarder: {}",
                      GetState(), tracker, m_name);
      return TlmStatus::InvalidParam;
    }
  }
  // Validation runs without the mutex, so the state can change in the meantime. That is why the
  // state is tested after it, under the same lock that covers the change to the table.
  TlmStatus status =
      m_validate ? m_validate(tracker, records, SubscribeOrigin::Asked) : TlmStatus::InvalidState;
  if (status != TlmStatus::Success) {
    return status;
  }
  Lock lock(m_mutex);
  if (m_state != ForwarderState::Started) {
    QUELT_LOG_ERROR(m_logger,
                    "Failed to subscribe to tracker, invalid state, state: {}, tracker: {}, "
                    "forwarder: {}",
                    m_state, tracker, m_name);
    return TlmStatus::InvalidState;
  }
  AtomicSubscribe(SubscriptionMap{{tracker, records}});
  QUELT_LOG_INFO(m_logger, "Subscribed to tracker: {}, forwarder: {}", tracker, m_name);
  return TlmStatus::Success;
}

TlmStatus Forwarder::Unsubscribe(const quelt::PlatformString& tracker,
                                 const quelt::PlatformString& event) {
  return Unsubscribe(tracker, std::vector<quelt::PlatformString>{event});
}

TlmStatus Forwarder::Unsubscribe(const quelt::PlatformString& tracker,
                                 const std::vector<quelt::PlatformString>& events) {
  QUELT_LOG_INFO(m_logger, "Unsubscribing to tracker: {}, forwarder: {}", tracker, m_name);
  EventSubcriptionList records;
  records.reserve(events.size());
  for (const auto& event : events) {
    // Only the event name takes part in finding the entries to remove.
    records.emplace_back(event, EventSubFlags(), 1, PropertiesDescType::Api, "{}");
  }
  Lock lock(m_mutex);
  AtomicUnsubscribe(SubscriptionMap{{tracker, std::move(records)}});
  QUELT_LOG_INFO(m_logger, "Unsubscribed to tracker: {}, forwarder: {}", tracker, m_name);
  return TlmStatus::Success;
}

quelt::expected<Forwarder::EventSubcription, TlmStatus> Forwarder::GetSubscription(
    const quelt::PlatformString& tracker, const quelt::PlatformString& event) {
  Lock lock(m_mutex);
  auto entry = m_subscriptions.find(tracker);
  if (entry == m_subscriptions.end()) {
    return quelt::unexpected(TlmStatus::NotFound);
  }
  auto found = FindEventSub(entry->second, event);
  if (!found) {
    return quelt::unexpected(found.error());
  }
  // Copies the record while the lock is held. The pointer from FindEventSub leads into the table
  // and must not leave this method.
  return **found;
}

size_t Forwarder::GetSubscriptionCount(const quelt::PlatformString& tracker) {
  Lock lock(m_mutex);
  auto entry = m_subscriptions.find(tracker);
  return entry == m_subscriptions.end() ? 0 : entry->second.size();
}

quelt::expected<const Forwarder::EventSubcription*, TlmStatus> Forwarder::FindEventSub(
    const EventSubcriptionList& records, const quelt::PlatformString& event) {
  for (const auto& record : records) {
    if (record.m_eventName == event) {
      return &record;
    }
  }
  return quelt::unexpected(TlmStatus::NotFound);
}

// Merges a request into the table and passes it on tracker by tracker. A failing callback does not
// end the loop, and the first failure is the one returned.
TlmStatus Forwarder::AtomicSubscribe(const SubscriptionMap& request) {
  TlmStatus result = TlmStatus::Success;
  // Works on a copy because flags are adjusted below, and the callback has to get the adjusted
  // records.
  SubscriptionMap forwarded = request;
  for (auto& [tracker, records] : forwarded) {
    auto entry = m_subscriptions.find(tracker);
    if (entry == m_subscriptions.end()) {
      for (auto& record : records) {
        if (record.m_flags.test(EventSubFlag::Resync)) {
          record.m_flags.set(EventSubFlag::State);
        }
      }
      m_subscriptions.emplace(tracker, records);
    } else {
      EventSubcriptionList& stored = entry->second;
      for (auto& record : records) {
        auto existing = std::find_if(stored.begin(), stored.end(), [&](const auto& s) {
          return s.m_eventName == record.m_eventName;
        });
        if (existing != stored.end()) {
          *existing = record;
          if (record.m_flags.test(EventSubFlag::Resync)) {
            existing->m_flags.set(EventSubFlag::State);
            record.m_flags.set(EventSubFlag::State);
          } else {
            existing->m_flags ^= EventSubFlag::State;
            record.m_flags ^= EventSubFlag::State;
          }
        } else {
          if (record.m_flags.test(EventSubFlag::Resync)) {
            record.m_flags.set(EventSubFlag::State);
          }
          stored.push_back(record);
        }
      }
    }
    if (m_subscribe) {
      const TlmStatus status = m_subscribe(Self(), tracker, records);
      if (result == TlmStatus::Success) {
        result = status;
      }
    }
  }
  return result;
}

void Forwarder::AtomicUnsubscribe(const SubscriptionMap& request) {
  for (const auto& [tracker, requested] : request) {
    auto entry = m_subscriptions.find(tracker);
    if (entry == m_subscriptions.end()) {
      continue;
    }
    EventSubcriptionList removed;
    EventSubcriptionList& stored = entry->second;
    for (const auto& record : requested) {
      // The difference in size counts the erased entries, so an event that was not subscribed adds
      // nothing to the list.
      auto before = stored.size();
      std::erase_if(stored, [&](const auto& s) { return s.m_eventName == record.m_eventName; });
      for (auto n = stored.size(); n < before; ++n) {
        removed.push_back(record);
      }
    }
    if (m_unsubscribe) {
      m_unsubscribe(Self(), tracker, removed);
    }
  }
  // Trackers with nothing left are dropped after the loop, so no reference into the table is in
  // use when they go.
  std::erase_if(m_subscriptions, [](const auto& entry) { return entry.second.empty(); });
}

void Forwarder::AtomicUnsubscribeAll() {
  // The table is moved out first, so m_subscriptions is already empty when the callbacks run. A
  // moved-from map has no guaranteed content, hence the clear.
  SubscriptionMap table = std::move(m_subscriptions);
  m_subscriptions.clear();
  for (const auto& [tracker, records] : table) {
    if (m_unsubscribe) {
      m_unsubscribe(Self(), tracker, records);
    }
  }
}

}  // namespace telemetry
