#include "Common/ioRegistry.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// The service's properties with its handle added, or none (and the handle released).
std::optional<PropertyDictionary> PropertiesOf(io_registry_entry_t service) {
  CFMutableDictionaryRef raw = nullptr;
  const kern_return_t result =
      IORegistryEntryCreateCFProperties(service, &raw, kCFAllocatorDefault, 0);
  CFRef<CFMutableDictionaryRef> properties(raw);
  if (result != KERN_SUCCESS || !properties || !isTextKeyedDictionary(properties.get())) {
    IOObjectRelease(service);
    return std::nullopt;
  }
  const int64_t handle = service;
  CFRef<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &handle));
  CFDictionarySetValue(properties.get(), CFSTR("Entry Object"), number.get());
  return PropertyDictionary(static_cast<CFDictionaryRef>(properties.release()));
}

void PrintLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

constexpr const char* kNotInFormat = "The data couldn't be read because it isn't in the correct format.";
constexpr const char* kMissing = "The data couldn't be read because it is missing.";

}  // namespace

const char* IORegistry::text(entry name) {
  static constexpr const char* kTexts[] = {
      "model",
      "vendor-id",
      "device-id",
      "IOPCIMatch",
      "IOName",
      "IOPCIPrimaryMatch",
      "integratedGPU",
      "PerformanceStatistics",
      "VRAM,totalMB",
      "Alloc system memory",
      "Device Utilization %",
      "Serial",
      "BatterySerialNumber",
      "AppleRawCurrentCapacity",
      "AppleRawMaxCapacity",
      "IOClass",
      "IOMedia",
      "Whole",
      "Leaf",
      "Ejectable",
      "Removable",
      "Size",
      "BSD Name",
      "VolGroupMntFromName",
      "Statistics",
      "IOBlockStorageDriver",
      "Operations (Read)",
      "Bytes (Read)",
      "Total Time (Read)",
      "Operations (Write)",
      "Bytes (Write)",
      "Total Time (Write)",
      "Entry Object",
      "IOModel",
      "IOVendor",
      "kUSBProductString",
      "kUSBVendorString",
      "USB Product Name",
      "USB Vendor Name",
  };
  static_assert(sizeof(kTexts) / sizeof(kTexts[0]) ==
                static_cast<size_t>(entry::usbVendorName) + 1);
  return kTexts[static_cast<size_t>(name)];
}

std::optional<std::vector<PropertyDictionary>> IORegistry::search(const std::string& className) {
  io_iterator_t iterator = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className.c_str()),
                                   &iterator) != KERN_SUCCESS) {
    return std::nullopt;
  }
  std::vector<PropertyDictionary> services;
  while (const io_object_t service = IOIteratorNext(iterator)) {
    if (std::optional<PropertyDictionary> properties = PropertiesOf(service)) {
      services.push_back(std::move(*properties));
    }
  }
  IOObjectRelease(iterator);
  return services;
}

std::optional<PropertyDictionary> IORegistry::searchForParent(io_registry_entry_t entry) {
  io_registry_entry_t parent = IO_OBJECT_NULL;
  if (IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent) != KERN_SUCCESS ||
      parent == IO_OBJECT_NULL) {
    return std::nullopt;
  }
  return PropertiesOf(parent);
}

bool IORegistry::isObject(io_object_t object, const std::string& className) {
  return IOObjectConformsTo(object, className.c_str()) != 0;
}

SystemProfiler::SystemProfiler(std::shared_ptr<ICommandRunner> commandRunner)
    : m_commandRunner(std::move(commandRunner)) {}

std::optional<std::vector<GPUSystemProfile>> SystemProfiler::decode(const std::string& output,
                                                                    std::string* error) {
  const nlohmann::json document = nlohmann::json::parse(output, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    *error = kNotInFormat;
    return std::nullopt;
  }
  const auto displays = document.find("SPDisplaysDataType");
  if (displays == document.end()) {
    *error = kMissing;
    return std::nullopt;
  }
  if (!displays->is_array()) {
    *error = kNotInFormat;
    return std::nullopt;
  }
  std::vector<GPUSystemProfile> profiles;
  for (const nlohmann::json& device : *displays) {
    if (!device.is_object()) {
      *error = kNotInFormat;
      return std::nullopt;
    }
    GPUSystemProfile profile;
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"_name", &profile.name},          {"sppci_model", &profile.model},
        {"spdisplays_device-id", &profile.deviceId}, {"spdisplays_vendor", &profile.vendorId},
        {"_spdisplays_vram", &profile.vram1}, {"spdisplays_vram", &profile.vram2},
        {"sppci_bus", &profile.pciBus}};
    for (const auto& [key, field] : fields) {
      const auto value = device.find(key);
      if (value == device.end() || value->is_null()) {
        continue;
      }
      if (!value->is_string()) {
        *error = kNotInFormat;
        return std::nullopt;
      }
      *field = value->get<std::string>();
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

std::optional<std::vector<GPUSystemProfile>> SystemProfiler::gpuProfiles() {
  const bool ran = m_commandRunner->run(quelt::FixedPath(commandPath), m_gpuCmdArgs);
  if (ran && m_commandRunner->stdOut()) {
    std::string error;
    std::optional<std::vector<GPUSystemProfile>> profiles = decode(*m_commandRunner->stdOut(),
                                                                    &error);
    if (!profiles) {
      PrintLine("Error GpuInfo(): " + error);
    }
    return profiles;
  }
  const std::optional<CommandError>& error = m_commandRunner->error();
  PrintLine("Error running SystemProfiler: " +
            (error ? "Optional(\"" + error->description + "\")" : std::string("nil")));
  return std::nullopt;
}

}  // namespace Pelmora
