// The machine's process feed in a fork-and-exec storm.
//
// Goal: while spawner threads start thousands of short programs a second, the feed (connector,
// /proc facts of each process, Endpoint Security messages to a subscribed client) hands on no
// less than 1/5 of the process events that a bare read of the connector (receive and parse,
// nothing read of /proc, nothing delivered) takes in the same storm, in the same run: both read
// the same kernel events at once. Drops are counted (the kernel's loss notices, the client's
// dropped deliveries) and memory stays bounded (what the feed remembers, the process's peak
// resident size). Needs root.
#include <EndpointSecurity/EndpointSecurity.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "endpointsecurity/Control.h"
#include "procevents/ConnectorMessage.h"
#include "procevents/ProcessEvents.h"

extern char** environ;

namespace {

using platform::procevents::ConnectorEvent;
using platform::procevents::ConnectorKind;

// The bare read: a connector socket of its own, received and parsed, process events counted.
class BareReader {
 public:
  bool Open() {
    m_fd = platform::procevents::OpenConnector(8 << 20, nullptr);
    return m_fd >= 0;
  }
  ~BareReader() {
    if (m_fd >= 0) {
      platform::procevents::CloseConnector(m_fd);
    }
  }
  void Run(const std::atomic<bool>& stop) {
    std::vector<ConnectorEvent> events;
    alignas(8) unsigned char buffer[8192];
    while (!stop.load()) {
      pollfd wait{m_fd, POLLIN, 0};
      if (poll(&wait, 1, 20) <= 0) {
        continue;
      }
      for (;;) {
        uint32_t sender = 0;
        const ssize_t n = platform::procevents::ReceiveDatagram(m_fd, buffer, sizeof(buffer), sender);
        if (n < 0) {
          if (errno == ENOBUFS) {
            ++losses;
            continue;
          }
          break;
        }
        events.clear();
        platform::procevents::ParseDatagram(buffer, static_cast<size_t>(n), sender, events);
        for (const ConnectorEvent& event : events) {
          if (event.kind == ConnectorKind::kExec || event.pid == event.tgid) {
            ++count;
          }
        }
      }
    }
  }

  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> losses{0};

 private:
  int m_fd = -1;
};

// `threads` spawners, each starting `each` short programs one after another.
void Storm(int threads, int each) {
  std::vector<std::thread> spawners;
  for (int t = 0; t < threads; ++t) {
    spawners.emplace_back([each] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      for (int i = 0; i < each; ++i) {
        pid_t pid = -1;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) {
          waitpid(pid, nullptr, 0);
        }
      }
    });
  }
  for (auto& spawner : spawners) {
    spawner.join();
  }
}

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Waits until `count` has stopped growing for a while, at most two seconds.
void Settle(const std::atomic<uint64_t>& count) {
  uint64_t last = count.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = count.load();
    if (now == last) {
      return;
    }
    last = now;
  }
}

void BM_StormThroughTheFeedBesideTheBareRead(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the kernel's process-events connector needs root");
    return;
  }
  setenv("TLM_MACHINE_FEEDS", "proc", 1);
  const int threads = 4;
  const int each = static_cast<int>(state.range(0));
  std::atomic<uint64_t> delivered{0};
  es_client_t* client = nullptr;
  if (es_new_client(&client, [&](es_client_t*, const es_message_t*) { ++delivered; }) !=
      ES_NEW_CLIENT_RESULT_SUCCESS) {
    state.SkipWithError("no Endpoint Security client");
    return;
  }
  const es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXEC,
                                   ES_EVENT_TYPE_NOTIFY_EXIT};
  es_subscribe(client, types, 3);
  BareReader bare;
  if (!bare.Open()) {
    es_delete_client(client);
    state.SkipWithError("the connector cannot be opened");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] { bare.Run(stop); });
  const long residentBefore = PeakResidentKb();
  const auto lossesBefore = platform::procevents::GetCounters().lossNotices;
  const uint64_t droppedBefore = platform::endpointsecurity::control::DroppedDeliveries();
  uint64_t bareTotal = 0;
  uint64_t feedTotal = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64_t bareStart = bare.count.load();
    const uint64_t feedStart = delivered.load();
    const auto begun = std::chrono::steady_clock::now();
    Storm(threads, each);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    Settle(bare.count);
    Settle(delivered);
    bareTotal += bare.count.load() - bareStart;
    feedTotal += delivered.load() - feedStart;
  }
  stop = true;
  reader.join();
  es_delete_client(client);
  const auto counters = platform::procevents::GetCounters();
  state.counters["processes_per_s"] = benchmark::Counter(
      static_cast<double>(threads) * each * static_cast<double>(state.iterations()) / seconds);
  state.counters["bare_events_per_s"] = benchmark::Counter(static_cast<double>(bareTotal) / seconds);
  state.counters["feed_events_per_s"] = benchmark::Counter(static_cast<double>(feedTotal) / seconds);
  state.counters["feed_over_bare"] =
      benchmark::Counter(bareTotal ? static_cast<double>(feedTotal) / static_cast<double>(bareTotal) : 0);
  state.counters["loss_notices_feed"] =
      benchmark::Counter(static_cast<double>(counters.lossNotices - lossesBefore));
  state.counters["loss_notices_bare"] = benchmark::Counter(static_cast<double>(bare.losses.load()));
  state.counters["client_drops"] = benchmark::Counter(static_cast<double>(
      platform::endpointsecurity::control::DroppedDeliveries() - droppedBefore));
  state.counters["unknown_facts"] = benchmark::Counter(static_cast<double>(counters.unknown));
  state.counters["remembered"] = benchmark::Counter(static_cast<double>(counters.remembered));
  state.counters["peak_rss_growth_kb"] =
      benchmark::Counter(static_cast<double>(PeakResidentKb() - residentBefore));
  setenv("TLM_MACHINE_FEEDS", "none", 1);
}
BENCHMARK(BM_StormThroughTheFeedBesideTheBareRead)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
