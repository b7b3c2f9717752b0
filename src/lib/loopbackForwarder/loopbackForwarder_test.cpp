#include "loopbackForwarder/loopbackForwarder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "loopbackForwarder/databaseIdentity.h"
#include "loopbackForwarder/loopbackTestSupport.h"
#include "testSupport/manualTimerExecutor.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt::PlatformString;
using State = LoopbackForwarder::LoopbackState;
using testing::AgentFiles;
using testing::CaptureSink;
using testing::FakeConnector;
using testing::FakeLocalConfig;
using testing::FaultyStore;
using testing::ReadRows;
using testing::Row;
using testing::TestTracker;
using testing::WaitFor;

class LoopbackForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group->AddSink(m_sink);
    m_settings = quelt::config::CreateMemoryStorage(
        {{quelt::config::Key("LoopbackForwarder/VasqConfPath"),
          quelt::config::Value(PlatformString(m_files.Conf()))}});
    m_systemInfo = std::make_shared<SystemInfo>(nullptr, nullptr);
    m_localConfig = std::make_shared<FakeLocalConfig>(m_group);
    m_localConfig->Set(QuorvMode::ZOL);
    m_connector = std::make_shared<FakeConnector>(m_settings, m_group, m_systemInfo);
    m_connector->Set(EnabledStatusByWendle::Enabled);
    StartRegister();
  }
  void TearDown() override {
    if (m_register->GetState() == TrackerState::Started) {
      m_register->Stop();
    }
  }

  void StartRegister() {
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<TestTracker>("TestTracker"), TlmStatus::Success);
    m_tracker = std::static_pointer_cast<TestTracker>(m_register->GetTracker("TestTracker"));
  }
  // A restart of the daemon: everything but the files is made anew.
  void Restart() {
    m_forwarder.reset();
    ASSERT_EQ(m_register->Stop(), TlmStatus::Success);
    StartRegister();
  }

  LoopbackForwarder::Environment Fast() {
    LoopbackForwarder::Environment environment;
    environment.retryPeriod = 20ms;
    environment.writeRetry.firstPause = 5ms;
    environment.writeRetry.longestPause = 20ms;
    return environment;
  }
  std::shared_ptr<LoopbackForwarder> Create(LoopbackForwarder::Environment environment) {
    auto created = m_register->CreateForwarder<LoopbackForwarder>(
        "LoopbackForwarder", m_settings, m_group, std::shared_ptr<WendleConnector>(m_connector),
        m_systemInfo, std::shared_ptr<QuorvLocalConfig>(m_localConfig),
        std::shared_ptr<quelt::config::Storage>(), environment);
    EXPECT_TRUE(created);
    m_forwarder = created ? *created : nullptr;
    return m_forwarder;
  }
  std::shared_ptr<LoopbackForwarder> Create() { return Create(Fast()); }

  bool WaitState(State state) {
    return WaitFor([&] { return m_forwarder->GetLoopbackState() == state; });
  }
  std::vector<Row> WaitRows(size_t count) {
    std::vector<Row> rows;
    WaitFor([&] {
      rows = ReadRows(m_files.Database());
      return rows.size() >= count;
    });
    return rows;
  }
  bool Logged(const std::string& line) {
    return WaitFor([&] { return m_sink->Contains(line); });
  }
  // Once a ping written after everything else has arrived, nothing else is still queued.
  std::vector<Row> RowsAfterMarker(const char* marker) {
    m_tracker->RaisePing(marker, 0);
    std::vector<Row> rows;
    EXPECT_TRUE(WaitFor([&] {
      rows = ReadRows(m_files.Database());
      return !rows.empty() && rows.back().record.value("target", "") == marker;
    })) << marker;
    return rows;
  }
  // A row is in the database a moment before the mirror counts its entity as written.
  bool WaitCommitted(size_t entities) {
    return WaitFor([&] {
      return m_forwarder->GetMirror()->CopyIndex("TestTracker", "adapter").size() >= entities;
    });
  }
  // Deltas reach the forwarder once its subscription has reached the tracker (the answer to
  // the subscription may still be on its way).
  bool WaitSubscribed(int subscriptions = 1) {
    return WaitFor([&] { return m_tracker->m_subscriptions >= subscriptions; });
  }
  static std::vector<std::string> Names(const std::vector<Row>& rows, size_t from = 0) {
    std::vector<std::string> names;
    for (size_t i = from; i < rows.size(); ++i) {
      names.push_back(rows[i].record.value("name", rows[i].record.value("target", "?")));
    }
    return names;
  }

  AgentFiles m_files;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Debug);
  std::shared_ptr<quelt::config::MemoryStorage> m_settings;
  std::shared_ptr<SystemInfo> m_systemInfo;
  std::shared_ptr<FakeLocalConfig> m_localConfig;
  std::shared_ptr<FakeConnector> m_connector;
  std::shared_ptr<TrackerRegister> m_register = TrackerRegister::GetInstance();
  std::shared_ptr<TestTracker> m_tracker;
  std::shared_ptr<LoopbackForwarder> m_forwarder;
};

