// The data of the service tracker's events, all of the category "services": "Service Installed"
// and "Service Removed", which the macOS tracker raises, and "Service Start" and "Service
// Stop", which are declared (and can be subscribed to) but never raised on macOS.
//
// Contract:
//  - A data object is filled by its constructor and never changed afterwards; forwarders read
//    it from any thread through the property tables.
//  - Every class has one version of its client API table and one of its analytics table, built
//    during static initialisation. "Service Installed" and "Service Removed" share their rows,
//    the same in both tables; "Service Start" and "Service Stop" share theirs, with an empty
//    client API table.
//  - The event status is a text here: "complete" for an installation or a removal, "Success"
//    for a start or a stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

// One launchd service as the events describe it. On macOS only the name, the image name (the
// service's program) and the user are filled.
struct Service {
  quelt::PlatformString name;
  std::optional<quelt::PlatformString> displayName;
  std::optional<quelt::PlatformString> processId;
  std::optional<quelt::PlatformString> imageName;
  std::optional<quelt::PlatformString> user;
  std::optional<bool> loadedFromTw;
  std::optional<_TlmUuid> twPackageId;
};

// What every service event carries: a copy of the service and the status text.
class ServiceCommonData : public EventData {
 protected:
  ServiceCommonData(const Service& service, const TlmTimePoint& time, quelt::PlatformString status);

  quelt::PlatformString m_serviceName;
  std::optional<quelt::PlatformString> m_displayName;
  std::optional<quelt::PlatformString> m_processId;
  std::optional<quelt::PlatformString> m_imageName;
  std::optional<quelt::PlatformString> m_user;
  std::optional<bool> m_loadedFromTw;
  std::optional<_TlmUuid> m_twPackageId;
  quelt::PlatformString m_status;
};

// A start or a stop, with how long it took.
class ServiceStatusChangeData : public ServiceCommonData {
 protected:
  ServiceStatusChangeData(const Service& service, const TlmTimePoint& time,
                          const std::optional<uint64_t>& durationMillis);

  std::optional<uint64_t> m_durationMillis;

  static PropertyTable ApiTables();
  static PropertyTable QuorvTables();
};

class ServiceStartComplete : public EventDataImpl<ServiceStartComplete, ServiceStatusChangeData> {
 public:
  ServiceStartComplete(const Service& service, const TlmTimePoint& time,
                       const std::optional<uint64_t>& durationMillis = std::nullopt);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class ServiceStopComplete : public EventDataImpl<ServiceStopComplete, ServiceStatusChangeData> {
 public:
  ServiceStopComplete(const Service& service, const TlmTimePoint& time,
                      const std::optional<uint64_t>& durationMillis = std::nullopt);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

// The rows of an installation or a removal, for both tables (`quorv`: with the analytics codes).
class ServiceChangeData : public ServiceCommonData {
 protected:
  ServiceChangeData(const Service& service, const TlmTimePoint& time);

  static PropertyTable Tables(bool quorv);
};

class ServiceInstalled : public EventDataImpl<ServiceInstalled, ServiceChangeData> {
 public:
  ServiceInstalled(const Service& service, const TlmTimePoint& time);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

class ServiceRemoved : public EventDataImpl<ServiceRemoved, ServiceChangeData> {
 public:
  ServiceRemoved(const Service& service, const TlmTimePoint& time);

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
};

}  // namespace telemetry
