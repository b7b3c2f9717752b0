/*
 * Asks the kernel by sysctl how many interface rows there are, then reads them from the highest
 * index down until one carries the wanted name.
 */
#include "trackers/netTracker/macos/netInterfaceTable.h"

#include <net/if.h>
#include <net/if_mib.h>
#include <strings.h>
#include <sys/sysctl.h>

#include <cstring>

namespace telemetry::macos {

quelt::expected<NetInterfaceRow, NetInterfaceTableError> ReadNetInterfaceRow(
    std::string_view interfaceName) {
  int countName[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_SYSTEM, IFMIB_IFCOUNT};
  uint32_t count = 0;
  size_t length = sizeof(count);
  if (sysctl(countName, 5, &count, &length, nullptr, 0) != 0 || count == 0) {
    return quelt::unexpected(NetInterfaceTableError::NoTable);
  }
  // Row indexes start at 1. A row that cannot be read is skipped, so it does not hide the others.
  for (uint32_t index = count; index >= 1; --index) {
    int rowName[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(index),
                     IFDATA_GENERAL};
    ifmibdata data{};
    length = sizeof(data);
    if (sysctl(rowName, 6, &data, &length, nullptr, 0) != 0) {
      continue;
    }
    // The length is bounded in case the name fills its array without a terminator. Equal lengths
    // are required first, so "en1" does not match "en10".
    const size_t nameLength = strnlen(data.ifmd_name, sizeof(data.ifmd_name));
    if (nameLength == interfaceName.size() &&
        strncasecmp(data.ifmd_name, interfaceName.data(), nameLength) == 0) {
      return NetInterfaceRow{data.ifmd_data.ifi_ibytes, data.ifmd_data.ifi_obytes,
                             data.ifmd_data.ifi_baudrate};
    }
  }
  return quelt::unexpected(NetInterfaceTableError::NoInterface);
}

}  // namespace telemetry::macos
