/*
 * Builds one list of GPUs from three sources: accelerator entries, PCI display devices and system
 * profiles. tryGetGPU filters the registry entries, reads them with GPURegistryInfo::from, and
 * pairs displays with accelerators through GPUCompositeRegistryInfo::tryCreate. Accelerators left
 * unpaired become records of their own, while a display without an accelerator yields none.
 * Profiles then settle the integrated flag, so they are applied after pairing, once each record
 * has its final model and device id. Values stay optional until ToPerfInfo fills in defaults, so a
 * missing value can still be taken from the other source.
 */
#include "DevicePerfEvents/gpuPerfInfoProvider.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/textHelpers.h"
#include "DevicePerfEvents/registryEntries.h"

namespace Pelmora {

namespace {

using Key = IORegistry::entry;

const char* K(Key key) { return IORegistry::text(key); }

void PrintLine(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The formats in use are "%X" and "0X%X"; the longer needs at most 2 + 8 characters and a
// terminator, which fits in 16. Neither pads with leading zeros.
std::string Hex(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// The first four bytes of a data value as a little-endian number; missing bytes count as 0.
std::optional<uint32_t> DataNumber(CFDictionaryRef properties, const char* key) {
  const std::optional<std::string> bytes = registry::data(properties, key);
  if (!bytes) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < bytes->size(); ++i) {
    // The bytes 02 10 00 00 give 0x1002. The cast through uint8_t stops a byte of 0x80 or more
    // from being sign-extended over the higher bits.
    value |= static_cast<uint32_t>(static_cast<uint8_t>((*bytes)[i])) << (8 * i);
  }
  return value;
}

// Strips padding at both ends but keeps NULs in the middle; text made up entirely of NULs becomes
// empty.
std::string WithoutOuterNuls(std::string text) {
  const size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of('\0');
  return text.substr(first, last - first + 1);
}

// Values outside 0 to 4294967295 become none instead of being truncated.
std::optional<uint32_t> Unsigned32(std::optional<int64_t> value) {
  if (!value || *value < 0 || *value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*value);
}

// tryGetGPU uses this to test for presence, so an idle GPU reporting 0 still counts as having
// data.
std::optional<int64_t> Utilization(CFDictionaryRef properties) {
  return registry::integer(registry::dictionary(properties, K(Key::performanceStatistics)),
                           K(Key::deviceUtilization));
}

void LogIgnored(const char* reason, CFDictionaryRef properties) {
  Logger::shared().log(LogLevel::debug, std::string(reason) + descriptionOf(properties));
}

// The defaults go in last, because a value set earlier would hide the fact that it was missing. An
// unknown integrated flag is reported as 0, the same as a discrete GPU.
GPUPerfInfo ToPerfInfo(const GPURegistryAttributes& record) {
  GPUPerfInfo info;
  info.model = record.model.value_or("Unidentified GPU");
  info.vendorId = record.vendorId.value_or(0);
  info.deviceId = record.deviceId.value_or(0);
  info.totalMemory = record.totalMemory.value_or(0);
  info.integratedGPU = record.integratedGPU.value_or(false) ? 1 : 0;
  info.gpuUtilization = record.gpuUtilization.value_or(0);
  return info;
}

// Ids are compared as decimal text, so for the same model device 10 sorts before device 9. The
// order is repeatable, not numeric.
std::string OrderText(const GPUPerfInfo& gpu) {
  return gpu.model + "." + std::to_string(gpu.deviceId) + "." + std::to_string(gpu.vendorId);
}

}  // namespace

std::string GPUPerfInfo::description() const {
  return "{model: " + model + ", vendorId: " + std::to_string(vendorId) +
         ", deviceId: " + std::to_string(deviceId) + ", totalMemory: " +
         std::to_string(totalMemory) + ", integratedGPU: " + std::to_string(integratedGPU) +
         ", gpuUtilization: " + std::to_string(gpuUtilization) + "}";
}

// Serves both accelerator and PCI entries; whatever an entry lacks stays none, for tryCreate to
// fill from the other side.
GPURegistryInfo GPURegistryInfo::from(CFDictionaryRef properties) {
  GPURegistryInfo info;
  info.vendorId = DataNumber(properties, K(Key::vendorId));
  info.deviceId = DataNumber(properties, K(Key::deviceId));
  info.acceleratorMatch = registry::text(properties, K(Key::ioPCIMatch));
  if (!info.acceleratorMatch) {
    info.acceleratorMatch = registry::text(properties, K(Key::ioPCIPrimaryMatch));
  }
  // The model may be stored as raw bytes or as text. Raw bytes go through validUtf8 before they
  // are used as a string; both forms lose their NUL padding.
  if (const std::optional<std::string> bytes = registry::data(properties, K(Key::model))) {
    info.model = WithoutOuterNuls(validUtf8(*bytes));
  } else if (const std::optional<std::string> text = registry::text(properties, K(Key::model))) {
    info.model = WithoutOuterNuls(*text);
  }
  const CFDictionaryRef statistics = registry::dictionary(properties, K(Key::performanceStatistics));
  // The video memory figure is in megabytes: 8192 becomes 8589934592 bytes. If it is missing or
  // negative, the allocated system memory, already in bytes, is used instead.
  if (const std::optional<int64_t> megabytes = registry::integer(properties, K(Key::vramTotalMB));
      megabytes && *megabytes >= 0) {
    info.totalMemory = static_cast<uint64_t>(*megabytes) * 1048576;
  } else if (const std::optional<int64_t> bytes =
                 registry::integer(statistics, K(Key::allocSystemMemory));
             bytes && *bytes >= 0) {
    info.totalMemory = static_cast<uint64_t>(*bytes);
  }
  info.integratedGPU = registry::boolean(properties, K(Key::integratedGPU));
  info.gpuUtilization = Unsigned32(registry::integer(statistics, K(Key::deviceUtilization)));
  return info;
}

std::optional<std::string> GPURegistryInfo::pciMatch() const {
  if (vendorId && deviceId) {
    // The device id fills the upper 16 bits and the vendor id the lower: device 0x67DF and vendor
    // 0x1002 give "67DF1002". The digits are upper case, which tryCreate relies on.
    return Hex("%X", (*deviceId << 16) | *vendorId);
  }
  if (vendorId) {
    return Hex("%X", *vendorId);
  }
  return std::nullopt;
}

std::optional<GPUCompositeRegistryInfo> GPUCompositeRegistryInfo::tryCreate(
    const GPURegistryInfo& pci, const GPURegistryInfo& accelerator) {
  const std::optional<std::string> match = pci.pciMatch();
  // A substring search is used because the accelerator's text can hold more than the bare number:
  // "0x67df1002" is raised to "0X67DF1002", which contains "67DF1002". A side without match data
  // never pairs.
  if (!match || !accelerator.acceleratorMatch ||
      Upper(*accelerator.acceleratorMatch).find(*match) == std::string::npos) {
    PrintLine("PCI device does not match accelerator.");
    return std::nullopt;
  }
  GPUCompositeRegistryInfo composite;
  composite.pciMatch = match;
  composite.acceleratorMatch = accelerator.acceleratorMatch;
  // From here on the accelerator's value wins field by field, and the PCI device fills the gaps.
  composite.vendorId = accelerator.vendorId ? accelerator.vendorId : pci.vendorId;
  composite.deviceId = accelerator.deviceId ? accelerator.deviceId : pci.deviceId;
  composite.model = accelerator.model ? accelerator.model : pci.model;
  composite.totalMemory = accelerator.totalMemory ? accelerator.totalMemory : pci.totalMemory;
  composite.integratedGPU =
      accelerator.integratedGPU ? accelerator.integratedGPU : pci.integratedGPU;
  composite.gpuUtilization =
      accelerator.gpuUtilization ? accelerator.gpuUtilization : pci.gpuUtilization;
  return composite;
}

GPUPerfInfoProvider::GPUPerfInfoProvider(std::shared_ptr<IIORegistrySearching> ioRegistry,
                                         std::shared_ptr<ISystemProfilerSearching> systemProfiler)
    : m_ioRegistry(std::move(ioRegistry)), m_systemProfiler(std::move(systemProfiler)) {}

GPURegistryAttributes GPUPerfInfoProvider::applyProfiles(
    const GPURegistryAttributes& record, const std::vector<GPUSystemProfile>& profiles) {
  for (const GPUSystemProfile& profile : profiles) {
    // Without a model on both sides there is nothing to match by, so such a profile is passed
    // over.
    if (!profile.model || !record.model || Upper(*profile.model) != Upper(*record.model)) {
      continue;
    }
    // Device ids can rule a profile out only when both sides have one; otherwise the model alone
    // decides. Upper also raises the prefix, so "0x67df" becomes "0X67DF", the form that Hex
    // builds here.
    if (profile.deviceId && record.deviceId &&
        Upper(*profile.deviceId) != Hex("0X%X", *record.deviceId)) {
      continue;
    }
    GPURegistryAttributes marked = record;
    // The profile overrides the registry's flag even when it names no bus: the flag is then
    // cleared, and ToPerfInfo reports 0.
    if (profile.pciBus && !profile.pciBus->empty()) {
      marked.integratedGPU = profile.pciBus->find("spdisplays_builtin") != std::string::npos;
    } else {
      marked.integratedGPU.reset();
    }
    // The first matching profile decides; later ones are not looked at.
    return marked;
  }
  return record;
}

// None is returned only when a registry search fails. If both searches succeed but no accelerator
// is usable, the result is an empty list.
std::optional<std::vector<GPUPerfInfo>> GPUPerfInfoProvider::tryGetGPU() {
  const std::optional<std::vector<PropertyDictionary>> acceleratorEntries =
      registry::searchProperties(*m_ioRegistry, "IOAccelerator");
  if (!acceleratorEntries) {
    Logger::logError("Error: Could not fetch GPU perf info. No GPU Accelerators found.");
    return std::nullopt;
  }
  const std::optional<std::vector<PropertyDictionary>> pciEntries =
      registry::searchProperties(*m_ioRegistry, ioPCIDevicesKey);
  if (!pciEntries) {
    Logger::logError("Error: Could not fetch GPU perf info. No PCI devices found.");
    return std::nullopt;
  }

  std::vector<GPURegistryInfo> accelerators;
  for (const PropertyDictionary& entry : *acceleratorEntries) {
    if (!Utilization(entry.get())) {
      LogIgnored("Ignoring IOAccelerator with missing GPU Utilization data: ", entry.get());
      continue;
    }
    accelerators.push_back(GPURegistryInfo::from(entry.get()));
  }
  std::vector<GPURegistryInfo> displays;
  for (const PropertyDictionary& entry : *pciEntries) {
    const std::optional<std::string> name = registry::text(entry.get(), K(Key::ioName));
    // Both ids must be data values, the form DataNumber reads, so the displays kept here have a
    // full device and vendor number for pciMatch.
    if (!registry::data(entry.get(), K(Key::deviceId)) ||
        !registry::data(entry.get(), K(Key::vendorId)) || !name) {
      LogIgnored("Ignoring IOPCIDevice with missing required PCI attributes: ", entry.get());
      continue;
    }
    if (Lower(*name).find("display") == std::string::npos) {
      LogIgnored("Ignoring IOPCIDevice which is not a display device: ", entry.get());
      continue;
    }
    displays.push_back(GPURegistryInfo::from(entry.get()));
  }

  std::vector<GPURegistryAttributes> records;
  for (const GPURegistryInfo& display : displays) {
    // A display that matches several accelerators takes all of them out of the pool but yields one
    // record, built from the last match.
    std::optional<GPUCompositeRegistryInfo> last;
    std::vector<GPURegistryInfo> remaining;
    for (const GPURegistryInfo& accelerator : accelerators) {
      if (std::optional<GPUCompositeRegistryInfo> pair =
              GPUCompositeRegistryInfo::tryCreate(display, accelerator)) {
        PrintLine("Found a matching PCI Accelerator pair.");
        last = std::move(pair);
      } else {
        remaining.push_back(accelerator);
      }
    }
    // The next display sees just the accelerators still unpaired, so an accelerator is never used
    // for two displays.
    accelerators = std::move(remaining);
    if (last) {
      records.push_back(*last);
    }
  }
  // Accelerators that matched no display are kept, so a GPU with no PCI display entry is still
  // reported.
  records.insert(records.end(), accelerators.begin(), accelerators.end());

  // Profiles are optional: if they cannot be had, the records go on with the flags from the
  // registry.
  if (const std::optional<std::vector<GPUSystemProfile>> profiles =
          m_systemProfiler->gpuProfiles()) {
    for (GPURegistryAttributes& record : records) {
      record = applyProfiles(record, *profiles);
    }
  }

  std::vector<GPUPerfInfo> gpus;
  gpus.reserve(records.size());
  for (const GPURegistryAttributes& record : records) {
    gpus.push_back(ToPerfInfo(record));
  }
  // Integrated GPUs (1) come before the others (0), then OrderText decides. The stable sort leaves
  // GPUs that tie on both in the order they were found.
  std::stable_sort(gpus.begin(), gpus.end(), [](const GPUPerfInfo& a, const GPUPerfInfo& b) {
    if (a.integratedGPU != b.integratedGPU) {
      return a.integratedGPU > b.integratedGPU;
    }
    return OrderText(a) < OrderText(b);
  });
  return gpus;
}

}  // namespace Pelmora
