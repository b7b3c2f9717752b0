#include "trackers/trackerCommon/nativeSource.h"

#include <optional>

#include "trackers/trackerCommon/cacheFolder.h"

namespace telemetry {

TlmStatus NativeSource::Start(std::string_view configuredFolder,
                              const std::shared_ptr<quelt::log::Logger>& logger,
                              const Subscribe& subscribe) {
  const std::optional<std::string> folder = TrackerCacheFolder(configuredFolder, logger);
  if (!folder) {
    return TlmStatus::Unexpected;  // logged; the next subscription tries again
  }
  return Register(*folder, subscribe);
}

TlmStatus NativeSource::Register(const std::string& cacheFolder, const Subscribe& subscribe) {
  m_connection = subscribe(cacheFolder);
  if (!m_connection.IsConnected()) {
    return TlmStatus::Unexpected;  // the source did not start (logged)
  }
  return TlmStatus::Success;
}

void NativeSource::Stop(Tracker::Lock& lock, const std::function<void()>& unsubscribe) {
  lock.unlock();
  unsubscribe();
  m_connection.Reset();
  lock.lock();
}

}  // namespace telemetry
