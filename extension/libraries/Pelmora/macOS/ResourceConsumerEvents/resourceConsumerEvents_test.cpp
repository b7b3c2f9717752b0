// The timer-driven front: its refusals, the snapshot count it sets, reports on its own queue,
// an empty callback slot, and its stop.
#include "ResourceConsumerEvents/resourceConsumerEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "ResourceConsumerEvents/consumerTestSupport.h"
#include "testSupport/waitFor.h"

namespace {

using Pelmora::ResourceConsumerEvents;
using Pelmora::ResourceConsumerInfo;
using Pelmora::testing::Consumer;
using Pelmora::testing::Sums;
using Pelmora::testing::UnifiedLogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

std::mutex g_mutex;

// Whether the condition over the shared state comes true within the limit.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return telemetry::testing::WaitFor(
      [&] {
        std::lock_guard lock(g_mutex);
        return condition();
      },
      limit);
}

class FakeProvider final : public Pelmora::IResourceConsumerInfoProvider {
 public:
  int64_t snapshotCount() const override {
    std::lock_guard lock(g_mutex);
    return m_snapshotCount;
  }
  void setSnapshotCount(int64_t count) override {
    std::lock_guard lock(g_mutex);
    m_snapshotCount = count;
  }
  void recordSnapshot() override {
    std::lock_guard lock(g_mutex);
    ++snapshots;
  }
  std::optional<ResourceConsumerInfo> tryGetPerfInfo() override {
    std::lock_guard lock(g_mutex);
    ++reports;
    if (answers.empty()) {
      return std::nullopt;
    }
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  int64_t m_snapshotCount = 60;
  int snapshots = 0;
  int reports = 0;
  std::deque<std::optional<ResourceConsumerInfo>> answers;
};

struct Delivery {
  std::thread::id thread;
  uint32_t count;
  std::vector<std::string> packages;
};
std::vector<Delivery> g_deliveries;

// Takes what it needs, then spoils the record: the source must still free its texts.
void Deliver(resource_consumer_event_t* event) {
  std::lock_guard lock(g_mutex);
  Delivery delivery{std::this_thread::get_id(), event->app_resource_consumer_count, {}};
  for (uint32_t i = 0; i < event->app_resource_consumer_count; ++i) {
    delivery.packages.push_back(event->app_resource_consumer[i].packageName);
  }
  g_deliveries.push_back(delivery);
  event->app_resource_consumer_count = 0;
  event->app_resource_consumer[0].user = nullptr;
}

TEST(ResourceConsumerEventsStart, RefusesShortSnapshotsBadReportsAndASecondStart) {
  UnifiedLogCapture log;
  auto provider = std::make_shared<FakeProvider>();
  EXPECT_FALSE(ResourceConsumerEvents::create(1, provider, Deliver));
  EXPECT_FALSE(ResourceConsumerEvents::create(0, provider, Deliver));
  EXPECT_THAT(log.lines(), ElementsAre("error: Snapshot interval must be atleast a second",
                                       "error: Snapshot interval must be atleast a second"));

  auto source = ResourceConsumerEvents::create(2, provider, Deliver);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->eventCallback(), &Deliver);
  EXPECT_FALSE(source->startListeningAt(0));
  EXPECT_FALSE(source->startListeningAt(-5));
  EXPECT_THAT(log.lines(), Contains("error: ResourceConsumerEvents: the interval 0 is not a "
                                    "positive number of seconds; no scans are started."));
  EXPECT_TRUE(source->startListeningAt(3600));
  ASSERT_TRUE(WaitFor([&] { return provider->m_snapshotCount == 1800; }));
  EXPECT_FALSE(source->startListeningAt(60));
  EXPECT_THAT(log.lines(), Contains("error: ResourceConsumerEvents: the source is already "
                                    "started; a second start is ignored."));
  source->stopListening();
  ASSERT_TRUE(WaitFor([&] { return source->eventCallback() == nullptr; }));
  EXPECT_EQ(provider->m_snapshotCount, 1800);
}

TEST(ResourceConsumerEventsStart, SetsTheSnapshotCountOfAReportPeriod) {
  struct Case {
    int64_t snapshot, report, count;
  };
  for (const Case& c : std::vector<Case>{{10, 300, 30}, {10, 25, 2}, {10, 5, 0}, {2, 3, 1}}) {
    SCOPED_TRACE(c.report);
    auto provider = std::make_shared<FakeProvider>();
    auto source = ResourceConsumerEvents::create(c.snapshot, provider, Deliver);
    ASSERT_TRUE(source);
    source->startListeningAt(c.report);
    EXPECT_TRUE(WaitFor([&] { return provider->m_snapshotCount == c.count; }));
    source->stopListening();
    ASSERT_TRUE(WaitFor([&] { return source->eventCallback() == nullptr; }));
  }
}

TEST(ResourceConsumerEventsReports, ComeOnTheSourcesQueueEachPeriodAndStopWithTheSource) {
  UnifiedLogCapture log;
  auto provider = std::make_shared<FakeProvider>();
  // The first report finds nothing; the later ones two applications.
  provider->answers = {std::nullopt};
  for (int i = 0; i < 10; ++i) {
    provider->answers.push_back(ResourceConsumerInfo(
        {Consumer(5, 1, "/Applications/A.app/Contents/MacOS/A", Sums(10, 1, 0), 1),
         Consumer(6, 1, "/usr/bin/b", Sums(5, 1, 0), 1)},
        1700000000));
  }
  g_deliveries.clear();
  auto source = ResourceConsumerEvents::create(2, provider, Deliver);
  ASSERT_TRUE(source);
  const auto started = Clock::now();
  source->startListeningAt(2);

  ASSERT_TRUE(WaitFor([&] { return g_deliveries.size() == 1; }));
  const auto firstDelivery = Clock::now();
  {
    std::lock_guard lock(g_mutex);
    // No tick at once: two report periods, and a snapshot tick in each.
    EXPECT_GE(firstDelivery - started, std::chrono::milliseconds(3900));
    EXPECT_EQ(provider->reports, 2);
    EXPECT_GE(provider->snapshots, 1);
    EXPECT_NE(g_deliveries[0].thread, std::this_thread::get_id());
    EXPECT_EQ(g_deliveries[0].count, 2u);
    EXPECT_THAT(g_deliveries[0].packages, ElementsAre("A.app", "b"));
  }
  EXPECT_THAT(log.lines(), Contains("error: Could not create resource consumer event."));

  // An empty slot: the report is made and its texts freed (the leak check sees them), no call.
  source->setEventCallback(nullptr);
  ASSERT_TRUE(WaitFor([&] { return provider->reports == 3; }));
  source->setEventCallback(Deliver);
  source->stopListening();
  ASSERT_TRUE(WaitFor([&] { return source->eventCallback() == nullptr; }));
  int reports = 0;
  int snapshots = 0;
  size_t deliveries = 0;
  {
    std::lock_guard lock(g_mutex);
    reports = provider->reports;
    snapshots = provider->snapshots;
    deliveries = g_deliveries.size();
    EXPECT_LE(deliveries, 2u);
  }
  // After the stop's work has run no tick comes: wait longer than both periods.
  EXPECT_FALSE(WaitFor([&] { return provider->reports != reports || provider->snapshots != snapshots; },
                       std::chrono::seconds(3)));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_deliveries.size(), deliveries);
}

}  // namespace
