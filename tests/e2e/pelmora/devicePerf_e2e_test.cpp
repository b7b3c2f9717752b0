// The device-performance and asset kinds through libPelmora.so loaded by a C host in a private
// TLM_ROOT: the processors, memory and mounts as Linux has them, batteries and PCI devices from
// a fixture /sys tree, GPU accelerators and the temperature controller from the library's
// start lines, and fake system_profiler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mntent.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using telemetry::testing::WriteScript;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::vector<std::string> RunHost(const std::vector<std::string>& commands,
                                 const std::map<std::string, std::string>& environment = {},
                                 const std::string& program = PELMORA_PERF_HOST,
                                 std::vector<std::string> prefix = {}) {
  std::vector<std::string> arguments = std::move(prefix);
  if (!arguments.empty()) {
    arguments.push_back(PELMORA_PERF_HOST);
  }
  arguments.push_back(PELMORA_LIBRARY);
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  ChildProcess host(program, arguments, environment);
  const std::optional<int> status = host.Wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << host.Output();
  return host.OutputLines();
}

// The lines that start with `prefix`, without it.
std::vector<std::string> Lines(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      found.push_back(line.substr(prefix.size()));
    }
  }
  return found;
}

// "key=value" fields of a record line.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) {
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return fields;
}

std::vector<double> Numbers(const std::string& text, char separator) {
  std::vector<double> numbers;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, separator)) {
    numbers.push_back(std::strtod(part.c_str(), nullptr));
  }
  return numbers;
}

// A machine for the host: /proc as Linux has it, /sys/block as it is with a battery and a PCI
// display beside it, an accelerator of that display, the temperature controller and HID
// sensors, and a system profiler.
void MakeMachine(const TestRoot& root, bool withProc = true) {
  if (withProc) {
    fs::create_symlink("/proc", root.Path() + "/proc");
  }
  const std::string sys = root.Path() + "/fixture-sys";
  fs::create_directories(sys);
  fs::create_symlink("/sys/block", sys + "/block");
  const std::string battery = sys + "/class/power_supply/BAT0/";
  WriteFile(battery + "type", "Battery\n");
  WriteFile(battery + "serial_number", "SN-E2E\n");
  WriteFile(battery + "charge_now", "4990000\n");
  const std::string display = sys + "/devices/pci0000:00/0000:00:02.0/";
  WriteFile(display + "vendor", "0x00ab\n");
  WriteFile(display + "device", "0x00cd\n");
  WriteFile(display + "class", "0x030000\n");
  fs::create_directories(sys + "/bus/pci/devices");
  fs::create_symlink(display, sys + "/bus/pci/devices/0000:00:02.0");

  WriteFile(root.Under("/control/libPelmora.init"),
            R"j({"kind":"iokit.sysRoot","root":")j" + sys + R"j("}
{"kind":"iokit.entry","classes":["IOAccelerator","IOService"],"properties":{"model":"E2E-GPU","IOPCIMatch":"0x00cd00ab","PerformanceStatistics":{"Device Utilization %":37,"Alloc system memory":1048576}}}
{"kind":"iokit.smc","keys":{"TC0D":{"type":"sp78","bytes":[47,128]}}}
{"kind":"iokit.hid","services":[{"product":"pACC MTR Temp Sensor1","temperature":47.5}]}
)j");
  ::chmod(root.Under("/control").c_str(), 0700);
  ::chmod(root.Under("/control/libPelmora.init").c_str(), 0600);
}

void AddSystemProfiler(const TestRoot& root) {
  WriteScript(root.Under("/usr/sbin/system_profiler"), R"j(case "$1" in
SPDisplaysDataType) echo '{"SPDisplaysDataType":[{"sppci_model":"E2E-GPU","sppci_bus":"spdisplays_builtin"}]}' ;;
SPHardwareDataType) echo '{"SPHardwareDataType":[{"boot_rom_version":"E2E.0204.B00"}]}' ;;
esac
)j");
}

