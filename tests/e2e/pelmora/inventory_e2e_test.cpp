// libPelmora.so's inventory sources driven by a C host in a private TLM_ROOT: application
// changes over Applications trees and system updates from an install history, across restarts.
#include <CoreFoundation/CoreFoundation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& commands) {
  std::vector<std::string> arguments{PELMORA_LIBRARY};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  return std::make_unique<ChildProcess>(PELMORA_INVENTORY_HOST, arguments);
}

// The host's lines that begin with `prefix`.
std::vector<std::string> Lines(ChildProcess& host, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : host.OutputLines()) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string InfoPlist(const std::string& version) {
  return "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" + version +
         ".0</string><key>CFBundleVersion</key><string>" + version +
         "</string><key>NSHumanReadableCopyright</key><string>(c) Maker</string></dict></plist>";
}

void MakeBundle(const std::string& path, const std::string& version) {
  WriteFile(path + "/Contents/Info.plist", InfoPlist(version));
}

std::string Change(int method, const std::string& path, const std::string& version) {
  return "appchange method=" + std::to_string(method) + " path=" + path +
         " name=" + std::filesystem::path(path).filename().string() + " version=" + version +
         " short=" + version + ".0 copyright=(c) Maker";
}

// The number of entries of a property-list array file, or -1 when it is not one.
long ArrayCount(const std::string& path) {
  const std::string bytes = ReadFile(path);
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
  CFRelease(data);
  long count = -1;
  if (list != nullptr && CFGetTypeID(list) == CFArrayGetTypeID()) {
    count = CFArrayGetCount(static_cast<CFArrayRef>(list));
  }
  if (list != nullptr) {
    CFRelease(list);
  }
  return count;
}

class InventoryHost : public ::testing::Test {
 protected:
  std::string Cache() const { return m_root.Path() + "/cache"; }
  std::string Step(const std::string& name) const { return m_root.Path() + "/step-" + name; }
  void Signal(const std::string& name) { WriteFile(Step(name), ""); }

  TestRoot m_root;
};

TEST_F(InventoryHost, ReportsInstallsUpdatesAndRemovalsAndAfterARestartOnlyWhatChangedMeanwhile) {
  const std::string apps = m_root.Under("/Applications");
  const std::string home = m_root.Path() + "/Users/alice";
  WriteFile(m_root.Under("/etc/passwd"), "alice:x:1001:1001:Alice:" + home + ":/bin/sh\n");
  MakeBundle(apps + "/Calculator.app", "1");
  MakeBundle(apps + "/webapp", "1");
  MakeBundle(home + "/Applications/Mine.app", "1");

  {
    auto host = StartHost({"appchange", Cache(), "1", "await", Step("done"), "appchange-stop"});
    // The first scan reports nothing and leaves the inventory, the plain "webapp" folder in it.
    ASSERT_TRUE(WaitForFile(Cache() + "/apps.plist")) << host->Output();
    EXPECT_NE(ReadFile(Cache() + "/apps.plist").find(apps + "/webapp"), std::string::npos);
    MakeBundle(apps + "/Calculator.app", "2");
    ASSERT_TRUE(host->WaitForOutput(Change(2, apps + "/Calculator.app", "2")))
        << host->Output();
    std::filesystem::remove_all(home + "/Applications/Mine.app");
    ASSERT_TRUE(host->WaitForOutput(Change(1, home + "/Applications/Mine.app", "1")))
        << host->Output();
    MakeBundle(apps + "/New.app", "5");
    ASSERT_TRUE(host->WaitForOutput(Change(0, apps + "/New.app", "5"))) << host->Output();
    Signal("done");
    ASSERT_EQ(host->Wait(), 0) << host->Output();
    EXPECT_EQ(Lines(*host, "appchange ").size(), 3u) << host->Output();
  }

  // While no host runs: one update and one installation.
  MakeBundle(apps + "/Calculator.app", "3");
  MakeBundle(home + "/Applications/Other.app", "1");
  std::filesystem::remove(Step("done"));
  auto host = StartHost({"appchange", Cache(), "1", "await", Step("done")});
  ASSERT_TRUE(host->WaitForOutput(Change(0, home + "/Applications/Other.app", "1")))
      << host->Output();
  Signal("done");
  ASSERT_EQ(host->Wait(), 0) << host->Output();
  EXPECT_THAT(Lines(*host, "appchange "),
              ElementsAre(Change(2, apps + "/Calculator.app", "3"),
                          Change(0, home + "/Applications/Other.app", "1")));
}

