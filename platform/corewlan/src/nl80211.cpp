/*
 * Builds nl80211 requests and reads the kernel's answers into facts about each Wi-Fi station
 * interface. ReadStations drives it: it asks for the family id, dumps the interfaces, then dumps
 * stations, scan results and survey for each station interface and joins them in FactsOf. The
 * caller's exchange does the transport and can use EndsAnswer to know when to stop receiving.
 * ReadAnswer splits the bytes into messages, whose payloads are views into the answer and must not
 * outlive it; the readers of single messages copy what they keep. A malformed attribute list
 * rejects its message.
 */
#include "corewlan/Nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace platform::corewlan::nl80211 {

namespace {

constexpr size_t kHeader = sizeof(nlmsghdr);
constexpr size_t kGenlHeader = GENL_HDRLEN;

size_t Align(size_t size) { return (size + 3) & ~size_t{3}; }

// Copies with memcpy because a field may sit at an address not aligned for T. Nothing is checked
// here: the caller must know that sizeof(T) bytes are there from `at` on.
template <typename T>
T Load(std::string_view bytes, size_t at = 0) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <typename T>
void Append(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The length field counts the header and the payload but not the padding. A payload of 7 bytes
// gets length 11 and one zero byte, 12 bytes in all, so that the next attribute starts aligned.
void AppendAttribute(std::string& out, uint16_t type, std::string_view payload) {
  Append<uint16_t>(out, static_cast<uint16_t>(NLA_HDRLEN + payload.size()));
  Append<uint16_t>(out, type);
  out.append(payload);
  out.append(Align(payload.size()) - payload.size(), '\0');
}

std::string Request(uint16_t type, uint16_t flags, uint32_t seq, uint8_t command, uint8_t version,
                    const std::string& attributes) {
  std::string out;
  Append<uint32_t>(out, static_cast<uint32_t>(kHeader + kGenlHeader + attributes.size()));
  Append<uint16_t>(out, type);
  Append<uint16_t>(out, flags);
  Append<uint32_t>(out, seq);
  Append<uint32_t>(out, 0);  // the kernel fills in the port
  Append<uint8_t>(out, command);
  Append<uint8_t>(out, version);
  Append<uint16_t>(out, 0);
  return out + attributes;
}

// Calls `visit(type, payload)` for each attribute of `bytes`; false, having visited what came
// before, when one does not fit. The flag bits of the type are taken off.
bool ForEachAttribute(std::string_view bytes,
                      const std::function<void(uint16_t, std::string_view)>& visit) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < NLA_HDRLEN) {
      return false;
    }
    const auto length = Load<uint16_t>(bytes, at);
    const auto type = static_cast<uint16_t>(Load<uint16_t>(bytes, at + 2) & NLA_TYPE_MASK);
    // A length below the header size would make the payload size wrap, and a length of zero would
    // keep the loop in place.
    if (length < NLA_HDRLEN || length > bytes.size() - at) {
      return false;
    }
    visit(type, bytes.substr(at + NLA_HDRLEN, length - NLA_HDRLEN));
    // The last attribute may come without its padding, so the step stops at the end of the bytes
    // instead of passing it.
    at += std::min(Align(length), bytes.size() - at);
  }
  return true;
}

// The attributes of a generic netlink message of `command`; none for another command or a
// message too short for its header.
std::optional<std::string_view> Attributes(const Message& message, uint8_t command) {
  if (message.payload.size() < kGenlHeader ||
      static_cast<uint8_t>(message.payload[0]) != command) {
    return std::nullopt;
  }
  return message.payload.substr(kGenlHeader);
}

std::optional<uint32_t> U32(std::string_view payload) {
  if (payload.size() != sizeof(uint32_t)) {
    return std::nullopt;
  }
  return Load<uint32_t>(payload);
}

std::optional<uint16_t> U16(std::string_view payload) {
  if (payload.size() != sizeof(uint16_t)) {
    return std::nullopt;
  }
  return Load<uint16_t>(payload);
}

