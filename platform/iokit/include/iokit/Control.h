// Control interface of the IOKit stand-in, for tests and whole-program scenarios only; never
// part of the platform API.
//
// Entries given here are reported as given. The /sys-backed entries can be taken from another
// folder laid out like /sys (a test fixture), or switched off with an empty root.
//
// Thread safety: any thread; the registry is process-wide.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::iokit::control {

struct EntrySpec {
  std::vector<std::string> classes;     // most derived first; at least one
  CFDictionaryRef properties = nullptr;  // copied; NULL for none
  io_registry_entry_t parent = IO_OBJECT_NULL;  // in the service plane
  std::string path;                      // e.g. "IODeviceTree:/"; empty for none
};

// Registers an entry and returns its handle (the registry's own reference; do not release it).
// IO_OBJECT_NULL when the description names no class or the parent is unknown.
io_registry_entry_t AddEntry(const EntrySpec& description);
// Takes an entry out of the registry; references held elsewhere stay valid.
void RemoveEntry(io_registry_entry_t entry);
// Removes every entry given here and restores the defaults below.
void Reset();

// The folder that stands for /sys ("/sys" by default); empty switches those entries off.
void SetSysRoot(std::string_view root);
// While set, every matching query fails with kIOReturnError.
void SetMatchingFails(bool fails);

// References held outside the registry (by callers and iterators): tests check with it that
// code releases what it was given.
size_t OutstandingReferences();

}  // namespace platform::iokit::control
