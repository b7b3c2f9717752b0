/*
 * Runs OpenStandardDescriptors with each combination of closed standard descriptors and checks
 * what 0, 1 and 2 refer to afterwards. Each case forks, because closing these descriptors in the
 * test process would cut off its own input and output. The child does the checks and reports
 * through its exit status, which the parent compares with 0.
 */
#include "base/standardDescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quelt {
namespace {

// What the child found, as its exit status: 0 when all was right, else the number of the check
// that failed.
int CheckInChild(const bool closed[3]) {
  struct stat before[3];
  for (int fd = 0; fd < 3; ++fd) {
    // Entries of closed descriptors stay unset; the comparison further down uses /dev/null's
    // status for those instead.
    if (!closed[fd] && ::fstat(fd, &before[fd]) != 0) {
      return 1;
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (closed[fd]) {
      ::close(fd);
    }
  }
  if (!OpenStandardDescriptors()) {
    return 2;
  }
  struct stat null;
  if (::stat("/dev/null", &null) != 0) {
    return 3;
  }
  // The next descriptor opened is past the standard ones.
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Also catches a failed open, which gives -1.
  if (next < 3) {
    return 4;
  }
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      return 10 + fd;
    }
    const struct stat& expected = closed[fd] ? null : before[fd];
    // Device and inode numbers together identify a file, so equality shows that an open descriptor
    // was left on its file and a closed one now leads to /dev/null.
    if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino ||
        now.st_rdev != expected.st_rdev) {
      return 20 + fd;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    // Applies just to reopened descriptors. If descriptor 1 came back read-only, for example, the
    // status would be 31.
    if (closed[fd] && ((flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY) ||
                       (descriptorFlags & FD_CLOEXEC) != 0)) {
      return 30 + fd;
    }
  }
  return 0;
}

TEST(StandardDescriptorsTest, ClosedOnesGetDevNullAndOpenOnesStay) {
  struct Case {
    bool closed[3];
  };
  const Case cases[] = {
      {{false, false, false}}, {{true, false, false}}, {{false, true, false}},
      {{false, false, true}},  {{true, true, false}},  {{false, true, true}},
      {{true, false, true}},   {{true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.closed[0]) + std::to_string(c.closed[1]) +
                 std::to_string(c.closed[2]));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::_exit(CheckInChild(c.closed));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace quelt
