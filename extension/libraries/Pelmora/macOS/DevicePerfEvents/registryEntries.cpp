#include "DevicePerfEvents/registryEntries.h"

#include "Common/cfUtils.h"

namespace Pelmora::registry {

std::optional<std::vector<PropertyDictionary>> searchProperties(IIORegistrySearching& registry,
                                                                const std::string& className) {
  std::optional<std::vector<PropertyDictionary>> entries = registry.search(className);
  if (entries) {
    for (const PropertyDictionary& entry : *entries) {
      if (const std::optional<int64_t> handle =
              integer(entry.get(), IORegistry::text(IORegistry::entry::entryObject))) {
        IOObjectRelease(static_cast<io_object_t>(*handle));
      }
    }
  }
  return entries;
}

std::optional<std::string> text(CFDictionaryRef properties, std::string_view key) {
  return stringFrom(dictionaryValue(properties, key));
}

std::optional<int64_t> integer(CFDictionaryRef properties, std::string_view key) {
  return integerFrom(dictionaryValue(properties, key));
}

std::optional<bool> boolean(CFDictionaryRef properties, std::string_view key) {
  return booleanFrom(dictionaryValue(properties, key));
}

CFDictionaryRef dictionary(CFDictionaryRef properties, std::string_view key) {
  return dictionaryFrom(dictionaryValue(properties, key));
}

std::optional<std::string> data(CFDictionaryRef properties, std::string_view key) {
  const CFTypeRef value = dictionaryValue(properties, key);
  if (value == nullptr || CFGetTypeID(value) != CFDataGetTypeID()) {
    return std::nullopt;
  }
  auto bytes = static_cast<CFDataRef>(value);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                     static_cast<size_t>(CFDataGetLength(bytes)));
}

}  // namespace Pelmora::registry
