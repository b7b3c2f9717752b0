/*
 * Feeds handmade property dictionaries to the device identity operations and compares the texts,
 * ids and record fields that come out. Dict turns C++ values into CoreFoundation objects and
 * converts to a borrowed dictionary, so no real device or registry is needed. The tests build on
 * each other's subject: single property texts first, then instance ids, then class codes, then
 * updates of whole records. The last test updates the same records several times, so the order of
 * its steps matters.
 */
#include "deviceEntity/deviceEntityMacos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace telemetry::macos {
namespace {

using Bytes = std::vector<uint8_t>;
// Stands for a property type without a text form; Set makes an empty CFArray of it.
struct Array {};
using Value = std::variant<int64_t, Bytes, std::string, bool, Array>;

// A dictionary as IOKit gives one; released by the owner.
class Dict {
 public:
  // The standard callbacks make the dictionary retain its keys and values and compare keys by
  // content, so a key made here is found by an equal string made elsewhere.
  Dict(std::initializer_list<std::pair<const char*, Value>> values)
      : m_dictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks)) {
    for (const auto& [key, value] : values) {
      Set(key, value);
    }
  }
  ~Dict() { CFRelease(m_dictionary); }
  // A copy would hold the same reference and release it a second time.
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;

  // Adds the key or replaces its value, which lets a test alter one property between two calls.
  void Set(const char* key, const Value& value) {
    CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef object = nullptr;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      // Made from 64 bits so that cases can go beyond the 32 bits the code reads.
      object = CFNumberCreate(nullptr, kCFNumberSInt64Type, number);
    } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
      object = CFDataCreate(nullptr, bytes->data(), static_cast<CFIndex>(bytes->size()));
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      object = CFStringCreateWithCString(nullptr, text->c_str(), kCFStringEncodingUTF8);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      // The boolean constants are shared, not created, so they are retained here to balance the
      // release that all branches share below.
      object = CFRetain(*flag ? kCFBooleanTrue : kCFBooleanFalse);
    } else {
      object = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    }
    // The dictionary takes its own references, so the two held here are given up right after.
    CFDictionarySetValue(m_dictionary, name, object);
    CFRelease(object);
    CFRelease(name);
  }
  // The reference is borrowed and ends with this object, so the Dict has to outlive the call it is
  // passed to.
  operator CFDictionaryRef() const { return m_dictionary; }

 private:
  CFMutableDictionaryRef m_dictionary;
};

TEST(DeviceEntityMacos, HexadecimalTextLeavesOutEveryZeroByteButTheFirstStored) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {int64_t{0}, "00"},
      {int64_t{9}, "09"},
      {int64_t{0xEF}, "ef"},
      {int64_t{0x05AC}, "05ac"},
      {int64_t{0x0100}, "0100"},
      {int64_t{0x10DE}, "10de"},
      {int64_t{0x00100000}, "1000"},
      // Beyond 32 bits CoreFoundation gives the nearest int.
      {int64_t{0x1'0000'0000}, "7fffffff"},
      {int64_t{-1}, "ffffffff"},
      // Data in stored order, least significant byte first.
      {Bytes{0x00, 0x00, 0x10, 0x14}, "141000"},
      {Bytes{0x56, 0x00, 0x34, 0x12}, "123456"},
      {Bytes{0x86, 0x80, 0x00, 0x00}, "8086"},
      {Bytes{0x00, 0x00, 0x03, 0x00}, "0300"},
      {Bytes{0x30, 0x03, 0x0c, 0x00}, "0c0330"},
      {Bytes{0x00}, "00"},
      {Bytes{}, ""},
      {std::string("USB Receiver"), "USB Receiver"},
      {true, "1"},
      {false, "0"},
      {Array{}, ""},
  };
  // Each value goes in under one key and is read back through GetPropertyForKey, so the choice by
  // type is covered together with the conversion.
  for (const auto& c : cases) {
    Dict dictionary({{"value", c.value}});
    EXPECT_EQ(DeviceEntityMacos::GetPropertyForKey("value", dictionary), c.text) << c.text;
  }
  Dict empty({});
  // A missing key and a missing dictionary both give empty text.
  EXPECT_EQ(DeviceEntityMacos::GetPropertyForKey("value", empty), "");
  EXPECT_EQ(DeviceEntityMacos::GetPropertyForKey("value", nullptr), "");
  // Called directly with an object of the wrong type, each converter has to refuse it by its own
  // check, as TextOf is not there to choose.
  EXPECT_EQ(DeviceEntityMacos::GetHexStringFromCFNumber(CFSTR("5")), "");
  EXPECT_EQ(DeviceEntityMacos::GetHexStringFromCFData(kCFBooleanTrue), "");
}

