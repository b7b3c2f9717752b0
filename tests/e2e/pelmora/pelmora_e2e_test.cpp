// libPelmora.so loaded by a C host in a private TLM_ROOT: the log bridge, the getters on fixture
// files, the main loop, and the symbols the library exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/dynamicSymbols.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::DefinedDynamicSymbols;
using telemetry::testing::TestRoot;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines the host printed on its standard output and the module wrote to standard error.
std::vector<std::string> RunHost(const std::vector<std::string>& commands) {
  std::vector<std::string> arguments{PELMORA_LIBRARY};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  ChildProcess host(PELMORA_HOST, arguments);
  const std::optional<int> status = host.Wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << host.Output();
  return host.OutputLines();
}

std::string VersionList(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>ProductName</key><string>macOS</string>\n"
         "<key>ProductVersion</key><string>" +
         version + "</string>\n</dict></plist>\n";
}

struct utmpx Record(short type, const char* user, int64_t seconds, int64_t microseconds) {
  struct utmpx record;
  std::memset(&record, 0, sizeof(record));
  record.ut_type = type;
  std::strncpy(record.ut_user, user, sizeof(record.ut_user));
  record.ut_tv.tv_sec = static_cast<int32_t>(seconds);
  record.ut_tv.tv_usec = static_cast<int32_t>(microseconds);
  return record;
}

void WriteHistory(const TestRoot& root, const std::vector<struct utmpx>& records) {
  std::string bytes(reinterpret_cast<const char*>(records.data()),
                    records.size() * sizeof(struct utmpx));
  telemetry::testing::WriteFile(root.Under("/var/log/wtmp"), bytes);
}

TEST(PelmoraHost, CollectorGetsItsRegistrationFirstAndTheModulesLevelsUnchanged) {
  TestRoot root;
  const auto lines = RunHost({"collect", "osinfo", "uncollect", "osinfo-null"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "collector 1 com.kv7.libPelmora.dylib Successfully registered logs collector.");
  // Without a version list: the debug line of the call, then the generator's error line.
  EXPECT_THAT(lines, Contains("collector 1 com.kv7.libPelmora.dylib ::getOSInfo"));
  EXPECT_THAT(lines, Contains("collector 4 com.kv7.libPelmora.dylib "
                              "Error: Failed to generate the OS info."));
  // After the collector is gone, module lines reach the unified log again, the
  // unregistration message among them, and the collector sees none of it.
  EXPECT_THAT(lines, Contains("os_log(com.kv7.libPelmora.dylib, ) debug: "
                              "Successfully unregistered logs collector."));
  EXPECT_THAT(lines, Contains("os_log(com.kv7.libPelmora.dylib, ) debug: ::getOSInfo"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("collector 1 com.kv7.libPelmora.dylib Successfully "
                                            "unregistered"))));
}