// A signed dBm in one byte, as the signal and the noise are given.
std::optional<int> Dbm(std::string_view payload) {
  if (payload.size() != 1) {
    return std::nullopt;
  }
  // Goes through int8_t because plain char may be unsigned: the byte 0xcc is -52, not 204.
  return static_cast<int>(static_cast<int8_t>(payload[0]));
}

// A string attribute: up to its first NUL.
std::string Text(std::string_view payload) {
  return std::string(payload.substr(0, payload.find('\0')));
}

// Reads the nested transmit rate. Of the MCS attributes only the presence counts, and the largest
// mode wins whatever their order. Without one, phyMode keeps its initial value and FactsOf may
// derive a mode from the speed. Empty when the list is malformed.
std::optional<RateAnswer> ReadRate(std::string_view bytes) {
  RateAnswer rate;
  std::optional<uint32_t> bitrate16;
  std::optional<uint32_t> bitrate32;
  const bool whole = ForEachAttribute(bytes, [&](uint16_t type, std::string_view payload) {
    switch (type) {
      case NL80211_RATE_INFO_BITRATE:
        if (auto value = U16(payload)) {
          bitrate16 = *value;
        }
        break;
      case NL80211_RATE_INFO_BITRATE32:
        bitrate32 = U32(payload);
        break;
      case NL80211_RATE_INFO_MCS:
        rate.phyMode = std::max<NSInteger>(rate.phyMode, kCWPHYMode11n);
        break;
      case NL80211_RATE_INFO_VHT_MCS:
        rate.phyMode = std::max<NSInteger>(rate.phyMode, kCWPHYMode11ac);
        break;
      case NL80211_RATE_INFO_HE_MCS:
        rate.phyMode = std::max<NSInteger>(rate.phyMode, kCWPHYMode11ax);
        break;
      case NL80211_RATE_INFO_EHT_MCS:
        rate.phyMode = std::max<NSInteger>(rate.phyMode, kCWPHYMode11ax + 1);  // the next one
        break;
      default:
        break;
    }
  });
  if (!whole) {
    return std::nullopt;
  }
  // Units of 100 kbit/s; the 32-bit field where the 16-bit one cannot hold the rate.
  if (const std::optional<uint32_t> units = bitrate32 ? bitrate32 : bitrate16) {
    rate.mbps = *units / 10.0;
  }
  return rate;
}

// Three bytes and the literal's closing NUL. The first byte is zero, so these are compared with
// memcmp over three bytes, not as C strings.
constexpr char kRsnOui[4] = "\x00\x0f\xac";
constexpr char kWpaOui[4] = "\x00\x50\xf2";

bool IsAkm(std::string_view suite, const char (&oui)[4], uint8_t type) {
  return suite.size() == 4 && std::memcmp(suite.data(), oui, 3) == 0 &&
         static_cast<uint8_t>(suite[3]) == type;
}

// Several flags can hold at once, since an access point may offer more than one way in; SecurityOf
// turns the combination into one constant. `unknown` is set for a suite outside the recognised
// ones and for an empty list.
struct KeyManagement {
  bool psk = false;
  bool sae = false;
  bool ieee8021x = false;
  bool suiteB192 = false;
  bool owe = false;
  bool unknown = false;
};

