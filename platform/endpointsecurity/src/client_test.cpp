#include <EndpointSecurity/EndpointSecurity.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "endpointsecurity/Control.h"
#include "procevents/ProcessEvents.h"
#include "testSupport/heldProgram.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"

namespace platform::endpointsecurity {
namespace {

using namespace std::chrono_literals;

std::string Text(es_string_token_t token) {
  return token.data ? std::string(token.data, token.length) : std::string("<missing>");
}

// What a handler saw of one message, copied while the message was valid.
struct Seen {
  es_event_type_t type{};
  uint64_t seq = 0;
  bool hasProcess = false;
  pid_t pid = 0;
  uid_t euid = 0;
  pid_t ppid = 0;
  std::string path;
  timeval start{};
  timespec time{};
  bool hasTarget = false;
  std::string targetPath;
  pid_t targetPid = 0;
  int exitStatus = 0;
  bool hasSession = false;
  std::string user;
  bool hasAuth = false;
  bool success = false;
  std::string recordType, recordName, instigator;
  bool hasUid = false;
  uid_t uid = 0;
  es_touchid_mode_t mode{};
  std::thread::id thread;
  uid_t ruid = 0;
  gid_t egid = 0;
  int pidVersion = 0;
  std::vector<std::string> arguments;
  pid_t childPid = 0;
  std::string childPath;
};

std::string PathOf(const es_process_t* process) {
  if (process == nullptr || process->executable == nullptr) {
    return "<none>";
  }
  return Text(process->executable->path);
}

Seen Copy(const es_message_t* m) {
  Seen s;
  s.type = m->event_type;
  s.seq = m->seq_num;
  s.time = m->time;
  s.thread = std::this_thread::get_id();
  if (m->process) {
    s.hasProcess = true;
    s.pid = audit_token_to_pid(m->process->audit_token);
    s.euid = audit_token_to_euid(m->process->audit_token);
    s.ppid = m->process->ppid;
    s.path = PathOf(m->process);
    s.start = m->process->start_time;
    s.ruid = audit_token_to_ruid(m->process->audit_token);
    s.egid = m->process->audit_token.val[2];
  }
  switch (m->event_type) {
    case ES_EVENT_TYPE_NOTIFY_EXEC:
      if (m->event.exec.target) {
        s.hasTarget = true;
        s.targetPath = PathOf(m->event.exec.target);
        s.targetPid = audit_token_to_pid(m->event.exec.target->audit_token);
        s.pidVersion = audit_token_to_pidversion(m->event.exec.target->audit_token);
      }
      for (uint32_t i = 0; i < es_exec_arg_count(&m->event.exec); ++i) {
        s.arguments.push_back(Text(es_exec_arg(&m->event.exec, i)));
      }
      break;
    case ES_EVENT_TYPE_NOTIFY_FORK:
      if (m->event.fork.child) {
        s.childPid = audit_token_to_pid(m->event.fork.child->audit_token);
        s.childPath = PathOf(m->event.fork.child);
      }
      break;
    case ES_EVENT_TYPE_NOTIFY_EXIT:
      s.exitStatus = m->event.exit.stat;
      break;
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK:
    case ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK:
      if (m->event.lw_session_lock) {
        s.hasSession = true;
        s.user = Text(m->event.lw_session_lock->username);
      }
      break;
    case ES_EVENT_TYPE_NOTIFY_AUTHENTICATION:
      if (const es_event_authentication_t* a = m->event.authentication) {
        s.hasAuth = true;
        s.success = a->success;
        if (a->type == ES_AUTHENTICATION_TYPE_OD && a->data.od) {
          s.recordType = Text(a->data.od->record_type);
          s.recordName = Text(a->data.od->record_name);
          s.instigator = PathOf(a->data.od->instigator);
        } else if (a->type == ES_AUTHENTICATION_TYPE_TOUCHID && a->data.touchid) {
          s.instigator = PathOf(a->data.touchid->instigator);
          s.mode = a->data.touchid->touchid_mode;
          s.hasUid = a->data.touchid->has_uid;
          s.uid = a->data.touchid->uid.uid;
        }
      }
      break;
  }
  return s;
}

// A client that records what it receives.
class Recorder {
 public:
  explicit Recorder(std::vector<es_event_type_t> types = {ES_EVENT_TYPE_NOTIFY_EXEC,
                                                          ES_EVENT_TYPE_NOTIFY_EXIT}) {
    EXPECT_EQ(es_new_client(&m_client,
                            [this](es_client_t*, const es_message_t* message) {
                              std::lock_guard lock(m_mutex);
                              m_seen.push_back(Copy(message));
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    if (m_client && !types.empty()) {
      EXPECT_EQ(es_subscribe(m_client, types.data(), static_cast<uint32_t>(types.size())),
                ES_RETURN_SUCCESS);
    }
  }
  ~Recorder() {
    if (m_client) {
      es_delete_client(m_client);
    }
  }
  std::vector<Seen> Received() {
    control::Drain();
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  es_client_t* m_client = nullptr;

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

class EndpointSecurityTest : public ::testing::Test {
 protected:
  void TearDown() override { control::Reset(); }
};

control::Process App(pid_t pid, std::string path) {
  control::Process process;
  process.pid = pid;
  process.ppid = 1;
  process.euid = 501;
  process.ruid = 502;
  process.executable = std::move(path);
  process.startTime = {1700000000, 250000};
  return process;
}

TEST_F(EndpointSecurityTest, NewClientGivesTheResultTheControlSet) {
  struct Case {
    es_new_client_result_t set;
    bool validArguments;
    es_new_client_result_t expected;
  };
  const Case cases[] = {
      {ES_NEW_CLIENT_RESULT_SUCCESS, true, ES_NEW_CLIENT_RESULT_SUCCESS},
      {ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, true, ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED},
      {ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED, true, ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED},
      {ES_NEW_CLIENT_RESULT_SUCCESS, false, ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    control::Reset();
    control::SetNewClientResult(c.set);
    es_client_t* client = reinterpret_cast<es_client_t*>(0x1);
    const auto result = es_new_client(
        &client, c.validArguments ? es_handler_block_t([](es_client_t*, const es_message_t*) {})
                                  : es_handler_block_t());
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(client != nullptr, c.expected == ES_NEW_CLIENT_RESULT_SUCCESS);
    EXPECT_EQ(control::NewClientAttempts(), c.validArguments ? 1u : 0u);
    EXPECT_EQ(control::ClientSubscriptions().size(), client ? 1u : 0u);
    if (client) {
      EXPECT_EQ(es_delete_client(client), ES_RETURN_SUCCESS);
    }
  }
  EXPECT_EQ(es_new_client(nullptr, [](es_client_t*, const es_message_t*) {}),
            ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT);
}

TEST_F(EndpointSecurityTest, SubscriptionsAddTypesOnceAndFailWithoutChange) {
  Recorder recorder(std::vector<es_event_type_t>{});
  const es_event_type_t first[] = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                                   ES_EVENT_TYPE_NOTIFY_EXEC};
  ASSERT_EQ(es_subscribe(recorder.m_client, first, 3), ES_RETURN_SUCCESS);
  const es_event_type_t second[] = {ES_EVENT_TYPE_NOTIFY_AUTHENTICATION,
                                    ES_EVENT_TYPE_NOTIFY_EXIT};
  ASSERT_EQ(es_subscribe(recorder.m_client, second, 2), ES_RETURN_SUCCESS);
  EXPECT_EQ(es_subscribe(recorder.m_client, second, 0), ES_RETURN_ERROR);
  EXPECT_EQ(es_subscribe(recorder.m_client, nullptr, 1), ES_RETURN_ERROR);
  EXPECT_EQ(es_subscribe(reinterpret_cast<es_client_t*>(&recorder), second, 1), ES_RETURN_ERROR);
  control::SetSubscribeFails(true);
  const es_event_type_t lock[] = {ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK};
  EXPECT_EQ(es_subscribe(recorder.m_client, lock, 1), ES_RETURN_ERROR);
  const std::vector<es_event_type_t> expected = {
      ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_AUTHENTICATION};
  EXPECT_EQ(control::ClientSubscriptions(), std::vector<std::vector<es_event_type_t>>{expected});
}

TEST_F(EndpointSecurityTest, MessagesCarryWhatTheControlGave) {
  Recorder recorder({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                     ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK, ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK,
                     ES_EVENT_TYPE_NOTIFY_AUTHENTICATION});
  control::Message exec;
  exec.type = ES_EVENT_TYPE_NOTIFY_EXEC;
  exec.process = App(42, "/bin/sh");
  exec.target = App(42, "/Applications/Mail.app/Contents/MacOS/Mail");
  exec.time = {1700000100, 5000};
  control::Message exit;
  exit.type = ES_EVENT_TYPE_NOTIFY_EXIT;
  exit.process = App(43, "/usr/bin/true");
  exit.exitStatus = 256;
  control::Message bare = exit;
  bare.process.reset();
  control::Message lock;
  lock.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  lock.userName = "alice";
  control::Message unlockWithoutName;
  unlockWithoutName.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK;
  control::Message unlockWithoutRecord = unlockWithoutName;
  unlockWithoutRecord.hasSessionRecord = false;
  control::Message od;
  od.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  od.authentication = control::Authentication{};
  od.authentication->instigator = App(90, "/System/loginwindow");
  od.authentication->recordType = "Users";
  od.authentication->recordName = "bob";
  control::Message touch;
  touch.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;
  touch.authentication = control::Authentication{};
  touch.authentication->success = true;
  touch.authentication->type = ES_AUTHENTICATION_TYPE_TOUCHID;
  touch.authentication->touchIdMode = ES_TOUCHID_MODE_IDENTIFICATION;
  touch.authentication->uid = 501;
  control::Message noRecord;
  noRecord.type = ES_EVENT_TYPE_NOTIFY_AUTHENTICATION;

  for (const auto* message : {&exec, &exit, &bare, &lock, &unlockWithoutName,
                              &unlockWithoutRecord, &od, &touch, &noRecord}) {
    EXPECT_EQ(control::Deliver(*message), 1u);
  }
  const auto seen = recorder.Received();
  ASSERT_EQ(seen.size(), 9u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].seq, i + 1);
    EXPECT_NE(seen[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(seen[0].type, ES_EVENT_TYPE_NOTIFY_EXEC);
  EXPECT_EQ(seen[0].pid, 42);
  EXPECT_EQ(seen[0].euid, 501u);
  EXPECT_EQ(seen[0].ppid, 1);
  EXPECT_EQ(seen[0].path, "/bin/sh");
  EXPECT_EQ(seen[0].start.tv_sec, 1700000000);
  EXPECT_EQ(seen[0].start.tv_usec, 250000);
  EXPECT_EQ(seen[0].time.tv_sec, 1700000100);
  EXPECT_EQ(seen[0].time.tv_nsec, 5000);
  EXPECT_TRUE(seen[0].hasTarget);
  EXPECT_EQ(seen[0].targetPid, 42);
  EXPECT_EQ(seen[0].targetPath, "/Applications/Mail.app/Contents/MacOS/Mail");
  EXPECT_EQ(seen[1].exitStatus, 256);
  EXPECT_EQ(seen[1].path, "/usr/bin/true");
  // A zero time is the time of delivery.
  EXPECT_GT(seen[1].time.tv_sec, 1700000000);
  EXPECT_FALSE(seen[2].hasProcess);
  EXPECT_TRUE(seen[3].hasSession);
  EXPECT_EQ(seen[3].user, "alice");
  EXPECT_TRUE(seen[4].hasSession);
  EXPECT_EQ(seen[4].user, "<missing>");
  EXPECT_FALSE(seen[5].hasSession);
  EXPECT_TRUE(seen[6].hasAuth);
  EXPECT_FALSE(seen[6].success);
  EXPECT_EQ(seen[6].recordType, "Users");
  EXPECT_EQ(seen[6].recordName, "bob");
  EXPECT_EQ(seen[6].instigator, "/System/loginwindow");
  EXPECT_TRUE(seen[7].success);
  EXPECT_EQ(seen[7].instigator, "<none>");
  EXPECT_EQ(seen[7].mode, ES_TOUCHID_MODE_IDENTIFICATION);
  EXPECT_TRUE(seen[7].hasUid);
  EXPECT_EQ(seen[7].uid, 501u);
  EXPECT_FALSE(seen[8].hasAuth);
}

TEST_F(EndpointSecurityTest, OnlySubscribedLiveClientsReceive) {
  Recorder processes;
  Recorder sessions({ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK});
  control::Message lock;
  lock.type = ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK;
  lock.userName = "alice";
  control::Message exec;
  exec.process = App(7, "/bin/ls");
  EXPECT_EQ(control::Deliver(lock), 1u);
  EXPECT_EQ(control::Deliver(exec), 1u);
  EXPECT_EQ(processes.Received().size(), 1u);
  EXPECT_EQ(sessions.Received().size(), 1u);

  ASSERT_EQ(es_delete_client(sessions.m_client), ES_RETURN_SUCCESS);
  EXPECT_EQ(es_delete_client(sessions.m_client), ES_RETURN_ERROR);
  sessions.m_client = nullptr;
  EXPECT_EQ(control::Deliver(lock), 0u);
  EXPECT_EQ(sessions.Received().size(), 1u);
  EXPECT_EQ(es_delete_client(nullptr), ES_RETURN_ERROR);
}

// A client of exec messages whose handler counts its calls and blocks in each until released.
class HeldClient {
 public:
  HeldClient() {
    EXPECT_EQ(es_new_client(&m_client,
                            [this](es_client_t*, const es_message_t*) {
                              ++m_calls;
                              std::unique_lock lock(m_mutex);
                              m_entered = true;
                              m_changed.notify_all();
                              m_changed.wait(lock, [&] { return m_released; });
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    EXPECT_EQ(es_subscribe(m_client, &exec, 1), ES_RETURN_SUCCESS);
  }
  ~HeldClient() {
    Release();
    es_delete_client(m_client);  // an error when the test deleted it already
  }

  es_client_t* Client() const { return m_client; }
  size_t Calls() const { return m_calls.load(); }
  // Whether the handler has been entered, waiting for it at most 20 seconds.
  bool Entered() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_entered; });
  }
  // From now on the handler returns.
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  es_client_t* m_client = nullptr;
  std::atomic<size_t> m_calls{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

TEST_F(EndpointSecurityTest, DeletionWaitsForARunningHandlerAndDropsQueuedMessages) {
  HeldClient held;
  control::Message message;
  control::Deliver(message);
  control::Deliver(message);
  ASSERT_TRUE(held.Entered());
  std::atomic<bool> deleted{false};
  auto deleting = std::async(std::launch::async, [&] {
    es_delete_client(held.Client());
    deleted = true;
  });
  // The deletion cannot finish while the handler runs.
  EXPECT_EQ(deleting.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(deleted);
  held.Release();
  ASSERT_EQ(deleting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(held.Calls(), 1u);
}

TEST_F(EndpointSecurityTest, AClientThatFallsBehindDropsWhatIsBeyondItsBoundAndCountsIt) {
  constexpr size_t kBound = 4096;
  constexpr size_t kBeyond = 10;
  HeldClient held;
  Recorder other;  // keeps up: it gets everything
  control::Message message;
  control::Deliver(message);
  ASSERT_TRUE(held.Entered());
  // The held handler's queue fills up; the other client's does not.
  ::testing::internal::CaptureStderr();
  size_t queued = 0;
  for (size_t i = 0; i < kBound + kBeyond; ++i) {
    queued += control::Deliver(message);
  }
  EXPECT_EQ(queued, kBound + (kBound + kBeyond));
  EXPECT_EQ(control::DroppedDeliveries(), kBeyond);
  const std::string began = ::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  held.Release();
  control::Drain();
  const std::string ended = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held.Calls(), 1 + kBound);
  EXPECT_EQ(other.Received().size(), 1 + kBound + kBeyond);
  // The run of drops is told once as it begins and once, with its count, when the queue is
  // down to half.
  const auto lines = [](const std::string& logged) {
    size_t count = 0;
    for (size_t at = logged.find("fell behind"); at != std::string::npos;
         at = logged.find("fell behind", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(lines(began), 1u) << began;
  EXPECT_NE(began.find("messages are dropped until it catches up"), std::string::npos) << began;
  EXPECT_EQ(lines(ended), 1u) << ended;
  EXPECT_NE(ended.find("10 messages dropped (10 in all)"), std::string::npos) << ended;

  // Caught up, the client receives again.
  EXPECT_EQ(control::Deliver(message), 2u);
  control::Drain();
  EXPECT_EQ(held.Calls(), 2 + kBound);
  EXPECT_EQ(control::DroppedDeliveries(), kBeyond);
}

TEST_F(EndpointSecurityTest, AHandlerMayDeleteItsOwnClient) {
  std::promise<es_return_t> result;
  es_client_t* client = nullptr;
  ASSERT_EQ(es_new_client(&client,
                          [&](es_client_t* self, const es_message_t*) {
                            result.set_value(es_delete_client(self));
                          }),
            ES_NEW_CLIENT_RESULT_SUCCESS);
  const es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
  ASSERT_EQ(es_subscribe(client, &exec, 1), ES_RETURN_SUCCESS);
  control::Message message;
  control::Deliver(message);
  control::Deliver(message);
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), ES_RETURN_SUCCESS);
  control::Drain();
  EXPECT_TRUE(control::ClientSubscriptions().empty());
}

// The machine's own process events, with the feed switched on.
class MachineProcessEventsTest : public EndpointSecurityTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the kernel's process-events connector needs root";
    }
    setenv("TLM_MACHINE_FEEDS", "proc", 1);
  }
  void TearDown() override {
    setenv("TLM_MACHINE_FEEDS", "none", 1);
    EndpointSecurityTest::TearDown();
  }

  // Runs the command as uid 65534 until its input ends: the write end of that input.
  static pid_t Start(const std::vector<std::string>& words, int& input) {
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
    command.insert(command.end(), words.begin(), words.end());
    const telemetry::testing::HeldProgram held = telemetry::testing::StartHeld(command);
    input = held.input;
    return held.pid;
  }

  // The `nth` message (from 1) that `match` accepts; bounded.
  template <typename Match>
  static std::optional<Seen> WaitFor(Recorder& recorder, Match match, int nth = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int matched = 0;
      for (const Seen& seen : recorder.Received()) {
        if (match(seen) && ++matched == nth) {
          return seen;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST_F(MachineProcessEventsTest, AProgramsForkExecAndExitReachSubscribedClientsWithItsFacts) {
  Recorder processes({ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXEC,
                      ES_EVENT_TYPE_NOTIFY_EXIT});
  Recorder locks({ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK});
  char shell[PATH_MAX] = {};
  ASSERT_TRUE(realpath("/bin/sh", shell));
  int input = -1;
  const pid_t pid = Start({"/bin/sh", "-c", "read line; exit 5", "one"}, input);
  // Its second exec is the shell's (the first is setpriv's, which may be read once the shell runs).
  const auto exec = WaitFor(
      processes,
      [&](const Seen& seen) {
        return seen.type == ES_EVENT_TYPE_NOTIFY_EXEC && seen.targetPid == pid;
      },
      2);
  // Its start as /proc tells it, while it waits.
  const std::string stat = [&] {
    std::string text(4096, '\0');
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    text.resize(fd < 0 ? 0 : std::max<ssize_t>(0, read(fd, text.data(), text.size())));
    close(fd);
    return text;
  }();
  close(input);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto exit = WaitFor(processes, [&](const Seen& seen) {
    return seen.type == ES_EVENT_TYPE_NOTIFY_EXIT && seen.pid == pid;
  });
  const auto fork = WaitFor(processes, [&](const Seen& seen) {
    return seen.type == ES_EVENT_TYPE_NOTIFY_FORK && seen.childPid == pid;
  });

  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->targetPath, shell);
  EXPECT_EQ(exec->arguments, (std::vector<std::string>{"/bin/sh", "-c", "read line; exit 5", "one"}));
  EXPECT_EQ(exec->pid, pid);
  EXPECT_EQ(exec->euid, 65534u);
  EXPECT_EQ(exec->ruid, 65534u);
  EXPECT_EQ(exec->egid, 65534u);
  EXPECT_EQ(exec->ppid, getpid());
  const auto ticks = procevents::ParseStat(stat);
  ASSERT_TRUE(ticks) << stat;
  EXPECT_EQ(static_cast<uint32_t>(exec->pidVersion), static_cast<uint32_t>(ticks->startTicks));
  EXPECT_GT(exec->start.tv_sec, 1'600'000'000);

  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exitStatus, status);
  EXPECT_EQ(WEXITSTATUS(exit->exitStatus), 5);
  EXPECT_EQ(exit->path, shell);
  EXPECT_EQ(exit->euid, 65534u);
  EXPECT_GE(exit->time.tv_sec, exec->start.tv_sec);

  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->pid, getpid());  // the parent
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  EXPECT_EQ(fork->childPath, self);

  EXPECT_TRUE(locks.Received().empty());
}

TEST_F(MachineProcessEventsTest, SwitchedOffTheFeedGivesOnlyWhatTheControlDelivers) {
  setenv("TLM_MACHINE_FEEDS", "none", 1);
  Recorder processes;
  // The feed's own listener tells when the program's exit has been handed on.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<pid_t> ended;
  std::string error;
  auto subscription = procevents::Subscribe(
      [&](const procevents::Event& event) {
        if (event.kind == procevents::EventKind::kExit) {
          std::lock_guard lock(mutex);
          ended.insert(event.pid);
          changed.notify_all();
        }
      },
      &error);
  ASSERT_TRUE(subscription) << error;
  int input = -1;
  const pid_t pid = Start({"/bin/true"}, input);
  close(input);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return ended.count(pid) == 1; }));
  }
  EXPECT_TRUE(processes.Received().empty());
}

// The machine's failed log-ons, with the feed switched on: each one on a line of the console
// reaches the clients subscribed to authentications as the login window's failed Open Directory
// authentication, naming the account only when the name typed was one.
TEST_F(EndpointSecurityTest, TheMachinesFailedLogOnsOnTheConsoleAreFailedAuthentications) {
  using telemetry::testing::kFailedLoginRecord;
  telemetry::testing::TestRoot root;
  telemetry::testing::MakeFolders(root.Under("/var/log"));
  setenv("TLM_MACHINE_FEEDS", "btmp", 1);
  Recorder auth({ES_EVENT_TYPE_NOTIFY_AUTHENTICATION});
  Recorder processes;
  telemetry::testing::AppendFailedLogins(
      root.Path(), {{kFailedLoginRecord, "root", "tty2", 1700000100, 0, 21},
                    {kFailedLoginRecord, "root", "ssh:notty", 1700000150, 0, 22, "192.0.2.7"},
                    {kFailedLoginRecord, "hunter2", ":0", 1700000200, 0, 23}});
  std::vector<Seen> seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((seen = auth.Received()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& one : seen) {
    EXPECT_EQ(one.type, ES_EVENT_TYPE_NOTIFY_AUTHENTICATION);
    ASSERT_TRUE(one.hasAuth);
    EXPECT_FALSE(one.success);
    EXPECT_EQ(one.recordType, "Users");
    EXPECT_EQ(one.instigator,
              "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow");
  }
  EXPECT_EQ(seen[0].recordName, "root");
  EXPECT_EQ(seen[0].pid, 21);
  EXPECT_EQ(seen[0].time.tv_sec, 1700000100);
  EXPECT_EQ(seen[1].recordName, "");  // no account: what was typed stays behind
  EXPECT_EQ(seen[1].pid, 23);
  EXPECT_TRUE(processes.Received().empty());

  setenv("TLM_MACHINE_FEEDS", "none", 1);
}

}  // namespace
}  // namespace platform::endpointsecurity
