// The rankings and the combined selection of the top consumers.
#include "ResourceConsumerEvents/topAppConsumersFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ResourceConsumerEvents/consumerTestSupport.h"

namespace {

using Pelmora::AppConsumers;
using Pelmora::AppConsumersSelectionCriteria;
using Pelmora::TopAppConsumersFilter;
using Pelmora::testing::Consumer;
using Pelmora::testing::Sums;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<int64_t> Pids(const AppConsumers& consumers) {
  std::vector<int64_t> pids;
  for (const auto& consumer : consumers) {
    pids.push_back(consumer->pid());
  }
  return pids;
}

// Consumer i has sums (cpu[i], memory[i], disk[i]) over `snapshots` intervals.
AppConsumers Table(const std::vector<double>& cpu, const std::vector<double>& memory,
                   const std::vector<uint64_t>& disk, int64_t snapshots = 1) {
  AppConsumers consumers;
  for (size_t i = 0; i < cpu.size(); ++i) {
    consumers.push_back(Consumer(static_cast<int64_t>(i), 1, "/bin/p" + std::to_string(i),
                                 Sums(cpu[i], memory[i], disk[i]), snapshots));
  }
  return consumers;
}

TEST(TopConsumersRanking, KeepsValuesAboveZeroLargestFirstAndEqualOnesInTheirOrder) {
  // Averages over 2 snapshots: cpu 2, 0, 5, 2, 1; memory 0, 0.5, 0, 1.5, 0; disk 0, 1 (0.5
  // rounds up), 3, 0, 2.
  const AppConsumers consumers =
      Table({4, 0, 10, 4, 2}, {0, 1, 0, 3, 0}, {0, 1, 6, 0, 4}, /*snapshots*/ 2);
  const AppConsumers withHalves = {
      Consumer(90, 1, "/bin/x", Sums(0, 0, 4), 10),  // 0.4 B/s
      Consumer(91, 1, "/bin/y", Sums(0, 0, 5), 10),  // 0.5 B/s
  };
  TopAppConsumersFilter filter(30);
  EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::cpu, consumers)),
              ElementsAre(2, 0, 3, 4));
  EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::memory, consumers)),
              ElementsAre(3, 1));
  EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::disk, consumers)),
              ElementsAre(2, 4, 1));
  EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::disk, withHalves)),
              ElementsAre(91));
  EXPECT_THAT(filter.select(AppConsumersSelectionCriteria::network, consumers), IsEmpty());
  // A snapshot count of 0 or 1 divides by 1.
  EXPECT_DOUBLE_EQ(TopAppConsumersFilter::averageCpu(*Consumer(1, 0, "/a", Sums(7, 0, 0), 0)), 7);
  EXPECT_DOUBLE_EQ(TopAppConsumersFilter::averageCpu(*Consumer(1, 0, "/a", Sums(7, 0, 0), 1)), 7);
}

TEST(TopConsumersRanking, IsNeverCutAndGivesTheConsumersThemselves) {
  std::vector<double> cpu;
  for (int i = 0; i < 40; ++i) {
    cpu.push_back(i + 1);
  }
  const AppConsumers consumers = Table(cpu, std::vector<double>(40, 0), std::vector<uint64_t>(40, 0));
  const AppConsumers ranking =
      TopAppConsumersFilter(30).select(AppConsumersSelectionCriteria::cpu, consumers);
  ASSERT_EQ(ranking.size(), 40u);
  EXPECT_EQ(ranking.front(), consumers.back());
  EXPECT_EQ(ranking.back(), consumers.front());
}

TEST(TopConsumersCombined, TakesTheTopOfEachRankingOnceInCpuMemoryDiskOrder) {
  // 12 consumers: CPU falls with the index, memory rises, disk is highest in the middle.
  std::vector<double> cpu, memory;
  std::vector<uint64_t> disk;
  for (int i = 0; i < 12; ++i) {
    cpu.push_back(100 - i);
    memory.push_back(1 + i);
    disk.push_back(static_cast<uint64_t>(1000 - (i - 6) * (i - 6)));
  }
  const AppConsumers consumers = Table(cpu, memory, disk);
  TopAppConsumersFilter filter(30);
  const AppConsumers combined = filter.select(AppConsumersSelectionCriteria::combined, consumers);
  // CPU picks 0..9; memory's top ten are 11..2, of which 11 and 10 are new; disk adds none.
  EXPECT_THAT(Pids(combined), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10));
  // The set of taken consumers does not carry over to the next call.
  EXPECT_EQ(Pids(filter.select(AppConsumersSelectionCriteria::combined, consumers)),
            Pids(combined));

  struct Case {
    int64_t topCount;
    std::vector<int64_t> expected;
  };
  // One consumer leads every ranking: listed once, first.
  const AppConsumers leader =
      Table({9, 1, 2, 3}, {9, 3, 2, 1}, {9, 2, 3, 1});
  for (const Case& c : std::vector<Case>{{30, {0, 3, 2, 1}},
                                         {5, {0}},
                                         {2, {}},
                                         {9, {0, 3, 2, 1}}}) {
    SCOPED_TRACE(c.topCount);
    filter.setTopCount(c.topCount);
    EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::combined, leader)),
                ElementsAreArray(c.expected));
  }
  // Top count 5: the first of each ranking, at most three.
  filter.setTopCount(5);
  EXPECT_THAT(Pids(filter.select(AppConsumersSelectionCriteria::combined, consumers)),
              ElementsAre(0, 11, 6));
}

TEST(TopConsumersCombined, AConsumerWithoutAttributesIsLoggedByEachRankingAndLeftOut) {
  AppConsumers consumers = Table({1}, {1}, {1});
  consumers.push_back(Consumer(8, 1, "/Applications/Bare.app/Contents/MacOS/Bare"));
  UnifiedLogCapture log;
  EXPECT_THAT(Pids(TopAppConsumersFilter(30).select(AppConsumersSelectionCriteria::combined,
                                                    consumers)),
              ElementsAre(0));
  const std::string line =
      "error: Ignoring app consumer with missing averaged attributes. { package: Bare.app, pid: "
      "8, ppid: 1, user: alice }";
  EXPECT_THAT(log.lines(), ElementsAre(line, line, line));
}

TEST(TopConsumersCriteria, ConvertFromTheirNumbers) {
  EXPECT_EQ(Pelmora::toSelectionCriteria(0), AppConsumersSelectionCriteria::cpu);
  EXPECT_EQ(Pelmora::toSelectionCriteria(4), AppConsumersSelectionCriteria::combined);
  EXPECT_FALSE(Pelmora::toSelectionCriteria(5));
  EXPECT_FALSE(Pelmora::toSelectionCriteria(-1));
}

}  // namespace
