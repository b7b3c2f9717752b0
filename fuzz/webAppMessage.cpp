// A browser extension's message as the web-application tracker receives it in an op 19 body
// relayed by the extension host: parsed, checked and turned into an event for a subscribed
// forwarder, or dropped. Whatever the bytes, the handler neither throws nor crashes, and every
// raised event carries a bounded host and a relative part without its query or fragment.
#include <memory>
#include <string>

#include "fuzzSupport.h"
#include "tracker/trackerEvent.h"
#include "trackers/webAppTracker/webAppEvent.h"
#include "trackers/webAppTracker/webAppHandlerHarness.h"
#include "trackers/webAppTracker/webAppTracker.h"

namespace {

using namespace telemetry;

class CheckingForwarder : public HandlerOnlyForwarder {
 public:
  using HandlerOnlyForwarder::HandlerOnlyForwarder;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override {
    if (!event->IsDataEvent()) {
      return;
    }
    const auto* data = dynamic_cast<const WebAppMetricsCommonData*>(event->GetData().get());
    FUZZ_CHECK(data != nullptr);
    FUZZ_CHECK(data->m_targetUrlHost.size() <= WebAppTracker::kMaxTextBytes);
    if (data->m_targetUrlRelative) {
      FUZZ_CHECK(data->m_targetUrlRelative->find_first_of("?#") == std::string::npos);
    }
  }
};

const _GUID kEndpoint = {
    0x2E9A4C11, 0x7B30, 0x4F62, {0x8D, 0x05, 0x61, 0xA3, 0x3C, 0x90, 0x1E, 0x47}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WebAppHandlerHarness<CheckingForwarder> harness(kEndpoint, "Checking");
  harness.tracker->HandleMessage(TlmOpCode::TlmToServiceMessage, tlm::fuzz::Text(data, size),
                                 "internal#brindle#2E9A4C11-7B30-4F62-8D05-61A33C901E47");
  return 0;
}