TEST_F(LoopbackForwarderTest, WritesEachAnalyticsEventAsOneRecordInLogs) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitState(State::Connected));
  EXPECT_TRUE(m_sink->Contains("Opened VASQ database, path: " + m_files.Database() +
                               ", loopbackState: Connected"));
  ASSERT_EQ(WaitRows(2).size(), 2u);
  m_tracker->RaisePing("gateway", 7);
  m_tracker->RaiseAdapter("en1", 1000, EntityActiveState::Inactive);
  std::vector<Row> rows = WaitRows(4);
  ASSERT_EQ(rows.size(), 4u);

  // The state answer: both adapters, then the later events in the order raised.
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"en0", "en1", "gateway", "en1"}));
  const nlohmann::json& adapter = rows[0].record;
  EXPECT_EQ(adapter["event_type"], "device_adapter");
  EXPECT_EQ(adapter["speed"], "100");
  EXPECT_EQ(adapter["entity_operation"], "post");
  EXPECT_FALSE(adapter.contains("event_name"));
  EXPECT_TRUE(adapter.contains("trigger_time"));
  const nlohmann::json& ping = rows[2].record;
  EXPECT_EQ(ping["event_type"], "net_ping");
  EXPECT_EQ(ping["event_name"], "ping");
  EXPECT_EQ(ping["ms"], "7");
  EXPECT_FALSE(ping.contains("entity_operation"));
  EXPECT_EQ(rows[3].record["entity_operation"], "delete");

  // Keys: the write time in seconds and a counter from 1.
  std::regex key("_tressil_r_([0-9]+)_([0-9]+)_morva");
  for (size_t i = 0; i < rows.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(rows[i].key, match, key)) << rows[i].key;
    EXPECT_EQ(match[2], std::to_string(i + 1));
  }
  // Only events with an analytics table are subscribed.
  EXPECT_FALSE(m_forwarder->GetSubscription("TestTracker", "local_only"));
  EXPECT_TRUE(m_forwarder->GetSubscription("TestTracker", "adapter"));
}

TEST_F(LoopbackForwarderTest, UnchangedSnapshotsAreNotWrittenAgainAlsoAcrossARestart) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(WaitCommitted(2));
  m_tracker->RaiseAdapter("en0", 100);
  m_tracker->RaiseAdapter("en1", 2500);
  std::vector<Row> rows = RowsAfterMarker("first");
  // The unchanged en0 was dropped; the changed en1 was written.
  EXPECT_EQ(Names(rows, 2), (std::vector<std::string>{"en1", "first"}));
  EXPECT_TRUE(m_sink->Contains("Ignoring unchanged event, tracker: TestTracker, event: adapter"));

  Restart();
  m_tracker->SetAdapters({{"en0", 100}, {"en1", 2500}, {"en2", 10}});
  ASSERT_TRUE(Create());
  // The tracker's answer to the new subscription is written before the marker is raised.
  ASSERT_GE(WaitRows(5).size(), 5u);
  rows = RowsAfterMarker("second");
  // After the restart only the entity that is new to the mirror is written.
  EXPECT_EQ(Names(rows, 4), (std::vector<std::string>{"en2", "second"}));
}

TEST_F(LoopbackForwarderTest, ADatabaseMadeAnewOrMovedReceivesEveryEntityAgain) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);

  // While the daemon is down the agent deletes its database and makes an empty one.
  Restart();
  fs::remove(m_files.Database());
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  std::vector<Row> rows = RowsAfterMarker("anew");
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"en0", "en1", "anew"}));
  EXPECT_TRUE(
      m_sink->Contains("Snapshot mirror cleared for a new database, path: " + m_files.Database()));

  // Another database path while running: pending writes are done, the new file gets all.
  std::string other = m_files.Root().Path() + "/agent/other.db";
  m_files.CreateDatabase(other);
  m_files.WriteConfig(true, other);
  ASSERT_TRUE(WaitFor([&] { return ReadRows(other).size() >= 2; }));
  EXPECT_EQ(Names(ReadRows(other)), (std::vector<std::string>{"en0", "en1"}));
}

TEST_F(LoopbackForwarderTest, WaitsForTheDatabaseFileAndOpensItOnALaterAttempt) {
  m_files.WriteConfig(true);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(Logged("Could not find VASQ database, retrying, path: " + m_files.Database() +
                     ", retry: 0.02s, loopbackState: Connecting"));
  EXPECT_EQ(m_forwarder->GetLoopbackState(), State::Connecting);
  EXPECT_FALSE(fs::exists(m_files.Database()));
  m_files.CreateDatabase();
  ASSERT_TRUE(WaitState(State::Connected));
  EXPECT_EQ(WaitRows(2).size(), 2u);
}

TEST_F(LoopbackForwarderTest, TheRetryPeriodIsKeptWithinItsBounds) {
  m_files.WriteConfig(true);
  struct Case {
    int configured;
    const char* used;
  };
  for (const Case& c : {Case{0, "1"}, Case{500, "120"}, Case{7, "7"}}) {
    SCOPED_TRACE(c.configured);
    ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LoopbackForwarder/VasqRetryPeriod"),
                                       c.configured));
    LoopbackForwarder::Environment environment = Fast();
    environment.retryPeriod.reset();
    ASSERT_TRUE(Create(environment));
    EXPECT_TRUE(Logged("Could not find VASQ database, retrying, path: " + m_files.Database() +
                       ", retry: " + c.used + "s, loopbackState: Connecting"));
    Restart();
  }
}

