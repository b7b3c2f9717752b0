// The daemon as it runs: the real kv7orsk binary started with a private TLM_ROOT.
//
//  - BM_IdleDaemon: CPU time and resident memory of a daemon with the default configuration
//    (the time tracker off) over --idle_seconds (60 by default), read from /proc.
//  - BM_TimeEventRate/<trackers>/<events per shot>: time events per second from that many
//    time trackers, each raising a burst every 10 ms (100 events a burst is as fast as its
//    options allow; 20 is 2,000 a second), delivered at once into the agent's database (the
//    loopback forwarder, write-ahead journal) and to one client of orskapi in this process
//    subscribed to every tracker, measured over --rate_seconds (20 by default).
//    "cpu_us_per_event" is the daemon's CPU time over the events delivered (each one an agent
//    row and a client envelope: the fewer of the two counts). "db_backlog" is what the
//    loopback forwarder still had queued when the daemon was told to stop (it drains before
//    it closes the database); "db_dropped" what its bounded write queue dropped (from the
//    daemon's log lines); the daemon's resident memory at the start and at the end of the
//    measurement, and its peak.
//
// --reference_daemon=<path> measures a second build of the daemon (an older one, say) in
// the same way right after each measurement of this build, and reports its figures beside
// them with the prefix "ref_", so that both are taken under the same load of the machine.
//
//  - BM_Start/<hostile>: the time from the daemon's launch to "Started TlmApp" (Endpoint
//    Security on, as root): /0 on a machine as it is, the reference; /1 with an unprivileged
//    user's programs running from bundles whose Info.plist is a FIFO that nobody writes, a link
//    to /dev/zero and a file of 2 GiB, which the start's process listing meets. Goal: /1 within
//    the spread of /0 (the start reads no more of them than of any bundle). /2 with that user's
//    report folders and applications instead (HostileUser::PlantHostileReports: 20,000
//    reports, a flooding report, names that are not UTF-8, a report folder that is a link),
//    which the application scans meet from the first second on: goal, /2 within the spread of
//    /0 too. The report scans run every second in all three. Needs root.
//
// Run from the release build: build/release/bench/daemon/tlm_daemon_bench.
#include <benchmark/benchmark.h>
#include <orskApi/orskApi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/hostileUser.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {
namespace {

int s_idleSeconds = 60;
int s_rateSeconds = 20;
std::string s_referenceDaemon;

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

// The figures of one run of a daemon, by counter name.
using Figures = std::vector<std::pair<std::string, double>>;

void Report(benchmark::State& state, const Figures& figures, const std::string& prefix) {
  for (const auto& [name, value] : figures) {
    state.counters[prefix + name] = value;
  }
}

// Runs the daemon built at `built` with the default configuration for --idle_seconds.
// Returns false (with `error` set) when it does not start.
bool MeasureIdle(const std::string& built, Figures& figures, double& elapsed, std::string& error) {
  TestRoot root;
  PrepareMachine(root.Path());
  WriteFile(root.Path() + "/conf/config/config.ini", "");
  ChildProcess daemon(built, {"-c", root.Path() + "/conf"}, {{"TLM_ROOT", root.Path()}});
  if (!daemon.WaitForOutput("Started TlmApp")) {
    error = "the daemon did not start";
    return false;
  }
  // Let the start settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpuBefore = CpuSeconds(daemon.Pid());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s_idleSeconds));
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = CpuSeconds(daemon.Pid()) - cpuBefore;
  figures = {{"cpu_percent", 100.0 * cpu / elapsed},
             {"cpu_ms", 1000.0 * cpu},
             {"rss_kib", StatusKib(daemon.Pid(), "VmRSS")},
             {"rss_peak_kib", StatusKib(daemon.Pid(), "VmHWM")},
             {"threads", StatusKib(daemon.Pid(), "Threads")}};
  daemon.Signal(SIGTERM);
  daemon.Wait();
  return true;
}

void BM_IdleDaemon(benchmark::State& state) {
  for (auto _ : state) {
    Figures figures;
    double elapsed = 0;
    std::string error;
    if (!MeasureIdle(KV7ORSK_PATH, figures, elapsed, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    Report(state, figures, "");
    if (!s_referenceDaemon.empty()) {
      double referenceElapsed = 0;
      if (!MeasureIdle(s_referenceDaemon, figures, referenceElapsed, error)) {
        state.SkipWithError(("reference: " + error).c_str());
        return;
      }
      Report(state, figures, "ref_");
    }
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Start(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root: the daemon's entitlements and another user's programs");
    return;
  }
  TestRoot root;
  PrepareMachine(root.Path());
  const std::string daemonPath = InstallDaemon(root.Path(), KV7ORSK_PATH);
  WriteEntitlements(daemonPath, {"kv7orsk.test.client"});
  WriteFile(root.Path() + "/conf/config/config.ini",
            "[MacESMonitor]\nEnabled = true\n[AppEventTracker]\nAppCrashSampleInterval = 1\n"
            "AppHangSampleInterval = 1\nAppChangeSampleInterval = 1\n");
  std::optional<HostileUser> user;
  if (state.range(0) == 1) {
    user.emplace(root.Path());
    user->RunHostileBundles();
  } else if (state.range(0) == 2) {
    user.emplace(root.Path());
    user->PlantHostileReports(root.Path(), root.Path() + "/Library/Logs/DiagnosticReports");
  }
  for (auto _ : state) {
    const auto launched = std::chrono::steady_clock::now();
    ChildProcess daemon(daemonPath, {"-c", root.Path() + "/conf"}, {{"TLM_ROOT", root.Path()}});
    if (!daemon.WaitForOutput("Started TlmApp")) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count());
    daemon.Signal(SIGTERM);
    if (daemon.Wait() != 0) {
      state.SkipWithError("the daemon did not stop with status 0");
      return;
    }
  }
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A client of orskapi that counts the time events it is given.
class CountingClient {
 public:
  // Connects and subscribes one forwarder to "TimeEvent" of TimeTracker0 .. trackers-1.
  bool Open(int trackers) {
    if (TlmOpen(0, "bench", nullptr, &CountingClient::OnClose, &m_connection) !=
            TlmStatus::Success ||
        TlmCreateForwarder(m_connection, "bench", this, &CountingClient::OnClose,
                           &CountingClient::OnEvent, &m_forwarder) != TlmStatus::Success) {
      return false;
    }
    static const TlmChar8 kNoConfiguration[] = {0};
    for (int i = 0; i < trackers; ++i) {
      const std::string tracker = "TimeTracker" + std::to_string(i);
      if (TlmSubscribe(0, m_forwarder, tracker.c_str(), "TimeEvent", 10, 1, kNoConfiguration) !=
          TlmStatus::Success) {
        return false;
      }
    }
    return true;
  }
  ~CountingClient() {
    if (m_forwarder) {
      TlmCloseForwarder(m_forwarder);
    }
    if (m_connection) {
      TlmClose(m_connection);
    }
    TlmUninit();
  }
  int64_t Events() const { return m_events.load(); }

 private:
  static void OnClose(void*, TlmHandle, TlmStatus) {}
  static void OnEvent(void* userData, TlmHandle event) {
    const char* name = nullptr;
    if (TlmGetEventName(event, &name) == TlmStatus::Success) {
      static_cast<CountingClient*>(userData)->m_events.fetch_add(1);
    }
    TlmCloseHandle(event);
  }

  TlmHandle m_connection = nullptr;
  TlmHandle m_forwarder = nullptr;
  std::atomic<int64_t> m_events{0};
};

// Runs the daemon built at `built` with `trackers` time trackers raising `perShot` events
// every 10 ms, and measures it over --rate_seconds. Returns false (with `error` set) when it
// does not start delivering.
bool MeasureRate(const std::string& built, int trackers, int perShot, Figures& figures,
                 double& elapsed, std::string& error) {
  TestRoot root;
  PrepareMachine(root.Path());
  const std::string database = MakeAgent(root.Path());
  const std::string daemonPath = InstallDaemon(root.Path(), built);
  WriteFile(root.Path() + "/conf/config/config.ini",
            "[TimeTracker]\nEnabled = true\nTrackerNum = " + std::to_string(trackers) +
                "\nIntervalMs = 10\nEventsPerShot = " + std::to_string(perShot) + "\n");
  ChildProcess daemon(daemonPath, {"-c", root.Path() + "/conf"}, {{"TLM_ROOT", root.Path()}});
  if (!daemon.WaitForOutput("Opened VASQ database") || !daemon.WaitForOutput("Started TlmApp")) {
    error = "the daemon did not start delivering";
    return false;
  }
  // Closed before the daemon stops, as a host would.
  std::optional<CountingClient> client(std::in_place);
  if (!client->Open(trackers)) {
    error = "the client could not subscribe";
    return false;
  }
  // Let the trackers reach their pace.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t rowsBefore = CountLogRows(database);
  const int64_t eventsBefore = client->Events();
  const double cpuBefore = CpuSeconds(daemon.Pid());
  const double rssStart = StatusKib(daemon.Pid(), "VmRSS");
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s_rateSeconds));
  const int64_t rowsAfter = CountLogRows(database);
  const int64_t eventsAfter = client->Events();
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = CpuSeconds(daemon.Pid()) - cpuBefore;
  const double rssEnd = StatusKib(daemon.Pid(), "VmRSS");
  const double rssPeak = StatusKib(daemon.Pid(), "VmHWM");
  client.reset();
  const int64_t rowsAtStop = CountLogRows(database);
  daemon.Signal(SIGTERM);
  daemon.Wait(std::chrono::seconds(120));
  const auto rows = static_cast<double>(rowsAfter - rowsBefore);
  const auto events = static_cast<double>(eventsAfter - eventsBefore);
  const double delivered = std::min(rows, events);
  double dropped = 0;
  static const std::regex kDropped("Dropped ([0-9]+) events, the write queue was full");
  for (const std::string& line : daemon.OutputLines()) {
    std::smatch match;
    if (std::regex_search(line, match, kDropped)) {
      dropped += std::stod(match[1]);
    }
  }
  figures = {{"db_events_per_s", rows / elapsed},
             {"client_events_per_s", events / elapsed},
             {"raised_limit_per_s", trackers * perShot / 0.010},
             {"cpu_us_per_event", delivered > 0 ? 1e6 * cpu / delivered : 0},
             {"db_backlog", static_cast<double>(CountLogRows(database) - rowsAtStop)},
             {"cpu_percent", 100.0 * cpu / elapsed},
             {"rss_start_kib", rssStart},
             {"rss_end_kib", rssEnd},
             {"rss_peak_kib", rssPeak},
             {"db_dropped", dropped}};
  return true;
}

void BM_TimeEventRate(benchmark::State& state) {
  const int trackers = static_cast<int>(state.range(0));
  const int perShot = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Figures figures;
    double elapsed = 0;
    std::string error;
    if (!MeasureRate(KV7ORSK_PATH, trackers, perShot, figures, elapsed, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    Report(state, figures, "");
    if (!s_referenceDaemon.empty()) {
      double referenceElapsed = 0;
      if (!MeasureRate(s_referenceDaemon, trackers, perShot, figures, referenceElapsed, error)) {
        state.SkipWithError(("reference: " + error).c_str());
        return;
      }
      Report(state, figures, "ref_");
    }
  }
}
BENCHMARK(BM_TimeEventRate)
    ->Args({1, 20})
    ->Args({1, 100})
    ->Args({4, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace telemetry::testing

int main(int argc, char** argv) {
  // Our own flags first; the rest go to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--idle_seconds=", 0) == 0) {
      telemetry::testing::s_idleSeconds = std::atoi(arg.c_str() + 15);
    } else if (arg.rfind("--rate_seconds=", 0) == 0) {
      telemetry::testing::s_rateSeconds = std::atoi(arg.c_str() + 15);
    } else if (arg.rfind("--reference_daemon=", 0) == 0) {
      telemetry::testing::s_referenceDaemon = arg.substr(19);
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
