// The facts of systemQueries.h from the platform: libproc and sysctl for processes, the host
// interfaces for the machine, the identity services for the accounts.
#include <CoreServices/CoreServices.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <libproc.h>
#include <sys/resource.h>
#include <mach-o/arch.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <net/if_mib.h>
#include <pwd.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/attr.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Common/cfUtils.h"
#include "Common/systemQueries.h"

extern "C" Boolean NSApplicationLoad(void);

namespace Pelmora::system {

namespace {

std::optional<std::string> SysctlText(const char* name) {
  size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) {
    return std::nullopt;
  }
  value.resize(::strnlen(value.data(), size));
  return value;
}

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (::proc_pidpath(pid, path, sizeof(path)) <= 0 || path[0] == '\0') {
    return std::nullopt;
  }
  return std::string(path);
}

std::optional<ProcessRecord> processRecord(pid_t pid) {
  struct proc_bsdinfo info {};
  const int size = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof(info));
  if (size != static_cast<int>(sizeof(info))) {
    return std::nullopt;
  }
  return ProcessRecord{static_cast<pid_t>(info.pbi_ppid), info.pbi_uid};
}

std::optional<size_t> argumentAreaLimit() {
  int mib[2] = {CTL_KERN, KERN_ARGMAX};
  int limit = 0;
  size_t size = sizeof(limit);
  if (::sysctl(mib, 2, &limit, &size, nullptr, 0) != 0 || limit <= 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(limit);
}

std::optional<std::string> argumentArea(pid_t pid, size_t limit) {
  std::string area(limit, '\0');
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = area.size();
  if (::sysctl(mib, 3, area.data(), &size, nullptr, 0) != 0) {
    return std::nullopt;
  }
  area.resize(size);
  return area;
}

std::optional<std::vector<pid_t>> processIds() {
  const int count = ::proc_listallpids(nullptr, 0);
  if (count <= 0) {
    return std::nullopt;
  }
  std::vector<pid_t> ids(static_cast<size_t>(count) * 2, -1);
  const int listed =
      ::proc_listallpids(ids.data(), static_cast<int>(ids.size() * sizeof(pid_t)));
  if (listed <= 0) {
    return std::nullopt;
  }
  ids.resize(static_cast<size_t>(listed));
  return ids;
}

quelt::expected<ResourceUsage, int> resourceUsage(pid_t pid) {
  rusage_info_v2 record {};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&record)) != 0) {
    return quelt::unexpected(errno);
  }
  ResourceUsage usage;
  usage.userTime = record.ri_user_time;
  usage.systemTime = record.ri_system_time;
  usage.physicalFootprint = record.ri_phys_footprint;
  usage.diskBytesRead = record.ri_diskio_bytesread;
  usage.diskBytesWritten = record.ri_diskio_byteswritten;
  return usage;
}

std::optional<Timebase> cpuTimebase() {
  mach_timebase_info_data_t info {};
  if (::mach_timebase_info(&info) != KERN_SUCCESS || info.denom == 0) {
    return std::nullopt;
  }
  return Timebase{info.numer, info.denom};
}

uint32_t activeProcessorCount() {
  int count = 0;
  size_t size = sizeof(count);
  if (::sysctlbyname("hw.activecpu", &count, &size, nullptr, 0) != 0 || count <= 0) {
    return 0;
  }
  return static_cast<uint32_t>(count);
}

bool hasHiddenFlag(const struct stat& status) { return (status.st_flags & UF_HIDDEN) != 0; }

double modificationSeconds(const struct stat& status) {
  return static_cast<double>(status.st_mtimespec.tv_sec) + static_cast<double>(status.st_mtimespec.tv_nsec) / 1e9;
}

quelt::expected<int, int> processTranslated() {
  int value = 0;
  size_t size = sizeof(value);
  if (::sysctlbyname("sysctl.proc_translated", &value, &size, nullptr, 0) != 0) {
    return quelt::unexpected(errno);
  }
  return value;
}

quelt::expected<std::string, int> machineName() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return quelt::unexpected(errno);
  }
  return std::string(names.machine);
}

std::optional<std::string> cpuBrand() { return SysctlText("machdep.cpu.brand_string"); }

std::optional<std::string> hardwareModel() { return SysctlText("hw.model"); }

quelt::expected<HostBasicInfo, int> hostBasicInfo() {
  host_basic_info_data_t basic {};
  mach_msg_type_number_t count = HOST_BASIC_INFO_COUNT;
  const kern_return_t result =
      ::host_info(::mach_host_self(), HOST_BASIC_INFO, reinterpret_cast<host_info_t>(&basic),
                  &count);
  if (result != KERN_SUCCESS) {
    return quelt::unexpected(static_cast<int>(result));
  }
  HostBasicInfo info;
  info.maxMemory = basic.max_mem;
  char* typeName = nullptr;
  char* subtypeName = nullptr;
  ::slot_name(basic.cpu_type, basic.cpu_subtype, &typeName, &subtypeName);
  if (typeName != nullptr && typeName[0] != '\0') {
    info.processorTypeName = typeName;
  }
  return info;
}

