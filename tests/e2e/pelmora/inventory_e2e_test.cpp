// libPelmora.so's inventory sources driven by a C host in a private TLM_ROOT: application
// changes over Applications trees and system updates from an install history, across restarts.
#include <CoreFoundation/CoreFoundation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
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
using ::testing::HasSubstr;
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
    // The scan stores what it reported after its records: a host that ended before that would
    // rightly get them again at its next start.
    ASSERT_TRUE(WaitForFile(Cache() + "/SystemInstall.plist")) << host->Output();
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

// ---- Unresponsive applications ----

constexpr uid_t kAlice = 4711;  // at the console
constexpr uid_t kBob = 4712;    // not

// A process that runs as `uid` until it is destroyed.
class ProcessOf {
 public:
  explicit ProcessOf(uid_t uid) {
    m_pid = ::fork();
    if (m_pid == 0) {
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
        ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  ~ProcessOf() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid;
};

std::string Entry(const std::string& pid, const std::string& application, bool full) {
  std::string text = "<dict>";
  if (!pid.empty()) {
    text += "<key>pid</key><string>" + pid + "</string>";
  }
  text += "<key>duration</key><string>3000</string><key>application</key><string>" +
          application + "</string><key>appPath</key><string>/Applications/" + application +
          ".app</string><key>user</key><string>alice</string>";
  if (full) {
    text += "<key>version</key><string>4.1</string><key>publisher</key><string>Maker</string>";
  }
  return text + "</dict>";
}

std::string Events(const std::vector<std::string>& entries) {
  std::string text = "<plist version=\"1.0\"><dict><key>events</key><array>";
  for (const std::string& entry : entries) {
    text += entry;
  }
  return text + "</array></dict></plist>";
}

class UnresponsiveHost : public InventoryHost {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the poster and the application run as other users";
    }
    ::chmod(m_root.Path().c_str(), 0755);  // the other users reach the notification folder
    WriteFile(m_root.Under("/etc/passwd"),
              "alice:x:4711:4711:Alice:/home/alice:/bin/sh\nbob:x:4712:4712:Bob:/home/bob:/bin/sh\n");
    std::vector<struct utmpx> records(2);
    std::memset(records.data(), 0, records.size() * sizeof(struct utmpx));
    records[0].ut_type = BOOT_TIME;
    std::strcpy(records[0].ut_user, "reboot");
    records[1].ut_type = USER_PROCESS;
    std::strcpy(records[1].ut_user, "alice");
    std::strcpy(records[1].ut_line, "console");
    WriteFile(m_root.Under("/var/log/wtmp"),
              std::string(reinterpret_cast<const char*>(records.data()),
                          records.size() * sizeof(struct utmpx)));
    // The fake records its argument vector, one line a run, and exits with the status that
    // the file "launchctl-status" holds (0 without it).
    telemetry::testing::WriteScript(
        m_root.Under("/bin/launchctl"),
        "printf '%s|' \"$@\" >> \"$TLM_ROOT/launchctl.log\"; echo >> \"$TLM_ROOT/launchctl.log\"\n"
        "[ -f \"$TLM_ROOT/launchctl-status\" ] && exit $(cat \"$TLM_ROOT/launchctl-status\")\n"
        "exit 0\n");
  }

