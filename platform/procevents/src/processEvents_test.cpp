#include "procevents/ProcessEvents.h"

#include "testSupport/heldProgram.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::procevents {
namespace {

using namespace std::chrono_literals;

// The events of the machine, kept as they arrive.
class Recorder {
 public:
  void Add(const Event& event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  // The `nth` exec of `pid` (from 1); bounded.
  Event Exec(pid_t pid, int nth, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(m_mutex);
    Event found;
    const bool seen = m_changed.wait_for(lock, limit, [&] {
      int count = 0;
      for (const Event& event : m_events) {
        if (event.pid == pid && event.kind == EventKind::kExec && ++count == nth) {
          found = event;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no exec " << nth << " of " << pid;
    return found;
  }
  // The events about `pid` once its exit has come; bounded.
  std::vector<Event> UntilExit(pid_t pid, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(m_mutex);
    const bool ended = m_changed.wait_for(lock, limit, [&] {
      for (const Event& event : m_events) {
        if (event.pid == pid && event.kind == EventKind::kExit) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ended) << "no exit of " << pid;
    std::vector<Event> about;
    for (const Event& event : m_events) {
      if (event.pid == pid) {
        about.push_back(event);
      }
    }
    return about;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

pid_t Spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Reap(pid_t pid) {
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

class ProcessEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the kernel's process-events connector needs root";
    }
    std::string error;
    m_subscription = Subscribe([this](const Event& event) { m_recorder.Add(event); }, &error);
    if (!m_subscription) {
      GTEST_SKIP() << error;
    }
  }

  Recorder m_recorder;
  Subscription m_subscription;
};

TEST_F(ProcessEventsTest, AProgramsForkExecAndExitCarryItsFactsForEachUser) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  char shell[PATH_MAX] = {};
  ASSERT_TRUE(realpath("/bin/sh", shell));
  struct Case {
    std::vector<std::string> command;
    uid_t uid;
    int shellExec;  // which exec is the shell's
  } cases[] = {
      {{"/bin/sh", "-c", "read line; exit 3", "first"}, 0, 1},
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
        "read line; exit 3", "first"},
       65534, 2},
  };
  for (const Case& c : cases) {
    // The shell waits for the end of its input, so that it is there to be read.
    const telemetry::testing::HeldProgram held = telemetry::testing::StartHeld(c.command);
    ASSERT_GT(held.pid, 0);
    const pid_t pid = held.pid;
    const Event exec = m_recorder.Exec(pid, c.shellExec);
    close(held.input);
    const int status = Reap(pid);
    const auto events = m_recorder.UntilExit(pid);
    ASSERT_GE(events.size(), 3u) << c.uid;

    EXPECT_EQ(events.front().kind, EventKind::kFork) << c.uid;
    EXPECT_EQ(events.front().parent, getpid());
    ASSERT_TRUE(events.front().facts) << "this program, which made the child, is alive";
    EXPECT_EQ(events.front().facts->executable, std::string(self)) << "as its parent was";
    EXPECT_EQ(events.front().facts->ppid, getpid());
    ASSERT_TRUE(events.front().parentFacts);
    EXPECT_EQ(events.front().parentFacts->pid, getpid());

    ASSERT_TRUE(exec.facts) << c.uid;
    EXPECT_EQ(exec.facts->executable, std::string(shell));
    EXPECT_EQ(exec.facts->pid, pid);
    EXPECT_EQ(exec.facts->ppid, getpid());
    EXPECT_EQ(exec.facts->ruid, c.uid);
    EXPECT_EQ(exec.facts->euid, c.uid);
    EXPECT_EQ(exec.facts->egid, c.uid == 0 ? 0u : 65534u);
    EXPECT_EQ(exec.facts->arguments,
              (std::vector<std::string>{"/bin/sh", "-c", "read line; exit 3", "first"}));
    ASSERT_TRUE(exec.before);
    EXPECT_EQ(exec.before->startTicks, exec.facts->startTicks);

    const Event& exit = events.back();
    EXPECT_EQ(exit.kind, EventKind::kExit);
    EXPECT_EQ(exit.waitStatus, status);
    EXPECT_EQ(WEXITSTATUS(exit.waitStatus), 3);
    EXPECT_EQ(exit.parent, getpid());
    ASSERT_TRUE(exit.facts) << "remembered from its exec";
    EXPECT_EQ(exit.facts->executable, std::string(shell));
    EXPECT_EQ(exit.facts->euid, c.uid);
    EXPECT_EQ(exit.facts->startTicks, exec.facts->startTicks);
  }
}

TEST_F(ProcessEventsTest, AnExitReapedBeforeTheKernelToldItNamesTheParentKnownOfIt) {
  // While this program leaves its children to the kernel (SIGCHLD ignored), the kernel reaps
  // each one as it ends, before it writes the exit, which then names no parent: what a parent's
  // wait that comes first does under load.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  const telemetry::testing::HeldProgram held =
      telemetry::testing::StartHeld({"/bin/sh", "-c", "read line; exit 4"});
  ASSERT_GT(held.pid, 0);
  const Event exec = m_recorder.Exec(held.pid, 1);
  close(held.input);
  const auto events = m_recorder.UntilExit(held.pid);
  ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);

  ASSERT_TRUE(exec.facts);
  ASSERT_FALSE(events.empty());
  const Event& exit = events.back();
  EXPECT_EQ(exit.kind, EventKind::kExit);
  EXPECT_EQ(WEXITSTATUS(exit.waitStatus), 4);
  ASSERT_TRUE(exit.facts) << "remembered from its exec";
  EXPECT_EQ(exit.facts->ppid, getpid());
  EXPECT_EQ(exit.parent, getpid());
}

TEST(ProcessEventsAlone, AProcessGoneBeforeItIsReadIsReportedWithoutFacts) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the kernel's process-events connector needs root";
  }
  // The first event holds the feed until the program has run and been reaped.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  Recorder recorder;
  std::string error;
  Subscription subscription = Subscribe(
      [&](const Event& event) {
        std::unique_lock lock(mutex);
        if (!held) {
          held = true;
          changed.notify_all();
          changed.wait_for(lock, 30s, [&] { return release; });
        }
        lock.unlock();
        recorder.Add(event);
      },
      &error);
  if (!subscription) {
    GTEST_SKIP() << error;
  }
  const pid_t trigger = Spawn({"/bin/true"});
  Reap(trigger);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
  }
  const pid_t pid = Spawn({"/bin/true", "gone"});
  Reap(pid);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  const auto events = recorder.UntilExit(pid);
  bool sawExec = false;
  for (const Event& event : events) {
    if (event.kind == EventKind::kExec) {
      sawExec = true;
      EXPECT_FALSE(event.facts) << "the id may name another process by now";
    }
    if (event.kind == EventKind::kExit && event.facts) {
      // What its exec kept of what its fork left, without the image it left: never the
      // executable of another process.
      EXPECT_EQ(event.facts->pid, pid);
      EXPECT_FALSE(event.facts->executable);
      EXPECT_FALSE(event.facts->euid);
    }
  }
  EXPECT_TRUE(sawExec);
  EXPECT_GE(GetCounters().unknown, 1u);
}

TEST(ProcessEventsAlone, NoListenerRunsOnceItsSubscriptionIsGone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the kernel's process-events connector needs root";
  }
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::string error;
  Subscription subscription = Subscribe(
      [&](const Event&) {
        inside = true;
        ++calls;
        std::this_thread::sleep_for(5ms);  // a slow listener, to be caught in the middle
        inside = false;
      },
      &error);
  if (!subscription) {
    GTEST_SKIP() << error;
  }
  for (int i = 0; i < 20 && calls == 0; ++i) {
    Reap(Spawn({"/bin/true"}));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  subscription.Reset();
  EXPECT_FALSE(inside);
  const int after = calls;
  Reap(Spawn({"/bin/true"}));
  EXPECT_EQ(calls, after);
  // A new subscription starts the feed again.
  Recorder recorder;
  Subscription again = Subscribe([&](const Event& event) { recorder.Add(event); }, &error);
  ASSERT_TRUE(again) << error;
  const pid_t pid = Spawn({"/bin/true"});
  Reap(pid);
  EXPECT_FALSE(recorder.UntilExit(pid).empty());
}

TEST(ProcessEventsAlone, ALossBeginsAnEpisodeOnlyAfterAQuietSecond) {
  LossEpisodes episodes;
  const auto t0 = std::chrono::steady_clock::time_point() + 100s;
  struct Case {
    std::chrono::milliseconds at;
    bool begins;
  } cases[] = {{0ms, true}, {500ms, false}, {1200ms, false}, {2300ms, true}, {2400ms, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(episodes.Note(t0 + c.at), c.begins) << c.at.count();
  }
}

}  // namespace
}  // namespace platform::procevents
