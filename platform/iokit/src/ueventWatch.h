// The listener of the kernel's device events: one thread for the process that hears every uevent
// on a netlink socket and, after each burst, asks the registry to compare the kinds of /sys
// entries that the burst concerned with /sys.
//
// Contract:
//  1. StartUeventWatch starts the listener once per process (later calls do nothing); `resync`
//     is called on the listener's thread, never concurrently with itself. Without a netlink
//     socket (a sandbox that refuses it) nothing is heard and the queries alone keep the entries
//     current.
//  2. Only datagrams from the kernel itself (sender port 0) are read; a burst in which messages
//     were lost (the socket's buffer overflowed) concerns every kind.
//  3. KindsOfUevent says which kinds one event concerns: USB devices and interfaces for the
//     subsystem "usb", PCI functions for "pci".
#pragma once

#include <functional>
#include <vector>

#include "sysEntries.h"
#include "uevent.h"

namespace platform::iokit {

std::vector<SysKind> KindsOfUevent(const Uevent& event);

void StartUeventWatch(std::function<void(const std::vector<SysKind>&)> resync);

}  // namespace platform::iokit