TEST(PelmoraHost, NativeLogWritesTheHostsLevelsToTheUnifiedLogNeverToTheCollector) {
  TestRoot root;
  std::vector<std::string> commands{"collect"};
  for (int level = 0; level <= 6; ++level) {
    commands.insert(commands.end(), {"native", std::to_string(level), "com.host", "cat",
                                     "line " + std::to_string(level)});
  }
  commands.insert(commands.end(), {"native", "2", "com.host", "NULL", "dropped", "native", "2",
                                   "com.host", "cat", "NULL", "native", "2", "com.host",
                                   "cat", "bad \xC3"});
  const auto lines = RunHost(commands);
  const char* types[] = {"debug", "debug", "info", "error", "error", "error", "default"};
  for (int level = 0; level <= 6; ++level) {
    EXPECT_THAT(lines, Contains(std::string("os_log(com.host, cat) ") + types[level] +
                                ": line " + std::to_string(level)));
  }
  EXPECT_THAT(lines, Not(Contains(HasSubstr("dropped"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("bad "))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("collector 0"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("collector 2"))));
}

TEST(PelmoraHost, OSInfoComesFromTheSystemVersionList) {
  struct Case {
    std::string version;
    std::string expected;
  };
  const Case cases[] = {
      {"14.2.1", "osinfo true name=macOS version=14.2.1 major=14 minor=2"},
      {" 12 . 7", "osinfo true name=macOS version= 12 . 7 major=12 minor=7"},
      {"13", "osinfo true name=macOS version=13 major=13 minor=0"},
      {"x.5", "osinfo true name=macOS version=x.5 major=0 minor=5"},
  };
  for (const Case& c : cases) {
    TestRoot root;
    telemetry::testing::WriteFile(
        root.Under("/System/Library/CoreServices/SystemVersion.plist"), VersionList(c.version));
    const auto lines = RunHost({"osinfo", "osinfo-null"});
    EXPECT_THAT(lines, Contains(c.expected)) << c.version;
    EXPECT_THAT(lines, Contains("osinfo-null false"));
  }
}

TEST(PelmoraHost, DeviceInfoNamesThisComputerAndItsMemory) {
  TestRoot root;
  const auto lines = RunHost({"deviceinfo", "deviceinfo-null"});
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const unsigned long long memory = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  EXPECT_THAT(lines, Contains(HasSubstr(std::string("|computerName=") + host + "|")));
  EXPECT_THAT(lines, Contains(HasSubstr("|memory=" + std::to_string(memory))));
  EXPECT_THAT(lines, Contains(::testing::ContainsRegex("systemType=(x86_64|arm64)\\|")));
  EXPECT_THAT(lines, Contains("deviceinfo-null false"));
}

TEST(PelmoraHost, BootAndShutdownTimesComeFromTheNewestLoginRecords) {
  TestRoot root;
  WriteHistory(root, {
                         Record(BOOT_TIME, "reboot", 1700000000, 250000),
                         Record(RUN_LVL, "shutdown", 1700000500, 999999),
                         Record(BOOT_TIME, "reboot", 1700001000, 999999),
                         Record(USER_PROCESS, "ann", 1700001100, 0),
                     });
  EXPECT_THAT(RunHost({"boottime", "shutdowntime", "boottime-null", "shutdowntime-null"}),
              ::testing::IsSupersetOf({"boottime true 1700001000999",
                                       "shutdowntime true 1700000500999", "boottime-null false",
                                       "shutdowntime-null false"}));

  WriteHistory(root, {Record(BOOT_TIME, "reboot", 1700000000, 500)});
  EXPECT_THAT(RunHost({"boottime", "shutdowntime"}),
              ::testing::IsSupersetOf({"boottime true 1700000000000", "shutdowntime false 0"}));
}

TEST(PelmoraHost, ExitMainLoopEndsInitMainLoopAtOnce) {
  TestRoot root;
  const auto lines = RunHost({"mainloop"});
  std::smatch match;
  bool returned = false;
  for (const std::string& line : lines) {
    if (std::regex_match(line, match, std::regex("mainloop returned after ([0-9]+) ms"))) {
      returned = true;
      // A slice lasts 30 seconds: far less means the exit ended it.
      EXPECT_LT(std::stoi(match[1]), 10000);
    }
  }
  EXPECT_TRUE(returned);
  EXPECT_THAT(lines, Contains("calling exitMainLoop"));
}

TEST(PelmoraShared, ExportsTheCEntryPointsAndNoCxxSymbol) {
  const std::set<std::string> names = DefinedDynamicSymbols(PELMORA_LIBRARY);
  for (const char* entry :
       {"initMainLoop", "exitMainLoop", "userSwitched", "registerLogsCollectorCallback",
        "unregisterLogsCollectorCallback", "nativeLog", "getOSInfo", "getDeviceInfo",
        "getBootTime", "getShutdownTime"}) {
    EXPECT_THAT(names, Contains(entry));
  }
  const std::regex pair("(un)?register[A-Za-z]+EventsCallback");
  const std::set<std::string> temperature{"SMCCallFunction", "SMCReadKey", "SMCGetCPUTemperature",
                                          "SMCKeyTCXC",      "SMCKeyCUS1", "SMCKeyTC0D",
                                          "SMCKeyTC0C",      "SMCKeyTCAD", "ReadM1Sensors"};
  for (const std::string& name : temperature) {
    EXPECT_THAT(names, Contains(name));
  }
  for (const std::string& name : names) {
    EXPECT_FALSE(name.rfind("_Z", 0) == 0) << name;
    const bool known = std::regex_match(name, pair) || temperature.count(name) > 0 ||
                       std::set<std::string>{"initMainLoop", "exitMainLoop", "userSwitched",
                                             "registerLogsCollectorCallback",
                                             "unregisterLogsCollectorCallback", "nativeLog",
                                             "getOSInfo", "getDeviceInfo", "getBootTime",
                                             "getShutdownTime"}
                           .count(name) > 0;
    EXPECT_TRUE(known) << name;
  }
}

}  // namespace