// The free space, in MB, of the file systems mounted from a local block device that is neither
// removable nor ejectable, as statvfs gives them now: each device once, however often it is
// mounted, as df shows them.
std::optional<double> ExpectedFreeMegabytes() {
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) {
    return std::nullopt;
  }
  double free = 0;
  bool any = false;
  std::set<std::string> counted;
  while (struct mntent* entry = ::getmntent(table)) {
    if (std::strncmp(entry->mnt_fsname, "/dev/", 5) != 0) {
      continue;
    }
    std::error_code error;
    const fs::path device = fs::canonical(entry->mnt_fsname, error);
    const std::string name = device.filename().string();
    if (error || name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 ||
        name.rfind("zram", 0) == 0 || !counted.insert(device.string()).second) {
      continue;
    }
    fs::path block = "/sys/class/block/" + name;
    if (!fs::exists(block / "size")) {
      continue;
    }
    const fs::path whole = fs::exists(block / "partition") ? block.parent_path() : block;
    std::ifstream removable(whole / "removable");
    std::string flag;
    removable >> flag;
    if (flag == "1" || fs::canonical(whole, error).string().find("/usb") != std::string::npos) {
      continue;
    }
    struct statvfs sizes {};
    if (::statvfs(entry->mnt_dir, &sizes) != 0 || sizes.f_blocks == 0) {
      continue;
    }
    free += static_cast<double>(sizes.f_frsize) * static_cast<double>(sizes.f_bfree) / 1048576.0;
    any = true;
  }
  ::endmntent(table);
  return any ? std::optional<double>(free) : std::nullopt;
}

// The least and the most free space seen while `run` ran. The machine's other writers move it
// by gigabytes within seconds, both ways (a build writing, a build folder removed), so a
// report taken at some moment of the run is checked against the whole range of the run.
struct FreeRange {
  double least = 0;
  double most = 0;
  // Whether `reported` lies in the range, give or take what changes between two samples.
  bool Holds(double reported) const {
    const double slack = std::max(256.0, 0.01 * most);
    return reported >= least - slack && reported <= most + slack;
  }
};

template <typename Run>
std::optional<FreeRange> FreeMegabytesDuring(Run&& run) {
  std::optional<FreeRange> range;
  auto sample = [&range] {
    if (const auto free = ExpectedFreeMegabytes()) {
      range = range ? FreeRange{std::min(range->least, *free), std::max(range->most, *free)}
                    : FreeRange{*free, *free};
    }
  };
  sample();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  run();
  done = true;
  sampler.join();
  sample();
  return range;
}

