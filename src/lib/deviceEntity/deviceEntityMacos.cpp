/*
 * Reads the properties of a USB or PCI registry entry into structs of plain texts, then makes
 * instance ids, class codes and record fields from those texts. The operations that take
 * dictionaries fill such a struct on the stack and hand it to the operations on texts, so both
 * routes agree. Property values pass through TextOf, which picks the conversion by the
 * CoreFoundation type it finds. The record's bus type must be set before its class code is asked
 * for, because it selects the route. Updates compare before they store and return the union of
 * what the stores did.
 */
#include "deviceEntity/deviceEntityMacos.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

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
  // The index is tested before it is decremented, so the body sees size - 1 down to 0 and a size
  // of 0 gives empty text without wrapping.
  for (size_t i = size; i-- > 0;) {
    // Byte 0 stays even when it is zero, so the number 0 gives "00" and differs from a missing
    // property. Because other zero bytes vanish, 0x1000 and 0x00100000 both give "1000": the text
    // identifies a value but cannot be turned back into it.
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
  // CFSTR gives constant strings that need no release, so the struct needs no destructor.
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
  CFStringRef ioModel = CFSTR("IOModel");
  CFStringRef ioVendor = CFSTR("IOVendor");
  CFStringRef usbVendorString = CFSTR("kUSBVendorString");
  CFStringRef usbVendorName = CFSTR("USB Vendor Name");
  CFStringRef usbProductString = CFSTR("kUSBProductString");
  CFStringRef usbProductName = CFSTR("USB Product Name");
};

const Keys& Key() {
  // Built on the first call, once even when several threads arrive together, and only read
  // afterwards.
  static const Keys keys;
  return keys;
}

// The result is borrowed from the dictionary: use it only while the dictionary is alive, and never
// release it. Null stands for a missing key as well as a missing dictionary.
CFTypeRef Lookup(CFStringRef key, CFDictionaryRef dictionary) {
  return dictionary != nullptr ? CFDictionaryGetValue(dictionary, key) : nullptr;
}

// A property value as text (rule 2 of the header).
PlatformString TextOf(CFTypeRef value) {
  if (value == nullptr) {
    return {};
  }
  // CFGetTypeID must not be given null, so the check above has to come first. Type ids are known
  // only at run time, which is why they are compared one by one.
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
  // Arrays, dictionaries, dates and the like read the same as a missing property.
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
  // Byte 2 of the data holds bits 16 to 23: 30 03 0c 00 gives 0x0c. Data of one or two bytes has
  // no such byte and counts as base class 0, while empty data counts as no value.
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
    // 0x060400 shifted right by 16 leaves 6; the mask drops the number's top byte.
    return (static_cast<uint32_t>(number) >> 16) & 0xFF;
  }
  return std::nullopt;
}

// Upper case, as the keys of both class tables are: 12 gives "0C". Bits above the low byte are
// ignored.
PlatformString TwoHexDigits(uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return PlatformString{kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

// The match is exact, so a lower-case or empty code misses. The view points into the table or at a
// literal, so it lives as long as the table does.
std::string_view TypeOf(const DeviceEntityMacos::TypeTable& table, const PlatformString& code) {
  const auto found = table.find(code);
  return found != table.end() ? std::string_view(found->second)
                              : std::string_view("Unknown Hardware Type");
}

// BoundText without a copy.
std::string_view BoundView(std::string_view text,
                           size_t limit = DeviceEntityMacos::kMaxDeviceTextBytes) {
  if (text.size() <= limit) {
    return text;
  }
  // The text is longer than `limit` here, so text[limit], the first byte to be dropped, can be
  // read. If it continues a sequence, the cut moves back to that sequence's first byte, which is
  // dropped too: for "a" followed by the three bytes E2 82 AC and a limit of 3, `end` goes 3, 2, 1
  // and "a" remains.
  size_t end = limit;
  // Back off continuation bytes (10xxxxxx) so no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  // The result points into the caller's text and must not outlive it.
  return text.substr(0, end);
}

// TlmPutFrom for a text, without a copy when the field holds it already.
TlmPutFlag PutText(PlatformString& field, std::string_view value) {
  if (field == value) {
    return TlmPutFlag::Unchanged;
  }
  field.assign(value);
  return TlmPutFlag::Changed;
}

// The first non-empty property of `keys`, else `fallback`.
PlatformString FirstOf(CFDictionaryRef dictionary, std::initializer_list<CFStringRef> keys,
                       std::string_view fallback) {
  for (const CFStringRef key : keys) {
    PlatformString text = Property(key, dictionary);
    // A key that holds an empty string or a type without a text form is passed over just like an
    // absent key.
    if (!text.empty()) {
      return text;
    }
  }
  return PlatformString(fallback);
}

}  // namespace

// Keys have the form that USBClassCode returns, two upper-case digits. A key in lower case would
// never be found.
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

// Keyed by the base class alone, so all subclasses share one name: class codes 0x030000 and
// 0x030200 are both found under "03".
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
  // A new string is made for each call, a cost that the prebuilt keys spare the struct readers
  // below. If it cannot be made, the property reads as missing.
  CFRef<CFStringRef> name(CreateCFStringFromString(key));
  if (!name) {
    return {};
  }
  return TextOf(CFDictionaryGetValue(dictionary, name.Get()));
}

