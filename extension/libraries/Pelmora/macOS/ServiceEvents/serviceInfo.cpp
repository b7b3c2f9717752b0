#include "ServiceEvents/serviceInfo.h"

#include <CoreFoundation/CoreFoundation.h>

#include "Common/cString.h"
#include "Common/cfUtils.h"

namespace Pelmora {

namespace {

void SetText(CFMutableDictionaryRef dictionary, const char* key, const std::string& value) {
  CFRef<CFStringRef> k = makeCFString(key);
  CFRef<CFStringRef> v = makeCFString(value);
  if (!v) {
    v = makeCFString(validUtf8(value));
  }
  CFDictionarySetValue(dictionary, k.get(), v.get());
}

}  // namespace

std::string encodeServices(const std::vector<ServiceInfo>& services) {
  CFRef<CFMutableArrayRef> array(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  for (const ServiceInfo& info : services) {
    CFRef<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    SetText(entry.get(), "service", info.service);
    SetText(entry.get(), "program", info.program);
    SetText(entry.get(), "user", info.user);
    CFArrayAppendValue(array.get(), entry.get());
  }
  CFRef<CFDataRef> data(CFPropertyListCreateData(kCFAllocatorDefault, array.get(),
                                                 kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

quelt::expected<std::vector<ServiceInfo>, std::string> decodeServices(std::string_view bytes) {
  CFRef<CFErrorRef> error;
  CFRef<CFPropertyListRef> list =
      propertyListFrom(bytes, kCFPropertyListImmutable, nullptr, &error);
  if (!list) {
    return quelt::unexpected(error ? describe(error.get()) : std::string("not a property list"));
  }
  if (CFGetTypeID(list.get()) != CFArrayGetTypeID()) {
    return quelt::unexpected(std::string("the root is not an array"));
  }
  const auto array = static_cast<CFArrayRef>(list.get());
  std::vector<ServiceInfo> services;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(array, i);
    if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
      return quelt::unexpected("entry " + std::to_string(i) + " is not a dictionary");
    }
    const auto dictionary = static_cast<CFDictionaryRef>(entry);
    std::optional<std::string> service = stringFrom(dictionaryValue(dictionary, "service"));
    std::optional<std::string> program = stringFrom(dictionaryValue(dictionary, "program"));
    std::optional<std::string> user = stringFrom(dictionaryValue(dictionary, "user"));
    if (!service || !program || !user) {
      return quelt::unexpected("entry " + std::to_string(i) +
                               " lacks the texts \"service\", \"program\" and \"user\"");
    }
    services.push_back({std::move(*service), std::move(*program), std::move(*user)});
  }
  return services;
}

}  // namespace Pelmora