TEST(PelmoraDevicePerf, RecordsFromTheMachineTheFixturesAndTheStartLines) {
  TestRoot root;
  MakeMachine(root);
  AddSystemProfiler(root);
  std::vector<std::string> lines;
  const auto free = FreeMegabytesDuring([&] {
    lines = RunHost({"collect", "perf", "1", "perf-other", "5", "await", "perf", "2", "20", "smc",
                     "TC0D", "smc", "XXXX"});
  });
  ASSERT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("other-perf")))) << "the first registration stays";
  EXPECT_THAT(lines, Contains("smc TC0D true 47.50"));
  EXPECT_THAT(lines, Contains("smc XXXX false 0.00"));

  const auto records = Lines(lines, "perf ");
  ASSERT_GE(records.size(), 2u);
  const auto first = Fields(records[0]);

  // The first report's shares cover the time since boot: the kernel's own ratios.
  std::vector<double> ticks(4, 0);  // user, nice, system, idle as folded
  for (const std::string& line : Lines(lines, "proc-stat ")) {
    if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
      continue;
    }
    const auto n = Numbers(line.substr(line.find(' ') + 1), ' ');
    ASSERT_GE(n.size(), 8u);
    ticks[0] += n[0];
    ticks[1] += n[1];
    ticks[2] += n[2] + n[5] + n[6] + n[7];
    ticks[3] += n[3] + n[4];
  }
  const double total = ticks[0] + ticks[1] + ticks[2] + ticks[3];
  ASSERT_GT(total, 0);
  const auto cpu = Numbers(first.at("cpu"), ',');  // user, idle, system, busy
  EXPECT_NEAR(cpu[0], 100 * ticks[0] / total, 0.5);
  EXPECT_NEAR(cpu[1], 100 * ticks[3] / total, 0.5);
  EXPECT_NEAR(cpu[2], 100 * ticks[2] / total, 0.5);
  EXPECT_NEAR(cpu[3], 100 - cpu[1], 0.01);
  // A later report covers about a second: user, system and idle with nice make 100.
  const auto later = Numbers(Fields(records[1]).at("cpu"), ',');
  EXPECT_LE(later[0] + later[1] + later[2], 100.01);
  EXPECT_NEAR(later[3], 100 - later[1], 0.01);

  // Memory as /proc/meminfo had it when the report came.
  std::map<std::string, double> meminfo;
  for (const std::string& line : Lines(lines, "proc-meminfo ")) {
    const size_t colon = line.find(':');
    meminfo[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 1, nullptr) * 1024;
  }
  const auto memory = Numbers(first.at("mem"), ',');
  EXPECT_EQ(memory[0], meminfo.at("MemTotal"));
  const double inUse = meminfo["Active"] + meminfo["Zswap"] + meminfo["Unevictable"] +
                       meminfo["SUnreclaim"] + meminfo["KernelStack"] + meminfo["PageTables"];
  EXPECT_NEAR(memory[1], inUse, 0.02 * memory[0]);
  EXPECT_NEAR(memory[2], 100 * memory[1] / memory[0], 0.01);

  // Free space as statvfs has it, within what the machine writes meanwhile.
  const auto disk = Numbers(first.at("disk"), ',');
  if (free) {
    EXPECT_TRUE(free->Holds(disk[4]))
        << disk[4] << " MB, the run saw " << free->least << " to " << free->most;
  } else {
    EXPECT_EQ(disk[4], 0);
  }

  // The fixture's battery, the display paired with its accelerator and marked built in by the
  // profiler, and the controller's temperature (or the HID sensor's, on Apple silicon).
  EXPECT_EQ(first.at("batteries"), "1");
  EXPECT_EQ(first.at("bat0"), "SN-E2E|4990|0.00|0.00");
  EXPECT_EQ(first.at("gpus"), "1");
  EXPECT_EQ(first.at("gpu0"), "E2E-GPU|171|205|1048576|1|37");
  EXPECT_EQ(first.at("temp"), "48");
  EXPECT_THAT(lines, Contains("collector 1 ::registerDevicePerfEventsCallback"));
}

