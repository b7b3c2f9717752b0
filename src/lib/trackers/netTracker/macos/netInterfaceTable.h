// The kernel's table of network interfaces, for the byte counters and the link speed of one
// interface. netInterfaceTable.cpp reads the platform's interface MIB (sysctl), walking the
// table from its last row to its first; netInterfaceTableLinux.cpp reads the same facts from
// /sys/class/net of the process's network namespace.
//
// Contract: every call reads afresh, keeps nothing and logs nothing; interface names are
// compared without regard to case; the first matching row counts. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/expected.h"

namespace telemetry::macos {

struct NetInterfaceRow {
  uint64_t m_receivedBytes = 0;
  uint64_t m_sentBytes = 0;
  uint64_t m_linkSpeed = 0;  // bits per second; 0 when the link reports none
};

enum class NetInterfaceTableError {
  NoTable,      // the table (or its row count) cannot be read, or it has no rows
  NoInterface,  // no row of that name
};

quelt::expected<NetInterfaceRow, NetInterfaceTableError> ReadNetInterfaceRow(
    std::string_view interfaceName);

}  // namespace telemetry::macos
