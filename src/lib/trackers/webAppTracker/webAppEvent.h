// The records of the web-application tracker: "web_app_speed" (the timings of one page load)
// and "web_app_error" (one page error), as the browser extension measured them.
//
// Contract:
//  - A record is filled before it is raised and never changed afterwards; forwarders read it
//    from any thread.
//  - Each record has one version of each table. The client API table is empty: clients of the
//    client API receive the events without properties. The analytics table carries the fields,
//    with the browser's name, its version and the page's host as the identity.
//  - Durations are passed on as measured (no unit or range is checked); an absent one gives the
//    empty text, an empty text list and the hash 0.
//  - The tables are built during static initialisation and are read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"

namespace telemetry {

// What both records carry: the browser of the extension's stream, the page and the extension.
class WebAppMetricsCommonData : public EventData {
 public:
  using EventData::EventData;

  quelt::PlatformString m_browserName{"Unknown"};
  quelt::PlatformString m_browserVersion{"Unknown"};
  quelt::PlatformString m_targetUrlHost;
  std::optional<quelt::PlatformString> m_targetUrlRelative;
  std::optional<quelt::PlatformString> m_extensionVersion;
};

class WebAppMetricsSpeedData : public EventDataImpl<WebAppMetricsSpeedData, WebAppMetricsCommonData> {
 public:
  // The phases of a page load, in the order the extension reports them.
  static constexpr size_t kDurationCount = 11;

  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<double> m_totalLoadDuration;
  std::optional<double> m_redirectDuration;
  std::optional<double> m_dnsDuration;
  std::optional<double> m_connectDuration;
  std::optional<double> m_tlsDuration;
  std::optional<double> m_requestDuration;
  std::optional<double> m_responseDuration;
  std::optional<double> m_domProcessingDuration;
  std::optional<double> m_domContentLoadDuration;
  std::optional<double> m_loadDuration;
  std::optional<double> m_unloadDuration;
  std::optional<quelt::PlatformString> m_protocol;
  std::optional<uint64_t> m_transferBytes;

  // The duration fields in the extension's order.
  std::array<std::optional<double>*, kDurationCount> Durations() {
    return {&m_totalLoadDuration,     &m_redirectDuration,      &m_dnsDuration,
            &m_connectDuration,       &m_tlsDuration,           &m_requestDuration,
            &m_responseDuration,      &m_domProcessingDuration, &m_domContentLoadDuration,
            &m_loadDuration,          &m_unloadDuration};
  }
};

class WebAppMetricsErrorData : public EventDataImpl<WebAppMetricsErrorData, WebAppMetricsCommonData> {
 public:
  using EventDataImpl::EventDataImpl;

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  std::optional<quelt::PlatformString> m_error;
};

}  // namespace telemetry
