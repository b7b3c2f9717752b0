// The application-change source: its first scan, its records, and its stop.
#include "AppEvents/appChangeEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppChange;
using Pelmora::AppChangeEvents;
using Pelmora::AppChangeMethod;
using Pelmora::AppInfo;
using Pelmora::testing::MakeBundle;
using telemetry::testing::TestRoot;
namespace oslog = platform::oslog::control;

// Guards g_records, which the source's queue appends to while the test's own thread reads it.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<app_change_event_t> g_records;

// Copies the whole record, because the scan reuses the variable behind the pointer for its next
// change.
void Record(app_change_event_t* event) {
  std::lock_guard lock(g_mutex);
  g_records.push_back(*event);
  g_changed.notify_all();
}

// Waits until the list holds at least `count` records in total since SetUp, not `count` new ones,
// and gives up after ten seconds. The predicate is checked under the lock before the first wait,
// so records that came earlier are not missed.
bool WaitForRecords(size_t count) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return g_records.size() >= count; });
}

// An entry from "key=value" texts.
AppInfo Info(const std::vector<std::string>& pairs) {
  AppInfo app;
  for (const std::string& pair : pairs) {
    // Only the first equals sign splits the text, so a value may contain more of them: "key=a=b"
    // gives "a=b" under "key".
    const size_t equals = pair.find('=');
    app.properties[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return app;
}

TEST(AppChangeEventsRecord, TextsAreCutToTheirArraysAndMissingOnesAreEmpty) {
  // The lengths add up to 14 for "/Applications/", 1080 for the filler and 6 for "/X.app", which
  // makes 1100 bytes and so more than the path array can hold.
  const std::string longPath = "/Applications/" + std::string(1100 - 20, 'p') + "/X.app";
  ASSERT_EQ(longPath.size(), 1100u);
  struct Case {
    const char* what;
    AppChangeMethod method;
    std::vector<std::string> properties;
    std::string path, name, version, shortVersion, copyright;
  };
  // The long path is expected as its first 1023 bytes, with the last byte of the array left for
  // the terminator, while its name is still "X.app". In the last case the single byte 0xFF becomes
  // the three bytes of U+FFFD, in the path and in the name alike.
  const std::vector<Case> cases = {
      {"all facts", AppChangeMethod::InstallUpdate,
       {"app_path=/Applications/Calculator.app", "bundle_version=2", "bundle_short_version=2.0",
        "copyright=c"},
       "/Applications/Calculator.app", "Calculator.app", "2", "2.0", "c"},
      {"no copyright", AppChangeMethod::Uninstall, {"app_path=/A.app", "bundle_version=1"},
       "/A.app", "A.app", "1", "", ""},
      {"no path", AppChangeMethod::Installation, {"bundle_version=1"}, "", "", "1", "", ""},
      {"a path of 1100 bytes", AppChangeMethod::Installation, {"app_path=" + longPath},
       longPath.substr(0, 1023), "X.app", "", "", ""},
      {"a path that is not UTF-8", AppChangeMethod::Installation,
       {"app_path=/Users/u/Applications/\xff.app"},
       "/Users/u/Applications/\xEF\xBF\xBD.app", "\xEF\xBF\xBD.app", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_change_event_t record;
    // Filled with a nonzero pattern first, so that a byte which fill() leaves untouched shows up
    // in the checks below.
    std::memset(&record, 0x55, sizeof(record));
    AppChangeEvents::fill(AppChange{c.method, Info(c.properties)}, &record);
    EXPECT_EQ(record.method, static_cast<uint32_t>(c.method));
    EXPECT_EQ(std::string(record.path), c.path);
    EXPECT_EQ(std::string(record.name), c.name);
    EXPECT_EQ(std::string(record.version), c.version);
    EXPECT_EQ(std::string(record.short_version), c.shortVersion);
    EXPECT_EQ(std::string(record.copy_right), c.copyright);
    // Everything after a text is zero.
    const std::string copyright(record.copy_right, sizeof(record.copy_right));
    // The search starts right behind the expected text: for "c" it starts at index 1, and finding
    // nothing means the rest of the array is zero.
    EXPECT_EQ(copyright.find_first_not_of('\0', c.copyright.size()), std::string::npos);
    EXPECT_EQ(record.path[sizeof(record.path) - 1], '\0');
  }
}

class AppChangeEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    // The captured entries are what the zero-interval test reads back.
    oslog::StartCapture();
  }
  void TearDown() override { oslog::Reset(); }
  std::shared_ptr<AppChangeEvents> Make(double interval) {
    return std::make_shared<AppChangeEvents>(
        Pelmora::AppChangeEventGenerator(Pelmora::AppGenerator(m_root.Path() + "/cache")),
        interval);
  }
  std::string App(const std::string& name) { return m_root.Under("/Applications/" + name); }

  TestRoot m_root;
};

TEST_F(AppChangeEventsTest, ScansAtOnceThenEveryIntervalUntilStopped) {
  MakeBundle(App("Calculator.app"), "1.0", "1", "© Calc");
  // An inventory file of an earlier run, so that the first scan compares.
  Pelmora::AppGenerator(m_root.Path() + "/cache").genApps();
  // Same path but a new version, so the comparison with the stored inventory gives one change, of
  // method 2.
  MakeBundle(App("Calculator.app"), "2.0", "2", "© Calc");
  // With an interval far beyond the wait, the record can only come from the scan at the start.
  auto first = Make(3600);
  first->startListening(Record);
  ASSERT_TRUE(WaitForRecords(1));
  first->stopListening();
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_records[0].method, 2u);
    EXPECT_STREQ(g_records[0].path, App("Calculator.app").c_str());
    EXPECT_STREQ(g_records[0].name, "Calculator.app");
    EXPECT_STREQ(g_records[0].version, "2");
    EXPECT_STREQ(g_records[0].short_version, "2.0");
  }

  // A source with a short interval compares with the inventory the first one left.
  std::filesystem::remove_all(App("Calculator.app"));
  // One bundle has gone and one is new by the time the second source starts, so its first scan has
  // two changes to report.
  MakeBundle(App("Other.app"));
  auto source = Make(0.2);
  source->startListening(Record);
  // The count includes the record of the first source, so three means that both new ones have
  // arrived.
  ASSERT_TRUE(WaitForRecords(3));
  {
    std::lock_guard lock(g_mutex);
    // The installation (method 0) is expected before the removal (method 1).
    EXPECT_EQ(g_records[1].method, 0u);
    EXPECT_STREQ(g_records[1].name, "Other.app");
    EXPECT_EQ(g_records[2].method, 1u);
    // The bundle is no longer on disk at this point, so these facts can only come from the stored
    // inventory.
    EXPECT_STREQ(g_records[2].version, "2");
    EXPECT_STREQ(g_records[2].copy_right, "© Calc");
  }
  // Made after the scan that reported the others: a later scan finds it.
  MakeBundle(App("Another.app"));
  ASSERT_TRUE(WaitForRecords(4));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_records[3].method, 0u);
    EXPECT_STREQ(g_records[3].name, "Another.app");
  }
  source->stopListening();
  MakeBundle(App("Late.app"));
  // Longer than two intervals of 0.2 seconds, so a timer that was still running would have found
  // the late bundle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_records.size(), 4u) << "a record after stopListening";
}

TEST_F(AppChangeEventsTest, AZeroIntervalStartsNothing) {
  auto source = Make(0);
  source->startListening(Record);
  bool logged = false;
  for (const auto& entry : oslog::Captured()) {
    // A position of 0 means that the entry begins with this text; what follows it is left open.
    logged |= entry.message.find("AppChangeEvents: the interval 0 is not a positive") == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
