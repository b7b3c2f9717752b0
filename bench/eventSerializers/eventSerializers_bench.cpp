// Nanoseconds per event of the two JSON texts every delivered time event costs the daemon: the
// client envelope's properties (the remote serializer) and the agent's database record (the
// loopback serializer).
//
// The events are made as the time tracker makes them (its data class, stamped by a tracker of
// its own, each shot's data shared by the events of the subscriptions' versions), at times a
// microsecond apart, so that half of them carry their optional members and half do not. The
// client's events are those of its API table, version 1 (what a client subscribes to by
// default) and version 2 (every property); the agent's those of the analytics table's latest
// version, the one the loopback forwarder subscribes to. Each serializer runs on one thread,
// its buffers kept from event to event as the forwarders keep theirs.
//
// A figure is read beside its reference measured in the same run: the same benchmark built at
// the reference commit, runs of the two alternating. The counter "texts_fnv32" is a hash of the
// texts of all the events (but the records' trigger times, the clock's when the data was made):
// equal in both, they wrote the same bytes.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "loopbackForwarder/loopbackSerializer.h"
#include "remoteServer/remoteSerializer/remoteSerializer.h"
#include "trackers/timeTracker/timeEvent.h"
#include "trackers/timeTracker/timeTracker.h"

namespace telemetry {
namespace {

constexpr int kEvents = 256;

// 2026-03-05 14:07:09 UTC.
constexpr int64_t kStartMicros = 1772719629000000;

std::vector<std::shared_ptr<TrackerEvent>> MakeTimeEvents(uint32_t version,
                                                          PropertiesDescType table) {
  static auto tracker = TimeTracker::Make("TimeTracker0", quelt::config::CreateMemoryStorage({}),
                                          quelt::log::CreateLoggerGroup(quelt::log::Level::Error));
  const TlmTimePoint created{std::chrono::microseconds(kStartMicros - 5'000'000)};
  std::vector<std::shared_ptr<TrackerEvent>> events;
  for (int i = 0; i < kEvents; ++i) {
    const TlmTimePoint now{std::chrono::microseconds(kStartMicros + i * 10'001)};
    std::shared_ptr<const EventData> data =
        tracker->MakeEventData<TimeEvent>("Macos params", tracker->PlaformOverride(), created, now);
    events.push_back(std::make_shared<TrackerEvent>(TlmEventType::Delta, version, table, data));
  }
  return events;
}

// FNV-1a over the texts, folded to 32 bits so that a counter shows it exactly.
class TextsHash {
 public:
  void Add(std::string_view text) {
    for (unsigned char c : text) {
      m_hash = (m_hash ^ c) * 0x100000001b3ULL;
    }
    m_hash = (m_hash ^ 0xff) * 0x100000001b3ULL;  // where one text ends
  }
  double Value() const {
    return static_cast<double>(static_cast<uint32_t>(m_hash ^ (m_hash >> 32)));
  }

 private:
  uint64_t m_hash = 0xcbf29ce484222325ULL;
};

void BM_RemoteSerializer(benchmark::State& state) {
  const auto events =
      MakeTimeEvents(static_cast<uint32_t>(state.range(0)), PropertiesDescType::Api);
  std::string text;
  TextsHash hash;
  for (const auto& event : events) {
    text.clear();
    if (RemoteSerializer::SerializeEventTo(event, text) != TlmStatus::Success) {
      state.SkipWithError("an event did not serialize");
      return;
    }
    hash.Add(text);
  }
  size_t bytes = 0;
  size_t next = 0;
  for (auto _ : state) {
    text.clear();
    if (RemoteSerializer::SerializeEventTo(events[next], text) != TlmStatus::Success) {
      state.SkipWithError("an event did not serialize");
      return;
    }
    benchmark::DoNotOptimize(text.data());
    bytes += text.size();
    next = (next + 1) % events.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["texts_fnv32"] = hash.Value();
}
BENCHMARK(BM_RemoteSerializer)->ArgName("version")->Arg(1)->Arg(2);

void BM_LoopbackSerializer(benchmark::State& state) {
  const auto events =
      MakeTimeEvents(static_cast<uint32_t>(state.range(0)), PropertiesDescType::Quorv);
  auto systemInfo = std::make_shared<SystemInfo>(nullptr, nullptr);
  auto decorator = std::make_shared<QuorvDecorator>(nullptr, systemInfo);
  TextsHash hash;
  for (const auto& event : events) {
    auto record = LoopbackSerializer::SerializeEvent(event, decorator, systemInfo);
    if (!record) {
      state.SkipWithError("an event did not serialize");
      return;
    }
    // The trigger time is the clock's when the data was made: left out of the hash.
    std::string_view text = *record;
    constexpr std::string_view kTrigger = "\"trigger_time\":\"";
    size_t at = text.find(kTrigger);
    size_t end = at == std::string_view::npos ? at : text.find('"', at + kTrigger.size());
    if (end == std::string_view::npos) {
      state.SkipWithError("a record without its trigger time");
      return;
    }
    hash.Add(text.substr(0, at + kTrigger.size()));
    hash.Add(text.substr(end));
  }
  size_t bytes = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto record = LoopbackSerializer::SerializeEvent(events[next], decorator, systemInfo);
    if (!record) {
      state.SkipWithError("an event did not serialize");
      return;
    }
    benchmark::DoNotOptimize(record->data());
    bytes += record->size();
    next = (next + 1) % events.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["texts_fnv32"] = hash.Value();
}
BENCHMARK(BM_LoopbackSerializer)->ArgName("version")->Arg(2);

}  // namespace
}  // namespace telemetry

int main(int argc, char** argv) {
  // The daemon's texts are UTF-8, and so is its locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
