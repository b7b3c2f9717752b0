// Detection of unresponsive applications: episodes over the window-server stand-in with this
// test's children as applications, durations from an injected clock, and the notification
// that announces them.
#include <CoreFoundation/CoreFoundation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windowserver/Control.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/cfUtils.h"
#include "Common/testLog.h"
#include "Skimbel/appUnresponsiveEventsNotifier.h"
#include "Skimbel/skimbelTestSupport.h"
#include "Skimbel/windowServer.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using skimbel::AppUnresponsiveEventsNotifier;
using skimbel::UnresponsiveInfo;
using skimbel::testing::EntriesOf;
using skimbel::testing::NotificationLog;
using telemetry::testing::TestRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace ws = platform::windowserver::control;

using Entry = std::map<std::string, std::string>;

// A child that waits until it is ended, started from a copy of the test child at `path`.
class Child {
 public:
  explicit Child(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(SKIMBEL_TEST_CHILD, path,
                               std::filesystem::copy_options::overwrite_existing);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Facts are gathered at the first tick that finds it: not before the program is its own.
    const std::string exe = "/proc/" + std::to_string(m_pid) + "/exe";
    EXPECT_TRUE(telemetry::testing::WaitFor([&] {
      std::error_code error;
      return std::filesystem::read_symlink(exe, error) == path;
    }));
  }
  ~Child() { End(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return m_pid; }
  void End() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

 private:
  pid_t m_pid = -1;
};

std::string UserName() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::Reset();
    m_editorPath = m_root.Path() + "/Applications/Editor.app/Contents/MacOS/Editor";
    telemetry::testing::WriteFile(
        m_root.Path() + "/Applications/Editor.app/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><string>2.1</string>"
        "<key>NSHumanReadableCopyright</key><string>© 2024 Maker Inc.</string>"
        "<key>CFBundleVersion</key><string>210</string></dict></plist>\n");
    m_toolPath = m_root.Path() + "/bin/viewer";
  }
  void TearDown() override {
    m_notifier.reset();
    ws::Reset();
  }

  // Ticks as the timer would, the clock `seconds` further each time.
  void Tick(double seconds = 5) {
    m_now = m_now + seconds;
    m_notifier->detectOnce();
  }
  Entry Expected(const Child& child, const std::string& path, uint64_t duration) {
    const bool bundled = path == m_editorPath;
    return {{"pid", std::to_string(child.Pid())},
            {"application", std::filesystem::path(path).filename().string()},
            {"appPath", path},
            {"version", bundled ? "2.1" : ""},
            {"user", UserName()},
            {"publisher", bundled ? "© 2024 Maker Inc." : ""},
            {"duration", std::to_string(duration)}};
  }
  // The "events" of every notification received by now, once the ones posted have arrived.
  std::vector<std::vector<Entry>> Announced(size_t expected) {
    EXPECT_TRUE(m_log.waitFor(expected));
    skimbel::testing::DrainMain();
    std::vector<std::vector<Entry>> all;
    for (const auto& received : m_log.received()) {
      EXPECT_EQ(received.object, "com.vasqd.Skimbel");
      auto entries = EntriesOf(received.userInfo.get());
      EXPECT_TRUE(entries) << "not a list of text dictionaries under \"events\"";
      all.push_back(entries.value_or(std::vector<Entry>{}));
    }
    return all;
  }
  std::vector<std::string> Lines(const std::string& start) {
    std::vector<std::string> lines;
    for (const std::string& line : m_capture.lines()) {
      if (line.rfind(start, 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_capture;
  NotificationLog m_log{{"AppUnresponsiveNotification"}};
  std::atomic<double> m_now{1700000000.0};
  std::shared_ptr<AppUnresponsiveEventsNotifier> m_notifier =
      AppUnresponsiveEventsNotifier::create([this] { return m_now.load(); });
  std::string m_editorPath;
  std::string m_toolPath;
};

TEST_F(DetectionTest, AnEpisodeOfThreeTicksIsAnnouncedOnceWhenItEnds) {
  Child editor(m_editorPath);
  Child idle(m_toolPath);
  ws::SetApplication(editor.Pid(), true);
  ws::SetApplication(idle.Pid(), false);  // an application that answers
  Tick();
  Tick();
  Tick();
  EXPECT_THAT(Lines("debug: post app unresponsive notifications"), IsEmpty());
  ws::SetApplication(editor.Pid(), false);
  Tick();
  Tick();
  const auto announced = Announced(1);
  EXPECT_THAT(announced, ElementsAre(ElementsAre(Expected(editor, m_editorPath, 15000))));
  EXPECT_THAT(Lines("debug: New unresponsive app with pid "),
              ElementsAre("debug: New unresponsive app with pid " + std::to_string(editor.Pid())));
  EXPECT_THAT(Lines("debug: New app unresponsive events "),
              ElementsAre("debug: New app unresponsive events pid: " +
                          std::to_string(editor.Pid()) + ", application: Editor, appPath: " +
                          m_editorPath + ", version: 2.1, user: " + UserName() +
                          ", publisher: © 2024 Maker Inc., duration: 15000"));
  ASSERT_EQ(Lines("debug: post app unresponsive notifications ").size(), 1u);
  EXPECT_THAT(Lines("debug: post app unresponsive notifications ")[0], HasSubstr("Editor"));
}

TEST_F(DetectionTest, EpisodesEndingAtOneTickShareANotificationAndExitedOnesKeepTheirFacts) {
  Child editor(m_editorPath);
  Child tool(m_toolPath);
  ws::SetApplication(editor.Pid(), true);
  Tick();
  ws::SetApplication(tool.Pid(), true);
  Tick();
  // The editor exits while tracked: its facts were gathered at the first tick. The tool
  // answers again.
  const Entry editorEntry = Expected(editor, m_editorPath, 10000);
  editor.End();
  ws::SetApplication(tool.Pid(), false);
  Tick();
  EXPECT_THAT(Announced(1),
              ElementsAre(UnorderedElementsAre(editorEntry, Expected(tool, m_toolPath, 5000))));
}

TEST_F(DetectionTest, NothingIsAnnouncedWithoutAFinishedEpisode) {
  Child editor(m_editorPath);
  Child other(m_toolPath);
  // An application that hangs and recovers between two ticks, one that is no process, a
  // process that is no application, and one still hanging at the end.
  ws::SetApplication(editor.Pid(), true);
  ws::SetApplication(editor.Pid(), false);
  ws::SetApplication(999999999, true);
  Tick();
  ws::SetApplication(editor.Pid(), true);
  Tick();
  Tick();
  EXPECT_FALSE(skimbel::isProcessUnresponsive(other.Pid()));
  EXPECT_TRUE(skimbel::isProcessUnresponsive(editor.Pid()));
  skimbel::testing::DrainMain();
  EXPECT_THAT(m_log.received(), IsEmpty());
  EXPECT_THAT(Lines("debug: post app unresponsive notifications"), IsEmpty());
  EXPECT_THAT(Lines("debug: New unresponsive app with pid "),
              ElementsAre("debug: New unresponsive app with pid " + std::to_string(editor.Pid())));
}

TEST_F(DetectionTest, AClockSetBackGivesZeroAndOneSetBeyondAnyDurationTheLargest) {
  Child editor(m_editorPath);
  ws::SetApplication(editor.Pid(), true);
  Tick();
  ws::SetApplication(editor.Pid(), false);
  Tick(-3600);
  // Milliseconds that no 64-bit count holds: the conversion must not overflow.
  ws::SetApplication(editor.Pid(), true);
  Tick();
  ws::SetApplication(editor.Pid(), false);
  Tick(1e20);
  EXPECT_THAT(Announced(2),
              ElementsAre(ElementsAre(Expected(editor, m_editorPath, 0)),
                          ElementsAre(Expected(editor, m_editorPath, UINT64_MAX))));
}

TEST_F(DetectionTest, EpisodesUnderWayAtTheStopAreNeverAnnounced) {
  Child editor(m_editorPath);
  ws::SetApplication(editor.Pid(), true);
  Tick();
  m_notifier->stopDetecting();
  ws::SetApplication(editor.Pid(), false);
  Tick();
  skimbel::testing::DrainMain();
  EXPECT_THAT(m_log.received(), IsEmpty());
  EXPECT_THAT(Lines("debug: New app unresponsive events "), IsEmpty());
}

TEST_F(DetectionTest, WithoutThePrivateCallsNothingIsTrackedOrLogged) {
  Child editor(m_editorPath);
  ws::SetApplication(editor.Pid(), true);
  ws::SetPrivateCallsPresent(false);
  EXPECT_FALSE(skimbel::isProcessUnresponsive(editor.Pid()));
  Tick();
  ws::SetApplication(editor.Pid(), false);
  Tick();
  skimbel::testing::DrainMain();
  EXPECT_THAT(m_log.received(), IsEmpty());
  EXPECT_THAT(m_capture.lines(), IsEmpty());
}

TEST_F(DetectionTest, TheTimerTicksAtThePeriodOnItsQueue) {
  // The wall clock: the period is real.
  m_notifier = AppUnresponsiveEventsNotifier::create();
  Child editor(m_editorPath);
  ws::SetApplication(editor.Pid(), true);
  m_notifier->startDetecting(1);
  m_notifier->startDetecting(1);  // a second start does nothing
  const std::string tracked = "debug: New unresponsive app with pid " + std::to_string(editor.Pid());
  ASSERT_TRUE(skimbel::testing::RunMainUntil([&] { return !Lines(tracked).empty(); }));
  ws::SetApplication(editor.Pid(), false);
  const auto announced = Announced(1);
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_EQ(announced[0].size(), 1u);
  // One period, give or take the moment of each tick's question.
  const uint64_t duration = std::stoull(announced[0][0].at("duration"));
  EXPECT_GE(duration, 500u);
  EXPECT_LE(duration, 5000u);
  m_notifier->stopDetecting();
  m_notifier->detectOnce();  // behind the stop's work
}

// The notification's form, as the native module's source reads it in its own tests: the same
// fixture on both sides.
TEST(UnresponsiveNotificationFormat, TheUserInfoIsTheOneOfTheSharedFixture) {
  const std::string bytes =
      telemetry::testing::ReadFile(SKIMBEL_TESTDATA "/appUnresponsiveNotification.plist");
  Pelmora::CFRef<CFPropertyListRef> fixture =
      Pelmora::propertyListFrom(bytes, kCFPropertyListImmutable);
  ASSERT_TRUE(fixture);
  const auto notification = static_cast<CFDictionaryRef>(fixture.get());
  EXPECT_EQ(Pelmora::stringFrom(Pelmora::dictionaryValue(notification, "name")),
            AppUnresponsiveEventsNotifier::notificationName);
  EXPECT_EQ(Pelmora::stringFrom(Pelmora::dictionaryValue(notification, "object")),
            AppUnresponsiveEventsNotifier::notificationObject);

  UnresponsiveInfo editor{4242,  "Editor",   "/Applications/Editor.app/Contents/MacOS/Editor",
                          "2.1", "alice",    "© 2024 Maker Inc.", 15000};
  UnresponsiveInfo viewer{4243, "viewer", "/usr/local/bin/viewer", "", "alice", "", 5000};
  const auto userInfo = AppUnresponsiveEventsNotifier::userInfo({editor, viewer});
  EXPECT_TRUE(CFEqual(userInfo.get(), Pelmora::dictionaryValue(notification, "userInfo")))
      << Pelmora::descriptionOf(userInfo.get());
  EXPECT_EQ(editor.description(),
            "pid: 4242, application: Editor, appPath: /Applications/Editor.app/Contents/MacOS/"
            "Editor, version: 2.1, user: alice, publisher: © 2024 Maker Inc., duration: 15000");
}

}  // namespace
