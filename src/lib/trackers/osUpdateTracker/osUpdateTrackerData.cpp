#include "trackers/osUpdateTracker/osUpdateTrackerData.h"

#include "trackers/osUpdateTracker/osUpdateTracker.h"

namespace telemetry {

namespace {

// Analytics type codes. "transaction_id" is written as text although it is a number.
constexpr uint32_t kText = 10;
constexpr uint32_t kNumber = 12;
constexpr uint32_t kUuid = 23;

constexpr uint64_t kFlags = static_cast<uint64_t>(EventDescFlag::EnrolledUserEmail);

// The one version of a table: the rows, with their analytics codes in the analytics table,
// where the flag marks the first row, "event_status".
PropertyTable Versions(bool quorv, std::initializer_list<std::pair<PropertyRow, uint32_t>> rows) {
  PropertyList list;
  for (const auto& [row, code] : rows) {
    PropertyRow copy = row;
    if (quorv) {
      copy.Quorv(code, list.empty());
    }
    list.push_back(copy);
  }
  return PropertyTable{std::move(list)};
}

}  // namespace

const EventDescriptorList OSUpdateTracker::s_eventsDesc = {
    MakeEventDescriptor<InstallData>("Patch Install", EventKind::Event, "os_updates", kFlags),
    MakeEventDescriptor<UninstallData>("Patch Uninstall", EventKind::Event, "os_updates", kFlags),
};

PropertyTable InstallData::Tables(bool quorv) {
  using Self = InstallData;
  return Versions(quorv,
                  {
                      {Property<&Self::m_eventStatus>("event_status"), kText},
                      {Property<&Self::m_title>("title"), kText},
                      {Property<&Self::m_processor>("processor"), kText},
                      {Property<&Self::m_physicalMemoryBytes>("physical_memory_bytes"), kNumber},
                      {Property<&Self::m_systemType>("system_type"), kText},
                      {Property<&Self::m_revisionNumber>("revision_number"), kText},
                      {Property<&Self::m_guid, "{:b}">("guid"), kUuid},
                      {Property<&Self::m_transactionId>("transaction_id"), kText},
                      {Property<&Self::m_durationMillis>("duration_millis"), kNumber},
                  });
}

PropertyTable UninstallData::Tables(bool quorv) {
  using Self = UninstallData;
  return Versions(quorv,
                  {
                      {Property<&Self::m_eventStatus>("event_status"), kText},
                      {Property<&Self::m_title>("title"), kText},
                      {Property<&Self::m_processor>("processor"), kText},
                      {Property<&Self::m_physicalMemoryBytes>("physical_memory_bytes"), kNumber},
                      {Property<&Self::m_systemType>("system_type"), kText},
                      {Property<&Self::m_transactionId>("transaction_id"), kText},
                      {Property<&Self::m_durationMillis>("duration_millis"), kNumber},
                      {Property<&Self::m_error>("error"), kText},
                      {Property<&Self::m_revisionNumber>("revision_number"), kText},
                  });
}

const PropertyTable InstallData::s_apiPropertyDescs = InstallData::Tables(false);
const PropertyTable UninstallData::s_apiPropertyDescs = UninstallData::Tables(false);
const PropertyTable InstallData::s_quorvPropertyDescs = InstallData::Tables(true);
const PropertyTable UninstallData::s_quorvPropertyDescs = UninstallData::Tables(true);

}  // namespace telemetry
