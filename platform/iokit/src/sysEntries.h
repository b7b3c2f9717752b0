// Registry entries read from a folder laid out like Linux's /sys.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

namespace platform::iokit {

struct SysEntry {
  std::vector<std::string> classes;
  CFDictionaryRef properties = nullptr;  // owned by the description
  int parentIndex = -1;                  // an earlier entry of the same list, or -1
  std::string path;
};

// One "IOMedia" entry per block device under <root>/block and per partition of it, a device
// before its partitions; devices in name order. Properties: "BSD Name", "Whole", "Leaf",
// "Removable", "Ejectable" (removable media, devices on a USB bus, loop and RAM disks) and
// "Size" in bytes. Devices of size 0 are left out.
std::vector<SysEntry> DescribeMedia(const std::string& root);

// Whether a search for this class can find the media entries (a media class or one of its
// bases), so that other searches do not read /sys.
bool IsMediaClass(const std::string& className);

// The entry at a registry path: only "IODeviceTree:/", the platform root, with "manufacturer"
// (data, zero-terminated), "model" (data, zero-terminated) and "IOPlatformSerialNumber" (text)
// from <root>/class/dmi/id where those files can be read. Empty for any other path.
std::vector<SysEntry> DescribePath(const std::string& root, const std::string& path);

}  // namespace platform::iokit