PlatformString DeviceEntityMacos::GetHexStringFromCFData(CFTypeRef data) {
  // TextOf has already checked the type, but this operation is public and can be called with any
  // object, and the cast below is valid only for a data object.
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
  // The result of the call is not needed: for a number that does not fit, CoreFoundation still
  // stores the nearest int, so 0x100000000 reads as "7fffffff".
  CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, &value);
  const auto bits = static_cast<uint32_t>(value);
  // Shifts fix the byte order whatever the machine's own is. 0x05AC becomes AC 05 00 00, which
  // HexOfBytes reads from the end as "05ac".
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  return HexOfBytes(bytes, sizeof(bytes));
}

// Assigns all the device texts, so a struct can be used again for the next device with nothing
// left over. The two interface texts are not touched here; ReadInterface has to replace them.
void DeviceEntityMacos::USBTexts::ReadDevice(CFDictionaryRef deviceProperties) {
  vendor = Property(Key().idVendor, deviceProperties);
  product = Property(Key().idProduct, deviceProperties);
  release = Property(Key().bcdDevice, deviceProperties);
  serial = Property(Key().iSerialNumber, deviceProperties);
  location = Property(Key().locationID, deviceProperties);
  deviceClass = Property(Key().bDeviceClass, deviceProperties);
  manufacturer = FirstOf(deviceProperties, {Key().usbVendorString, Key().usbVendorName},
                         "Unknown Manufacturer");
  productName = FirstOf(deviceProperties, {Key().usbProductString, Key().usbProductName},
                        "Unknown Name");
}

// A null dictionary empties both texts, which also clears those of an interface read earlier into
// the same struct.
void DeviceEntityMacos::USBTexts::ReadInterface(CFDictionaryRef interfaceProperties) {
  interfaceNumber = Property(Key().bInterfaceNumber, interfaceProperties);
  interfaceClass = Property(Key().bInterfaceClass, interfaceProperties);
}

void DeviceEntityMacos::PCITexts::Read(CFDictionaryRef deviceProperties) {
  vendor = Property(Key().vendorId, deviceProperties);
  device = Property(Key().deviceId, deviceProperties);
  // The raw value is kept beside its text because the text loses byte positions: 00 01 00 00
  // becomes "0100", although its base class is 00.
  const CFTypeRef code = Lookup(Key().classCode, deviceProperties);
  classCode = TextOf(code);
  // The base class is the class code's top byte; the text form drops zero bytes, so its
  // first two digits would name the subclass of a base class 0.
  if (const auto base = PCIBaseClass(code)) {
    baseClass = TwoHexDigits(*base);
  } else {
    // Taken when the value is missing, is empty data or is neither data nor a number. A missing
    // value leaves the base class empty, which no table key matches, so the type becomes the
    // unknown one.
    baseClass = classCode.substr(0, 2);
    StringToUpper(baseClass);
  }
  location = Property(Key().pcidebug, deviceProperties);
  // Names of the device and its maker, where the registry has them, before the bare "IOName".
  auto text = [&](CFStringRef key) -> std::optional<PlatformString> {
    const CFTypeRef value = Lookup(key, deviceProperties);
    // Stricter than Property, which would turn a number or data into hexadecimal text; here such a
    // value counts as no name.
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
      return std::nullopt;
    }
    return TextOf(value);
  };
  // Any string under "IOModel" wins, even an empty one, since the optional then holds a value.
  name = text(Key().ioModel).value_or(Property(Key().ioName, deviceProperties));
  // Left without a value, this tells UpdatePCIDeviceEntityFrom to keep the manufacturer that the
  // record has.
  manufacturer = text(Key().ioVendor);
}

