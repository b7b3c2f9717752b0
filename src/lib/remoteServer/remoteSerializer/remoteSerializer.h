// The JSON text of a raised event's client properties: the `eventData` of an event envelope,
// and what a host of the client library reads as the event's properties.
//
// Contract:
//  1. A data event (Delta, StateSync) becomes one compact JSON object with one member per
//     property of the table that the event selects (its version and table type), named by
//     the property and ordered by name in ascending byte order; a name that occurs twice is
//     written once, with the later property's value. The subscription markers (101..104) give
//     empty text; any other event type is status Unexpected.
//  2. A property without value (an unset optional) is null. Booleans are true or false;
//     integers of every width are plain JSON numbers (64-bit ones too); floating point numbers
//     are written as the shortest text that reads back, with ".0" after an integral value and
//     null for NaN and the infinities. Vectors of these are arrays of them. Every other value
//     (text, time points, durations, identifiers, enumerations, addresses) is the JSON string of
//     the property's text form; a vector of them is an array of strings.
//  3. Strings are UTF-8 with only the escapes JSON requires; a text that is not valid UTF-8, a
//     declared value type that does not match the type the descriptor's flags select, or a
//     missing data object where a value is needed makes the whole serialisation fail with
//     Unexpected. Nothing is thrown.
//  4. With the remote forwarder's logger at trace level the document is also logged, indented.
//  5. Stateless: any thread; the event's data object is read, never changed.
#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

class RemoteSerializer {
 public:
  static quelt::expected<std::string, TlmStatus> SerializeEvent(
      const std::shared_ptr<TrackerEvent>& event);
  // The same text appended to `out`, which a caller may reuse from event to event; on failure
  // `out` may hold part of it.
  static TlmStatus SerializeEventTo(const std::shared_ptr<TrackerEvent>& event, std::string& out);
};

}  // namespace telemetry
