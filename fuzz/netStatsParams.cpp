// The parameters a client gives with its subscription to the network statistics event: a text
// the tracker either refuses or turns into an interval of 6 to 7200 whole seconds.
#include <chrono>
#include <memory>

#include "config/memoryStorage.h"
#include "fuzzSupport.h"
#include "trackers/netTracker/netTracker.h"

namespace {

class Tracker : public telemetry::NetTracker {
 public:
  using NetTracker::NetTracker;
  TlmStatus EnumerateAdapters() override { return TlmStatus::Success; }
  void ProcessNotifs(telemetry::NetNotifTypeFlags, NotifReportList&, NotifReportList&) override {}
  void RefreshWirelessNetworks(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto tracker =
      std::make_shared<Tracker>("NetTracker", quelt::config::CreateMemoryStorage(), nullptr);
  std::chrono::nanoseconds interval{};
  if (tracker->ParseStatEventParams(tlm::fuzz::Text(data, size), interval)) {
    FUZZ_CHECK(interval >= std::chrono::seconds(6));
    FUZZ_CHECK(interval <= std::chrono::seconds(7200));
  }
  return 0;
}
