// A tracker with one event for the targets that need the tracker framework: "FuzzTracker" with
// the event "Device" (a text, an optional text, a number and a list, over two versions; the
// second adds "event_status").
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/platformString.h"
#include "tracker/eventData.h"
#include "tracker/eventProperty.h"
#include "tracker/tracker.h"

namespace tlm::fuzz {

class FuzzData : public telemetry::EventDataImpl<FuzzData> {
 public:
  static const telemetry::PropertyTable s_apiPropertyDescs;
  static const telemetry::PropertyTable s_quorvPropertyDescs;

  quelt::PlatformString m_name;
  std::optional<quelt::PlatformString> m_path;
  uint32_t m_pid = 42;
  std::vector<quelt::PlatformString> m_tags;
};

inline const telemetry::PropertyTable FuzzData::s_apiPropertyDescs = telemetry::PropertyVersions(
    2, {
           telemetry::Property<&FuzzData::m_name>("name"),
           telemetry::Property<&FuzzData::m_path>("path"),
           telemetry::Property<&FuzzData::m_pid>("pid"),
           telemetry::Property<&FuzzData::m_tags>("tags"),
           telemetry::Property<&FuzzData::m_eventStatus>("event_status").Since(2),
       });
inline const telemetry::PropertyTable FuzzData::s_quorvPropertyDescs;

class FuzzTracker : public telemetry::Tracker {
 public:
  static inline const telemetry::EventDescriptorList s_eventsDesc = {
      telemetry::MakeEventDescriptor<FuzzData>("Device", telemetry::EventKind::Event, "devices"),
  };

  explicit FuzzTracker(quelt::PlatformString name) : Tracker(std::move(name), nullptr) {}

  const telemetry::EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

}  // namespace tlm::fuzz
