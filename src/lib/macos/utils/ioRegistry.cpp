#include "macos/utils/ioRegistry.h"

#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {

IORegistryItem::IORegistryItem(io_registry_entry_t entry, CFDictionaryRef properties)
    : m_entry(entry), m_properties(properties) {
  if (m_entry != IO_OBJECT_NULL) {
    IOObjectRetain(m_entry);
  }
  if (m_properties != nullptr) {
    CFRetain(m_properties);
  }
}

IORegistryItem::~IORegistryItem() {
  if (m_properties != nullptr) {
    CFRelease(m_properties);
  }
  if (m_entry != IO_OBJECT_NULL) {
    IOObjectRelease(m_entry);
  }
}

namespace {

// The item for `entry` when the predicate accepts its properties.
std::unique_ptr<IORegistryItem> Accept(io_registry_entry_t entry,
                                       const IORegistryPredicate& predicate) {
  CFMutableDictionaryRef properties = nullptr;
  if (IORegistryEntryCreateCFProperties(entry, &properties, kCFAllocatorDefault, 0) !=
          KERN_SUCCESS ||
      properties == nullptr) {
    return nullptr;
  }
  std::unique_ptr<IORegistryItem> item;
  if (predicate && predicate(entry, properties)) {
    item = std::make_unique<IORegistryItem>(entry, properties);
  }
  CFRelease(properties);
  return item;
}

}  // namespace

std::unique_ptr<IORegistryItem> IORegistry::searchFor(const quelt::PlatformString& className,
                                                      const IORegistryPredicate& predicate) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className.c_str()),
                                   &iterator) != KERN_SUCCESS) {
    return nullptr;
  }
  std::unique_ptr<IORegistryItem> item;
  while (!item) {
    const io_object_t service = IOIteratorNext(iterator);
    if (service == IO_OBJECT_NULL) {
      break;
    }
    item = Accept(service, predicate);
    IOObjectRelease(service);
  }
  IOObjectRelease(iterator);
  return item;
}

std::unique_ptr<IORegistryItem> IORegistry::searchForParent(io_registry_entry_t entry,
                                                            const IORegistryPredicate& predicate) {
  if (entry == IO_OBJECT_NULL) {
    return nullptr;
  }
  IOObjectRetain(entry);
  io_registry_entry_t current = entry;
  std::unique_ptr<IORegistryItem> item;
  while (!item) {
    io_registry_entry_t parent = IO_OBJECT_NULL;
    const kern_return_t found = IORegistryEntryGetParentEntry(current, kIOServicePlane, &parent);
    IOObjectRelease(current);
    current = IO_OBJECT_NULL;
    if (found != KERN_SUCCESS || parent == IO_OBJECT_NULL) {
      break;
    }
    item = Accept(parent, predicate);
    current = parent;
  }
  if (current != IO_OBJECT_NULL) {
    IOObjectRelease(current);
  }
  return item;
}

}  // namespace telemetry::macos
