// Cost of delivering one raised event to its subscribers, and of judging an event by a filter.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tracker/eventData.h"
#include "tracker/eventFilter.h"
#include "tracker/eventProperty.h"
#include "tracker/filterRegex.h"
#include "tracker/forwarder.h"
#include "tracker/tracker.h"
#include "tracker/trackerRegister.h"

namespace telemetry {
namespace {

class BenchData : public EventDataImpl<BenchData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;

  quelt::PlatformString m_name = "Safari";
  uint32_t m_pid = 4242;
  std::optional<quelt::PlatformString> m_path = quelt::PlatformString("/Applications/Safari.app");
};

const PropertyTable BenchData::s_apiPropertyDescs =
    PropertyVersions(2, {
                            Property<&BenchData::m_name>("name"),
                            Property<&BenchData::m_pid>("pid"),
                            Property<&BenchData::m_path>("path").Since(2),
                        });
const PropertyTable BenchData::s_quorvPropertyDescs;

class BenchTracker : public Tracker {
 public:
  static inline const EventDescriptorList s_eventsDesc = {
      MakeEventDescriptor<BenchData>("Application Start", EventKind::Event, "apps"),
  };

  explicit BenchTracker(const quelt::PlatformString& name = "BenchTracker")
      : Tracker(name, nullptr) {}
  const EventDescriptorList& GetEventsDesc() const override { return s_eventsDesc; }
  TlmStatus OnInit() override { return TlmStatus::Success; }
  TlmStatus OnStart() override { return TlmStatus::Success; }
  void OnStop(Lock&) override {}
};

// A forwarder that does no work of its own with an event.
class NullForwarder : public Forwarder {
 public:
  using Forwarder::Forwarder;
  TlmStatus OnStart() override { return TlmStatus::Success; }
  TlmStatus OnStop(Lock&) override { return TlmStatus::Success; }
  void OnEvent(std::shared_ptr<TrackerEvent> event) override { benchmark::DoNotOptimize(event); }
};

// `state.range(0)` forwarders subscribed with the delta flag, half of them to version 1 and
// half to version 2, so each raise builds two events.
void BM_RaiseEvent(benchmark::State& state) {
  auto tracker = std::make_shared<BenchTracker>();
  tracker->Init();
  std::vector<std::shared_ptr<NullForwarder>> forwarders;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // The subscribe callback hands the request straight to the tracker after the forwarder's
    // lock is released (as the register's queue would).
    auto forwarder = std::make_shared<NullForwarder>(
        [](const quelt::PlatformString&, const Forwarder::EventSubcriptionList&, SubscribeOrigin) {
          return TlmStatus::Success;
        },
        nullptr, nullptr, quelt::PlatformString("F" + std::to_string(i)), nullptr);
    forwarder->Start();
    forwarder->Subscribe("BenchTracker",
                         Forwarder::EventSubcription("Application Start", EventSubFlag::Delta,
                                                     static_cast<uint32_t>(1 + i % 2),
                                                     PropertiesDescType::Api, "{}"));
    tracker->Subscribe(forwarder,
                       {Forwarder::EventSubcription("Application Start", EventSubFlag::Delta,
                                                    static_cast<uint32_t>(1 + i % 2),
                                                    PropertiesDescType::Api, "{}")});
    forwarders.push_back(forwarder);
  }
  std::shared_ptr<const EventData> data = tracker->MakeEventData<BenchData>();
  for (auto _ : state) {
    tracker->RaiseEvent(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RaiseEvent)->Arg(1)->Arg(4)->Arg(16);

// One event judged by a filter: an equality, a regular expression, and both combined.
void BM_FilterMatch(benchmark::State& state) {
  static const char* const kFilters[] = {
      R"(name = "safari")",
      R"(path = regex("/applications/.*\.app"))",
      R"(name = "Safari" AND (pid != "1" OR path = regex("/applications/.*\.app")))",
  };
  auto reg = TrackerRegister::GetInstance();
  reg->Start(nullptr, nullptr);
  reg->CreateTracker<BenchTracker>("BenchTracker");
  EventFilter filter(nullptr);
  if (filter.Initialize("BenchTracker", "Application Start", 2, kFilters[state.range(0)]) !=
      TlmStatus::Success) {
    state.SkipWithError("filter refused");
    reg->Stop();
    return;
  }
  auto tracker = reg->GetTracker("BenchTracker");
  auto event = std::make_shared<TrackerEvent>(
      TlmEventType::Delta, 2, PropertiesDescType::Api,
      std::static_pointer_cast<BenchTracker>(tracker)->MakeEventData<BenchData>());
  bool matched = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.Match(event, matched));
  }
  if (!matched) {
    state.SkipWithError("no match");
  }
  reg->Stop();
}
BENCHMARK(BM_FilterMatch)->ArgName("filter")->Arg(0)->Arg(1)->Arg(2);

// The most a filter's pattern can cost: a program near the size limit whose states are all live
// at once, over the longest text a pattern is matched against.
void BM_RegexWorstCase(benchmark::State& state) {
  std::string error;
  auto regex = FilterRegex::Compile("(?:.*a){400}b", error);
  if (!regex) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string text(EventFilter::kMaxRegexSubjectLength, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(regex->FullMatch(text));
  }
  state.counters["program"] = static_cast<double>(regex->ProgramSize());
}
BENCHMARK(BM_RegexWorstCase)->Unit(benchmark::kMillisecond);

// The same pattern in a filter: one event costs at most the per-match budget.
void BM_FilterWorstCase(benchmark::State& state) {
  auto reg = TrackerRegister::GetInstance();
  reg->Start(nullptr, nullptr);
  reg->CreateTracker<BenchTracker>("BenchTracker");
  EventFilter filter(nullptr);
  if (filter.Initialize("BenchTracker", "Application Start", 2,
                        R"(path = regex("(?:.*a){400}b"))") != TlmStatus::Success) {
    state.SkipWithError("filter refused");
    reg->Stop();
    return;
  }
  auto tracker = std::static_pointer_cast<BenchTracker>(reg->GetTracker("BenchTracker"));
  auto data = tracker->MakeEventData<BenchData>();
  data->m_path = quelt::PlatformString(std::string(EventFilter::kMaxRegexSubjectLength, 'a'));
  auto event = std::make_shared<TrackerEvent>(TlmEventType::Delta, 2, PropertiesDescType::Api,
                                              std::move(data));
  bool matched = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.Match(event, matched));
  }
  reg->Stop();
}
BENCHMARK(BM_FilterWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telemetry

BENCHMARK_MAIN();
