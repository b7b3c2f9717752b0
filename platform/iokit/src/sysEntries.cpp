#include "sysEntries.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "pciIds.h"

namespace platform::iokit {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxAttributeBytes = 4096;

}  // namespace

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

namespace {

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

// A number the kernel writes in hexadecimal without a prefix, as USB attributes are ("05ac").
std::optional<uint32_t> ReadPlainHex(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text || text->empty() || text->size() > 8) {
    return std::nullopt;
  }
  uint32_t value = 0;
  const char* last = text->data() + text->size();
  const auto [end, error] = std::from_chars(text->data(), last, value, 16);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return value;
}

// A decimal number that the kernel may pad with leading blanks (" 0").
std::optional<int64_t> ReadPaddedNumber(const fs::path& path) {
  auto text = ReadAttribute(path);
  if (!text) {
    return std::nullopt;
  }
  const size_t first = text->find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  const char* last = text->data() + text->size();
  const auto [end, error] = std::from_chars(text->data() + first, last, value);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return value;
}

// The first `size` bytes of a binary attribute; fewer when the file is shorter.
std::string ReadBytes(const fs::path& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in) {
    return {};
  }
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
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
  // The platform keeps USB descriptor fields as 32-bit numbers.
  void SetInt32(const char* key, int32_t number) {
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number);
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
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
  void SetBytes(const char* key, const std::vector<UInt8>& bytes) {
    CFDataRef value =
        CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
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

const std::vector<std::string>& USBDeviceClasses() {
  // The platform's older and newer class names of a USB device.
  static const std::vector<std::string> classes = {"IOUSBDevice", "IOUSBHostDevice", "IOUSBNub",
                                                   "IOService", "IORegistryEntry"};
  return classes;
}

const std::vector<std::string>& USBInterfaceClasses() {
  static const std::vector<std::string> classes = {"IOUSBInterface", "IOUSBNub", "IOService",
                                                   "IORegistryEntry"};
  return classes;
}

const std::vector<std::string>& BatteryClasses() {
  static const std::vector<std::string> classes = {"AppleSmartBattery", "IOPMPowerSource",
                                                   "IOService", "IORegistryEntry"};
  return classes;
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

const std::vector<std::string>& NetworkClasses() {
  static const std::vector<std::string> classes = {
      "IOEthernetInterface", "IONetworkInterface", "IOEthernetController", "IONetworkController",
      "IOService",           "IORegistryEntry"};
  return classes;
}

// The six bytes of a link address "aa:bb:cc:dd:ee:ff".
std::optional<std::vector<UInt8>> LinkAddress(const std::string& text) {
  std::vector<UInt8> bytes;
  for (size_t at = 0; at < text.size(); at += 3) {
    const char* first = text.data() + at;
    const char* last = text.data() + std::min(at + 2, text.size());
    unsigned value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc() || end != last || last - first != 2 ||
        (at + 2 < text.size() && text[at + 2] != ':')) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<UInt8>(value));
  }
  if (bytes.size() != 6) {
    return std::nullopt;
  }
  return bytes;
}

// The key of the registered entry of a link's device: its USB interface or its PCI function;
// empty for a device of another bus.
std::string DeviceKey(const fs::path& device) {
  std::error_code error;
  const fs::path folder = fs::canonical(device, error);
  if (error) {
    return {};
  }
  const std::string name = folder.filename().string();
  if (fs::exists(folder / "bInterfaceNumber", error)) {
    return std::string(SysKindPrefix(SysKind::usb)) + name;
  }
  if (fs::exists(folder / "vendor", error) && fs::exists(folder / "class", error)) {
    return std::string(SysKindPrefix(SysKind::pci)) + name;
  }
  return {};
}

bool HasClass(const std::vector<std::string>& classes, const std::string& className) {
  return std::find(classes.begin(), classes.end(), className) != classes.end();
}

