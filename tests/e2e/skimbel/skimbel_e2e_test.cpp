// Skimbel as a whole program: started without arguments in a private TLM_ROOT, as its launchd
// job starts it; the window server driven through its control socket; the notifications it
// posts observed by this test's process; the signals that stop its work; and the native
// module's source of unresponsive applications, which loads the agent's job per console user
// and turns what the agent posts into records.
#include <CoreFoundation/CoreFoundation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/cfUtils.h"
#include "bundledApplication.h"
#include "Skimbel/skimbelTestSupport.h"
#include "testSupport/childProcess.h"
#include "testSupport/controlClient.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using skimbel::testing::EntriesOf;
using skimbel::testing::NotificationLog;
using telemetry::testing::ChildProcess;
using telemetry::testing::ControlClient;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WaitFor;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFlag =
    "/Library/Application Support/Quillane/Vasq/vasq-data/cache/vasqEnabledTimestamp";
constexpr const char* kSettings =
    "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
    "appsettings.json";
constexpr const char* kRelayedStart = "com.vasqd.Skimbel.screensaver.didstart";
constexpr const char* kRelayedStop = "com.vasqd.Skimbel.screensaver.didstop";
constexpr const char* kStopLine = "info: Skimbel stop running";

using Application = skimbel::testing::BundledApplication;

class SkimbelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(m_root.Path().c_str(), 0755);  // other users reach the notification folder
  }

  void Enable(const std::string& flag, const std::string& settings) {
    WriteFile(m_root.Under(kFlag), flag);
    WriteFile(m_root.Under(kSettings), settings);
  }
  // Starts the agent and connects to its control socket.
  void Start() {
    m_agent = std::make_unique<ChildProcess>(SKIMBEL_PROGRAM, std::vector<std::string>{});
    ASSERT_TRUE(m_agent->WaitForOutput("Skimbel start running.")) << m_agent->Output();
    m_control = ControlClient::Connect(m_root.Path() + "/control/Skimbel.sock");
    ASSERT_TRUE(m_control) << m_agent->Output();
  }
  std::string Request(const std::string& line) { return m_control->Request(line); }
  size_t StopLines() {
    const std::string output = m_agent->Output();
    size_t count = 0;
    for (size_t at = output.find(kStopLine); at != std::string::npos;
         at = output.find(kStopLine, at + 1)) {
      ++count;
    }
    return count;
  }
  // Whether the agent catches the signal now (its signal sources exist); before, the signal
  // would be ignored, or end the process.
  bool Catches(int signalNumber) {
    const std::string status = ReadFile("/proc/" + std::to_string(m_agent->Pid()) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos) {
      return false;
    }
    const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
    return (caught >> (signalNumber - 1) & 1) != 0;
  }
  // Sends the signal once the agent catches it; whether it logged one more stop.
  bool StopWith(int signalNumber) {
    const size_t before = StopLines();
    if (!WaitFor([&] { return Catches(SIGINT) && Catches(SIGTERM); })) {
      return false;
    }
    m_agent->Signal(signalNumber);
    return WaitFor([&] { return StopLines() > before; });
  }
  // The observing processes: one socket each in the center's folder.
  size_t Observers() {
    std::error_code error;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             m_root.Under("/var/run/distributed-notifications"), error)) {
      count += entry.is_socket() ? 1 : 0;
    }
    return count;
  }
  // Posts from a process of its own, as `uid` (root: -1); the poster's output.
  std::string Post(const std::string& name, const std::string& object,
                   const std::string& userInfo = "", int uid = -1) {
    std::vector<std::string> arguments;
    if (uid >= 0) {
      arguments = {"--uid", std::to_string(uid), "--gid", std::to_string(uid)};
    }
    arguments.push_back(name);
    arguments.push_back(object);
    if (!userInfo.empty()) {
      const std::string file = m_root.Path() + "/info-" + std::to_string(m_posts++) + ".plist";
      WriteFile(file, userInfo, 0644);
      arguments.push_back(file);
    }
    ChildProcess poster(POST_NOTIFICATION_PATH, arguments);
    poster.Wait();
    return poster.Output();
  }

  TestRoot m_root;
  NotificationLog m_log{{"AppUnresponsiveNotification", kRelayedStart, kRelayedStop}};
  std::unique_ptr<ChildProcess> m_agent;
  std::unique_ptr<ControlClient> m_control;
  int m_posts = 0;
};

