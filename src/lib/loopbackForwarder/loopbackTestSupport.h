// Fixtures of the loopback forwarder's tests and benchmark: a tracker of analytics events, a
// device-agent connector and a local configuration the test sets, a store that fails or waits
// on demand, and a private agent configuration with its database.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/memoryStorage.h"
#include "loopbackForwarder/loopbackForwarder.h"
#include "store/sqliteDb.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "tracker/eventData.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

namespace telemetry::testing {

using quelt::PlatformString;

// "adapter": a snapshot entity keyed by its name.
class AdapterData : public EventDataImpl<AdapterData> {
 public:
  AdapterData(PlatformString name, uint32_t speed) : m_name(std::move(name)), m_speed(speed) {}

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  EventKeyType GetKeyType(unsigned, PropertiesDescType) const override {
    return EventKeyType::Text;
  }
  EventKey GetKey(unsigned, PropertiesDescType) const override { return EventKey(m_name); }

  PlatformString m_name;
  uint32_t m_speed;
};

// "ping": a plain event.
class PingData : public EventDataImpl<PingData> {
 public:
  PingData(PlatformString target, uint32_t ms) : m_target(std::move(target)), m_ms(ms) {}

  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  PlatformString m_target;
  uint32_t m_ms;
};

// "local_only": no analytics table, so never forwarded.
class LocalOnlyData : public EventDataImpl<LocalOnlyData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  int32_t m_value = 1;
};

inline const PropertyTable AdapterData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&AdapterData::m_name>("name")});
inline const PropertyTable AdapterData::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&AdapterData::m_name>("name").Quorv(10),
                         Property<&AdapterData::m_speed>("speed").Quorv(11)});
inline const PropertyTable PingData::s_apiPropertyDescs;
inline const PropertyTable PingData::s_quorvPropertyDescs = PropertyVersions(
    1,
    {Property<&PingData::m_target>("target").Quorv(10), Property<&PingData::m_ms>("ms").Quorv(11)});
inline const PropertyTable LocalOnlyData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&LocalOnlyData::m_value>("value")});
inline const PropertyTable LocalOnlyData::s_quorvPropertyDescs;

// A tracker whose state is a list of adapters.
class TestTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<AdapterData>("adapter", EventKind::SnapshotEntity, "device_adapter"),
      MakeEventDescriptor<PingData>("ping", EventKind::Event, "net_ping"),
      MakeEventDescriptor<LocalOnlyData>("local_only", EventKind::Event, "local"),
  };

  explicit TestTracker(PlatformString name) : Tracker(std::move(name), nullptr) {}

  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
  void OnSubscribeForwarder(const ForwarderPtr&, const EventSubcriptionList&,
                            StateList& state) override {
    ++m_subscriptions;
    std::lock_guard lock(m_adaptersMutex);
    for (const auto& [name, speed] : m_adapters) {
      state.push_back(MakeEventData<AdapterData>(name, speed));
    }
  }

  void SetAdapters(std::vector<std::pair<PlatformString, uint32_t>> adapters) {
    std::lock_guard lock(m_adaptersMutex);
    m_adapters = std::move(adapters);
  }
  void RaiseAdapter(const char* name, uint32_t speed,
                    EntityActiveState state = EntityActiveState::Active) {
    auto data = MakeEventData<AdapterData>(name, speed);
    data->SetEntityState(state);
    RaiseEvent(data);
  }
  void RaisePing(const char* target, uint32_t ms) {
    RaiseEvent(MakeEventData<PingData>(target, ms));
  }

  std::atomic<int> m_subscriptions{0};

 private:
  std::mutex m_adaptersMutex;
  std::vector<std::pair<PlatformString, uint32_t>> m_adapters = {{"en0", 100}, {"en1", 1000}};
};

// The latency events, whose subscriptions the latency configuration sets.
class LatencyData : public EventDataImpl<LatencyData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  uint32_t m_ms = 1;
};
inline const PropertyTable LatencyData::s_apiPropertyDescs;
inline const PropertyTable LatencyData::s_quorvPropertyDescs =
    PropertyVersions(1, {Property<&LatencyData::m_ms>("ms").Quorv(11)});

class LatencyTestTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<LatencyData>("lan_gw_latency", EventKind::Event, "latency"),
      MakeEventDescriptor<LatencyData>("wan_dns_latency", EventKind::Event, "latency"),
  };
  explicit LatencyTestTracker(PlatformString name) : Tracker(std::move(name), nullptr) {}
  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

// The analytics mode as the test sets it (delivered on the shared executor, like the real one).
class FakeLocalConfig : public QuorvLocalConfig {
 public:
  explicit FakeLocalConfig(const std::shared_ptr<quelt::log::LoggerGroup>& group)
      : QuorvLocalConfig(group, nullptr) {}
  TlmStatus Start() override { return TlmStatus::Success; }
  TlmStatus Stop() override { return TlmStatus::Success; }
  void OnConfigChangeCb() override {}
  void Set(QuorvMode mode) {
    std::lock_guard lock(m_mutex);
    SetQuorvMode(mode);
  }
};

// A connector whose status the test sets; a change is notified as the real one does.
class FakeConnector : public WendleConnector {
 public:
  FakeConnector(const std::shared_ptr<quelt::config::Storage>& settings,
                const std::shared_ptr<quelt::log::LoggerGroup>& group,
                const std::shared_ptr<SystemInfo>& systemInfo)
      : WendleConnector(settings, group, systemInfo, nullptr) {}
  TlmStatus Start() override { return TlmStatus::Success; }
  TlmStatus Stop() override { return TlmStatus::Success; }
  void RefreshWendleConfig() override {}
  void Set(EnabledStatusByWendle status, bool notify = true) {
    bool changed = false;
    {
      std::lock_guard lock(m_mutex);
      changed = SetEnabledStatus(status);
    }
    if (changed && notify) {
      NotifySubscribers(status, true);
    }
  }
};

// A store over SQLite that fails, waits or finds keys taken when told to.
class FaultyStore : public store::EventStore {
 public:
  explicit FaultyStore(std::shared_ptr<store::EventStore> inner) : m_inner(std::move(inner)) {}

  quelt::expected<std::string, TlmStatus> Get(std::string_view domain,
                                              std::string_view key) override {
    return m_inner->Get(domain, key);
  }
  TlmStatus Put(std::string_view domain, std::string_view key, std::string_view value) override {
    return m_inner->Put(domain, key, value);
  }
  TlmStatus PutBatch(std::string_view domain,
                     const std::vector<store::KeyValueView>& pairs) override {
    return m_inner->PutBatch(domain, pairs);
  }
  TlmStatus Remove(std::string_view domain, std::string_view key) override {
    return m_inner->Remove(domain, key);
  }
  quelt::expected<std::vector<std::string>, TlmStatus> Scan(std::string_view domain,
                                                            std::string_view prefix,
                                                            uint32_t max) override {
    return m_inner->Scan(domain, prefix, max);
  }
  TlmStatus Open(const PlatformString& path, const std::vector<std::string>& domains) override {
    return m_inner->Open(path, domains);
  }
  TlmStatus Close() override { return m_inner->Close(); }
  TlmStatus WriteTransaction(const std::function<TlmStatus()>& body) override {
    m_inTransaction = true;
    m_uncommitted = 0;
    TlmStatus status = m_inner->WriteTransaction([&] {
      TlmStatus written = body();
      if (written == TlmStatus::Success && m_commitFailures.load() > 0) {
        --m_commitFailures;
        return TlmStatus::Unexpected;  // as a commit that fails: everything is undone
      }
      return written;
    });
    m_inTransaction = false;
    ++m_transactions;
    if (status == TlmStatus::Success) {
      AddWritten(m_uncommitted);
    }
    return status;
  }
  TlmStatus Insert(std::string_view domain, std::string_view key, std::string_view value) override {
    ++m_inserts;
    if (std::chrono::milliseconds delay = m_delay.load(); delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
    if (m_takenCounters.load() > 0) {
      --m_takenCounters;
      return TlmStatus::AlreadyExists;
    }
    if (m_failures.load() > 0) {
      --m_failures;
      return TlmStatus::Unexpected;
    }
    if (!m_failingValue.empty() && value.find(m_failingValue) != std::string_view::npos) {
      return TlmStatus::Unexpected;
    }
    TlmStatus status = m_inner->Insert(domain, key, value);
    if (status == TlmStatus::Success) {
      if (m_inTransaction) {
        ++m_uncommitted;
      } else {
        AddWritten(1);
      }
    }
    return status;
  }

  // Rows written through this store so far.
  uint64_t Written() {
    std::lock_guard lock(m_writtenMutex);
    return m_written;
  }
  // Waits until `count` rows have been written in all, for at most `limit`.
  bool WaitWritten(uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_writtenMutex);
    m_awaited = count;
    return m_writtenChanged.wait_for(lock, limit, [&] { return m_written >= count; });
  }

