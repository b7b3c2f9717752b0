// libPelmora.so's resource-consumer source driven by a C host in a private process-id space
// (its own /proc, so the machine's other work stays out of the reports): a program that keeps a
// processor busy, one that writes and flushes 50 MiB, and ten that hold memory and use a little
// of a processor, each in a bundle of its own under a private TLM_ROOT, each started by the host
// and adopted by the space's first process, as applications are by launchd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::MakeFolders;
using telemetry::testing::TestRoot;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct Entry {
  std::string package, user;
  unsigned processes = 0;
  double cpu = 0, memory = 0;
  unsigned long long disk = 0, net = 0;
  std::string gpu;
};

struct Report {
  unsigned long long timestamp = 0;
  long long wall = 0, elapsedMs = 0;
  unsigned count = 0;
  bool restZero = false, deviceZero = false;
  std::vector<Entry> entries;
  std::map<std::string, unsigned long long> childTicks;
};

std::vector<Report> Reports(const std::vector<std::string>& lines) {
  static const std::regex report(
      "report timestamp=([0-9]+) wall=([0-9]+) elapsed=([0-9]+) count=([0-9]+) "
      "rest-zero=([01]) device-zero=([01])");
  static const std::regex entry(
      "entry [0-9]+ package=(.*) user=(.*) processes=([0-9]+) cpu=([0-9.]+) memory=([0-9.]+) "
      "disk=([0-9]+) net=([0-9]+) gpu=(.*)");
  static const std::regex child("child (.*) pid=[0-9]+ ticks=([0-9]+)");
  std::vector<Report> reports;
  std::smatch match;
  for (const std::string& line : lines) {
    if (std::regex_match(line, match, report)) {
      Report next;
      next.timestamp = std::stoull(match[1]);
      next.wall = std::stoll(match[2]);
      next.elapsedMs = std::stoll(match[3]);
      next.count = static_cast<unsigned>(std::stoul(match[4]));
      next.restZero = match[5] == "1";
      next.deviceZero = match[6] == "1";
      reports.push_back(next);
    } else if (!reports.empty() && std::regex_match(line, match, entry)) {
      reports.back().entries.push_back(Entry{match[1], match[2],
                                             static_cast<unsigned>(std::stoul(match[3])),
                                             std::stod(match[4]), std::stod(match[5]),
                                             std::stoull(match[6]), std::stoull(match[7]),
                                             match[8]});
    } else if (!reports.empty() && std::regex_match(line, match, child)) {
      reports.back().childTicks[match[1]] = std::stoull(match[2]);
    }
  }
  return reports;
}

