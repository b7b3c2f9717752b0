// The host's processor type and memory from the Mach host, named values from sysctl.
#include <mach-o/arch.h>
#include <mach/mach.h>
#include <mach/machine.h>
#include <sys/sysctl.h>

#include <vector>

#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

quelt::expected<HostBasicInfo, TlmStatus> DeviceInfoProvider::GetHostBasicInfo() {
  host_basic_info_data_t basic{};
  mach_msg_type_number_t count = HOST_BASIC_INFO_COUNT;
  mach_port_t host = mach_host_self();
  const kern_return_t result =
      host_info(host, HOST_BASIC_INFO, reinterpret_cast<host_info_t>(&basic), &count);
  mach_port_deallocate(mach_task_self(), host);
  if (result != KERN_SUCCESS) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  char* typeName = nullptr;
  char* subtypeName = nullptr;
  slot_name(basic.cpu_type, basic.cpu_subtype, &typeName, &subtypeName);
  HostBasicInfo info;
  info.cpuTypeName = typeName != nullptr ? typeName : "";
  info.cpuSubtypeName = subtypeName != nullptr ? subtypeName : "";
  info.maxMemory = basic.max_mem;
  return info;
}

quelt::expected<quelt::PlatformString, TlmStatus> DeviceInfoProvider::GetInfoWithSystemctl(
    std::string_view name) {
  const std::string key(name);
  size_t size = 0;
  if (sysctlbyname(key.c_str(), nullptr, &size, nullptr, 0) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  std::vector<char> value(size + 1, '\0');
  if (sysctlbyname(key.c_str(), value.data(), &size, nullptr, 0) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return quelt::PlatformString(value.data());
}

}  // namespace telemetry::macos