  std::atomic<int> m_failures{0};        // the next inserts that fail
  std::atomic<int> m_commitFailures{0};  // the next transactions whose commit fails
  std::string m_failingValue;            // inserts of records that hold it fail; set it first
  std::atomic<int> m_takenCounters{0};   // the next keys that are taken already
  std::atomic<int> m_inserts{0};
  std::atomic<int> m_transactions{0};
  std::atomic<std::chrono::milliseconds> m_delay{
      std::chrono::milliseconds(0)};  // each insert waits

 private:
  void AddWritten(uint64_t rows) {
    if (rows == 0) {
      return;
    }
    bool reached = false;
    {
      std::lock_guard lock(m_writtenMutex);
      reached = m_written < m_awaited && m_written + rows >= m_awaited;
      m_written += rows;
    }
    // Only the awaited count wakes the waiter, so that waiting costs the writer nothing.
    if (reached) {
      m_writtenChanged.notify_all();
    }
  }

  std::shared_ptr<store::EventStore> m_inner;
  // The writer's own: transactions run on its thread only.
  bool m_inTransaction = false;
  uint64_t m_uncommitted = 0;
  std::mutex m_writtenMutex;
  std::condition_variable m_writtenChanged;
  uint64_t m_written = 0;
  uint64_t m_awaited = 0;
};

// One row of "logs".
struct Row {
  std::string key;
  nlohmann::json record;
};

// The rows of "logs" in the order they were inserted; empty when the table is missing.
inline std::vector<Row> ReadRows(const std::string& database) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "select key, value from logs order by rowid", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Row row;
      row.key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      row.record = nlohmann::json::parse(
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), nullptr, false);
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return rows;
}

// A private daemon root with the agent's configuration file and database beside it.
class AgentFiles {
 public:
  AgentFiles() {
    MakeFolders(m_root.Path() + "/agent", 0755);
    m_conf = m_root.Path() + "/agent/vasq-tlm.conf";
    m_database = m_root.Path() + "/agent/vasq.db";
  }

  // The agent's configuration, owned by root and writable by it alone unless `mode` says
  // otherwise. Replaced whole, as an editor would.
  void WriteConfig(bool enabled, const std::string& database, mode_t mode = 0644) const {
    std::string temporary = m_conf + ".new";
    WriteFile(temporary, nlohmann::json{{"Enabled", enabled}, {"DatabasePath", database}}.dump(),
              mode);
    std::rename(temporary.c_str(), m_conf.c_str());
  }
  void WriteConfig(bool enabled) const { WriteConfig(enabled, m_database); }
  // An empty database file, as the agent leaves it before its first write.
  void CreateDatabase(const std::string& path) const { WriteFile(path, "", 0644); }
  void CreateDatabase() const { CreateDatabase(m_database); }

  const TestRoot& Root() const { return m_root; }
  const std::string& Conf() const { return m_conf; }
  const std::string& Database() const { return m_database; }

 private:
  TestRoot m_root;
  std::string m_conf;
  std::string m_database;
};

}  // namespace telemetry::testing
