/*
 * Prepares and checks a root daemon that runs beside an unprivileged user. StartDaemon runs the
 * path that SetUp installs, so it needs a SetUp that did not skip.
 */
#include "hostileDaemon.h"

#include <signal.h>
#include <unistd.h>

#include "testSupport/daemonSetup.h"

namespace telemetry::testing {

void HostileDaemonTest::SetUp() {
  // GTEST_SKIP returns from this function alone: a derived SetUp must test IsSkipped() before it
  // uses m_user, still null here.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as another user, and the daemon's trust of its own files, need root";
  }
  if (::access(HostileUser::kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << HostileUser::kSetpriv << " is missing";
  }
  m_user = std::make_unique<HostileUser>(m_root.Path());
  m_daemonPath = InstallDaemon(m_root.Path(), kDaemon);
  WriteEntitlements(m_daemonPath, {"kv7orsk.test.client"});
}

std::unique_ptr<ChildProcess> HostileDaemonTest::StartDaemon(const std::string& settings) {
  return std::make_unique<ChildProcess>(m_daemonPath,
                                        std::vector<std::string>{"-c", ConfigFolder(settings)},
                                        Environment());
}

void HostileDaemonTest::ExpectStarted(ChildProcess& daemon) {
  // A fatal failure leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test.
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
}

void HostileDaemonTest::ExpectPromptStop(ChildProcess& daemon) {
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kPromptStop), 0) << daemon.Output();
}

void HostileDaemonTest::ExpectBoundedLog(ChildProcess& daemon, const std::string& text,
                                         size_t maxLines, size_t maxLineLength) {
  // Console and file lines are pooled, so a message written to both counts twice: five such
  // messages use up a maxLines of 10.
  std::vector<std::string> lines = daemon.OutputLines();
  for (const auto& file : LogFiles()) {
    const std::vector<std::string> logged = ReadLines(file);
    lines.insert(lines.end(), logged.begin(), logged.end());
  }
  size_t mentions = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), maxLineLength) << line.substr(0, 200);
    mentions += line.find(text) != std::string::npos ? 1 : 0;
  }
  EXPECT_LE(mentions, maxLines) << "lines that mention " << text.substr(0, 100);
}

}  // namespace telemetry::testing
