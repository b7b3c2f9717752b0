// Subscription filters: the filter text a client process sends with a subscription, set up over
// an event's client API properties and then matched against events. Input: the filter text,
// then, each after a zero byte, the event's "name", its "path" and its "tags" (the rest, one per
// part); without them the event's texts are empty.
#include "tracker/eventFilter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzzEvents.h"
#include "fuzzSupport.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

// The filter's own set-up step over a property table, as `Initialize` calls it once it has
// found the tracker's table.
struct EventFilterTestAccess {
  static TlmStatus Init(EventFilter& filter, const PropertyList& properties,
                        const std::string& text) {
    return filter.InitializeForProperties(properties, quelt::PlatformString(text));
  }
};

}  // namespace telemetry

using namespace telemetry;
using tlm::fuzz::FuzzData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\0');
  auto event = std::make_shared<FuzzData>();
  if (parts.size() > 1) {
    event->m_name = quelt::PlatformString(parts[1]);
  }
  if (parts.size() > 2) {
    event->m_path = quelt::PlatformString(parts[2]);
  }
  for (size_t i = 3; i < parts.size(); ++i) {
    event->m_tags.emplace_back(parts[i]);
  }

  for (uint32_t version : {1u, 2u}) {
    EventFilter filter(nullptr);
    if (EventFilterTestAccess::Init(filter, FuzzData::s_apiPropertyDescs[version - 1],
                                    std::string(parts[0])) != TlmStatus::Success) {
      continue;
    }
    FUZZ_CHECK(!filter.GetTokens().empty() && filter.GetTokens().back() == "#");
    // The event at both versions: one of them may lack a property the filter names.
    for (uint32_t eventVersion : {1u, 2u}) {
      bool matched = false;
      (void)filter.Match(std::make_shared<TrackerEvent>(TlmEventType::Delta, eventVersion,
                                                        PropertiesDescType::Api, event),
                         matched);
    }
  }
  return 0;
}
