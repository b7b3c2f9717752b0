// The bulk and analytics subscriptions of the forwarder base.
#include "tracker/forwarder.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

namespace telemetry {

namespace {

// The bits are 2 | 8 = 10. Resync is left out, so the merge treats such a record as an ordinary
// subscription and toggles its State bit when it replaces one already held.
constexpr EventSubFlags kStateAndDelta = EventSubFlags(EventSubFlag::State) | EventSubFlag::Delta;

}  // namespace

// Checks one record in a list of its own, so that a refusal costs that event alone. An empty
// validate callback counts as a refusal with InvalidState. Callers ask before AtomicSubscribe
// because that one keeps a record in the table even when the register refuses it.
bool Forwarder::Accepted(const quelt::PlatformString& tracker, const EventSubcription& record,
                         SubscribeOrigin origin) {
  const TlmStatus status =
      m_validate ? m_validate(tracker, EventSubcriptionList{record}, origin) : TlmStatus::InvalidState;
  if (status == TlmStatus::Success) {
    return true;
  }
  if (origin == SubscribeOrigin::Proposed) {
    QUELT_LOG_DEBUG(m_logger, "Left out the subscription to: {} - {}, status: {}", tracker,
                    record.m_eventName, status);
  } else {
    QUELT_LOG_ERROR(m_logger, "Refused the subscription to: {} - {}, status: {}", tracker,
                    record.m_eventName, status);
  }
  return false;
}

void Forwarder::AtomicSubscribeAll(PropertiesDescType type) {
  SubscriptionMap request;
  for (const auto& tracker : TrackerRegister::GetInstance()->GetTrackers()) {
    EventSubcriptionList records;
    for (const auto& desc : tracker->GetEventsDesc()) {
      // The count doubles as the version to ask for: with three versions the record names version
      // 3, the highest. Zero means the event has no table of this type.
      uint32_t versions = desc.GetVersionCount(type);
      if (versions == 0) {
        continue;
      }
      EventSubcription record(desc.m_name, kStateAndDelta, versions, type, "{}");
      // A record the tracker would refuse must not reach it: a subscription starts a tracker.
      if (Accepted(tracker->GetName(), record, SubscribeOrigin::Proposed)) {
        records.push_back(std::move(record));
      }
    }
    if (!records.empty()) {
      request.emplace(tracker->GetName(), std::move(records));
    }
  }
  AtomicSubscribe(request);
}

void Forwarder::AtomicQuorvResync() {
  auto trackerRegister = TrackerRegister::GetInstance();
  // The request is gathered apart and merged after the loop, because AtomicSubscribe changes
  // m_subscriptions, which the loop is still walking.
  SubscriptionMap request;
  for (const auto& [trackerName, records] : m_subscriptions) {
    std::shared_ptr<Tracker> tracker = trackerRegister->GetTracker(trackerName);
    if (!tracker) {
      continue;
    }
    const EventDescriptorList& descriptors = tracker->GetEventsDesc();
    EventSubcriptionList resync;
    for (const auto& record : records) {
      if (record.m_propertiesDescType != PropertiesDescType::Quorv) {
        continue;
      }
      for (const auto& desc : descriptors) {
        if (desc.m_name == record.m_eventName && desc.IsSnapshotEntity()) {
          // The table's own record stays as it is; the copy keeps its version, configuration and
          // other flags. A held Delta record goes from 8 to 8 | 4 = 12, and the merge then adds
          // State, giving 14.
          EventSubcription copy = record;
          copy.m_flags.set(EventSubFlag::Resync);
          resync.push_back(std::move(copy));
          break;
        }
      }
    }
    if (!resync.empty()) {
      request.emplace(trackerName, std::move(resync));
    }
  }
  if (!request.empty()) {
    AtomicSubscribe(request);
  }
}

void Forwarder::ConfigSubscribeQuorv(const quelt::PlatformString& trackerName,
                                     const quelt::PlatformString& event, const std::string& json) {
  QUELT_LOG_DEBUG(m_logger, "Configure subscription for: {} - {}", trackerName, event);
  std::shared_ptr<Tracker> tracker = TrackerRegister::GetInstance()->GetTracker(trackerName);
  if (!tracker) {
    QUELT_LOG_ERROR(m_logger, "Not found tracker {}", trackerName);
    return;
  }
  for (const auto& desc : tracker->GetEventsDesc()) {
    if (desc.m_name == event) {
      uint32_t versions = desc.GetVersionCount(PropertiesDescType::Quorv);
      if (versions == 0) {
        // Without an analytics table there is no version to deliver the event in.
        QUELT_LOG_DEBUG(m_logger, "No analytics table for: {} - {}", trackerName, event);
        return;
      }
      EventSubcription record(event, kStateAndDelta, versions, PropertiesDescType::Quorv, json);
      if (Accepted(trackerName, record, SubscribeOrigin::Asked)) {
        AtomicSubscribe(SubscriptionMap{{trackerName, {std::move(record)}}});
      }
      // The first descriptor with the name decides. A name that matches none runs out of the loop
      // without a log line, unlike an unknown tracker.
      return;
    }
  }
}

// GetState and Unsubscribe each take the lock, which is not recursive, so a caller already holding
// it would block on itself. If a stop gets in between the two calls, the table is empty and
// Unsubscribe skips the tracker.
void Forwarder::ConfigUnsubscribeQuorv(const quelt::PlatformString& trackerName,
                                       const quelt::PlatformString& event) {
  if (GetState() != ForwarderState::Started) {
    QUELT_LOG_DEBUG(m_logger, "Forwarder is not started.");
    return;
  }
  QUELT_LOG_DEBUG(m_logger, "Configure unsubscription for: {} - {}", trackerName, event);
  (void)Unsubscribe(trackerName, event);
}

}  // namespace telemetry