std::optional<std::string> localHostName() {
  CFRef<CFStringRef> name(SCDynamicStoreCopyLocalHostName(nullptr));
  return stringFrom(name.get());
}

std::optional<uint64_t> volumeSpaceUsed(const std::string& mountPoint) {
  struct attrlist attributes {};
  attributes.bitmapcount = ATTR_BIT_MAP_COUNT;
  attributes.volattr = ATTR_VOL_INFO | ATTR_VOL_SPACEUSED;
  struct {
    uint32_t length;
    off_t spaceUsed;
  } __attribute__((packed)) buffer {};
  if (::getattrlist(mountPoint.c_str(), &attributes, &buffer, sizeof(buffer), 0) != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(buffer.spaceUsed);
}

std::optional<OSVersion> osVersion() {
  SInt32 major = 0;
  SInt32 minor = 0;
  SInt32 bugfix = 0;
  if (::Gestalt(gestaltSystemVersionMajor, &major) != noErr ||
      ::Gestalt(gestaltSystemVersionMinor, &minor) != noErr ||
      ::Gestalt(gestaltSystemVersionBugFix, &bugfix) != noErr) {
    return std::nullopt;
  }
  return OSVersion{static_cast<uint32_t>(major), static_cast<uint32_t>(minor),
                   static_cast<uint32_t>(bugfix)};
}

bool loadApplicationFramework() { return NSApplicationLoad(); }

std::optional<std::string> timeZoneAbbreviation() {
  CFRef<CFTimeZoneRef> zone(CFTimeZoneCopyDefault());
  if (!zone) {
    return std::nullopt;
  }
  CFRef<CFStringRef> abbreviation(
      CFTimeZoneCopyAbbreviation(zone.get(), CFAbsoluteTimeGetCurrent()));
  std::optional<std::string> text = stringFrom(abbreviation.get());
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::vector<ProcessorTicks>> processorTicks() {
  natural_t processors = 0;
  processor_info_array_t info = nullptr;
  mach_msg_type_number_t count = 0;
  if (host_processor_info(mach_host_self(), PROCESSOR_CPU_LOAD_INFO, &processors, &info,
                          &count) != KERN_SUCCESS ||
      info == nullptr) {
    return std::nullopt;
  }
  std::vector<ProcessorTicks> ticks;
  ticks.reserve(processors);
  for (natural_t i = 0; i < processors; ++i) {
    const integer_t* states = info + CPU_STATE_MAX * i;
    ProcessorTicks processor;
    processor.user = static_cast<int32_t>(states[CPU_STATE_USER]);
    processor.system = static_cast<int32_t>(states[CPU_STATE_SYSTEM]);
    processor.idle = static_cast<int32_t>(states[CPU_STATE_IDLE]);
    processor.nice = static_cast<int32_t>(states[CPU_STATE_NICE]);
    ticks.push_back(processor);
  }
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(info),
                static_cast<vm_size_t>(count) * sizeof(integer_t));
  return ticks;
}

std::optional<VMCounters> vmCounters() {
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                        &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  VMCounters counters;
  counters.freeCount = vm.free_count;
  counters.activeCount = vm.active_count;
  counters.inactiveCount = vm.inactive_count;
  counters.speculativeCount = vm.speculative_count;
  counters.throttledCount = vm.throttled_count;
  counters.wiredCount = vm.wire_count;
  counters.purgeableCount = vm.purgeable_count;
  counters.faults = static_cast<int64_t>(vm.faults);
  counters.cowFaults = static_cast<int64_t>(vm.cow_faults);
  counters.zeroFillCount = static_cast<int64_t>(vm.zero_fill_count);
  counters.reactivations = static_cast<int64_t>(vm.reactivations);
  counters.purges = static_cast<int64_t>(vm.purges);
  counters.externalPageCount = vm.external_page_count;
  counters.internalPageCount = vm.internal_page_count;
  counters.totalUnCompressedPagesInCompressor =
      static_cast<int64_t>(vm.total_uncompressed_pages_in_compressor);
  counters.compressorPageCount = vm.compressor_page_count;
  counters.decompressions = static_cast<int64_t>(vm.decompressions);
  counters.compressions = static_cast<int64_t>(vm.compressions);
  counters.pageIns = static_cast<int64_t>(vm.pageins);
  counters.pageOuts = static_cast<int64_t>(vm.pageouts);
  counters.swapIns = static_cast<int64_t>(vm.swapins);
  counters.swapOuts = static_cast<int64_t>(vm.swapouts);
  return counters;
}

quelt::expected<SwapUsage, int> swapUsage() {
  struct xsw_usage usage {};
  size_t size = sizeof(usage);
  int name[2] = {CTL_VM, VM_SWAPUSAGE};
  if (sysctl(name, 2, &usage, &size, nullptr, 0) != 0) {
    return quelt::unexpected(errno);
  }
  return SwapUsage{usage.xsu_total, usage.xsu_avail, usage.xsu_used, usage.xsu_pagesize,
                   usage.xsu_encrypted != 0};
}

quelt::expected<uint64_t, int> physicalMemory() {
  uint64_t bytes = 0;
  size_t size = sizeof(bytes);
  int name[2] = {CTL_HW, HW_MEMSIZE};
  if (sysctl(name, 2, &bytes, &size, nullptr, 0) != 0) {
    return quelt::unexpected(errno);
  }
  return bytes;
}

std::optional<std::vector<LinkEntry>> linkEntries() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  std::vector<LinkEntry> entries;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_LINK ||
        entry->ifa_name == nullptr) {
      continue;
    }
    LinkEntry link;
    link.name = entry->ifa_name;
    link.up = (entry->ifa_flags & IFF_UP) != 0;
    link.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_data != nullptr) {
      const auto* data = static_cast<const struct if_data*>(entry->ifa_data);
      link.hasStatistics = true;
      link.inErrors = data->ifi_ierrors;
      link.outErrors = data->ifi_oerrors;
    }
    char host[NI_MAXHOST + 1] = {};
    if (getnameinfo(entry->ifa_addr, entry->ifa_addr->sa_len, host, sizeof(host), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      link.address = host;
    }
    entries.push_back(std::move(link));
  }
  freeifaddrs(list);
  return entries;
}

