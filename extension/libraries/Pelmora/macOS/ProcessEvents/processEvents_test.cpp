// The process source over the audit pipe and the workspace notifications of the stand-ins.
#include "ProcessEvents/processEvents.h"

#include <appkit/Control.h>
#include <bsm/Control.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Pelmora.h"
#include "testSupport/testRoot.h"

namespace {

namespace bsm = platform::bsm::control;
namespace appkit = platform::appkit::control;
namespace oslog = platform::oslog::control;
using bsm::RecordWriter;
using bsm::Subject;

constexpr uint32_t kGone = 4194400;
constexpr auto kWait = std::chrono::seconds(10);

std::optional<std::string> Text(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// A copy of one record, taken during the callback.
struct Seen {
  uint32_t eventType, auditEventType, pid, ppid, uid, ruid, sid;
  int32_t exitCode;
  std::optional<std::string> path, user, copyright, shortVersion;
  std::vector<std::optional<std::string>> argv;
  bool argvNull;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<Seen> g_seen;

void Collect(process_event_t* e) {
  Seen seen{e->eventType, e->auditEventType, e->pid, e->ppid, e->uid, e->ruid, e->sid,
            e->exitCode, Text(e->path), Text(e->user), Text(e->copyright), Text(e->shortVersion),
            {}, e->argv == nullptr};
  for (uint32_t i = 0; i < e->argc; ++i) {
    seen.argv.push_back(Text(e->argv[i]));
  }
  std::lock_guard lock(g_mutex);
  g_seen.push_back(std::move(seen));
  g_changed.notify_all();
}

std::optional<Seen> Next(std::chrono::milliseconds wait = kWait) {
  std::unique_lock lock(g_mutex);
  if (!g_changed.wait_for(lock, wait, [] { return !g_seen.empty(); })) {
    return std::nullopt;
  }
  Seen seen = std::move(g_seen.front());
  g_seen.pop_front();
  return seen;
}

size_t Pending() {
  std::lock_guard lock(g_mutex);
  return g_seen.size();
}

std::string SelfPath() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class ProcessEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsm::Reset();
    appkit::Reset();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    m_pipe = m_root.Under("/dev/auditpipe");
    ASSERT_TRUE(bsm::MakeFeed(m_pipe));
    g_seen.clear();
  }
  void TearDown() override {
    if (m_source) {
      m_source->stopListening();
    }
    appkit::Reset();
    bsm::Reset();
    oslog::Reset();
  }
  void Start() {
    m_source = std::make_shared<Pelmora::ProcessEvents>();
    m_source->onUserSwitched(std::nullopt);
    m_source->startListening(Collect);
  }

  telemetry::testing::TestRoot m_root;
  std::string m_pipe;
  std::shared_ptr<Pelmora::ProcessEvents> m_source;
};

void CollectUser(user_event_t*) {}

TEST_F(ProcessEventsTest, WithoutTheAuditPipeTheAuditSourcesDoNotStartAndTheirRegistrationsSaySo) {
  ::unlink(m_pipe.c_str());
  EXPECT_FALSE(registerProcessEventsCallback(Collect));
  EXPECT_FALSE(registerUserEventsCallback(CollectUser));
  EXPECT_TRUE(bsm::OpenQueues().empty());
  // Nothing was kept: once the pipe is there, the next registrations start the sources.
  ASSERT_TRUE(bsm::MakeFeed(m_pipe));
  EXPECT_TRUE(registerProcessEventsCallback(Collect));
  EXPECT_TRUE(registerUserEventsCallback(CollectUser));
  EXPECT_EQ(bsm::OpenQueues().size(), 2u);
  EXPECT_TRUE(registerProcessEventsCallback(Collect));  // already registered: still running
  unregisterUserEventsCallback();
  unregisterProcessEventsCallback();
  EXPECT_TRUE(bsm::OpenQueues().empty());
}

TEST_F(ProcessEventsTest, StartsAndExitsFromTheAuditPipe) {
  // An executable inside an application bundle, whose information list names it.
  const std::string bundle = m_root.Path() + "/Applications/Tool.app";
  telemetry::testing::WriteFile(
      bundle + "/Contents/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>NSHumanReadableCopyright</key><string>© Someone</string>"
      "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>");
  Start();
  const auto queues = bsm::OpenQueues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].flags.am_success, 0x40000080u);

  const Subject root{.euid = 0, .ruid = 0, .pid = kGone, .sid = 5};
  ASSERT_TRUE(bsm::Feed(
      m_pipe, RecordWriter(AUE_EXECVE)
                      .WithExecArgs({"Tool", "", "-v"})
                      .WithPath(bundle + "/Contents/MacOS/Tool")
                      .WithSubject(root)
                      .Finish() +
                  RecordWriter(AUE_OPEN_R).WithPath("/etc/hosts").WithSubject(root).Finish() +
                  RecordWriter(AUE_EXIT).WithExit(9, 0).WithSubject(root).Finish()));
  const std::optional<Seen> start = Next();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->eventType, uint32_t{PE_PROCESS_STARTED});
  EXPECT_EQ(start->auditEventType, uint32_t{AUE_EXECVE});
  EXPECT_EQ(start->pid, kGone);
  EXPECT_EQ(start->ppid, 0xFFFFFFFFu);
  EXPECT_EQ(start->sid, 5u);
  EXPECT_EQ(start->exitCode, -1);
  EXPECT_EQ(start->path, bundle + "/Contents/MacOS/Tool");
  EXPECT_EQ(start->user, "root");
  EXPECT_EQ(start->argv, (std::vector<std::optional<std::string>>{"Tool", std::nullopt, "-v"}));
  EXPECT_EQ(start->copyright, "© Someone");
  EXPECT_EQ(start->shortVersion, "2.1");

  const std::optional<Seen> exit = Next();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->eventType, uint32_t{PE_PROCESS_EXITED});
  EXPECT_EQ(exit->exitCode, 9);
  EXPECT_EQ(exit->path, std::nullopt);
  EXPECT_TRUE(exit->argv.empty());
  EXPECT_TRUE(exit->argvNull);
  EXPECT_EQ(exit->copyright, std::nullopt);
  EXPECT_EQ(exit->shortVersion, std::nullopt);

  // A start without a path (a fork of a child that has gone) is dropped; an unknown uid has no
  // user.
  ASSERT_TRUE(bsm::Feed(
      m_pipe, RecordWriter(AUE_FORK).WithArg32(0, kGone + 1).WithSubject(root).Finish() +
                  RecordWriter(AUE_EXEC)
                      .WithPath("/bin/true")
                      .WithSubject({.euid = 3999999, .pid = kGone})
                      .Finish()));
  const std::optional<Seen> unknown = Next();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->path, "/bin/true");
  EXPECT_EQ(unknown->user, std::nullopt);
  EXPECT_EQ(unknown->copyright, std::nullopt);
}

