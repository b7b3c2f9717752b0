// Events per second through the loopback forwarder into the agent's database, beside raw
// single-row inserts of the same records.
//
// Both databases are in WAL mode and every connection runs with synchronous=NORMAL (set by an
// SQLite auto-extension of this program, so the store itself is not changed). One iteration
// raises a batch of plain events at the forwarder and waits until all their rows are written,
// then inserts the same records, under keys of the same form, one autocommit statement each
// through a prepared statement on a connection of its own. The counters give both rates and
// their ratio; the goal is a ratio of at least 0.8.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopbackForwarder/loopbackSerializer.h"
#include "loopbackForwarder/loopbackTestSupport.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using quelt::PlatformString;

int SetNormalSync(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return SQLITE_OK;
}

void MakeWalDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "create table if not exists logs (key TEXT PRIMARY KEY, value TEXT)", nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
}

class RawWriter {
 public:
  explicit RawWriter(const std::string& path) {
    sqlite3_open(path.c_str(), &m_db);
    sqlite3_busy_timeout(m_db, 5000);
    sqlite3_prepare_v2(m_db, "insert into logs (key, value) values (?1, ?2)", -1, &m_insert,
                       nullptr);
  }
  ~RawWriter() {
    sqlite3_finalize(m_insert);
    sqlite3_close(m_db);
  }
  bool Insert(const std::string& key, const std::string& value) {
    sqlite3_bind_text(m_insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    int rc = sqlite3_step(m_insert);
    sqlite3_reset(m_insert);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
};

void BM_LoopbackForwarderBesideRawInserts(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&SetNormalSync));

  testing::AgentFiles files;
  MakeWalDatabase(files.Database());
  std::string rawPath = files.Root().Path() + "/agent/raw.db";
  MakeWalDatabase(rawPath);
  files.WriteConfig(true);

  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Error);
  auto settings =
      quelt::config::CreateMemoryStorage({{quelt::config::Key("LoopbackForwarder/VasqConfPath"),
                                           quelt::config::Value(PlatformString(files.Conf()))}});
  auto systemInfo = std::make_shared<SystemInfo>(nullptr, nullptr);
  auto localConfig = std::make_shared<testing::FakeLocalConfig>(group);
  localConfig->Set(QuorvMode::ZOL);
  auto connector = std::make_shared<testing::FakeConnector>(settings, group, systemInfo);
  connector->Set(EnabledStatusByWendle::Enabled);

  auto trackers = TrackerRegister::GetInstance();
  trackers->Start(settings, group);
  trackers->CreateTracker<testing::TestTracker>("TestTracker");
  auto tracker =
      std::static_pointer_cast<testing::TestTracker>(trackers->GetTracker("TestTracker"));
  tracker->SetAdapters({});
  // Counts the rows the forwarder has written.
  auto store = std::make_shared<testing::FaultyStore>(store::SQLiteDb::CreateInstance(group));
  LoopbackForwarder::Environment environment;
  environment.store = store;
  auto created = trackers->CreateForwarder<LoopbackForwarder>(
      "LoopbackForwarder", settings, group, std::shared_ptr<WendleConnector>(connector), systemInfo,
      std::shared_ptr<QuorvLocalConfig>(localConfig), std::shared_ptr<quelt::config::Storage>(),
      environment);
  if (!created) {
    state.SkipWithError("the forwarder did not start");
    return;
  }
  auto forwarder = *created;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((forwarder->GetLoopbackState() != LoopbackForwarder::LoopbackState::Connected ||
          tracker->m_subscriptions == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }

  // The same records, made once, for the raw inserts.
  std::vector<std::string> records;
  for (int i = 0; i < batch; ++i) {
    auto data = tracker->MakeEventData<testing::PingData>("gateway-" + std::to_string(i), i);
    auto event =
        std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Quorv, data);
    auto record = LoopbackSerializer::SerializeEvent(
        event, std::make_shared<QuorvDecorator>(nullptr, systemInfo), systemInfo);
    records.push_back(record ? *record : std::string("{}"));
  }
  RawWriter rawWriter(rawPath);

  std::chrono::nanoseconds forwarderTime{0};
  std::chrono::nanoseconds rawTime{0};
  int64_t written = 0;
  uint64_t rawCounter = 0;
  auto throughForwarder = [&] {
    uint64_t target = store->Written() + static_cast<uint64_t>(batch);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      tracker->RaisePing("gateway", static_cast<uint32_t>(i));
    }
    store->WaitWritten(target, 60s);
    forwarderTime += std::chrono::steady_clock::now() - start;
  };
  auto raw = [&] {
    auto start = std::chrono::steady_clock::now();
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    for (const std::string& record : records) {
      rawWriter.Insert(fmt::format("_tressil_r_{}_{}_morva", seconds, ++rawCounter), record);
    }
    rawTime += std::chrono::steady_clock::now() - start;
  };
  // Alternating which goes first spreads the disk's moods (and the checkpoints) evenly.
  bool forwarderFirst = true;
  for (auto _ : state) {
    if (forwarderFirst) {
      throughForwarder();
      raw();
    } else {
      raw();
      throughForwarder();
    }
    forwarderFirst = !forwarderFirst;
    written += batch;
  }

  double forwarderRate =
      static_cast<double>(written) / std::chrono::duration<double>(forwarderTime).count();
  double rawRate = static_cast<double>(written) / std::chrono::duration<double>(rawTime).count();
  state.counters["forwarder_per_s"] = forwarderRate;
  state.counters["raw_per_s"] = rawRate;
  state.counters["ratio"] = forwarderRate / rawRate;
  state.counters["dropped"] = static_cast<double>(forwarder->GetDroppedWriteCount());

  trackers->Stop();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&SetNormalSync));
}

BENCHMARK(BM_LoopbackForwarderBesideRawInserts)
    ->Arg(500)
    ->Iterations(40)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telemetry

BENCHMARK_MAIN();
