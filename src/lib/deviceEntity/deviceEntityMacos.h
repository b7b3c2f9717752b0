// The identity of a USB or PCI device from its IOKit registry properties: the device instance
// id, the device id derived from it, the class code, the device type named after it, the
// manufacturer and the device name.
//
// Contract:
//  1. Every value comes from the property dictionaries alone (as IOKit gives them for one
//     registry entry; borrowed, never retained here; a missing dictionary is allowed anywhere):
//     the same dictionaries always give the same texts. Nothing fails, logs or throws; the
//     instance-id operations always hold a text.
//  2. Property text: a number or a data object as hexadecimal text (rule 3), a string as its
//     UTF-8 text, a boolean as "1" or "0", anything else (or nothing) as empty text.
//  3. Hexadecimal text: the bytes from the last stored to the first (a number's four bytes,
//     least significant first in memory), two lower-case digits each, every zero byte left out
//     but the first stored one: 0x0100 gives "0100", 0x00100000 gives "1000", the data bytes
//     86 80 00 00 give "8086".
//  4. USB instance id: "<idVendor>-<idProduct>-<bcdDevice>-<iSerialNumber>-<bInterfaceNumber>",
//     with "locationID" in place of the serial index when that index is "00" (no serial-number
//     string) or the location form is asked for; the interface part is empty without an
//     interface dictionary. PCI: "<vendor-id>-<device-id>-<class-code>", and for the location
//     form "-<pcidebug>" (the bus location) after it.
//  5. Device id: 64-bit FNV-1a over the instance id with ASCII letters lowered, in decimal; it
//     is stored in the cache file and reported, so it never changes between builds.
//  6. Class code, two upper-case hexadecimal digits, by `m_busType`: PCI, the base class (bits
//     16 to 23 of "class-code"); USB, "bDeviceClass", or "bInterfaceClass" when the device's
//     class is "00" (defined per interface); any other bus, "Unknown". Device types are named by
//     the class-code tables, "Unknown Hardware Type" for a code outside them.
//  7. The update operations write `m_manufacturer`, `m_deviceType` and `m_deviceName` (PCI: the
//     last two, and the first where the registry names the maker with "IOVendor", as the
//     registry of Linux does from the PCI id database) and return the union of what each store
//     did (Changed or Unchanged). Texts that a device chooses (its vendor, product and name
//     strings) are kept to kMaxDeviceTextBytes, cut at a character boundary.
//  8. USBTexts and PCITexts hold the property texts (rule 2) that a record is made of, each
//     property read once; the operations on them give what the dictionary operations give for
//     the same dictionaries, which are built on them.
//  9. The tables are built before main and only read afterwards; the operations keep no state
//     beyond the record's fields, which whoever shares the record guards.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "deviceEntity/deviceEntity.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class DeviceEntityMacos : public virtual DeviceEntity {
 public:
  using TypeTable = std::unordered_map<std::string, std::string>;
  using InstanceId = quelt::expected<quelt::PlatformString, TlmStatus>;

  // The bound of a text the device chooses (a USB string descriptor holds at most 126 UTF-16
  // units).
  static constexpr size_t kMaxDeviceTextBytes = 256;

  // USB class codes and PCI base-class codes to device type names, 22 entries each.
  static const TypeTable s_usbClassCodeToTypeDesc;
  static const TypeTable s_pciClassCodeToTypeDesc;

  DeviceEntityMacos() = default;
  DeviceEntityMacos(const DeviceEntityMacos&) = default;
  DeviceEntityMacos& operator=(const DeviceEntityMacos&) = default;
  virtual ~DeviceEntityMacos() = default;

  // The texts of a USB device and of one of its interfaces (rule 8). The manufacturer and
  // product name are the first of their keys that has a text, else their fallback, unbounded.
  struct USBTexts {
    quelt::PlatformString vendor, product, release, serial, location, deviceClass;
    quelt::PlatformString manufacturer, productName;
    // Empty without an interface dictionary.
    quelt::PlatformString interfaceNumber, interfaceClass;

    void ReadDevice(CFDictionaryRef deviceProperties);
    void ReadInterface(CFDictionaryRef interfaceProperties);
  };
  // The texts of a PCI function (rule 8); `baseClass` is its class code of rule 6. `name` is the
  // text "IOModel" where the registry names the device, else "IOName"; `manufacturer` the text
  // "IOVendor" where it names the maker.
  struct PCITexts {
    quelt::PlatformString vendor, device, classCode, baseClass, location, name;
    std::optional<quelt::PlatformString> manufacturer;

    void Read(CFDictionaryRef deviceProperties);
  };

  // Rule 4 over the texts; without `withInterface` the interface part is empty.
  static quelt::PlatformString USBInstanceId(const USBTexts& texts, bool useLocation,
                                             bool withInterface);
  static quelt::PlatformString PCIInstanceId(const PCITexts& texts, bool useLocation);
  // The same into `id` (replacing what it held), which keeps its storage.
  static void USBInstanceId(const USBTexts& texts, bool useLocation, bool withInterface,
                            quelt::PlatformString& id);
  static void PCIInstanceId(const PCITexts& texts, bool useLocation, quelt::PlatformString& id);
  // Rule 6 for a USB device.
  static quelt::PlatformString USBClassCode(const USBTexts& texts);
  // Rule 7 over the texts; `classCode` as GetClassCodeByDict gives it for the record's bus.
  TlmPutFlags UpdateUSBDeviceEntityFrom(const USBTexts& texts,
                                        const quelt::PlatformString& classCode);
  TlmPutFlags UpdatePCIDeviceEntityFrom(const PCITexts& texts);

  virtual TlmPutFlags UpdateUSBDeviceEntity(CFDictionaryRef deviceProperties,
                                            CFDictionaryRef interfaceProperties);
  virtual TlmPutFlags UpdatePCIDeviceEntity(CFDictionaryRef deviceProperties);

  static quelt::PlatformString GetPropertyForKey(std::string_view key, CFDictionaryRef dictionary);
  static quelt::PlatformString GetHexStringFromCFData(CFTypeRef data);
  static quelt::PlatformString GetHexStringFromCFNumber(CFTypeRef number);
  static InstanceId GetUSBDeviceInstanceIdByDict(CFDictionaryRef deviceProperties,
                                                 CFDictionaryRef interfaceProperties,
                                                 bool useLocation);
  static InstanceId GetPCIDeviceInstanceIdByDict(CFDictionaryRef deviceProperties,
                                                 bool useLocation = false);
  static quelt::PlatformString GetDeviceIdByInstanceId(std::string_view instanceId);
  static void GetDeviceIdByInstanceId(std::string_view instanceId, quelt::PlatformString& id);
  quelt::PlatformString GetClassCodeByDict(CFDictionaryRef deviceProperties,
                                           CFDictionaryRef interfaceProperties) const;

  // `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
  static quelt::PlatformString BoundText(std::string_view text, size_t limit = kMaxDeviceTextBytes);
};

}  // namespace telemetry::macos
