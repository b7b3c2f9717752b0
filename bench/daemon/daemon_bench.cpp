// The daemon as it runs: the real kv7orsk binary started with a private TLM_ROOT.
//
//  - BM_IdleDaemon: CPU time and resident memory of a daemon with the default configuration
//    (the time tracker off) over --idle_seconds (60 by default), read from /proc.
//
// Run from the release build: build/release/bench/daemon/tlm_daemon_bench.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {
namespace {

int s_idleSeconds = 60;

// User and system CPU time of `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) {
    values.push_back(value);
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name and state.
  if (values.size() < 13) {
    return 0;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

// A "Vm..." line of /proc/<pid>/status, in KiB.
double StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

void BM_IdleDaemon(benchmark::State& state) {
  TestRoot root;
  PrepareMachine(root.Path());
  WriteFile(root.Path() + "/conf/config/config.ini", "");
  for (auto _ : state) {
    ChildProcess daemon(KV7ORSK_PATH, {"-c", root.Path() + "/conf"}, {{"TLM_ROOT", root.Path()}});
    if (!daemon.WaitForOutput("Started TlmApp")) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    // Let the start settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuBefore = CpuSeconds(daemon.Pid());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(s_idleSeconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = CpuSeconds(daemon.Pid()) - cpuBefore;
    state.SetIterationTime(elapsed);
    state.counters["cpu_percent"] = 100.0 * cpu / elapsed;
    state.counters["cpu_ms"] = 1000.0 * cpu;
    state.counters["rss_kib"] = StatusKib(daemon.Pid(), "VmRSS");
    state.counters["rss_peak_kib"] = StatusKib(daemon.Pid(), "VmHWM");
    state.counters["threads"] = StatusKib(daemon.Pid(), "Threads");
    daemon.Signal(SIGTERM);
    daemon.Wait();
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace telemetry::testing

int main(int argc, char** argv) {
  // Our own flag first; the rest go to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--idle_seconds=", 0) == 0) {
      telemetry::testing::s_idleSeconds = std::atoi(arg.c_str() + 15);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