TEST_F(SkimbelProgram, AnnouncesAnApplicationThatStoppedRespondingOnceItRespondsAgain) {
  Enable("1700000000", R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":1}})");
  Start();
  ASSERT_TRUE(m_agent->WaitForOutput("AppUnresponsivenessCounter = 1")) << m_agent->Output();
  Application editor(m_root.Path() + "/Applications/Editor.app", SKIMBEL_TEST_CHILD);
  const std::string pid = std::to_string(editor.Pid());
  ASSERT_EQ(Request(R"({"kind":"ws.application","unresponsive":true,"pid":)" + pid + "}"),
            R"({"ok":true})");
  ASSERT_TRUE(m_agent->WaitForOutput("New unresponsive app with pid " + pid))
      << m_agent->Output();
  ASSERT_EQ(Request(R"({"kind":"ws.application","unresponsive":false,"pid":)" + pid + "}"),
            R"({"ok":true})");
  ASSERT_TRUE(m_log.waitFor(1)) << m_agent->Output();
  skimbel::testing::DrainMain();

  ASSERT_EQ(m_log.received().size(), 1u);
  const auto& notification = m_log.received()[0];
  EXPECT_EQ(notification.name, "AppUnresponsiveNotification");
  EXPECT_EQ(notification.object, "com.vasqd.Skimbel");
  EXPECT_EQ(notification.poster, m_agent->Pid());
  const auto entries = EntriesOf(notification.userInfo.get());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  std::map<std::string, std::string> entry = entries->front();
  // One period of 1 s between the tick that found it and the tick that found it answering.
  const uint64_t duration = std::stoull(entry.at("duration"));
  EXPECT_GE(duration, 500u);
  EXPECT_LE(duration, 5000u);
  entry.erase("duration");
  EXPECT_EQ(entry, (std::map<std::string, std::string>{{"pid", pid},
                                                       {"application", "Editor"},
                                                       {"appPath", editor.Path()},
                                                       {"version", "2.1"},
                                                       {"user", "root"},
                                                       {"publisher", "(c) Maker"}}));
  EXPECT_EQ(Request(R"({"kind":"ws.remove","pid":)" + pid + "}"), R"({"ok":true,"removed":true})");
}

TEST_F(SkimbelProgram, RelaysTheScreenSaverOfItsOwnUserAndOfRootOnly) {
  Enable("1", "{}");
  Start();
  ASSERT_TRUE(WaitFor([&] { return Observers() >= 2; })) << m_agent->Output();
  EXPECT_THAT(Post("com.apple.screensaver.didstart", "com.apple.screensaver",
                   "<plist version=\"1.0\"><dict><key>module</key><string>Flurry</string>"
                   "</dict></plist>"),
              HasSubstr("posted to 2 observers"));
  ASSERT_TRUE(m_log.waitFor(1)) << m_agent->Output();
  if (::geteuid() == 0) {
    // Another user's screen saver is not this agent's to relay.
    EXPECT_THAT(Post("com.apple.screensaver.didstart", "other", "", 4712),
                HasSubstr("posted to 2 observers"));
    ASSERT_TRUE(m_agent->WaitForOutput("Refused com.apple.screensaver.didstart from uid 4712"))
        << m_agent->Output();
  }
  EXPECT_THAT(Post("com.apple.screensaver.didstop", "-"), HasSubstr("posted to 2 observers"));
  ASSERT_TRUE(m_log.waitFor(2)) << m_agent->Output();
  skimbel::testing::DrainMain();

  const auto& received = m_log.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, kRelayedStart);
  EXPECT_EQ(received[0].object, "com.apple.screensaver");
  EXPECT_EQ(received[0].poster, m_agent->Pid());
  ASSERT_TRUE(received[0].userInfo);
  EXPECT_EQ(Pelmora::textDictionary(received[0].userInfo.get()),
            (std::map<std::string, std::string>{{"module", "Flurry"}}));
  EXPECT_EQ(received[1].name, kRelayedStop);
  EXPECT_EQ(received[1].object, std::nullopt);
  EXPECT_FALSE(received[1].userInfo);
}

TEST_F(SkimbelProgram, ASignalStopsTheWorkAndTheProcessLivesOn) {
  Enable("1", "{}");
  Start();
  ASSERT_TRUE(WaitFor([&] { return Observers() >= 2; })) << m_agent->Output();
  ASSERT_TRUE(StopWith(SIGTERM)) << m_agent->Output();
  // The relay observes nothing any more: only this test's process takes a post.
  EXPECT_THAT(Post("com.apple.screensaver.didstart", "-"), HasSubstr("posted to 1 observers"));
  ASSERT_TRUE(StopWith(SIGINT)) << m_agent->Output();
  // Still there, and still serving.
  EXPECT_EQ(::kill(m_agent->Pid(), 0), 0);
  EXPECT_EQ(Request(R"({"kind":"ws.privateCalls","present":true})"), R"({"ok":true})");
  skimbel::testing::DrainMain();
  EXPECT_TRUE(m_log.received().empty());
}