// The key management of an RSN element's body, or a WPA element's after its OUI and type:
// version, group suite, pairwise suites, key management suites. A body may end after any whole
// field (the key management then takes its default, 802.1X); a count that its suites do not
// fill, or a field cut in part, is malformed.
std::optional<KeyManagement> ReadKeyManagement(std::string_view body, const char (&oui)[4]) {
  enum class List { kRead, kEnded, kMalformed };
  size_t at = 0;
  const auto readList = [&](std::vector<std::string_view>* suites) {
    if (at == body.size()) {
      return List::kEnded;
    }
    if (body.size() - at < 2) {
      return List::kMalformed;
    }
    const size_t count = Load<uint16_t>(body, at);
    at += 2;
    // Dividing what is left gives the number of whole suites present. With a count of 5 and 2
    // bytes left, 2 / 4 = 0 is below 5 and the body is refused.
    if ((body.size() - at) / 4 < count) {
      return List::kMalformed;
    }
    for (size_t i = 0; i < count; ++i, at += 4) {
      suites->push_back(body.substr(at, 4));
    }
    return List::kRead;
  };
  KeyManagement found;
  if (body.size() < 2) {
    return std::nullopt;
  }
  at = 2;  // the version
  std::vector<std::string_view> pairwise;
  std::vector<std::string_view> akms;
  if (at < body.size()) {
    if (body.size() - at < 4) {
      return std::nullopt;
    }
    at += 4;  // the group suite
  }
  List listed = readList(&pairwise);
  if (listed == List::kRead) {
    listed = readList(&akms);
  }
  if (listed == List::kMalformed) {
    return std::nullopt;
  }
  if (listed == List::kEnded) {
    found.ieee8021x = true;
    return found;
  }
  // Types are numbered separately under each OUI, and under the WPA one only 1 and 2 are
  // recognised.
  const bool isWpa = std::memcmp(oui, kWpaOui, 3) == 0;
  for (std::string_view akm : akms) {
    if (isWpa) {
      if (IsAkm(akm, oui, 1)) {
        found.ieee8021x = true;
      } else if (IsAkm(akm, oui, 2)) {
        found.psk = true;
      } else {
        found.unknown = true;
      }
    } else if (IsAkm(akm, oui, 1) || IsAkm(akm, oui, 3) || IsAkm(akm, oui, 5)) {
      found.ieee8021x = true;
    } else if (IsAkm(akm, oui, 2) || IsAkm(akm, oui, 4) || IsAkm(akm, oui, 6)) {
      found.psk = true;
    } else if (IsAkm(akm, oui, 8) || IsAkm(akm, oui, 9) || IsAkm(akm, oui, 24) ||
               IsAkm(akm, oui, 25)) {
      found.sae = true;
    } else if (IsAkm(akm, oui, 12) || IsAkm(akm, oui, 13)) {
      found.suiteB192 = true;
    } else if (IsAkm(akm, oui, 18)) {
      found.owe = true;
    } else {
      found.unknown = true;
    }
  }
  // Here the list was present with a count of zero, which differs from a body that ended before
  // the list and so took the default.
  if (akms.empty()) {
    found.unknown = true;
  }
  return found;
}

// Calls `visit(id, body)` for each element; false when one does not fit.
bool ForEachElement(std::string_view elements,
                    const std::function<void(uint8_t, std::string_view)>& visit) {
  // An element is one id byte, one length byte and the body, with no padding: an SSID of 7 bytes
  // moves the position by 9.
  size_t at = 0;
  while (at < elements.size()) {
    if (elements.size() - at < 2) {
      return false;
    }
    const auto id = static_cast<uint8_t>(elements[at]);
    const size_t length = static_cast<uint8_t>(elements[at + 1]);
    if (elements.size() - at - 2 < length) {
      return false;
    }
    visit(id, elements.substr(at + 2, length));
    at += 2 + length;
  }
  return true;
}

constexpr uint8_t kSsidElement = 0;
constexpr uint8_t kRsnElement = 48;
constexpr uint8_t kVendorElement = 221;
constexpr uint16_t kPrivacyBit = 0x0010;

}  // namespace

// Generic netlink ids are assigned at run time, so the family is looked up by name. The 8 bytes
// are the 7 characters and their NUL, which makes the request 16 + 4 + 12 = 32 bytes.
std::string FamilyRequest(uint32_t seq) {
  std::string attributes;
  AppendAttribute(attributes, CTRL_ATTR_FAMILY_NAME, std::string_view(NL80211_GENL_NAME, 8));
  return Request(GENL_ID_CTRL, NLM_F_REQUEST, seq, CTRL_CMD_GETFAMILY, 1, attributes);
}

std::string DumpRequest(uint16_t family, uint8_t command, uint32_t seq,
                        std::optional<uint32_t> ifindex) {
  std::string attributes;
  if (ifindex) {
    AppendAttribute(attributes, NL80211_ATTR_IFINDEX,
                    std::string_view(reinterpret_cast<const char*>(&*ifindex), 4));
  }
  return Request(family, NLM_F_REQUEST | NLM_F_DUMP, seq, command, 0, attributes);
}

