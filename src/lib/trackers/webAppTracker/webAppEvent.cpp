#include "trackers/webAppTracker/webAppEvent.h"

namespace telemetry {

namespace {

// Analytics type codes of the rows.
constexpr uint32_t kText = 10;
constexpr uint32_t kUnsigned = 11;
constexpr uint32_t kDouble = 14;

// The first five rows of both records.
template <typename Data>
PropertyList CommonRows() {
  return {
      Property<&Data::m_browserName>("browser_name").Quorv(kText, true),
      Property<&Data::m_browserVersion>("browser_version").Quorv(kText, true),
      Property<&Data::m_targetUrlHost>("target_url_host").Quorv(kText, true),
      Property<&Data::m_targetUrlRelative>("target_url_relative").Quorv(kText),
      Property<&Data::m_extensionVersion>("extension_version").Quorv(kText),
  };
}

PropertyTable SpeedTables() {
  using D = WebAppMetricsSpeedData;
  PropertyList rows = CommonRows<D>();
  const PropertyList tail = {
      Property<&D::m_totalLoadDuration>("total_load_duration").Quorv(kDouble),
      Property<&D::m_redirectDuration>("redirect_duration").Quorv(kDouble),
      Property<&D::m_dnsDuration>("dns_duration").Quorv(kDouble),
      Property<&D::m_connectDuration>("connect_duration").Quorv(kDouble),
      Property<&D::m_tlsDuration>("tls_duration").Quorv(kDouble),
      Property<&D::m_requestDuration>("request_duration").Quorv(kDouble),
      Property<&D::m_responseDuration>("response_duration").Quorv(kDouble),
      Property<&D::m_domProcessingDuration>("dom_processing_duration").Quorv(kDouble),
      Property<&D::m_domContentLoadDuration>("dom_content_load_duration").Quorv(kDouble),
      Property<&D::m_loadDuration>("load_duration").Quorv(kDouble),
      Property<&D::m_unloadDuration>("unload_duration").Quorv(kDouble),
      Property<&D::m_protocol>("protocol").Quorv(kText),
      Property<&D::m_transferBytes>("transfer_bytes").Quorv(kUnsigned),
  };
  rows.insert(rows.end(), tail.begin(), tail.end());
  return PropertyTable{std::move(rows)};
}

PropertyTable ErrorTables() {
  using D = WebAppMetricsErrorData;
  PropertyList rows = CommonRows<D>();
  rows.push_back(Property<&D::m_error>("error").Quorv(kText));
  return PropertyTable{std::move(rows)};
}

}  // namespace

const PropertyTable WebAppMetricsSpeedData::s_apiPropertyDescs = PropertyTable{PropertyList{}};
const PropertyTable WebAppMetricsSpeedData::s_quorvPropertyDescs = SpeedTables();
const PropertyTable WebAppMetricsErrorData::s_apiPropertyDescs = PropertyTable{PropertyList{}};
const PropertyTable WebAppMetricsErrorData::s_quorvPropertyDescs = ErrorTables();

}  // namespace telemetry
