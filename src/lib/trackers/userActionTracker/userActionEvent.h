// The records of the user-action tracker: "Logon", "Logout", "Lock" and "Unlock" of the
// category "user_actions", and the three group-policy records of the same catalogue, which
// this program declares (so that subscriptions to them validate) but never raises.
//
// Contract:
//  - A record is filled before it is raised and never changed afterwards; forwarders read it
//    from any thread.
//  - Every record has one version of its client API table and one of its analytics table. The
//    four raised records list the same properties in both; the analytics rows carry the type
//    code 10 and mark "event_status" as the identity. The group-policy records have an empty
//    client API table.
//  - Absent optionals give the empty text, an empty text list and the hash 0.
//  - "logon_type" is its name in the client API table and its number in the analytics table
//    (the formatter below).
//  - The tables are built during static initialisation and are read-only.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/eventTypes.h"

namespace telemetry {

// How a user logged on. The records carry it for their format; nothing here sets it.
enum class UseActionLogonType : int32_t {
  System = 0,
  Interactive = 2,
  Network = 3,
  Batch = 4,
  Service = 5,
  Unlock = 7,
  NetworkClearText = 8,
  NewCredentials = 9,
  RemoteInteractive = 10,
  CachedInteractive = 11,
  CachedRemoteInteractive = 12,
  CachedUnlock = 13,
};

// The name of a logon type; a value outside the table is named as System is.
std::string_view ToString(UseActionLogonType value) noexcept;

// The fields every user action has. Its event status is the base's (EventData).
class UserActionData : public EventData {
 public:
  using EventData::EventData;

  // The row of "event_status", which the base keeps.
  static PropertyRow EventStatusRow() { return Property<&UserActionData::m_eventStatus>("event_status"); }

  std::optional<quelt::PlatformString> m_domain;
  std::optional<quelt::PlatformString> m_user;
  std::optional<EventResult> m_result;
};

class LogonData : public EventDataImpl<LogonData, UserActionData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<UseActionLogonType> m_logonType;
};

class LogoutData : public EventDataImpl<LogoutData, UserActionData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<uint32_t> m_session;
};

class LockData : public EventDataImpl<LockData, UserActionData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<uint32_t> m_session;
  std::optional<UseActionLogonType> m_logonType;
};

class UnlockData : public EventDataImpl<UnlockData, UserActionData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<uint32_t> m_session;
  std::optional<UseActionLogonType> m_logonType;
};

// The group-policy records: only their tables are used (the members give the rows their
// types); no object of them is ever made.
class GPOSummaryEventData : public EventDataImpl<GPOSummaryEventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<quelt::PlatformString> m_domain;
  std::optional<quelt::PlatformString> m_user;
  TlmTimePoint m_startTime{};
  TlmTimePoint m_endTime{};
  uint64_t m_durationMillis = 0;
  uint64_t m_preprocessingDurationMillis = 0;
  bool m_isAsyncProcessing = false;
};

class CSEDetailsEventData : public EventDataImpl<CSEDetailsEventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<quelt::PlatformString> m_domain;
  std::optional<quelt::PlatformString> m_user;
  quelt::PlatformString m_name;
  TlmTimePoint m_startTime{};
  TlmTimePoint m_endTime{};
  uint64_t m_durationMillis = 0;
  std::vector<quelt::PlatformString> m_gpoNames;
  EventResult m_result = EventResult::Unknown;
  bool m_isAsyncProcessing = false;
};

class GPODetailsEventData : public EventDataImpl<GPODetailsEventData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<quelt::PlatformString> m_domain;
  std::optional<quelt::PlatformString> m_user;
  quelt::PlatformString m_name;
  uint64_t m_durationMillis = 0;
  std::vector<quelt::PlatformString> m_cseNames;
};

}  // namespace telemetry

// "{}" or "{:a}" writes the name, "{:n}" the number. Only the first character after the colon
// is read; any other is the format error "invalid format".
template <>
struct fmt::formatter<telemetry::UseActionLogonType> {
  bool m_number = false;

  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') {
      if (*it == 'n') {
        m_number = true;
      } else if (*it != 'a') {
        throw fmt::format_error("invalid format");
      }
      while (it != ctx.end() && *it != '}') {
        ++it;
      }
    }
    return it;
  }

  template <typename FormatContext>
  auto format(telemetry::UseActionLogonType value, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    if (m_number) {
      const std::string_view name = telemetry::ToString(value);
      // Values outside the table are written as System is.
      const int32_t number = name == "System" ? 0 : static_cast<int32_t>(value);
      return fmt::format_to(ctx.out(), "{}", number);
    }
    return fmt::format_to(ctx.out(), "{}", telemetry::ToString(value));
  }
};
