#include "sysEntries.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace platform::iokit {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAttributeBytes = 4096;

// A sysfs attribute without its trailing white space; nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text(kMaxAttributeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::optional<int64_t> ReadNumber(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

// A number the kernel writes as "0x8086".
std::optional<uint32_t> ReadHex(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text || text->size() < 3 || (*text)[0] != '0' || ((*text)[1] != 'x' && (*text)[1] != 'X')) {
    return std::nullopt;
  }
  uint32_t value = 0;
  const char* first = text->data() + 2;
  const char* last = text->data() + text->size();
  const auto [end, error] = std::from_chars(first, last, value, 16);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return value;
}

std::string LowerHex(uint32_t value) {
  char text[16];
  const auto result = std::to_chars(std::begin(text), std::end(text), value, 16);
  return std::string(text, result.ptr);
}

CFStringRef MakeString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

class Properties {
 public:
  Properties()
      : m_dictionary(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks)) {}
  ~Properties() {
    if (m_dictionary != nullptr) {
      CFRelease(m_dictionary);
    }
  }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  void SetString(const char* key, const std::string& text) {
    if (CFStringRef value = MakeString(text)) {
      CFDictionarySetValue(m_dictionary, Key(key), value);
      CFRelease(value);
    }
  }
  // Text stored as zero-terminated bytes, as the device tree keeps it.
  void SetCStringData(const char* key, const std::string& text) {
    CFDataRef value = CFDataCreate(kCFAllocatorDefault,
                                   reinterpret_cast<const UInt8*>(text.c_str()),
                                   static_cast<CFIndex>(text.size() + 1));
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
  }
  void SetBool(const char* key, bool value) {
    CFDictionarySetValue(m_dictionary, Key(key), value ? kCFBooleanTrue : kCFBooleanFalse);
  }
  void SetInt64(const char* key, int64_t number) {
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number);
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
  }
  // A 32-bit number as the 4 little-endian bytes of data that the device tree keeps.
  void SetUInt32Data(const char* key, uint32_t number) {
    const UInt8 bytes[4] = {static_cast<UInt8>(number), static_cast<UInt8>(number >> 8),
                            static_cast<UInt8>(number >> 16), static_cast<UInt8>(number >> 24)};
    CFDataRef value = CFDataCreate(kCFAllocatorDefault, bytes, 4);
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
  }
  // Takes over a nested dictionary.
  void SetDictionary(const char* key, CFDictionaryRef nested) {
    CFDictionarySetValue(m_dictionary, Key(key), nested);
    CFRelease(nested);
  }
  // Hands the dictionary over.
  CFDictionaryRef Release() {
    CFDictionaryRef result = m_dictionary;
    m_dictionary = nullptr;
    return result;
  }

 private:
  static CFStringRef Key(const char* key) { return __CFStringMakeConstantString(key); }

  CFMutableDictionaryRef m_dictionary;
};

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

const std::vector<std::string>& MediaClasses() {
  static const std::vector<std::string> classes = {"IOMedia", "IOStorage", "IOService",
                                                   "IORegistryEntry"};
  return classes;
}

const std::vector<std::string>& BlockStorageDriverClasses() {
  static const std::vector<std::string> classes = {"IOBlockStorageDriver", "IOStorage",
                                                   "IOService", "IORegistryEntry"};
  return classes;
}

const std::vector<std::string>& PCIDeviceClasses() {
  static const std::vector<std::string> classes = {"IOPCIDevice", "IOService",
                                                   "IORegistryEntry"};
  return classes;
}

const std::vector<std::string>& BatteryClasses() {
  static const std::vector<std::string> classes = {"AppleSmartBattery", "IOPMPowerSource",
                                                   "IOService", "IORegistryEntry"};
  return classes;
}

// The names of a folder's entries, in name order; empty when it cannot be listed.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The block devices of <root>/block that have a size, with their size in 512-byte sectors.
std::vector<std::pair<std::string, int64_t>> BlockDevices(const std::string& root) {
  std::vector<std::pair<std::string, int64_t>> devices;
  const fs::path blockFolder = fs::path(root) / "block";
  for (const std::string& device : FolderNames(blockFolder)) {
    const auto sectors = ReadNumber(blockFolder / device / "size");
    if (sectors && *sectors > 0) {
      devices.emplace_back(device, *sectors);
    }
  }
  return devices;
}

bool HasClass(const std::vector<std::string>& classes, const std::string& className) {
  return std::find(classes.begin(), classes.end(), className) != classes.end();
}

}  // namespace

