// Cost of one sweep of the interface table by the native module's statistics, with 1,000 links
// in a private network namespace.
//
// Goal: one sweep (BM_StatisticsSweep: a pass of the tracker whose first adapter asks for its
// figures, which reads the whole table, every link's counters and its speed) at most 3 times a
// single plain read of /proc/net/dev in the same run (BM_PlainNetDevRead), which is the floor:
// the kernel writes every link's counters into it. Both run in the same namespace of 1,000 veth
// links (500 pairs, up, so that each has a speed to ask) and the loopback. Without a namespace
// (not root) both are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <oslog/Control.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "NetworkEvents/netDeviceUtils.h"
#include "testSupport/netNamespace.h"
#include "testSupport/testRoot.h"

namespace {

constexpr int kPairs = 500;

// Makes the links once; false when there is no namespace to make them in.
bool Links() {
  static const bool made = [] {
    if (telemetry::testing::NetNamespace::Enter().has_value()) {
      return false;
    }
    telemetry::testing::TestRoot root;
    std::string batch;
    for (int i = 0; i < kPairs; ++i) {
      const std::string n = std::to_string(i);
      batch += "link add b" + n + " type veth peer name p" + n + "\n";
      batch += "link set b" + n + " up\nlink set p" + n + " up\n";
    }
    telemetry::testing::WriteFile(root.Path() + "/links", batch);
    std::string output;
    if (!telemetry::testing::NetNamespace::Ip({"-batch", root.Path() + "/links"}, &output)) {
      std::fprintf(stderr, "cannot make the links: %s\n", output.c_str());
      return false;
    }
    return true;
  }();
  return made;
}

void BM_StatisticsSweep(benchmark::State& state) {
  if (!Links()) {
    state.SkipWithError("no private network namespace");
    return;
  }
  platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  Pelmora::NetStatsUtils stats;
  for (auto _ : state) {
    stats.startPass();
    auto figures = stats.getStatsProp("b0");
    benchmark::DoNotOptimize(figures);
  }
  state.counters["links"] = 2 * kPairs + 1;
}
BENCHMARK(BM_StatisticsSweep)->Unit(benchmark::kMillisecond);

void BM_PlainNetDevRead(benchmark::State& state) {
  if (!Links()) {
    state.SkipWithError("no private network namespace");
    return;
  }
  static char buffer[1 << 16];
  for (auto _ : state) {
    const int fd = ::open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
    ssize_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
      total += got;
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.counters["links"] = 2 * kPairs + 1;
}
BENCHMARK(BM_PlainNetDevRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The namespace is entered while the process has one thread.
  Links();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