TEST_F(LoopbackForwarderTest, InitializeDbCreatesTheDatabaseWithoutWaiting) {
  ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LoopbackForwarder/InitializeDb"), true));
  m_files.WriteConfig(true);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitState(State::Connected));
  EXPECT_EQ(WaitRows(2).size(), 2u);
}

TEST_F(LoopbackForwarderTest, EnabledFalseStopsWritingAndTrueStartsAgain) {
  m_files.WriteConfig(false);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitState(State::Disabled));
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("TestTracker"), 0u);

  m_files.WriteConfig(true);
  ASSERT_TRUE(WaitState(State::Connected));
  ASSERT_EQ(WaitRows(2).size(), 2u);

  m_files.WriteConfig(false);
  ASSERT_TRUE(WaitState(State::Disabled));
  EXPECT_TRUE(m_sink->Contains("Forwarding disabled, loopbackState: Disabled"));
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("TestTracker"), 0u);
  m_tracker->RaisePing("while-disabled", 1);

  int subscriptions = m_tracker->m_subscriptions;
  m_files.WriteConfig(true);
  ASSERT_TRUE(WaitState(State::Connected));
  ASSERT_TRUE(WaitSubscribed(subscriptions + 1));
  std::vector<Row> rows = RowsAfterMarker("back");
  for (const Row& row : rows) {
    EXPECT_NE(row.record.value("target", ""), "while-disabled");
  }
}

TEST_F(LoopbackForwarderTest, ForwardsOnlyWhileTheConnectorIsEnabledAndTheModeIsZol) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  // The connector has not yet taken up the mode when the forwarder decides.
  m_connector->Set(EnabledStatusByWendle::Unknown, false);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitState(State::Disabled));
  // Its notification of the change makes the forwarder decide again.
  m_connector->Set(EnabledStatusByWendle::Enabled);
  ASSERT_TRUE(WaitState(State::Connected));

  m_localConfig->Set(QuorvMode::Disabled);
  ASSERT_TRUE(WaitState(State::Disabled));
  EXPECT_TRUE(m_sink->Contains("Quorv Mode is changed to: Disabled"));
  m_localConfig->Set(QuorvMode::ZOL);
  ASSERT_TRUE(WaitState(State::Connected));
}

TEST_F(LoopbackForwarderTest, RefusesAnAgentConfigurationThatOthersCanWrite) {
  m_files.CreateDatabase();
  m_files.WriteConfig(true, m_files.Database(), 0666);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(Logged("Refusing VASQ config, path: " + m_files.Conf() +
                     ", reason: writable by group or others"));
  EXPECT_EQ(m_forwarder->GetLoopbackState(), State::Stopped);

  // A relative database path is refused too.
  m_files.WriteConfig(true, "agent/vasq.db");
  ASSERT_TRUE(Logged("Refusing VASQ database path: agent/vasq.db, reason: not an absolute path"));
  EXPECT_NE(m_forwarder->GetLoopbackState(), State::Connected);

  m_files.WriteConfig(true);
  ASSERT_TRUE(WaitState(State::Connected));
}

TEST_F(LoopbackForwarderTest, ALockedDatabaseDelaysWritesButLosesNone) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);

  // The agent holds a write transaction for a while.
  sqlite3* agent = nullptr;
  ASSERT_EQ(sqlite3_open(m_files.Database().c_str(), &agent), SQLITE_OK);
  sqlite3_busy_timeout(agent, 10000);
  ASSERT_EQ(sqlite3_exec(agent, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 20; ++i) {
    m_tracker->RaisePing(("locked" + std::to_string(i)).c_str(), i);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadRows(m_files.Database()).size(), 2u);
  ASSERT_EQ(sqlite3_exec(agent, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(agent);

  std::vector<Row> rows = WaitRows(22);
  ASSERT_EQ(rows.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rows[2 + i].record["target"], "locked" + std::to_string(i));
  }
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

class LoopbackFaultTest : public LoopbackForwarderTest {
 protected:
  std::shared_ptr<LoopbackForwarder> CreateFaulty(
      std::optional<std::chrono::milliseconds> busyTimeout = {}) {
    auto sqlite = store::SQLiteDb::CreateInstance(m_group);
    if (busyTimeout) {
      sqlite->SetBusyTimeout(*busyTimeout);
    }
    m_store = std::make_shared<FaultyStore>(sqlite);
    LoopbackForwarder::Environment environment = Fast();
    environment.store = m_store;
    environment.writeRetry.attempts = 3;
    return Create(environment);
  }

  std::shared_ptr<FaultyStore> m_store;
};

TEST_F(LoopbackFaultTest, AFailedWriteIsTriedAgainAndThenCountedAndLogged) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);

  // Two failures, then the third attempt succeeds.
  m_store->m_failures = 2;
  m_tracker->RaisePing("retried", 1);
  std::vector<Row> rows = WaitRows(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].record["target"], "retried");
  EXPECT_TRUE(m_sink->Contains(
      "Failed to write events to database, retrying, events: 1, tracker: TestTracker, event: "
      "ping, status: Unexpected, attempt: 2, retry: 10ms"));
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);

  // Every attempt fails: the entity is dropped, counted, logged, and not taken as written.
  m_store->m_failures = 3;
  m_tracker->RaiseAdapter("en0", 40);
  ASSERT_TRUE(
      Logged("Failed to write event to database, tracker: TestTracker, event: adapter, status: "
             "Unexpected, attempts: 3, dropped: 1"));
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 1u);
  m_tracker->RaiseAdapter("en0", 40);
  rows = RowsAfterMarker("after");
  EXPECT_EQ(Names(rows, 3), (std::vector<std::string>{"en0", "after"}));
  EXPECT_EQ(rows[3].record["speed"], "40");
}