std::vector<SysEntry> DescribeMedia(const std::string& root) {
  std::vector<SysEntry> entries;
  const fs::path blockFolder = fs::path(root) / "block";
  std::error_code error;
  for (const auto& [device, sectors] : BlockDevices(root)) {
    const fs::path folder = blockFolder / device;
    std::vector<std::pair<std::string, int64_t>> partitions;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && fs::exists(it->path() / "partition", ignored)) {
        names.push_back(it->path().filename().string());
      }
    }
    error.clear();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (const auto size = ReadNumber(folder / name / "size"); size && *size > 0) {
        partitions.emplace_back(name, *size * 512);
      }
    }

    const bool removable = ReadAttribute(folder / "removable").value_or("0") == "1";
    std::error_code ignored;
    const std::string devicePath = fs::canonical(folder, ignored).string();
    const bool ejectable = removable || devicePath.find("/usb") != std::string::npos ||
                           StartsWith(device, "loop") || StartsWith(device, "ram") ||
                           StartsWith(device, "zram");

    Properties whole;
    whole.SetString("BSD Name", device);
    whole.SetBool("Whole", true);
    whole.SetBool("Leaf", partitions.empty());
    whole.SetBool("Removable", removable);
    whole.SetBool("Ejectable", ejectable);
    whole.SetInt64("Size", sectors * 512);
    const int parentIndex = static_cast<int>(entries.size());
    entries.push_back({MediaClasses(),
                       whole.Release(),
                       -1,
                       {}});
    for (const auto& [name, bytes] : partitions) {
      Properties part;
      part.SetString("BSD Name", name);
      part.SetBool("Whole", false);
      part.SetBool("Leaf", true);
      part.SetBool("Removable", removable);
      part.SetBool("Ejectable", ejectable);
      part.SetInt64("Size", bytes);
      entries.push_back({MediaClasses(),
                         part.Release(),
                         parentIndex,
                         {}});
    }
  }
  return entries;
}

std::vector<SysEntry> DescribeBlockStorageDrivers(const std::string& root) {
  std::vector<SysEntry> entries;
  const fs::path blockFolder = fs::path(root) / "block";
  for (const auto& deviceAndSize : BlockDevices(root)) {
    const std::string& device = deviceAndSize.first;
    // read I/Os, merges, sectors, milliseconds; then the same for writes; then more.
    const auto text = ReadAttribute(blockFolder / device / "stat");
    std::vector<int64_t> fields;
    if (text) {
      const char* at = text->data();
      const char* last = text->data() + text->size();
      while (at < last && fields.size() < 8) {
        while (at < last && (*at == ' ' || *at == '\t')) {
          ++at;
        }
        int64_t value = 0;
        const auto [end, error] = std::from_chars(at, last, value);
        if (error != std::errc() || end == at) {
          break;
        }
        fields.push_back(value);
        at = end;
      }
    }
    Properties statistics;
    if (fields.size() == 8) {
      constexpr int64_t kSectorBytes = 512;
      constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
      statistics.SetInt64("Operations (Read)", fields[0]);
      statistics.SetInt64("Bytes (Read)", fields[2] * kSectorBytes);
      statistics.SetInt64("Total Time (Read)", fields[3] * kNanosecondsPerMillisecond);
      statistics.SetInt64("Operations (Write)", fields[4]);
      statistics.SetInt64("Bytes (Write)", fields[6] * kSectorBytes);
      statistics.SetInt64("Total Time (Write)", fields[7] * kNanosecondsPerMillisecond);
    }
    Properties driver;
    driver.SetString("IOClass", "IOBlockStorageDriver");
    driver.SetDictionary("Statistics", statistics.Release());
    entries.push_back({BlockStorageDriverClasses(), driver.Release(), -1, {}});
  }
  return entries;
}

std::vector<SysEntry> DescribePCIDevices(const std::string& root) {
  const fs::path devicesFolder = fs::path(root) / "bus" / "pci" / "devices";
  // Each device's folder in the device tree: a bridge's folder holds those behind it, so the
  // folders' order puts a bridge first.
  std::vector<std::pair<fs::path, std::string>> devices;
  for (const std::string& name : FolderNames(devicesFolder)) {
    std::error_code error;
    fs::path folder = fs::canonical(devicesFolder / name, error);
    if (error) {
      folder = devicesFolder / name;
    }
    devices.emplace_back(std::move(folder), name);
  }
  std::sort(devices.begin(), devices.end());

  std::vector<SysEntry> entries;
  std::map<fs::path, int> indexOfFolder;
  for (const auto& [folder, address] : devices) {
    const auto vendor = ReadHex(folder / "vendor");
    const auto device = ReadHex(folder / "device");
    if (!vendor || !device) {
      continue;
    }
    const uint32_t classCode = ReadHex(folder / "class").value_or(0);
    std::string ioName;
    if ((classCode >> 16) == 0x03) {
      ioName = "display";
    } else if ((classCode >> 8) == 0x0604) {
      ioName = "pci-bridge";
    } else {
      ioName = "pci" + LowerHex(*vendor) + "," + LowerHex(*device);
    }
    Properties properties;
    properties.SetUInt32Data("vendor-id", *vendor);
    properties.SetUInt32Data("device-id", *device);
    if (const auto value = ReadHex(folder / "subsystem_vendor")) {
      properties.SetUInt32Data("subsystem-vendor-id", *value);
    }
    if (const auto value = ReadHex(folder / "subsystem_device")) {
      properties.SetUInt32Data("subsystem-id", *value);
    }
    if (const auto value = ReadHex(folder / "revision")) {
      properties.SetUInt32Data("revision-id", *value);
    }
    properties.SetUInt32Data("class-code", classCode);
    properties.SetString("IOName", ioName);
    properties.SetCStringData("name", ioName);
    // "0000:03:00.1": domain, bus, device and function, in hex.
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    if (std::sscanf(address.c_str(), "%x:%x:%x.%x", &domain, &bus, &slot, &function) == 4) {
      properties.SetString("pcidebug", std::to_string(bus) + ":" + std::to_string(slot) + ":" +
                                           std::to_string(function));
    }
    const auto parent = indexOfFolder.find(folder.parent_path());
    indexOfFolder[folder] = static_cast<int>(entries.size());
    entries.push_back({PCIDeviceClasses(), properties.Release(),
                       parent != indexOfFolder.end() ? parent->second : -1, {}});
  }
  return entries;
}

