// The process, user and service sources of libPelmora.so, driven by the C host in a private
// TLM_ROOT: hand-built audit records written into the audit pipe's FIFO, console users changed
// through the seat record, launchctl and dscl as small fake programs; the machine's failed
// log-ons through the audit pipe's feed.
#include <bsm/Control.h>
#include <bsm/libbsm.h>
#include <fcntl.h>
#include <stdlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceEvents/serviceTestSupport.h"
#include "ServiceEvents/serviceInfo.h"
#include "testSupport/childProcess.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

namespace bsm = platform::bsm::control;
using bsm::RecordWriter;
using bsm::Subject;
using telemetry::testing::ChildProcess;
using telemetry::testing::TestRoot;

constexpr auto kWait = std::chrono::seconds(20);
// Process ids above Linux's largest: no such process runs.
constexpr uint32_t kShell = 4194400;
constexpr uint32_t kChild = 4194401;
constexpr uint32_t kSpawned = 4194402;

ChildProcess StartHost(const std::vector<std::string>& commands) {
  std::vector<std::string> arguments{PELMORA_LIBRARY};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  return ChildProcess(PELMORA_HOST, arguments);
}

// The host's lines that begin with `prefix`, in order.
std::vector<std::string> Lines(ChildProcess& host, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : host.OutputLines()) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Tells a host waiting in "await <fifo>" to go on.
void Go(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

// Waits until `count` lines hold `text` (the passes of a source, say), or are `text` exactly;
// bounded.
bool WaitForCount(ChildProcess& host, const std::string& text, size_t count, bool exact = false) {
  return telemetry::testing::WaitFor(
      [&] {
        const std::vector<std::string> lines = host.OutputLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
                 return exact ? l == text : l.find(text) != std::string::npos;
               })) >= count;
      },
      kWait);
}

