// The CPU provider's sums, and the processors' ticks as the Linux twin reads them from
// /proc/stat.
#include "DevicePerfEvents/cpuPerfInfoProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CPUPerfInfoProvider;
using Pelmora::system::ProcessorTicks;

// Processor i contributes i times a base value per state, and 1 to 8 add up to 36, so user is 36 *
// 1000 = 36000. The different bases would expose two swapped states.
TEST(CPUPerfInfoProvider, SumsEveryStateOverAllProcessors) {
  std::vector<ProcessorTicks> processors;
  for (int64_t i = 1; i <= 8; ++i) {
    processors.push_back({i * 1000, i * 100, i * 10000, i});  // user, system, idle, nice
  }
  CPUPerfInfoProvider provider([&] { return processors; });
  const auto sample = provider.tryGetCPU();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->userTime, 36000);
  EXPECT_EQ(sample->systemTime, 3600);
  EXPECT_EQ(sample->idleTime, 360000);
  EXPECT_EQ(sample->niceTime, 36);
  EXPECT_EQ(sample->totalTime, 36000.0 + 3600 + 360000 + 36);
}

// Both calls fail, yet one line is expected, because only tryGetCPU logs.
TEST(CPUPerfInfoProvider, AHostWithoutCountersFailsTheSampleWithOneLine) {
  Pelmora::testing::UnifiedLogCapture log;
  CPUPerfInfoProvider provider([] { return std::nullopt; });
  EXPECT_FALSE(provider.tryGetCPU());
  EXPECT_FALSE(provider.sample());
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("error: Error: Could not fetch CPU perf info."));
}

// Covers how the kernel's finer states are folded into four, and which contents make the whole
// reading fail.
TEST(CPUPerfInfoProvider, LinuxStatesFoldIntoTheHostsFour) {
  telemetry::testing::TestRoot root;
  // user nice system idle iowait irq softirq steal guest guest_nice
  telemetry::testing::WriteFile(root.Under("/proc/stat"),
                                "cpu  110 22 330 4400 55 6 7 8 9 10\n"
                                "cpu0 100 20 300 4000 50 5 5 5 9 10\n"
                                "cpu1 10 2 30 400 5 1 2 3\n"
                                "intr 12345 1 2\n"
                                "cpu2 1 2 3\n"
                                "ctxt 99\n");
  const auto ticks = Pelmora::system::processorTicks();
  // The short cpu2 line spoils the complete reading, although cpu0 and cpu1 are well formed.
  ASSERT_FALSE(ticks) << "a processor line with fewer than four states is not the kernel's";

  telemetry::testing::WriteFile(root.Under("/proc/stat"),
                                "cpu  110 22 330 4400 55 6 7 8 9 10\n"
                                "cpu0 100 20 300 4000 50 5 5 5 9 10\n"
                                "cpu1 10 2 30 400 5 1 2 3\n"
                                "cpu2 1 2 3 4\n");
  const auto read = Pelmora::system::processorTicks();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u) << "the summary line is not a processor";
  struct Expected {
    int64_t user, system, idle, nice;
  };
  // For cpu0, system is 300 + 5 + 5 + 5 = 315 with irq, softirq and steal, and idle is 4000 + 50 =
  // 4050 with iowait. The guest columns, 9 and 10, are not added anywhere. cpu2 shows that four
  // states are enough.
  const Expected expected[] = {{100, 315, 4050, 20}, {10, 36, 405, 2}, {1, 3, 4, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*read)[i].user, expected[i].user) << i;
    EXPECT_EQ((*read)[i].system, expected[i].system) << i;
    EXPECT_EQ((*read)[i].idle, expected[i].idle) << i;
    EXPECT_EQ((*read)[i].nice, expected[i].nice) << i;
  }

  // A file without any processor line gives no value rather than an empty list.
  telemetry::testing::WriteFile(root.Under("/proc/stat"), "intr 1\n");
  EXPECT_FALSE(Pelmora::system::processorTicks());
}

}  // namespace