// Another connection holds the database's write lock while it lives. Its commit waits out the
// read lock the forwarder's connection takes for a moment before it finds the database locked.
class AgentLock {
 public:
  explicit AgentLock(const std::string& database) {
    EXPECT_EQ(sqlite3_open(database.c_str(), &m_db), SQLITE_OK);
    sqlite3_busy_timeout(m_db, 10000);
    EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~AgentLock() { Release(); }
  void Release() {
    if (m_db) {
      EXPECT_EQ(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(m_db);
      m_db = nullptr;
    }
  }

 private:
  sqlite3* m_db = nullptr;
};

TEST_F(LoopbackFaultTest, AFailedRunIsNeitherLostNorWrittenTwiceAndTheMirrorTakesOnlyCommits) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(WaitCommitted(2));
  m_store->m_failingValue = "poison";
  // While the agent holds the lock, the first run waits and the events behind it gather into
  // one run: a run of several events meets each fault.
  auto raiseLocked = [&](const std::function<void()>& raise, int commitFailures) {
    AgentLock lock(m_files.Database());
    raise();
    m_store->m_commitFailures = commitFailures;
  };

  // A commit that fails once: the run is written again, once.
  raiseLocked(
      [&] {
        m_tracker->RaiseAdapter("en0", 41);
        m_tracker->RaisePing("b", 1);
      },
      1);
  ASSERT_EQ(WaitRows(4).size(), 4u);
  // A row that always fails in a run: the others are written row by row, in order.
  raiseLocked(
      [&] {
        m_tracker->RaisePing("c", 1);
        m_tracker->RaisePing("poison", 1);
        m_tracker->RaiseAdapter("en1", 1001);
        m_tracker->RaisePing("d", 1);
      },
      0);
  ASSERT_TRUE(
      Logged("Failed to write event to database, tracker: TestTracker, event: ping, "
             "status: Unexpected, attempts: 4, dropped: 1"));
  ASSERT_EQ(WaitRows(7).size(), 7u);
  std::vector<std::string> texts = m_sink->Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return std::regex_search(text, std::regex("retrying, events: [2-4], .*status: Unexpected"));
  })) << "the poisoned run held several events";
  // Every commit of an entity's run fails: dropped, and not taken as written by the mirror.
  m_store->m_commitFailures = 3;
  m_tracker->RaiseAdapter("en0", 42);
  ASSERT_TRUE(
      Logged("Failed to write event to database, tracker: TestTracker, event: adapter, "
             "status: Unexpected, attempts: 3, dropped: 2"));
  m_tracker->RaiseAdapter("en0", 42);

  std::vector<Row> rows = RowsAfterMarker("end");
  EXPECT_EQ(Names(rows, 2), (std::vector<std::string>{"en0", "b", "c", "en1", "d", "en0", "end"}));
  EXPECT_EQ(rows[2].record["speed"], "41");
  EXPECT_EQ(rows[7].record["speed"], "42");
  std::set<std::string> keys;
  for (const Row& row : rows) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
  }
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 2u);
  EXPECT_EQ(m_forwarder->GetOverflowCount(), 0u);
}

TEST_F(LoopbackFaultTest, AnUnchangedSnapshotIsWrittenOnceAlsoWhileTheFirstIsStillBeingWritten) {
  ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LoopbackForwarder/QueueMaxEvents"), 100));
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty(20ms));
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(WaitCommitted(2));
  {
    // Nothing is written while the agent holds the lock: every report below comes before the
    // first has been written.
    AgentLock lock(m_files.Database());
    m_tracker->RaiseAdapter("en5", 10);
    m_tracker->RaiseAdapter("en5", 10);
    m_tracker->RaiseAdapter("en6", 10);
    m_tracker->RaiseAdapter("en5", 20);
    m_tracker->RaiseAdapter("en5", 20);
    m_tracker->RaiseAdapter("en6", 10, EntityActiveState::Inactive);
    m_tracker->RaiseAdapter("en6", 10, EntityActiveState::Inactive);
  }
  std::vector<Row> rows = RowsAfterMarker("raced");
  ASSERT_EQ(Names(rows, 2), (std::vector<std::string>{"en5", "en6", "en5", "en6", "raced"}));
  EXPECT_EQ(rows[2].record["speed"], "10");
  EXPECT_EQ(rows[4].record["speed"], "20");
  EXPECT_EQ(rows[5].record["entity_operation"], "delete");

  // A write that fails for good: the report that came meanwhile was dropped as under way, so
  // the next one is written.
  m_store->m_failures = 3;
  m_tracker->RaiseAdapter("en7", 1);
  m_tracker->RaiseAdapter("en7", 1);
  ASSERT_TRUE(
      Logged("Failed to write event to database, tracker: TestTracker, event: adapter, "
             "status: Unexpected, attempts: 3, dropped: 1"));
  m_tracker->RaiseAdapter("en7", 1);
  rows = RowsAfterMarker("failed");
  EXPECT_EQ(Names(rows, 7), (std::vector<std::string>{"en7", "failed"}));

  // A snapshot the full queue refuses is written at its next report.
  const uint64_t before = m_forwarder->GetOverflowCount();
  uint64_t fillers = 0;  // raised
  uint64_t full = 0;
  {
    AgentLock lock(m_files.Database());
    // Once a write has waited for the lock in vain, its run is taken: the queue behind it
    // fills and stays full.
    const int transactions = m_store->m_transactions.load();
    m_tracker->RaisePing("filler", 1);
    ++fillers;
    ASSERT_TRUE(WaitFor([&] { return m_store->m_transactions.load() > transactions; }));
    ASSERT_TRUE(WaitFor([&] {
      for (int i = 0; i < 50; ++i) {
        m_tracker->RaisePing("filler", 1);
        ++fillers;
      }
      return m_forwarder->GetOverflowCount() > before;
    }));
    full = m_forwarder->GetOverflowCount();
    m_tracker->RaiseAdapter("en8", 1);
    EXPECT_EQ(m_forwarder->GetOverflowCount(), full + 1);
  }
  // The queue has room again only once every filler it took is written: the run held by the
  // lock commits first, while the rest still fill the queue.
  const uint64_t taken = fillers - (full - before);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Row> all = ReadRows(m_files.Database());
    return static_cast<uint64_t>(std::count_if(all.begin(), all.end(), [](const Row& row) {
             return row.record.value("target", "") == "filler";
           })) == taken;
  })) << taken << " fillers taken";
  m_tracker->RaiseAdapter("en8", 1);
  rows = RowsAfterMarker("refused");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(Names(rows, rows.size() - 2), (std::vector<std::string>{"en8", "refused"}));
  EXPECT_EQ(m_forwarder->GetOverflowCount(), full + 1);
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 1u);
}

