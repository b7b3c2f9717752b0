// Audit records of process starts and exits, read into reports.
#include "ProcessEvents/processRecords.h"

#include <bsm/Control.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/PelmoraRecords.h"

namespace {

using platform::bsm::control::RecordWriter;
using platform::bsm::control::Subject;
using Pelmora::ProcessRecordReader;
using Pelmora::ProcessReport;

// Process ids above Linux's largest: no such process, so nothing is looked up live.
constexpr uint32_t kGone = 4194400;
constexpr uint32_t kGoneChild = 4194401;

std::optional<ProcessReport> Read(ProcessRecordReader& reader, std::string record) {
  return reader.read(reinterpret_cast<u_char*>(record.data()), static_cast<int>(record.size()));
}

Subject Ids(uint32_t pid) { return {.auid = 501, .euid = 501, .ruid = 502, .pid = pid, .sid = 77}; }

std::string SelfPath() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(ProcessRecords, AStartOrAnExitOfEachKind) {
  struct Case {
    const char* name;
    std::string record;
    uint32_t eventType;
    int32_t pid;
    int32_t ppid;
    std::optional<std::string> path;
    std::vector<std::string> arguments;
    uint32_t exit = 0xFFFFFFFF;
  };
  const Case cases[] = {
      {"exec",
       RecordWriter(AUE_EXECVE)
           .WithExecArgs({"ls", "", "-l"})
           .WithPath("/bin/ls")
           .WithSubject(Ids(kGone))
           .WithReturn32(0, 0)
           .Finish(),
       PE_PROCESS_STARTED, kGone, -1, "/bin/ls", {"ls", "", "-l"}},
      {"exec of a running process: its live path and parent",
       RecordWriter(AUE_EXEC).WithPath("/old/image").WithSubject(Ids(getpid())).Finish(),
       PE_PROCESS_STARTED, getpid(), getppid(), SelfPath(), {}},
      {"posix_spawn names the child in an argument",
       RecordWriter(AUE_POSIX_SPAWN, AUT_HEADER64)
           .WithArg64(0, kGoneChild, "child PID")
           .WithPath("/usr/bin/true")
           .WithSubject(Ids(kGone), AUT_SUBJECT64)
           .Finish(),
       PE_PROCESS_STARTED, kGoneChild, kGone, "/usr/bin/true", {}},
      {"posix_spawn without an argument is the subject itself",
       RecordWriter(AUE_POSIX_SPAWN).WithPath("/usr/bin/true").WithSubject(Ids(kGone)).Finish(),
       PE_PROCESS_STARTED, kGone, -1, "/usr/bin/true", {}},
      {"exit",
       RecordWriter(AUE_EXIT).WithExit(3, 0).WithSubject(Ids(kGone)).WithReturn32(0, 0).Finish(),
       PE_PROCESS_EXITED, kGone, -1, std::nullopt, {}, 3},
      {"an exit takes no path or arguments from its record",
       RecordWriter(AUE_EXIT).WithPath("/bin/ls").WithExecArgs({"ls"}).WithExit(4, 0)
           .WithSubject(Ids(kGone)).Finish(),
       PE_PROCESS_EXITED, kGone, -1, std::nullopt, {}, 4},
      {"a device path gives way to the first argument",
       RecordWriter(AUE_EXEC).WithPath("/dev/fd/3").WithExecArgs({"/bin/sh", "x"})
           .WithSubject(Ids(kGone)).Finish(),
       PE_PROCESS_STARTED, kGone, -1, "/bin/sh", {"/bin/sh", "x"}},
      {"a device path without arguments stays",
       RecordWriter(AUE_EXEC).WithPath("/dev/fd/3").WithSubject(Ids(kGone)).Finish(),
       PE_PROCESS_STARTED, kGone, -1, "/dev/fd/3", {}},
      {"other tokens are passed over",
       RecordWriter(AUE_EXEC, AUT_HEADER32_EX)
           .WithExecEnv({"SECRET=1"})
           .WithAttr32(0100755, 0, 0)
           .WithPath("/bin/cat")
           .WithSubject(Ids(kGone), AUT_SUBJECT32_EX)
           .WithText("x")
           .Finish(),
       PE_PROCESS_STARTED, kGone, -1, "/bin/cat", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRecordReader reader;
    const std::optional<ProcessReport> report = Read(reader, c.record);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->eventType, c.eventType);
    EXPECT_EQ(report->process.pid, c.pid);
    EXPECT_EQ(report->process.ppid, c.ppid);
    EXPECT_EQ(report->process.path, c.path);
    EXPECT_EQ(report->process.arguments, c.arguments);
    EXPECT_EQ(report->process.exit, c.exit);
    EXPECT_EQ(report->process.uid, 501u);
    EXPECT_EQ(report->process.ruid, 502u);
    EXPECT_EQ(report->process.sid, 77u);
  }
}

TEST(ProcessRecords, AnExecAfterItsForkTakesTheForksParent) {
  ProcessRecordReader reader;
  const auto fork = Read(reader, RecordWriter(AUE_FORK)
                                     .WithArg32(0, kGoneChild, "child PID")
                                     .WithSubject(Ids(kGone))
                                     .WithReturn32(0, kGoneChild)
                                     .Finish());
  ASSERT_TRUE(fork.has_value());
  EXPECT_EQ(fork->eventType, uint32_t{PE_PROCESS_STARTED});
  EXPECT_EQ(fork->process.pid, static_cast<int32_t>(kGoneChild));
  EXPECT_EQ(fork->process.ppid, static_cast<int32_t>(kGone));
  EXPECT_EQ(fork->process.path, std::nullopt);  // the child has gone: nothing to name it by

  const auto exec = Read(reader, RecordWriter(AUE_EXECVE)
                                     .WithPath("/bin/date")
                                     .WithSubject(Ids(kGoneChild))
                                     .Finish());
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->process.pid, static_cast<int32_t>(kGoneChild));
  EXPECT_EQ(exec->process.ppid, static_cast<int32_t>(kGone));

  // Another pid does not take it.
  const auto other =
      Read(reader, RecordWriter(AUE_EXECVE).WithPath("/bin/date").WithSubject(Ids(kGone)).Finish());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->process.ppid, -1);
}

TEST(ProcessRecords, RecordsThatReportNothing) {
  const std::string exec = RecordWriter(AUE_EXEC).WithPath("/bin/ls").WithSubject(Ids(kGone))
                               .Finish();
  std::string broken = exec;
  broken[19] = 0x7f;  // the path token's length now runs past the record
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"an open", RecordWriter(AUE_OPEN_R).WithPath("/etc/passwd").WithSubject(Ids(kGone))
                      .Finish()},
      {"an authentication", RecordWriter(AUE_auth_user).WithSubject(Ids(kGone)).Finish()},
      {"no trailer", RecordWriter(AUE_EXEC).WithPath("/bin/ls").WithSubject(Ids(kGone))
                         .FinishWithoutTrailer()},
      {"a token that cannot be parsed", broken},
      {"an unknown token", RecordWriter(AUE_EXEC).WithRaw("\x01\x02").WithSubject(Ids(kGone))
                               .Finish()},
      {"no header", exec.substr(18)},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRecordReader reader;
    EXPECT_EQ(Read(reader, c.record), std::nullopt);
  }
}

}  // namespace