// "IOVendor" and "IOModel": the names the PCI id database gives the function, "Unknown" for
// one it does not give.
void SetNames(Properties& properties, const std::map<PciId, PciNames>& names, const PciId& id) {
  const auto found = names.find(id);
  const PciNames none;
  const PciNames& known = found != names.end() ? found->second : none;
  properties.SetString("IOVendor", known.vendor.value_or("Unknown"));
  properties.SetString("IOModel", known.device.value_or("Unknown"));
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
                       {},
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
                         {},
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
    entries.push_back({BlockStorageDriverClasses(), driver.Release(), -1, {}, {}});
  }
  return entries;
}

std::vector<SysEntry> DescribePCIDevices(const std::string& root, const std::string& pciIds) {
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

  std::set<PciId> ids;
  for (const auto& [folder, address] : devices) {
    const auto vendor = ReadHex(folder / "vendor");
    const auto device = ReadHex(folder / "device");
    if (vendor && device) {
      ids.insert({*vendor, *device});
    }
  }
  const std::map<PciId, PciNames> names = LookUpPciNames(pciIds, ids);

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
    SetNames(properties, names, {*vendor, *device});
    // "0000:03:00.1": domain, bus, device and function, in hex.
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    if (std::sscanf(address.c_str(), "%x:%x:%x.%x", &domain, &bus, &slot, &function) == 4) {
      properties.SetString("pcidebug", std::to_string(bus) + ":" + std::to_string(slot) + ":" +
                                           std::to_string(function));
    }
    const auto parent = indexOfFolder.find(folder.parent_path());
    indexOfFolder[folder] = static_cast<int>(entries.size());
    entries.push_back({PCIDeviceClasses(), properties.Release(),
                       parent != indexOfFolder.end() ? parent->second : -1, {},
                       std::string(SysKindPrefix(SysKind::pci)) + address});
  }
  return entries;
}

namespace {

// The platform's location of a USB device: the bus number in the top byte, then the port of
// each hub on the way, one per nibble ("1.4" on bus 20 gives 0x14140000). A port above 15 does
// not fit its nibble and is cut to it.
uint32_t LocationID(int64_t bus, const std::string& devicePath) {
  uint32_t location = static_cast<uint32_t>(bus & 0xFF) << 24;
  int shift = 20;
  size_t at = 0;
  while (at < devicePath.size() && shift >= 0) {
    const size_t dot = devicePath.find('.', at);
    const std::string port = devicePath.substr(at, dot == std::string::npos ? dot : dot - at);
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0) {
      break;  // "0": a root hub, which has no port
    }
    location |= (number & 0xF) << shift;
    shift -= 4;
    if (dot == std::string::npos) {
      break;
    }
    at = dot + 1;
  }
  return location;
}

// Sets a text and its "kUSB...String" twin, when the device has the text.
void SetUSBString(Properties& properties, const fs::path& file, const char* name,
                  const char* twin) {
  if (const auto text = ReadAttribute(file); text && !text->empty()) {
    properties.SetString(name, *text);
    properties.SetString(twin, *text);
  }
}