TEST_F(LoopbackFaultTest, ADatabaseLockedLongerThanTheQueueLastsLosesOnlyTheCountedOverflow) {
  ASSERT_TRUE(m_settings->WriteValue(quelt::config::Key("LoopbackForwarder/QueueMaxEvents"), 100));
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  auto sqlite = store::SQLiteDb::CreateInstance(m_group);
  // Locked far beyond the busy timeout: many attempts, more than failures are given.
  sqlite->SetBusyTimeout(20ms);
  m_store = std::make_shared<FaultyStore>(sqlite);
  LoopbackForwarder::Environment environment = Fast();
  environment.store = m_store;
  environment.writeRetry.attempts = 2;
  ASSERT_TRUE(Create(environment));
  ASSERT_EQ(WaitRows(2).size(), 2u);

  constexpr int kRaised = 400;
  {
    AgentLock lock(m_files.Database());
    const int transactions = m_store->m_transactions.load();
    for (int i = 0; i < kRaised; ++i) {
      m_tracker->RaisePing(("p" + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
    }
    ASSERT_TRUE(WaitFor([&] { return m_store->m_transactions.load() >= transactions + 6; }));
    EXPECT_EQ(ReadRows(m_files.Database()).size(), 2u);
  }
  // The wait is one episode: one line when it began, one when it ended.
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->CountContaining("Writing to VASQ database again, path: " +
                                   m_files.Database()) == 1;
  }));
  EXPECT_EQ(m_sink->CountContaining("Can not write to VASQ database, waiting, path: " +
                                    m_files.Database() +
                                    ", reason: locked by another connection, status: Timeout"),
            1u);
  // Once the lock is gone writing resumes by itself: the run it held and the full queue
  // behind it, in order; the rest was dropped at the bound, counted, and logged once for each
  // episode (the first may have ended while the run lingered, before all were raised).
  const uint64_t overflow = m_forwarder->GetOverflowCount();
  EXPECT_GT(overflow, 0u);
  const std::regex episode(
      "Dropped ([0-9]+) events, the write queue was full \\(at most 100 events, 67108864 "
      "bytes\\)");
  uint64_t logged = 0;
  EXPECT_TRUE(WaitFor([&] {
    logged = 0;
    for (const std::string& text : m_sink->Texts()) {
      std::smatch match;
      if (std::regex_match(text, match, episode)) {
        logged += std::stoull(match[1]);
      }
    }
    return logged == overflow;
  })) << logged
      << " of " << overflow;
  const size_t written = kRaised - overflow;
  EXPECT_GE(written, 100u);
  ASSERT_EQ(WaitRows(2 + written).size(), 2 + written);
  std::vector<Row> rows = RowsAfterMarker("after");
  ASSERT_EQ(rows.size(), 2 + written + 1);
  int previous = -1;
  for (size_t i = 2; i < 2 + written; ++i) {
    int number = std::stoi(rows[i].record["target"].get<std::string>().substr(1));
    ASSERT_GT(number, previous) << "in the order raised";
    previous = number;
  }
  EXPECT_EQ(rows[2].record["target"], "p0");
  EXPECT_EQ(m_forwarder->GetOverflowCount(), overflow);
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

TEST_F(LoopbackFaultTest, ARowKeyTakenAlreadyMovesOnToTheNextCounter) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  m_store->m_takenCounters = 2;
  m_tracker->RaisePing("moved", 1);
  std::vector<Row> rows = WaitRows(3);
  ASSERT_EQ(rows.size(), 3u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(rows[2].key, match, std::regex("_tressil_r_[0-9]+_([0-9]+)_morva")));
  EXPECT_EQ(match[1], "5");
}

