// The reader of the kernel's device events (uevents) as its netlink socket delivers them, one
// datagram each. Kept apart from the socket so that tests and the fuzz target give it bytes.
//
// Contract:
//  1. A datagram is "<action>@<device path>" and then "<KEY>=<value>" fields, each ended by a
//     NUL byte (a last field without its NUL counts as well). ReadUevent gives the action, the
//     device path, and the SUBSYSTEM, DEVTYPE and SEQNUM fields when they are there.
//  2. Nothing for: an empty datagram or one over kMaxUeventBytes; a first field without "@", or
//     with an empty action or path; an action or path that holds a byte below 0x20 or 0x7F; a
//     field without "="; an ACTION or DEVPATH field that differs from the first field; a SEQNUM
//     that is not a decimal number. (The messages of the user-space device manager, which start
//     with "libudev", are thereby refused too.)
//  3. Fields other than those named are skipped. Never reads past `size`; no exceptions but
//     std::bad_alloc; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::iokit {

inline constexpr size_t kMaxUeventBytes = 8192;

struct Uevent {
  std::string action;
  std::string devicePath;
  std::string subsystem;
  std::string deviceType;
  std::optional<uint64_t> sequence;
};

std::optional<Uevent> ReadUevent(const void* bytes, size_t size);

}  // namespace platform::iokit