// Splits an answer into the messages numbered `seq`. A dump succeeds only when NLMSG_DONE is met,
// possibly with an empty list; a plain request succeeds at its first message that is not a control
// message, so its list holds exactly one. Running out of bytes before that is a failure, so a
// partial dump cannot pass for a short one. The payloads point into `answer`.
std::optional<std::vector<Message>> ReadAnswer(std::string_view answer, uint32_t seq, bool dump) {
  if (answer.size() > kMaxAnswerBytes) {
    return std::nullopt;
  }
  std::vector<Message> messages;
  size_t at = 0;
  size_t count = 0;
  while (at < answer.size()) {
    if (answer.size() - at < kHeader || ++count > kMaxMessages) {
      return std::nullopt;
    }
    const auto length = Load<uint32_t>(answer, at);
    if (length < kHeader || length > answer.size() - at) {
      return std::nullopt;
    }
    Message message;
    message.type = Load<uint16_t>(answer, at + 4);
    message.flags = Load<uint16_t>(answer, at + 6);
    message.seq = Load<uint32_t>(answer, at + 8);
    message.payload = answer.substr(at + kHeader, length - kHeader);
    // Moves on before the continue statements below; otherwise a skipped message would be read
    // again forever.
    at += std::min(Align(length), answer.size() - at);
    if (message.seq != seq) {
      continue;  // a late answer to an earlier request
    }
    if (message.type == NLMSG_ERROR) {
      if (message.payload.size() < sizeof(int32_t) || Load<int32_t>(message.payload) != 0) {
        return std::nullopt;
      }
      continue;  // an acknowledgement
    }
    if (message.type == NLMSG_DONE) {
      if (message.payload.size() >= sizeof(int32_t) && Load<int32_t>(message.payload) < 0) {
        return std::nullopt;  // the dump was cut short
      }
      if (dump) {
        return messages;
      }
      continue;
    }
    if (message.type == NLMSG_NOOP) {
      continue;
    }
    messages.push_back(message);
    if (!dump) {
      return messages;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> FamilyId(const Message& message) {
  const std::optional<std::string_view> attributes = Attributes(message, CTRL_CMD_NEWFAMILY);
  if (!attributes) {
    return std::nullopt;
  }
  std::optional<uint16_t> id;
  if (!ForEachAttribute(*attributes, [&](uint16_t type, std::string_view payload) {
        if (type == CTRL_ATTR_FAMILY_ID) {
          id = U16(payload);
        }
      })) {
    return std::nullopt;
  }
  return id;
}

// An interface needs an index, which the later requests name, and a non-empty name; the other
// fields are optional. An unreadable type becomes 0, which is not the station type, so
// ReadStations leaves such an interface out.
std::optional<InterfaceAnswer> ReadInterface(const Message& message) {
  const std::optional<std::string_view> attributes =
      Attributes(message, NL80211_CMD_NEW_INTERFACE);
  if (!attributes) {
    return std::nullopt;
  }
  InterfaceAnswer read;
  std::optional<uint32_t> ifindex;
  std::optional<std::string> name;
  const bool whole = ForEachAttribute(*attributes, [&](uint16_t type, std::string_view payload) {
    switch (type) {
      case NL80211_ATTR_IFINDEX:
        ifindex = U32(payload);
        break;
      case NL80211_ATTR_IFNAME:
        name = Text(payload);
        break;
      case NL80211_ATTR_IFTYPE:
        read.type = U32(payload).value_or(0);
        break;
      case NL80211_ATTR_WIPHY_FREQ:
        read.frequencyMHz = U32(payload);
        break;
      case NL80211_ATTR_SSID:
        if (payload.size() <= kMaxSSIDBytes) {
          read.ssid = std::string(payload);
        }
        break;
      default:
        break;
    }
  });
  if (!whole || !ifindex || !name || name->empty()) {
    return std::nullopt;
  }
  read.ifindex = *ifindex;
  read.name = std::move(*name);
  return read;
}

// The MAC is required because FactsOf matches the station to the access point by it. A missing
// signal or rate leaves its field as it was, while a malformed nested list refuses the whole
// station.
std::optional<StationAnswer> ReadStation(const Message& message) {
  const std::optional<std::string_view> attributes = Attributes(message, NL80211_CMD_NEW_STATION);
  if (!attributes) {
    return std::nullopt;
  }
  StationAnswer read;
  bool haveMac = false;
  bool infoWhole = true;
  const bool whole = ForEachAttribute(*attributes, [&](uint16_t type, std::string_view payload) {
    if (type == NL80211_ATTR_MAC && payload.size() == 6) {
      read.mac = std::string(payload);
      haveMac = true;
    } else if (type == NL80211_ATTR_STA_INFO) {
      // The visitor can set infoWhole to false during this call, and the value is read again after
      // the call returns, so a malformed rate survives the assignment.
      infoWhole = ForEachAttribute(payload, [&](uint16_t field, std::string_view value) {
        if (field == NL80211_STA_INFO_SIGNAL) {
          read.signal = Dbm(value);
        } else if (field == NL80211_STA_INFO_TX_BITRATE) {
          if (std::optional<RateAnswer> rate = ReadRate(value)) {
            read.transmit = *rate;
          } else {
            infoWhole = false;
          }
        }
      }) && infoWhole;
    }
  });
  if (!whole || !infoWhole || !haveMac) {
    return std::nullopt;
  }
  return read;
}

std::optional<BssAnswer> ReadBss(const Message& message) {
  const std::optional<std::string_view> attributes =
      Attributes(message, NL80211_CMD_NEW_SCAN_RESULTS);
  if (!attributes) {
    return std::nullopt;
  }
  BssAnswer read;
  bool haveBss = false;
  bool haveBssid = false;
  bool bssWhole = true;
  std::optional<std::string_view> probeElements;
  std::optional<std::string_view> beaconElements;
  const bool whole = ForEachAttribute(*attributes, [&](uint16_t type, std::string_view payload) {
    if (type != NL80211_ATTR_BSS) {
      return;
    }
    haveBss = true;
    bssWhole = ForEachAttribute(payload, [&](uint16_t field, std::string_view value) {
      switch (field) {
        case NL80211_BSS_BSSID:
          if (value.size() == 6) {
            read.bssid = std::string(value);
            haveBssid = true;
          }
          break;
        case NL80211_BSS_FREQUENCY:
          read.frequencyMHz = U32(value);
          break;
        case NL80211_BSS_CAPABILITY:
          read.capability = U16(value).value_or(0);
          break;
        case NL80211_BSS_INFORMATION_ELEMENTS:
          probeElements = value;
          break;
        case NL80211_BSS_BEACON_IES:
          beaconElements = value;
          break;
        case NL80211_BSS_STATUS: {
          const std::optional<uint32_t> status = U32(value);
          read.associated = status && (*status == NL80211_BSS_STATUS_ASSOCIATED ||
                                       *status == NL80211_BSS_STATUS_IBSS_JOINED);
          break;
        }
        default:
          break;
      }
    });
  });
  if (!whole || !haveBss || !bssWhole || !haveBssid) {
    return std::nullopt;
  }
  // Both views are held until the list ends, so the choice does not depend on attribute order:
  // NL80211_BSS_INFORMATION_ELEMENTS wins over NL80211_BSS_BEACON_IES. The string is a copy and
  // may outlive the message.
  if (probeElements || beaconElements) {
    read.elements = std::string(probeElements ? *probeElements : *beaconElements);
  }
  return read;
}

// The frequency is required, as FactsOf matches by it; the noise may be missing. The in-use mark
// counts by its presence, and its payload is not looked at.
std::optional<SurveyAnswer> ReadSurvey(const Message& message) {
  const std::optional<std::string_view> attributes =
      Attributes(message, NL80211_CMD_NEW_SURVEY_RESULTS);
  if (!attributes) {
    return std::nullopt;
  }
  SurveyAnswer read;
  std::optional<uint32_t> frequency;
  bool infoWhole = true;
  bool haveInfo = false;
  const bool whole = ForEachAttribute(*attributes, [&](uint16_t type, std::string_view payload) {
    if (type != NL80211_ATTR_SURVEY_INFO) {
      return;
    }
    haveInfo = true;
    infoWhole = ForEachAttribute(payload, [&](uint16_t field, std::string_view value) {
      if (field == NL80211_SURVEY_INFO_FREQUENCY) {
        frequency = U32(value);
      } else if (field == NL80211_SURVEY_INFO_NOISE) {
        read.noise = Dbm(value);
      } else if (field == NL80211_SURVEY_INFO_IN_USE) {
        read.inUse = true;
      }
    });
  });
  if (!whole || !haveInfo || !infoWhole || !frequency) {
    return std::nullopt;
  }
  read.frequencyMHz = *frequency;
  return read;
}

// Derives the security from the first RSN element, the first WPA vendor element and, only when
// neither is there, the privacy bit. A malformed list or body gives kCWSecurityUnknown rather than
// a guess. Beside an RSN element the WPA one only tells whether the network is mixed: PSK in both
// is mixed, while 802.1X in RSN with PSK in WPA is plain WPA2 Enterprise.
NSInteger SecurityOf(uint16_t capability, std::string_view elements) {
  std::optional<KeyManagement> rsn;
  std::optional<KeyManagement> wpa;
  bool malformed = false;
  if (!ForEachElement(elements, [&](uint8_t id, std::string_view body) {
        if (id == kRsnElement && !rsn) {
          rsn = ReadKeyManagement(body, kRsnOui);
          malformed = malformed || !rsn;
        } else if (id == kVendorElement && !wpa && body.size() >= 4 &&
                   std::memcmp(body.data(), kWpaOui, 3) == 0 && body[3] == 1) {
          wpa = ReadKeyManagement(body.substr(4), kWpaOui);
          malformed = malformed || !wpa;
        }
      }) ||
      malformed) {
    return kCWSecurityUnknown;
  }
  if (rsn) {
    // The order of these tests decides when several flags are set: an unknown suite hides the
    // rest, and SAE is looked at before PSK so that both together read as transition mode.
    if (rsn->unknown) {
      return kCWSecurityUnknown;
    }
    if (rsn->suiteB192) {
      return kCWSecurityWPA3Enterprise;
    }
    if (rsn->owe) {
      return kCWSecurityOWE;
    }
    if (rsn->sae) {
      return rsn->psk ? kCWSecurityWPA3Transition : kCWSecurityWPA3Personal;
    }
    if (rsn->psk) {
      return wpa && wpa->psk ? kCWSecurityWPAPersonalMixed : kCWSecurityWPA2Personal;
    }
    if (rsn->ieee8021x) {
      return wpa && wpa->ieee8021x ? kCWSecurityWPAEnterpriseMixed : kCWSecurityWPA2Enterprise;
    }
    return kCWSecurityUnknown;
  }
  if (wpa) {
    if (wpa->unknown) {
      return kCWSecurityUnknown;
    }
    // Neither unknown nor PSK leaves 802.1X, as ReadKeyManagement sets at least one flag in what
    // it returns.
    return wpa->psk ? kCWSecurityWPAPersonal : kCWSecurityWPAEnterprise;
  }
  return (capability & kPrivacyBit) != 0 ? kCWSecurityWEP : kCWSecurityNone;
}

// Takes the first SSID element of acceptable length. An empty body gives an empty string, not an
// absent one, and a malformed list gives nothing even if the SSID came before the bad element.
std::optional<std::string> SSIDElement(std::string_view elements) {
  std::optional<std::string> ssid;
  if (!ForEachElement(elements, [&](uint8_t id, std::string_view body) {
        if (id == kSsidElement && !ssid && body.size() <= kMaxSSIDBytes) {
          ssid = std::string(body);
        }
      })) {
    return std::nullopt;
  }
  return ssid;
}

// Maps a frequency to its channel number and band; empty for one outside the ranges or between the
// 5 MHz steps. The range tests come before the subtractions, which on unsigned values would wrap
// below the base. Examples: (2412 - 2407) / 5 = 1, (5180 - 5000) / 5 = 36, (7115 - 5950) / 5 =
// 233.
std::optional<control::Channel> ChannelOf(uint32_t mhz) {
  // This channel is off the grid of its band: 2484 - 2407 = 77 is not a multiple of 5.
  if (mhz == 2484) {
    return control::Channel{14, kCWChannelBand2GHz};
  }
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) {
    return control::Channel{static_cast<NSInteger>((mhz - 2407) / 5), kCWChannelBand2GHz};
  }
  if (mhz >= 5160 && mhz <= 5885 && mhz % 5 == 0) {
    return control::Channel{static_cast<NSInteger>((mhz - 5000) / 5), kCWChannelBand5GHz};
  }
  if (mhz == 5935) {
    return control::Channel{2, kCWChannelBand6GHz};
  }
  if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0) {
    return control::Channel{static_cast<NSInteger>((mhz - 5950) / 5), kCWChannelBand6GHz};
  }
  return std::nullopt;
}

NSInteger LegacyPHYMode(uint32_t mhz, double mbps) {
  if (mhz >= 5000) {
    return kCWPHYMode11a;
  }
  return mbps > 11 ? kCWPHYMode11g : kCWPHYMode11b;
}

// Joins one interface with its dumps. The associated scan result is the anchor and picks the
// station whose MAC equals its BSSID; without one, the first station stands in. With neither, just
// the name and perhaps the channel are filled. Empty lists are accepted, which is how a failed
// dump arrives here.
StationFacts FactsOf(const InterfaceAnswer& interface, const std::vector<StationAnswer>& stations,
                     const std::vector<BssAnswer>& bsses, const std::vector<SurveyAnswer>& survey) {
  StationFacts facts;
  facts.state.name = interface.name;
  const BssAnswer* bss = nullptr;
  for (const BssAnswer& one : bsses) {
    if (one.associated) {
      bss = &one;
      break;
    }
  }
  const StationAnswer* station = nullptr;
  for (const StationAnswer& one : stations) {
    if (bss ? one.mac == bss->bssid : station == nullptr) {
      station = &one;
    }
  }
  if (bss == nullptr && station == nullptr) {
    // Not associated: on its channel at most.
    if (interface.frequencyMHz) {
      facts.state.channel = ChannelOf(*interface.frequencyMHz);
    }
    return facts;
  }
  // 0: not given.
  const uint32_t frequency = interface.frequencyMHz.value_or(
      bss ? bss->frequencyMHz.value_or(0) : 0);
  if (frequency != 0) {
    facts.state.channel = ChannelOf(frequency);
  }
  facts.state.ssid = interface.ssid;
  if (!facts.state.ssid && bss) {
    facts.state.ssid = SSIDElement(bss->elements);
  }
  const std::string& mac = bss ? bss->bssid : station->mac;
  if (mac.size() == 6) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < mac.size(); ++i) {
      const auto byte = static_cast<uint8_t>(mac[i]);
      if (i) {
        text += ':';
      }
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xf];
    }
    facts.bssid = text;
  }
  facts.state.security = bss ? SecurityOf(bss->capability, bss->elements) : kCWSecurityUnknown;
  if (station) {
    facts.state.rssi = station->signal.value_or(0);
    facts.state.transmitRate = station->transmit.mbps.value_or(0);
    facts.state.phyMode = station->transmit.phyMode;
    if (facts.state.phyMode == kCWPHYModeNone && station->transmit.mbps && frequency != 0) {
      facts.state.phyMode = LegacyPHYMode(frequency, *station->transmit.mbps);
    }
  }
  for (const SurveyAnswer& one : survey) {
    // An entry in use is final and replaces a noise taken from a mere frequency match; among such
    // matches, the first that has a noise stays.
    if (one.inUse || (frequency != 0 && one.frequencyMHz == frequency && !facts.noise)) {
      facts.noise = one.noise;
      if (one.inUse) {
        break;
      }
    }
  }
  return facts;
}

