// One process read from the kernel: who it is, what it has used, and why a reading fails; and
// the listing of processes that the snapshots walk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/commonUtils.h"
#include "Common/testLog.h"
#include "ResourceConsumerEvents/processInfo.h"
#include "ResourceConsumerEvents/processResourceUsage.h"
#include "testSupport/waitFor.h"

namespace {

using Pelmora::ProcessInfo;
using Pelmora::ProcessResourceUsage;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A child process for the test's lifetime, killed and reaped at the end.
class Child {
 public:
  // `run` is what the child does after fork: async-signal-safe calls only.
  template <typename Run>
  explicit Child(Run run) {
    // Both processes go on from here, and only the child sees 0. It leaves through _exit, so it
    // never returns into the test nor flushes output buffers copied from the parent.
    m_pid = ::fork();
    if (m_pid == 0) {
      run();
      ::_exit(0);
    }
  }
  ~Child() {
    // When fork failed the id is -1, and kill with -1 would signal every process the caller may
    // reach.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// Gives an empty string when the file cannot be opened, as for a process that has gone.
std::string ProcText(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) until the /proc text of the process contains `text`.
bool WaitForProcText(pid_t pid, const char* name, const std::string& text) {
  // The state of a child changes at its own pace after fork, so the tests poll for it; the result
  // is false when the time runs out.
  return telemetry::testing::WaitFor(
      [&] { return ProcText(pid, name).find(text) != std::string::npos; });
}

// A process id that no process has now.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped, so its id is free. Without the wait it would remain as a zombie,
  // which still has a process record.
  return pid;
}

TEST(ProcessInfoReading, NamesThisProcessItsParentAndItsUser) {
  // The expected user id 0 and name "root" hold only when the test runs as root.
  ASSERT_EQ(geteuid(), 0u);
  const std::optional<ProcessInfo> info = ProcessInfo::make(getpid());
  ASSERT_TRUE(info);
  // The link in /proc is a second source for the path, independent of the class under test.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(info->path(), exe);
  EXPECT_EQ(info->name(), std::filesystem::path(exe).filename().string());
  EXPECT_EQ(info->pid(), getpid());
  EXPECT_EQ(info->ppid(), getppid());
  EXPECT_EQ(info->uid(), 0u);
  EXPECT_EQ(info->userName(), "root");

  // The kernel's own process is named without a query.
  const std::optional<ProcessInfo> kernel = ProcessInfo::make(0);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->path(), "kernel_task");
  EXPECT_EQ(kernel->name(), "kernel_task");
  EXPECT_EQ(kernel->ppid(), 0);
  EXPECT_EQ(kernel->userName(), "root");
}

TEST(ProcessInfoReading, FailsWithTheStepThatFailed) {
  // The id must have no account on this machine, which the next line checks before relying on it.
  constexpr uid_t kNoAccount = 54321;
  ASSERT_EQ(getpwuid(kNoAccount), nullptr);
  const pid_t gone = GonePid();
  // All three user ids are changed, and then the child sleeps so that it is still alive when it is
  // read. If the change fails it exits.
  Child stranger([] {
    if (::setresuid(kNoAccount, kNoAccount, kNoAccount) == 0) {
      ::pause();
    }
  });
  // Until the new user id shows, the child still belongs to root, and the name lookup would
  // succeed.
  ASSERT_TRUE(WaitForProcText(stranger.pid(), "status", std::to_string(kNoAccount)));
  // Exits at once and stays a zombie until the destructor reaps it.
  Child zombie([] {});
  // In "stat" the state letter follows the command name in parentheses, and Z marks a zombie.
  ASSERT_TRUE(WaitForProcText(zombie.pid(), "stat", ") Z "));

  struct Case {
    const char* what;
    pid_t pid;
    std::string line;
  };
  // One case for each step of make: the gone process fails at its record, the stranger at the user
  // name, and the zombie only at the path. The errno of 0 shows that a missing account is not
  // reported as a system error.
  const std::vector<Case> cases = {
      {"a process that has gone", gone,
       "error: Unable to get shortbsdinfo for pid " + std::to_string(gone) + ". status: 0"},
      {"a user id without an account", stranger.pid(),
       "error: Unable to get pwinfo for " + std::to_string(stranger.pid()) + ". errno: 0"},
      {"a zombie without an executable", zombie.pid(),
       "error: Unable to get path for " + std::to_string(zombie.pid()) + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnifiedLogCapture log;
    EXPECT_FALSE(ProcessInfo::make(c.pid));
    // Exactly one line is expected, so the steps after the failed one must not run and log too.
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
}

TEST(ProcessResourceUsageValue, DividesTheTimesByTheTimebaseAndTheActiveProcessors) {
  using Pelmora::system::ResourceUsage;
  using Pelmora::system::Timebase;
  // Memory and disk values are distinct and must come through unscaled; only the two times are
  // converted.
  const auto reading = [](uint64_t user, uint64_t system) {
    ResourceUsage usage;
    usage.userTime = user;
    usage.systemTime = system;
    usage.physicalFootprint = 4096;
    usage.diskBytesRead = 7;
    usage.diskBytesWritten = 9;
    return usage;
  };
  struct Case {
    const char* what;
    ResourceUsage usage;
    ProcessResourceUsage::Facts facts;
    std::optional<uint64_t> cpuTime;
    std::vector<std::string> lines;
  };
  // User and system time are added, multiplied by the time base and divided by the processors. So
  // 3 * 125 / 3 is 125; 10 s on four processors is 2.5 s; 300 ticks of 10 ms on two are 1.5 s.
  // With a 1/3 base, 10 becomes 3 and half of that becomes 1, where rounding would give 2. A
  // missing time base or zero processors gives none instead of a division by zero.
  const std::vector<Case> cases = {
      {"a 125/3 time base on one processor", reading(3, 0), {Timebase{125, 3}, 1, true}, 125, {}},
      {"10 s on four processors", reading(6000000000, 4000000000), {Timebase{1, 1}, 4, true},
       2500000000, {}},
      {"clock ticks of 10 ms", reading(250, 50), {Timebase{10000000, 1}, 2, true}, 1500000000, {}},
      {"truncated in order", reading(10, 0), {Timebase{1, 3}, 2, true}, 1, {}},
      {"no time base", reading(1, 1), {std::nullopt, 1, true}, std::nullopt,
       {"error: Invalid timebaseInfo. Could not create resource usage for pid: 42"}},
      {"no active processor", reading(1, 1), {Timebase{1, 1}, 0, true}, std::nullopt,
       {"error: Invalid processor count. Could not get resource usage for pid: 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnifiedLogCapture log;
    const auto usage = ProcessResourceUsage::from(42, c.usage, c.facts);
    EXPECT_EQ(log.lines(), c.lines);
    // Stops the test on a mismatch, so the expected time read below is certain to be present.
    ASSERT_EQ(usage.has_value(), c.cpuTime.has_value());
    if (usage) {
      EXPECT_EQ(usage->cpuTime(), *c.cpuTime);
      EXPECT_EQ(usage->memoryUsedBytes(), 4096u);
      EXPECT_EQ(usage->diskReadBytes(), 7u);
      EXPECT_EQ(usage->diskWriteBytes(), 9u);
      EXPECT_EQ(usage->gpuPercent(), 0);
    }
  }
  // A failed reading is told to a root caller only.
  UnifiedLogCapture log;
  // The last of the facts is false here, which stands for a caller that is not root, so the
  // failure is silent. The next call sets it to true and gets the one line.
  EXPECT_FALSE(ProcessResourceUsage::from(42, quelt::unexpected(EACCES),
                                          {Timebase{1, 1}, 1, false}));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(ProcessResourceUsage::from(42, quelt::unexpected(ESRCH),
                                          {Timebase{1, 1}, 1, true}));
  EXPECT_THAT(log.lines(), ElementsAre("error: Could not get resource usage for pid: 42"));
}

TEST(ProcessResourceUsageReading, GrowsWithTheCpuTimeAndTheBytesWritten) {
  const auto before = ProcessResourceUsage::make(getpid());
  ASSERT_TRUE(before);
  EXPECT_GT(before->memoryUsedBytes(), 0u);

  // 2 MiB written and flushed to a disk-backed folder (the build folder, not /tmp).
  const std::string file = "processReadings-" + std::to_string(getpid()) + ".data";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 2; ++i) {
      // A short write ends the test, since the check below counts on the full 2 MiB.
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ::fsync(fd);
    ::close(fd);
    // Removed only after the flush: data still waiting in memory when its file is deleted need not
    // reach the disk at all.
    std::filesystem::remove(file);
  }
  // At least 0.2 s of CPU: 20 clock ticks.
  const auto cpuStart = std::chrono::steady_clock::now();
  timespec start{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Burns CPU until this process has used 0.25 s, a margin of 50 ms over the 0.2 s checked,
  // because the counters may move in whole ticks. The limit of 20 s of wall time ends the loop on
  // a machine too busy to grant that much.
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 250000000L ||
        std::chrono::steady_clock::now() - cpuStart > std::chrono::seconds(20)) {
      break;
    }
  }
  const auto after = ProcessResourceUsage::make(getpid());
  ASSERT_TRUE(after);
  // The reading is a share of the whole machine, so the bound shrinks with the processor count: on
  // four processors 200000000 ns become 50000000.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // 0.2 s of this process's CPU is 0.2 s / processors of the machine's.
  EXPECT_GE(after->cpuTime() - before->cpuTime(), static_cast<uint64_t>(200000000 / processors));
  // A lower bound only, as the process may write other data in the meantime.
  EXPECT_GE(after->diskWriteBytes() - before->diskWriteBytes(), uint64_t{2} << 20);
  EXPECT_GE(after->diskReadBytes(), before->diskReadBytes());
}

TEST(ProcessResourceUsageReading, AnotherUsersProcessIsNoneAndToldOnlyToRoot) {
  ASSERT_EQ(geteuid(), 0u);
  const pid_t gone = GonePid();
  {
    UnifiedLogCapture log;
    EXPECT_FALSE(ProcessResourceUsage::make(gone));
    EXPECT_THAT(log.lines(),
                ElementsAre("error: Could not get resource usage for pid: " + std::to_string(gone)));
  }
  // A process of root's: as nobody its counters are closed, silently.
  Child rootChild([] { ::pause(); });
  // Waits for the sleeping state, so the child has settled in its pause before it is read.
  ASSERT_TRUE(WaitForProcText(rootChild.pid(), "stat", ") S "));
  ASSERT_EQ(seteuid(65534), 0);
  // Kept outside the block so that the result is checked after the test is root again.
  std::optional<ProcessResourceUsage> asNobody;
  {
    UnifiedLogCapture log;
    asNobody = ProcessResourceUsage::make(rootChild.pid());
    // Possible because only the effective user id was changed. It comes before the checks, so that
    // a failing one does not leave the process as another user.
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  EXPECT_FALSE(asNobody);
  // The same process can be read as root, so the refusal above was due to the user and not to a
  // process that had ended.
  EXPECT_TRUE(ProcessResourceUsage::make(rootChild.pid()));
}

TEST(ProcessNetworkUsageReading, IsNeverMeasured) {
  // Even this process, which may surely read itself, gives none.
  EXPECT_FALSE(Pelmora::ProcessNetworkUsage::make(getpid()));
}

TEST(ProcessListing, LeavesOutTheKernelsThreads) {
  // Remains unreaped for the whole test, so it must still be in the listing.
  Child zombie([] {});
  ASSERT_TRUE(WaitForProcText(zombie.pid(), "stat", ") Z "));
  const std::vector<int32_t> pids = Pelmora::CommonUtils::processList();
  EXPECT_THAT(pids, Contains(getpid()));
  // A zombie is a process still, as on the platform.
  EXPECT_THAT(pids, Contains(zombie.pid()));
  // No kernel thread (PF_KTHREAD in the flags of its "stat"), whichever ran meanwhile.
  size_t kernelThreads = 0;
  for (const int32_t pid : pids) {
    const std::string stat = ProcText(pid, "stat");
    // The command name may itself hold spaces and parentheses, so the fields are split only after
    // the last ')'. For "7 (a) b) S 1" the first ')' would leave "b)" as the state.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;  // gone meanwhile
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent, group, session, terminal, foreground;
    unsigned long flags = 0;
    // The flags are the seventh field after the name; the six before them are read only to get
    // past them.
    fields >> state >> parent >> group >> session >> terminal >> foreground >> flags;
    kernelThreads += (flags & 0x00200000) != 0 ? 1 : 0;
  }
  // Counted over the whole list rather than compared with known ids, since kernel threads come and
  // go while the test runs.
  EXPECT_EQ(kernelThreads, 0u);
}

}  // namespace