// Replaces a file whole, so that a fake program reading it never sees a part.
void Replace(const std::string& path, const std::string& content) {
  telemetry::testing::WriteFile(path + ".new", content);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string Seat(uid_t uid) { return "IS_SEAT0=1\nACTIVE_UID=" + std::to_string(uid) + "\n"; }

TEST(PelmoraNativeSources, ProcessAndUserRecordsFromTheAuditPipeAndTheConsoleUser) {
  // getpwnam's answer lives until the next call: the ids are taken at once.
  const passwd* entry = getpwnam("daemon");
  const uid_t uidA = entry != nullptr ? entry->pw_uid : 0;
  entry = getpwnam("bin");
  const uid_t uidB = entry != nullptr ? entry->pw_uid : 0;
  if (uidA == 0 || uidB == 0) {
    GTEST_SKIP() << "needs the accounts daemon and bin";
  }
  const std::string ua = std::to_string(uidA);
  const std::string ub = std::to_string(uidB);
  TestRoot root;
  const std::string pipe = root.Under("/dev/auditpipe");
  ASSERT_TRUE(bsm::MakeFeed(pipe));
  const std::string seat = root.Under("/run/systemd/seats/seat0");
  telemetry::testing::WriteFile(seat, Seat(uidA));
  const std::string first = root.Path() + "/first";
  const std::string second = root.Path() + "/second";
  const std::string third = root.Path() + "/third";
  for (const std::string& fifo : {first, second, third}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }

  ChildProcess host = StartHost({"collect", "users", "process", "await", first, "unprocess",
                                 "await", second, "process", "await", third, "unprocess",
                                 "unusers"});
  ASSERT_TRUE(host.WaitForOutput("registered process", kWait)) << host.Output();
  // The user source has read the console user.
  ASSERT_TRUE(host.WaitForOutput("Current user: daemon", kWait)) << host.Output();

  const Subject shell{.auid = 501, .euid = 0, .ruid = 0, .pid = kShell, .sid = 5};
  const Subject child{.auid = 501, .euid = 0, .ruid = 0, .pid = kChild, .sid = 5};
  const Subject root0{.euid = 0, .ruid = 0, .pid = kShell, .sid = 100004};
  ASSERT_TRUE(bsm::Feed(
      pipe,
      RecordWriter(AUE_EXECVE).WithExecArgs({"ls", "", "-l"}).WithPath("/bin/ls")
              .WithSubject(shell).WithReturn32(0, 0).Finish() +
          RecordWriter(AUE_FORK).WithArg32(0, kChild, "child PID").WithSubject(shell)
              .WithReturn32(0, kChild).Finish() +
          RecordWriter(AUE_EXECVE).WithExecArgs({"date"}).WithPath("/bin/date")
              .WithSubject(child).Finish() +
          RecordWriter(AUE_POSIX_SPAWN, AUT_HEADER64).WithArg64(0, kSpawned, "child PID")
              .WithPath("/usr/bin/true").WithSubject(shell, AUT_SUBJECT64).Finish() +
          RecordWriter(AUE_EXIT).WithExit(7, 0).WithSubject(shell).Finish() +
          RecordWriter(AUE_OPEN_R).WithPath("/etc/passwd").WithSubject(shell).Finish() +
          RecordWriter(AUE_auth_user).WithSubject(root0).WithText("unlock").WithReturn32(0, 0)
              .Finish() +
          RecordWriter(AUE_auth_user).WithSubject(root0).WithText("failed").WithReturn32(1, 1)
              .Finish() +
          RecordWriter(AUE_EXECVE).WithPath("/bin/cut/short").WithSubject(shell)
              .FinishWithoutTrailer()));
  ASSERT_TRUE(host.WaitForOutput("user-event 3 ", kWait)) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("process 201 ", kWait)) << host.Output();

  const std::string none = "4294967295";
  EXPECT_EQ(Lines(host, "process "),
            (std::vector<std::string>{
                "process 200 audit=23 pid=4194400 ppid=" + none +
                    " uid=0 ruid=0 sid=5 exit=-1 path=/bin/ls argc=3 argv=ls|(null)|-l user=root "
                    "copyright=(null) version=(null)",
                // The fork's child had gone: no path, no report; its exec takes the fork's
                // parent.
                "process 200 audit=23 pid=4194401 ppid=4194400 uid=0 ruid=0 sid=5 exit=-1 "
                "path=/bin/date argc=1 argv=date user=root copyright=(null) version=(null)",
                "process 200 audit=43190 pid=4194402 ppid=4194400 uid=0 ruid=0 sid=5 exit=-1 "
                "path=/usr/bin/true argc=0 argv= user=root copyright=(null) version=(null)",
                "process 201 audit=1 pid=4194400 ppid=" + none +
                    " uid=0 ruid=0 sid=5 exit=7 path=(null) argc=0 argv= user=root "
                    "copyright=(null) version=(null)"}));
  EXPECT_EQ(Lines(host, "user-event "),
            (std::vector<std::string>{
                "user-event 21 uid=" + ua + " sid=100004 loginWindow=0 userKnown=0 user=daemon",
                "user-event 3 uid=" + ua + " sid=100004 loginWindow=0 userKnown=1 user=daemon"}));

  // Console user A, then B: the switch first (the process source hears it), then the reports.
  telemetry::testing::WriteFile(seat, Seat(uidB));
  ASSERT_TRUE(host.WaitForOutput("user-event 1 ", kWait)) << host.Output();
  const std::vector<std::string> all = host.OutputLines();
  const auto at = [&](const std::string& text) {
    return std::find_if(all.begin(), all.end(), [&](const std::string& line) {
             return line.find(text) != std::string::npos;
           }) -
           all.begin();
  };
  EXPECT_LT(at("ProcessEvents::onUserSwitched bin"),
            at("user-event 2 uid=" + ua + " sid=0 loginWindow=0 userKnown=0 user=daemon"));
  EXPECT_LT(at("user-event 2 uid=" + ua), at("user-event 1 uid=" + ub +
                                             " sid=0 loginWindow=0 userKnown=0 user=bin"));

  // Unregistered, the process source's reader has ended: an exec goes unreported while the user
  // source, still reading, reports the lock that follows it.
  Go(first);
  ASSERT_TRUE(host.WaitForOutput("unregistered process", kWait)) << host.Output();
  const Subject console{.euid = uidB, .ruid = uidB, .pid = kShell, .sid = 9};
  ASSERT_TRUE(bsm::Feed(
      pipe, RecordWriter(AUE_EXEC).WithPath("/bin/unseen").WithSubject(shell).Finish() +
                RecordWriter(AUE_auth_user).WithSubject(console).WithReturn32(0, 0).Finish()));
  ASSERT_TRUE(host.WaitForOutput("user-event 20 uid=" + ub + " sid=9", kWait)) << host.Output();

  // Registering again works, with one reader.
  Go(second);
  ASSERT_TRUE(WaitForCount(host, "registered process", 2, true)) << host.Output();
  ASSERT_TRUE(bsm::Feed(
      pipe, RecordWriter(AUE_EXEC).WithPath("/bin/again").WithSubject(shell).Finish()));
  ASSERT_TRUE(host.WaitForOutput("path=/bin/again", kWait)) << host.Output();
  Go(third);
  ASSERT_EQ(host.Wait(kWait), 0) << host.Output();
  const std::vector<std::string> processes = Lines(host, "process ");
  EXPECT_EQ(processes.size(), 5u);
  EXPECT_EQ(std::count_if(processes.begin(), processes.end(),
                          [](const std::string& l) { return l.find("/bin/unseen") != l.npos; }),
            0);
}

