#include "processMonitor/processMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/testStorage.h"
#include "testSupport/captureSink.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;

constexpr int64_t kSecond = 1'000'000;

// A process whose group is its name.
class PlainProcess : public ProcessObject {
 public:
  PlainProcess(int64_t pid, quelt::PlatformString imagePath)
      : ProcessObject(pid, 1, std::move(imagePath), "ada", "") {}
  quelt::PlatformString GetProcessGroupKey() const override { return GetName(); }
  bool FilterForAppStartExitEvent() const override { return true; }
  std::shared_ptr<ApplicationStartData> GetProcessInfoForAppStartEvent() const override {
    return nullptr;
  }
  std::shared_ptr<ApplicationExitData> GetProcessInfoForAppExitEvent() const override {
    return nullptr;
  }
  void SetCreationTime(uint64_t time) override { m_creationTime.store(time); }
};

// The base with a clock that the test sets and no platform source.
class TableMonitor : public ProcessMonitor {
 public:
  using ProcessMonitor::ProcessMonitor;

  TlmStatus StartMonitor() override { return TlmStatus::Success; }
  TlmStatus StopMonitor() override { return TlmStatus::Success; }
  std::vector<std::shared_ptr<ProcessObject>> EnumerateProcesses() override { return {}; }
  TlmStatus SubscribeProcessEvents() override { return TlmStatus::Success; }
  TlmStatus UnSubscribeProcessEvents() override { return TlmStatus::Success; }
  void CleanUpCache() override {}
  bool GetGroupData(const quelt::PlatformString&, ProcessGroupData&) override { return true; }

  void SetState(ProcessMonitorState state) {
    std::lock_guard lock(m_mutex);
    SetMonitorStateUnsafe(state);
  }
  void Notify(_ProcessEvent event) { NotifyEvent(std::move(event)); }
  // Exits the running process `pid` at `time` (microseconds).
  void Exit(int64_t pid, int64_t time) {
    if (auto process = GetProcessByProcessId(pid)) {
      process->SetTerminationTime(static_cast<uint64_t>(time));
    }
    RemoveProcessByProcessId(pid);
  }
  size_t Groups() {
    std::lock_guard lock(m_tableMutex);
    return m_groups.size();
  }
  size_t Terminated() {
    std::lock_guard lock(m_tableMutex);
    return m_terminated.size();
  }
  uint32_t MaxTerminated() const { return m_maxTerminated; }
  int32_t CachedTimeSec() const { return m_cachedTimeSec; }
  int32_t PurgeIntervalSec() const { return m_purgeIntervalSec; }

  int64_t now = 1'700'000'000 * kSecond;

 protected:
  TlmTimePoint Now() const override {
    return TlmTimePoint(std::chrono::microseconds(now));
  }
};

class ProcessMonitorTest : public ::testing::Test {
 protected:
  ProcessMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_settings(std::make_shared<TestStorage>("config.ini")) {}

  std::unique_ptr<TableMonitor> Make() {
    return std::make_unique<TableMonitor>(m_settings, m_group, nullptr);
  }
  static std::shared_ptr<ProcessObject> Process(int64_t pid, const char* name = "tool") {
    return std::make_shared<PlainProcess>(pid, name);
  }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TestStorage> m_settings;
};

TEST_F(ProcessMonitorTest, OptionsAreReadOnceAndKeptWithinTheirBounds) {
  struct Case {
    int32_t purge, cached, size;          // stored
    int32_t wantPurge, wantCached, wantSize;
  };
  const Case cases[] = {
      {60, 30, 500, 60, 30, 500},
      {29, 29, 9, 30, 30, 10},
      {241, 301, 5001, 240, 300, 5000},
  };
  for (const Case& c : cases) {
    m_settings->Set(Key("ProcessMonitor/PurgeIntervalSec"), Value(c.purge));
    m_settings->Set(Key("ProcessMonitor/CachedTimeSec"), Value(c.cached));
    m_settings->Set(Key("ProcessMonitor/CachedTerminatedProcessSize"), Value(c.size));
    auto monitor = Make();
    EXPECT_EQ(monitor->PurgeIntervalSec(), c.wantPurge) << c.purge;
    EXPECT_EQ(monitor->CachedTimeSec(), c.wantCached) << c.cached;
    EXPECT_EQ(monitor->MaxTerminated(), static_cast<uint32_t>(c.wantSize)) << c.size;
  }
  EXPECT_TRUE(m_sink->Contains("PurgeIntervalSec in ProcessMonitor: 240(s)"));
  EXPECT_TRUE(m_sink->Contains("CachedTimeSec in ProcessMonitor: 300(s)"));
  EXPECT_TRUE(m_sink->Contains("MaxCachedTerminatedProcessesCount in ProcessMonitor: 5000"));
}

