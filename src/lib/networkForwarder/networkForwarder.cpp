#include "networkForwarder/networkForwarder.h"

#include <algorithm>
#include <utility>

#include "log/groupMember.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "trackers/netTracker/netTrackerData.h"

namespace telemetry {

namespace {

Forwarder::SubscriptionMap TrackerSubscriptions() {
  const EventSubFlags flags = EventSubFlags(EventSubFlag::State) | EventSubFlag::Delta;
  return {{NetworkForwarder::kTrackerName,
           {Forwarder::EventSubcription(NetworkForwarder::kConnectedEvent, flags, 1,
                                        PropertiesDescType::Api, "{}"),
            Forwarder::EventSubcription(NetworkForwarder::kDisconnectedEvent, flags, 1,
                                        PropertiesDescType::Api, "{}")}}};
}

}  // namespace

const std::shared_ptr<quelt::log::Logger>& NetworkForwarder::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::NetworkForwarder");
  return s_logger;
}

NetworkForwarder::NetworkForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                                   UnsubscribeCallback unsubscribe,
                                   const quelt::PlatformString& name,
                                   std::shared_ptr<quelt::config::Storage> /*settings*/,
                                   std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : Forwarder(std::move(validate), std::move(subscribe), std::move(unsubscribe), name,
                GetLogger()),
      m_loggerGroup(std::move(loggerGroup)),
      m_trackerSubscriptions(TrackerSubscriptions()) {
  quelt::log::JoinGroup(m_loggerGroup, GetLogger());
}

NetworkForwarder::~NetworkForwarder() {
  // Closed first: its handler refers to this forwarder.
  if (m_notifications) {
    m_notifications->Drain();
    m_notifications.reset();
  }
  QUELT_LOG_DEBUG(m_logger, "NetworkForwarder is destroyed");
  quelt::log::LeaveGroup(m_loggerGroup, GetLogger());
}

TlmStatus NetworkForwarder::OnStart() {
  if (!m_notifications) {
    m_notifications = std::make_unique<TaskQueue<bool>>(
        [this](bool connected) { NotifyNetworkStatusChange(connected); }, TlmTask::GetExecutor());
  }
  return TlmStatus::Success;
}

TlmStatus NetworkForwarder::OnStop(Lock& lock) {
  // A callback may ask for the status, which takes the lock.
  lock.unlock();
  if (m_notifications) {
    m_notifications->WaitIdle();
  }
  lock.lock();
  return TlmStatus::Success;
}

void NetworkForwarder::OnEvent(std::shared_ptr<TrackerEvent> event) {
  const quelt::PlatformString& name = event->GetEventName();
  QUELT_LOG_DEBUG(m_logger, "Received event, tracker: {}, event: {}. Current count: {}",
                  event->GetTrackerName(), name, m_connectedAdapters.size());
  const bool connected = name == kConnectedEvent;
  // Without a subscriber the tracker subscription is on its way out, and what it still
  // delivers would outlast the reset of the count.
  if ((!connected && name != kDisconnectedEvent) || m_subscriberCount == 0) {
    return;
  }
  const auto* data = dynamic_cast<const NetCommonData*>(event->GetData().get());
  if (data == nullptr) {
    QUELT_LOG_WARN(m_logger, "Ignoring {} event without an adapter", name);
    return;
  }
  if (connected) {
    CountConnected(data->m_physicalAddress);
  } else {
    CountDisconnected(data->m_physicalAddress);
  }
}

void NetworkForwarder::CountConnected(const _NetPhysicalAddress& address) {
  if (std::find(m_connectedAdapters.begin(), m_connectedAdapters.end(), address) !=
      m_connectedAdapters.end()) {
    return;
  }
  m_connectedAdapters.push_back(address);
  if (m_connectedAdapters.size() == 1) {
    Submit(true);
  }
}

void NetworkForwarder::CountDisconnected(const _NetPhysicalAddress& address) {
  auto found = std::find(m_connectedAdapters.begin(), m_connectedAdapters.end(), address);
  if (found == m_connectedAdapters.end()) {
    return;
  }
  m_connectedAdapters.erase(found);
  if (m_connectedAdapters.empty()) {
    Submit(false);
  }
}

void NetworkForwarder::Submit(bool connected) {
  if (m_notifications) {
    m_notifications->AddTask(connected);
  }
}

quelt::SignalConnection NetworkForwarder::SubscribeNetworkStatus(StatusCallback callback) {
  Lock lock(m_mutex);
  if (m_subscriberCount == 0) {
    if (TlmStatus status = AtomicSubscribe(m_trackerSubscriptions); status != TlmStatus::Success) {
      QUELT_LOG_WARN(m_logger,
                     "Failed to subscribe to {}, status: {}; the network status stays "
                     "disconnected",
                     kTrackerName, status);
    }
  }
  ++m_subscriberCount;
  QUELT_LOG_INFO(m_logger, "Subscribe network status change.");
  return m_status.Connect(std::move(callback));
}

TlmStatus NetworkForwarder::UnSubscribeNetworkStatus(quelt::SignalConnection& connection) {
  {
    Lock lock(m_mutex);
    QUELT_LOG_INFO(m_logger, "UnSubscribe network status change");
    if (m_subscriberCount == 0) {
      QUELT_LOG_WARN(m_logger, "UnSubscribe network status change without a subscription");
    } else if (--m_subscriberCount == 0) {
      AtomicUnsubscribe(m_trackerSubscriptions);
      m_connectedAdapters.clear();
    }
  }
  // Waits for a running call of the callback, which may take the lock itself.
  connection.Reset();
  return TlmStatus::Success;
}

void NetworkForwarder::NotifyNetworkStatusChange(bool connected) {
  QUELT_LOG_INFO(m_logger, "Notify network status change to {}.",
                 connected ? "connected" : "disconnected");
  m_status.Emit(connected);
}

bool NetworkForwarder::IsNetworkConnected() {
  Lock lock(m_mutex);
  return !m_connectedAdapters.empty();
}

}  // namespace telemetry
