#include "ServiceEvents/serviceChangeEvents.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/fileAccess.h"

namespace Pelmora {

namespace {

using ServiceSet = std::unordered_set<ServiceInfo, ServiceIdentity, ServiceIdentity>;

void Debug(const std::string& message) { Logger::shared().log(LogLevel::debug, message); }

// The services of `list` that `other` does not hold, in list order.
std::vector<ServiceInfo> Minus(const std::vector<ServiceInfo>& list, const ServiceSet& other) {
  std::vector<ServiceInfo> result;
  for (const ServiceInfo& info : list) {
    if (other.count(info) == 0) {
      result.push_back(info);
    }
  }
  return result;
}

uint64_t NowMilliseconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

ServiceChangeEvents::ServiceChangeEvents(std::string cacheFolder, uint32_t interval,
                                         std::shared_ptr<IServiceUtils> serviceUtils)
    : m_cacheFolder(std::move(cacheFolder)),
      m_cacheFile(m_cacheFolder + "/services.plist"),
      m_interval(interval),
      m_serviceUtils(std::move(serviceUtils)),
      m_queue(dispatch_queue_create("serviceChangeEventsQueue", DISPATCH_QUEUE_SERIAL)) {}

ServiceChangeEvents::~ServiceChangeEvents() {
  m_timer.stop();
  dispatch_release(m_queue);
}

bool ServiceChangeEvents::startListening(service_events_callback_t callback) {
  if (!RepeatingTimer::validInterval(m_interval, "ServiceChangeEvents")) {
    return false;  // a period of 0 would run passes back to back
  }
  auto self = shared_from_this();
  dispatch_async(m_queue, [self, callback] { self->start(callback); });
  return true;
}

void ServiceChangeEvents::stopListening() {
  auto self = shared_from_this();
  dispatch_async(m_queue, [self] { self->stop(); });
}

void ServiceChangeEvents::start(service_events_callback_t callback) {
  if (m_timer.running()) {
    return;
  }
  m_callback = callback;
  std::weak_ptr<ServiceChangeEvents> weak = weak_from_this();
  m_timer.start(m_queue, m_interval, m_interval, [weak] {
    if (auto self = weak.lock()) {
      self->pass();
    }
  });
}

void ServiceChangeEvents::stop() {
  m_timer.stop();
  m_callback = nullptr;
}

void ServiceChangeEvents::pass() {
  const std::optional<Change> change = getServiceChange();
  if (!change) {
    return;
  }
  deliver(change->first, SERVICE_EVENT_INSTALLED);
  deliver(change->second, SERVICE_EVENT_REMOVED);
}

void ServiceChangeEvents::deliver(const std::vector<ServiceInfo>& services,
                                  service_event_type_t type) {
  for (const ServiceInfo& info : services) {
    service_event_t record{};
    record.eventType = type;
    record.timestamp = NowMilliseconds();
    record.pid = 0;
    record.service = makeCString(info.service);
    record.program = makeCString(info.program);
    record.user = makeCString(info.user);
    if (m_callback != nullptr) {
      m_callback(&record);
    }
    free(record.service);
    free(record.program);
    free(record.user);
  }
}

std::optional<ServiceChangeEvents::Change> ServiceChangeEvents::getServiceChange() {
  const auto started = std::chrono::steady_clock::now();
  struct Duration {
    std::chrono::steady_clock::time_point started;
    ~Duration() {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      char text[64];
      std::snprintf(text, sizeof(text), "%.6f", elapsed.count());
      Debug(std::string("Duration to get service change: ") + text + "s");
    }
  } duration{started};

  if (!m_cachedServices) {
    m_cachedServices = loadCachedServices();
  }
  if (!m_serviceUtils) {
    return std::nullopt;
  }
  std::optional<ServiceListing> listing = m_serviceUtils->getServices();
  if (!listing) {
    return std::nullopt;
  }
  // One entry per service, the first of the list; a service whose program was not found keeps
  // its entry of the last list.
  ServiceSet seen;
  std::vector<ServiceInfo> fresh;
  for (ServiceInfo& info : listing->services) {
    if (seen.insert(info).second) {
      fresh.push_back(std::move(info));
    }
  }
  if (m_cachedServices) {
    const ServiceSet unresolved(listing->unresolved.begin(), listing->unresolved.end());
    for (const ServiceInfo& cached : *m_cachedServices) {
      if (unresolved.count(cached) != 0 && seen.insert(cached).second) {
        fresh.push_back(cached);
      }
    }
  }

  if (!m_cachedServices) {
    m_cachedServices = fresh;
    writeServiceInfoCache();
    return Change{std::move(fresh), {}};
  }
  const ServiceSet old(m_cachedServices->begin(), m_cachedServices->end());
  Change change{Minus(fresh, old), Minus(*m_cachedServices, seen)};
  m_cachedServices = std::move(fresh);
  writeServiceInfoCache();
  return change;
}

std::optional<std::vector<ServiceInfo>> ServiceChangeEvents::loadCachedServices() {
  std::error_code error;
  const std::optional<std::string> bytes = readRegularFile(m_cacheFile, kDefaultReadLimit, &error);
  if (!bytes) {
    if (error != std::errc::no_such_file_or_directory) {
      Debug("Error reading cache file " + m_cacheFile);
    }
    return std::nullopt;
  }
  auto services = decodeServices(*bytes);
  if (!services) {
    Debug("Fail to decode cache data with error: " + services.error());
    return std::nullopt;
  }
  return std::move(*services);
}

void ServiceChangeEvents::writeServiceInfoCache() {
  std::error_code error;
  if (!makeFolders(m_cacheFolder, 0755, &error)) {
    Debug("Fail to create cache directory " + error.message());
    return;
  }
  const std::string bytes = encodeServices(*m_cachedServices);
  if (bytes.empty() || !replaceFile(m_cacheFile, bytes, 0644)) {
    Debug("Fail to write data to file " + m_cacheFile);
  }
}

}  // namespace Pelmora