// Tells the receiver whether this datagram finishes the answer to `seq`. An error or a done marker
// finishes it in both modes, and for a plain request so does another message that is not a no-op.
// Malformed bytes also return true: waiting longer would not mend them, and ReadAnswer is left to
// refuse them.
bool EndsAnswer(std::string_view datagram, uint32_t seq, bool dump) {
  size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < kHeader) {
      return true;
    }
    const auto length = Load<uint32_t>(datagram, at);
    if (length < kHeader || length > datagram.size() - at) {
      return true;
    }
    const auto type = Load<uint16_t>(datagram, at + 4);
    if (Load<uint32_t>(datagram, at + 8) == seq &&
        (type == NLMSG_DONE || type == NLMSG_ERROR || (!dump && type != NLMSG_NOOP))) {
      return true;
    }
    at += std::min(Align(length), datagram.size() - at);
  }
  return false;
}

// Empty only when the family or the interface dump fails; a machine with the family but no station
// interface gives an empty list instead. `seq` is raised by one for each request and left at the
// last number used, so a caller that passes it on does not repeat numbers: from 100, one station
// interface ends at 105.
std::optional<std::vector<StationFacts>> ReadStations(const Exchange& exchange, uint32_t& seq) {
  // One request; `take` reads its messages while the answer they point into is alive. False
  // when no whole answer came.
  const auto ask = [&](uint8_t command, std::optional<uint16_t> family,
                       std::optional<uint32_t> ifindex,
                       const std::function<void(const std::vector<Message>&)>& take) {
    const uint32_t number = ++seq;
    const bool dump = family.has_value();
    const std::optional<std::string> answer =
        exchange(dump ? DumpRequest(*family, command, number, ifindex) : FamilyRequest(number),
                 number, dump);
    const std::optional<std::vector<Message>> messages =
        answer ? ReadAnswer(*answer, number, dump) : std::nullopt;
    if (!messages) {
      return false;
    }
    // `answer` is still in scope here; `take` must copy what it wants to keep.
    take(*messages);
    return true;
  };
  std::optional<uint16_t> family;
  // front() is valid because ReadAnswer returns exactly one message for a plain request.
  ask(CTRL_CMD_GETFAMILY, std::nullopt, std::nullopt,
      [&](const std::vector<Message>& messages) { family = FamilyId(messages.front()); });
  if (!family) {
    return std::nullopt;
  }
  std::vector<InterfaceAnswer> interfaces;
  if (!ask(NL80211_CMD_GET_INTERFACE, family, std::nullopt,
           [&](const std::vector<Message>& messages) {
             for (const Message& message : messages) {
               std::optional<InterfaceAnswer> one = ReadInterface(message);
               if (one && one->type == NL80211_IFTYPE_STATION &&
                   interfaces.size() < kMaxInterfaces) {
                 interfaces.push_back(std::move(*one));
               }
             }
           })) {
    return std::nullopt;
  }
  std::vector<StationFacts> all;
  for (const InterfaceAnswer& interface : interfaces) {
    std::vector<StationAnswer> stations;
    std::vector<BssAnswer> bsses;
    std::vector<SurveyAnswer> survey;
    const auto collect = [&](auto& into, auto read) {
      return [&into, read](const std::vector<Message>& messages) {
        for (const Message& message : messages) {
          if (auto one = read(message)) {
            into.push_back(std::move(*one));
          }
        }
      };
    };
    // The results of these three requests are ignored: a failed dump leaves its vector empty and
    // the interface is still reported.
    ask(NL80211_CMD_GET_STATION, family, interface.ifindex, collect(stations, ReadStation));
    ask(NL80211_CMD_GET_SCAN, family, interface.ifindex, collect(bsses, ReadBss));
    ask(NL80211_CMD_GET_SURVEY, family, interface.ifindex, collect(survey, ReadSurvey));
    all.push_back(FactsOf(interface, stations, bsses, survey));
  }
  return all;
}

}  // namespace platform::corewlan::nl80211
