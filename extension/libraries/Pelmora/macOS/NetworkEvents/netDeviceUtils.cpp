#include "NetworkEvents/netDeviceUtils.h"

#include <SystemConfiguration/SystemConfiguration.h>

#include "Common/Logger.h"
#include "Common/cfUtils.h"

namespace Pelmora {

namespace {

std::optional<std::string> TextOf(CFDictionaryRef dictionary, const char* key) {
  return stringFrom(dictionaryValue(dictionary, key));
}

// The registry handle a search put under "Entry Object", or none.
std::optional<io_registry_entry_t> HandleOf(CFDictionaryRef dictionary) {
  CFTypeRef value = dictionaryValue(dictionary, IORegistry::text(IORegistry::entry::entryObject));
  int64_t handle = 0;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &handle) ||
      handle <= 0 || handle > static_cast<int64_t>(UINT32_MAX)) {
    return std::nullopt;
  }
  return static_cast<io_registry_entry_t>(handle);
}

// The parent's properties, owning the parent's handle; none at the top or without a handle.
std::optional<PropertyDictionary> ParentOf(IIORegistrySearching& registry,
                                           CFDictionaryRef dictionary) {
  const std::optional<io_registry_entry_t> handle = HandleOf(dictionary);
  if (!handle) {
    return std::nullopt;
  }
  return registry.searchForParent(*handle);
}

void ReleaseHandle(const PropertyDictionary& dictionary) {
  if (const auto handle = HandleOf(dictionary.get())) {
    IOObjectRelease(*handle);
  }
}

}  // namespace

std::vector<NetInterface> NetInterfaceUtils::getInterfaces() {
  std::vector<NetInterface> found;
  CFRef<CFArrayRef> interfaces(SCNetworkInterfaceCopyAll());
  if (!interfaces) {
    return found;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(interfaces.get()); ++i) {
    const auto interface =
        static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(interfaces.get(), i));
    const std::optional<std::string> name = stringFrom(SCNetworkInterfaceGetBSDName(interface));
    const std::optional<std::string> type =
        stringFrom(SCNetworkInterfaceGetInterfaceType(interface));
    if (!name || !type) {
      continue;
    }
    NetInterface entry;
    entry.bsdName = *name;
    if (*type == "Ethernet") {
      entry.interfaceType = NetAdapterType::Ethernet;
    } else if (*type == "IEEE80211") {
      entry.interfaceType = NetAdapterType::Wireless;
    } else {
      continue;
    }
    entry.physAddr = stringFrom(SCNetworkInterfaceGetHardwareAddressString(interface));
    entry.description = stringFrom(SCNetworkInterfaceGetLocalizedDisplayName(interface));
    found.push_back(std::move(entry));
  }
  return found;
}

NetDeviceInfoUtils::NetDeviceInfoUtils(std::shared_ptr<IIORegistrySearching> ioRegistry)
    : m_ioRegistry(std::move(ioRegistry)) {}

NetDeviceInfoUtils::~NetDeviceInfoUtils() {
  releaseInterfaces();
}

void NetDeviceInfoUtils::releaseInterfaces() {
  if (m_ioInterfaces) {
    for (const PropertyDictionary& interface : *m_ioInterfaces) {
      ReleaseHandle(interface);
    }
  }
  m_ioInterfaces.reset();
}

void NetDeviceInfoUtils::refreshIORegistryData() {
  releaseInterfaces();
  m_ioInterfaces = m_ioRegistry->search(ioEthernetInterfaceKey);
}

std::optional<DeviceProp> NetDeviceInfoUtils::getDevicePropByIORegistry(
    const std::string& bsdName) {
  if (!m_ioInterfaces) {
    Logger::shared().log(LogLevel::debug, "Did not to get IOEthernetInterfaces");
    return std::nullopt;
  }
  const PropertyDictionary* interface = nullptr;
  for (const PropertyDictionary& candidate : *m_ioInterfaces) {
    if (TextOf(candidate.get(), IORegistry::text(IORegistry::entry::bsdName)) == bsdName) {
      interface = &candidate;
      break;
    }
  }
  if (interface == nullptr) {
    return std::nullopt;
  }
  std::optional<PropertyDictionary> current = ParentOf(*m_ioRegistry, interface->get());
  while (current) {
    CFDictionaryRef properties = current->get();
    const std::optional<io_registry_entry_t> handle = HandleOf(properties);
    std::optional<DeviceProp> found;
    if (handle && m_ioRegistry->isObject(*handle, ioEthernetControllerKey)) {
      if (auto model = TextOf(properties, IORegistry::text(IORegistry::entry::ioModel))) {
        found = DeviceProp{
            *model, TextOf(properties, IORegistry::text(IORegistry::entry::ioVendor)).value_or("")};
      }
    }
    if (!found && handle && m_ioRegistry->isObject(*handle, ioUsbHostDeviceKey)) {
      auto product = TextOf(properties, IORegistry::text(IORegistry::entry::usbProductString));
      if (!product) {
        product = TextOf(properties, IORegistry::text(IORegistry::entry::usbProductName));
      }
      if (product) {
        auto vendor = TextOf(properties, IORegistry::text(IORegistry::entry::usbVendorString));
        if (!vendor) {
          vendor = TextOf(properties, IORegistry::text(IORegistry::entry::usbVendorName));
        }
        found = DeviceProp{*product, vendor.value_or("")};
      }
    }
    if (found) {
      ReleaseHandle(*current);
      return found;
    }
    std::optional<PropertyDictionary> parent = ParentOf(*m_ioRegistry, properties);
    ReleaseHandle(*current);
    current = std::move(parent);
  }
  return std::nullopt;
}

NetStatsUtils::NetStatsUtils() : NetStatsUtils(system::interfaceTable) {}

NetStatsUtils::NetStatsUtils(TableQuery table) : m_table(std::move(table)) {}

void NetStatsUtils::startPass() {
  // An entry no adapter took in its pass would be a reading of the past in the next one.
  m_propCache.clear();
}

void NetStatsUtils::refreshCache() {
  m_propCache.clear();
  const quelt::expected<system::InterfaceTable, int> table = m_table();
  if (!table) {
    Logger::shared().log(LogLevel::error, "Error: Failed to get interface count");
    return;
  }
  for (size_t index = 0; index < table->size(); ++index) {
    const quelt::expected<system::InterfaceRow, int>& data = (*table)[index];
    if (!data) {
      Logger::shared().log(LogLevel::error,
                           "Error: Failed to get interface data of row " + std::to_string(index + 1));
      continue;
    }
    m_propCache[data->name] =
        StatsProp{data->lineSpeed, data->lineSpeed, data->receivedBytes, data->sentBytes};
  }
}

std::optional<StatsProp> NetStatsUtils::getStatsProp(const std::string& bsdName) {
  auto take = [&]() -> std::optional<StatsProp> {
    auto found = m_propCache.find(bsdName);
    if (found == m_propCache.end()) {
      return std::nullopt;
    }
    StatsProp prop = found->second;
    m_propCache.erase(found);
    return prop;
  };
  if (auto prop = take()) {
    return prop;
  }
  refreshCache();
  return take();
}

}  // namespace Pelmora
