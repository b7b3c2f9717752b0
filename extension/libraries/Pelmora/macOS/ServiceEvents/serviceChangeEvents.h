// The launchd service source: on a repeating timer it asks the service enumeration which services
// exist, compares them with those of the last pass and reports each service that appeared as
// installed and each that disappeared as removed, one service_event_t per service. The last
// pass's list is kept in "services.plist" in the cache folder, so that changes made while the
// host was not running are reported at the first pass after it starts again.
//
// Contract:
//  1. Everything runs on the serial queue "serviceChangeEventsQueue": the timer, every pass, the
//     callback, the start and the stop. startListening and stopListening post one task each and
//     return at once; the posted task keeps the source alive until it has run. The owner calls
//     stopListening before it releases the source; a pass already running then still completes.
//  2. The first pass comes `interval` seconds after the start, then one every `interval`
//     seconds; firings that fall into a running pass do not queue up. An interval of 0 is
//     refused: nothing runs, the start logs why and answers false.
//  3. A pass whose enumeration fails reports nothing and keeps the list and the file as they
//     were. A service whose program could not be found this time keeps what the last list held
//     for it: it is neither reported removed nor, without an earlier entry, installed.
//  4. Without a usable list (no file, or one that does not read back) the first pass reports
//     every service as installed. The file is replaced whole (a temporary file, then a rename)
//     at every successful pass.
//  5. A record and its texts are valid only during the callback.
#pragma once

#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Pelmora.h"
#include "Common/repeatingTimer.h"
#include "ServiceEvents/serviceInfo.h"

namespace Pelmora {

// What one enumeration found.
struct ServiceListing {
  std::vector<ServiceInfo> services;
  // Services (label and user) whose program could not be found this time.
  std::vector<ServiceInfo> unresolved;
};

class IServiceUtils {
 public:
  virtual ~IServiceUtils() = default;
  // None when the enumeration failed or timed out.
  virtual std::optional<ServiceListing> getServices() = 0;
};

class ServiceChangeEvents : public std::enable_shared_from_this<ServiceChangeEvents> {
 public:
  ServiceChangeEvents(std::string cacheFolder, uint32_t interval,
                      std::shared_ptr<IServiceUtils> serviceUtils);
  ~ServiceChangeEvents();
  ServiceChangeEvents(const ServiceChangeEvents&) = delete;
  ServiceChangeEvents& operator=(const ServiceChangeEvents&) = delete;

  bool startListening(service_events_callback_t callback);
  void stopListening();

 private:
  using Change = std::pair<std::vector<ServiceInfo>, std::vector<ServiceInfo>>;

  void start(service_events_callback_t callback);
  void stop();
  void pass();
  void deliver(const std::vector<ServiceInfo>& services, service_event_type_t type);
  std::optional<Change> getServiceChange();
  std::optional<std::vector<ServiceInfo>> loadCachedServices();
  void writeServiceInfoCache();

  const std::string m_cacheFolder;
  const std::string m_cacheFile;
  const uint32_t m_interval;
  const std::shared_ptr<IServiceUtils> m_serviceUtils;
  dispatch_queue_t m_queue;
  // Touched on m_queue only.
  RepeatingTimer m_timer;
  service_events_callback_t m_callback = nullptr;
  std::optional<std::vector<ServiceInfo>> m_cachedServices;
};

}  // namespace Pelmora
