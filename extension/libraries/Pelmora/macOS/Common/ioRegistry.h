// Registry searches and the system profiler's displays report, each behind an interface so that
// the device-performance providers, the network utilities and the asset source can be given
// another implementation.
//
// Contract:
//  1. search(className) gives one property dictionary per registered service of the class
//     (services of subclasses included), in the registry's order, each with the service's own
//     handle under "Entry Object" (replacing a property of that name); a service whose
//     properties cannot be read is left out; none only when the match request fails. Each
//     handle is a counted reference the caller owns and releases with IOObjectRelease; until
//     then it may be passed to searchForParent and isObject.
//  2. searchForParent gives the parent's dictionary in the service plane the same way, or none.
//  3. gpuProfiles runs "/usr/sbin/system_profiler SPDisplaysDataType -json -detailLevel full"
//     through its command runner on every call and decodes "SPDisplaysDataType"; every field of
//     a profile is optional, but a field that is not text, or a missing top-level key, fails the
//     whole decoding. Failures print one line on standard output ("Error GpuInfo(): ..." or
//     "Error running SystemProfiler: ...") and give none.
//  4. No state between calls; called from the callers' own queues.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/cfUtils.h"
#include "Common/commandRunner.h"

namespace Pelmora {

using PropertyDictionary = CFRef<CFDictionaryRef>;

class IIORegistrySearching {
 public:
  virtual ~IIORegistrySearching() = default;
  virtual std::optional<std::vector<PropertyDictionary>> search(const std::string& className) = 0;
  virtual std::optional<PropertyDictionary> searchForParent(io_registry_entry_t entry) = 0;
  virtual bool isObject(io_object_t object, const std::string& className) = 0;
};

class IORegistry : public IIORegistrySearching {
 public:
  // The class names and property keys the callers use.
  enum class entry {
    model,
    vendorId,
    deviceId,
    ioPCIMatch,
    ioName,
    ioPCIPrimaryMatch,
    integratedGPU,
    performanceStatistics,
    vramTotalMB,
    allocSystemMemory,
    deviceUtilization,
    serial,
    batterySerialNumber,
    appleRawCurrentCapacity,
    appleRawMaxCapacity,
    ioClass,
    ioMedia,
    whole,
    leaf,
    ejectable,
    removable,
    size,
    bsdName,
    volGroupMntFromName,
    statistics,
    ioBlockStorageDriver,
    operationsRead,
    bytesRead,
    totalTimeRead,
    operationsWrite,
    bytesWrite,
    totalTimeWrite,
    entryObject,
    ioModel,
    ioVendor,
    usbProductString,
    usbVendorString,
    usbProductName,
    usbVendorName,
  };
  static const char* text(entry name);

  std::optional<std::vector<PropertyDictionary>> search(const std::string& className) override;
  std::optional<PropertyDictionary> searchForParent(io_registry_entry_t entry) override;
  bool isObject(io_object_t object, const std::string& className) override;
};

struct GPUSystemProfile {
  std::optional<std::string> name;      // "_name"
  std::optional<std::string> model;     // "sppci_model"
  std::optional<std::string> deviceId;  // "spdisplays_device-id"
  std::optional<std::string> vendorId;  // "spdisplays_vendor"
  std::optional<std::string> vram1;     // "_spdisplays_vram"
  std::optional<std::string> vram2;     // "spdisplays_vram"
  std::optional<std::string> pciBus;    // "sppci_bus"
};

class ISystemProfilerSearching {
 public:
  virtual ~ISystemProfilerSearching() = default;
  virtual std::optional<std::vector<GPUSystemProfile>> gpuProfiles() = 0;
};

class SystemProfiler : public ISystemProfilerSearching {
 public:
  static constexpr const char* commandPath = "/usr/sbin/system_profiler";

  explicit SystemProfiler(std::shared_ptr<ICommandRunner> commandRunner);
  std::optional<std::vector<GPUSystemProfile>> gpuProfiles() override;

  // The profiles of the tool's JSON output; none with the reason when it does not decode.
  static std::optional<std::vector<GPUSystemProfile>> decode(const std::string& output,
                                                             std::string* error);

 private:
  const std::vector<std::string> m_gpuCmdArgs{"SPDisplaysDataType", "-json", "-detailLevel",
                                              "full"};
  std::shared_ptr<ICommandRunner> m_commandRunner;
};

}  // namespace Pelmora
