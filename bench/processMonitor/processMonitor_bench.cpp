// Speed of the process monitor's Endpoint Security path.
//
// Goal: exec and exit pairs per second from the Endpoint Security stand-in through ESMonitor and
// ProcessMonitorMacos to a counting subscriber of the process monitor (BM_ProcessMonitor), at
// least 1/25 of the rate at which the same messages reach a counting subscriber of ESMonitor's
// own signal (BM_EsSignal), in the same run. The executables lie in a handful of application
// bundles whose file resources are cached before the timing starts; the user is an account of
// the machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "endpointsecurity/Control.h"
#include "processMonitor/processMonitorMacos.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

namespace es = platform::endpointsecurity::control;
using telemetry::macos::ESMonitor;
using telemetry::macos::EsProcess;
using telemetry::macos::ProcessMonitorMacos;

constexpr int kPairs = 2000;
constexpr int kBundles = 8;

class ReadyESMonitor : public ESMonitor {
 public:
  using ESMonitor::ESMonitor;

 protected:
  TlmStatus CheckEntitlement() override { return TlmStatus::Success; }
};

class FixedOS : public telemetry::SystemInfo {
 public:
  FixedOS() : SystemInfo(nullptr, nullptr) {}
  uint32_t GetOSMajorVer() const override { return 14; }
};

// The machine of both benchmarks: a root with the bundles and a running client.
struct Machine {
  Machine() {
    for (int i = 0; i < kBundles; ++i) {
      const std::string bundle = root.Path() + "/Applications/App" + std::to_string(i) + ".app";
      telemetry::testing::WriteFile(
          bundle + "/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
          "<key>NSHumanReadableCopyright</key><string>(c) Makers</string>\n</dict>\n</plist>\n");
      paths.push_back(bundle + "/Contents/MacOS/App" + std::to_string(i));
    }
    esMonitor = std::make_shared<ReadyESMonitor>(nullptr);
    esMonitor->Start();
    telemetry::testing::WaitFor([] { return !es::ClientSubscriptions().empty(); });
    uid = geteuid();
  }
  ~Machine() { esMonitor->Stop(); }

  // Delivers `kPairs` exec and exit pairs and waits until the client has handled them.
  void DeliverPairs() {
    es::Message exec;
    exec.type = ES_EVENT_TYPE_NOTIFY_EXEC;
    es::Message exit;
    exit.type = ES_EVENT_TYPE_NOTIFY_EXIT;
    for (int i = 0; i < kPairs; ++i) {
      es::Process process;
      process.pid = 100000 + i;
      process.ppid = 1;
      process.euid = uid;
      process.ruid = uid;
      process.executable = paths[static_cast<size_t>(i % kBundles)];
      process.startTime = {1700000000, i};
      exec.process = process;
      exec.target = process;
      exit.process = process;
      es::Deliver(exec);
      es::Deliver(exit);
    }
    es::Drain();
  }

  telemetry::testing::TestRoot root;
  std::vector<std::string> paths;
  std::shared_ptr<ReadyESMonitor> esMonitor;
  uid_t uid = 0;
};

Machine& TheMachine() {
  static Machine* machine = new Machine();
  return *machine;
}

void BM_EsSignal(benchmark::State& state) {
  Machine& machine = TheMachine();
  std::atomic<int64_t> exits{0};
  quelt::SignalConnection connection = machine.esMonitor->SubscribeProcessEvent(
      [&](const std::shared_ptr<const EsProcess>& process) {
        if (process->eventType == ES_EVENT_TYPE_NOTIFY_EXIT) {
          exits.fetch_add(1, std::memory_order_relaxed);
        }
      });
  for (auto _ : state) {
    machine.DeliverPairs();
  }
  connection.Reset();
  if (exits.load() != static_cast<int64_t>(state.iterations()) * kPairs) {
    state.SkipWithError("a pair went missing");
  }
  state.SetItemsProcessed(exits.load());
}
BENCHMARK(BM_EsSignal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessMonitor(benchmark::State& state) {
  Machine& machine = TheMachine();
  auto settings = quelt::config::CreateMemoryStorage();
  auto monitor = std::make_shared<ProcessMonitorMacos>(settings, nullptr, nullptr);
  monitor->SetSystemInfo(std::make_shared<FixedOS>());
  monitor->SetESMonitor(machine.esMonitor);
  monitor->StartMonitor();
  std::atomic<int64_t> exits{0};
  uint32_t key = 0;
  monitor->Subscribe(nullptr,
                     [&](telemetry::_ProcessEvent event) {
                       if (event.type == telemetry::_ProcessEvent::kExit) {
                         exits.fetch_add(1, std::memory_order_relaxed);
                       }
                     },
                     key);
  // The file resources of the bundles are cached before the timing.
  machine.DeliverPairs();
  exits.store(0);
  for (auto _ : state) {
    machine.DeliverPairs();
  }
  if (exits.load() != static_cast<int64_t>(state.iterations()) * kPairs) {
    state.SkipWithError("a pair went missing");
  }
  state.SetItemsProcessed(exits.load());
  monitor->StopMonitor();
}
BENCHMARK(BM_ProcessMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
