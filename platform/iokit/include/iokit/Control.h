// Control interface of the IOKit stand-in, for tests and whole-program scenarios only; never
// part of the platform API.
//
// Entries given here are reported as given; adding and removing one tells the matching
// notifications of its classes (IOKitLib.h, rule 8). The /sys-backed entries can be taken from
// another folder laid out like /sys (a test fixture), or switched off with an empty root.
//
// The machine feed "sensors" (feeds/MachineFeeds.h: on when TLM_ROOT is unset, or named in
// TLM_MACHINE_FEEDS) puts the machine's temperature sensors of <sys root>/class/hwmon and
// <sys root>/class/thermal behind the system management controller and the HID event system,
// read anew at each search for the controller and at each HID client's creation (see SetSMC and
// SetHIDServices). A machine without sensors has neither, and says nothing of it.
//
// Thread safety: any thread; the registry is process-wide.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
// Takes an entry out of the registry (terminates it); references held elsewhere stay valid. Its
// children stay, as the platform's clients of a terminated provider may linger.
void RemoveEntry(io_registry_entry_t entry);
// Removes every entry given here and the /sys entries kept between queries, without telling any
// notification, and restores the defaults below (no controller, no HID services).
void Reset();

// Handles `bytes` as one datagram of the kernel's device events (a uevent) heard on the netlink
// socket: for a USB or PCI event the /sys entries of that bus are compared with /sys at once, on
// the calling thread, and the notifications told of what changed. False, and nothing happens,
// for bytes that are not a uevent.
bool InjectUevent(const void* bytes, size_t size);

// The folder that stands for /sys ("/sys" by default); empty switches those entries off.
void SetSysRoot(std::string_view root);
// The PCI id database that names the /sys PCI functions ("/usr/share/misc/pci.ids" by
// default); a path that cannot be read leaves every name "Unknown".
void SetPciIdsPath(std::string_view path);
// While set, every matching query fails with kIOReturnError.
void SetMatchingFails(bool fails);

// The parent in the service plane of the /sys network interface with this BSD name: an entry
// given here (a controller, say) in place of what /sys says, for as long as it is registered.
// IO_OBJECT_NULL goes back to /sys. False, and nothing changes, for an entry not given here.
bool SetInterfaceParent(const std::string& bsdName, io_registry_entry_t parent);

// The system management controller. With keys (four-character names such as "TC0D"), the
// registry holds an "AppleSMC" service whose user client answers them: reading a key's info
// gives its data type (four characters) and its number of bytes, reading its bytes gives them;
// a key it lacks answers with the controller's "key not found" result (132). Without keys (the
// default) there is no such service, except while the sensors feed is on and the machine has a
// processor sensor: then the service answers "TC0D" (the processor's die, "sp78") with that
// sensor's reading (its package sensor: "coretemp" "Package id 0", "k10temp" "Tdie" or "Tctl",
// the zone "x86_pkg_temp", "cpu_thermal"). Keys given here take the machine's place until
// std::nullopt. False, and nothing changes, for a name or type that is not four characters or a
// value longer than 32 bytes.
struct SMCKey {
  std::string type = "sp78";
  std::vector<uint8_t> bytes;
};
bool SetSMC(std::optional<std::map<std::string, SMCKey>> keys);

// The services that a HID event-system client lists (iokit/HIDEventSystem.h), in order; none by
// default. A service without a product has no "Product" property; one without a temperature
// gives no temperature event. While the sensors feed is on, the machine's sensors follow them,
// each named "<hwmon device> <label>" (the label "temp<N>" where the kernel gives none) or by its
// thermal zone's type.
struct HIDService {
  std::optional<std::string> product;
  std::optional<double> temperature;  // degrees Celsius
};
void SetHIDServices(std::vector<HIDService> services);

// The power manager (IOKit/pwr_mgt/IOPMLib.h). SendPowerMessage queues a message of the
// type (kIOMessageCanSystemSleep, ... of IOKit/IOMessage.h) on every registration for the system's
// power messages and signals their ports, then waits up to `wait` until each of them has
// acknowledged it (as the power manager waits for the sleep messages; 0: not at all).
struct PowerDelivery {
  intptr_t id = 0;          // the notification id the message carries
  size_t delivered = 0;     // the registrations it was queued for
  size_t acknowledged = 0;  // how many of them acknowledged it by the time the call returned
};
PowerDelivery SendPowerMessage(uint32_t messageType,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// How many registrations have acknowledged the message `id` so far (0 for one long past).
size_t PowerAcknowledgements(intptr_t id);
// The registrations there are now (those not deregistered).
size_t PowerRegistrations();
// While set, IORegisterForSystemPower fails. Reset clears it.
void SetPowerRegistrationFails(bool fails);

// References held outside the registry (by callers, iterators and open connections): tests
// check with it that code releases what it was given.
size_t OutstandingReferences();

}  // namespace platform::iokit::control