TEST_F(ProcessEventsTest, ActivationsFromTheWorkspace) {
  Start();
  appkit::ActivateApplication(getpid());
  appkit::ActivateApplication(kGone);  // gone: its activation is dropped
  const std::optional<Seen> activated = Next();
  ASSERT_TRUE(activated.has_value());
  EXPECT_EQ(activated->eventType, uint32_t{PE_APPLICATION_ACTIVATED});
  EXPECT_EQ(activated->auditEventType, 0u);
  EXPECT_EQ(activated->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(activated->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(activated->uid, geteuid());
  EXPECT_EQ(activated->ruid, 0xFFFFFFFFu);
  EXPECT_EQ(activated->sid, 0xFFFFFFFFu);
  EXPECT_EQ(activated->path, SelfPath());
  EXPECT_FALSE(activated->argv.empty());
  EXPECT_EQ(activated->copyright, std::nullopt);  // not inside a bundle

  const std::optional<Seen> deactivated = Next();
  ASSERT_TRUE(deactivated.has_value());
  EXPECT_EQ(deactivated->eventType, uint32_t{PE_APPLICATION_DEACTIVATED});
  EXPECT_EQ(deactivated->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(deactivated->path, std::nullopt);
  EXPECT_TRUE(deactivated->argvNull);

  // A console-user change subscribes again: still one report per notification.
  m_source->onUserSwitched("someone");
  appkit::DeactivateApplication();  // of the gone one: dropped
  appkit::ActivateApplication(getpid());
  const std::optional<Seen> again = Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->eventType, uint32_t{PE_APPLICATION_ACTIVATED});
  EXPECT_EQ(Pending(), 0u);  // notifications are posted synchronously
}

TEST_F(ProcessEventsTest, StoppingEndsTheReaderAndASecondSourceStartsAfresh) {
  Start();
  m_source->stopListening();
  // The reader has ended and closed its queue: nothing is read or reported any more.
  EXPECT_TRUE(bsm::OpenQueues().empty());
  appkit::ActivateApplication(getpid());
  EXPECT_EQ(Pending(), 0u);
  m_source.reset();

  Start();
  ASSERT_EQ(bsm::OpenQueues().size(), 1u);
  ASSERT_TRUE(bsm::Feed(
      m_pipe, RecordWriter(AUE_EXEC).WithPath("/bin/ls").WithSubject({.pid = kGone}).Finish()));
  const std::optional<Seen> start = Next();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->path, "/bin/ls");
  EXPECT_EQ(Pending(), 0u);  // one reader: one report
}

}  // namespace
