// Application bundles of an unprivileged user whose Info.plist is a FIFO that nobody writes, a
// link to /dev/zero or a file of 2 GiB, with programs of theirs running from them: the daemon
// reads each bundle's Info.plist when it lists the running processes at its start and at every
// Endpoint Security exec, and must neither wait on one nor read more than a bound.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostileDaemon.h"
#include "testSupport/controlClient.h"

namespace telemetry::testing {
namespace {

const std::string kClient = ORSKAPI_EVENTS_PATH;

constexpr const char* kSettings =
    "[MacESMonitor]\nEnabled = true\n[Log]\nLogLevel = \"info\"\nConsoleLogLevel = \"info\"\n";

class HostileBundlesTest : public HostileDaemonTest {
 protected:
  void SetUp() override {
    HostileDaemonTest::SetUp();
    if (!IsSkipped()) {
      m_executables = m_user->RunHostileBundles();
    }
  }

  std::vector<std::string> m_executables;
};

TEST_F(HostileBundlesTest, InfoListsThatBlockOrNeverEndAreRefusedAtStartAndOnEveryExec) {
  // A bundle of root's beside them, whose Info.plist is read as ever.
  const std::string notes = m_root.Under("/Applications/Notes.app");
  WriteFile(notes + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>NSHumanReadableCopyright</key><string>Notes Makers</string></dict></plist>\n");

  // Their programs run already: the start lists them.
  auto daemon = StartDaemon(kSettings);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  ASSERT_TRUE(daemon->WaitForOutput("Successfully subscribed to ES events")) << daemon->Output();

  // The subscription's two markers, then one start of each hostile bundle and one of Notes.
  ChildProcess starts(kClient, {"-n", "6", "ProcessTracker", "Application Start"}, Environment());
  ASSERT_TRUE(starts.WaitForOutput("SubscribeComplete ProcessTracker")) << starts.Output();
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  auto exec = [&](int pid, const std::string& path) {
    return control->Request(R"({"kind":"es.exec","process":{"pid":)" + std::to_string(pid) +
                            R"(,"ppid":1,"euid":65534,"startTime":1700000000000000,"path":")" +
                            path + R"("}})");
  };
  for (size_t i = 0; i < m_executables.size(); ++i) {
    EXPECT_EQ(exec(4194400 + static_cast<int>(i), m_executables[i]),
              R"({"delivered":1,"ok":true})");
  }
  EXPECT_EQ(exec(4194410, notes + "/Contents/MacOS/Notes"), R"({"delivered":1,"ok":true})");

  ASSERT_EQ(starts.Wait(), 0) << starts.Output() << daemon->Output();
  std::map<std::string, std::string> publishers;
  const std::string marker = " ProcessTracker Application Start ";
  for (const std::string& line : starts.OutputLines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) {
      const auto start = nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
      ASSERT_TRUE(start.is_object()) << line;
      publishers[start.value("app_path", "")] = start.value("publisher", "");
    }
  }
  EXPECT_EQ(publishers, (std::map<std::string, std::string>{
                            {m_executables[0], "Not Available"},
                            {m_executables[1], "Not Available"},
                            {m_executables[2], "Not Available"},
                            {notes + "/Contents/MacOS/Notes", "Notes Makers"}}));

  ASSERT_NO_FATAL_FAILURE(ExpectPromptStop(*daemon));
  ExpectBoundedLog(*daemon, m_user->Home(), 10);
}

}  // namespace
}  // namespace telemetry::testing