// A /sys of the machine's temperature sensors as the kernel lays them out, for the sensors feed:
// the processor's package sensor and a board zone, or none at all.
std::string MakeSensors(const TestRoot& root, bool withSensors) {
  const std::string sys = root.Path() + "/sensors-sys";
  fs::create_directories(sys + "/class/hwmon");
  if (withSensors) {
    const std::string device = sys + "/devices/platform/coretemp.0/hwmon/hwmon3";
    WriteFile(device + "/name", "coretemp\n");
    WriteFile(device + "/temp1_input", "51000\n");
    WriteFile(device + "/temp1_label", "Package id 0\n");
    WriteFile(device + "/temp2_input", "49000\n");
    WriteFile(device + "/temp2_label", "Core 0\n");
    fs::create_symlink(device, sys + "/class/hwmon/hwmon3");
    WriteFile(sys + "/class/thermal/thermal_zone0/type", "acpitz\n");
    WriteFile(sys + "/class/thermal/thermal_zone0/temp", "27800\n");
  }
  WriteFile(root.Under("/control/libPelmora.init"),
            R"j({"kind":"iokit.sysRoot","root":")j" + sys + R"j("}
)j");
  ::chmod(root.Under("/control").c_str(), 0700);
  ::chmod(root.Under("/control/libPelmora.init").c_str(), 0600);
  return sys;
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST(PelmoraDevicePerf, TheMachinesSensorsGiveTheTemperature) {
  TestRoot root;
  MakeSensors(root, /*withSensors=*/true);
  const auto lines = RunHost({"collect", "perf", "1", "await", "perf", "3", "30", "smc", "TC0D"},
                             {{"TLM_MACHINE_FEEDS", "sensors"}});
  ASSERT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  // The processor's package sensor stands behind the controller's die key (Intel) and among the
  // HID sensors (Apple silicon), where it is the warmest.
  EXPECT_THAT(lines, Contains("smc TC0D true 51.00"));
  const auto records = Lines(lines, "perf ");
  ASSERT_GE(records.size(), 3u);
  for (const std::string& record : records) {
    EXPECT_EQ(Fields(record).at("temp"), "51") << record;
  }
  // No powermetrics on this machine: said once, not at every report.
  EXPECT_LE(Count(lines, "Error running powermetrics"), 1u);
  EXPECT_EQ(Count(lines, "Could not fetch Thermal perf info."), 0u);
}

TEST(PelmoraDevicePerf, AMachineWithoutSensorsSaysSoOnce) {
  TestRoot root;
  MakeSensors(root, /*withSensors=*/false);
  const auto lines = RunHost({"collect", "perf", "1", "await", "perf", "3", "30", "smc", "TC0D"},
                             {{"TLM_MACHINE_FEEDS", "sensors"}});
  ASSERT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  EXPECT_THAT(lines, Contains("smc TC0D false 0.00"));
  const auto records = Lines(lines, "perf ");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(Fields(records.back()).at("temp"), "0") << records.back();
  EXPECT_EQ(Count(lines, "Could not fetch Thermal perf info."), 1u);
  EXPECT_LE(Count(lines, "Error running powermetrics"), 1u);
}

// In a mount namespace of its own where the root file system is mounted three times (bind
// mounts, as containers have them), its free space counts once: what df shows for it.
TEST(PelmoraDevicePerf, BindMountsCountTheirFileSystemOnce) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "bind mounts need root";
  }
  TestRoot root;
  MakeMachine(root);
  AddSystemProfiler(root);
  const std::string first = root.Path() + "/bound-1";
  const std::string second = root.Path() + "/bound-2";
  fs::create_directories(first);
  fs::create_directories(second);
  ChildProcess probe("/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount --bind / '" + first + "'"});
  if (probe.Wait(std::chrono::seconds(10)) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here: " << probe.Output();
  }
  std::vector<std::string> lines;
  const auto free = FreeMegabytesDuring([&] {
    lines = RunHost({"collect", "perf", "1", "await", "perf", "1", "20"}, {}, "/usr/bin/unshare",
                    {"-m", "/bin/sh", "-c",
                     "mount --bind / '" + first + "' && mount --bind / '" + second +
                         "' && exec \"$@\"",
                     "sh"});
  });
  ASSERT_TRUE(free) << "no local file system to compare with";
  const auto records = Lines(lines, "perf ");
  ASSERT_GE(records.size(), 1u) << ::testing::PrintToString(lines);
  const auto disk = Numbers(Fields(records[0]).at("disk"), ',');
  EXPECT_TRUE(free->Holds(disk[4]))
      << disk[4] << " MB, df saw " << free->least << " to " << free->most;
}