TEST_F(SkimbelProgram, ADisabledAgentStaysUpIdle) {
  Enable("0", "{");
  Start();
  ASSERT_TRUE(m_agent->WaitForOutput("VASQ is not enabled, won't start detecting"))
      << m_agent->Output();
  EXPECT_THAT(Post("com.apple.screensaver.didstart", "-"), HasSubstr("posted to 1 observers"));
  ASSERT_TRUE(StopWith(SIGTERM)) << m_agent->Output();
  EXPECT_EQ(Request(R"({"kind":"ws.remove","pid":1})"), R"({"ok":true,"removed":false})");
  EXPECT_THAT(m_agent->Output(), Not(HasSubstr("Failed to load")));
  EXPECT_THAT(m_agent->Output(), Not(HasSubstr("AppUnresponsivenessCounter")));
}

// The native module's source loads the agent's job for the console user (root here, who runs
// this test) through launchctl, whose fake starts the program as launchd would; the agent's
// notification becomes the source's record.
TEST_F(SkimbelProgram, TheNativeModuleLoadsTheAgentAndTakesWhatItAnnounces) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the console user is root, who runs the agent";
  }
  Enable("1", R"({"NativeEventSamplingFrequencies":{"AppUnresponsiveCounters":1}})");
  WriteFile(m_root.Under("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  telemetry::testing::WriteLoginHistory(
      m_root.Path(), {{telemetry::testing::kBootRecord, "reboot", "~", 100},
                      {telemetry::testing::kLoginRecord, "root", "console", 200}});
  const std::string log = m_root.Path() + "/skimbel.log";
  const std::string pidFile = m_root.Path() + "/skimbel.pid";
  // launchctl asuser <uid> launchctl load|unload -w <job>
  telemetry::testing::WriteScript(
      m_root.Under("/bin/launchctl"),
      "case \"$4\" in\n"
      "  load) setsid \"" SKIMBEL_PROGRAM "\" < /dev/null > \"" + log + "\" 2>&1 &\n"
      "        echo $! > \"" + pidFile + "\" ;;\n"
      "  unload) [ -f \"" + pidFile + "\" ] && kill -KILL \"$(cat \"" + pidFile + "\")\" && "
      "rm -f \"" + pidFile + "\" ;;\n"
      "esac\nexit 0\n");
  const std::string done = m_root.Path() + "/step-done";
  const std::string exit = m_root.Path() + "/step-exit";
  ChildProcess host(PELMORA_INVENTORY_HOST,
                    {PELMORA_LIBRARY, "unresponsive", "await", done, "unresponsive-stop", "await",
                     exit});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidFile); },
                      std::chrono::seconds(20)))
      << host.Output();
  m_control = ControlClient::Connect(m_root.Path() + "/control/Skimbel.sock");
  ASSERT_TRUE(m_control) << ReadFile(log);

  Application editor(m_root.Path() + "/Applications/Editor.app", SKIMBEL_TEST_CHILD);
  const std::string pid = std::to_string(editor.Pid());
  ASSERT_EQ(Request(R"({"kind":"ws.application","unresponsive":true,"pid":)" + pid + "}"),
            R"({"ok":true})");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(log).find("New unresponsive app with pid " + pid) != std::string::npos; },
      std::chrono::seconds(20)))
      << ReadFile(log);
  ASSERT_EQ(Request(R"({"kind":"ws.application","unresponsive":false,"pid":)" + pid + "}"),
            R"({"ok":true})");
  const std::string record = "unresponsive pid=" + pid + " application=Editor appPath=" +
                             editor.Path() + " user=root version=2.1 publisher=(c) Maker duration=";
  ASSERT_TRUE(host.WaitForOutput(record)) << host.Output() << ReadFile(log);

  // The source's stop unloads the job: the agent is gone.
  const pid_t agent = std::stoi(ReadFile(pidFile));
  WriteFile(done, "");
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(pidFile); },
                      std::chrono::seconds(20)))
      << host.Output();
  WriteFile(exit, "");
  EXPECT_EQ(host.Wait(), 0) << host.Output();
  // Gone, or ended and waiting for whoever adopted it to reap it.
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(agent) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
  }));
}

}  // namespace
