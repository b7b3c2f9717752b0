// The loopback record: one data event as the JSON text that the analytics agent reads.
//
// The record is one JSON object whose member values are all strings:
//  - "event_type": the descriptor's category (always);
//  - "enrolled_user_email": the enrolled user's address, the empty text when none is known
//    (only for events whose descriptor has the e-mail flag);
//  - "event_name": the event name (only for plain events);
//  - "trigger_time": the event time in whole milliseconds since the Unix epoch (always);
//  - one member per property of the event's analytics table that has a value, applies to the
//    event and has a non-empty text (lists joined with ",", times in milliseconds);
//  - "entity_operation": "delete" for an entity that went inactive, else "post" (only for
//    snapshot entities).
// The text is compact, members in byte order of their names, non-ASCII characters unescaped.
// A property named like an earlier member replaces it; "entity_operation" is set last.
//
// Contract:
//  - `SerializeEvent` is a pure function of the event and the e-mail address: no state, no
//    lock but the system information's, any thread. It takes data events only: a control event
//    throws std::logic_error ("GetEventDesc called for non data event").
//  - Errors are values: 16 "InvalidParam" without a decorator; 1 "Unexpected" when a text of
//    the record cannot be converted to UTF-8 or written as JSON, or a property's declared types
//    disagree. An address that cannot be converted only drops "enrolled_user_email".
//  - The device decoration is not part of the record: the agent's record has exactly the
//    members above, so the decoration is not read for it and cannot make a record fail.
//  - Log lines go to the loopback forwarder's logger ("telemetry::LoopbackForwarder"), which
//    the forwarder shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "log/logger.h"
#include "quorvDecorator/quorvDecorator.h"
#include "systemInfo/systemInfo.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

class LoopbackSerializer {
 public:
  static quelt::expected<std::string, TlmStatus> SerializeEvent(
      const std::shared_ptr<TrackerEvent>& event, const std::shared_ptr<QuorvDecorator>& decorator,
      const std::shared_ptr<SystemInfo>& systemInfo);

  // A time as the record writes it: whole milliseconds since the Unix epoch, truncated toward
  // zero.
  static std::string TimeText(TlmTimePoint time);

  // The record with the e-mail address masked, for log lines; a text that is no record comes
  // back as "<unreadable record>".
  static std::string MaskRecordForLog(std::string_view record);

  // The logger "telemetry::LoopbackForwarder".
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();
};

}  // namespace telemetry
