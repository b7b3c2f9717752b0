// The hardware facts and the storage media from the hardware registry.
#include "macos/utils/ioRegistry.h"
#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

quelt::expected<quelt::PlatformString, TlmStatus> DeviceInfoProvider::GetCPUName() {
  return GetInfoWithSystemctl("machdep.cpu.brand_string");
}

quelt::expected<quelt::PlatformString, TlmStatus> DeviceInfoProvider::GetDeviceModel() {
  return GetInfoWithSystemctl("hw.model");
}

HardwareInfo DeviceInfoProvider::GetHardwareInfo() {
  return IORegistry::FetchFromIORegistryPath("IODeviceTree:/", [](CFDictionaryRef properties) {
    HardwareInfo info;
    if (auto processor = GetCPUName()) {
      info.processor = std::move(*processor);
    }
    if (auto model = GetDeviceModel()) {
      info.model = std::move(*model);
    }
    info.manufacturer = GetStringWithDataFromCFDictionary(properties, CFSTR("manufacturer"));
    info.serialNumber = GetStringFromCFDictionary(properties, CFSTR("IOPlatformSerialNumber"));
    return info;
  });
}

MediaMap MediaDeviceInfoProvider::GetMediaDeviceInfo() {
  const auto media = IORegistry::SearchIORegistry("IOMedia", [](CFDictionaryRef properties) {
    MediaDeviceInfo info;
    info.bsdName = GetStringFromCFDictionary(properties, CFSTR("BSD Name"));
    info.whole = GetBoolFromCFDictionary(properties, CFSTR("Whole"));
    info.leaf = GetBoolFromCFDictionary(properties, CFSTR("Leaf"));
    info.ejectable = GetBoolFromCFDictionary(properties, CFSTR("Ejectable"));
    info.removable = GetBoolFromCFDictionary(properties, CFSTR("Removable"));
    info.size = GetInt64FromCFDictionary(properties, CFSTR("Size"));
    info.volumeGroupMountedFrom =
        GetStringFromCFDictionary(properties, CFSTR("VolGroupMntFromName"));
    return info;
  });
  MediaMap map;
  for (const MediaDeviceInfo& info : media) {
    map.insert_or_assign(info.bsdName, info);
  }
  return map;
}

}  // namespace telemetry::macos
