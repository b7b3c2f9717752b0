// The per-user agent's answers to the network tracker's in-session queries (another process's
// JSON): the Wi-Fi name and security of an interface, and the location-service authorisation.
// A decoded Wi-Fi answer keeps the caller's interface name; a refused one changes nothing.
#include <memory>
#include <string>

#include "fuzzSupport.h"
#include "trackers/netTracker/macos/netUserSessionMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using telemetry::macos::_IN_SESSION_DATA;
  using telemetry::macos::NetUserSessionMonitor;
  const std::string_view text = tlm::fuzz::Text(data, size);

  _IN_SESSION_DATA answer;
  answer.m_interfaceName = "en0";
  answer.m_ssid = "before";
  answer.m_security = -1;
  if (NetUserSessionMonitor::DecodeDot11InSessionData(text, answer) == TlmStatus::Success) {
    FUZZ_CHECK(answer.m_interfaceName == "en0");
  } else {
    FUZZ_CHECK(answer.m_ssid == "before" && answer.m_security == -1);
  }

  auto monitor = std::make_shared<NetUserSessionMonitor>(nullptr);
  const bool before = monitor->GetLocationServiceAuthorized();
  if (monitor->DecodeLocationServiceData(text) != TlmStatus::Success) {
    FUZZ_CHECK(monitor->GetLocationServiceAuthorized() == before);
  }
  return 0;
}