TEST_F(ProcessMonitorTest, SubscriberKeysAreHandedOutOnceAndATakenKeyIsRefused) {
  auto monitor = Make();
  std::vector<bool> statuses;
  std::vector<uint32_t> events;
  uint32_t first = 0;
  EXPECT_EQ(monitor->Subscribe([&](bool running) { statuses.push_back(running); }, nullptr, first),
            TlmStatus::Success);
  EXPECT_EQ(first, 1u);
  uint32_t second = 0;
  EXPECT_EQ(monitor->Subscribe(nullptr, [&](_ProcessEvent e) { events.push_back(e.type); }, second),
            TlmStatus::Success);
  EXPECT_EQ(second, 2u);
  uint32_t taken = 1;
  EXPECT_EQ(monitor->Subscribe([](bool) {}, nullptr, taken), TlmStatus::AlreadyExists);
  EXPECT_EQ(taken, 1u);
  uint32_t none = 0;
  EXPECT_EQ(monitor->Subscribe(nullptr, nullptr, none), TlmStatus::InvalidParam);
  EXPECT_EQ(none, 0u);

  // Status: once per change of the running flag, only to status handlers.
  monitor->SetState(ProcessMonitor::ProcessMonitorState::Starting);
  monitor->SetState(ProcessMonitor::ProcessMonitorState::Running);
  monitor->SetState(ProcessMonitor::ProcessMonitorState::Running);
  EXPECT_TRUE(monitor->GetMonitorIsRunning());
  monitor->SetState(ProcessMonitor::ProcessMonitorState::Stopped);
  EXPECT_EQ(statuses, (std::vector<bool>{true, false}));
  monitor->Notify({Process(7), _ProcessEvent::kExit});
  EXPECT_EQ(events, std::vector<uint32_t>{_ProcessEvent::kExit});

  EXPECT_EQ(monitor->UnSubscribe(2), TlmStatus::Success);
  EXPECT_EQ(monitor->UnSubscribe(99), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("UnSubscribe ProcessMonitor successfully with key 99"));
  monitor->Notify({Process(7), _ProcessEvent::kStart});
  EXPECT_EQ(events.size(), 1u);
  // Keys are not reused.
  uint32_t third = 0;
  EXPECT_EQ(monitor->Subscribe([](bool) {}, nullptr, third), TlmStatus::Success);
  EXPECT_EQ(third, 3u);
}

TEST_F(ProcessMonitorTest, LookupsPreferTheRunningObjectAndMatchNamesExactly) {
  auto monitor = Make();
  auto old = Process(42, "C:\\Apps\\Tool.exe");
  ASSERT_TRUE(monitor->AddProcessByObject(old));
  EXPECT_EQ(old->GetName(), "Tool.exe");
  EXPECT_EQ(old->GetPath(), "C:\\Apps");
  monitor->Exit(42, monitor->now);
  auto running = Process(42, "Tool.exe");
  ASSERT_TRUE(monitor->AddProcessByObject(running));

  EXPECT_EQ(monitor->GetProcessByProcessId(42), running);
  EXPECT_EQ(monitor->GetProcessByProcessIdAndName(42, "Tool.exe"), running);
  EXPECT_EQ(monitor->GetProcessByProcessIdAndName(42, "tool.exe"), nullptr);
  EXPECT_EQ(monitor->GetProcessByProcessIdAndName(42, ""), nullptr);
  EXPECT_EQ(monitor->GetProcessByProcessId(43), nullptr);
  EXPECT_TRUE(m_sink->Contains("Invalid argument: process name"));
  EXPECT_TRUE(m_sink->Contains("Fail to find process object with id:42 and name:tool.exe"));
  EXPECT_FALSE(monitor->AddProcessByObject(nullptr));

  // Once the running one exits too, the id's oldest terminated object answers.
  monitor->Exit(42, monitor->now);
  EXPECT_EQ(monitor->GetProcessByProcessId(42), old);
}

