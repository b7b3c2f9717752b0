// The information elements of an access point's beacon, as the Wi-Fi reader hands them to an
// adapter: either the whole list is well formed and the adapter takes WPS facts of the four
// mode bits (enabled only with one beyond Privacy), or it is refused and the adapter keeps the
// facts it had.
#include "fuzzSupport.h"
#include "trackers/netTracker/netAdapter.h"

namespace {

class Adapter : public telemetry::NetAdapter {
 public:
  telemetry::NetNotifDatum GetNotifData() override { return nullptr; }
  void GetCurrentTxBytes(uint64_t& received, uint64_t& sent) override { received = sent = 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using telemetry::TlmPutFlag;
  Adapter adapter;
  adapter.m_dot11BssWpsEnabled = true;
  adapter.m_dot11BssWpsModes = telemetry::NetDot11WpsModes(0x0A);
  const auto result = adapter.ParseBssInfoElements(size, data);
  if (result.connectedProps.test(TlmPutFlag::Error)) {
    FUZZ_CHECK(result.device.test(TlmPutFlag::Error));
    FUZZ_CHECK(adapter.m_dot11BssWpsEnabled == true);
    FUZZ_CHECK(adapter.m_dot11BssWpsModes.value() == 0x0A);
    return 0;
  }
  const uint32_t modes = adapter.m_dot11BssWpsModes.value();
  FUZZ_CHECK((modes & ~0x0Fu) == 0);
  FUZZ_CHECK(adapter.m_dot11BssWpsEnabled.has_value());
  FUZZ_CHECK(*adapter.m_dot11BssWpsEnabled == ((modes & 0x0Eu) != 0));
  return 0;
}