std::vector<SysEntry> DescribeBatteries(const std::string& root) {
  const fs::path supplies = fs::path(root) / "class" / "power_supply";
  std::vector<SysEntry> entries;
  for (const std::string& name : FolderNames(supplies)) {
    const fs::path folder = supplies / name;
    if (ReadAttribute(folder / "type").value_or("") != "Battery") {
      continue;
    }
    Properties properties;
    // The kernel counts microampere-hours (or, for some batteries, microwatt-hours).
    auto milli = [&](const char* charge, const char* energy) -> std::optional<int64_t> {
      if (const auto value = ReadNumber(folder / charge)) {
        return *value / 1000;
      }
      if (const auto value = ReadNumber(folder / energy)) {
        return *value / 1000;
      }
      return std::nullopt;
    };
    if (const auto value = milli("charge_now", "energy_now")) {
      properties.SetInt64("AppleRawCurrentCapacity", *value);
    }
    if (const auto value = milli("charge_full", "energy_full")) {
      properties.SetInt64("AppleRawMaxCapacity", *value);
    }
    if (const auto value = milli("charge_full_design", "energy_full_design")) {
      properties.SetInt64("DesignCapacity", *value);
    }
    if (const auto value = ReadNumber(folder / "capacity")) {
      properties.SetInt64("CurrentCapacity", *value);
      properties.SetInt64("MaxCapacity", 100);
    }
    if (const auto value = ReadNumber(folder / "cycle_count")) {
      properties.SetInt64("CycleCount", *value);
    }
    if (const auto value = ReadNumber(folder / "voltage_now")) {
      properties.SetInt64("Voltage", *value / 1000);
    }
    if (const auto status = ReadAttribute(folder / "status")) {
      properties.SetBool("IsCharging", *status == "Charging");
      properties.SetBool("FullyCharged", *status == "Full");
    }
    const std::string serial = ReadAttribute(folder / "serial_number").value_or("");
    properties.SetString("Serial", serial.empty() ? name : serial);
    if (const auto value = ReadAttribute(folder / "manufacturer"); value && !value->empty()) {
      properties.SetString("Manufacturer", *value);
    }
    if (const auto value = ReadAttribute(folder / "model_name"); value && !value->empty()) {
      properties.SetString("DeviceName", *value);
    }
    entries.push_back({BatteryClasses(), properties.Release(), -1, {}});
  }
  return entries;
}

std::vector<SysEntry> DescribeForClass(const std::string& root, const std::string& className) {
  struct Kind {
    const std::vector<std::string>& classes;
    std::vector<SysEntry> (*describe)(const std::string&);
  };
  const Kind kinds[] = {
      {MediaClasses(), DescribeMedia},
      {BlockStorageDriverClasses(), DescribeBlockStorageDrivers},
      {PCIDeviceClasses(), DescribePCIDevices},
      {BatteryClasses(), DescribeBatteries},
  };
  std::vector<SysEntry> entries;
  for (const Kind& kind : kinds) {
    if (!HasClass(kind.classes, className)) {
      continue;
    }
    const int offset = static_cast<int>(entries.size());
    for (SysEntry& entry : kind.describe(root)) {
      if (entry.parentIndex >= 0) {
        entry.parentIndex += offset;
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::vector<SysEntry> DescribePath(const std::string& root, const std::string& path) {
  if (path != "IODeviceTree:/") {
    return {};
  }
  const fs::path dmi = fs::path(root) / "class" / "dmi" / "id";
  Properties properties;
  if (const auto vendor = ReadAttribute(dmi / "sys_vendor")) {
    properties.SetCStringData("manufacturer", *vendor);
  }
  if (const auto model = ReadAttribute(dmi / "product_name")) {
    properties.SetCStringData("model", *model);
  }
  if (const auto serial = ReadAttribute(dmi / "product_serial")) {
    properties.SetString("IOPlatformSerialNumber", *serial);
  }
  std::vector<SysEntry> entries;
  entries.push_back({{"IOPlatformExpertDevice", "IOService", "IORegistryEntry"},
                     properties.Release(),
                     -1,
                     path});
  return entries;
}

}  // namespace platform::iokit
