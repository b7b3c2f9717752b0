#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "config/testStorage.h"
#include "disablementMonitor/disablementMonitor.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::testing::TestStorage;

TEST(DisablementMonitorThreadsTest, ChangesRacingStartAndStopEndOnTheLatestValue) {
  auto storage = std::make_shared<TestStorage>("vasq.ini");
  auto monitor = DisablementMonitor::CreateInstance(nullptr, nullptr, storage);
  std::mutex seenMutex;
  std::vector<bool> seen;
  std::atomic<int> running{0};
  auto connection = monitor->Subscribe([&](bool disabled) {
    EXPECT_EQ(running.fetch_add(1), 0) << "two notifications at once";
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(disabled);
    running.fetch_sub(1);
  });

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      storage->Set(Key("Disabled"), Value(i % 2 == 0));
      storage->Emit();
    }
  });
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(monitor->Start(), TlmStatus::Success);
    std::this_thread::yield();
    ASSERT_EQ(monitor->Stop(), TlmStatus::Success);
  }
  stop = true;
  writer.join();

  // Settled: the last value notified is the value the monitor holds.
  ASSERT_EQ(monitor->Start(), TlmStatus::Success);
  storage->Set(Key("Disabled"), Value(true));
  storage->Emit();
  storage->Set(Key("Disabled"), Value(false));
  storage->Emit();
  EXPECT_FALSE(monitor->GetDisablement());
  ASSERT_EQ(monitor->Stop(), TlmStatus::Success);
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back());
}

TEST(DisablementMonitorThreadsTest, StopWaitsForARunningNotification) {
  auto storage = std::make_shared<TestStorage>("vasq.ini");
  auto monitor = DisablementMonitor::CreateInstance(nullptr, nullptr, storage);
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  auto connection = monitor->Subscribe([&](bool) {
    inside = true;
    while (!release.load()) {
      std::this_thread::yield();
    }
    inside = false;
  });
  ASSERT_EQ(monitor->Start(), TlmStatus::Success);
  std::thread notifier([&] {
    storage->Set(Key("Disabled"), Value(true));
    storage->Emit();
  });
  while (!inside.load()) {
    std::this_thread::yield();
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(monitor->Stop(), TlmStatus::Success);
    stopped = true;
  });
  // The callback holds no lock of the monitor: GetDisablement answers meanwhile.
  EXPECT_TRUE(monitor->GetDisablement());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load()) << "Stop returned while the notification was running";
  release = true;
  stopper.join();
  notifier.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(inside.load());
}

}  // namespace
}  // namespace telemetry
