// Speed of reading configuration: a cached option read must stay under
// 100 ns (one shared lock and one hash lookup of the key text).
#include <benchmark/benchmark.h>

#include <string>

#include "config/memoryStorage.h"
#include "config/mutableProxyStorage.h"
#include "config/optionStorage.h"

namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::config::options::DeclareOption;

constexpr DeclareOption<int> kInterval{"Metrics/MetricLogInterval", 300, 60, 86400};
constexpr DeclareOption<bool> kEnabled{"Metrics/MetricLogEnabled", true};
constexpr DeclareOption<const char*> kPath{"Log/LogFolder", "/Library/Logs/kv7orsk"};

// A settings storage of a realistic size behind a proxy, as the daemon has it.
std::shared_ptr<quelt::config::OptionStorage> MakeOptions() {
  quelt::config::ValueMap values;
  for (int i = 0; i < 200; ++i) {
    values.emplace(Key("Component" + std::to_string(i / 10) + "/Option" + std::to_string(i)),
                   Value(std::int64_t{i}));
  }
  values.emplace(Key(kInterval.key), Value(std::int64_t{600}));
  auto proxy =
      std::make_shared<quelt::config::MutableProxyStorage>(quelt::config::CreateMemoryStorage(
          std::move(values), "", quelt::config::StorageFlag::ReadOnly));
  auto options = quelt::config::CreateOptionStorage(proxy, "BenchOptions");
  options->Define(kInterval);
  options->Define(kEnabled);
  options->Define(kPath);
  // More declared options, so the lookup is not into a tiny map.
  for (int i = 0; i < 40; ++i) {
    const std::string key = "Other/Option" + std::to_string(i);
    options->Define(DeclareOption<int>{key.c_str(), i});
  }
  return options;
}

void BM_CachedIntOptionRead(benchmark::State& state) {
  static auto options = MakeOptions();
  options->ReadValue(kInterval);  // fills the cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(options->ReadValue(kInterval));
  }
}
BENCHMARK(BM_CachedIntOptionRead)->ThreadRange(1, 4);

void BM_CachedBoolOptionRead(benchmark::State& state) {
  static auto options = MakeOptions();
  options->ReadValue(kEnabled);
  for (auto _ : state) {
    benchmark::DoNotOptimize(options->ReadValue(kEnabled));
  }
}
BENCHMARK(BM_CachedBoolOptionRead);

// Text options return a copy of the text.
void BM_CachedTextOptionRead(benchmark::State& state) {
  static auto options = MakeOptions();
  options->ReadValue(kPath);
  for (auto _ : state) {
    benchmark::DoNotOptimize(options->ReadValue(kPath));
  }
}
BENCHMARK(BM_CachedTextOptionRead);

// The slow path, for comparison: every read recomputes through the proxy.
void BM_UncachedIntOptionRead(benchmark::State& state) {
  static auto options = MakeOptions();
  for (auto _ : state) {
    options->Invalidate();
    benchmark::DoNotOptimize(options->ReadValue(kInterval));
  }
}
BENCHMARK(BM_UncachedIntOptionRead);

}  // namespace

BENCHMARK_MAIN();