TEST_F(ProcessMonitorTest, AddingAnObjectForALiveIdReplacesItWithoutListingTheOldOne) {
  auto monitor = Make();
  std::vector<uint32_t> events;
  uint32_t key = 0;
  monitor->Subscribe(nullptr, [&](_ProcessEvent e) { events.push_back(e.type); }, key);
  auto first = Process(5, "first");
  auto second = Process(5, "second");
  monitor->AddProcessByObject(first);
  monitor->AddProcessByObject(second);
  EXPECT_EQ(monitor->GetProcessByProcessId(5), second);
  EXPECT_EQ(monitor->Terminated(), 0u);
  EXPECT_EQ(monitor->Groups(), 1u);  // "second" only: "first" left its group
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(m_sink->Contains(
      "Process object associated with the process Id: '5' already exists, previous path: "
      "'first', current path: 'second'."));
}

TEST_F(ProcessMonitorTest, TheTerminatedListKeepsTheNewestUpToItsSize) {
  m_settings->Set(Key("ProcessMonitor/CachedTerminatedProcessSize"), Value(int32_t{10}));
  auto monitor = Make();
  for (int64_t pid = 1; pid <= 25; ++pid) {
    monitor->AddProcessByObject(Process(pid));
    monitor->Exit(pid, monitor->now);
  }
  EXPECT_EQ(monitor->Terminated(), 10u);
  for (int64_t pid = 1; pid <= 25; ++pid) {
    EXPECT_EQ(monitor->GetProcessByProcessId(pid) != nullptr, pid > 15) << pid;
  }
  EXPECT_EQ(monitor->Groups(), 0u);
}

TEST_F(ProcessMonitorTest, AnExitOfAProcessThatIsNotRunningListsNothing) {
  auto monitor = Make();
  monitor->AddProcessByObject(Process(9));
  monitor->Exit(9, monitor->now);
  // A second exit of the same id, and an exit of an id never seen.
  monitor->Exit(9, monitor->now);
  monitor->Exit(10, monitor->now);
  EXPECT_EQ(monitor->Terminated(), 1u);
}

TEST_F(ProcessMonitorTest, APurgeDropsWhatExitedTheCachedTimeAgoOrMore) {
  auto monitor = Make();  // cached time 30 s
  struct Case {
    int64_t pid;
    int64_t exitedAgo;  // microseconds before the purge; -1: no exit time
    bool kept;
  };
  const Case cases[] = {
      {1, 29 * kSecond, true},
      {2, 30 * kSecond - 1, true},  // 29 whole seconds
      {3, 30 * kSecond, false},
      {4, 300 * kSecond, false},
      {5, -1, false},
      {6, 0, true},
  };
  for (const Case& c : cases) {
    monitor->AddProcessByObject(Process(c.pid));
    if (c.exitedAgo < 0) {
      monitor->RemoveProcessByProcessId(c.pid);
    } else {
      monitor->Exit(c.pid, monitor->now - c.exitedAgo);
    }
  }
  monitor->PurgeProcessCache();
  for (const Case& c : cases) {
    EXPECT_EQ(monitor->GetProcessByProcessId(c.pid) != nullptr, c.kept) << c.pid;
    EXPECT_EQ(m_sink->Count("Remove process: " + std::to_string(c.pid)), c.kept ? 0u : 1u);
  }
  EXPECT_TRUE(m_sink->Contains("Start purging process object cache"));
}

TEST_F(ProcessMonitorTest, TheGroupCacheListsEachProcessUnderItsKey) {
  auto monitor = Make();
  auto a = Process(1, "tool");
  auto b = Process(2, "tool");
  monitor->AddProcessByObject(a);
  monitor->AddProcessByObject(b);
  EXPECT_EQ(monitor->Groups(), 1u);
  EXPECT_TRUE(monitor->RemoveGroupCacheItem(a));
  EXPECT_FALSE(monitor->RemoveGroupCacheItem(a));
  EXPECT_TRUE(m_sink->Contains("The process with the process Id: '1' is not in the group with "
                               "the key: 'tool'"));
  EXPECT_TRUE(monitor->RemoveGroupCacheItem(b));
  EXPECT_EQ(monitor->Groups(), 0u);
  EXPECT_FALSE(monitor->RemoveGroupCacheItem(b));
  EXPECT_TRUE(m_sink->Contains("The group with the key: 'tool' does not exist"));
}

}  // namespace
}  // namespace telemetry