// The index of the package's entry, or -1.
int IndexOf(const Report& report, const std::string& package) {
  for (size_t i = 0; i < report.entries.size(); ++i) {
    if (report.entries[i].package == package) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether this machine lets the test make a process-id space with its own /proc.
bool CanMakePidSpace() {
  ChildProcess probe("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "--kill-child",
                                          "/bin/true"});
  return probe.Wait(std::chrono::seconds(30)) == 0;
}

// The child program copied to <root>/Applications/<name>.app/Contents/MacOS/<name>.
std::string Bundle(const TestRoot& root, const std::string& name) {
  const std::string folder = root.Under("/Applications/" + name + ".app/Contents/MacOS");
  MakeFolders(folder);
  const std::string path = folder + "/" + name;
  std::filesystem::copy_file(PELMORA_CONSUMER_CHILD, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ResourceConsumerHost, ReportsTheTopApplicationsOncePerPeriodUntilUnregistered) {
  if (!CanMakePidSpace()) {
    GTEST_SKIP() << "unshare cannot make a process-id space here (needs root)";
  }
  TestRoot root;
  // Written where the build lives: a memory-backed /tmp would count no bytes to storage.
  const std::string data = std::filesystem::current_path().string() + "/consumer-e2e-" +
                           std::to_string(getpid()) + ".data";
  std::vector<std::string> arguments = {
      // A shell is the first process and adopts the host's children.
      "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?",
      PELMORA_CONSUMER_HOST, PELMORA_LIBRARY,
      "collect",
      // Refused: no source is kept, and the next registration makes one.
      "register", "1", "10",
      "register", "2", "10",
      "spawn", "Burner", "2", Bundle(root, "Burner"), "burn",
      "spawn", "Writer", "4", Bundle(root, "Writer"), "write", data, "50"};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "Filler" + std::to_string(i);
    for (const std::string& word : {std::string("spawn"), name, std::string("4"), Bundle(root, name),
                                    std::string("hum"), std::string("16"), std::string("5")}) {
      arguments.push_back(word);
    }
  }
  for (const char* word : {"reports", "2", "40", "unregister", "sleep", "10500"}) {
    arguments.push_back(word);
  }
  ChildProcess host("/usr/bin/unshare", arguments);
  ASSERT_EQ(host.Wait(std::chrono::seconds(90)), 0) << host.Output();
  std::filesystem::remove(data);
  const std::vector<std::string> lines = host.OutputLines();
  const std::string output = host.Output();

  EXPECT_THAT(lines, Contains("log 4 Snapshot interval must be atleast a second")) << output;
  EXPECT_THAT(lines, Contains("reports 2")) << output;
  // One report per period, and none after the unregistration.
  const std::vector<Report> reports = Reports(lines);
  ASSERT_EQ(reports.size(), 2u) << output;
  EXPECT_NEAR(static_cast<double>(reports[1].elapsedMs - reports[0].elapsedMs), 10000, 1000)
      << output;
  EXPECT_NEAR(static_cast<double>(reports[0].elapsedMs), 10000, 1000) << output;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  for (const Report& report : reports) {
    SCOPED_TRACE(report.elapsedMs);
    // Whole seconds, taken when the report was made.
    EXPECT_LE(report.timestamp, static_cast<unsigned long long>(report.wall));
    EXPECT_GE(report.timestamp + 2, static_cast<unsigned long long>(report.wall));
    EXPECT_GE(report.count, 1u);
    EXPECT_LE(report.count, 30u);
    EXPECT_EQ(report.entries.size(), report.count);
    EXPECT_TRUE(report.restZero);
    EXPECT_TRUE(report.deviceZero);
    for (const Entry& entry : report.entries) {
      EXPECT_EQ(entry.user, "root") << entry.package;
      EXPECT_FALSE(entry.package.empty());
      EXPECT_GE(entry.processes, 1u) << entry.package;
      EXPECT_EQ(entry.net, 0u) << entry.package;
      EXPECT_EQ(entry.gpu, "0.00,0.00,0.00") << entry.package;
    }
    // The busy child leads the CPU group.
    ASSERT_FALSE(report.entries.empty()) << output;
    EXPECT_EQ(report.entries[0].package, "Burner.app") << output;
  }

  // The first period: snapshots at 2, 4, 6 and 8 s, and at 10 s unless the report runs first, so
  // 3 or 4 measured intervals, averaged over the 5 configured ones. The burner's own share of
  // the machine over the period bounds what may be reported, whatever else loads the machine.
  // On a loaded machine the burner's ticks do not fall evenly over the period (it may run more
  // before the first snapshot than between them), so the floor only tells several measured
  // intervals from one.
  const Report& first = reports[0];
  const Entry& burner = first.entries[0];
  const double share = static_cast<double>(first.childTicks.at("Burner")) /
                       static_cast<double>(ticksPerSecond) /
                       (static_cast<double>(first.elapsedMs) / 1000.0) /
                       static_cast<double>(processors) * 100.0;
  EXPECT_LE(burner.cpu, 0.8 * 100.0 / static_cast<double>(processors) + 0.05) << output;
  EXPECT_LE(burner.cpu, 0.8 * share * 1.2 + 0.05) << "share " << share << "\n" << output;
  EXPECT_GE(burner.cpu, 0.3 * share) << "share " << share << "\n" << output;

  // The writer is picked by its disk use, after the CPU group of ten, and only disk picks
  // follow it.
  const int writer = IndexOf(first, "Writer.app");
  ASSERT_GE(writer, 10) << output;
  EXPECT_GT(first.entries[writer].disk, 1000000u) << output;
  for (size_t i = static_cast<size_t>(writer) + 1; i < first.entries.size(); ++i) {
    EXPECT_GT(first.entries[i].disk, 0u) << first.entries[i].package;
  }
  // Every filler holds its memory.
  for (int i = 0; i < 10; ++i) {
    const int filler = IndexOf(first, "Filler" + std::to_string(i) + ".app");
    if (filler >= 0) {
      EXPECT_GT(first.entries[filler].memory, 0) << output;
    }
  }
  EXPECT_THAT(output, Not(HasSubstr("Could not initialize AppConsumerInfo")));
}

}  // namespace
