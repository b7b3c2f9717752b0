// How the device-performance providers read the registry: searches whose handles are released
// at once (the providers read properties only), and the property values they take.
//
// Contract:
//  1. searchProperties gives what IIORegistrySearching::search gives, with every entry's handle
//     already released: the dictionaries stay valid, their "Entry Object" number is stale.
//  2. The readers give none for a missing key or a value of another type.
//  3. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ioRegistry.h"

namespace Pelmora::registry {

std::optional<std::vector<PropertyDictionary>> searchProperties(IIORegistrySearching& registry,
                                                                const std::string& className);

std::optional<std::string> text(CFDictionaryRef properties, std::string_view key);
std::optional<int64_t> integer(CFDictionaryRef properties, std::string_view key);
std::optional<bool> boolean(CFDictionaryRef properties, std::string_view key);
CFDictionaryRef dictionary(CFDictionaryRef properties, std::string_view key);
// A data value: its bytes.
std::optional<std::string> data(CFDictionaryRef properties, std::string_view key);

}  // namespace Pelmora::registry
