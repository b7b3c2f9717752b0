// The GPU performance provider: for each GPU its model, PCI identifiers, memory, whether it is
// built in, and its utilisation, from the registry's accelerators (which carry the utilisation)
// paired with its PCI display devices (which carry the identifiers), marked built in from the
// system profiler's displays report.
//
// Contract:
//  1. tryGetGPU searches "IOAccelerator", then "IOPCIDevice"; either search failing logs one
//     error line and gives none. Entries without what they need are skipped with a debug line.
//  2. An accelerator counts only with a "Device Utilization %" statistic; a PCI device only with
//     "vendor-id" and "device-id" data, an "IOName" text, and "display" in that name.
//  3. A PCI device is paired with every remaining accelerator whose match text (upper-cased)
//     contains the device's match text; all of them leave the accelerator list, and the last
//     pair stands for the device. Unpaired accelerators follow the pairs; unpaired PCI devices
//     do not appear.
//  4. The displays report (when it runs) decides what is built in, by model and device id.
//  5. The result: built-in GPUs first, then by "<model>.<deviceId>.<vendorId>", stably. The
//     model texts are compared by their UTF-8 bytes (Unicode scalar order).
//  6. No state between calls; called on the aggregator's queue. The entries' handles are
//     released before the call returns.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/ioRegistry.h"

namespace Pelmora {

struct GPUPerfInfo {
  std::string model;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint64_t totalMemory = 0;
  uint32_t integratedGPU = 0;
  uint32_t gpuUtilization = 0;

  bool operator==(const GPUPerfInfo&) const = default;
  std::string description() const;
};

// What the two registry records share.
struct GPURegistryAttributes {
  std::optional<uint32_t> vendorId;
  std::optional<uint32_t> deviceId;
  std::optional<std::string> acceleratorMatch;
  std::optional<std::string> model;
  std::optional<uint64_t> totalMemory;
  std::optional<bool> integratedGPU;
  std::optional<uint32_t> gpuUtilization;
};

// One registry entry's GPU attributes.
struct GPURegistryInfo : GPURegistryAttributes {
  static GPURegistryInfo from(CFDictionaryRef properties);
  // "%X" of deviceId << 16 | vendorId (vendorId alone without a device id); none without a
  // vendor id. "CD00AB" for vendor 0xAB and device 0xCD.
  std::optional<std::string> pciMatch() const;
};

// A PCI device paired with its accelerator.
struct GPUCompositeRegistryInfo : GPURegistryAttributes {
  std::optional<std::string> pciMatch;

  // The pair when the accelerator's match text, upper-cased, contains the device's; "PCI device
  // does not match accelerator." on standard output otherwise.
  static std::optional<GPUCompositeRegistryInfo> tryCreate(const GPURegistryInfo& pci,
                                                           const GPURegistryInfo& accelerator);
};

class IGPUPerfInfoProvider {
 public:
  virtual ~IGPUPerfInfoProvider() = default;
  virtual std::optional<std::vector<GPUPerfInfo>> tryGetGPU() = 0;
};

class GPUPerfInfoProvider : public IGPUPerfInfoProvider {
 public:
  static constexpr const char* ioPCIDevicesKey = "IOPCIDevice";

  GPUPerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry,
                      std::shared_ptr<ISystemProfilerSearching> systemProfiler);

  std::optional<std::vector<GPUPerfInfo>> tryGetGPU() override;

  // The built-in status of rule 4, applied to one record.
  static GPURegistryAttributes applyProfiles(const GPURegistryAttributes& record,
                                             const std::vector<GPUSystemProfile>& profiles);

 private:
  std::shared_ptr<IIORegistrySearching> m_ioRegistry;
  std::shared_ptr<ISystemProfilerSearching> m_systemProfiler;
};

}  // namespace Pelmora