quelt::expected<std::vector<MountedFileSystem>, MountListingError> mountedFileSystems() {
  const int count = getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count < 1) {
    return quelt::unexpected(MountListingError{count, errno});
  }
  std::vector<struct statfs> records(static_cast<size_t>(count));
  const int listed = getfsstat(records.data(), static_cast<int>(records.size() * sizeof(struct statfs)),
                               MNT_NOWAIT);
  if (listed < 1) {
    return quelt::unexpected(MountListingError{listed, errno});
  }
  std::vector<MountedFileSystem> systems;
  for (int i = 0; i < listed && static_cast<size_t>(i) < records.size(); ++i) {
    const struct statfs& record = records[static_cast<size_t>(i)];
    systems.push_back(MountedFileSystem{record.f_fstypename, record.f_mntonname,
                                        record.f_mntfromname, record.f_bsize, record.f_blocks,
                                        record.f_bfree});
  }
  return systems;
}

quelt::expected<std::vector<std::string>, std::string> localUserAccounts() {
  CFRef<CSIdentityQueryRef> query(CSIdentityQueryCreate(kCFAllocatorDefault, kCSIdentityClassUser,
                                                        CSGetLocalIdentityAuthority()));
  CFErrorRef rawError = nullptr;
  if (!query || !CSIdentityQueryExecute(query.get(), 0, &rawError)) {
    CFRef<CFErrorRef> error(rawError);
    CFRef<CFStringRef> description(error ? CFErrorCopyDescription(error.get()) : nullptr);
    return quelt::unexpected(stringFrom(description.get()).value_or("Unknown Error"));
  }
  CFRef<CFArrayRef> results(CSIdentityQueryCopyResults(query.get()));
  if (!results) {
    return quelt::unexpected(std::string("Could not get Identity query results."));
  }
  std::vector<std::string> names;
  for (CFIndex i = 0; i < CFArrayGetCount(results.get()); ++i) {
    auto identity = static_cast<CSIdentityRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(results.get(), i)));
    if (std::optional<std::string> name = stringFrom(CSIdentityGetPosixName(identity))) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

namespace {

// The generic interface data row of the interface MIB: 180 bytes packed to 4, the name at 0,
// the line speed, received and sent bytes (64 bits each) at 68, 116 and 124.
constexpr size_t kInterfaceRowBytes = 180;
constexpr size_t kLineSpeedOffset = 68;
constexpr size_t kReceivedOffset = 116;
constexpr size_t kSentOffset = 124;

uint64_t Read64(const unsigned char* row, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, row + offset, sizeof(value));
  return value;
}

}  // namespace

namespace {

quelt::expected<InterfaceRow, int> InterfaceRowAt(uint32_t row) {
  int mib[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_IFDATA, static_cast<int>(row),
               IFDATA_GENERAL};
  unsigned char data[kInterfaceRowBytes] = {};
  size_t size = sizeof(data);
  if (::sysctl(mib, 6, data, &size, nullptr, 0) != 0) {
    return quelt::unexpected(errno);
  }
  InterfaceRow result;
  const char* name = reinterpret_cast<const char*>(data);
  result.name.assign(name, strnlen(name, IFNAMSIZ));
  result.lineSpeed = Read64(data, kLineSpeedOffset);
  result.receivedBytes = Read64(data, kReceivedOffset);
  result.sentBytes = Read64(data, kSentOffset);
  return result;
}

}  // namespace

quelt::expected<InterfaceTable, int> interfaceTable() {
  int mib[] = {CTL_NET, PF_LINK, NETLINK_GENERIC, IFMIB_SYSTEM, IFMIB_IFCOUNT};
  uint32_t count = 0;
  size_t size = sizeof(count);
  if (::sysctl(mib, 5, &count, &size, nullptr, 0) != 0) {
    return quelt::unexpected(errno);
  }
  InterfaceTable table;
  table.reserve(count);
  for (uint64_t row = 1; row <= count; ++row) {
    table.push_back(InterfaceRowAt(static_cast<uint32_t>(row)));
  }
  return table;
}

}  // namespace Pelmora::system
