// The launchd agents of an unprivileged user: the service scan reads the job files of every
// local user's Library/LaunchAgents as root. A user whose LaunchAgents folder is a link to a
// folder of root's must not make root read root's job files on the user's behalf, and a FIFO or
// a link to a device among the user's job files must not stall the scan. Slow for this program:
// the first service scan comes a minute after the start.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hostileDaemon.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSettings =
    "[ServiceTracker]\nSampleInterval = 60\n"
    "[HWDeviceTracker]\nEnabled = false\n[AssetInfoTracker]\nEnabled = false\n"
    "[NetTracker]\nEnabled = false\n"
    "[Log]\nLogLevel = \"info\"\nConsoleLogLevel = \"info\"\n";

// The "Service Installed" rows by service name.
std::map<std::string, nlohmann::json> InstalledServices(const std::string& database) {
  std::map<std::string, nlohmann::json> rows;
  for (const auto& [key, value] : ReadLogRows(database)) {
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object() && record.value("event_name", "") == "Service Installed") {
      rows[record.value("service_name", "")] = record;
    }
  }
  return rows;
}

TEST_F(HostileDaemonTest, AUsersAgentsFolderThatLinksToRootsIsNotRead) {
  const std::string database = MakeAgent(m_root.Path());
  // Root's own job files, in a folder that only root reads.
  const std::string secret = m_root.Path() + "/private/agents";
  MakeFolders(secret, 0700);
  WriteFile(secret + "/secret.plist",
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.secret</string>"
            "<key>Program</key><string>/opt/secret/tool</string></dict></plist>",
            0600);
  // Two people's accounts whose homes are the user's: "hostile" with job files of its own
  // beside a FIFO and a link to /dev/zero, and "visitor", whose LaunchAgents folder is a link to
  // root's. The user's launchd domain is its own uid's.
  const std::string visitor = m_user->Home() + "/visitor";
  WriteFile(m_root.Under("/etc/passwd"),
            "root:x:0:0:root:/root:/bin/sh\n"
            "nobody:x:65534:65534::/nonexistent:/bin/sh\n"
            "hostile:x:1500:1500::" + m_user->Home() + ":/bin/sh\n"
            "visitor:x:1501:1501::" + visitor + ":/bin/sh\n");
  ASSERT_EQ(m_user->RunAs("set -e\n"
                          "mkdir -p Library/LaunchAgents visitor/Library\n"
                          "ln -s '" + secret + "' visitor/Library/LaunchAgents\n"
                          "cd Library/LaunchAgents\n"
                          "printf '<plist version=\"1.0\"><dict><key>Label</key>"
                          "<string>com.hostile.mine</string><key>Program</key>"
                          "<string>/opt/hostile/mine</string></dict></plist>' > mine.plist\n"
                          "mkfifo fifo.plist\n"
                          "ln -s /dev/zero zero.plist\n"),
            0);
  // launchd: the user's domain holds its own job and one of root's labels, whose program
  // launchctl gives when no job file that root may read declares it.
  WriteScript(m_root.Under("/usr/bin/dscl"), "printf 'root 0\\nnobody 65534\\n'\n");
  WriteScript(m_root.Under("/bin/launchctl"),
              "if [ \"$1\" != asuser ]; then\n"
              "  [ $# -eq 1 ] && exec printf 'PID\\tStatus\\tLabel\\n'\n"
              "  exit 113\n"
              "fi\n"
              "[ \"$2\" = 65534 ] || exec printf 'PID\\tStatus\\tLabel\\n'\n"
              "shift 3\n"
              "[ $# -eq 1 ] && exec printf 'PID\\tStatus\\tLabel\\n-\\t0\\tcom.hostile.mine\\n"
              "-\\t0\\tcom.example.secret\\n'\n"
              "[ \"$2\" = com.example.secret ] && "
              "exec printf '\\t\"Program\" = \"/opt/launchctl/secret\";\\n'\n"
              "exit 113\n");

  auto daemon = StartDaemon(kSettings);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  std::map<std::string, nlohmann::json> rows;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (rows.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    rows = InstalledServices(database);
  }
  ASSERT_TRUE(rows.count("com.hostile.mine")) << daemon->Output();
  EXPECT_EQ(rows["com.hostile.mine"].value("image_name", ""), "/opt/hostile/mine");
  ASSERT_TRUE(rows.count("com.example.secret")) << daemon->Output();
  // From launchctl: root's job file was not read through the visitor's link.
  EXPECT_EQ(rows["com.example.secret"].value("image_name", ""), "/opt/launchctl/secret");
  EXPECT_EQ(daemon->Output().find("/opt/secret/tool"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ExpectBoundedLog(*daemon, m_user->Home(), 10));
  ASSERT_NO_FATAL_FAILURE(ExpectPromptStop(*daemon));
}

}  // namespace
}  // namespace telemetry::testing