  std::string Run(const char* verb, uid_t uid) {
    const std::string tool = m_root.Under("/bin/launchctl");
    return "asuser|" + std::to_string(uid) + "|" + tool + "|" + verb + "|-w|" +
           m_root.Under("/Library/LaunchAgents/com.kv7.vasq.Skimbel.plist") + "|";
  }
  std::vector<std::string> Runs() {
    std::vector<std::string> lines;
    std::string text = ReadFile(m_root.Path() + "/launchctl.log");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool WaitForRuns(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Runs().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Posts as `uid`; the poster's own output.
  std::string PostAs(uid_t uid, const std::string& plist) {
    const std::string file = m_root.Path() + "/events-" + std::to_string(m_posts++) + ".plist";
    WriteFile(file, plist);
    ChildProcess poster(POST_NOTIFICATION_PATH,
                        {"--uid", std::to_string(uid), "--gid", std::to_string(uid),
                         "AppUnresponsiveNotification", "com.vasqd.Skimbel", file});
    poster.Wait();
    return poster.Output();
  }

  int m_posts = 0;
};

TEST_F(UnresponsiveHost, LoadsTheAgentPerConsoleUserAndTakesOnlyTheirValidEntries) {
  WriteFile(m_root.Path() + "/launchctl-status", "1\n");  // every run fails at first
  auto host = StartHost({"collect", "unresponsive", "user", "alice", "await", Step("switch"),
                         "user", "bob", "user", "alice", "await", Step("done"),
                         "unresponsive-stop", "await", Step("exit")});
  // The unloading at creation, the start's load and the switch's load, all failing: the
  // status file goes only once both loads have read it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Lines(*host, "log 4 launchctl load for user 4711 exited with status 1").size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Runs().size(), 3u) << host->Output();
  std::filesystem::remove(m_root.Path() + "/launchctl-status");
  Signal("switch");
  ASSERT_TRUE(WaitForRuns(5)) << host->Output();
  EXPECT_THAT(Runs(), ElementsAre(Run("unload", kAlice), Run("load", kAlice), Run("load", kAlice),
                                  Run("load", kBob), Run("load", kAlice)));

  ProcessOf app(kAlice);
  const std::string pid = std::to_string(app.Pid());
  pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ::waitpid(dead, nullptr, 0);
  // bob is no console user: refused whole.
  EXPECT_THAT(PostAs(kBob, Events({Entry(pid, "FromBob", true)})), HasSubstr("posted to 1"));
  // Entries past the notification's size bound: the poster refuses them. A few long texts, so
  // that a loaded machine spends little time building and measuring them.
  std::vector<std::string> large;
  for (int i = 0; i < 4; ++i) {
    large.push_back(Entry(pid, "Large" + std::to_string(i) + std::string(40000, 'x'), true));
  }
  EXPECT_THAT(PostAs(kAlice, Events(large)), HasSubstr("refused"));
  EXPECT_THAT(PostAs(kAlice, Events({Entry(pid, "Editor", true), Entry("", "NoPid", true),
                                     Entry(std::to_string(dead), "Dead", true),
                                     Entry(pid, "Bare", false)})),
              HasSubstr("posted to 1"));
  ASSERT_TRUE(host->WaitForOutput("unresponsive pid=" + pid + " application=Bare"))
      << host->Output();
  EXPECT_THAT(Lines(*host, "unresponsive "),
              ElementsAre("unresponsive pid=" + pid +
                              " application=Editor appPath=/Applications/Editor.app user=alice "
                              "version=4.1 publisher=Maker duration=3000",
                          "unresponsive pid=" + pid +
                              " application=Bare appPath=/Applications/Bare.app user=alice "
                              "version= publisher= duration=3000"));
  EXPECT_TRUE(host->WaitForOutput("Refused AppUnresponsiveNotification from uid 4712"));
  EXPECT_TRUE(host->WaitForOutput("Received invalid notification userInfo { appPath = "
                                  "/Applications/NoPid.app"));
  EXPECT_TRUE(host->WaitForOutput("Received invalid notification userInfo { appPath = "
                                  "/Applications/Dead.app"));

  // The stop unloads the agent for both users it was loaded for.
  Signal("done");
  ASSERT_TRUE(WaitForRuns(7)) << host->Output();
  Signal("exit");
  ASSERT_EQ(host->Wait(), 0) << host->Output();
  const auto runs = Runs();
  EXPECT_THAT(std::vector<std::string>(runs.begin() + 5, runs.end()),
              ElementsAre(Run("unload", kAlice), Run("unload", kBob)));
}

}  // namespace
