/*
 * Computes the checksum of an event and turns entity indexes into JSON text and back. ToJson
 * writes a header and one object for each entity, with times in whole seconds and keys as raw
 * bytes. FromJson checks each part before using it and gives null at the first one it cannot
 * accept, so a file is loaded whole or not at all. Keys leave through KeyBytes and return through
 * FromBson and KeyFromBytes, which have to agree on the byte layout.
 */
#include "quorvSnapshotMirror/snapshotSerializer.h"

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace telemetry {

namespace {

using nlohmann::json;

// Stored seconds are turned into microseconds; larger magnitudes would overflow.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000;

// The cast cuts toward zero, so 1.9 s becomes 1 and the fraction is lost in the file.
int64_t ToSeconds(TlmTimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

json TimeOrNull(const std::optional<TlmTimePoint>& time) {
  return time ? json(ToSeconds(*time)) : json(nullptr);
}

// An integer of either sign that can be a stored time.
std::optional<int64_t> ReadSeconds(const json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  // The parser keeps non-negative integers as unsigned. The limit is tested before the cast, since
  // a value above the signed range would turn negative. With the limit at 9223372036854, that
  // number passes and 9223372036855 does not.
  if (value.is_number_unsigned()) {
    uint64_t seconds = value.get<uint64_t>();
    if (seconds > static_cast<uint64_t>(kMaxSeconds)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
  }
  int64_t seconds = value.get<int64_t>();
  // Only negative numbers from a parsed file get here, and they have the same limit on their side.
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// Null, or a stored time; gives false for anything else.
bool ReadOptionalSeconds(const json& value, std::optional<int64_t>& seconds) {
  if (value.is_null()) {
    // True with no value means the time was null; false means it could not be read. Callers need
    // both to tell the two apart.
    seconds.reset();
    return true;
  }
  seconds = ReadSeconds(value);
  return seconds.has_value();
}

// A key that holds none of the three kinds gives no bytes, and ToJson then leaves the entity out.
std::vector<uint8_t> KeyBytes(const EventKey& key) {
  if (const auto* id = std::get_if<_TlmUuid>(&key)) {
    std::vector<uint8_t> bytes(sizeof(_TlmUuid));
    // Copied as it lies in memory, so the order of the bytes is that of the host; KeyFromBytes
    // copies it back the same way.
    std::memcpy(bytes.data(), id, sizeof(_TlmUuid));
    return bytes;
  }
  if (const auto* text = std::get_if<quelt::PlatformString>(&key)) {
    return std::vector<uint8_t>(text->begin(), text->end());
  }
  if (const auto* address = std::get_if<_NetPhysicalAddress>(&key)) {
    return std::vector<uint8_t>(address->begin(), address->end());
  }
  return {};
}

// The key of `type` made from stored bytes; nothing when the length does not fit the type.
std::optional<EventKey> KeyFromBytes(EventKeyType type, const std::vector<uint8_t>& bytes) {
  // An empty key is refused for every type, which also catches the empty result FromBson gives for
  // bad input.
  if (bytes.empty()) {
    return std::nullopt;
  }
  switch (type) {
    case EventKeyType::Uuid: {
      if (bytes.size() != sizeof(_TlmUuid)) {
        return std::nullopt;
      }
      _TlmUuid id;
      std::memcpy(&id, bytes.data(), sizeof(_TlmUuid));
      return EventKey(id);
    }
    case EventKeyType::Text:
      return EventKey(quelt::PlatformString(bytes.begin(), bytes.end()));
    case EventKeyType::PhysicalAddress: {
      // Must come before the copy below, which would otherwise write past the end of the fixed
      // address array.
      if (bytes.size() > _NetPhysicalAddress::kMaxLength) {
        return std::nullopt;
      }
      _NetPhysicalAddress address;
      address.m_length = bytes.size();
      std::memcpy(address.m_address.data(), bytes.data(), bytes.size());
      return EventKey(address);
    }
    case EventKeyType::None:
      break;
  }
  return std::nullopt;
}

std::optional<quelt::PlatformString> ReadName(const json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  auto name = quelt::PlatformString::FromUtf8(value.get_ref<const std::string&>(),
                                              quelt::ConvertStringMode::Replace);
  // A name that is empty or cannot be converted makes FromJson refuse the file, as an index is
  // found by its names.
  if (!name || name->empty()) {
    return std::nullopt;
  }
  return std::move(*name);
}

// One element of "entries"; nothing when it is not acceptable.
std::optional<EntityIndexEntry> ReadEntry(const json& element, EventKeyType keyType) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  // Looking up a missing member of a const object is undefined in this library, so all of them are
  // checked before the first is read.
  for (const char* member : {"updated", "raised", "deleted", "checksum", "key"}) {
    if (!element.contains(member)) {
      return std::nullopt;
    }
  }
  std::optional<int64_t> updated = ReadSeconds(element["updated"]);
  std::optional<int64_t> raised = ReadSeconds(element["raised"]);
  std::optional<int64_t> deleted;
  if (!updated || !raised || !ReadOptionalSeconds(element["deleted"], deleted)) {
    return std::nullopt;
  }
  const json& checksum = element["checksum"];
  // Checksums use the full unsigned 64-bit range, so a negative number or a fraction cannot be
  // one.
  if (!checksum.is_number_unsigned()) {
    return std::nullopt;
  }
  std::optional<EventKey> key =
      KeyFromBytes(keyType, EntityIndexSerializer::FromBson(element["key"]));
  if (!key) {
    return std::nullopt;
  }
  return EntityIndexEntry(std::move(*key), checksum.get<uint64_t>(), *updated, *raised, deleted);
}

}  // namespace

// Folds the property hashes in table order: for h1, h2 and h3 the result is
// CombineHash(CombineHash(h1, h2), h3). An event without data or without properties gives 0.
std::optional<uint64_t> SnapshotSerializer::SerializeEvent(const TrackerEvent& event) {
  const auto& data = event.GetData();
  if (!data) {
    return 0;
  }
  try {
    const PropertyList& properties =
        data->GetPropertiesDesc(event.GetVersion(), event.GetPropertiesDescType());
    uint64_t seed = 0;
    bool first = true;
    for (const EventProperty& property : properties) {
      // A property without a hash function still takes part, as 0.
      uint64_t hash = property.m_hash ? property.m_hash(*data) : 0;
      // The first hash is taken as it is, so a single property gives its own hash unchanged.
      seed = first ? hash : CombineHash(seed, hash);
      first = false;
    }
    return seed;
  } catch (...) {
    // A version outside the table: nothing to fold. The record writer reports the event.
    return 0;
  }
}

TlmStatus EntityIndexSerializer::ToJson(const EntityIndexMap& index,
                                        quelt::PlatformString trackerName,
                                        quelt::PlatformString eventName, std::ostream& output) {
  json document = json::object();
  document["version"] = kVersion;
  document["key_type"] = static_cast<uint32_t>(index.m_keyType);
  // Taken from the clock of the index, so a test clock shows up in the file too.
  document["updated"] = ToSeconds(index.Now());
  document["synced"] = TimeOrNull(index.m_synced);

  // An Exact conversion fails on a name it cannot keep unchanged, so the file is given up and no
  // wrong name is stored.
  auto tracker = quelt::ConvertMultibyteToUtf8(trackerName, quelt::ConvertStringMode::Exact);
  if (!tracker) {
    return TlmStatus::Unexpected;
  }
  auto event = quelt::ConvertMultibyteToUtf8(eventName, quelt::ConvertStringMode::Exact);
  if (!event) {
    return TlmStatus::Unexpected;
  }
  document["tracker_name"] = std::move(*tracker);
  document["entry_name"] = std::move(*event);

  json entries = json::array();
  // Works on a copy of the entries, not on the live index.
  for (const EntityIndexEntry& entry : index.CopyIndex()) {
    std::vector<uint8_t> bytes = KeyBytes(entry.m_key);
    // A key without bytes would make the whole file unreadable.
    if (bytes.empty()) {
      continue;
    }
    json object = json::object();
    object["updated"] = ToSeconds(entry.m_updated);
    object["raised"] = ToSeconds(entry.m_raised);
    object["deleted"] = TimeOrNull(entry.m_deleted);
    object["checksum"] = entry.m_checksum;
    // In JSON text the library writes a binary value as an object with "bytes" and "subtype";
    // FromBson reads that form back.
    object["key"] = json::binary(std::move(bytes));
    entries.push_back(std::move(object));
  }
  document["entries"] = std::move(entries);

  // The whole text is built in memory first, so an error up to this point leaves the output
  // untouched.
  std::string text;
  try {
    // Names that are not valid UTF-8 (a non-UTF-8 locale copies bytes unchanged) fail here.
    text = document.dump(4, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return TlmStatus::Unexpected;
  }
  text.push_back('\n');
  output.write(text.data(), static_cast<std::streamsize>(text.size()));
  output.flush();
  // The flush above brings out write errors that buffering would hide, so the stream state can be
  // trusted as the result. On failure, part of the text may already be written.
  return output ? TlmStatus::Success : TlmStatus::Unexpected;
}

// On null the two name parameters are left as they were; they are set only after the last entry
// has been accepted.
std::unique_ptr<EntityIndexMap> EntityIndexSerializer::FromJson(
    std::istream& input, uint32_t purgePeriodMin, uint32_t syncPeriodMin,
    quelt::PlatformString& trackerName, quelt::PlatformString& eventName, EntityClock clock) {
  // With exceptions turned off, bad JSON gives a discarded value, which the next test catches.
  json document = json::parse(input, nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) {
    return nullptr;
  }
  // Reading a missing member of a non-const object would add it as null. Without this check a file
  // lacking "synced" would pass as one that was never synced.
  for (const char* member :
       {"key_type", "version", "updated", "synced", "tracker_name", "entry_name", "entries"}) {
    if (!document.contains(member)) {
      return nullptr;
    }
  }
  const json& version = document["version"];
  if (!version.is_number_unsigned() || version.get<uint64_t>() != kVersion) {
    return nullptr;
  }
  const json& keyTypeValue = document["key_type"];
  // Tested as a number first, because the cast to the enum would take any value.
  if (!keyTypeValue.is_number_unsigned() || keyTypeValue.get<uint64_t>() < 1 ||
      keyTypeValue.get<uint64_t>() > 3) {
    return nullptr;
  }
  auto keyType = static_cast<EventKeyType>(keyTypeValue.get<uint64_t>());
  if (!document["updated"].is_number_unsigned()) {
    return nullptr;
  }
  std::optional<int64_t> syncedSeconds;
  if (!ReadOptionalSeconds(document["synced"], syncedSeconds)) {
    return nullptr;
  }
  std::optional<quelt::PlatformString> tracker = ReadName(document["tracker_name"]);
  if (!tracker) {
    return nullptr;
  }
  std::optional<quelt::PlatformString> event = ReadName(document["entry_name"]);
  if (!event) {
    return nullptr;
  }
  const json& entries = document["entries"];
  if (!entries.is_array()) {
    return nullptr;
  }

  std::optional<TlmTimePoint> synced;
  if (syncedSeconds) {
    synced = TlmTimePoint(std::chrono::seconds(*syncedSeconds));
  }
  std::unique_ptr<EntityIndexMap> index =
      EntityIndexMap::Create(keyType, synced, purgePeriodMin, syncPeriodMin, std::move(clock));
  for (const json& element : entries) {
    // One bad entry refuses the whole file, so a damaged index is not taken for a complete one.
    std::optional<EntityIndexEntry> entry = ReadEntry(element, keyType);
    if (!entry) {
      return nullptr;
    }
    index->Insert(std::move(*entry));
  }
  trackerName = std::move(*tracker);
  eventName = std::move(*event);
  return index;
}

// Accepts a real binary value as well as the object that such a value becomes in JSON text. An
// empty result means the value is not usable.
std::vector<uint8_t> EntityIndexSerializer::FromBson(const json& value) {
  if (value.is_binary()) {
    const auto& binary = value.get_binary();
    // ToJson writes no subtype, so a value that has one is refused here, and likewise in the
    // object form below.
    if (binary.has_subtype()) {
      return {};
    }
    return std::vector<uint8_t>(binary.begin(), binary.end());
  }
  if (!value.is_object()) {
    return {};
  }
  auto subtype = value.find("subtype");
  auto bytesValue = value.find("bytes");
  if (subtype == value.end() || !subtype->is_null() || bytesValue == value.end() ||
      !bytesValue->is_array()) {
    return {};
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(bytesValue->size());
  for (const json& element : *bytesValue) {
    // Values up to 255 fit in a byte. On 256, a negative number or a string the whole key is
    // dropped, since a cut-off or wrapped byte would give the key of another entity.
    if (!element.is_number_unsigned() || element.get<uint64_t>() > 255) {
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
  }
  return bytes;
}

}  // namespace telemetry
