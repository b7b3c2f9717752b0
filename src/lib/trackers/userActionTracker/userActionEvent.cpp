#include "trackers/userActionTracker/userActionEvent.h"

namespace telemetry {

std::string_view ToString(UseActionLogonType value) noexcept {
  switch (value) {
    case UseActionLogonType::Interactive:
      return "Interactive";
    case UseActionLogonType::Network:
      return "Network";
    case UseActionLogonType::Batch:
      return "Batch";
    case UseActionLogonType::Service:
      return "Service";
    case UseActionLogonType::Unlock:
      return "Unlock";
    case UseActionLogonType::NetworkClearText:
      return "NetworkClearText";
    case UseActionLogonType::NewCredentials:
      return "NewCredentials";
    case UseActionLogonType::RemoteInteractive:
      return "RemoteInteractive";
    case UseActionLogonType::CachedInteractive:
      return "CachedInteractive";
    case UseActionLogonType::CachedRemoteInteractive:
      return "CachedRemoteInteractive";
    case UseActionLogonType::CachedUnlock:
      return "CachedUnlock";
    case UseActionLogonType::System:
    default:
      return "System";
  }
}

namespace {

// Analytics type codes of the rows.
constexpr uint32_t kText = 10;
constexpr uint32_t kUnsigned64 = 12;
constexpr uint32_t kBool = 15;
constexpr uint32_t kTime = 16;
constexpr uint32_t kTextList = 21;

// The rows common to both tables of a raised record; `quorv` adds the analytics marks.
template <typename Data>
PropertyList CommonRows(bool quorv) {
  PropertyRow status = UserActionData::EventStatusRow();
  PropertyRow user = Property<&Data::m_user>("user");
  PropertyRow domain = Property<&Data::m_domain>("domain");
  PropertyRow result = Property<&Data::m_result>("result");
  if (quorv) {
    status.Quorv(kText, true);
    user.Quorv(kText);
    domain.Quorv(kText);
    result.Quorv(kText);
  }
  return {status, user, domain, result};
}

template <auto Member>
EventProperty Row(std::string_view name, bool quorv) {
  PropertyRow row = Property<Member>(name);
  if (quorv) {
    row.Quorv(kText);
  }
  return row;
}

// "logon_type": the name for client processes, the number for the analytics agent.
template <auto Member>
EventProperty LogonTypeRow(bool quorv) {
  if (quorv) {
    return Property<Member, "{:n}">("logon_type").Quorv(kText);
  }
  return Property<Member>("logon_type");
}

PropertyTable LogonTables(bool quorv) {
  PropertyList rows = CommonRows<LogonData>(quorv);
  rows.push_back(LogonTypeRow<&LogonData::m_logonType>(quorv));
  return PropertyTable{std::move(rows)};
}

PropertyTable LogoutTables(bool quorv) {
  PropertyList rows = CommonRows<LogoutData>(quorv);
  rows.push_back(Row<&LogoutData::m_session>("session", quorv));
  return PropertyTable{std::move(rows)};
}

template <typename Data>
PropertyTable LockTables(bool quorv) {
  PropertyList rows = CommonRows<Data>(quorv);
  rows.push_back(Row<&Data::m_session>("session", quorv));
  rows.push_back(LogonTypeRow<&Data::m_logonType>(quorv));
  return PropertyTable{std::move(rows)};
}

// One version without a single property.
PropertyTable EmptyTable() {
  return PropertyTable{PropertyList{}};
}

}  // namespace

const PropertyTable LogonData::s_apiPropertyDescs = LogonTables(false);
const PropertyTable LogonData::s_quorvPropertyDescs = LogonTables(true);
const PropertyTable LogoutData::s_apiPropertyDescs = LogoutTables(false);
const PropertyTable LogoutData::s_quorvPropertyDescs = LogoutTables(true);
const PropertyTable LockData::s_apiPropertyDescs = LockTables<LockData>(false);
const PropertyTable LockData::s_quorvPropertyDescs = LockTables<LockData>(true);
const PropertyTable UnlockData::s_apiPropertyDescs = LockTables<UnlockData>(false);
const PropertyTable UnlockData::s_quorvPropertyDescs = LockTables<UnlockData>(true);

const PropertyTable GPOSummaryEventData::s_apiPropertyDescs = EmptyTable();
const PropertyTable GPOSummaryEventData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&GPOSummaryEventData::m_domain>("domain").Quorv(kText),
           Property<&GPOSummaryEventData::m_user>("user").Quorv(kText),
           Property<&GPOSummaryEventData::m_startTime>("start_time").Quorv(kTime),
           Property<&GPOSummaryEventData::m_endTime>("end_time").Quorv(kTime),
           Property<&GPOSummaryEventData::m_durationMillis>("duration_millis").Quorv(kUnsigned64),
           Property<&GPOSummaryEventData::m_preprocessingDurationMillis>(
               "preprocessing_duration_millis")
               .Quorv(kUnsigned64),
           Property<&GPOSummaryEventData::m_isAsyncProcessing>("is_async_processing").Quorv(kBool),
       });

const PropertyTable CSEDetailsEventData::s_apiPropertyDescs = EmptyTable();
const PropertyTable CSEDetailsEventData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&CSEDetailsEventData::m_domain>("domain").Quorv(kText),
           Property<&CSEDetailsEventData::m_user>("user").Quorv(kText),
           Property<&CSEDetailsEventData::m_name>("name").Quorv(kText),
           Property<&CSEDetailsEventData::m_startTime>("start_time").Quorv(kTime),
           Property<&CSEDetailsEventData::m_endTime>("end_time").Quorv(kTime),
           Property<&CSEDetailsEventData::m_durationMillis>("duration_millis").Quorv(kUnsigned64),
           Property<&CSEDetailsEventData::m_gpoNames>("gpo_names").Quorv(kTextList),
           Property<&CSEDetailsEventData::m_result>("result").Quorv(kText),
           Property<&CSEDetailsEventData::m_isAsyncProcessing>("is_async_processing").Quorv(kBool),
       });

const PropertyTable GPODetailsEventData::s_apiPropertyDescs = EmptyTable();
const PropertyTable GPODetailsEventData::s_quorvPropertyDescs = PropertyVersions(
    1, {
           Property<&GPODetailsEventData::m_domain>("domain").Quorv(kText),
           Property<&GPODetailsEventData::m_user>("user").Quorv(kText),
           Property<&GPODetailsEventData::m_name>("name").Quorv(kText),
           Property<&GPODetailsEventData::m_durationMillis>("duration_millis").Quorv(kUnsigned64),
           Property<&GPODetailsEventData::m_cseNames>("cse_names").Quorv(kTextList),
       });

}  // namespace telemetry