PlatformString DeviceEntityMacos::USBInstanceId(const USBTexts& texts, bool useLocation,
                                                bool withInterface) {
  PlatformString id;
  USBInstanceId(texts, useLocation, withInterface, id);
  return id;
}

// Only an index that reads "00" switches to the location by itself. An absent index reads as empty
// text, so without the location form its place stays empty, as in "05ac-8290-0100--00".
void DeviceEntityMacos::USBInstanceId(const USBTexts& texts, bool useLocation, bool withInterface,
                                      PlatformString& id) {
  // Index 0: the device has no serial-number string, so only its place tells units apart.
  const PlatformString& unit = texts.serial == "00" || useLocation ? texts.location : texts.serial;
  // `id` is emptied before the texts are read, so it must not be one of the strings in `texts`.
  id.clear();
  // The 4 counts the dashes between the five parts.
  id.reserve(texts.vendor.size() + texts.product.size() + texts.release.size() + unit.size() +
             texts.interfaceNumber.size() + 4);
  id.append(texts.vendor).append("-").append(texts.product).append("-").append(texts.release);
  // The dash after the unit is written even when no interface part follows, so an id without one
  // ends in a dash.
  id.append("-").append(unit).append("-");
  if (withInterface) {
    id.append(texts.interfaceNumber);
  }
}

PlatformString DeviceEntityMacos::PCIInstanceId(const PCITexts& texts, bool useLocation) {
  PlatformString id;
  PCIInstanceId(texts, useLocation, id);
  return id;
}

void DeviceEntityMacos::PCIInstanceId(const PCITexts& texts, bool useLocation, PlatformString& id) {
  id.clear();
  id.append(texts.vendor).append("-").append(texts.device).append("-").append(texts.classCode);
  // The location brings its own dash, so the plain form has no trailing dash, unlike a USB id
  // without an interface.
  if (useLocation) {
    id.append("-").append(texts.location);
  }
}

// Comparing with "00" works because a zero number keeps its first byte. An absent device class is
// empty text rather than "00", so the result is then empty and the interface class is not
// consulted.
PlatformString DeviceEntityMacos::USBClassCode(const USBTexts& texts) {
  PlatformString code = texts.deviceClass == "00" ? texts.interfaceClass : texts.deviceClass;
  // Property texts have lower-case digits and the table keys upper-case ones: "ef" has to become
  // "EF" to be found.
  StringToUpper(code);
  return code;
}

DeviceEntityMacos::InstanceId DeviceEntityMacos::GetUSBDeviceInstanceIdByDict(
    CFDictionaryRef deviceProperties, CFDictionaryRef interfaceProperties, bool useLocation) {
  USBTexts texts;
  texts.ReadDevice(deviceProperties);
  texts.ReadInterface(interfaceProperties);
  // The interface part is asked for even when the dictionary is null; its text is then empty and
  // the id just ends after the last dash.
  return USBInstanceId(texts, useLocation, true);
}

DeviceEntityMacos::InstanceId DeviceEntityMacos::GetPCIDeviceInstanceIdByDict(
    CFDictionaryRef deviceProperties, bool useLocation) {
  PCITexts texts;
  texts.Read(deviceProperties);
  return PCIInstanceId(texts, useLocation);
}

PlatformString DeviceEntityMacos::GetDeviceIdByInstanceId(std::string_view instanceId) {
  PlatformString id;
  GetDeviceIdByInstanceId(instanceId, id);
  return id;
}