TEST_F(LoopbackFaultTest, StoppingWritesWhatIsQueuedFirst) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  m_store->m_delay = 5ms;
  for (int i = 0; i < 30; ++i) {
    m_tracker->RaisePing("queued", i);
  }
  ASSERT_EQ(m_register->Stop(), TlmStatus::Success);
  EXPECT_EQ(ReadRows(m_files.Database()).size(), 32u);
  EXPECT_TRUE(m_sink->Contains("Closed VASQ database, loopbackState: Stopping"));
}

TEST_F(LoopbackFaultTest, AStopWithAnUnwritableDatabaseEndsSoonAndCountsWhatItDrops) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  m_store->m_delay = 2ms;
  m_store->m_failures = 1'000'000;
  for (int i = 0; i < 50; ++i) {
    m_tracker->RaisePing("lost", i);
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(m_register->Stop(), TlmStatus::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 50u);
  // Not every queued event waited for its own failed attempts.
  EXPECT_LT(m_store->m_inserts.load(), 2 + 50 * 3);
}

TEST_F(LoopbackFaultTest, ChangesThatArriveWhileForwardingStopsAreNotLost) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(CreateFaulty());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  // Slow writes keep the drain of each change busy while the next changes come in.
  m_store->m_delay = 2ms;
  std::atomic<bool> raising{true};
  std::thread raiser([&] {
    for (uint32_t i = 0; raising; ++i) {
      m_tracker->RaisePing("flapping", i);
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < 6; ++i) {
    m_files.WriteConfig(i % 2 == 1);
    m_localConfig->Set(i % 3 == 2 ? QuorvMode::Disabled : QuorvMode::ZOL);
    std::this_thread::sleep_for(10ms);
  }
  m_localConfig->Set(QuorvMode::ZOL);
  m_files.WriteConfig(true);
  // The last word: enabled, whatever came in while earlier changes were waiting.
  EXPECT_TRUE(WaitState(State::Connected));
  raising = false;
  raiser.join();
  m_store->m_delay = 0ms;
  // Events reach the forwarder again once its last subscription has reached the tracker.
  EXPECT_TRUE(WaitFor([&] {
    m_tracker->RaisePing("settled", 0);
    std::this_thread::sleep_for(20ms);
    auto rows = ReadRows(m_files.Database());
    return !rows.empty() && rows.back().record.value("target", "") == "settled";
  }));
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

TEST_F(LoopbackForwarderTest, ConfiguredSubscriptionsWorkWithAndWithoutTheLock) {
  ASSERT_EQ(m_register->CreateTracker<testing::LatencyTestTracker>("LatencyTracker"),
            TlmStatus::Success);
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitState(State::Connected));
  // The latency configuration subscribed both events under the forwarder's lock.
  auto lan = m_forwarder->GetSubscription("LatencyTracker", "lan_gw_latency");
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->m_config, "{\"ip_version\": \"both\", \"sample_interval_seconds\": 600}");

  // From a thread without the lock.
  m_forwarder->ConfigUnsubscribe("LatencyTracker", "lan_gw_latency");
  EXPECT_FALSE(m_forwarder->GetSubscription("LatencyTracker", "lan_gw_latency"));
  m_forwarder->ConfigSubscribe("LatencyTracker", "lan_gw_latency", "{\"x\": 1}");
  lan = m_forwarder->GetSubscription("LatencyTracker", "lan_gw_latency");
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->m_config, "{\"x\": 1}");

  // Disabled: both are ignored.
  m_files.WriteConfig(false);
  ASSERT_TRUE(WaitState(State::Disabled));
  m_forwarder->ConfigSubscribe("LatencyTracker", "wan_dns_latency", "{}");
  EXPECT_TRUE(
      m_sink->Contains("Loopback Forwarder is disabled, so the config subscribe call is ignored."));
  m_forwarder->ConfigUnsubscribe("LatencyTracker", "wan_dns_latency");
  EXPECT_TRUE(m_sink->Contains(
      "Loopback Forwarder is disabled, so the config unsubscribe call is ignored."));
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("LatencyTracker"), 0u);
}

TEST_F(LoopbackForwarderTest, TheResyncTimerAsksForTheFullStateAgain) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  // The resync timer fires when the test moves its clock: the first state answer is written
  // and committed before the first re-synchronisation however slow the machine is (an entity
  // not yet committed would rightly be written again).
  auto timers = std::make_shared<testing::ManualTimerExecutor>();
  LoopbackForwarder::Environment environment = Fast();
  environment.executor = timers;
  environment.resyncPeriod = 300ms;
  ASSERT_TRUE(Create(environment));
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(WaitCommitted(2));
  const int before = m_tracker->m_subscriptions;
  for (int resyncs = 1; resyncs <= 2; ++resyncs) {
    timers->Advance(timers->Now() + std::chrono::nanoseconds(*environment.resyncPeriod).count());
    ASSERT_TRUE(WaitFor([&] { return m_tracker->m_subscriptions >= before + resyncs; }));
  }
  EXPECT_TRUE(m_sink->Contains("Re-syncing snapshot entities"));
  // Unchanged entities of a re-synchronisation are not written again.
  EXPECT_EQ(Names(RowsAfterMarker("resynced"), 2), (std::vector<std::string>{"resynced"}));
}

