// The packaged snapshot as the C record: averages and their rounding, the 50 entries, the zero
// fields, the texts.
#include "ResourceConsumerEvents/resourceConsumerEventMapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ResourceConsumerEvents/consumerTestSupport.h"

namespace {

using Pelmora::AppConsumers;
using Pelmora::ResourceConsumerEventMapper;
using Pelmora::ResourceConsumerInfo;
using Pelmora::testing::Consumer;
using Pelmora::testing::Sums;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 0.125 is exact in binary, so 12.5 is a true tie and must give 13, not the even 12; the negative
// case mirrors it. 0.004 becomes 0.4 and rounds to 0. Exact comparison works because dividing a
// whole number by 100 in float gives the float nearest to the decimal, as the literal does.
TEST(ResourceConsumerRounding, KeepsTwoDecimalsHalvesAwayFromZero) {
  const std::vector<std::pair<double, float>> cases = {
      {9.666666, 9.67f}, {0.125, 0.13f}, {5.0, 5.0f}, {0.004, 0.0f}, {-0.125, -0.13f}, {0, 0}};
  for (const auto& [average, rounded] : cases) {
    EXPECT_EQ(ResourceConsumerEventMapper::roundedPercent(average), rounded) << average;
  }
}

// With 30 snapshots, 290 / 30 gives 9.67, 150 / 30 gives 5, 3 / 30 gives 0.1 and 1000001 / 30 =
// 33333.37 gives 33333. Counts 1 and 0 both leave the sums undivided, so 0 must not reach a
// division.
TEST(ResourceConsumerRecord, AveragesTheSumsOverTheConfiguredSnapshots) {
  auto sums = Sums(290, 150, 1000001, 3);
  sums.gpuPercent0 = 3;
  // A nonzero network sum shows that the record's network field stays 0 whatever was measured.
  sums.networkIOBytesPerSec = 999;
  struct Case {
    int64_t snapshotCount;
    float cpu, memory, gpu;
    uint64_t disk;
  };
  for (const Case& c : std::vector<Case>{{30, 9.67f, 5.0f, 0.1f, 33333},
                                         {1, 290, 150, 3, 1000001},
                                         {0, 290, 150, 3, 1000001}}) {
    SCOPED_TRACE(c.snapshotCount);
    const ResourceConsumerInfo info(
        {Consumer(4, 1, "/Applications/Mail.app/Contents/MacOS/Mail", sums, c.snapshotCount,
                  "bob")},
        1700000000.9);
    std::optional<resource_consumer_event_t> record = ResourceConsumerEventMapper::quorvEvent(info);
    ASSERT_TRUE(record);
    // The .9 in the packaging time tells cutting from rounding, which would give 1700000001.
    EXPECT_EQ(record->timestamp, 1700000000u);
    ASSERT_EQ(record->app_resource_consumer_count, 1u);
    const app_resource_consumer_t& entry = record->app_resource_consumer[0];
    EXPECT_EQ(entry.process_count, 3u);
    EXPECT_EQ(entry.cpu_usage_percent, c.cpu);
    EXPECT_EQ(entry.memory_usage_percent, c.memory);
    EXPECT_EQ(entry.disk_io_bytes_sec, c.disk);
    EXPECT_EQ(entry.network_interface_bytes_sec, 0u);
    EXPECT_EQ(entry.gpu_usage0, c.gpu);
    EXPECT_EQ(entry.gpu_usage1, 0);
    EXPECT_STREQ(entry.user, "bob");
    // The bundle's name is expected here, not that of the executable at the end of the path.
    EXPECT_STREQ(entry.packageName, "Mail.app");

    // Everything else is zero: the entries after the count and the device block.
    resource_consumer_event_t zero;
    std::memset(&zero, 0, sizeof(zero));
    // 49 is the capacity of 50 less the one filled entry. Comparing bytes covers padding too, so
    // this depends on the mapper clearing the record with memset.
    EXPECT_EQ(std::memcmp(&record->app_resource_consumer[1], &zero.app_resource_consumer[1],
                          sizeof(app_resource_consumer_t) * 49),
              0);
    EXPECT_EQ(std::memcmp(&record->device_resource_consumer, &zero.device_resource_consumer,
                          sizeof(zero.device_resource_consumer)),
              0);
    EXPECT_EQ(record->device_resource_consumer.gpu_name0, nullptr);
    // The texts are heap memory owned by this record, so they are freed only after the string
    // checks above.
    ResourceConsumerEventMapper::freeTexts(*record);
    EXPECT_EQ(record->app_resource_consumer[0].user, nullptr);
  }
}

TEST(ResourceConsumerRecord, HoldsFiftyEntriesInOrderAndLeavesOutConsumersWithoutAttributes) {
  const auto make = [](size_t count) {
    AppConsumers consumers;
    for (size_t i = 0; i < count; ++i) {
      // The running number goes into the package name, so the names in the record show both the
      // order and which consumers were dropped.
      consumers.push_back(Consumer(static_cast<int64_t>(i), 1, "/bin/p" + std::to_string(i),
                                   Sums(1, 1, 1)));
    }
    return consumers;
  };
  const std::string capacity =
      "error: AppConsumer events exceed Quorv event capacity. Ignoring excess events.";
  for (const size_t count : {size_t{51}, size_t{53}}) {
    SCOPED_TRACE(count);
    AppConsumers consumers = make(count);
    // A consumer without attributes takes no place.
    consumers.insert(consumers.begin() + 3, Consumer(99, 1, "/bin/bare"));
    UnifiedLogCapture log;
    std::optional<resource_consumer_event_t> record =
        ResourceConsumerEventMapper::quorvEvent(ResourceConsumerInfo(consumers, 1));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->app_resource_consumer_count, 50u);
    for (uint32_t i = 0; i < 50; ++i) {
      // p0 to p49 without a gap proves that the bare consumer at index 3 used up no entry.
      EXPECT_EQ(std::string(record->app_resource_consumer[i].packageName), "p" + std::to_string(i));
    }
    std::vector<std::string> expected = {"info: Ignoring AppConsumer event with missing attributes."};
    // One error is due for each consumer with attributes beyond 50: one line for 51 and three for
    // 53. The info line comes first because the bare consumer is met before any excess one.
    expected.insert(expected.end(), count - 50, capacity);
    EXPECT_EQ(log.lines(), expected);
    ResourceConsumerEventMapper::freeTexts(*record);
  }
}

// Covers both ways to end without an entry. An empty list logs nothing, while two bare consumers
// log one line each; quorvEvent itself adds no line for giving none. No texts are allocated in
// either case, so there is nothing to free.
TEST(ResourceConsumerRecord, IsNoneWithoutAnEntry) {
  UnifiedLogCapture log;
  EXPECT_FALSE(ResourceConsumerEventMapper::quorvEvent(ResourceConsumerInfo({}, 5)));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(ResourceConsumerEventMapper::quorvEvent(
      ResourceConsumerInfo({Consumer(1, 0, "/a"), Consumer(2, 0, "/b")}, 5)));
  EXPECT_THAT(log.lines(), ElementsAre("info: Ignoring AppConsumer event with missing attributes.",
                                       "info: Ignoring AppConsumer event with missing attributes."));
}

}  // namespace
