// The memory figures from the host's counters, and those counters as the Linux twin reads them
// from /proc/meminfo and /proc/vmstat.
#include "DevicePerfEvents/memoryPerfInfoProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using namespace Pelmora;
using ::testing::ElementsAre;

// How often each query ran, which shows what is cached and what is read anew.
struct Counts {
  int counters = 0;
  int swap = 0;
  int memory = 0;
};

// Builds queries that all succeed; a test for a failure then replaces one of them. The lambdas
// copy the counters but refer to counts, so counts must outlive the queries and every
// HostStatistics made from them.
HostStatistics::Queries Fixed(Counts& counts, system::VMCounters vm, uint32_t pageSize,
                              uint64_t memory) {
  HostStatistics::Queries queries;
  queries.counters = [&counts, vm] {
    ++counts.counters;
    return std::optional<system::VMCounters>(vm);
  };
  queries.swapUsage = [&counts, pageSize]() -> quelt::expected<system::SwapUsage, int> {
    ++counts.swap;
    // The third number is the used swap, expected as 600 below. The page size travels in this
    // record too, and the byte counts depend on it.
    return system::SwapUsage{1000, 400, 600, pageSize, false};
  };
  queries.physicalMemory = [&counts, memory]() -> quelt::expected<uint64_t, int> {
    ++counts.memory;
    return memory;
  };
  return queries;
}

// In use are 200000 pages of 16384 bytes, 3276800000 in all, or 38.15 percent of 8 GiB. The 65536
// external pages make 1 GiB, which is 12.5 percent.
TEST(MemoryPerfInfoProvider, InUseAndItsShareOfPhysicalMemory) {
  Counts counts;
  system::VMCounters vm;
  vm.activeCount = 100000;
  vm.compressorPageCount = 50000;
  vm.wiredCount = 50000;
  vm.externalPageCount = 65536;
  vm.inactiveCount = 999999;  // not in use by this count
  auto statistics =
      std::make_shared<HostStatistics>(Fixed(counts, vm, 16384, 8ull * 1024 * 1024 * 1024));
  // The provider shares the statistics object with the test, so the direct call further down is
  // the second one on the same object and can show what was kept.
  MemoryPerfInfoProvider provider(statistics);
  const auto info = provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalPhysical, 8589934592u);
  EXPECT_EQ(info->inUse, 3276800000u);
  EXPECT_FLOAT_EQ(info->usagePercent, 38.15f);
  EXPECT_FLOAT_EQ(info->pageFileUsage, 12.5f);

  const auto map = statistics->tryGetVMStatistics();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 26u);
  EXPECT_EQ(map->at(VmStatistics::pageSize), 16384);
  EXPECT_EQ(map->at(VmStatistics::usedSwap), 600);
  EXPECT_EQ(counts.memory, 1) << "the memory size is read once";
  // Unlike the memory size, the swap usage is read on each call.
  EXPECT_EQ(counts.swap, 2);
}

