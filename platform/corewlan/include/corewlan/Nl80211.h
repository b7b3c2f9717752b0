// The kernel's Wi-Fi configuration interface (nl80211, over generic netlink): the requests the
// CoreWLAN stand-in makes of it and the reading of its answers, which are outside input.
//
// Contract:
//  1. Everything here is a pure function of its bytes; any thread. Nothing reads past what it is
//     given: an answer is at most kMaxAnswerBytes and kMaxMessages messages, every length is
//     checked against what holds it, and what does not fit is refused whole (the message, the
//     attribute, the element list), never read in part.
//  2. An answer is the bytes of the messages the kernel sent back for one request, in order (the
//     datagrams one after the other). ReadAnswer keeps the messages that answer request `seq`
//     and ends at the dump's end; an error message or a malformed message makes it fail.
//  3. The facts of a station interface (StationFacts) come from the answers to four requests:
//     the interface (name, SSID, channel), its station (the access point: BSSID, signal,
//     transmit rate and the PHY mode of that rate), the scan results (the access point's
//     security, from its information elements; also its SSID and channel when the interface
//     gives none) and the channel survey (noise, where the driver gives it).
//  4. ReadStations asks those through an Exchange (one request, its whole answer), so that the
//     same steps run on the kernel's socket and on recorded answers: at most kMaxInterfaces
//     station interfaces; an interface whose answers cannot be had is reported not associated.
#pragma once

#include <CoreWLAN/CoreWLAN.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corewlan/Control.h"

namespace platform::corewlan::nl80211 {

inline constexpr size_t kMaxAnswerBytes = 1 << 20;
inline constexpr size_t kMaxMessages = 4096;
inline constexpr size_t kMaxSSIDBytes = 32;
inline constexpr size_t kMaxInterfaces = 16;

// One netlink message of an answer; `payload` is what follows its header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  std::string_view payload;
};

// The requests: the nl80211 family's id (asked of the generic netlink controller), and the dumps
// of interfaces, of one interface's stations, scan results and survey.
std::string FamilyRequest(uint32_t seq);
std::string DumpRequest(uint16_t family, uint8_t command, uint32_t seq,
                        std::optional<uint32_t> ifindex = std::nullopt);

// Rule 2: the messages answering `seq`, without the end marker. None when the answer is malformed,
// too large, an error, or ends before its end marker (a dump's) or its one message.
std::optional<std::vector<Message>> ReadAnswer(std::string_view answer, uint32_t seq, bool dump);

// The family id in the controller's answer message; none without one.
std::optional<uint16_t> FamilyId(const Message& message);

struct InterfaceAnswer {
  uint32_t ifindex = 0;
  std::string name;
  uint32_t type = 0;  // NL80211_IFTYPE_*
  std::optional<uint32_t> frequencyMHz;
  std::optional<std::string> ssid;
};
struct RateAnswer {
  std::optional<double> mbps;
  NSInteger phyMode = kCWPHYModeNone;  // of the rate's kind; legacy rates leave it none
};
struct StationAnswer {
  std::string mac;  // 6 bytes
  std::optional<int> signal;  // dBm
  RateAnswer transmit;
};
struct BssAnswer {
  std::string bssid;  // 6 bytes
  std::optional<uint32_t> frequencyMHz;
  uint16_t capability = 0;
  std::string elements;  // the information elements, as received
  bool associated = false;
};
struct SurveyAnswer {
  uint32_t frequencyMHz = 0;
  std::optional<int> noise;  // dBm
  bool inUse = false;
};

// One message of each dump; none when it is not one of its kind or is malformed (a message
// without an interface index or name, say a device of its own, is none).
std::optional<InterfaceAnswer> ReadInterface(const Message& message);
std::optional<StationAnswer> ReadStation(const Message& message);
std::optional<BssAnswer> ReadBss(const Message& message);
std::optional<SurveyAnswer> ReadSurvey(const Message& message);

// The platform's security of a network from its access point's capability field and elements:
// the RSN element's key management (PSK: WPA2 Personal; SAE: WPA3 Personal; both: WPA3
// Transition; OWE; 802.1X: WPA2 Enterprise; Suite B 192: WPA3 Enterprise), with a WPA element
// beside it the mixed kinds, a WPA element alone WPA Personal or Enterprise, neither with the
// privacy bit WEP, neither without it none. Malformed elements or an unknown key management:
// unknown.
NSInteger SecurityOf(uint16_t capability, std::string_view elements);
// The SSID element of the elements; none without one or when malformed.
std::optional<std::string> SSIDElement(std::string_view elements);
// The channel of a centre frequency: 2.4 GHz channels 1 to 14, 5 GHz, 6 GHz; none elsewhere.
std::optional<control::Channel> ChannelOf(uint32_t mhz);
// The PHY mode of a rate without a kind of its own: 802.11a on 5 or 6 GHz, else g above 11 Mbit/s,
// else b.
NSInteger LegacyPHYMode(uint32_t mhz, double mbps);

// What the stand-in reports of a station interface, from the answers read above.
struct StationFacts {
  control::Interface state;
  std::optional<std::string> bssid;  // "aa:bb:cc:dd:ee:ff"
  std::optional<int> noise;          // dBm, of the channel in use, where the driver gives it
};
StationFacts FactsOf(const InterfaceAnswer& interface, const std::vector<StationAnswer>& stations,
                     const std::vector<BssAnswer>& bsses, const std::vector<SurveyAnswer>& survey);

// Whether `datagram` holds the end of the answer to `seq` (its end marker or an error; for a
// request that is no dump, its message); a malformed datagram ends it too.
bool EndsAnswer(std::string_view datagram, uint32_t seq, bool dump);

// Sends one request (its sequence number `seq`, a dump or not) and gives the datagrams of its
// answer one after the other; none when it could not be had.
using Exchange =
    std::function<std::optional<std::string>(const std::string& request, uint32_t seq, bool dump)>;

// Rule 4: the facts of every station interface; `seq` numbers the requests and is advanced.
// None when the family is not there (no Wi-Fi driver) or the interfaces cannot be listed.
std::optional<std::vector<StationFacts>> ReadStations(const Exchange& exchange, uint32_t& seq);

}  // namespace platform::corewlan::nl80211
