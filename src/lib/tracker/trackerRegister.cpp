#include "tracker/trackerRegister.h"

#include "task/taskExecutor.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TrackerRegister::s_logger =
    quelt::log::CreateLogger("telemetry::TrackerRegister");

namespace {

// Runs `call`, logging what it throws: an exception must neither end the process on an
// executor thread nor leave a queue marked as running. `what` names the work ("Tracker
// operation failed, tracker") and `name` its object.
template <typename Call>
void RunCaught(std::string_view what, const quelt::PlatformString& name, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    QUELT_LOG_ERROR(TrackerRegister::s_logger, "{}: {}, error: {}", what, name, e.what());
  } catch (...) {
    QUELT_LOG_ERROR(TrackerRegister::s_logger, "{}: {}", what, name);
  }
}

}  // namespace

// ---- TrackerControl ----

TrackerRegister::TrackerControl::TrackerControl(std::shared_ptr<Tracker> tracker)
    : m_tracker(std::move(tracker)) {}

TrackerRegister::TrackerControl::QueueResult TrackerRegister::TrackerControl::Queue(
    OperationKind kind, std::shared_ptr<Forwarder> forwarder,
    const EventSubcriptionList& subscriptions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_draining) {
    return QueueResult::Dropped;
  }
  m_queue.push_back(Operation{kind, std::move(forwarder), subscriptions});
  return m_running == 0 ? QueueResult::Schedule : QueueResult::Queued;
}

TrackerRegister::TrackerControl::QueueResult TrackerRegister::TrackerControl::Subscribe(
    std::shared_ptr<Forwarder> forwarder, const EventSubcriptionList& subscriptions) {
  return Queue(OperationKind::Subscribe, std::move(forwarder), subscriptions);
}

TrackerRegister::TrackerControl::QueueResult TrackerRegister::TrackerControl::Unsubscribe(
    std::shared_ptr<Forwarder> forwarder, const EventSubcriptionList& subscriptions) {
  return Queue(OperationKind::Unsubscribe, std::move(forwarder), subscriptions);
}

void TrackerRegister::TrackerControl::ProcessQueue() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_running == 1) {
    return;
  }
  m_running = 1;
  while (!m_queue.empty()) {
    std::list<Operation> batch = std::move(m_queue);
    m_queue.clear();
    lock.unlock();
    for (const Operation& operation : batch) {
      RunCaught("Tracker operation failed, tracker", m_tracker->GetName(), [&] {
        if (operation.m_kind == OperationKind::Subscribe) {
          (void)m_tracker->Subscribe(operation.m_forwarder, operation.m_subscriptions);
        } else {
          (void)m_tracker->Unsubscribe(operation.m_forwarder, operation.m_subscriptions);
        }
      });
    }
    batch.clear();
    lock.lock();
  }
  m_running = 0;
  if (m_draining) {
    m_idle.notify_all();
  }
}

void TrackerRegister::TrackerControl::Drain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_draining = true;
  m_idle.wait(lock, [this] { return m_running == 0 && m_queue.empty(); });
}

// ---- TrackerRegister ----

TrackerRegister::TrackerRegister() = default;

TrackerRegister::~TrackerRegister() = default;

std::shared_ptr<TrackerRegister> TrackerRegister::GetInstance() {
  // Made on first use, so that static initialisers of other units may already reach it.
  static const std::shared_ptr<TrackerRegister> s_instance = std::make_shared<TrackerRegister>();
  return s_instance;
}

TrackerState TrackerRegister::GetState() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

TlmStatus TrackerRegister::Start(std::shared_ptr<quelt::config::Storage> settings,
                                 std::shared_ptr<quelt::log::LoggerGroup> loggers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Initial) {
    return TlmStatus::InvalidState;
  }
  QUELT_LOG_INFO(s_logger, "Starting");
  m_state = TrackerState::Starting;
  m_settings = std::move(settings);
  if (loggers) {
    try {
      loggers->AddLogger(s_logger);
      m_loggers = std::move(loggers);
    } catch (const std::exception&) {
      // Already a member of another group: it keeps logging there.
    }
  }
  auto executor = TlmTask::GetExecutor();
  m_controlTask = quelt::task::CreateWorkTask<void(std::shared_ptr<TrackerControl>)>(
      executor, [](std::shared_ptr<TrackerControl> control) { control->ProcessQueue(); });
  m_forwarderStopTask = quelt::task::CreateWorkTask<void(std::shared_ptr<Forwarder>)>(
      executor, [](std::shared_ptr<Forwarder> forwarder) {
        RunCaught("Stop forwarder failed, forwarder", forwarder->GetName(),
                  [&] { (void)forwarder->Stop(); });
        forwarder.reset();
      });
  m_state = TrackerState::Started;
  QUELT_LOG_INFO(s_logger, "Started");
  return TlmStatus::Success;
}

