// The asset information tracker in the running daemon: its snapshot reaches a client at once,
// and a refresh raised by a rewritten interval adds no row to the analytics database.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::string kClient = ORSKAPI_EVENTS_PATH;

// The machine's own devices stay out of the rows.
constexpr const char* kQuiet = "[HWDeviceTracker]\nEnabled = false\n[NetTracker]\nEnabled = false\n";

// The records of the snapshot entity "asset_info", without the time each was raised.
std::vector<nlohmann::json> AssetRecords(const std::string& database) {
  std::vector<nlohmann::json> records;
  for (const auto& [key, value] : ReadLogRows(database)) {
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object() && record.value("event_type", "") == "asset_info") {
      record.erase("trigger_time");
      records.push_back(std::move(record));
    }
  }
  return records;
}

int AssetRows(const std::string& database) {
  return static_cast<int>(AssetRecords(database).size());
}

TEST_F(DaemonTest, AClientGetsTheAssetSnapshotAtOnce) {
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed, {"-c", ConfigFolder(kQuiet)}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  // The subscription's two markers and the first snapshot, which the start raises at once.
  ChildProcess client(kClient, {"-n", "3", "-f", "8", "AssetInfoTracker", "asset_info"},
                      Environment());
  ASSERT_EQ(client.Wait(), 0) << client.Output() << daemon.Output();
  bool seen = false;
  for (const auto& line : client.OutputLines()) {
    if (line.find(" AssetInfoTracker asset_info ") != std::string::npos) {
      seen = true;
      for (const char* name :
           {"\"time_zone\":", "\"logicaldisk_free_space_mbytes\":", "\"bios_version\":\"Unknown\"",
            "\"physical_memory_bytes\":", "\"system_type\":"}) {
        EXPECT_NE(line.find(name), std::string::npos) << name << " in " << line;
      }
    }
  }
  EXPECT_TRUE(seen) << client.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST_F(DaemonTest, ARewrittenIntervalRefreshesAtOnceAndAddsNoAssetRow) {
  const std::string database = MakeAgent(m_root.Path());
  const std::string settings =
      std::string(kQuiet) + "[Log]\nLogLevel = \"debug\"\nConsoleLogLevel = \"debug\"\n";
  const std::string folder = ConfigFolder(settings);
  ChildProcess daemon(kDaemon, {"-c", folder}, Environment());
  // The loopback forwarder's subscription starts the tracker: the state item and the first
  // refresh reach the forwarder, and what it lets through becomes rows.
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  const std::string received = "Received event, tracker: AssetInfoTracker, event: asset_info";
  const std::string ignored =
      "Ignoring unchanged event, tracker: AssetInfoTracker, event: asset_info";
  auto seen = [&](const std::string& text) {
    size_t count = 0;
    for (const auto& line : daemon.OutputLines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return seen(received) + seen(ignored) >= 2; }, 30s)) << daemon.Output();
  const size_t written = seen(received);
  ASSERT_TRUE(WaitFor([&] { return AssetRows(database) == static_cast<int>(written); }, 30s))
      << daemon.Output();
  // The state item and the first refresh come a few milliseconds apart, the second before the
  // first is written: one row, unless the disk's free space changed in between.
  const std::vector<nlohmann::json> records = AssetRecords(database);
  ASSERT_LE(records.size(), 2u) << daemon.Output();
  if (records.size() == 2) {
    EXPECT_NE(records[0], records[1]) << "an unchanged snapshot was written twice";
  }

  const size_t ignoredBefore = seen(ignored);
  const std::string config = folder + "/config/config.ini";
  WriteFile(config + ".new", settings + "[AssetInfoTracker]\nRefreshIntervalSec = 120\n");
  ASSERT_EQ(::rename((config + ".new").c_str(), config.c_str()), 0);
  ASSERT_TRUE(daemon.WaitForOutput("Reschedule refresh timer, interval: 120")) << daemon.Output();
  // The refresh repeats the stored snapshot: the loopback forwarder's mirror drops it.
  ASSERT_TRUE(
      WaitFor([&] { return seen(ignored) > ignoredBefore || seen(received) > written; }, 30s))
      << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(seen(received), written) << daemon.Output();
  EXPECT_EQ(AssetRows(database), static_cast<int>(written));
}

}  // namespace
}  // namespace telemetry::testing