// The machine's failed log-ons, with its feed on and no audit pipe FIFO (as on a Linux machine):
// with nobody at the console, a failed-login record is a failed log-on of the name typed only
// when it is an account's, else of "Unknown"; what was typed goes nowhere.
TEST(PelmoraNativeSources, AFailedLoginRecordOfTheMachineIsAFailedLogOnOfUnknown) {
  TestRoot root;
  telemetry::testing::MakeFolders(root.Under("/var/log"));
  telemetry::testing::MakeFolders(root.Under("/dev"));
  telemetry::testing::WriteFile(root.Under("/run/systemd/seats/seat0"), "IS_SEAT0=1\n");
  const std::string done = root.Path() + "/done";
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  setenv("TLM_MACHINE_FEEDS", "btmp", 1);
  ChildProcess host = StartHost({"collect", "users", "await", done, "unusers"});
  ASSERT_TRUE(host.WaitForOutput("registered users", kWait)) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("Current user: ", kWait)) << host.Output();
  // The source's queue may open after the host says so: the record is written until it is heard.
  ASSERT_TRUE(telemetry::testing::WaitFor(
      [&] {
        telemetry::testing::AppendFailedLogins(
            root.Path(), {{telemetry::testing::kFailedLoginRecord, "hunter2", "tty1", 1200, 0,
                           4194400}});
        return host.WaitForOutput("user-event 3 ", std::chrono::milliseconds(200));
      },
      kWait))
      << host.Output();
  Go(done);
  ASSERT_EQ(host.Wait(kWait), 0) << host.Output();
  const std::vector<std::string> failed = Lines(host, "user-event 3 ");
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed.front(), ::testing::HasSubstr("userKnown=0 user=Unknown")) << failed.front();
  EXPECT_EQ(host.Output().find("hunter2"), std::string::npos);
  setenv("TLM_MACHINE_FEEDS", "none", 1);
}

