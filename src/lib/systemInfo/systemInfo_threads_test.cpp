/*
 * Checks the refresh timer across threads by counting the log lines that a memory refresh leaves
 * in the capture sink. Init contributes one such line and Start the next, so the expected counts
 * build on that base. Tests poll for a count to be reached, and sleep for a fixed time only to
 * show that no further refresh happens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "systemInfo/systemInfo.h"
#include "systemInfo/systemInfoTestSupport.h"

namespace telemetry {
namespace {

using std::chrono::milliseconds;
using testing::SystemFacts;

constexpr const char* kRefreshed = "Physical memory size refreshed: ";

size_t Refreshes(testing::CaptureSink& sink) {
  const auto texts = sink.Texts();
  // Matches the prefix at position 0 only, since the rest of the line varies with the refresh.
  return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind(kRefreshed, 0) == 0;
  }));
}

// Waits, with a generous ceiling, until `count` refreshes have been logged.
bool WaitForRefreshes(testing::CaptureSink& sink, size_t count) {
  // The steady clock keeps the ceiling right when the system time is changed during a run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Refreshes(sink) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(SystemInfoThreads, FirstRefreshRunsAtStartAndAgainAfterARestart) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(), facts.Group());
  ASSERT_EQ(info.Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  const size_t atInit = Refreshes(facts.Sink());
  EXPECT_EQ(atInit, 1u);  // Init reads the memory once itself

  ASSERT_EQ(info.Start(), TlmStatus::Success);
  ASSERT_TRUE(WaitForRefreshes(facts.Sink(), atInit + 1));
  ASSERT_EQ(info.Stop(), TlmStatus::Success);
  // Stop waits for a running refresh, so no late line from the first run can be mistaken for the
  // refresh of the second Start.
  const size_t afterStop = Refreshes(facts.Sink());

  ASSERT_EQ(info.Start(), TlmStatus::Success);
  ASSERT_TRUE(WaitForRefreshes(facts.Sink(), afterStop + 1));
  EXPECT_GT(info.GetPhysicalMemorySize(), 0u);
}

TEST(SystemInfoThreads, IntervalZeroRefreshesOnce) {
  SystemFacts facts;
  SystemInfo info(facts.Settings(0), facts.Group());
  ASSERT_EQ(info.Init(facts.Settings(0), facts.Group()), TlmStatus::Success);
  ASSERT_EQ(info.Start(), TlmStatus::Success);
  // Two lines: one from Init, one from the refresh at Start.
  ASSERT_TRUE(WaitForRefreshes(facts.Sink(), 2));
  // A repeating timer would fire again at once with a zero period.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Refreshes(facts.Sink()), 2u);
}

TEST(SystemInfoThreads, ShortIntervalRepeatsAndDestructionWaitsForTheTimer) {
  SystemFacts facts;
  {
    SystemInfo info(facts.Settings(1), facts.Group());
    ASSERT_EQ(info.Init(facts.Settings(1), facts.Group()), TlmStatus::Success);
    ASSERT_EQ(info.Start(), TlmStatus::Success);
    // The third line can only come from a repeat: Init and Start account for two, and the next
    // follows after the interval of one second.
    ASSERT_TRUE(WaitForRefreshes(facts.Sink(), 3));
    // Getters and the timer share the fields.
    std::thread reader([&info] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_GT(info.GetPhysicalMemorySize(), 0u);
      }
    });
    // The thread holds a reference to info, so it must end before the block destroys info.
    reader.join();
  }  // destroyed while started
  const size_t atEnd = Refreshes(facts.Sink());
  // Longer than the one-second interval, so a timer that had survived the destructor would add at
  // least one line.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(Refreshes(facts.Sink()), atEnd);
}

}  // namespace
}  // namespace telemetry
