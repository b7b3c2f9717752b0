/*
 * Checks the log through its public calls, observing results by handle identity, by the capture
 * and by the bytes that reach standard error. The fixture resets the process-wide settings around
 * each test, so one test's destination or capture does not reach the next. Handles outlive those
 * resets.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <os/log.h>
#include <oslog/Control.h>
#include <unistd.h>

#include <string>

namespace control = platform::oslog::control;

namespace {

class OsLogTest : public ::testing::Test {
 protected:
  void SetUp() override { control::Reset(); }
  void TearDown() override { control::Reset(); }
};

// Everything written to standard error while `write` runs.
template <class Write>
std::string StandardErrorOf(Write write) {
  // The pipe is read only after `write` returns, so the output must fit in the pipe's buffer or
  // the writer would block.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  write();
  // Restoring standard error also closes the pipe's last write end; without that, the read loop
  // below would never see the end of the data.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  return text;
}

TEST_F(OsLogTest, OneHandlePerSubsystemAndCategory) {
  os_log_t first = os_log_create("com.example", "net");
  EXPECT_EQ(os_log_create("com.example", "net"), first);
  EXPECT_NE(os_log_create("com.example", ""), first);
  EXPECT_EQ(os_log_create(nullptr, nullptr), os_log_create("", ""));
  os_release(first);
  EXPECT_EQ(os_log_create("com.example", "net"), first);
}

TEST_F(OsLogTest, PrivacyDecorationsAreDroppedAndEntriesCaptured) {
  control::SetDestination(control::Destination::Nowhere);
  control::StartCapture();
  os_log_t log = os_log_create("com.example", "cat");
  os_log_with_type(log, OS_LOG_TYPE_ERROR, "%{public}s has %{private}d items, 100%%", "box", 3);
  os_log_debug(OS_LOG_DEFAULT, "plain");
  control::StopCapture();
  // Written after StopCapture, so the count of two below shows that capturing ended while the kept
  // entries remained.
  os_log(log, "not kept");

  const auto entries = control::Captured();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subsystem, "com.example");
  EXPECT_EQ(entries[0].category, "cat");
  EXPECT_EQ(entries[0].type, OS_LOG_TYPE_ERROR);
  EXPECT_EQ(entries[0].message, "box has 3 items, 100%");
  EXPECT_EQ(entries[1].subsystem, "");
  EXPECT_EQ(entries[1].type, OS_LOG_TYPE_DEBUG);
}

TEST_F(OsLogTest, StandardErrorLineNamesSubsystemCategoryAndType) {
  const std::string text = StandardErrorOf([] {
    os_log_with_type(os_log_create("com.example", "c"), OS_LOG_TYPE_FAULT, "%{public}s", "boom");
    os_log_info(os_log_create("com.example", ""), "two\nlines");
  });
  // An empty category leaves "(com.example, )", and a newline inside a message passes through
  // unchanged.
  EXPECT_EQ(text, "os_log(com.example, c) fault: boom\nos_log(com.example, ) info: two\nlines\n");
}

}  // namespace