TEST(DeviceEntityMacos, InstanceIdsAndTheirDeviceIds) {
  Dict receiver({{"idVendor", int64_t{0x05AC}},
                 {"idProduct", int64_t{0x8290}},
                 {"bcdDevice", int64_t{0x0100}},
                 {"iSerialNumber", int64_t{3}},
                 {"locationID", int64_t{0x14100000}}});
  Dict interface0({{"bInterfaceNumber", int64_t{0}}});
  using E = DeviceEntityMacos;
  // Index 3 reads as "03" and interface 0 as "00", because the first stored byte is kept even when
  // it is zero.
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(receiver, interface0, false).value(),
            "05ac-8290-0100-03-00");
  // 0x14100000 is stored as 00 00 10 14: read from the end, one of its two zero bytes is left out
  // and "141000" remains.
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(receiver, interface0, true).value(),
            "05ac-8290-0100-141000-00");
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(receiver, nullptr, false).value(),
            "05ac-8290-0100-03-");
  // Without a serial-number string only the location tells units apart.
  receiver.Set("iSerialNumber", int64_t{0});
  receiver.Set("locationID", int64_t{0x00100000});
  // The location form is not asked for here; the index "00" alone brings the location in, and
  // 0x00100000 reads as "1000".
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(receiver, interface0, false).value(),
            "05ac-8290-0100-1000-00");
  // With no index property at all, its text is empty rather than "00", so the place of the unit
  // stays empty.
  Dict noSerial({{"idVendor", int64_t{0x05AC}},
                 {"idProduct", int64_t{0x8290}},
                 {"bcdDevice", int64_t{0x0100}}});
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(noSerial, interface0, false).value(),
            "05ac-8290-0100--00");
  // Five empty parts still leave the four dashes between them.
  EXPECT_EQ(E::GetUSBDeviceInstanceIdByDict(nullptr, nullptr, false).value(), "----");

  Dict display({{"vendor-id", Bytes{0x86, 0x80, 0, 0}},
                {"device-id", Bytes{0xC4, 0xA3, 0, 0}},
                {"class-code", Bytes{0, 0, 0x03, 0}},
                {"pcidebug", std::string("0:2:0")}});
  // The bytes are read from the end with inner zeros left out: C4 A3 00 00 gives "a3c4" and 00 00
  // 03 00 gives "0300".
  EXPECT_EQ(E::GetPCIDeviceInstanceIdByDict(display).value(), "8086-a3c4-0300");
  EXPECT_EQ(E::GetPCIDeviceInstanceIdByDict(display, true).value(), "8086-a3c4-0300-0:2:0");

  // Stored in the cache file and reported: the same value in every build; ASCII letter case
  // does not count, the characters beside the letters and bytes above 0x7f stay as they are.
  const struct {
    std::string_view instanceId;
    const char* id;
  } known[] = {
      {"05ac-8290-0100-03-00", "3723539184596723487"},
      {"05AC-8290-0100-03-00", "3723539184596723487"},
      {"8086-a3c4-0300", "7278348781705759749"},
      {"", "14695981039346656037"},
      {"@[`{Z", "8133504976231940725"},
      {"@[`{z", "8133504976231940725"},
      {"USB-\xc3\x89-\xff\x80", "10229879316102268660"},
      {"usb-\xc3\x89-\xff\x80", "10229879316102268660"},
  };
  // These numbers must not be adjusted to suit another hash: ids already written to a cache file
  // would no longer match their devices.
  for (const auto& c : known) {
    EXPECT_EQ(E::GetDeviceIdByInstanceId(c.instanceId), c.id) << c.instanceId;
  }
}

