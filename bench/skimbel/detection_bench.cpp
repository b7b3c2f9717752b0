// Speed of one detection tick of the UI-events agent.
//
// Goal: one tick over the machine's /proc (every process listed and asked about, a few of them
// applications that answer, as on a desktop) takes at most 2 times as long as a bare listing of
// /proc's numeric entries in the same run (BM_BareProcListing: the folder read, the names that
// are all digits counted, nothing else). The tick's figure includes the queue it runs on, the
// process listing of the common layer and the window server's answer for every process.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <oslog/Control.h>
#include <windowserver/Control.h>

#include <cstring>
#include <memory>

#include "Common/commonUtils.h"
#include "Skimbel/appUnresponsiveEventsNotifier.h"

namespace {

bool AllDigits(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

void BM_BareProcListing(benchmark::State& state) {
  int64_t processes = 0;
  for (auto _ : state) {
    DIR* folder = ::opendir("/proc");
    int64_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
      count += AllDigits(entry->d_name) ? 1 : 0;
    }
    ::closedir(folder);
    benchmark::DoNotOptimize(count);
    processes += count;
  }
  state.SetItemsProcessed(processes);
}
BENCHMARK(BM_BareProcListing)->Unit(benchmark::kMicrosecond);

// The common layer's listing alone (the numeric entries less the kernel's threads): what the
// tick spends beyond it is the window server's answers and the queue.
void BM_ProcessList(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pelmora::CommonUtils::processList());
  }
}
BENCHMARK(BM_ProcessList)->Unit(benchmark::kMicrosecond);

void BM_DetectionTick(benchmark::State& state) {
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  namespace ws = platform::windowserver::control;
  ws::Reset();
  // A desktop's handful of applications, all answering.
  const std::vector<int32_t> processes = Pelmora::CommonUtils::processList();
  for (size_t i = 0; i < processes.size() && i < 12; ++i) {
    ws::SetApplication(processes[processes.size() - 1 - i], false);
  }
  auto notifier = skimbel::AppUnresponsiveEventsNotifier::create();
  for (auto _ : state) {
    notifier->detectOnce();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(processes.size()));
  ws::Reset();
}
BENCHMARK(BM_DetectionTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
