// The host's processor and memory on Linux: the machine name from uname, the memory from
// sysinfo, and the named values the system information asks for from /proc and the firmware
// tables in /sys.
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <optional>
#include <string>

#include "macos/utils/procFiles.h"
#include "systemInfo/macos/linuxFacts.h"
#include "systemInfo/macos/systemInfoProviders.h"

namespace telemetry::macos {

namespace {

std::string MachineName() {
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

}  // namespace

quelt::expected<HostBasicInfo, TlmStatus> DeviceInfoProvider::GetHostBasicInfo() {
  struct utsname names {};
  struct sysinfo memory {};
  if (::uname(&names) != 0 || ::sysinfo(&memory) != 0) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  HostBasicInfo info;
  info.cpuTypeName = names.machine;
  info.maxMemory = static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
  return info;
}

quelt::expected<quelt::PlatformString, TlmStatus> DeviceInfoProvider::GetInfoWithSystemctl(
    std::string_view name) {
  if (name == "machdep.cpu.brand_string") {
    if (const auto cpuInfo = proc::ReadSmallFile("/proc/cpuinfo", 1 << 20)) {
      if (auto model = linux::ProcessorNameFromCpuInfo(*cpuInfo)) {
        return quelt::PlatformString(std::move(*model));
      }
    }
    const std::string machine = MachineName();
    if (!machine.empty()) {
      return quelt::PlatformString(machine);
    }
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  if (name == "hw.model") {
    for (const char* path :
         {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
      if (const auto text = proc::ReadSmallFile(path, 4096)) {
        const std::string model = linux::TrimAttribute(*text);
        if (!model.empty()) {
          return quelt::PlatformString(model);
        }
      }
    }
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return quelt::unexpected(TlmStatus::Unexpected);
}

}  // namespace telemetry::macos
