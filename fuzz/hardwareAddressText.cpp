// A network interface's hardware address as the system configuration gives it in text
// ("a0:99:9b:1:2:ff"), parsed into a physical address: never more bytes than the address holds,
// and one byte per group.
#include <algorithm>

#include "fuzzSupport.h"
#include "trackers/netTracker/macos/netEventWatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tlm::fuzz::Text(data, size);
  const telemetry::_NetPhysicalAddress address = telemetry::macos::TlmMakeFrom(text);
  FUZZ_CHECK(address.m_length <= telemetry::_NetPhysicalAddress::kMaxLength);
  if (address.m_length > 0) {
    FUZZ_CHECK(address.m_length == static_cast<uint64_t>(std::count(text.begin(), text.end(), ':')) + 1);
  }
  return 0;
}