TEST(PelmoraNativeSources, ServicesFromFakeLaunchctlAndDscl) {
  const passwd* other = getpwnam("daemon");
  if (other == nullptr) {
    GTEST_SKIP() << "needs the account daemon";
  }
  const std::string daemon = std::to_string(other->pw_uid);
  TestRoot root;
  Pelmora::testing::WriteFakeServiceTools(root);
  using Pelmora::testing::Listing;
  const std::string state = root.Path() + "/state";
  const std::string job = "\t\"Program\" = \"/usr/libexec/";
  telemetry::testing::WriteFile(state + "/users", "root 0\ndaemon " + daemon + "\n");
  telemetry::testing::WriteFile(state + "/0.list", Listing({"-\t0\tcom.user.x", "-\t0\t-h"}));
  telemetry::testing::WriteFile(state + "/" + daemon + ".list", Listing({"-\t0\tcom.user.x"}));
  telemetry::testing::WriteFile(state + "/system.list", Listing({"-\t0\tcom.sys.a"}));
  telemetry::testing::WriteFile(state + "/0.com.user.x", job + "x\";\n");
  telemetry::testing::WriteFile(state + "/" + daemon + ".com.user.x", job + "x\";\n");
  telemetry::testing::WriteFile(state + "/system.com.sys.a", job + "a\";\n");
  telemetry::testing::WriteFile(state + "/system.com.sys.b", job + "b\";\n");
  const std::string cache = root.Path() + "/cache";
  const std::string done = root.Path() + "/done";
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);

  ChildProcess host =
      StartHost({"collect", "services", cache, "1", "await", done, "unservices"});
  const std::string pass = "Duration to get service change";
  // The first pass reports every service, the same label for two users as two. A pass logs
  // its duration before it delivers its records: the records are what is waited for.
  ASSERT_TRUE(telemetry::testing::WaitFor(
      [&] { return Lines(host, "service ").size() >= 3; }, kWait))
      << host.Output();
  EXPECT_THAT(Lines(host, "service "),
              ::testing::UnorderedElementsAre(
                  "service 0 service=com.user.x program=/usr/libexec/x user=root pid=0 "
                  "timestamp=set",
                  "service 0 service=com.user.x program=/usr/libexec/x user=daemon pid=0 "
                  "timestamp=set",
                  "service 0 service=com.sys.a program=/usr/libexec/a user=root pid=0 "
                  "timestamp=set"));
  auto cached = Pelmora::decodeServices(telemetry::testing::ReadFile(cache + "/services.plist"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 3u);

  // One service goes for one user, another comes in the system domain.
  Replace(state + "/" + daemon + ".list", Listing({}));
  Replace(state + "/system.list", Listing({"-\t0\tcom.sys.b"}));
  ASSERT_TRUE(host.WaitForOutput("service 0 service=com.sys.b", kWait)) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("service 1 service=com.sys.a", kWait)) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("service 1 service=com.user.x program=/usr/libexec/x "
                                 "user=daemon", kWait))
      << host.Output();
  const size_t reported = Lines(host, "service ").size();
  EXPECT_EQ(reported, 6u);

  // launchctl failing, then printing nothing: no record, and the cache stays as it was.
  const auto passes = [&] {
    const std::vector<std::string> lines = host.OutputLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(pass) != std::string::npos;
    }));
  };
  ASSERT_TRUE(WaitForCount(host, pass, passes() + 1));
  const std::string kept = telemetry::testing::ReadFile(cache + "/services.plist");
  telemetry::testing::WriteFile(state + "/fail", "");
  ASSERT_TRUE(WaitForCount(host, pass, passes() + 2)) << host.Output();
  ::unlink((state + "/fail").c_str());
  Replace(state + "/system.list", "");
  ASSERT_TRUE(WaitForCount(host, pass, passes() + 2)) << host.Output();
  EXPECT_EQ(Lines(host, "service ").size(), reported);
  EXPECT_EQ(telemetry::testing::ReadFile(cache + "/services.plist"), kept);
  // Working again, launchctl finds what it found before: nothing is new.
  Replace(state + "/system.list", Listing({"-\t0\tcom.sys.b"}));
  ASSERT_TRUE(WaitForCount(host, pass, passes() + 2)) << host.Output();
  EXPECT_EQ(Lines(host, "service ").size(), reported);

  Go(done);
  ASSERT_EQ(host.Wait(kWait), 0) << host.Output();
  // The label "-h" never reached launchctl as an argument (the calls' paths hold the test
  // root's random name, which may hold "-h" too).
  const std::string calls = telemetry::testing::ReadFile(state + "/calls");
  EXPECT_NE(calls.find("list"), std::string::npos);
  std::istringstream words(calls);
  const std::vector<std::string> arguments{std::istream_iterator<std::string>(words),
                                           std::istream_iterator<std::string>()};
  EXPECT_THAT(arguments, ::testing::Not(::testing::Contains("-h"))) << calls;
}

}  // namespace