TEST(PelmoraDevicePerf, EveryProviderFailingDeliversNothing) {
  TestRoot root;
  MakeMachine(root, /*withProc=*/false);
  WriteFile(root.Under("/control/libPelmora.init"), "{\"kind\":\"iokit.matchingFails\"}\n");
  ::chmod(root.Under("/control/libPelmora.init").c_str(), 0600);
  // A network namespace of its own has only a loopback interface that is down.
  ChildProcess probe("/usr/bin/unshare", {"-rn", "true"});
  if (probe.Wait(std::chrono::seconds(10)) != 0) {
    GTEST_SKIP() << "cannot make a network namespace here: " << probe.Output();
  }
  const auto lines = RunHost({"collect", "perf-null", "1", "perf", "1", "await", "error", "20", "20"},
                             {}, "/usr/bin/unshare", {"-rn"});
  EXPECT_THAT(lines, Contains("collector 4 registerDevicePerfEventsCallback: a null callback is "
                              "refused."));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  EXPECT_THAT(lines, Not(Contains(::testing::StartsWith("perf "))));
  EXPECT_GE(std::count(lines.begin(), lines.end(),
                       "collector 4 Error: Could not create device perf event."),
            1);
  for (const char* provider :
       {"Error: Could not fetch CPU perf info.", "Error: Could not fetch Network perf info.",
        "Error: Could not fetch Disk perf info.", "Error: Could not fetch Thermal perf info.",
        "Error: Could not fetch Battery perf info."}) {
    EXPECT_THAT(lines, Contains(std::string("collector 4 ") + provider));
  }
}

// A registration that is refused leaves nothing behind: the next valid one of its kind takes
// effect without an unregistration in between.
TEST(PelmoraDevicePerfAndAssets, ARefusedRegistrationLeavesTheKindFreeForTheNextOne) {
  TestRoot root;
  MakeMachine(root);
  AddSystemProfiler(root);
  const auto lines = RunHost({"collect", "asset-null", "1", "asset", "0", "asset", "1", "perf",
                              "0", "perf", "1", "await", "asset", "1", "20", "await", "perf", "1",
                              "20"});
  EXPECT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  EXPECT_THAT(lines, Contains(StartsWith("asset memory=")));
  EXPECT_THAT(lines, Contains(StartsWith("perf cpu=")));
  EXPECT_THAT(lines,
              Contains("collector 4 registerAssetEventsCallback: a null callback is refused."));
  for (const char* source : {"AssetEvents", "DevicePerfEvents"}) {
    EXPECT_THAT(lines, Contains(std::string("collector 4 ") + source +
                                ": the interval 0 is not a positive number of seconds; no scans "
                                "are started."));
  }
}

TEST(PelmoraAssets, SnapshotsUntilUnregistered) {
  TestRoot root;
  MakeMachine(root);
  AddSystemProfiler(root);
  std::vector<std::string> lines;
  const auto free = FreeMegabytesDuring([&] {
    lines = RunHost({"collect", "unasset", "asset", "2", "await", "asset", "1", "20", "unasset",
                     "pause", "3000"},
                    {{"TZ", "XYZ-3"}});
  });
  ASSERT_THAT(lines, Not(Contains(HasSubstr("timeout"))));
  const auto records = Lines(lines, "asset ");
  ASSERT_EQ(records.size(), 1u) << "nothing after the unregistration";
  const auto asset = Fields(records[0]);
  EXPECT_EQ(asset.at("firmware"), "E2E.0204.B00") << "the boot ROM when there is no firmware";
  EXPECT_EQ(asset.at("timeZone"), "XYZ");
  EXPECT_EQ(asset.at("memory"), std::to_string(static_cast<unsigned long long>(
                                    sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE)));
  if (free) {
    EXPECT_TRUE(free->Holds(std::stod(asset.at("free"))))
        << asset.at("free") << " MB, the run saw " << free->least << " to " << free->most;
  }
  // Before any registration the unregistration writes only its debug line.
  const auto debug = Lines(lines, "collector 1 ");
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ(debug[1], "::unregisterAssetEventsCallback");
  EXPECT_EQ(debug[2], "::registerAssetEventsCallback");

  // Without the system profiler the firmware is unknown; the rest is still reported.
  ::unlink(root.Under("/usr/sbin/system_profiler").c_str());
  const auto again = Lines(RunHost({"collect", "asset", "1", "await", "asset", "1", "20"}),
                           "asset ");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Fields(again[0]).at("firmware"), "Unknown");
}

}  // namespace
