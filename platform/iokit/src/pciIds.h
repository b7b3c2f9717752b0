// Names of PCI vendors and devices from the PCI id database, for the /sys entries of PCI
// functions (whose folders hold only the numbers).
//
// The file's format: "#" comment lines; a vendor line "vvvv  name" (four hexadecimal digits,
// two spaces); below it its devices "\tdddd  name" and their subsystems "\t\t..." (not read);
// after the vendors the classes, from the first line "C cc  name" on (not read).
//
// Contract:
//  1. A file that cannot be read, or that names neither, gives no name; a name is kept to
//     kMaxPciNameBytes, cut at a character boundary, and one that is not UTF-8 is no name.
//  2. What was looked up is kept for as long as the file (device, inode, size and change time)
//     stays the same, so that a query of the registry reads the file only for ids it has not
//     seen. The file is read up to kMaxPciIdsBytes.
//  3. Any thread: one lock of its own, never held while anything else is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace platform::iokit {

// Debian's copy of the database.
inline constexpr const char* kDefaultPciIdsPath = "/usr/share/misc/pci.ids";
inline constexpr size_t kMaxPciNameBytes = 256;
inline constexpr size_t kMaxPciIdsBytes = size_t{64} << 20;

struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// A function's vendor and device ids.
using PciId = std::pair<uint32_t, uint32_t>;

// The names of each of `ids` in the database at `path`: an entry for every one of them.
std::map<PciId, PciNames> LookUpPciNames(const std::string& path, const std::set<PciId>& ids);

}  // namespace platform::iokit