CFDictionaryRef USBDeviceProperties(const fs::path& folder) {
  const auto vendor = ReadPlainHex(folder / "idVendor");
  const auto product = ReadPlainHex(folder / "idProduct");
  if (!vendor || !product) {
    return nullptr;
  }
  Properties properties;
  properties.SetInt32("idVendor", static_cast<int32_t>(*vendor));
  properties.SetInt32("idProduct", static_cast<int32_t>(*product));
  const std::pair<const char*, const char*> numbers[] = {
      {"bcdDevice", "bcdDevice"},
      {"bDeviceClass", "bDeviceClass"},
      {"bDeviceSubClass", "bDeviceSubClass"},
      {"bDeviceProtocol", "bDeviceProtocol"},
  };
  for (const auto& [file, key] : numbers) {
    if (const auto value = ReadPlainHex(folder / file)) {
      properties.SetInt32(key, static_cast<int32_t>(*value));
    }
  }
  // The device descriptor leads the descriptors file: the string indices are its bytes 14 to 16.
  const std::string descriptor = ReadBytes(folder / "descriptors", 18);
  std::error_code ignored;
  if (descriptor.size() == 18) {
    properties.SetInt32("iManufacturer", static_cast<uint8_t>(descriptor[14]));
    properties.SetInt32("iProduct", static_cast<uint8_t>(descriptor[15]));
    properties.SetInt32("iSerialNumber", static_cast<uint8_t>(descriptor[16]));
  } else if (!fs::exists(folder / "serial", ignored)) {
    properties.SetInt32("iSerialNumber", 0);
  }
  if (const auto address = ReadNumber(folder / "devnum")) {
    properties.SetInt32("USB Address", static_cast<int32_t>(*address));
  }
  const auto bus = ReadNumber(folder / "busnum");
  const auto devicePath = ReadAttribute(folder / "devpath");
  if (bus && devicePath) {
    properties.SetInt32("locationID", static_cast<int32_t>(LocationID(*bus, *devicePath)));
  }
  SetUSBString(properties, folder / "manufacturer", "USB Vendor Name", "kUSBVendorString");
  SetUSBString(properties, folder / "product", "USB Product Name", "kUSBProductString");
  SetUSBString(properties, folder / "serial", "USB Serial Number", "kUSBSerialNumberString");
  return properties.Release();
}

CFDictionaryRef USBInterfaceProperties(const fs::path& folder) {
  Properties properties;
  const char* numbers[] = {"bInterfaceNumber", "bInterfaceClass", "bInterfaceSubClass",
                           "bInterfaceProtocol", "bNumEndpoints"};
  for (const char* key : numbers) {
    if (const auto value = ReadPlainHex(folder / key)) {
      properties.SetInt32(key, static_cast<int32_t>(*value));
    }
  }
  if (const auto setting = ReadPaddedNumber(folder / "bAlternateSetting")) {
    properties.SetInt32("bAlternateSetting", static_cast<int32_t>(*setting));
  }
  if (const auto name = ReadAttribute(folder / "interface"); name && !name->empty()) {
    properties.SetString("USB Interface Name", *name);
  }
  return properties.Release();
}

}  // namespace

std::vector<SysEntry> DescribeUSBDevices(const std::string& root) {
  const fs::path devicesFolder = fs::path(root) / "bus" / "usb" / "devices";
  // Each folder in the device tree: a device's folder holds its interfaces and what lies behind
  // it (a hub's devices), so the folders' order puts a device before them.
  std::vector<std::pair<fs::path, std::string>> folders;
  for (const std::string& name : FolderNames(devicesFolder)) {
    std::error_code error;
    fs::path folder = fs::canonical(devicesFolder / name, error);
    if (error) {
      folder = devicesFolder / name;
    }
    folders.emplace_back(std::move(folder), name);
  }
  std::sort(folders.begin(), folders.end());

  std::vector<SysEntry> entries;
  std::map<fs::path, int> deviceAtFolder;
  const std::string prefix = SysKindPrefix(SysKind::usb);
  for (const auto& [folder, name] : folders) {
    // Interfaces are named "<device>:<configuration>.<interface>".
    const bool isInterface = name.find(':') != std::string::npos;
    const auto parent = deviceAtFolder.find(folder.parent_path());
    if (isInterface) {
      if (parent == deviceAtFolder.end()) {
        continue;
      }
      entries.push_back({USBInterfaceClasses(), USBInterfaceProperties(folder), parent->second,
                         {}, prefix + name});
      continue;
    }
    CFDictionaryRef properties = USBDeviceProperties(folder);
    if (properties == nullptr) {
      continue;
    }
    deviceAtFolder[folder] = static_cast<int>(entries.size());
    entries.push_back({USBDeviceClasses(), properties,
                       parent != deviceAtFolder.end() ? parent->second : -1, {}, prefix + name});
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
    entries.push_back({BatteryClasses(), properties.Release(), -1, {}, {}});
  }
  return entries;
}