TlmStatus TrackerRegister::Stop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return TlmStatus::InvalidState;
  }
  QUELT_LOG_INFO(s_logger, "Stopping");
  for (const auto& [name, forwarder] : m_forwarders) {
    QUELT_LOG_INFO(s_logger, "Stopping forwarder: {}", name);
    m_forwarderStopTask.Submit(forwarder);
  }
  m_state = TrackerState::Stopping;
  QUELT_LOG_INFO(s_logger, "Waiting for forwarder stop tasks to complete");
  // The handles leave the register under its lock, so that no submission races their closing;
  // a forwarder removed meanwhile was submitted above already.
  auto forwarderStopTask = std::move(m_forwarderStopTask);
  lock.unlock();

  // The stopping forwarders hand their subscriptions back through `Unsubscribe`, which takes
  // the lock and queues them on the trackers' controls.
  forwarderStopTask.Sync();
  forwarderStopTask = {};

  QUELT_LOG_INFO(s_logger, "Waiting for tracker controller operations to complete");
  // No tracker is added or removed while stopping, so the map is stable without the lock.
  for (const auto& [name, control] : m_trackers) {
    control->Drain();
  }
  lock.lock();
  auto controlTask = std::move(m_controlTask);
  lock.unlock();
  controlTask.Sync();
  controlTask = {};

  lock.lock();
  // Released after the lock: the last reference to a tracker or forwarder may go here, and
  // its destructor must not run under the register's lock.
  auto trackers = std::move(m_trackers);
  auto forwarders = std::move(m_forwarders);
  m_trackers.clear();
  m_forwarders.clear();
  m_state = TrackerState::Initial;
  QUELT_LOG_INFO(s_logger, "Stopped");
  m_settings.reset();
  auto loggers = std::move(m_loggers);
  lock.unlock();
  if (loggers) {
    try {
      loggers->RemoveLogger(s_logger);
    } catch (const std::exception&) {
      // Not a member (another group had it).
    }
  }
  return TlmStatus::Success;
}

std::shared_ptr<Tracker> TrackerRegister::GetTracker(const quelt::PlatformString& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return nullptr;
  }
  auto entry = m_trackers.find(name);
  return entry == m_trackers.end() ? nullptr : entry->second->GetTracker();
}

std::shared_ptr<Forwarder> TrackerRegister::GetForwarder(const quelt::PlatformString& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return nullptr;
  }
  auto entry = m_forwarders.find(name);
  return entry == m_forwarders.end() ? nullptr : entry->second;
}

std::vector<std::shared_ptr<Tracker>> TrackerRegister::GetTrackers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::shared_ptr<Tracker>> trackers;
  if (m_state != TrackerState::Started) {
    return trackers;
  }
  trackers.reserve(m_trackers.size());
  for (const auto& [name, control] : m_trackers) {
    trackers.push_back(control->GetTracker());
  }
  return trackers;
}

TlmStatus TrackerRegister::SubscribeValidate(const quelt::PlatformString& trackerName,
                                             const EventSubcriptionList& subscriptions,
                                             SubscribeOrigin origin) {
  // What was only proposed is not wanted: its refusal is no warning.
#define TLM_REFUSAL(...)                                 \
  do {                                                   \
    if (origin == SubscribeOrigin::Proposed) {           \
      QUELT_LOG_DEBUG(s_logger, __VA_ARGS__);            \
    } else {                                             \
      QUELT_LOG_WARN(s_logger, __VA_ARGS__);             \
    }                                                    \
  } while (false)
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return TlmStatus::InvalidState;
  }
  auto entry = m_trackers.find(trackerName);
  if (entry == m_trackers.end()) {
    TLM_REFUSAL("Subscribe validation failed, tracker not found, tracker: {}", trackerName);
    return TlmStatus::NotFound;
  }
  std::shared_ptr<Tracker> tracker = entry->second->GetTracker();
  const EventDescriptorList& descriptors = tracker->GetEventsDesc();
  for (const auto& subscription : subscriptions) {
    bool supported = false;
    for (const auto& desc : descriptors) {
      if (desc.m_name == subscription.m_eventName && subscription.m_version >= 1 &&
          subscription.m_version <= desc.GetVersionCount(subscription.m_propertiesDescType)) {
        supported = true;
        break;
      }
    }
    if (!supported) {
      TLM_REFUSAL("Subscribe validation failed, event not supported, tracker: {}, event: {}",
                  trackerName, subscription.m_eventName);
      return TlmStatus::NotFound;
    }
    TlmStatus status = tracker->SubscribeValidate(subscription, origin);
    if (status != TlmStatus::Success) {
      TLM_REFUSAL("Subscribe validation failed, invalid event params, tracker: {}", trackerName);
      return status;
    }
  }
  return TlmStatus::Success;
#undef TLM_REFUSAL
}

