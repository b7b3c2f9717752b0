// Before macOS 14 the daemon's process and user sources read the audit pipe through the native
// module: what a user types as a name at a log-in prompt comes back as the text of a failed
// authentication's record, and the programs a user runs as the paths of exec records. A text of
// 40,000 characters and execs from the user's hostile bundles must leave both sources reading.
#include <bsm/Control.h>
#include <bsm/audit_kevents.h>
#include <bsm/audit_uevents.h>
#include <gtest/gtest.h>

#include <string>

#include "hostileDaemon.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

namespace bsm = platform::bsm::control;

constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";
// Process ids above Linux's largest: processes that have ended.
constexpr uint32_t kPid = 4194400;

std::string Exec(uint32_t pid, const std::string& path) {
  const bsm::Subject user{.auid = 65534, .euid = 65534, .ruid = 65534, .pid = pid, .sid = 100009};
  return bsm::RecordWriter(AUE_EXECVE).WithExecArgs({path}).WithPath(path).WithSubject(user)
      .WithReturn32(0, 0).Finish();
}

// A failed authentication by root's authorization host, as the log-in window makes it.
std::string FailedAuthentication(const std::string& text) {
  return bsm::RecordWriter(AUE_auth_user)
      .WithSubject({.euid = 0, .ruid = 0, .pid = kPid + 90, .sid = 100004})
      .WithText(text)
      .WithReturn32(1, 1)
      .Finish();
}

size_t Count(ChildProcess& daemon, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : daemon.OutputLines()) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST_F(HostileDaemonTest, AHugeAuthenticationTextAndHostileBundlesLeaveTheAuditSourcesReading) {
  WriteSystemVersion(m_root.Path(), "13.6");
  const std::string pipe = m_root.Under("/dev/auditpipe");
  ASSERT_TRUE(bsm::MakeFeed(pipe));
  const std::vector<std::string> hostile = m_user->RunHostileBundles();

  auto daemon = StartDaemon(kTrace);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(*daemon));
  ASSERT_TRUE(daemon->WaitForOutput("Started the process monitor.")) << daemon->Output();

  // What the user typed as a name: 40,000 characters.
  std::string records = FailedAuthentication("Verify password for record type Users '" +
                                             std::string(40000, 'x') + "' node '/Local/Default'");
  for (size_t i = 0; i < hostile.size(); ++i) {
    records += Exec(kPid + static_cast<uint32_t>(i), hostile[i]);
  }
  // Then ordinary records: they still arrive.
  records += FailedAuthentication("Verify password for record type Users 'nobody' node") +
             Exec(kPid + 10, "/usr/bin/true");
  // The sources open their queues as they start: the feed is taken once one reads.
  ASSERT_TRUE(WaitFor([&] { return bsm::Feed(pipe, records); })) << daemon->Output();
  EXPECT_TRUE(daemon->WaitForOutput("Received native process data with processId: " +
                                    std::to_string(kPid + 10) + ", event type: 200"))
      << daemon->Output();
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_TRUE(daemon->WaitForOutput("Received native process data with processId: " +
                                      std::to_string(kPid + i) + ", event type: 200"))
        << hostile[i];
  }
  // Both failed log-ons reached the daemon.
  EXPECT_TRUE(WaitFor([&] { return Count(*daemon, "User event callback") >= 2; }))
      << daemon->Output();

  ASSERT_NO_FATAL_FAILURE(ExpectPromptStop(*daemon));
  // The text is never logged, and the bundles only a few times each.
  ExpectBoundedLog(*daemon, std::string(100, 'x'), 0);
  ExpectBoundedLog(*daemon, m_user->Home(), 30);
}

}  // namespace
}  // namespace telemetry::testing
