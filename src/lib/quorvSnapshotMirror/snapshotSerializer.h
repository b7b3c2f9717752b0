// Checksums of snapshot events and the mirror file format of entity indexes.
//
// `SnapshotSerializer::SerializeEvent` folds the property hashes of an event's table into one
// checksum: the first property's hash is the seed, each further one is mixed in with
// `CombineHash`; an empty table (or an event without data) gives 0. Property hashes are the
// same for the same content in every run, so checksums may be stored.
//
// `EntityIndexSerializer` writes one index as a mirror file (JSON, UTF-8) and reads one back:
//  - top level: "entries", "entry_name", "key_type", "synced" (null when never synced),
//    "tracker_name", "updated" (time of writing), "version" 1; members of every object in
//    byte order of their names, four blanks of indentation, one newline at the end;
//  - an entry: "checksum", "deleted" (null while active), "key", "raised", "updated";
//  - times are whole seconds since the Unix epoch (microseconds truncated toward zero);
//  - a key is a binary value without subtype ({"bytes": [...], "subtype": null}, the bytes
//    on one line): the 16 bytes of an identifier in memory order, the bytes of a text, the
//    used bytes of a physical address.
// Reading checks every member and gives nothing for a file that fails any check; a text key
// must not be empty, so writing leaves out entities whose text key is empty (they are simply
// delivered again after a restart).
//
// Everything here is stateless and may be called from any thread; nothing logs or throws.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "base/platformString.h"
#include "quorvSnapshotMirror/entityIndex.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

class SnapshotSerializer {
 public:
  // The checksum of the event's properties in its version and table; always a value (0 for an
  // empty table, an event without data or a table that cannot be read).
  static std::optional<uint64_t> SerializeEvent(const TrackerEvent& event);
};

class EntityIndexSerializer {
 public:
  static constexpr int64_t kVersion = 1;

  // Writes the whole document to `output` and flushes it: Success, or Unexpected when a name
  // does not convert to UTF-8 (nothing is written then) or the stream fails.
  static TlmStatus ToJson(const EntityIndexMap& index, quelt::PlatformString trackerName,
                          quelt::PlatformString eventName, std::ostream& output);

  // A new index with the given periods and clock from an acceptable file, with the names read
  // from it; nothing otherwise (the names are then left unchanged).
  static std::unique_ptr<EntityIndexMap> FromJson(std::istream& input, uint32_t purgePeriodMin,
                                                  uint32_t syncPeriodMin,
                                                  quelt::PlatformString& trackerName,
                                                  quelt::PlatformString& eventName,
                                                  EntityClock clock = {});

  // The bytes of a key object; empty when it is not an acceptable key object.
  static std::vector<uint8_t> FromBson(const nlohmann::json& value);
};

}  // namespace telemetry
