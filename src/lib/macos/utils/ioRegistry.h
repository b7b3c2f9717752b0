// Searches of the I/O registry.
//
// Contract:
//  1. IORegistry has no state; any thread may use one instance. Nothing is logged.
//  2. searchFor walks the services matching a class (subclasses included) in the registry's
//     order and hands out the first one whose properties the predicate accepts; searchForParent
//     walks the service-plane ancestors of an entry, nearest first. Entries whose properties
//     cannot be read are passed over. Both give null when nothing is accepted or the query
//     fails.
//  3. FetchFromIORegistryPath and SearchIORegistry hand each properties dictionary to a
//     converter and return what it makes; a default value (or an empty list) when the entry
//     cannot be found, its properties cannot be read or the matching fails.
//  4. The predicate and the converter run synchronously, on the calling thread, with objects
//     that are valid only during the call (retain what you keep).
//  5. Every registry object and dictionary a search creates is released before it returns,
//     except what an IORegistryItem holds, which it releases when it is destroyed.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/platformString.h"

namespace telemetry::macos {

// One registry entry handed out by a search: its handle and its properties, each retained for
// the item; single owner.
class IORegistryItem {
 public:
  // Retains both.
  IORegistryItem(io_registry_entry_t entry, CFDictionaryRef properties);
  ~IORegistryItem();
  IORegistryItem(const IORegistryItem&) = delete;
  IORegistryItem& operator=(const IORegistryItem&) = delete;

  io_registry_entry_t GetEntry() const { return m_entry; }
  CFDictionaryRef GetProperties() const { return m_properties; }

 private:
  io_registry_entry_t m_entry;
  CFDictionaryRef m_properties;
};

using IORegistryPredicate = std::function<bool(io_registry_entry_t, CFDictionaryRef)>;

class IIORegistry {
 public:
  virtual ~IIORegistry() = default;
  virtual std::unique_ptr<IORegistryItem> searchFor(const quelt::PlatformString& className,
                                                    const IORegistryPredicate& predicate) = 0;
  virtual std::unique_ptr<IORegistryItem> searchForParent(
      io_registry_entry_t entry, const IORegistryPredicate& predicate) = 0;
};

class IORegistry : public IIORegistry {
 public:
  std::unique_ptr<IORegistryItem> searchFor(const quelt::PlatformString& className,
                                            const IORegistryPredicate& predicate) override;
  std::unique_ptr<IORegistryItem> searchForParent(io_registry_entry_t entry,
                                                  const IORegistryPredicate& predicate) override;

  // The converter's result for the properties of the entry at `path` (such as
  // "IODeviceTree:/").
  template <typename Converter>
  static auto FetchFromIORegistryPath(const char* path, Converter&& converter)
      -> std::invoke_result_t<Converter&, CFDictionaryRef> {
    using Result = std::invoke_result_t<Converter&, CFDictionaryRef>;
    const io_registry_entry_t entry = IORegistryEntryFromPath(kIOMainPortDefault, path);
    if (entry == IO_OBJECT_NULL) {
      return Result{};
    }
    CFMutableDictionaryRef properties = nullptr;
    const kern_return_t copied =
        IORegistryEntryCreateCFProperties(entry, &properties, kCFAllocatorDefault, 0);
    IOObjectRelease(entry);
    if (copied != KERN_SUCCESS || properties == nullptr) {
      return Result{};
    }
    Result result = converter(static_cast<CFDictionaryRef>(properties));
    CFRelease(properties);
    return result;
  }

  // The converter's result for every service matching `className`, in the registry's order.
  template <typename Converter>
  static auto SearchIORegistry(const char* className, Converter&& converter)
      -> std::vector<std::invoke_result_t<Converter&, CFDictionaryRef>> {
    std::vector<std::invoke_result_t<Converter&, CFDictionaryRef>> results;
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className),
                                     &iterator) != KERN_SUCCESS) {
      return results;
    }
    while (io_object_t service = IOIteratorNext(iterator)) {
      CFMutableDictionaryRef properties = nullptr;
      const kern_return_t copied =
          IORegistryEntryCreateCFProperties(service, &properties, kCFAllocatorDefault, 0);
      IOObjectRelease(service);
      if (copied != KERN_SUCCESS || properties == nullptr) {
        continue;
      }
      results.push_back(converter(static_cast<CFDictionaryRef>(properties)));
      CFRelease(properties);
    }
    IOObjectRelease(iterator);
    return results;
  }
};

}  // namespace telemetry::macos
