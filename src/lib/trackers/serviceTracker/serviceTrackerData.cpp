/*
 * Builds the data objects of the four service events and the property tables through which they
 * are read. A constructor copies the fields of a Service into the common base and fixes the status
 * text there, while the subclasses add only a duration or nothing. The static tables at the end
 * are made once per class from shared builder functions, so paired events get equal but separate
 * tables.
 */
#include "trackers/serviceTracker/serviceTrackerData.h"

#include "trackers/serviceTracker/serviceTracker.h"

namespace telemetry {

namespace {

// Analytics type codes.
constexpr uint32_t kText = 10;
constexpr uint32_t kNumber = 12;
constexpr uint32_t kBool = 15;
constexpr uint32_t kUuid = 23;

}  // namespace

const EventDescriptorList ServiceTracker::s_eventsDesc = {
    MakeEventDescriptor<ServiceStartComplete>("Service Start", EventKind::Event, "services", 0),
    MakeEventDescriptor<ServiceStopComplete>("Service Stop", EventKind::Event, "services", 0),
    MakeEventDescriptor<ServiceInstalled>("Service Installed", EventKind::Event, "services", 0),
    MakeEventDescriptor<ServiceRemoved>("Service Removed", EventKind::Event, "services", 0),
};

// Optional fields that are empty in the service stay empty in the event. The data holds copies, so
// the caller's service may go away once the event is built.
ServiceCommonData::ServiceCommonData(const Service& service, const TlmTimePoint& time,
                                     quelt::PlatformString status)
    : EventData(time),
      m_serviceName(service.name),
      m_displayName(service.displayName),
      m_processId(service.processId),
      m_imageName(service.imageName),
      m_user(service.user),
      m_loadedFromTw(service.loadedFromTw),
      m_twPackageId(service.twPackageId),
      m_status(std::move(status)) {}

// An empty duration means that it is not known, which differs from a duration of zero.
ServiceStatusChangeData::ServiceStatusChangeData(const Service& service, const TlmTimePoint& time,
                                                 const std::optional<uint64_t>& durationMillis)
    : ServiceCommonData(service, time, "Success"), m_durationMillis(durationMillis) {}

// The single version exists but has no rows, so a lookup by name in it finds nothing.
PropertyTable ServiceStatusChangeData::ApiTables() {
  return PropertyTable{PropertyList{}};
}

// Members are named through Self because C++ lets a derived class form a pointer to a protected
// base member only through its own type; naming ServiceCommonData here would not compile. The user
// is stored in the data but has no row in this table.
PropertyTable ServiceStatusChangeData::QuorvTables() {
  using Self = ServiceStatusChangeData;
  return PropertyVersions(1,
                          {
                              Property<&Self::m_status>("event_status").Quorv(kText, true),
                              Property<&Self::m_serviceName>("service_name").Quorv(kText),
                              Property<&Self::m_displayName>("service_display_name").Quorv(kText),
                              Property<&Self::m_processId>("process_id").Quorv(kText),
                              Property<&Self::m_imageName>("image_name").Quorv(kText),
                              Property<&Self::m_durationMillis>("duration_millis").Quorv(kNumber),
                              Property<&Self::m_loadedFromTw>("is_loaded_from_tw").Quorv(kBool),
                              Property<&Self::m_twPackageId, "{:b}">("tw_package_id").Quorv(kUuid),
                          });
}

ServiceStartComplete::ServiceStartComplete(const Service& service, const TlmTimePoint& time,
                                           const std::optional<uint64_t>& durationMillis)
    : EventDataImpl(service, time, durationMillis) {}

ServiceStopComplete::ServiceStopComplete(const Service& service, const TlmTimePoint& time,
                                         const std::optional<uint64_t>& durationMillis)
    : EventDataImpl(service, time, durationMillis) {}

ServiceChangeData::ServiceChangeData(const Service& service, const TlmTimePoint& time)
    : ServiceCommonData(service, time, "complete") {}

// One row list serves both tables, so their names and order cannot drift apart. Tables(false)
// gives four plain rows; Tables(true) gives the same four, each tagged with kText.
PropertyTable ServiceChangeData::Tables(bool quorv) {
  using Self = ServiceChangeData;
  PropertyRow rows[] = {
      Property<&Self::m_status>("event_status"),
      Property<&Self::m_serviceName>("service_name"),
      Property<&Self::m_imageName>("image_name"),
      Property<&Self::m_user>("user"),
  };
  if (quorv) {
    // The rows are changed in place, by reference, before they are copied into the result.
    for (PropertyRow& row : rows) {
      row.Quorv(kText);
    }
  }
  // The rows are listed by index, so a fifth row added to the array must be added here too, or it
  // would silently be left out of both tables.
  return PropertyVersions(1, {rows[0], rows[1], rows[2], rows[3]});
}

ServiceInstalled::ServiceInstalled(const Service& service, const TlmTimePoint& time)
    : EventDataImpl(service, time) {}

ServiceRemoved::ServiceRemoved(const Service& service, const TlmTimePoint& time)
    : EventDataImpl(service, time) {}

// Tables named without a class here resolve to the protected builders each class inherits, since
// the initialiser of a static member is looked up in the scope of its class.
const PropertyTable ServiceStartComplete::s_apiPropertyDescs = ApiTables();
const PropertyTable ServiceStopComplete::s_apiPropertyDescs = ApiTables();
const PropertyTable ServiceInstalled::s_apiPropertyDescs = Tables(false);
const PropertyTable ServiceRemoved::s_apiPropertyDescs = Tables(false);
const PropertyTable ServiceStartComplete::s_quorvPropertyDescs = QuorvTables();
const PropertyTable ServiceStopComplete::s_quorvPropertyDescs = QuorvTables();
const PropertyTable ServiceInstalled::s_quorvPropertyDescs = Tables(true);
const PropertyTable ServiceRemoved::s_quorvPropertyDescs = Tables(true);

}  // namespace telemetry
