// The held snapshot between reports: what a report of k snapshots measures, the missing-snapshot
// case, and the packaging of a report.
#include "ResourceConsumerEvents/resourceConsumerInfoProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ResourceConsumerEvents/consumerTestSupport.h"

namespace {

using Pelmora::AppConsumerConsolidator;
using Pelmora::AppConsumerInfoProvider;
using Pelmora::AppConsumers;
using Pelmora::ResourceConsumerInfo;
using Pelmora::ResourceConsumerInfoProvider;
using Pelmora::TopAppConsumersFilter;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kMissing =
    "error: Missing last ResourceConsumer snapshot. ResourceConsumer event won't be generated.";

class Info final : public Pelmora::IProcessInfo {
 public:
  Info(int32_t pid, int32_t ppid, std::string path)
      : m_pid(pid), m_ppid(ppid), m_path(std::move(path)) {}
  const std::string& name() const override { return m_path; }
  const std::string& path() const override { return m_path; }
  int32_t pid() const override { return m_pid; }
  int32_t ppid() const override { return m_ppid; }
  uint32_t uid() const override { return 0; }
  const std::string& userName() const override { return m_user; }

 private:
  int32_t m_pid, m_ppid;
  std::string m_path;
  std::string m_user = "root";
};

// A machine whose clock the test moves: launchd (1) and one application (100) that keeps half of
// the machine busy.
class Machine {
 public:
  AppConsumerInfoProvider provider() {
    AppConsumerInfoProvider provider;
    provider.processList = [this] { return readable ? std::vector<int32_t>{1, 100} : std::vector<int32_t>{}; };
    provider.processInfoType = [](int32_t pid) -> std::unique_ptr<Pelmora::IProcessInfo> {
      return pid == 1 ? std::make_unique<Info>(1, 0, "/sbin/launchd")
                      : std::make_unique<Info>(pid, 1, "/Applications/Busy.app/Contents/MacOS/Busy");
    };
    provider.resourceUsageType =
        [this](int32_t pid) -> std::unique_ptr<Pelmora::IProcessResourceUsage> {
      const uint64_t cpu = pid == 100 ? static_cast<uint64_t>((now - 1000) * 5e8) : 0;
      return std::make_unique<Pelmora::ProcessResourceUsage>(cpu, 1 << 20, 0, 0);
    };
    provider.clock = [this] { return now; };
    return provider;
  }

  double now = 1000;
  bool readable = true;
};

// Passes the consumers on unchanged, keeping what it was given.
class Recording final : public Pelmora::IAppConsumerConsolidator {
 public:
  AppConsumers consolidate(const AppConsumers& consumers) const override {
    given = consumers;
    return AppConsumerConsolidator().consolidate(consumers);
  }
  mutable AppConsumers given;
};

class ResourceConsumerProvider : public ::testing::Test {
 protected:
  std::shared_ptr<Recording> m_consolidator = std::make_shared<Recording>();
  Machine m_machine;
  ResourceConsumerInfoProvider m_provider{m_machine.provider(), m_consolidator,
                                          std::make_shared<TopAppConsumersFilter>(30)};
};

TEST_F(ResourceConsumerProvider, WithoutASnapshotThereIsNothingToReport) {
  UnifiedLogCapture log;
  EXPECT_FALSE(m_provider.tryGetPerfInfo());
  EXPECT_THAT(log.lines(), ElementsAre(kMissing));
  // A snapshot that reads no process keeps nothing.
  m_machine.readable = false;
  m_provider.recordSnapshot();
  EXPECT_FALSE(m_provider.tryGetPerfInfo());
  EXPECT_THAT(log.lines(), ElementsAre(kMissing, kMissing));
}

TEST_F(ResourceConsumerProvider, OneSnapshotMeasuresNoInterval) {
  EXPECT_EQ(m_provider.snapshotCount(), 60);
  m_provider.recordSnapshot();
  ASSERT_EQ(m_consolidator->given.size(), 0u);
  const std::optional<ResourceConsumerInfo> info = m_provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_THAT(info->appConsumers(), IsEmpty());
  ASSERT_EQ(m_consolidator->given.size(), 2u);
  // Made before the source starts: the default of 60.
  EXPECT_EQ(m_consolidator->given[0]->snapshotCount(), 60);
  // The held snapshot is gone.
  UnifiedLogCapture log;
  EXPECT_FALSE(m_provider.tryGetPerfInfo());
  EXPECT_THAT(log.lines(), ElementsAre(kMissing));
}

TEST_F(ResourceConsumerProvider, KSnapshotsMeasureKMinusOneIntervalsAndAReportStartsAfresh) {
  m_provider.setSnapshotCount(3);
  for (int i = 0; i < 3; ++i) {
    m_provider.recordSnapshot();
    m_machine.now += 10;
  }
  m_machine.now = 1234.5;
  std::optional<ResourceConsumerInfo> info = m_provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  // Stamped when packaged.
  EXPECT_EQ(info->timestamp(), 1234.5);
  ASSERT_EQ(m_consolidator->given.size(), 2u);
  for (const auto& consumer : m_consolidator->given) {
    ASSERT_TRUE(consumer->aggregatedAttributes()) << consumer->pid();
    EXPECT_EQ(consumer->aggregatedAttributes()->appsCount, 1u);
    EXPECT_EQ(consumer->snapshotCount(), 3);
  }
  // Two intervals of 50 % over three configured snapshots.
  ASSERT_EQ(info->appConsumers().size(), 2u);
  EXPECT_EQ(info->appConsumers()[0]->packageName(), "Busy.app");
  EXPECT_DOUBLE_EQ(info->appConsumers()[0]->aggregatedAttributes()->cpuPercent, 100);
  EXPECT_NEAR(info->appConsumers()[0]->averages()->cpuPercent, 33.33, 0.01);

  // The next report holds only what came after this one.
  m_provider.recordSnapshot();
  info = m_provider.tryGetPerfInfo();
  ASSERT_TRUE(info);
  EXPECT_THAT(info->appConsumers(), IsEmpty());
}

TEST_F(ResourceConsumerProvider, ASnapshotWithoutProcessesLeavesTheHeldOneAndTheGapIsOneInterval) {
  m_provider.recordSnapshot();
  m_machine.now += 10;
  m_machine.readable = false;
  m_provider.recordSnapshot();
  m_machine.now += 10;
  m_machine.readable = true;
  m_provider.recordSnapshot();
  ASSERT_TRUE(m_provider.tryGetPerfInfo());
  for (const auto& consumer : m_consolidator->given) {
    if (consumer->pid() == 100) {
      EXPECT_EQ(consumer->aggregatedAttributes()->appsCount, 1u);
      EXPECT_DOUBLE_EQ(consumer->aggregatedAttributes()->cpuPercent, 50);
    }
  }
}

}  // namespace
