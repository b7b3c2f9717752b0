// The operating-system update source: when it scans, what its records hold, and what a bad
// interval or a stop does.
#include "systemUpdateEvents.h"

#include <gtest/gtest.h>
#include <oslog/Control.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using Clock = std::chrono::steady_clock;
namespace oslog = platform::oslog::control;

// Owns copies of the texts, because the record's own are freed as soon as the callback returns.
struct Seen {
  uint32_t type;
  std::string title;
  std::string revision;
  uint64_t timestamp;
  Clock::time_point at;
};

// Guards g_seen, which the source's queue fills while the test thread reads it.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

// The callback receives nothing but the record, so the results have to go into globals.
void Record(system_update_event_t* event) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back(
      {event->type, event->title, event->revisionNumber, event->timestamp, Clock::now()});
  g_changed.notify_all();
}

// The predicate also covers records that arrived before the wait began; false means the limit
// passed with too few.
bool WaitForRecords(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, limit, [&] { return g_seen.size() >= count; });
}

// All entries share one date, so the title tells them apart. The version "none" stays in the title
// but omits displayVersion.
std::string History(const std::vector<std::string>& versions) {
  std::string body;
  for (const std::string& v : versions) {
    body += "<dict><key>processName</key><string>softwareupdated</string>"
            "<key>displayName</key><string>macOS " + v + "</string>"
            "<key>date</key><date>2024-01-15T10:00:00Z</date>";
    if (v != "none") {
      body += "<key>displayVersion</key><string>" + v + "</string>";
    }
    body += "</dict>";
  }
  return "<plist version=\"1.0\"><array>" + body + "</array></plist>";
}

class SystemUpdateEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would otherwise carry records over from the previous test.
    g_seen.clear();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
  }
  void TearDown() override { oslog::Reset(); }
  void WriteHistory(const std::vector<std::string>& versions) {
    WriteFile(m_root.Under("/Library/Receipts/InstallHistory.plist"), History(versions));
  }

  TestRoot m_root;
};

TEST_F(SystemUpdateEventsTest, ScansOneIntervalAfterTheStartAndDeliversEachNewInstallOnce) {
  WriteHistory({"14.2", "none"});
  auto source = std::make_shared<Pelmora::SystemUpdateEvents>(m_root.Path() + "/cache", 0.3);
  const auto started = Clock::now();
  source->startListening(Record);
  ASSERT_TRUE(WaitForRecords(2));
  {
    std::lock_guard lock(g_mutex);
    // Slightly less than the 300 ms interval, to leave the timer some tolerance; a scan at the
    // start itself would still fail.
    EXPECT_GE(g_seen[0].at - started, std::chrono::milliseconds(250));
    // New installs come in no particular order, so they are sorted before being checked by index.
    std::sort(g_seen.begin(), g_seen.end(),
              [](const Seen& a, const Seen& b) { return a.title < b.title; });
    EXPECT_EQ(g_seen[0].title, "macOS 14.2");
    EXPECT_EQ(g_seen[0].revision, "14.2");
    EXPECT_EQ(g_seen[0].type, 0u);
    EXPECT_EQ(g_seen[0].timestamp, 1705312800000u);
    EXPECT_EQ(g_seen[1].title, "macOS none");
    EXPECT_EQ(g_seen[1].revision, "");
  }
  WriteHistory({"14.2", "none", "14.4"});
  ASSERT_TRUE(WaitForRecords(3));
  {
    std::lock_guard lock(g_mutex);
    // The first two were committed by the earlier scan, so the third record can only be the added
    // install.
    EXPECT_EQ(g_seen[2].title, "macOS 14.4");
  }
  // Removing an install from the history never delivers an uninstall, nor anything else.
  WriteHistory({"14.4"});
  source->stopListening();
  WriteHistory({"14.2", "none", "14.4", "15.0"});
  // Longer than two intervals of 0.3 seconds: a timer still running would scan and deliver 15.0 as
  // a fourth record.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_seen.size(), 3u) << "a record after stopListening";
}

TEST_F(SystemUpdateEventsTest, AnIntervalThatIsNotPositiveStartsNothing) {
  WriteHistory({"14.2"});
  for (double interval : {0.0, -1.0}) {
    auto source = std::make_shared<Pelmora::SystemUpdateEvents>(m_root.Path() + "/cache",
                                                                 interval);
    source->startListening(Record);
  }
  size_t errors = 0;
  for (const auto& entry : oslog::Captured()) {
    // The comparison adds 1 for each matching message, so the two refused intervals give 2.
    errors += entry.message.find("is not a positive number of seconds") != std::string::npos;
  }
  EXPECT_EQ(errors, 2u);
}

}  // namespace