TEST_F(InventoryHost, AKillDuringTheInventoryWriteLeavesAReadableInventory) {
  const std::string apps = m_root.Under("/Applications");
  constexpr long kBundles = 300;
  for (long i = 0; i < kBundles; ++i) {
    MakeBundle(apps + "/App" + std::to_string(i) + ".app", "1");
  }
  const std::string file = Cache() + "/apps.plist";
  std::mt19937 random(20240115);
  std::uniform_int_distribution<int> delay(0, 1200);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto host = StartHost({"appchange", Cache(), "1", "await", Step("never")});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    host->Signal(SIGKILL);
    host->Wait();
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(ArrayCount(file), kBundles);
    }
  }
  auto host = StartHost({"appchange", Cache(), "1", "await", Step("done")});
  ASSERT_TRUE(WaitForFile(file));
  Signal("done");
  ASSERT_EQ(host->Wait(), 0) << host->Output();
  EXPECT_EQ(ArrayCount(file), kBundles);
  EXPECT_TRUE(Lines(*host, "appchange ").empty()) << host->Output();
}

std::string History() {
  auto entry = [](const std::string& process, const std::string& name, const std::string& date) {
    return "<dict><key>processName</key><string>" + process +
           "</string><key>displayName</key><string>" + name +
           "</string><key>displayVersion</key><string>14</string><key>date</key><date>" + date +
           "</date></dict>";
  };
  return "<plist version=\"1.0\"><array>" +
         entry("softwareupdated", "macOS Sonoma 14.2", "2024-01-15T10:00:00Z") +
         entry("softwareupdated", "macOS Sonoma 14.4", "2024-03-01T08:30:00Z") +
         entry("installer", "Numbers", "2024-03-02T08:30:00Z") + "</array></plist>";
}

TEST_F(InventoryHost, SystemUpdatesArriveOnceAndAgainWhenTheCacheIsRejected) {
  WriteFile(m_root.Under("/Library/Receipts/InstallHistory.plist"), History());
  const auto expected = UnorderedElementsAre(
      "sysupdate type=0 title=macOS Sonoma 14.2 revision=14 timestamp=1705312800000",
      "sysupdate type=0 title=macOS Sonoma 14.4 revision=14 timestamp=1709281800000");
  {
    auto host = StartHost({"sysupdate", Cache(), "1", "await", Step("first")});
    ASSERT_TRUE(host->WaitForOutput("title=macOS Sonoma 14.4")) << host->Output();
    ASSERT_TRUE(host->WaitForOutput("title=macOS Sonoma 14.2")) << host->Output();
    Signal("first");
    ASSERT_EQ(host->Wait(), 0) << host->Output();
    EXPECT_THAT(Lines(*host, "sysupdate "), expected);
  }
  {
    // Two scans of a restarted host find nothing new.
    auto host = StartHost({"sysupdate", Cache(), "1", "sleep", "2500", "sysupdate-stop"});
    ASSERT_EQ(host->Wait(), 0) << host->Output();
    EXPECT_THAT(Lines(*host, "sysupdate "), ElementsAre()) << host->Output();
  }
  // A cache holding a type the reader does not know is rejected whole.
  WriteFile(Cache() + "/SystemInstall.plist",
            "<plist><array><dict><key>type</key><integer>2</integer><key>timestamp</key>"
            "<integer>1705312800000</integer><key>title</key><string>macOS Sonoma 14.2</string>"
            "<key>revisionNumber</key><string>14</string></dict></array></plist>");
  auto host = StartHost({"sysupdate", Cache(), "1", "await", Step("second")});
  ASSERT_TRUE(host->WaitForOutput("title=macOS Sonoma 14.4")) << host->Output();
  ASSERT_TRUE(host->WaitForOutput("title=macOS Sonoma 14.2")) << host->Output();
  Signal("second");
  ASSERT_EQ(host->Wait(), 0) << host->Output();
  EXPECT_THAT(Lines(*host, "sysupdate "), expected);
}

}  // namespace
