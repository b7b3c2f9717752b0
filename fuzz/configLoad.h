// The configuration loaders' targets: one load, its promises checked, and every loaded value
// read the ways the option storage and the daemon's users read values.
#pragma once

#include <string>
#include <unordered_map>

#include "config/fileLoad.h"
#include "config/key.h"
#include "config/value.h"
#include "fuzzSupport.h"

namespace tlm::fuzz {

// Each conversion of the value, and its display text.
inline void ReadEveryValue(const quelt::config::Value& value) {
  (void)value.ToBool();
  (void)value.ToInt32();
  (void)value.ToInt64();
  (void)value.ToUint32();
  (void)value.ToUint64();
  (void)value.ToFloat();
  (void)value.ToDouble();
  (void)value.ToKey();
  (void)value.ToString();
  (void)value.ToBinary();
  (void)value.ToArray();
  (void)value.AsText();
}

inline void ReadEveryValue(
    const std::unordered_map<quelt::config::Key, quelt::config::Value>& values) {
  for (const auto& [key, value] : values) {
    // Loaders give normalised keys (fileLoad.h): no empty segment, no separator at either end.
    quelt::config::Key normalised = key;
    normalised.Normalise();
    FUZZ_CHECK(normalised.GetText() == key.GetText());
    for (std::string_view segment : key) {
      FUZZ_CHECK(!segment.empty());
    }
    (void)key.LeafKey();
    ReadEveryValue(value);
  }
}

// Loads `data` with a loader (LoadTomlData, LoadJsonData, LoadPlistData) and reads what it gave.
inline void LoadAndRead(quelt::config::FileLoadOutcome (*load)(const std::string&),
                        const uint8_t* data, size_t size) {
  auto outcome = load(std::string(Text(data, size)));
  if (outcome) {
    ReadEveryValue(outcome->values);
  } else {
    // A rejected document gives exactly one message (fileLoad.h).
    FUZZ_CHECK(outcome.error().messages.size() == 1);
  }
}

}  // namespace tlm::fuzz
