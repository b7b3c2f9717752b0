#include "deviceEntity/deviceEntityMacos.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "macos/utils/cfRef.h"
#include "macos/utils/cfStringUtils.h"

namespace telemetry::macos {

namespace {

using quelt::PlatformString;

// The hexadecimal text of bytes in stored order (rule 3 of the header).
PlatformString HexOfBytes(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  PlatformString text;
  text.reserve(size * 2);
  for (size_t i = size; i-- > 0;) {
    if (bytes[i] == 0 && i != 0) {
      continue;
    }
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

// The registry keys read here, made once: a refresh reads thousands of properties.
struct Keys {
  CFStringRef idVendor = CFSTR("idVendor");
  CFStringRef idProduct = CFSTR("idProduct");
  CFStringRef bcdDevice = CFSTR("bcdDevice");
  CFStringRef iSerialNumber = CFSTR("iSerialNumber");
  CFStringRef locationID = CFSTR("locationID");
  CFStringRef bInterfaceNumber = CFSTR("bInterfaceNumber");
  CFStringRef bDeviceClass = CFSTR("bDeviceClass");
  CFStringRef bInterfaceClass = CFSTR("bInterfaceClass");
  CFStringRef vendorId = CFSTR("vendor-id");
  CFStringRef deviceId = CFSTR("device-id");
  CFStringRef classCode = CFSTR("class-code");
  CFStringRef pcidebug = CFSTR("pcidebug");
  CFStringRef ioName = CFSTR("IOName");
  CFStringRef usbVendorString = CFSTR("kUSBVendorString");
  CFStringRef usbVendorName = CFSTR("USB Vendor Name");
  CFStringRef usbProductString = CFSTR("kUSBProductString");
  CFStringRef usbProductName = CFSTR("USB Product Name");
};

const Keys& Key() {
  static const Keys keys;
  return keys;
}

CFTypeRef Lookup(CFStringRef key, CFDictionaryRef dictionary) {
  return dictionary != nullptr ? CFDictionaryGetValue(dictionary, key) : nullptr;
}

// A property value as text (rule 2 of the header).
PlatformString TextOf(CFTypeRef value) {
  if (value == nullptr) {
    return {};
  }
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFNumberGetTypeID()) {
    return DeviceEntityMacos::GetHexStringFromCFNumber(value);
  }
  if (type == CFStringGetTypeID()) {
    return GetStringFromCFString(static_cast<CFStringRef>(value));
  }
  if (type == CFDataGetTypeID()) {
    return DeviceEntityMacos::GetHexStringFromCFData(value);
  }
  if (type == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "1" : "0";
  }
  return {};
}

PlatformString Property(CFStringRef key, CFDictionaryRef dictionary) {
  return TextOf(Lookup(key, dictionary));
}

// The base class of a PCI class code (bits 16 to 23), when the value holds one.
std::optional<uint32_t> PCIBaseClass(CFTypeRef value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (CFGetTypeID(value) == CFDataGetTypeID()) {
    const auto data = static_cast<CFDataRef>(value);
    const UInt8* bytes = CFDataGetBytePtr(data);
    const CFIndex length = CFDataGetLength(data);
    if (bytes == nullptr || length <= 0) {
      return std::nullopt;
    }
    // Least significant byte first, as IOKit stores the property.
    return length >= 3 ? bytes[2] : 0u;
  }
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    int32_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
    return (static_cast<uint32_t>(number) >> 16) & 0xFF;
  }
  return std::nullopt;
}

PlatformString TwoHexDigits(uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return PlatformString{kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

PlatformString TypeOf(const DeviceEntityMacos::TypeTable& table, const PlatformString& code) {
  const auto found = table.find(code);
  return found != table.end() ? PlatformString(found->second)
                              : PlatformString("Unknown Hardware Type");
}

// The first non-empty property of `keys`, else `fallback`.
PlatformString FirstOf(CFDictionaryRef dictionary, std::initializer_list<CFStringRef> keys,
                       std::string_view fallback) {
  for (const CFStringRef key : keys) {
    PlatformString text = Property(key, dictionary);
    if (!text.empty()) {
      return text;
    }
  }
  return PlatformString(fallback);
}

}  // namespace

const DeviceEntityMacos::TypeTable DeviceEntityMacos::s_usbClassCodeToTypeDesc = {
    {"01", "Audio"},
    {"02", "Communications and CDC Control"},
    {"03", "HID (Human Interface Device)"},
    {"05", "Physical"},
    {"06", "Image"},
    {"07", "Printer"},
    {"08", "Mass Storage"},
    {"09", "Hub"},
    {"0A", "CDC-Data"},
    {"0B", "Smart Card"},
    {"0D", "Content Security"},
    {"0E", "Video"},
    {"0F", "Personal Healthcare"},
    {"10", "Audio/Video Devices"},
    {"11", "Billboard Device Class"},
    {"12", "USB Type-C Bridge Class"},
    {"3C", "I3C Device Class"},
    {"DC", "Diagnostic Device"},
    {"E0", "Wireless Controller"},
    {"EF", "Miscellaneous"},
    {"FE", "Application Specific"},
    {"FF", "Vendor Specific"},
};

const DeviceEntityMacos::TypeTable DeviceEntityMacos::s_pciClassCodeToTypeDesc = {
    {"00", "Unclassified"},
    {"01", "Mass Storage Controller"},
    {"02", "Network Controller"},
    {"03", "Display Controller"},
    {"04", "Multimedia Controller"},
    {"05", "Memory Controller"},
    {"06", "Bridge"},
    {"07", "Simple Communication Controller"},
    {"08", "Base System Peripheral"},
    {"09", "Input Device Controller"},
    {"0A", "Docking Station"},
    {"0B", "Processor"},
    {"0C", "Serial Bus Controller"},
    {"0D", "Wireless Controller"},
    {"0E", "Intelligent Controller"},
    {"0F", "Satellite Communication Controller"},
    {"10", "Encryption Controller"},
    {"11", "Signal Processing Controller"},
    {"12", "Processing Accelerator"},
    {"13", "Non-Essential Instrumentation"},
    {"40", "Co-Processor"},
    {"FF", "Unassigned Class (Vendor specific)"},
};

PlatformString DeviceEntityMacos::GetPropertyForKey(std::string_view key,
                                                    CFDictionaryRef dictionary) {
  if (dictionary == nullptr) {
    return {};
  }
  CFRef<CFStringRef> name(CreateCFStringFromString(key));
  if (!name) {
    return {};
  }
  return TextOf(CFDictionaryGetValue(dictionary, name.Get()));
}

PlatformString DeviceEntityMacos::GetHexStringFromCFData(CFTypeRef data) {
  if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) {
    return {};
  }
  const auto bytes = static_cast<CFDataRef>(data);
  const CFIndex length = CFDataGetLength(bytes);
  const UInt8* buffer = CFDataGetBytePtr(bytes);
  if (length <= 0 || buffer == nullptr) {
    return {};
  }
  return HexOfBytes(buffer, static_cast<size_t>(length));
}

PlatformString DeviceEntityMacos::GetHexStringFromCFNumber(CFTypeRef number) {
  if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID()) {
    return {};
  }
  // As the platform's int type; wider and floating values are converted by CoreFoundation.
  int32_t value = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, &value);
  const auto bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  return HexOfBytes(bytes, sizeof(bytes));
}

