// Throughput of the file sink and the cost of a log call into it.
//
// Goals: the calling thread never waits for the disk (an enabled call costs
// one formatting, one copy and one short lock, in the order of a
// microsecond), and the writer thread sustains lines from 8 logging threads.
//
//  BM_LogCallIntoFileSink/threads:N  the cost of one enabled call on the
//    calling thread while the writer runs; "dropped" counts lines refused by
//    a full queue (none while the writer keeps up).
//  BM_WriterSustainedRate/8/<lines>  8 threads log <lines> lines in all, as
//    fast as they can; the time runs until every line is on disk.
//    "written/s" is the writer's sustained rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/defaultFormatter.h"
#include "log/logger.h"
#include "tlmLogger/tlmFileSink.h"

namespace {

using quelt::log::Level;
using telemetry::TlmFileSink;

constexpr std::uint64_t kMiB = 1048576;

std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tlmlog-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

std::shared_ptr<TlmFileSink<char>> MakeSink(const std::string& folder) {
  auto sink = std::make_shared<TlmFileSink<char>>(
      folder + "/logs", "kv7orsk", 30, 50 * kMiB, 50 * kMiB, 0, Level::Info, false,
      std::make_unique<quelt::log::DefaultFormatter<char>>(),
      "## Version:'1.0.0', Commandline: 'bench'\n", "## Closing log.\n", false);
  sink->Start();
  return sink;
}

// One sink and logger shared by the threads of a run.
struct Shared {
  std::string folder;
  std::shared_ptr<TlmFileSink<char>> sink;
  std::shared_ptr<quelt::log::Logger> logger;
};
Shared* g_shared = nullptr;

void BM_LogCallIntoFileSink(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = new Shared;
    g_shared->folder = MakeFolder();
    g_shared->sink = MakeSink(g_shared->folder);
    g_shared->logger = quelt::log::CreateLogger("telemetry::Bench", {g_shared->sink});
  }
  // The threads start together after thread 0's setup.
  const auto location = QUELT_SOURCE_LOCATION;
  int i = 0;
  for (auto _ : state) {
    g_shared->logger->Info(location, "connection {} opened for forwarder {}, stream {}", ++i,
                           "LoopbackForwarder", 42);
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(g_shared->sink->GetDroppedLineCount());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_shared->sink->Stop();
    std::error_code ec;
    std::filesystem::remove_all(g_shared->folder, ec);
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_LogCallIntoFileSink)->Threads(1)->Threads(8)->UseRealTime();

void BM_WriterSustainedRate(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  const auto lines = static_cast<std::int64_t>(state.range(1));
  std::int64_t written = 0;
  std::int64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = MakeFolder();
    auto sink = MakeSink(folder);
    auto logger = quelt::log::CreateLogger("telemetry::Bench", {sink});
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const auto location = QUELT_SOURCE_LOCATION;
        for (std::int64_t i = t; i < lines; i += threads) {
          logger->Info(location, "connection {} opened for forwarder {}, stream {}", i,
                       "LoopbackForwarder", t);
        }
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
    sink->FlushNow(std::chrono::seconds(60));
    state.PauseTiming();
    const auto lost = static_cast<std::int64_t>(sink->GetDroppedLineCount());
    dropped += lost;
    written += lines - lost;
    sink->Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.ResumeTiming();
  }
  state.counters["written/s"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_WriterSustainedRate)
    ->Args({8, 400000})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The writer alone: batches of formatted 120-byte lines through the file
// writer, as the writer thread hands them over.
void BM_FileWriterProcess(benchmark::State& state) {
  const std::string folder = MakeFolder();
  telemetry::LoggerPolicy policy;
  policy.level = Level::Info;
  policy.maxNumFiles = 30;
  policy.maxFileSize = 50 * kMiB;
  policy.maxTraceFileSize = 50 * kMiB;
  policy.folder = folder;
  policy.fileName = "kv7orsk";
  telemetry::FileLoggerLib writer(policy, "## open\n", "## close\n", false);
  writer.Start();
  std::vector<telemetry::LogLine> batch(1024);
  std::string text(119, 'x');
  text.push_back('\n');
  for (auto _ : state) {
    for (auto& line : batch) {
      line.text = std::make_unique<char[]>(text.size() + 1);
      std::memcpy(line.text.get(), text.data(), text.size());
      line.size = static_cast<std::int32_t>(text.size());
    }
    writer.Process(batch);
  }
  writer.Stop();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_FileWriterProcess);

}  // namespace

BENCHMARK_MAIN();