std::vector<SysEntry> DescribeNetworkInterfaces(const std::string& root,
                                               const std::string& pciIds) {
  std::vector<SysEntry> entries;
  const fs::path netFolder = fs::path(root) / "class" / "net";
  for (const std::string& name : FolderNames(netFolder)) {
    const fs::path link = netFolder / name;
    if (ReadNumber(link / "type") != 1) {  // ARPHRD_ETHER
      continue;
    }
    int parentIndex = -1;
    std::error_code error;
    if (fs::exists(link / "device", error)) {
      Properties controller;
      controller.SetString("IOClass", "IOEthernetController");
      const std::string deviceKey = DeviceKey(link / "device");
      // A driver names its controller; for a card on the PCI bus the id database does. The
      // adapter of a USB device is named by that device's strings instead.
      if (StartsWith(deviceKey, SysKindPrefix(SysKind::pci))) {
        const auto vendor = ReadHex(link / "device" / "vendor");
        const auto device = ReadHex(link / "device" / "device");
        if (vendor && device) {
          SetNames(controller, LookUpPciNames(pciIds, {{*vendor, *device}}), {*vendor, *device});
        }
      }
      SysEntry entry{{"IOEthernetController", "IONetworkController", "IOService",
                      "IORegistryEntry"},
                     controller.Release(), -1, {}, {}};
      entry.parentKey = deviceKey;
      entries.push_back(std::move(entry));
      parentIndex = static_cast<int>(entries.size()) - 1;
    }
    Properties interface;
    interface.SetString("BSD Name", name);
    if (const auto address = ReadAttribute(link / "address")) {
      if (const auto bytes = LinkAddress(*address)) {
        interface.SetBytes("IOMACAddress", *bytes);
      }
    }
    SysEntry entry{{"IOEthernetInterface", "IONetworkInterface", "IOService", "IORegistryEntry"},
                   interface.Release(), parentIndex, {}, {}};
    entry.interfaceName = name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SysEntry> DescribeForClass(const std::string& root, const std::string& className,
                                       const std::string& pciIds) {
  struct Kind {
    const std::vector<std::string>& classes;
    std::function<std::vector<SysEntry>(const std::string&)> describe;
  };
  const Kind kinds[] = {
      {MediaClasses(), DescribeMedia},
      {BlockStorageDriverClasses(), DescribeBlockStorageDrivers},
      {BatteryClasses(), DescribeBatteries},
      {NetworkClasses(),
       [&pciIds](const std::string& at) { return DescribeNetworkInterfaces(at, pciIds); }},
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

std::vector<SysKind> SysKindsForClass(const std::string& className) {
  std::vector<SysKind> kinds;
  if (HasClass(PCIDeviceClasses(), className)) {
    kinds.push_back(SysKind::pci);
  }
  if (HasClass(USBDeviceClasses(), className) || HasClass(USBInterfaceClasses(), className)) {
    kinds.push_back(SysKind::usb);
  }
  // The parents of the network interfaces' controllers.
  if (HasClass(NetworkClasses(), className)) {
    for (SysKind kind : {SysKind::pci, SysKind::usb}) {
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        kinds.push_back(kind);
      }
    }
  }
  return kinds;
}

std::vector<SysEntry> DescribeKind(const std::string& root, SysKind kind,
                                   const std::string& pciIds) {
  return kind == SysKind::pci ? DescribePCIDevices(root, pciIds) : DescribeUSBDevices(root);
}

const char* SysKindPrefix(SysKind kind) {
  return kind == SysKind::pci ? "pci:" : "usb:";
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
                     path,
                     {}});
  return entries;
}

}  // namespace platform::iokit
