#include "disablementMonitor/disablementMonitorMacos.h"

#include <utility>

namespace telemetry {

namespace macos {

DisablementMonitorMacos::DisablementMonitorMacos(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<quelt::config::Storage> localSettings)
    : DisablementMonitor(loggerGroup), m_storage(std::move(localSettings)) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocalSetting();
  m_currentValue = m_loadedValue;
}

DisablementMonitorMacos::~DisablementMonitorMacos() {
  // Waits for a running watch callback before the watcher and the storage go.
  m_watchConnection.Reset();
}

void DisablementMonitorMacos::LoadLocalSetting() {
  if (!m_storage) {
    return;
  }
  auto value = m_storage->ReadValue(quelt::config::Key("Disabled"));
  if (value) {
    auto disabled = value->ToBool();
    m_loadedValue = disabled && *disabled;
  } else {
    m_loadedValue = false;
  }
  QUELT_LOG_DEBUG(GetLogger(), "Load local disablement settings - disabled: {}", m_loadedValue);
}

TlmStatus DisablementMonitorMacos::Start() {
  Lock lock(m_mutex);
  if (m_state != Stopped) {
    return TlmStatus::InvalidState;
  }
  m_state = Starting;
  // The watcher of an earlier start is destroyed only after the lock is released: destroying
  // it waits for its storage handler, which may be on its way into our callback.
  std::shared_ptr<quelt::config::StorageWatcher> previous;
  if (m_storage) {
    previous = std::exchange(m_watcher, quelt::config::CreateStorageWatcher(
                                            m_storage, {quelt::config::Key("Disabled")}));
    auto connection = m_watcher->ConnectWatchEvent([this](const quelt::config::WatchedValues&) {
      Lock callbackLock(m_mutex);
      QUELT_LOG_INFO(GetLogger(), "Local Diablement config changed");
      RefreshDisablement(callbackLock, false);
    });
    if (connection) {
      m_watchConnection = std::move(*connection);
    }
  }
  // A change made while the monitor was stopped is seen now, not only at the next change of
  // the key.
  LoadLocalSetting();
  const bool changed = m_loadedValue != m_currentValue;
  m_currentValue = m_loadedValue;
  const bool value = m_currentValue;
  const uint64_t sequence = changed ? ++m_changes : 0;
  m_state = Started;
  QUELT_LOG_INFO(GetLogger(), "Started disablement monitor.");
  lock.unlock();
  previous.reset();
  if (changed) {
    NotifyInOrder(value, sequence);
  }
  return TlmStatus::Success;
}

void DisablementMonitorMacos::RefreshDisablement(Lock& lock, bool force) {
  if (m_state != Started && !force) {
    return;
  }
  LoadLocalSetting();
  if (m_loadedValue == m_currentValue && !force) {
    return;
  }
  m_currentValue = m_loadedValue;
  const bool value = m_loadedValue;
  const uint64_t sequence = ++m_changes;
  lock.unlock();
  NotifyInOrder(value, sequence);
  lock.lock();
}

TlmStatus DisablementMonitorMacos::Stop() {
  Lock lock(m_mutex);
  if (m_state != Started) {
    return TlmStatus::InvalidState;
  }
  m_state = Stopping;
  QUELT_LOG_INFO(GetLogger(), "Stopping disablement monitor.");
  // The callback takes the lock: reset the connection without it, which waits for a running
  // callback.
  quelt::SignalConnection connection = std::move(m_watchConnection);
  lock.unlock();
  connection.Reset();
  lock.lock();
  m_state = Stopped;
  QUELT_LOG_INFO(GetLogger(), "Stopped disablement monitor.");
  return TlmStatus::Success;
}

}  // namespace macos

}  // namespace telemetry