TEST(DeviceEntityMacos, ClassCodesAndTheTypesTheyName) {
  const struct {
    const char* bus;
    std::vector<std::pair<const char*, Value>> device;
    std::vector<std::pair<const char*, Value>> interface;  // empty: no interface dictionary
    const char* code;
    const char* type;  // through the bus's table
  } cases[] = {
      {"USB", {{"bDeviceClass", int64_t{0}}}, {{"bInterfaceClass", int64_t{3}}}, "03",
       "HID (Human Interface Device)"},
      // A device class other than 0 holds for every interface.
      {"USB", {{"bDeviceClass", int64_t{0xEF}}}, {{"bInterfaceClass", int64_t{3}}}, "EF",
       "Miscellaneous"},
      {"USB", {{"bDeviceClass", int64_t{9}}}, {}, "09", "Hub"},
      {"USB", {{"bDeviceClass", int64_t{0}}}, {}, "", "Unknown Hardware Type"},
      {"USB", {{"bDeviceClass", int64_t{4}}}, {}, "04", "Unknown Hardware Type"},
      {"USB", {{"bDeviceClass", int64_t{0xE0}}}, {}, "E0", "Wireless Controller"},
      // The PCI base class is the top byte of the class code, also when it is 0.
      {"PCI", {{"class-code", Bytes{0x00, 0x01, 0x00, 0x00}}}, {}, "00", "Unclassified"},
      {"PCI", {{"class-code", Bytes{0x00, 0x00, 0x00, 0x00}}}, {}, "00", "Unclassified"},
      {"PCI", {{"class-code", Bytes{0x00, 0x00, 0x03, 0x00}}}, {}, "03", "Display Controller"},
      {"PCI", {{"class-code", Bytes{0x30, 0x03, 0x0c, 0x00}}}, {}, "0C", "Serial Bus Controller"},
      {"PCI", {{"class-code", int64_t{0x060400}}}, {}, "06", "Bridge"},
      {"PCI", {{"class-code", Bytes{0x01, 0x02}}}, {}, "00", "Unclassified"},
      {"PCI", {{"class-code", Bytes{0x00, 0x00, 0xFF, 0x00}}}, {}, "FF",
       "Unassigned Class (Vendor specific)"},
      {"PCI", {}, {}, "", "Unknown Hardware Type"},
      {"Thunderbolt", {{"bDeviceClass", int64_t{3}}}, {}, "Unknown", "Unknown Hardware Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + " " + c.code);
    Dict device({});
    for (const auto& [key, value] : c.device) {
      device.Set(key, value);
    }
    Dict interface({});
    for (const auto& [key, value] : c.interface) {
      interface.Set(key, value);
    }
    DeviceEntityMacos entity;
    // The bus has to be set before either call below, since GetClassCodeByDict chooses by it and
    // the USB update goes through that operation.
    entity.m_busType = c.bus;
    // A Dict without entries is still a dictionary, so the case of no interface has to pass null
    // explicitly.
    const CFDictionaryRef interfaceOrNone =
        c.interface.empty() ? nullptr : static_cast<CFDictionaryRef>(interface);
    EXPECT_EQ(entity.GetClassCodeByDict(device, interfaceOrNone), c.code);
    // Buses other than PCI, the unnamed kind included, take the USB update; for those the code
    // "Unknown" finds no entry in the table.
    if (entity.m_busType == "PCI") {
      entity.UpdatePCIDeviceEntity(device);
    } else {
      entity.UpdateUSBDeviceEntity(device, interfaceOrNone);
    }
    EXPECT_EQ(entity.m_deviceType, c.type);
  }
  // A map built from a list silently drops a repeated key, so the size shows a doubled entry as
  // well as a lost one.
  EXPECT_EQ(DeviceEntityMacos::s_usbClassCodeToTypeDesc.size(), 22u);
  EXPECT_EQ(DeviceEntityMacos::s_pciClassCodeToTypeDesc.size(), 22u);
}

TEST(DeviceEntityMacos, RecordsTakeTheirNamesFromTheFirstKeyThatHasOne) {
  DeviceEntityMacos usb;
  usb.m_busType = "USB";
  Dict receiver({{"bDeviceClass", int64_t{0}},
                 {"kUSBVendorString", std::string("Logitech")},
                 {"USB Vendor Name", std::string("Other")},
                 {"USB Product Name", std::string("USB Receiver")}});
  Dict interface({{"bInterfaceClass", int64_t{3}}});
  // Unchanged is part of the result even though all three fields changed, because the union starts
  // with it.
  EXPECT_EQ(usb.UpdateUSBDeviceEntity(receiver, interface), TlmPutFlag::Changed | TlmPutFlag::Unchanged);
  // Both vendor keys are present and the first one tried wins. For the product only the second key
  // exists, so the name comes from there.
  EXPECT_EQ(usb.m_manufacturer, "Logitech");
  EXPECT_EQ(usb.m_deviceName, "USB Receiver-HID (Human Interface Device)");
  // The same dictionaries again find every field equal, so nothing is stored.
  EXPECT_EQ(usb.UpdateUSBDeviceEntity(receiver, interface), TlmPutFlag::Unchanged);

  Dict anonymous({{"bDeviceClass", int64_t{0x0E}}});
  // Neither name key exists, so the fallbacks replace the texts of the previous update. Class 0x0E
  // is not "00", so no interface is needed to find "Video".
  EXPECT_TRUE(usb.UpdateUSBDeviceEntity(anonymous, nullptr).test(TlmPutFlag::Changed));
  EXPECT_EQ(usb.m_manufacturer, "Unknown Manufacturer");
  EXPECT_EQ(usb.m_deviceName, "Unknown Name-Video");

  // Texts the device chooses are bounded, whole characters kept.
  std::string accented;
  // 200 characters of two bytes make 400 bytes, well above the bound of 256.
  for (int i = 0; i < 200; ++i) {
    accented += "\xC3\xA9";
  }
  Dict verbose({{"kUSBVendorString", accented}, {"kUSBProductString", accented}});
  usb.UpdateUSBDeviceEntity(verbose, nullptr);
  EXPECT_EQ(usb.m_manufacturer, accented.substr(0, DeviceEntityMacos::kMaxDeviceTextBytes));
  // The product is cut before the type is added, so the whole name may exceed the bound. As 256 is
  // even, the cut falls between two characters. The type is unknown because the dictionary has no
  // class.
  EXPECT_EQ(usb.m_deviceName, accented.substr(0, DeviceEntityMacos::kMaxDeviceTextBytes) +
                                  "-Unknown Hardware Type");
  // The byte at index 2 continues a character, so the cut moves back to 1 and the whole character
  // goes.
  EXPECT_EQ(DeviceEntityMacos::BoundText("a\xC3\xA9", 2), "a");
  EXPECT_EQ(DeviceEntityMacos::BoundText("a\xE2\x82\xAC", 3), "a");
  // A text exactly as long as the limit is returned whole.
  EXPECT_EQ(DeviceEntityMacos::BoundText("abc", 3), "abc");

  DeviceEntityMacos pci;
  pci.m_busType = "PCI";
  // Set beforehand to show that an update without "IOVendor" leaves the manufacturer alone.
  pci.m_manufacturer = "kept";
  Dict display({{"class-code", Bytes{0, 0, 3, 0}}, {"IOName", std::string("display")}});
  EXPECT_EQ(pci.UpdatePCIDeviceEntity(display), TlmPutFlag::Changed | TlmPutFlag::Unchanged);
  EXPECT_EQ(pci.m_deviceName, "display");
  EXPECT_EQ(pci.m_deviceType, "Display Controller");
  EXPECT_EQ(pci.m_manufacturer, "kept");
  Dict nameless({{"class-code", Bytes{0, 0, 3, 0}}});
  pci.UpdatePCIDeviceEntity(nameless);
  // A missing name is stored as empty text and replaces "display"; unlike the manufacturer, the
  // old name is not kept.
  EXPECT_EQ(pci.m_deviceName, "");
  // A function the registry names (from the PCI id database): its names, not its "IOName"; a
  // name of another type is none.
  Dict named({{"class-code", Bytes{0, 0, 2, 0}},
              {"IOName", std::string("pci8086,15b7")},
              {"IOModel", std::string("Ethernet Connection (2) I219-LM")},
              {"IOVendor", std::string("Intel Corporation")}});
  EXPECT_TRUE(pci.UpdatePCIDeviceEntity(named).test(TlmPutFlag::Changed));
  EXPECT_EQ(pci.m_deviceName, "Ethernet Connection (2) I219-LM");
  EXPECT_EQ(pci.m_manufacturer, "Intel Corporation");
  Dict numbers({{"IOName", std::string("pci8086,15b7")},
                {"IOModel", int64_t{7}},
                {"IOVendor", accented + accented}});
  // The number under "IOModel" is no name, so "IOName" is used. The maker's 800 bytes are cut like
  // a USB text.
  pci.UpdatePCIDeviceEntity(numbers);
  EXPECT_EQ(pci.m_deviceName, "pci8086,15b7");
  EXPECT_EQ(pci.m_manufacturer, accented.substr(0, DeviceEntityMacos::kMaxDeviceTextBytes));
}

}  // namespace
}  // namespace telemetry::macos
