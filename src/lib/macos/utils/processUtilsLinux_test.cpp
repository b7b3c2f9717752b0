#include "macos/utils/processUtils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <climits>

namespace telemetry::macos {
namespace {

TEST(ProcessUtils, FactsOfTheRunningProcess) {
  const pid_t self = getpid();
  const auto uid = ProcessUtils::GetProcessUid(self);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, geteuid());

  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  const auto image = ProcessUtils::GetProcessImageName(self);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, exe);

  const auto start = ProcessUtils::GetProcessStartTime(self);
  ASSERT_TRUE(start.has_value());
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(*start, now + std::chrono::seconds(2));
  EXPECT_GE(*start, now - std::chrono::hours(1));
  EXPECT_EQ(start->time_since_epoch().count() % 1000, 0);
}

TEST(ProcessUtils, TheProcessTableListsThisProcessWithItsParentAndOwner) {
  const auto ids = ProcessUtils::ListAllProcessIds();
  ASSERT_TRUE(ids.has_value());
  EXPECT_NE(std::find(ids->begin(), ids->end(), getpid()), ids->end());
  EXPECT_EQ(std::count_if(ids->begin(), ids->end(), [](pid_t id) { return id <= 0; }), 0);

  const auto info = ProcessUtils::GetProcessShortInfo(getpid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ppid, getppid());
  EXPECT_EQ(info->uid, geteuid());
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(ProcessUtils::GetProcessPath(getpid()).value(), exe);
  for (const pid_t bad : {0, -1}) {
    EXPECT_FALSE(ProcessUtils::GetProcessShortInfo(bad).has_value());
    EXPECT_FALSE(ProcessUtils::GetProcessPath(bad).has_value());
  }
}

TEST(ProcessUtils, ExitedProcessIsAnError) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ProcessUtils::GetProcessUid(child).error(), TlmStatus::Unexpected);
  EXPECT_EQ(ProcessUtils::GetProcessImageName(child).error(), TlmStatus::Unexpected);
  EXPECT_EQ(ProcessUtils::GetProcessStartTime(child).error(), TlmStatus::Unexpected);
  EXPECT_EQ(ProcessUtils::GetProcessShortInfo(child).error(), TlmStatus::Unexpected);
  EXPECT_EQ(ProcessUtils::GetProcessPath(child).error(), TlmStatus::Unexpected);
  EXPECT_EQ(ProcessUtils::GetProcessUid(-1).error(), TlmStatus::Unexpected);
}

TEST(ProcessUtils, AListedProcessWithoutAnExecutableIsNotFound) {
  // A zombie has lost its executable, as kernel threads never had one; a reaped process is gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ProcessUtils::GetProcessPath(child).error(), TlmStatus::NotFound);
  EXPECT_TRUE(ProcessUtils::GetProcessShortInfo(child).has_value());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ProcessUtils::GetProcessPath(child).error(), TlmStatus::Unexpected);
}

}  // namespace
}  // namespace telemetry::macos
