// Cost of log calls and of rendering a log line.
//
// Goals: a call below the logger's level under 5 ns; an enabled call with a
// 60-character message into a sink that discards under 1 us, allocating
// nothing for messages under 500 characters; a line rendered by the default
// formatter in at most 300 ns. "allocs/call" counts global operator new calls
// per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "log/defaultFormatter.h"
#include "log/logger.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using quelt::log::Level;

class DiscardSink : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message& message) override { benchmark::DoNotOptimize(&message); }
};

std::shared_ptr<quelt::log::Logger> MakeLogger() {
  return quelt::log::CreateLogger("telemetry::Bench", {std::make_shared<DiscardSink>()});
}

void ReportAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_LogBelowLevel(benchmark::State& state) {
  auto logger = MakeLogger();  // level info
  const auto location = QUELT_SOURCE_LOCATION;
  int value = 7;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    logger->Debug(location, "skipped {} {}", value, "text");
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_LogBelowLevel);

void BM_LogBelowLevelMacro(benchmark::State& state) {
  auto logger = MakeLogger();
  int value = 7;
  for (auto _ : state) {
    QUELT_LOG_TRACE(logger, "skipped {} {}", value, "text");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowLevelMacro);

// An enabled call whose text is state.range(0) characters long.
void BM_LogEnabledIntoDiscardingSink(benchmark::State& state) {
  auto logger = MakeLogger();
  const auto location = QUELT_SOURCE_LOCATION;
  // "Connection 12 to loopback closed after 250 ms: " is 47 characters; the
  // padding argument makes up the rest.
  const std::string padding(static_cast<std::size_t>(state.range(0)) - 47, 'x');
  const quelt::PlatformString peer("loopback");
  int id = 12;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    logger->Info(location, "Connection {} to {} closed after {} ms: {}", id, peer, 250, padding);
  }
  state.counters["chars"] = static_cast<double>(47 + padding.size());
  ReportAllocations(state, before);
}
BENCHMARK(BM_LogEnabledIntoDiscardingSink)->Arg(60)->Arg(499)->Arg(600);

void BM_DefaultFormatterFormat(benchmark::State& state) {
  quelt::log::DefaultFormatter<char> formatter;
  const std::string text = "Starting TlmApp with 42 trackers and 3 forwarders";
  quelt::log::Message message;
  message.level = Level::Info;
  message.loggerName = "telemetry::App";
  message.text = text.data();
  message.textSize = text.size();
  message.location = {"src/lib/tlmApp/tlmApp.cpp", 87, "Start"};
  message.timestamp = quelt::log::PlatformGetTimestamp();
  message.threadId = quelt::log::PlatformGetCurrentThreadId();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    quelt::log::FormatBuffer<char> buffer;
    formatter.Format(message, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DefaultFormatterFormat);

// The same line with its instant 1 ms later each time: a new second every 1,000 lines, whose
// local time is converted anew.
void BM_DefaultFormatterFormatAdvancing(benchmark::State& state) {
  quelt::log::DefaultFormatter<char> formatter;
  const std::string text = "Starting TlmApp with 42 trackers and 3 forwarders";
  quelt::log::Message message;
  message.level = Level::Info;
  message.loggerName = "telemetry::App";
  message.text = text.data();
  message.textSize = text.size();
  message.location = {"src/lib/tlmApp/tlmApp.cpp", 87, "Start"};
  message.timestamp = quelt::log::PlatformGetTimestamp();
  message.threadId = quelt::log::PlatformGetCurrentThreadId();
  for (auto _ : state) {
    message.timestamp += 1000;
    quelt::log::FormatBuffer<char> buffer;
    formatter.Format(message, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_DefaultFormatterFormatAdvancing);

}  // namespace

BENCHMARK_MAIN();