DeviceEntityMacos::InstanceId DeviceEntityMacos::GetUSBDeviceInstanceIdByDict(
    CFDictionaryRef deviceProperties, CFDictionaryRef interfaceProperties, bool useLocation) {
  const PlatformString vendor = Property(Key().idVendor, deviceProperties);
  const PlatformString product = Property(Key().idProduct, deviceProperties);
  const PlatformString release = Property(Key().bcdDevice, deviceProperties);
  const PlatformString serial = Property(Key().iSerialNumber, deviceProperties);
  const PlatformString interface = Property(Key().bInterfaceNumber, interfaceProperties);
  // Index 0: the device has no serial-number string, so only its place tells units apart.
  const PlatformString unit =
      serial == "00" || useLocation ? Property(Key().locationID, deviceProperties) : serial;
  return vendor + "-" + product + "-" + release + "-" + unit + "-" + interface;
}

DeviceEntityMacos::InstanceId DeviceEntityMacos::GetPCIDeviceInstanceIdByDict(
    CFDictionaryRef deviceProperties, bool useLocation) {
  PlatformString id = Property(Key().vendorId, deviceProperties) + "-" +
                      Property(Key().deviceId, deviceProperties) + "-" +
                      Property(Key().classCode, deviceProperties);
  if (useLocation) {
    id += "-" + Property(Key().pcidebug, deviceProperties);
  }
  return id;
}

PlatformString DeviceEntityMacos::GetDeviceIdByInstanceId(std::string_view instanceId) {
  return std::to_string(quelt::PlatformStringCaseInsensitiveHash(instanceId));
}

PlatformString DeviceEntityMacos::GetClassCodeByDict(CFDictionaryRef deviceProperties,
                                                     CFDictionaryRef interfaceProperties) const {
  if (m_busType == "PCI") {
    // The base class is the class code's top byte; the text form drops zero bytes, so its
    // first two digits would name the subclass of a base class 0.
    if (const auto base = PCIBaseClass(Lookup(Key().classCode, deviceProperties))) {
      return TwoHexDigits(*base);
    }
    PlatformString code = Property(Key().classCode, deviceProperties).substr(0, 2);
    StringToUpper(code);
    return code;
  }
  if (m_busType == "USB") {
    PlatformString code = Property(Key().bDeviceClass, deviceProperties);
    if (code == "00") {
      code = Property(Key().bInterfaceClass, interfaceProperties);
    }
    StringToUpper(code);
    return code;
  }
  return "Unknown";
}

PlatformString DeviceEntityMacos::BoundText(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return PlatformString(text);
  }
  size_t end = limit;
  // Back off continuation bytes (10xxxxxx) so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return PlatformString(text.substr(0, end));
}

TlmPutFlags DeviceEntityMacos::UpdateUSBDeviceEntity(CFDictionaryRef deviceProperties,
                                                     CFDictionaryRef interfaceProperties) {
  TlmPutFlags result = TlmPutFlag::Unchanged;
  result |= TlmPutFrom(m_manufacturer,
                       BoundText(FirstOf(deviceProperties, {Key().usbVendorString, Key().usbVendorName},
                                         "Unknown Manufacturer")));
  PlatformString type = TypeOf(s_usbClassCodeToTypeDesc,
                               GetClassCodeByDict(deviceProperties, interfaceProperties));
  const PlatformString product = BoundText(
      FirstOf(deviceProperties, {Key().usbProductString, Key().usbProductName}, "Unknown Name"));
  result |= TlmPutFrom(m_deviceType, type);
  result |= TlmPutFrom(m_deviceName, product + "-" + type);
  return result;
}

TlmPutFlags DeviceEntityMacos::UpdatePCIDeviceEntity(CFDictionaryRef deviceProperties) {
  TlmPutFlags result = TlmPutFlag::Unchanged;
  result |= TlmPutFrom(m_deviceType,
                       TypeOf(s_pciClassCodeToTypeDesc, GetClassCodeByDict(deviceProperties, nullptr)));
  result |= TlmPutFrom(m_deviceName, BoundText(Property(Key().ioName, deviceProperties)));
  return result;
}

}  // namespace telemetry::macos