void DeviceEntityMacos::GetDeviceIdByInstanceId(std::string_view instanceId, PlatformString& id) {
  // `instanceId` is not read again after this line, so it may view the very string that `id`
  // refers to.
  const uint64_t hash = quelt::PlatformStringCaseInsensitiveHash(instanceId);
  // A 64-bit value has at most 20 decimal digits, so the conversion cannot run out of room and
  // only its end pointer is used. It writes no terminating zero.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), hash).ptr;
  id.assign(digits, end);
}

PlatformString DeviceEntityMacos::GetClassCodeByDict(CFDictionaryRef deviceProperties,
                                                     CFDictionaryRef interfaceProperties) const {
  if (m_busType == "PCI") {
    PCITexts texts;
    texts.Read(deviceProperties);
    return texts.baseClass;
  }
  if (m_busType == "USB") {
    USBTexts texts;
    texts.ReadDevice(deviceProperties);
    texts.ReadInterface(interfaceProperties);
    return USBClassCode(texts);
  }
  // This is no key of either table, so a record on another bus gets the unknown hardware type.
  return "Unknown";
}

PlatformString DeviceEntityMacos::BoundText(std::string_view text, size_t limit) {
  return PlatformString(BoundView(text, limit));
}

TlmPutFlags DeviceEntityMacos::UpdateUSBDeviceEntityFrom(const USBTexts& texts,
                                                         const PlatformString& classCode) {
  // A refresh updates every record: what it stores is compared in place and copied only when it
  // changed.
  TlmPutFlags result = TlmPutFlag::Unchanged;
  result |= PutText(m_manufacturer, BoundView(texts.manufacturer));
  const std::string_view type = TypeOf(s_usbClassCodeToTypeDesc, classCode);
  const std::string_view product = BoundView(texts.productName);
  result |= PutText(m_deviceType, type);
  // The name: "<product>-<type>".
  const std::string_view name = m_deviceName;
  // Compares the name piece by piece instead of building it first. The length test must come
  // first, as it keeps name[product.size()] in range: "USB Receiver" and "Hub" need 12 + 1 + 3 =
  // 16 bytes.
  if (name.size() == product.size() + 1 + type.size() &&
      name.substr(0, product.size()) == product && name[product.size()] == '-' &&
      name.substr(product.size() + 1) == type) {
    result |= TlmPutFlag::Unchanged;
  } else {
    m_deviceName.assign(product).append("-").append(type);
    result |= TlmPutFlag::Changed;
  }
  // The union starts out with Unchanged, so an update that stored something returns Changed and
  // Unchanged together. Callers have to test for the Changed bit rather than compare with it.
  return result;
}

TlmPutFlags DeviceEntityMacos::UpdatePCIDeviceEntityFrom(const PCITexts& texts) {
  TlmPutFlags result = TlmPutFlag::Unchanged;
  // Uses the base class straight from the texts, so the record's bus type plays no part in this
  // update.
  result |= PutText(m_deviceType, TypeOf(s_pciClassCodeToTypeDesc, texts.baseClass));
  result |= PutText(m_deviceName, BoundView(texts.name));
  // Without a maker in the registry the old manufacturer stays, whereas the USB update stores a
  // fallback text.
  if (texts.manufacturer) {
    result |= PutText(m_manufacturer, BoundView(*texts.manufacturer));
  }
  return result;
}

TlmPutFlags DeviceEntityMacos::UpdateUSBDeviceEntity(CFDictionaryRef deviceProperties,
                                                     CFDictionaryRef interfaceProperties) {
  USBTexts texts;
  texts.ReadDevice(deviceProperties);
  texts.ReadInterface(interfaceProperties);
  // The class code follows `m_busType`, so the record must already say "USB"; with any other bus,
  // the code looked up in the USB table is not the one of this device.
  return UpdateUSBDeviceEntityFrom(texts,
                                   GetClassCodeByDict(deviceProperties, interfaceProperties));
}

TlmPutFlags DeviceEntityMacos::UpdatePCIDeviceEntity(CFDictionaryRef deviceProperties) {
  PCITexts texts;
  texts.Read(deviceProperties);
  return UpdatePCIDeviceEntityFrom(texts);
}

}  // namespace telemetry::macos