TEST_F(LoopbackForwarderTest, WithoutTheMirrorEverySnapshotIsWritten) {
  ASSERT_TRUE(
      m_settings->WriteValue(quelt::config::Key("LoopbackForwarder/EnableSnapshotMirror"), false));
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  EXPECT_EQ(m_forwarder->GetMirror(), nullptr);
  ASSERT_EQ(WaitRows(2).size(), 2u);
  m_tracker->RaiseAdapter("en0", 100);
  EXPECT_EQ(Names(RowsAfterMarker("plain"), 2), (std::vector<std::string>{"en0", "plain"}));
  EXPECT_TRUE(m_sink->Contains("Quorv Snapshot Mirror is not enabled"));
}

bool HasAll(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

TEST_F(LoopbackForwarderTest, ADatabaseDeletedOrReplacedWhileWritingIsFollowedByItsPath) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(WaitCommitted(2));
  const std::string db = m_files.Database();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"deleted-then-made-anew",
       [&] {
         fs::remove(db);
         m_files.CreateDatabase();
       }},
      {"moved-away-and-replaced",
       [&] {
         fs::rename(db, db + ".old");
         m_files.CreateDatabase();
       }},
      {"renamed-over", [&] {
         m_files.CreateDatabase(db + ".new");
         fs::rename(db + ".new", db);
       }}};
  uint64_t reopens = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The rows after the change reach the file now at the path, and so does every entity.
    m_tracker->RaisePing(c.what, 1);
    EXPECT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {c.what, "en0", "en1"}); }));
    EXPECT_EQ(m_forwarder->GetReopenCount(), ++reopens);
  }
  EXPECT_EQ(m_sink->CountContaining("VASQ database opened again by its path, path: " + db), 3u);

  // Deleted and not made again: the rows wait, with one line, until the file is back.
  fs::remove(db);
  for (int i = 0; i < 10; ++i) {
    m_tracker->RaisePing(("gone" + std::to_string(i)).c_str(), 1);
  }
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->CountContaining("Can not write to VASQ database, waiting, path: " + db +
                                   ", reason: the file is gone, status: NotFound") == 1;
  }));
  m_files.CreateDatabase();
  EXPECT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {"gone0", "gone9", "en1"}); }));
  EXPECT_EQ(m_sink->CountContaining("Can not write to VASQ database, waiting"), 1u);
  EXPECT_TRUE(WaitFor(
      [&] { return m_sink->CountContaining("Writing to VASQ database again, path: " + db) == 1; }));
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

TEST_F(LoopbackForwarderTest, AWriteAheadLogRemovedUnderTheConnectionIsNoticed) {
  m_files.WriteConfig(true);
  const std::string db = m_files.Database();
  {
    // The agent's database in write-ahead mode, as the agent makes it.
    sqlite3* agent = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &agent), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(agent, "PRAGMA journal_mode=WAL; create table logs (key TEXT PRIMARY "
                                  "KEY, value TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(agent);
  }
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  ASSERT_TRUE(fs::exists(db + "-wal"));
  fs::remove(db + "-wal");
  // What was written after the removal reaches the agent, and so does every entity again.
  m_tracker->RaisePing("after-log", 1);
  EXPECT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {"after-log", "en0", "en1"}); }));
  EXPECT_EQ(m_sink->CountContaining("reason: its write-ahead log was removed"), 1u);

  // Removed again while a reader of the agent's opens: it makes a new, empty log and holds the
  // shared index of the one that went, so the forwarder's connection opened meanwhile finds the
  // log shorter than its index. The rows wait until the reader lets go, then reach the file.
  // The reader finds the index sound instead when the forwarder wrote between the removal and
  // the reader (it made the new log itself) or its log had been copied into the file whole:
  // then the forwarder mends at its next write, and the removal is tried again.
  sqlite3* reader = nullptr;
  size_t removals = 0;
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    removals = m_sink->CountContaining("reason: its write-ahead log was removed");
    ASSERT_TRUE(fs::exists(db + "-wal"));
    fs::remove(db + "-wal");
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    held = sqlite3_exec(reader, "select count(*) from logs", nullptr, nullptr, nullptr) !=
           SQLITE_OK;
    if (!held) {
      sqlite3_close_v2(reader);
      reader = nullptr;
      // Its entities may follow it, when the write opened the file again.
      const std::string marker = "log-made-again-" + std::to_string(attempt);
      m_tracker->RaisePing(marker.c_str(), 1);
      ASSERT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {marker}); }));
    }
  }
  ASSERT_TRUE(held) << "the reader never held the index of a removed log";
  m_tracker->RaisePing("held-log", 1);
  // Whether the forwarder's writes read a page that the stale index places in the log depends
  // on which pages they touch: when they do, the forwarder waits, says so once, and writes when
  // the reader lets go; when they do not, the row is written at once. Never is it dropped.
  const std::string damaged =
      "Can not write to VASQ database, waiting, path: " + db + ", reason: the file is damaged";
  EXPECT_TRUE(WaitFor([&] {
    return m_sink->CountContaining(damaged) == 1 || HasAll(Names(ReadRows(db)), {"held-log"});
  }));
  const bool waited = m_sink->CountContaining(damaged) == 1;
  sqlite3_close_v2(reader);
  EXPECT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {"held-log", "en0", "en1"}); }));
  EXPECT_EQ(m_sink->CountContaining("reason: its write-ahead log was removed"), removals + 1);
  if (waited) {
    // The wait may have changed its reason (the reader's lock, the index again) on lines of
    // their own before it ended; its end is told.
    EXPECT_TRUE(WaitFor([&] {
      return m_sink->CountContaining("Writing to VASQ database again, path: " + db) >= 1;
    }));
  }
  m_tracker->RaisePing("after-reader", 1);
  EXPECT_TRUE(WaitFor([&] { return HasAll(Names(ReadRows(db)), {"after-reader"}); }));
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