// Each case breaks one query and leaves the other two working, so the first log line names the
// query that failed.
TEST(MemoryPerfInfoProvider, FailuresOfEachQuery) {
  struct Case {
    const char* name;
    std::function<void(HostStatistics::Queries&)> fail;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"counters", [](auto& q) { q.counters = [] { return std::nullopt; }; },
       {"error: Error: Could not fetch host_statistics info."}},
      {"swap usage",
       [](auto& q) {
         q.swapUsage = []() -> quelt::expected<system::SwapUsage, int> {
           return quelt::unexpected(12);
         };
       },
       {"error: Error: sysctl error 12. Could not fetch Swap usage info."}},
      {"memory size",
       [](auto& q) {
         q.physicalMemory = []() -> quelt::expected<uint64_t, int> {
           return quelt::unexpected(2);
         };
       },
       {"error: Error: sysctl error 2. Could not fetch RAM info."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pelmora::testing::UnifiedLogCapture log;
    Counts counts;
    HostStatistics::Queries queries = Fixed(counts, {}, 4096, 1 << 30);
    c.fail(queries);
    MemoryPerfInfoProvider provider(std::make_shared<HostStatistics>(queries));
    EXPECT_FALSE(provider.tryGetPerfInfo());
    std::vector<std::string> expected = c.lines;
    // The provider adds this line after the one from HostStatistics, whichever query failed.
    expected.push_back(
        "error: Error: Could not fetch Memory perf info. Parsing virtual memory attributes "
        "failed.");
    // Comparing the whole list also shows that nothing else was logged, such as a line from a
    // later query.
    EXPECT_EQ(log.lines(), expected);
  }

  // A memory size that failed once is asked again.
  Counts counts;
  HostStatistics::Queries queries = Fixed(counts, {}, 4096, 1 << 30);
  bool fail = true;
  // Refers to fail, so changing the flag later also affects the copy of this lambda held by
  // statistics.
  queries.physicalMemory = [&]() -> quelt::expected<uint64_t, int> {
    ++counts.memory;
    if (fail) {
      return quelt::unexpected(5);
    }
    return 1 << 30;
  };
  HostStatistics statistics(queries);
  Pelmora::testing::UnifiedLogCapture log;
  EXPECT_FALSE(statistics.tryGetVMStatistics());
  fail = false;
  EXPECT_TRUE(statistics.tryGetVMStatistics());
  EXPECT_TRUE(statistics.tryGetVMStatistics());
  // One failed read and one successful read; the third call uses the kept size.
  EXPECT_EQ(counts.memory, 2);
}

TEST(MemoryPerfInfoProvider, LinuxCountersFromProc) {
  telemetry::testing::TestRoot root;
  // The proc file counts in kB and the counters in pages. Writing each amount as pages times the
  // page size in kB lets the expectations below be plain page counts on a machine with any page
  // size.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t pageKB = page / 1024;
  auto kB = [&](int64_t pages) { return std::to_string(pages * pageKB) + " kB\n"; };
  telemetry::testing::WriteFile(root.Under("/proc/meminfo"),
                                "MemTotal:       " + kB(1000) + "MemFree:        " + kB(100) +
                                    "Active:         " + kB(300) + "Inactive:       " + kB(200) +
                                    "Active(anon):   " + kB(120) + "Inactive(anon): " + kB(30) +
                                    "Active(file):   " + kB(180) + "Inactive(file): " + kB(170) +
                                    "Unevictable:    " + kB(5) + "SUnreclaim:     " + kB(6) +
                                    "KernelStack:    " + kB(7) + "PageTables:     " + kB(8) +
                                    "SwapTotal:      2048 kB\nSwapFree:       512 kB\n"
                                    "Zswap:          " + kB(9) + "Zswapped:       " + kB(27));
  telemetry::testing::WriteFile(root.Under("/proc/vmstat"),
                                "nr_free_pages 100\npgfault 777\npswpin 3\npswpout 4\n");
  const auto counters = system::vmCounters();
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->freeCount, 100);
  EXPECT_EQ(counters->activeCount, 300);
  EXPECT_EQ(counters->inactiveCount, 200);
  // Wired pages are put together from Unevictable, SUnreclaim, KernelStack and PageTables, in that
  // order: 26 pages.
  EXPECT_EQ(counters->wiredCount, 5 + 6 + 7 + 8);
  // External pages are the file-backed ones, Active(file) 180 and Inactive(file) 170. The internal
  // ones below are the anonymous 120 and 30.
  EXPECT_EQ(counters->externalPageCount, 350);
  EXPECT_EQ(counters->internalPageCount, 150);
  // Zswap is the room the compressed pages take up, and Zswapped, checked next, is their size
  // before compression.
  EXPECT_EQ(counters->compressorPageCount, 9);
  EXPECT_EQ(counters->totalUnCompressedPagesInCompressor, 27);
  EXPECT_EQ(counters->faults, 777);
  EXPECT_EQ(counters->swapOuts, 4);
  const auto swap = system::swapUsage();
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->total, 2048u * 1024);
  // The file gives no used amount; it is the total less the free part, 2048 - 512 = 1536 kB.
  EXPECT_EQ(swap->used, 1536u * 1024);
  EXPECT_EQ(swap->pageSize, static_cast<uint32_t>(page));
  EXPECT_EQ(system::physicalMemory().value_or(0), static_cast<uint64_t>(1000 * page));

  // Through the provider: (300 active + 9 compressor + 26 wired) pages of 1000.
  MemoryPerfInfoProvider provider(std::make_shared<HostStatistics>());
  const auto info = provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->inUse, static_cast<uint64_t>(335 * page));
  // 335 of 1000 pages. The page size cancels out, so the shares hold on any machine, and the 350
  // file-backed pages give 35 percent in the same way.
  EXPECT_FLOAT_EQ(info->usagePercent, 33.5f);
  EXPECT_FLOAT_EQ(info->pageFileUsage, 35.0f);

  // The file can still be read but lacks the needed fields, and that counts as a failure, not as
  // zeros.
  telemetry::testing::WriteFile(root.Under("/proc/meminfo"), "MemTotal: 4 kB\n");
  EXPECT_FALSE(system::vmCounters());
  EXPECT_FALSE(system::swapUsage());
  ::unlink(root.Under("/proc/meminfo").c_str());
  // With the file gone, the error carries the errno value, the number that HostStatistics prints
  // in its "sysctl error" line.
  EXPECT_EQ(system::physicalMemory().error(), ENOENT);
}

}  // namespace
