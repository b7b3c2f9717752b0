// Test helpers: a folder laid out like Linux's /sys with the USB devices and PCI functions that
// the IOKit stand-in reads (header only, for the stand-in's tests).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace platform::iokit::testing {

class SysFixture {
 public:
  explicit SysFixture(std::string root) : m_root(std::move(root)) {}

  const std::string& Root() const { return m_root; }

  struct USBDevice {
    std::string name;    // "20-1", "usb20"
    std::string folder;  // in the device tree, below devices/
    std::string vendor, product, release, deviceClass = "00";
    int bus = 1, address = 1;
    std::string devicePath;  // "1", "2.4", "0" for a root hub
    int serialIndex = -1;    // -1: no descriptors file
    std::string manufacturerText, productText, serialText;
  };
  // A device folder and its link under bus/usb/devices.
  void AddUSBDevice(const USBDevice& d) {
    const std::string folder = m_root + "/devices/" + d.folder;
    Write(folder + "/idVendor", d.vendor);
    Write(folder + "/idProduct", d.product);
    Write(folder + "/bcdDevice", d.release);
    Write(folder + "/bDeviceClass", d.deviceClass);
    Write(folder + "/bDeviceSubClass", "00");
    Write(folder + "/bDeviceProtocol", "00");
    Write(folder + "/busnum", std::to_string(d.bus));
    Write(folder + "/devnum", std::to_string(d.address));
    Write(folder + "/devpath", d.devicePath);
    if (d.serialIndex >= 0) {
      std::string descriptor(18, '\0');
      descriptor[0] = 18;
      descriptor[1] = 1;
      descriptor[14] = 1;
      descriptor[15] = 2;
      descriptor[16] = static_cast<char>(d.serialIndex);
      // The configuration descriptors follow in the file.
      telemetry::testing::WriteFile(folder + "/descriptors", descriptor + std::string(9, '\x02'));
    }
    if (!d.manufacturerText.empty()) {
      Write(folder + "/manufacturer", d.manufacturerText);
    }
    if (!d.productText.empty()) {
      Write(folder + "/product", d.productText);
    }
    if (!d.serialText.empty()) {
      Write(folder + "/serial", d.serialText);
    }
    Link("usb", d.name, folder);
  }

  // An interface "<device>:1.<number>" of the device in `deviceFolder`.
  void AddUSBInterface(const std::string& deviceName, const std::string& deviceFolder, int number,
                       const std::string& interfaceClass) {
    const std::string name = deviceName + ":1." + std::to_string(number);
    const std::string folder = m_root + "/devices/" + deviceFolder + "/" + name;
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%02x", number);
    Write(folder + "/bInterfaceNumber", hex);
    Write(folder + "/bInterfaceClass", interfaceClass);
    Write(folder + "/bInterfaceSubClass", "01");
    Write(folder + "/bInterfaceProtocol", "02");
    Write(folder + "/bAlternateSetting", " 0");
    Write(folder + "/bNumEndpoints", "01");
    Link("usb", name, folder);
  }

  // A PCI function "0000:00:<slot>.0" at devices/pci0000:00/.
  void AddPCIFunction(const std::string& address, const std::string& vendor,
                      const std::string& device, const std::string& classCode) {
    const std::string folder = m_root + "/devices/pci0000:00/" + address;
    Write(folder + "/vendor", vendor);
    Write(folder + "/device", device);
    Write(folder + "/class", classCode);
    Link("pci", address, folder);
  }

  // Takes the folder and its link away, as the kernel does when the device goes.
  void Remove(const std::string& bus, const std::string& name, const std::string& folder) {
    std::filesystem::remove_all(m_root + "/devices/" + folder);
    std::filesystem::remove(m_root + "/bus/" + bus + "/devices/" + name);
  }

  void Write(const std::string& path, const std::string& text) {
    telemetry::testing::WriteFile(path, text + "\n");
  }

  // The datagram the kernel sends for a device of a bus.
  static std::string Uevent(const std::string& action, const std::string& path,
                            const std::string& subsystem) {
    std::string text = action + "@" + path;
    text.push_back('\0');
    for (const std::string& field : {"ACTION=" + action, "DEVPATH=" + path,
                                     "SUBSYSTEM=" + subsystem, std::string("SEQNUM=4711")}) {
      text += field;
      text.push_back('\0');
    }
    return text;
  }

 private:
  void Link(const std::string& bus, const std::string& name, const std::string& folder) {
    telemetry::testing::MakeFolders(m_root + "/bus/" + bus + "/devices");
    ASSERT_EQ(::symlink(folder.c_str(), (m_root + "/bus/" + bus + "/devices/" + name).c_str()), 0);
  }

  std::string m_root;
};

}  // namespace platform::iokit::testing
