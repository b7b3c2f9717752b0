// Processes as consumers: one interval from two readings, the sums and their counts, identity,
// package names, the merge of snapshots and the snapshot of all processes.
#include "ResourceConsumerEvents/appConsumerInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "ResourceConsumerEvents/consumerTestSupport.h"

namespace {

using Pelmora::AggregatedAttributes;
using Pelmora::AppConsumerInfo;
using Pelmora::AppConsumerInfoProvider;
using Pelmora::AppConsumers;
using Pelmora::ResourceConsumerInfo;
using Pelmora::testing::Consumer;
using Pelmora::testing::ProcessAt;
using Pelmora::testing::ReadingAt;
using Pelmora::testing::Sums;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Logged alone when a whole snapshot is refused, and followed by kInfoLine7 when one consumer
// refuses a reading.
constexpr const char* kNotNewer =
    "error: Could not add new snapshot for averaging. Snapshot must be newer than old.";
// Followed by two info lines in the table below, one for each of the two consumers compared.
constexpr const char* kWentDown =
    "error: Could not add new snapshot for averaging. Successive snapshots must have attribute "
    "values greater than previous.";
// This is the line of what ProcessAt(7, ...) makes: user alice, parent 1 and path /bin/worker,
// whose last component is the package. A change to those defaults must be made here as well.
constexpr const char* kInfoLine7 =
    "info: App Consumer Info: { package: worker, user: alice, pid: 7, ppid: 1 }";

// Each case gives one earlier and one newer reading of process 7 and states either the measured
// interval or the exact log lines of the refusal.
TEST(AppConsumerInterval, TwoReadingsGiveOneIntervalOrNothingWithTheReason) {
  const double physical = AppConsumerInfo::physicalMemory();
  ASSERT_GT(physical, 0);
  // The newer footprint is derived from the machine's own memory, so 50 percent holds on any
  // machine. The cast drops a fraction of a byte, hence the tolerance in the check.
  const auto half = static_cast<uint64_t>(physical / 2);
  struct Case {
    const char* what;
    AppConsumerInfo::Reading earlier, newer;
    bool measured;
    double cpu;
    uint64_t disk;
    std::vector<std::string> lines;
  };
  // CPU time is in nanoseconds of the whole machine: 5000000000 over 10 s is 50 percent. The
  // seconds are rounded to two decimals first, so 1.004 s gives exactly 100 percent rather than
  // 99.6. For the disk, the sum goes from 300 to 1000300 bytes, and 1000000 / 3.33 gives 300300.
  // In the last case the sum of both counters grows from 10 to 100, yet it is refused, because
  // read and written bytes are each compared on their own.
  const std::vector<Case> cases = {
      {"half of the machine's CPU over 10 s", ReadingAt(100, 0), ReadingAt(110, 5000000000), true,
       50, 0, {}},
      {"1.004 s counts as 1.00 s", ReadingAt(100, 0), ReadingAt(101.004, 1000000000), true, 100,
       0, {}},
      {"a million bytes over 3.333 s (3.33 s)", ReadingAt(100, 0, 0, 100, 200),
       ReadingAt(103.333, 0, 0, 400100, 600200), true, 0, 300300, {}},
      {"0.999 s is too short", ReadingAt(100), ReadingAt(100.999, 10), false, 0, 0,
       {kNotNewer, kInfoLine7}},
      {"an older reading", ReadingAt(100), ReadingAt(90, 10), false, 0, 0,
       {kNotNewer, kInfoLine7}},
      {"CPU time went down", ReadingAt(100, 10), ReadingAt(110, 5), false, 0, 0,
       {kWentDown, kInfoLine7, kInfoLine7}},
      {"bytes read went down", ReadingAt(100, 0, 0, 10), ReadingAt(110, 0, 0, 5, 100), false, 0,
       0, {kWentDown, kInfoLine7, kInfoLine7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, because aggregate changes the consumer it is called on.
    auto earlier = ProcessAt(7, c.earlier);
    AppConsumerInfo::Reading newerReading = c.newer;
    newerReading.memoryUsedBytes = half;
    const auto newer = ProcessAt(7, newerReading);
    // The capture starts right before the call, so the lines compared are those of aggregate.
    UnifiedLogCapture log;
    earlier->aggregate(*newer);
    EXPECT_EQ(log.lines(), c.lines);
    // A refusal leaves the old reading in place, so a later valid reading is still measured from
    // it.
    if (!c.measured) {
      EXPECT_FALSE(earlier->aggregatedAttributes());
      EXPECT_EQ(earlier->timestamp(), c.earlier.timestamp);
      EXPECT_EQ(earlier->reading().cpuTime, c.earlier.cpuTime);
      continue;
    }
    // value() throws when there are no sums, which fails the test instead of reading an empty
    // optional.
    const AggregatedAttributes& sums = earlier->aggregatedAttributes().value();
    EXPECT_DOUBLE_EQ(sums.cpuPercent, c.cpu);
    // The newer footprint against the physical memory, whatever the earlier one was.
    EXPECT_NEAR(sums.memoryPercent, 50, 1e-6);
    EXPECT_EQ(sums.diskIOBytesPerSec, c.disk);
    // Network transfer has no measurement, so its sum stays 0 even after a valid interval.
    EXPECT_EQ(sums.networkIOBytesPerSec, 0u);
    EXPECT_EQ(sums.appsCount, 1u);
    // The newer reading is taken over.
    EXPECT_EQ(earlier->timestamp(), c.newer.timestamp);
    EXPECT_EQ(earlier->reading().cpuTime, c.newer.cpuTime);
    EXPECT_EQ(earlier->reading().memoryUsedBytes, half);
  }
}

TEST(AppConsumerInterval, MemoryPercentIsOfThePhysicalMemoryAndZeroWhenThatIsUnknown) {
  // 8 GiB of 16 GiB is 50 percent; the second check passes 0 as the physical memory, where a plain
  // division would give infinity.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_DOUBLE_EQ(AppConsumerInfo::memoryPercentOf(8 * kGiB, 16.0 * kGiB), 50);
  EXPECT_DOUBLE_EQ(AppConsumerInfo::memoryPercentOf(8 * kGiB, 0), 0);
}

TEST(AppConsumerSums, CountTheProcessesTheyHold) {
  // Gives a consumer with one interval: 1000000000 ns over 10 s is 10 percent CPU, with an
  // appsCount of 1.
  auto measured = [](int64_t pid) {
    auto consumer = ProcessAt(pid, ReadingAt(100, 0));
    consumer->aggregate(*ProcessAt(pid, ReadingAt(110, 1000000000)));
    return consumer;
  };
  const auto child1 = measured(11);
  const auto child2 = measured(12);
  EXPECT_EQ(child1->aggregatedAttributes()->appsCount, 1u);

  const auto parent = measured(10);
  // The parent has sums of its own, so it counts too: 1 + 1 + 1 processes and 10 + 10 + 10
  // percent.
  parent->rollUp({child1, child2});
  EXPECT_EQ(parent->aggregatedAttributes()->appsCount, 3u);
  EXPECT_DOUBLE_EQ(parent->aggregatedAttributes()->cpuPercent, 30);

  const auto bare = ProcessAt(20, ReadingAt(100));
  // Without sums of its own the parent takes only those of its children, so the count is 2 and not
  // 3. Here rollUp differs from aggregate(attributes), which counts the consumer itself.
  bare->rollUp({child1, child2});
  EXPECT_EQ(bare->aggregatedAttributes()->appsCount, 2u);

  const auto alone = ProcessAt(21, ReadingAt(100));
  alone->rollUp({});
  EXPECT_FALSE(alone->aggregatedAttributes());
  // Children without sums add nothing, yet the parent now has (empty) sums.
  alone->rollUp({ProcessAt(22, ReadingAt(100))});
  ASSERT_TRUE(alone->aggregatedAttributes());
  EXPECT_EQ(alone->aggregatedAttributes()->appsCount, 0u);

  // Adding sums to a consumer without any counts the consumer itself.
  const auto merged = ProcessAt(23, ReadingAt(100));
  // The added sums hold 4 processes and the consumer adds itself, which gives 5. The disk rate
  // stays 3, as the consumer brings no usage of its own.
  merged->aggregate(Sums(1, 2, 3, 4));
  EXPECT_EQ(merged->aggregatedAttributes()->appsCount, 5u);
  EXPECT_EQ(merged->aggregatedAttributes()->diskIOBytesPerSec, 3u);
}

TEST(AppConsumerIdentity, IsPidParentAndPathIgnoringCase) {
  const auto a = Consumer(5, 1, "/Applications/Foo.app/Contents/MacOS/Foo");
  struct Case {
    std::shared_ptr<AppConsumerInfo> other;
    bool same;
  };
  // The first case differs in the letter case of the path, the sums, the snapshot count and the
  // user, and is still the same consumer. The others each change one part of the identity: pid,
  // ppid, then path.
  const std::vector<Case> cases = {
      {Consumer(5, 1, "/applications/foo.app/Contents/MacOS/Foo", Sums(1, 1, 1), 30, "bob"), true},
      {Consumer(6, 1, "/Applications/Foo.app/Contents/MacOS/Foo"), false},
      {Consumer(5, 2, "/Applications/Foo.app/Contents/MacOS/Foo"), false},
      {Consumer(5, 1, "/Applications/Foo.app/Contents/MacOS/Bar"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other->path());
    EXPECT_EQ(AppConsumerInfo::IdentityEqual{}(a, c.other), c.same);
    // Equal consumers must have equal hashes, or a hashed container would miss them. Unequal ones
    // may collide, so nothing is asked of their hashes.
    if (c.same) {
      EXPECT_EQ(AppConsumerInfo::IdentityHash{}(a), AppConsumerInfo::IdentityHash{}(c.other));
    }
  }
}

TEST(AppConsumerPackage, IsTheOutermostBundleElseTheExecutable) {
  // With nested bundles the outer one wins. The suffix is matched with its letter case, so
  // "Foo.APP" is no bundle and the last component "Foo" is used. A trailing slash does not count
  // as an empty component: "/opt/app/bin/" gives "bin".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Foo.app/Contents/Library/Bar.app/Contents/MacOS/Bar", "Foo.app"},
      {"/usr/libexec/syslogd", "syslogd"},
      {"kernel_task", "kernel_task"},
      {"/Applications/Foo.APP/Contents/MacOS/Foo", "Foo"},
      {"/Users/a/My Tools.app/Contents/MacOS/tool", "My Tools.app"},
      {"/opt/app/bin/", "bin"},
      {"", ""},
  };
  for (const auto& [path, package] : cases) {
    EXPECT_EQ(AppConsumerInfo::packageNameOf(path), package) << path;
    // The constructor must store the same name that the static function gives.
    EXPECT_EQ(Consumer(1, 0, path)->packageName(), package) << path;
  }
}

TEST(ResourceConsumerSnapshot, MergesANewerSnapshotProcessByProcess) {
  const auto stays = ProcessAt(1, ReadingAt(100, 0));
  const auto ends = ProcessAt(2, ReadingAt(100, 0));
  // The snapshot shares these objects with the test, so what the merge does to them can be read
  // through stays and ends.
  ResourceConsumerInfo held({stays, ends}, 100);
  const auto starts = ProcessAt(3, ReadingAt(110, 77));
  // Process 1 is in both snapshots and gains 1000000000 ns over 10 s, so 10 percent; process 2 is
  // missing from the newer one and process 3 is new in it.
  held.aggregate(ResourceConsumerInfo({ProcessAt(1, ReadingAt(110, 1000000000)), starts}, 110));

  EXPECT_EQ(held.timestamp(), 110);
  ASSERT_EQ(held.appConsumers().size(), 3u);
  // The same object is updated in place, and the held consumers keep their order with new ones
  // appended.
  EXPECT_EQ(held.appConsumers()[0], stays);
  EXPECT_DOUBLE_EQ(stays->aggregatedAttributes()->cpuPercent, 10);
  EXPECT_EQ(held.appConsumers()[1], ends);
  EXPECT_FALSE(ends->aggregatedAttributes());
  // The snapshot moves on to 110 while the ended process keeps the time of its own last reading.
  EXPECT_EQ(ends->timestamp(), 100);
  // A new process joins as a copy, without sums.
  EXPECT_NE(held.appConsumers()[2], starts);
  EXPECT_EQ(held.appConsumers()[2]->pid(), 3);
  EXPECT_EQ(held.appConsumers()[2]->reading().cpuTime, 77u);
  EXPECT_FALSE(held.appConsumers()[2]->aggregatedAttributes());
}

TEST(ResourceConsumerSnapshot, ASnapshotOlderByASecondIsRefusedAndOneOlderByLessIsMerged) {
  const auto process = ProcessAt(7, ReadingAt(100, 0));
  ResourceConsumerInfo held({process}, 100);
  {
    UnifiedLogCapture log;
    // Exactly one second older is already too old. The snapshot is refused as a whole before any
    // process is compared, so no consumer line follows the error.
    held.aggregate(ResourceConsumerInfo({ProcessAt(7, ReadingAt(99, 5))}, 99));
    EXPECT_THAT(log.lines(), ElementsAre(kNotNewer));
    EXPECT_EQ(held.timestamp(), 100);
  }
  UnifiedLogCapture log;
  // Half a second older is let through, and the snapshot takes over the earlier time 99.5. The
  // process itself still needs a reading a full second later, so its own values stay.
  held.aggregate(ResourceConsumerInfo({ProcessAt(7, ReadingAt(99.5, 5))}, 99.5));
  // Merged, but each process refuses the earlier reading.
  EXPECT_THAT(log.lines(), ElementsAre(kNotNewer, kInfoLine7));
  EXPECT_EQ(held.timestamp(), 99.5);
  EXPECT_FALSE(process->aggregatedAttributes());
  EXPECT_EQ(process->reading().cpuTime, 0u);
}

// Stands for a process that can be read; its package name comes from the path it is given.
class FakeInfo final : public Pelmora::IProcessInfo {
 public:
  FakeInfo(int32_t pid, std::string path) : m_pid(pid), m_path(std::move(path)) {}
  const std::string& name() const override { return m_path; }
  const std::string& path() const override { return m_path; }
  int32_t pid() const override { return m_pid; }
  int32_t ppid() const override { return 1; }
  uint32_t uid() const override { return 501; }
  const std::string& userName() const override { return m_user; }

 private:
  int32_t m_pid;
  std::string m_path;
  std::string m_user = "alice";
};

// Each counter is offset by a different amount from the base, so a snapshot that mixes up two
// fields fails the checks.
class FakeUsage final : public Pelmora::IProcessResourceUsage {
 public:
  explicit FakeUsage(uint64_t base) : m_base(base) {}
  uint64_t cpuTime() const override { return m_base; }
  uint64_t memoryUsedBytes() const override { return m_base + 1; }
  uint64_t diskReadBytes() const override { return m_base + 2; }
  uint64_t diskWriteBytes() const override { return m_base + 3; }
  float gpuPercent() const override { return 0; }

 private:
  uint64_t m_base;
};

TEST(AppConsumerSnapshot, ReadsEveryProcessAndLeavesOutTheOnesThatCannotBeRead) {
  double now = 1000;
  // The network reader is left empty. Calling an empty std::function throws, so the test also
  // proves that snapshot does not consult it.
  AppConsumerInfoProvider provider;
  std::vector<int32_t> pids = {10, 11, 12, 13};
  // Captures by reference, so the later changes to pids reach the provider.
  provider.processList = [&] { return pids; };
  // Process 11 fails here and process 12 at the usage reader, so both ways to fail are covered;
  // they log the same message.
  provider.processInfoType = [](int32_t pid) -> std::unique_ptr<Pelmora::IProcessInfo> {
    if (pid == 11) {
      return nullptr;
    }
    return std::make_unique<FakeInfo>(pid, "/Applications/P" + std::to_string(pid) + ".app/x");
  };
  provider.resourceUsageType = [](int32_t pid) -> std::unique_ptr<Pelmora::IProcessResourceUsage> {
    if (pid == 12) {
      return nullptr;
    }
    return std::make_unique<FakeUsage>(static_cast<uint64_t>(pid) * 100);
  };
  // Steps of 0.25 are exact in binary, so the times can be compared with plain equality.
  provider.clock = [&] { return now += 0.25; };

  // Root is also needed to switch the effective user below and back again.
  ASSERT_EQ(geteuid(), 0u) << "the messages of failed processes are a root caller's";
  {
    UnifiedLogCapture log;
    const std::optional<AppConsumers> consumers = provider.snapshot(30);
    EXPECT_THAT(log.lines(), ElementsAre("error: Could not initialize AppConsumerInfo for pid: 11",
                                         "error: Could not initialize AppConsumerInfo for pid: 12"));
    ASSERT_TRUE(consumers);
    ASSERT_EQ(consumers->size(), 2u);
    const AppConsumerInfo& first = *consumers->at(0);
    EXPECT_EQ(first.pid(), 10);
    EXPECT_EQ(first.ppid(), 1);
    EXPECT_EQ(first.packageName(), "P10.app");
    EXPECT_EQ(first.user(), "alice");
    EXPECT_EQ(first.snapshotCount(), 30);
    EXPECT_EQ(first.reading().cpuTime, 1000u);
    EXPECT_EQ(first.reading().memoryUsedBytes, 1001u);
    EXPECT_EQ(first.reading().diskReadBytes, 1002u);
    EXPECT_EQ(first.reading().diskWriteBytes, 1003u);
    EXPECT_FALSE(first.aggregatedAttributes());
    // The time is read for each process.
    EXPECT_EQ(first.timestamp(), 1000.25);
    // This is process 13, read after the two failures. Its time is only one step after the first,
    // so the clock is not read for processes that are left out.
    EXPECT_EQ(consumers->at(1)->timestamp(), 1000.5);
  }
  {
    // A caller that is not root is told nothing of the processes it may not read.
    ASSERT_EQ(seteuid(65534), 0);
    UnifiedLogCapture log;
    const std::optional<AppConsumers> consumers = provider.snapshot(30);
    // Root is taken back before the checks, because value() would throw on an empty result and
    // leave the later tests running as another user.
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(consumers.value().size(), 2u);
  }
  // When every process fails, the result is none rather than an empty list, the same as for an
  // empty process list.
  pids = {11, 12};
  EXPECT_FALSE(provider.snapshot(30));
  pids = {};
  EXPECT_FALSE(provider.snapshot(30));
}

}  // namespace
