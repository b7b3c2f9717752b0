// Events per second through the loopback forwarder into the agent's database, beside raw
// inserts of the same records into a database of its own, in the same run.
//
// Both databases are in WAL mode and every connection keeps the settings a fresh agent
// database has: synchronous FULL (set by an SQLite auto-extension of this program, so the
// store itself is not changed). One iteration raises a batch of plain events at the forwarder
// and waits until all their rows are written; then inserts the same records, under keys of the
// same form, through a prepared statement on a connection of its own: as autocommit single-row
// inserts (a slice of the batch: each costs a sync) and as transactions of 500 rows. The
// counters give the three rates and the two ratios; the goals are at least 5 times the
// single-row rate and at least half the batched one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <clocale>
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

// A slice of the batch for the single-row inserts, which sync once each.
constexpr int kSingleRowSlice = 50;
constexpr int kRawTransactionRows = 500;

int SetFullSync(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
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
  bool Execute(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == 0; }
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
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&SetFullSync));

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
  std::chrono::nanoseconds singleTime{0};
  std::chrono::nanoseconds batchedTime{0};
  int64_t written = 0;
  int64_t singleWritten = 0;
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
  auto key = [&] {
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return fmt::format("_tressil_r_{}_{}_morva", seconds, ++rawCounter);
  };
  auto singleRows = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < std::min(batch, kSingleRowSlice); ++i) {
      rawWriter.Insert(key(), records[static_cast<size_t>(i)]);
      ++singleWritten;
    }
    singleTime += std::chrono::steady_clock::now() - start;
  };
  auto batchedRows = [&] {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < records.size(); i += kRawTransactionRows) {
      rawWriter.Execute("BEGIN");
      for (size_t j = i; j < std::min(records.size(), i + kRawTransactionRows); ++j) {
        rawWriter.Insert(key(), records[j]);
      }
      rawWriter.Execute("COMMIT");
    }
    batchedTime += std::chrono::steady_clock::now() - start;
  };
  // Turns about which goes first spread the disk's moods (and the checkpoints) evenly.
  int turn = 0;
  for (auto _ : state) {
    switch (turn++ % 3) {
      case 0:
        throughForwarder();
        singleRows();
        batchedRows();
        break;
      case 1:
        singleRows();
        batchedRows();
        throughForwarder();
        break;
      default:
        batchedRows();
        throughForwarder();
        singleRows();
        break;
    }
    written += batch;
  }

  auto rate = [](int64_t rows, std::chrono::nanoseconds time) {
    return static_cast<double>(rows) / std::chrono::duration<double>(time).count();
  };
  double forwarderRate = rate(written, forwarderTime);
  double singleRate = rate(singleWritten, singleTime);
  double batchedRate = rate(written, batchedTime);
  state.counters["forwarder_per_s"] = forwarderRate;
  state.counters["single_row_per_s"] = singleRate;
  state.counters["batched_500_per_s"] = batchedRate;
  state.counters["x_single_row"] = forwarderRate / singleRate;
  state.counters["x_batched_500"] = forwarderRate / batchedRate;
  state.counters["rows_per_transaction"] =
      static_cast<double>(store->Written()) / std::max(1, store->m_transactions.load());
  state.counters["dropped"] =
      static_cast<double>(forwarder->GetDroppedWriteCount() + forwarder->GetOverflowCount());

  trackers->Stop();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&SetFullSync));
}

BENCHMARK(BM_LoopbackForwarderBesideRawInserts)
    ->Arg(500)
    ->Iterations(12)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  // The daemon's texts are UTF-8, and so is its locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