TEST_F(LoopbackForwarderTest, ADamagedDatabaseIsReportedOnceAndItsRowsWaitForARepair) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  const std::string db = m_files.Database();
  {
    // Overwritten in place: the same file, no longer a database.
    std::ofstream out(db, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(8192, 'x');
  }
  for (int i = 0; i < 20; ++i) {
    m_tracker->RaisePing(("damaged" + std::to_string(i)).c_str(), 1);
  }
  ASSERT_TRUE(WaitFor([&] {
    return m_sink->CountContaining(
               "reason: the file is damaged (malformed, or not a database), status: InvalidFile") ==
           1;
  }));
  // The agent puts a good database in its place, renamed over the damaged one (a removal before
  // it would be a second reason to wait, told on a line of its own): what waited is written there.
  m_files.CreateDatabase(db + ".new");
  fs::rename(db + ".new", db);
  EXPECT_TRUE(
      WaitFor([&] { return HasAll(Names(ReadRows(db)), {"damaged0", "damaged19", "en0"}); }));
  EXPECT_EQ(m_sink->CountContaining("Can not write to VASQ database, waiting"), 1u);
  EXPECT_EQ(m_forwarder->GetDroppedWriteCount(), 0u);
}

TEST_F(LoopbackForwarderTest, TheMirrorsRecordIsOnDiskAtOnceSoACrashWritesNoEntityTwice) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  // The marker's run comes after the entities' run and its save.
  ASSERT_EQ(Names(RowsAfterMarker("committed")),
            (std::vector<std::string>{"en0", "en1", "committed"}));
  // What a kill would leave: the mirror's files as they are now, before a stop saves them.
  const fs::path mirror = std::string(m_forwarder->GetMirror()->GetMirrorPath());
  const fs::path crashed = m_files.Root().Path() + "/crashed-mirror";
  fs::copy(mirror, crashed, fs::copy_options::recursive);
  Restart();
  fs::remove_all(mirror);
  fs::copy(crashed, mirror, fs::copy_options::recursive);
  ASSERT_TRUE(Create());
  ASSERT_TRUE(WaitSubscribed());
  EXPECT_EQ(Names(RowsAfterMarker("restarted"), 3), (std::vector<std::string>{"restarted"}));
}

TEST_F(LoopbackForwarderTest, AnAgentConfigurationIsCheckedAtEveryLoadAndFollowedByItsPath) {
  m_files.WriteConfig(true);
  m_files.CreateDatabase();
  ASSERT_TRUE(Create());
  ASSERT_EQ(WaitRows(2).size(), 2u);
  const std::string conf = m_files.Conf();
  const std::string staged = m_files.Root().Path() + "/staged.conf";

  // A link in the file's place for a moment: refused once.
  fs::copy_file(conf, staged);
  fs::create_symlink(staged, conf + ".link");
  fs::rename(conf + ".link", conf);
  ASSERT_TRUE(WaitState(State::Disabled));
  ASSERT_TRUE(Logged("Refusing VASQ config, path: " + conf + ", reason: symbolic link"));
  // Root's regular file back at the path, with the very same content: forwarding resumes.
  m_files.WriteConfig(true);
  ASSERT_TRUE(WaitState(State::Connected));
  EXPECT_EQ(m_sink->Count("Refusing VASQ config, path: " + conf + ", reason: symbolic link"), 1u);

  // A file that does not parse: said once with its reason, the last good settings kept.
  for (int i = 0; i < 3; ++i) {
    testing::WriteFile(conf + ".new", "{\"Enabled\": true, \"DatabasePath\": ", 0644);
    fs::rename(conf + ".new", conf);
    ASSERT_TRUE(WaitFor([&] {
      return m_sink->CountContaining("VASQ config not applied, the last good one is kept, path: " +
                                     conf + ", reason: ") == 1;
    }));
  }
  EXPECT_EQ(m_forwarder->GetLoopbackState(), State::Connected);
  EXPECT_EQ(Names(RowsAfterMarker("kept"), 2), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace telemetry

namespace telemetry {
namespace {

TEST(DatabaseFileIdentityTest, AFileMadeAnewUnderTheSamePathHasAnotherIdentity) {
  testing::TestRoot root;
  std::string path = root.Path() + "/vasq.db";
  EXPECT_EQ(DatabaseFileIdentity(path), path + "\n?");
  testing::WriteFile(path, "", 0644);
  quelt::PlatformString first = DatabaseFileIdentity(path);
  EXPECT_EQ(DatabaseFileIdentity(path), first);
  testing::WriteFile(path, "more", 0644);
  EXPECT_EQ(DatabaseFileIdentity(path), first);
  // Deleted and made again: the inode number may come back, the birth time does not.
  for (int i = 0; i < 5; ++i) {
    std::filesystem::remove(path);
    testing::WriteFile(path, "", 0644);
    EXPECT_NE(DatabaseFileIdentity(path), first);
  }
}

}  // namespace
}  // namespace telemetry
