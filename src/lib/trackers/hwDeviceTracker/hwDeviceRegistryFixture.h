// Test and benchmark helpers: USB devices with their interfaces and PCI functions given to the
// IOKit stand-in's registry through its control interface, with the properties the platform
// keeps (header only; link platform_iokit).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iokit/Control.h"

namespace telemetry::testing {

// Each public helper fills a property dictionary and passes it to Add, which registers the entry
// and gives up the dictionary. The handle returned for a USB device serves as the parent of its
// interfaces.
class RegistryFixture {
 public:
  struct USBDevice {
    int32_t vendor = 0x05AC;
    int32_t product = 0x8290;
    int32_t release = 0x0100;
    int32_t serialIndex = 3;
    uint32_t location = 0x14100000;
    int32_t deviceClass = 0;
    std::string productName = "USB Receiver";
    std::string vendorName = "Apple Inc.";
  };

  static io_registry_entry_t AddUSBDevice(const USBDevice& d) {
    CFMutableDictionaryRef p = NewDictionary();
    SetNumber(p, "idVendor", d.vendor);
    SetNumber(p, "idProduct", d.product);
    SetNumber(p, "bcdDevice", d.release);
    SetNumber(p, "iSerialNumber", d.serialIndex);
    // A location of 0x80000000 or more turns into a negative number with the same 32 bits, so a
    // reader has to cast it back to unsigned.
    SetNumber(p, "locationID", static_cast<int32_t>(d.location));
    SetNumber(p, "bDeviceClass", d.deviceClass);
    // An empty name leaves the key out altogether, which lets a test make a device that has no
    // such property.
    if (!d.productName.empty()) {
      SetText(p, "kUSBProductString", d.productName);
    }
    if (!d.vendorName.empty()) {
      SetText(p, "kUSBVendorString", d.vendorName);
    }
    return Add({"IOUSBDevice", "IOUSBNub", "IOService", "IORegistryEntry"}, p, IO_OBJECT_NULL);
  }

  // `device` is the handle AddUSBDevice returned. The interface entry holds only its own number
  // and class; the ids, names and location stay on the parent.
  static io_registry_entry_t AddInterface(io_registry_entry_t device, int32_t number,
                                          int32_t interfaceClass) {
    CFMutableDictionaryRef p = NewDictionary();
    SetNumber(p, "bInterfaceNumber", number);
    SetNumber(p, "bInterfaceClass", interfaceClass);
    return Add({"IOUSBInterface", "IOUSBNub", "IOService", "IORegistryEntry"}, p, device);
  }

  // `classCode` as the kernel gives it (0x030000: a display controller).
  static io_registry_entry_t AddPCIFunction(uint32_t vendor, uint32_t device, uint32_t classCode,
                                            const std::string& name, const std::string& location) {
    CFMutableDictionaryRef p = NewDictionary();
    SetData(p, "vendor-id", vendor);
    SetData(p, "device-id", device);
    SetData(p, "class-code", classCode);
    SetText(p, "IOName", name);
    SetText(p, "pcidebug", location);
    return Add({"IOPCIDevice", "IOService", "IORegistryEntry"}, p, IO_OBJECT_NULL);
  }

 private:
  // These callbacks make the dictionary retain its keys and values, which is what allows Set to
  // release its own references.
  static CFMutableDictionaryRef NewDictionary() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
  }
  // Takes over the caller's reference to `value`, so pass a newly created object and do not
  // release it. It must not be null: CFRelease crashes on null, and CFStringCreateWithCString
  // gives null for bytes that are not valid UTF-8.
  static void Set(CFMutableDictionaryRef p, const char* key, CFTypeRef value) {
    CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(p, name, value);
    CFRelease(name);
    CFRelease(value);
  }
  static void SetNumber(CFMutableDictionaryRef p, const char* key, int32_t value) {
    Set(p, key, CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
  }
  static void SetText(CFMutableDictionaryRef p, const char* key, const std::string& text) {
    Set(p, key, CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8));
  }
  // Four bytes, least significant first, as the platform keeps PCI ids.
  static void SetData(CFMutableDictionaryRef p, const char* key, uint32_t value) {
    // 0x030000 becomes the bytes 00 00 03 00, whatever the byte order of the host.
    const UInt8 bytes[4] = {static_cast<UInt8>(value), static_cast<UInt8>(value >> 8),
                            static_cast<UInt8>(value >> 16), static_cast<UInt8>(value >> 24)};
    Set(p, key, CFDataCreate(nullptr, bytes, 4));
  }
  // Takes over the reference to `p`: it is released once AddEntry has returned, so a caller must
  // not use the dictionary afterwards.
  static io_registry_entry_t Add(std::vector<std::string> classes, CFMutableDictionaryRef p,
                                 io_registry_entry_t parent) {
    platform::iokit::control::EntrySpec spec;
    spec.classes = std::move(classes);
    spec.properties = p;
    spec.parent = parent;
    const io_registry_entry_t entry = platform::iokit::control::AddEntry(spec);
    CFRelease(p);
    return entry;
  }
};

}  // namespace telemetry::testing
