// Matching: the searches of the registry by provider class, over what is registered and what
// /sys describes at the moment of the search.
#include "registryState.h"



namespace platform::iokit {

std::string ProviderClass(CFDictionaryRef matching) {
  const void* value = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return {};
  }
  const char* text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  return text != nullptr ? std::string(text) : std::string();
}

// What a query of `className` needs of /sys: the kinds that stay registered are brought up to
// date, the others described into `described`. False while matching fails.
bool ReadSysForQuery(Registry& r, const std::string& className,
                     std::vector<SysEntry>& described) {
  {
    std::lock_guard lock(r.mutex);
    if (r.matchingFails) {
      return false;
    }
  }
  SyncSysKinds(r, SysKindsForClass(className));
  if (className == "AppleSMC") {
    RefreshMachineSMC(r);
  }
  std::string sysRoot;
  std::string pciIds;
  {
    std::lock_guard lock(r.mutex);
    sysRoot = r.sysRoot;
    pciIds = r.pciIds;
  }
  // Read /sys without the lock; it may take a while.
  if (!sysRoot.empty()) {
    described = DescribeForClass(sysRoot, className, pciIds);
  }
  return true;
}

// Puts every registered entry of the class, then those of `described` (which it releases), into
// the iterator's items, in that order.
void FillWithMatchesLocked(Registry& r, io_object_t iterator, const std::string& className,
                           std::vector<SysEntry>& described) {
  std::vector<io_object_t> candidates;
  for (auto& [id, object] : r.objects) {
    if (object.registered) {
      candidates.push_back(id);
    }
  }
  const auto fromSys = AddSysEntries(r, described);
  candidates.insert(candidates.end(), fromSys.begin(), fromSys.end());
  ReleaseSysDescriptions(described);
  for (io_object_t id : candidates) {
    Object& object = r.objects[id];
    if (HasClass(object, className)) {
      ++object.internal;
      r.objects[iterator].items.push_back(id);
    }
  }
  for (io_object_t id : fromSys) {
    Collect(r, id);
  }
}

namespace control {

void SetMatchingFails(bool fails) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.matchingFails = fails;
}

}  // namespace control

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  CFStringRef className = CFStringCreateWithCString(kCFAllocatorDefault, name,
                                                    kCFStringEncodingUTF8);
  if (className == nullptr) {
    return nullptr;
  }
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className);
  CFRelease(className);
  return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  if (existing != nullptr) {
    *existing = IO_OBJECT_NULL;
  }
  if (matching == nullptr || existing == nullptr) {
    if (matching != nullptr) {
      CFRelease(matching);
    }
    return kIOReturnBadArgument;
  }
  const std::string className = platform::iokit::ProviderClass(matching);
  CFRelease(matching);

  Registry& r = TheRegistry();
  std::vector<platform::iokit::SysEntry> described;
  if (!platform::iokit::ReadSysForQuery(r, className, described)) {
    return kIOReturnError;
  }
  std::lock_guard lock(r.mutex);
  const io_object_t iterator = platform::iokit::NewId(r);
  Object& it = r.objects[iterator];
  it.isIterator = true;
  it.external = 1;
  platform::iokit::FillWithMatchesLocked(r, iterator, className, described);
  *existing = iterator;
  return kIOReturnSuccess;
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(mainPort, matching, &iterator) != kIOReturnSuccess) {
    return IO_OBJECT_NULL;
  }
  const io_object_t first = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  return first;
}
