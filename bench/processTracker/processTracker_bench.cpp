// Speed of the process tracker's filter.
//
// Goal: process events that the tracker filters out (a user's process started by launchd whose
// executable is no application bundle's) through the tracker's event handler
// (BM_TrackerFiltersOut), at least 0.8 of the rate of the same regular expression, compiled
// once, searched on the same paths (BM_RegexAlone), in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "processMonitor/processMonitorMacos.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/processTracker/processTracker.h"

namespace {

using telemetry::_ProcessEvent;
using telemetry::macos::ProcessObjectMacos;

// Paths of the kind a machine runs most: tools, daemons, helpers and bundles outside an
// "Applications" folder.
std::vector<std::string> Paths() {
  std::vector<std::string> paths;
  const char* const kinds[] = {
      "/usr/bin/tool{}",
      "/usr/libexec/daemon{}",
      "/System/Library/CoreServices/Helper{}.app/Contents/MacOS/Helper{}",
      "/Users/ada/Downloads/Thing{}.app/Contents/MacOS/Thing{}",
      "/Applications/Suite{}.app/Contents/XPCServices/Render.xpc/Contents/MacOS/Render",
      "/opt/homebrew/Cellar/pkg{}/1.0/bin/pkg",
  };
  for (int i = 0; i < 64; ++i) {
    std::string path = kinds[i % 6];
    for (size_t at = path.find("{}"); at != std::string::npos; at = path.find("{}")) {
      path.replace(at, 2, std::to_string(i));
    }
    paths.push_back(path);
  }
  return paths;
}

void BM_RegexAlone(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  const std::regex expression(R"(\bApplications\b.*\b.app/Contents/MacOS/[^/]+$)");
  size_t matched = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      matched += std::regex_search(path, expression) ? 1 : 0;
    }
  }
  if (matched != 0) {
    state.SkipWithError("a path matched");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_RegexAlone);

void BM_TrackerFiltersOut(benchmark::State& state) {
  auto settings = quelt::config::CreateMemoryStorage();
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Info, {}, {}, {}, {});
  auto trackers = std::make_shared<telemetry::TrackerRegister>();
  trackers->Start(settings, group);
  auto monitor = std::make_shared<telemetry::macos::ProcessMonitorMacos>(settings, group, nullptr);
  trackers->CreateTracker<telemetry::ProcessTracker>("ProcessTracker", settings, group, monitor);
  auto tracker =
      std::static_pointer_cast<telemetry::ProcessTracker>(trackers->GetTracker("ProcessTracker"));
  auto forwarder = *trackers->CreateForwarder<telemetry::testing::FakeForwarder>("Forwarder");
  forwarder->Subscribe("ProcessTracker", {telemetry::testing::Sub("Application Start", 8)});
  while (tracker->GetState() != telemetry::TrackerState::Started) {
  }

  std::vector<_ProcessEvent> events;
  for (const auto& path : Paths()) {
    auto process = std::make_shared<ProcessObjectMacos>(4242, 1, path, 501, "ada", nullptr);
    process->SetCreationTime(1'700'000'000'000'000);
    events.push_back({process, _ProcessEvent::kStart});
  }
  for (auto _ : state) {
    for (const auto& event : events) {
      tracker->OnProcessEventCallback(event);
    }
  }
  for (auto& received : forwarder->TakeReceived()) {
    if (received.m_event->IsDataEvent()) {
      state.SkipWithError("an event got through");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
  forwarder.reset();
  trackers->Stop();
}
BENCHMARK(BM_TrackerFiltersOut);

}  // namespace

BENCHMARK_MAIN();