TlmStatus TrackerRegister::Subscribe(std::shared_ptr<Forwarder> forwarder,
                                     const quelt::PlatformString& trackerName,
                                     const EventSubcriptionList& subscriptions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started) {
    return TlmStatus::InvalidState;
  }
  auto entry = m_trackers.find(trackerName);
  if (entry == m_trackers.end()) {
    QUELT_LOG_WARN(s_logger, "Subscribe failed, tracker not found, tracker: {}", trackerName);
    return TlmStatus::NotFound;
  }
  if (!Schedule(*entry, entry->second->Subscribe(std::move(forwarder), subscriptions))) {
    // The request never reaches the tracker: say so rather than report it accepted.
    QUELT_LOG_WARN(s_logger, "Subscribe failed, tracker controller is draining, tracker: {}",
                   trackerName);
    return TlmStatus::InvalidState;
  }
  return TlmStatus::Success;
}

void TrackerRegister::Unsubscribe(std::shared_ptr<Forwarder> forwarder,
                                  const quelt::PlatformString& trackerName,
                                  const EventSubcriptionList& subscriptions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != TrackerState::Started && m_state != TrackerState::Stopping) {
    return;
  }
  auto entry = m_trackers.find(trackerName);
  if (entry == m_trackers.end()) {
    QUELT_LOG_WARN(s_logger, "Unsubscribe failed, tracker not found, {}", trackerName);
    return;
  }
  if (!Schedule(*entry, entry->second->Unsubscribe(std::move(forwarder), subscriptions))) {
    QUELT_LOG_WARN(s_logger, "Unsubscribe failed, tracker controller is draining, tracker: {}",
                   trackerName);
  }
}

bool TrackerRegister::Schedule(const ControlMap::value_type& entry,
                               TrackerControl::QueueResult result) {
  switch (result) {
    case TrackerControl::QueueResult::Schedule:
      QUELT_LOG_DEBUG(s_logger, "Scheduling tracker controller: {}", entry.first);
      m_controlTask.Submit(entry.second);
      QUELT_LOG_DEBUG(s_logger, "Scheduled tracker controller: {}", entry.first);
      return true;
    case TrackerControl::QueueResult::Queued:
      return true;
    case TrackerControl::QueueResult::Dropped:
      return false;
  }
  return false;
}

TlmStatus TrackerRegister::RemoveForwarder(const quelt::PlatformString& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto entry = m_forwarders.find(name);
  if (entry == m_forwarders.end()) {
    QUELT_LOG_WARN(s_logger, "Failed to remove forwarder {} for it is not registered.", name);
    return TlmStatus::Unexpected;
  }
  m_forwarderStopTask.Submit(entry->second);
  m_forwarders.erase(entry);
  return TlmStatus::Success;
}

uint32_t TrackerRegister::GetMaxEventVersion(const quelt::PlatformString& trackerName,
                                             const quelt::PlatformString& event,
                                             PropertiesDescType type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto entry = m_trackers.find(trackerName);
  if (entry == m_trackers.end()) {
    QUELT_LOG_WARN(s_logger, "Tracker not found, tracker: {}, return 0 for version.", trackerName);
    return 0;
  }
  for (const auto& desc : entry->second->GetTracker()->GetEventsDesc()) {
    if (desc.m_name == event) {
      uint32_t count = desc.GetVersionCount(type);
      QUELT_LOG_INFO(s_logger, "Max Evern Version, tracker: {}, event: {}, max version: {}",
                     trackerName, event, count);
      return count;
    }
  }
  QUELT_LOG_WARN(s_logger, "Event not found, event: {}, return 0 for version.", event);
  return 0;
}

TlmStatus TrackerRegister::CanCreateTracker(const quelt::PlatformString& name) {
  if (m_state != TrackerState::Started) {
    return TlmStatus::InvalidState;
  }
  if (m_trackers.contains(name)) {
    QUELT_LOG_ERROR(s_logger, "Create tracker failed, already exists, tracker: {}", name);
    return TlmStatus::AlreadyExists;
  }
  return TlmStatus::Success;
}

TrackerRegister::Callbacks TrackerRegister::MakeCallbacks() {
  std::weak_ptr<TrackerRegister> weak = weak_from_this();
  Callbacks callbacks;
  callbacks.m_validate = [weak](const quelt::PlatformString& tracker,
                                const EventSubcriptionList& subscriptions,
                                SubscribeOrigin origin) {
    auto self = weak.lock();
    return self ? self->SubscribeValidate(tracker, subscriptions, origin)
                : TlmStatus::InvalidState;
  };
  callbacks.m_subscribe = [weak](std::shared_ptr<Forwarder> forwarder,
                                 const quelt::PlatformString& tracker,
                                 const EventSubcriptionList& subscriptions) {
    auto self = weak.lock();
    return self ? self->Subscribe(std::move(forwarder), tracker, subscriptions)
                : TlmStatus::InvalidState;
  };
  callbacks.m_unsubscribe = [weak](std::shared_ptr<Forwarder> forwarder,
                                   const quelt::PlatformString& tracker,
                                   const EventSubcriptionList& subscriptions) {
    if (auto self = weak.lock()) {
      self->Unsubscribe(std::move(forwarder), tracker, subscriptions);
    }
  };
  return callbacks;
}

}  // namespace telemetry
