// Cost of the resource-consumer source's snapshot of every process of the machine.
//
// Goal: the time per process of one snapshot (BM_Snapshot: the listing of the processes and, for
// each, who it is and what it has used, through the source's own readers, made into a consumer)
// at most 2 times that of a plain loop in the same run over the same processes that reads each
// one's /proc "stat", "status" and "io" and its executable link, and parses nothing
// (BM_PlainProcLoop). Both report "per_process" in seconds. The snapshot also asks the user
// database for every process, as the source does; a process it may not read costs it an error
// line (to nowhere here), as it does in the source.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <oslog/Control.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/commonUtils.h"
#include "ResourceConsumerEvents/appConsumerInfo.h"

namespace {

void Quiet() {
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
}

void BM_Snapshot(benchmark::State& state) {
  Quiet();
  const Pelmora::AppConsumerInfoProvider provider = Pelmora::AppConsumerInfoProvider::live();
  size_t processes = 0;
  size_t consumers = 0;
  for (auto _ : state) {
    const auto snapshot = provider.snapshot(30);
    consumers = snapshot ? snapshot->size() : 0;
    benchmark::DoNotOptimize(consumers);
    state.PauseTiming();
    processes = Pelmora::CommonUtils::processList().size();
    state.ResumeTiming();
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["consumers"] = static_cast<double>(consumers);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(processes),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void ReadWhole(const std::string& path, char* buffer, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  while (::read(fd, buffer, size) > 0) {
  }
  ::close(fd);
}

void BM_PlainProcLoop(benchmark::State& state) {
  const std::vector<int32_t> pids = Pelmora::CommonUtils::processList();
  char buffer[4096];
  for (auto _ : state) {
    for (const int32_t pid : pids) {
      const std::string folder = "/proc/" + std::to_string(pid) + "/";
      ReadWhole(folder + "stat", buffer, sizeof(buffer));
      ReadWhole(folder + "status", buffer, sizeof(buffer));
      ReadWhole(folder + "io", buffer, sizeof(buffer));
      char path[4096];
      benchmark::DoNotOptimize(::readlink((folder + "exe").c_str(), path, sizeof(path)));
    }
    benchmark::ClobberMemory();
  }
  state.counters["processes"] = static_cast<double>(pids.size());
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(pids.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainProcLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
