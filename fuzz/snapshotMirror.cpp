// Snapshot mirror files as the loopback forwarder reads them back at start: a file that passes
// every check gives an index, and what is written from that index reads back and writes out
// the same again (times in whole seconds, on a fixed clock).
#include <chrono>
#include <sstream>
#include <string>

#include "fuzzSupport.h"
#include "quorvSnapshotMirror/snapshotSerializer.h"

using namespace telemetry;

namespace {

// 2023-11-14 22:13:20 UTC: the time of the seeds' entries, so that they are not purged.
TlmTimePoint FixedNow() {
  return TlmTimePoint(std::chrono::seconds(1'700'000'000));
}

constexpr uint32_t kPurgeMin = 1440;
constexpr uint32_t kSyncMin = 2880;

std::unique_ptr<EntityIndexMap> Read(const std::string& text, quelt::PlatformString& tracker,
                                     quelt::PlatformString& event) {
  std::istringstream in(text);
  return EntityIndexSerializer::FromJson(in, kPurgeMin, kSyncMin, tracker, event, FixedNow);
}

std::string Write(const EntityIndexMap& index, const quelt::PlatformString& tracker,
                  const quelt::PlatformString& event) {
  std::ostringstream out;
  FUZZ_CHECK(EntityIndexSerializer::ToJson(index, tracker, event, out) == TlmStatus::Success);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quelt::PlatformString tracker;
  quelt::PlatformString event;
  auto index = Read(std::string(tlm::fuzz::Text(data, size)), tracker, event);
  if (!index) {
    FUZZ_CHECK(tracker.empty() && event.empty());
    return 0;
  }
  FUZZ_CHECK(!tracker.empty() && !event.empty());
  const std::string written = Write(*index, tracker, event);
  quelt::PlatformString tracker2;
  quelt::PlatformString event2;
  auto again = Read(written, tracker2, event2);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(tracker2 == tracker && event2 == event);
  FUZZ_CHECK(again->m_keyType == index->m_keyType);
  FUZZ_CHECK(Write(*again, tracker2, event2) == written);
  return 0;
}
