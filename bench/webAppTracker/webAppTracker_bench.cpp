// Metrics messages of the browser extension through the web-application tracker's handler to a
// forwarder that does nothing with the events, beside a bare JSON parse of the same bodies: the
// handler's checks, the event data and the raise should cost no more than the parse itself
// (at least half its rate).
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "trackers/webAppTracker/webAppHandlerHarness.h"

namespace telemetry {
namespace {

class NullForwarder : public HandlerOnlyForwarder {
 public:
  using HandlerOnlyForwarder::HandlerOnlyForwarder;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override { benchmark::DoNotOptimize(event); }
};

// Speed and error messages as an extension sends them while pages load.
std::vector<std::string> Bodies() {
  std::vector<std::string> bodies;
  for (int i = 0; i < 64; ++i) {
    if (i % 8 == 7) {
      bodies.push_back(R"({"type":"metrics","payload":{"version":1,"event":"error","host":"app)" +
                       std::to_string(i) + R"(.example.org","rel":"/api/v2/items?page=)" +
                       std::to_string(i) + R"(","error":"net::ERR_CONNECTION_RESET"}})");
      continue;
    }
    bodies.push_back(
        R"({"type":"metrics","payload":{"version":1,"event":"speed","host":"app)" +
        std::to_string(i) + R"(.example.org","rel":"/inbox/)" + std::to_string(i * 31) +
        R"(#read","duration":[)" + std::to_string(800 + i) +
        R"(.25,-1,3.5,20,11.75,40,9,300.5,-1,420,0],"protocol":"h2","transfer_bytes":)" +
        std::to_string(52000 + i * 17) + "}}");
  }
  return bodies;
}

const _GUID kEndpoint = {
    0x6C1B7E20, 0x53A4, 0x4B8F, {0x9A, 0x10, 0x2D, 0x44, 0x7E, 0x01, 0xBE, 0x5C}};

void BM_MetricsThroughTheHandler(benchmark::State& state) {
  WebAppHandlerHarness<NullForwarder> harness(kEndpoint, "Null");
  const std::vector<std::string> bodies = Bodies();
  const quelt::PlatformString stream("internal#brindle#6C1B7E20-53A4-4B8F-9A10-2D447E01BE5C");
  size_t i = 0;
  for (auto _ : state) {
    harness.tracker->HandleMessage(TlmOpCode::TlmToServiceMessage, bodies[i++ % bodies.size()],
                                   stream);
  }
  state.SetItemsProcessed(state.iterations());
  harness.tracker->Unsubscribe(harness.forwarder, harness.subscriptions);
}
BENCHMARK(BM_MetricsThroughTheHandler);

void BM_BareJsonParse(benchmark::State& state) {
  const std::vector<std::string> bodies = Bodies();
  size_t i = 0;
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(bodies[i++ % bodies.size()], nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareJsonParse);

}  // namespace
}  // namespace telemetry

BENCHMARK_MAIN();
