// The kernel's Wi-Fi answers (nl80211 over generic netlink), as the CoreWLAN stand-in reads them:
// the first byte says whether the rest is one dump or one message's answer, the rest is the
// datagrams of request 1. Whatever the bytes, every message lies within them, no more are kept
// than the bound, and what is read of them stays within the platform's ranges.
#include <vector>

#include "corewlan/Nl80211.h"
#include "fuzzSupport.h"

namespace nl = platform::corewlan::nl80211;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool dump = (data[0] & 1) != 0;
  const std::string_view answer = tlm::fuzz::Text(data + 1, size - 1);
  const auto messages = nl::ReadAnswer(answer, 1, dump);
  std::vector<nl::InterfaceAnswer> interfaces;
  std::vector<nl::StationAnswer> stations;
  std::vector<nl::BssAnswer> bsses;
  std::vector<nl::SurveyAnswer> survey;
  if (messages) {
    FUZZ_CHECK(messages->size() <= nl::kMaxMessages);
    FUZZ_CHECK(dump || messages->size() == 1);
    for (const nl::Message& message : *messages) {
      FUZZ_CHECK(message.seq == 1);
      FUZZ_CHECK(message.payload.data() >= answer.data() &&
                 message.payload.data() + message.payload.size() <= answer.data() + answer.size());
      (void)nl::FamilyId(message);
      if (auto one = nl::ReadInterface(message)) {
        FUZZ_CHECK(!one->name.empty());
        FUZZ_CHECK(!one->ssid || one->ssid->size() <= nl::kMaxSSIDBytes);
        interfaces.push_back(*one);
      }
      if (auto one = nl::ReadStation(message)) {
        FUZZ_CHECK(one->mac.size() == 6);
        FUZZ_CHECK(!one->signal || (*one->signal >= -128 && *one->signal <= 127));
        stations.push_back(*one);
      }
      if (auto one = nl::ReadBss(message)) {
        FUZZ_CHECK(one->bssid.size() == 6);
        const NSInteger security = nl::SecurityOf(one->capability, one->elements);
        FUZZ_CHECK((security >= kCWSecurityNone && security <= kCWSecurityOWETransition) ||
                   security == kCWSecurityUnknown);
        const auto ssid = nl::SSIDElement(one->elements);
        FUZZ_CHECK(!ssid || ssid->size() <= nl::kMaxSSIDBytes);
        bsses.push_back(*one);
      }
      if (auto one = nl::ReadSurvey(message)) {
        survey.push_back(*one);
      }
    }
  }
  // The raw bytes as information elements, too.
  const NSInteger security = nl::SecurityOf(0x0011, answer);
  FUZZ_CHECK((security >= kCWSecurityNone && security <= kCWSecurityOWETransition) ||
             security == kCWSecurityUnknown);
  for (const nl::InterfaceAnswer& interface : interfaces) {
    const nl::StationFacts facts = nl::FactsOf(interface, stations, bsses, survey);
    FUZZ_CHECK(facts.state.name == interface.name);
    FUZZ_CHECK(!facts.bssid || facts.bssid->size() == 17);
    FUZZ_CHECK(facts.state.transmitRate >= 0);
    if (facts.state.channel) {
      FUZZ_CHECK(facts.state.channel->number >= 1 && facts.state.channel->number <= 233);
    }
  }
  return 0;
}
