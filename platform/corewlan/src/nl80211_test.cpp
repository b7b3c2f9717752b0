/*
 * Checks the nl80211 requests, the readers and the joining of facts against netlink bytes built by
 * hand, with no socket and no kernel. Small builders nest into larger ones: Attr makes an
 * attribute, Nested marks a list of them, Msg adds the headers, Done and Error make closing
 * messages, and the dump functions combine these into one imagined laptop's answers. The tests
 * feed them to the readers directly or, for a whole reading, to ReadStations through a recorded
 * exchange. Messages are views into the bytes, so an answer has to stay alive while its messages
 * are used.
 */
#include "corewlan/Nl80211.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace platform::corewlan::nl80211 {
namespace {

// Answers laid out as the kernel sends them: netlink header, generic netlink header, attributes
// padded to four bytes.
template <typename T>
std::string Bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The length leaves the padding out. The second modulo turns the 4 that a payload of 8 bytes would
// give into 0; a payload of 7 gets one byte.
std::string Attr(uint16_t type, const std::string& payload) {
  std::string out = Bytes<uint16_t>(static_cast<uint16_t>(4 + payload.size())) + Bytes(type) +
                    payload;
  out.append((4 - payload.size() % 4) % 4, '\0');
  return out;
}

// Sets the flag bit that marks a nested list, so the tests also cover the masking of the type in
// ForEachAttribute.
std::string Nested(uint16_t type, const std::string& attributes) {
  return Attr(static_cast<uint16_t>(type | NLA_F_NESTED), attributes);
}

std::string Msg(uint16_t type, uint32_t seq, uint8_t command, const std::string& attributes,
                uint16_t flags = NLM_F_MULTI) {
  const std::string body = std::string{static_cast<char>(command), 1, 0, 0} + attributes;
  return Bytes<uint32_t>(static_cast<uint32_t>(16 + body.size())) + Bytes(type) + Bytes(flags) +
         Bytes(seq) + Bytes<uint32_t>(0) + body;
}

// 20 bytes: the 16-byte header and a four-byte code. The tests rely on this size when they cut the
// marker off an answer with size() - 20.
std::string Done(uint32_t seq, int32_t error = 0) {
  return Bytes<uint32_t>(20) + Bytes<uint16_t>(NLMSG_DONE) + Bytes<uint16_t>(NLM_F_MULTI) +
         Bytes(seq) + Bytes<uint32_t>(0) + Bytes(error);
}

// 36 bytes: the header, the code and 16 zero bytes in the place where the kernel repeats the
// header of the request. A code of 0 is an acknowledgement.
std::string Error(uint32_t seq, int32_t error) {
  return Bytes<uint32_t>(36) + Bytes<uint16_t>(NLMSG_ERROR) + Bytes<uint16_t>(0) + Bytes(seq) +
         Bytes<uint32_t>(0) + Bytes(error) + std::string(16, '\0');
}

constexpr uint16_t kFamily = 0x1c;
// An explicit length keeps byte strings whole when they hold a zero, as the suites below do; a
// plain literal would be cut there.
const std::string kBssid("\x3c\x84\x6a\x11\x22\x33", 6);

// RSN element: version 1, CCMP group, one CCMP pairwise, the given key managements.
std::string Rsn(const std::vector<uint8_t>& akms) {
  std::string body = std::string("\x01\x00", 2) + std::string("\x00\x0f\xac\x04", 4) +
                     std::string("\x01\x00", 2) + std::string("\x00\x0f\xac\x04", 4) +
                     Bytes<uint16_t>(static_cast<uint16_t>(akms.size()));
  for (uint8_t akm : akms) {
    body += std::string("\x00\x0f\xac", 3) + static_cast<char>(akm);
  }
  // The fixed fields take 14 bytes and each suite 4, so Rsn({2}) has a body of 18. The braces are
  // needed: parentheses would build 48 copies of one character.
  return std::string{48, static_cast<char>(body.size())} + body;
}

std::string Wpa(uint8_t akm) {
  // The first four bytes are the OUI and type that SecurityOf strips; the rest has the same layout
  // as an RSN body, under the other OUI.
  const std::string body = std::string("\x00\x50\xf2\x01\x01\x00", 6) +
                           std::string("\x00\x50\xf2\x02", 4) + std::string("\x01\x00", 2) +
                           std::string("\x00\x50\xf2\x02", 4) + std::string("\x01\x00", 2) +
                           std::string("\x00\x50\xf2", 3) + static_cast<char>(akm);
  return std::string{static_cast<char>(221), static_cast<char>(body.size())} + body;
}

std::string Ssid(const std::string& name) {
  return std::string{0, static_cast<char>(name.size())} + name;
}

// What a laptop's driver answers while associated to a WPA2 network on channel 36, one dump per
// request, with a neighbour's scan result and an unrelated survey entry between.
std::string InterfaceDump(uint32_t seq) {
  // The SSID has no closing NUL, unlike the name, which Text cuts at its NUL. The WIPHY and MAC
  // attributes are there to be passed over by ReadInterface.
  return Msg(kFamily, seq, NL80211_CMD_NEW_INTERFACE,
             Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(3)) +
                 Attr(NL80211_ATTR_IFNAME, std::string("wlp2s0\0", 7)) +
                 Attr(NL80211_ATTR_WIPHY, Bytes<uint32_t>(0)) +
                 Attr(NL80211_ATTR_IFTYPE, Bytes<uint32_t>(NL80211_IFTYPE_STATION)) +
                 Attr(NL80211_ATTR_MAC, std::string("\x02\x00\x00\xaa\xbb\xcc", 6)) +
                 Attr(NL80211_ATTR_SSID, "Harbour") +
                 Attr(NL80211_ATTR_WIPHY_FREQ, Bytes<uint32_t>(5180))) +
         Done(seq);
}

std::string StationDump(uint32_t seq) {
  // 8667 units of 100 kbit/s are 866.7 Mbit/s. Both bitrate fields carry it, and the VHT MCS
  // attribute is what makes the mode 802.11ac.
  const std::string rate = Attr(NL80211_RATE_INFO_BITRATE, Bytes<uint16_t>(8667)) +
                           Attr(NL80211_RATE_INFO_BITRATE32, Bytes<uint32_t>(8667)) +
                           Attr(NL80211_RATE_INFO_VHT_MCS, std::string(1, '\x09')) +
                           Attr(NL80211_RATE_INFO_VHT_NSS, std::string(1, '\x02'));
  const std::string info = Attr(NL80211_STA_INFO_INACTIVE_TIME, Bytes<uint32_t>(20)) +
                           Attr(NL80211_STA_INFO_SIGNAL, std::string(1, static_cast<char>(-52))) +
                           Nested(NL80211_STA_INFO_TX_BITRATE, rate);
  return Msg(kFamily, seq, NL80211_CMD_NEW_STATION,
             Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(3)) + Attr(NL80211_ATTR_MAC, kBssid) +
                 Nested(NL80211_ATTR_STA_INFO, info)) +
         Done(seq);
}

std::string ScanDump(uint32_t seq) {
  const std::string ours =
      Attr(NL80211_BSS_BSSID, kBssid) + Attr(NL80211_BSS_FREQUENCY, Bytes<uint32_t>(5180)) +
      Attr(NL80211_BSS_CAPABILITY, Bytes<uint16_t>(0x0011)) +
      Attr(NL80211_BSS_INFORMATION_ELEMENTS, Ssid("Harbour") + Rsn({2})) +
      Attr(NL80211_BSS_STATUS, Bytes<uint32_t>(NL80211_BSS_STATUS_ASSOCIATED));
  // Sent first and without a status, so taking the first scan result instead of the associated one
  // would show up as a wrong network.
  const std::string neighbour =
      Attr(NL80211_BSS_BSSID, std::string("\x10\x20\x30\x40\x50\x60", 6)) +
      Attr(NL80211_BSS_FREQUENCY, Bytes<uint32_t>(2437)) +
      Attr(NL80211_BSS_INFORMATION_ELEMENTS, Ssid("Cafe"));
  return Msg(kFamily, seq, NL80211_CMD_NEW_SCAN_RESULTS, Nested(NL80211_ATTR_BSS, neighbour)) +
         Msg(kFamily, seq, NL80211_CMD_NEW_SCAN_RESULTS, Nested(NL80211_ATTR_BSS, ours)) +
         Done(seq);
}

std::string SurveyDump(uint32_t seq) {
  // The in-use mark is an attribute with no payload. The 2412 entry comes first and has another
  // noise, which shows that FactsOf does not simply take the first.
  const auto entry = [&](uint32_t mhz, int8_t noise, bool inUse) {
    std::string info = Attr(NL80211_SURVEY_INFO_FREQUENCY, Bytes<uint32_t>(mhz)) +
                       Attr(NL80211_SURVEY_INFO_NOISE, std::string(1, static_cast<char>(noise)));
    if (inUse) {
      info += Attr(NL80211_SURVEY_INFO_IN_USE, "");
    }
    return Msg(kFamily, seq, NL80211_CMD_NEW_SURVEY_RESULTS,
               Nested(NL80211_ATTR_SURVEY_INFO, info));
  };
  return entry(2412, -95, false) + entry(5180, -92, true) + Done(seq);
}

// Reads a dump and keeps what `read` accepts. The caller may pass a temporary: it lives until this
// call is over, and the results are copies. After a failed ReadAnswer the loop runs over an empty
// list, so the test fails at the expectation without a crash.
template <typename T, typename Read>
std::vector<T> ReadAll(const std::string& answer, uint32_t seq, Read read) {
  std::vector<T> all;
  const auto messages = ReadAnswer(answer, seq, true);
  EXPECT_TRUE(messages);
  for (const Message& message : messages.value_or(std::vector<Message>{})) {
    if (auto one = read(message)) {
      all.push_back(*one);
    }
  }
  return all;
}

TEST(Nl80211, TheRequestsAreTheKernelsLayout) {
  const std::string family = FamilyRequest(7);
  // The 12 bytes are a four-byte attribute header and the name with its NUL. In the checks below,
  // offset 4 is the type, 6 the flags, 8 the sequence number, 16 the command and 20 the first
  // attribute.
  ASSERT_EQ(family.size(), 16u + 4u + 12u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(family.data()), family.size());
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(family.data() + 4), GENL_ID_CTRL);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(family.data() + 8), 7u);
  EXPECT_EQ(family[16], CTRL_CMD_GETFAMILY);
  EXPECT_EQ(family.substr(24), std::string("nl80211\0", 8));

  const std::string dump = DumpRequest(kFamily, NL80211_CMD_GET_STATION, 9, 3);
  ASSERT_EQ(dump.size(), 16u + 4u + 8u);
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(dump.data() + 4), kFamily);
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(dump.data() + 6), NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(dump[16], NL80211_CMD_GET_STATION);
  EXPECT_EQ(dump.substr(20), Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(3)));
  EXPECT_EQ(DumpRequest(kFamily, NL80211_CMD_GET_INTERFACE, 1).size(), 20u);
}

TEST(Nl80211, AnAssociatedStationsFactsComeFromTheFourAnswers) {
  const std::string familyAnswer =
      Msg(GENL_ID_CTRL, 1, CTRL_CMD_NEWFAMILY,
          Attr(CTRL_ATTR_FAMILY_NAME, std::string("nl80211\0", 8)) +
              Attr(CTRL_ATTR_FAMILY_ID, Bytes<uint16_t>(kFamily)),
          0);
  const auto family = ReadAnswer(familyAnswer, 1, false);
  ASSERT_TRUE(family);
  ASSERT_EQ(family->size(), 1u);
  EXPECT_EQ(FamilyId(family->front()), kFamily);

  const auto interfaces = ReadAll<InterfaceAnswer>(InterfaceDump(2), 2, ReadInterface);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].name, "wlp2s0");
  EXPECT_EQ(interfaces[0].ifindex, 3u);
  EXPECT_EQ(interfaces[0].type, static_cast<uint32_t>(NL80211_IFTYPE_STATION));
  const auto stations = ReadAll<StationAnswer>(StationDump(3), 3, ReadStation);
  const auto bsses = ReadAll<BssAnswer>(ScanDump(4), 4, ReadBss);
  const auto survey = ReadAll<SurveyAnswer>(SurveyDump(5), 5, ReadSurvey);
  ASSERT_EQ(stations.size(), 1u);
  ASSERT_EQ(bsses.size(), 2u);
  ASSERT_EQ(survey.size(), 2u);

  // The station is found through the BSSID that it shares with the associated scan result; the
  // noise is that of the channel in use, -92, not the -95 of the other.
  const StationFacts facts = FactsOf(interfaces[0], stations, bsses, survey);
  EXPECT_EQ(facts.state.name, "wlp2s0");
  EXPECT_EQ(facts.state.ssid, "Harbour");
  EXPECT_EQ(facts.bssid, "3c:84:6a:11:22:33");
  EXPECT_EQ(facts.state.rssi, -52);
  EXPECT_EQ(facts.noise, -92);
  EXPECT_DOUBLE_EQ(facts.state.transmitRate, 866.7);
  EXPECT_EQ(facts.state.phyMode, kCWPHYMode11ac);
  EXPECT_EQ(facts.state.security, kCWSecurityWPA2Personal);
  ASSERT_TRUE(facts.state.channel);
  EXPECT_EQ(facts.state.channel->number, 36);
  EXPECT_EQ(facts.state.channel->band, kCWChannelBand5GHz);

  // Without the interface's SSID and frequency (older drivers), the access point's scan result
  // gives them; a legacy rate gives its PHY mode by band and speed.
  InterfaceAnswer bare = interfaces[0];
  bare.ssid.reset();
  bare.frequencyMHz.reset();
  std::vector<StationAnswer> legacy = stations;
  // With no mode from an MCS, the 5180 MHz of the scan result decides: at 5000 and above a legacy
  // rate is 802.11a.
  legacy[0].transmit = {54.0, kCWPHYModeNone};
  const StationFacts fromScan = FactsOf(bare, legacy, bsses, {});
  EXPECT_EQ(fromScan.state.ssid, "Harbour");
  ASSERT_TRUE(fromScan.state.channel);
  EXPECT_EQ(fromScan.state.channel->number, 36);
  EXPECT_EQ(fromScan.state.phyMode, kCWPHYMode11a);
  EXPECT_FALSE(fromScan.noise);

  // Not associated: no station, no associated scan result.
  const StationFacts idle = FactsOf(bare, {}, {bsses[0]}, survey);
  // bsses[0] is the neighbour, so nothing is associated and FactsOf returns early with the name
  // alone: this interface has no frequency either, and the survey is not looked at.
  EXPECT_EQ(idle.state.name, "wlp2s0");
  EXPECT_FALSE(idle.state.ssid);
  EXPECT_FALSE(idle.bssid);
  EXPECT_EQ(idle.state.rssi, 0);
  EXPECT_EQ(idle.state.transmitRate, 0);
  EXPECT_EQ(idle.state.phyMode, kCWPHYModeNone);
}

TEST(Nl80211, AnAnswerIsReadOnlyWhole) {
  const std::string good = InterfaceDump(2);
  // Another request's messages are passed over; its error too.
  EXPECT_TRUE(ReadAnswer(Error(1, -19) + StationDump(1) + good, 2, true));
  struct Case {
    const char* what;
    std::string answer;
  };
  // Cutting 20 bytes removes the Done marker. Replacing the first four bytes changes the length
  // field alone: 8 is below the 16-byte header and 100000 is past the end. The empty answer is
  // refused because no marker was met.
  const Case cases[] = {
      {"no end marker", good.substr(0, good.size() - 20)},
      {"cut inside a message", good.substr(0, 30)},
      {"an error", Error(2, -95)},
      {"a dump cut short", good.substr(0, good.size() - 20) + Done(2, -16)},
      {"a length below the header", Bytes<uint32_t>(8) + good.substr(4)},
      {"a length past the end", Bytes<uint32_t>(100000) + good.substr(4)},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ReadAnswer(c.answer, 2, true)) << c.what;
  }
  std::string many;
  // The <= makes one message more than kMaxMessages, so the reading stops before the Done marker
  // behind them.
  for (size_t i = 0; i <= kMaxMessages; ++i) {
    many += Msg(kFamily, 2, NL80211_CMD_NEW_INTERFACE, "");
  }
  EXPECT_FALSE(ReadAnswer(many + Done(2), 2, true)) << "more messages than the bound";
  EXPECT_FALSE(ReadAnswer(std::string(kMaxAnswerBytes + 1, '\0'), 2, true)) << "too large";
  // An acknowledgement is no error.
  const auto acked = ReadAnswer(Error(3, 0) + Msg(kFamily, 3, NL80211_CMD_NEW_INTERFACE, ""), 3,
                                false);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->size(), 1u);
}

TEST(Nl80211, AMessageWhoseAttributesDoNotFitIsRefused) {
  // A deque keeps references to its elements valid on push_back. A vector could move the strings
  // when it grows, and the messages already handed out would point at freed memory.
  std::deque<std::string> answers;  // what the messages point into
  const auto one = [&](uint8_t command, const std::string& attributes) {
    answers.push_back(Msg(kFamily, 1, command, attributes) + Done(1));
    return ReadAnswer(answers.back(), 1, true)->front();
  };
  const std::string name = Attr(NL80211_ATTR_IFNAME, std::string("wlan0\0", 6));
  const std::string index = Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(4));
  // The well-formed case comes first, to show that the refusals below come from what each of them
  // changes.
  EXPECT_TRUE(ReadInterface(one(NL80211_CMD_NEW_INTERFACE, index + name)));
  // An attribute longer than what is left, one shorter than its own header, no index (a device
  // of its own), another command's message.
  EXPECT_FALSE(ReadInterface(one(NL80211_CMD_NEW_INTERFACE,
                                 index + Bytes<uint16_t>(200) + Bytes<uint16_t>(4) + "wlan")));
  EXPECT_FALSE(ReadInterface(one(NL80211_CMD_NEW_INTERFACE,
                                 index + name + Bytes<uint16_t>(2) + Bytes<uint16_t>(4))));
  EXPECT_FALSE(ReadInterface(one(NL80211_CMD_NEW_INTERFACE, name)));
  EXPECT_FALSE(ReadInterface(one(NL80211_CMD_NEW_STATION, index + name)));
  // An SSID longer than the standard's 32 bytes is no SSID.
  EXPECT_FALSE(ReadInterface(one(NL80211_CMD_NEW_INTERFACE,
                                 index + name + Attr(NL80211_ATTR_SSID, std::string(33, 'x'))))
                   ->ssid);
  // A broken nested list refuses the station; a MAC of the wrong size is none.
  const std::string mac = Attr(NL80211_ATTR_MAC, kBssid);
  // The inner attribute claims 40 bytes, but only its 4-byte header is there.
  EXPECT_FALSE(ReadStation(one(NL80211_CMD_NEW_STATION,
                               mac + Nested(NL80211_ATTR_STA_INFO,
                                            Bytes<uint16_t>(40) + Bytes<uint16_t>(1)))));
  EXPECT_FALSE(ReadStation(one(NL80211_CMD_NEW_STATION, Attr(NL80211_ATTR_MAC, "abc"))));
  // A scan result with no BSSID, then a survey with no frequency: each lacks the field its reader
  // requires.
  EXPECT_FALSE(ReadBss(one(NL80211_CMD_NEW_SCAN_RESULTS,
                           Nested(NL80211_ATTR_BSS, Attr(NL80211_BSS_FREQUENCY,
                                                         Bytes<uint32_t>(2412))))));
  EXPECT_FALSE(ReadSurvey(one(NL80211_CMD_NEW_SURVEY_RESULTS,
                              Nested(NL80211_ATTR_SURVEY_INFO,
                                     Attr(NL80211_SURVEY_INFO_NOISE, "\x9c")))));
}

TEST(Nl80211, TheSecurityComesFromTheAccessPointsElements) {
  struct Case {
    std::string elements;
    uint16_t capability;
    NSInteger security;
  };
  // 0x0011 has the privacy bit, which matters only in the rows without an RSN or WPA element,
  // where it separates WEP from none. The rows with both elements show that a network is mixed
  // only when both name the same key management.
  const Case cases[] = {
      {Ssid("x"), 0x0001, kCWSecurityNone},
      {Ssid("x"), 0x0011, kCWSecurityWEP},
      {Rsn({2}), 0x0011, kCWSecurityWPA2Personal},
      {Rsn({6}), 0x0011, kCWSecurityWPA2Personal},
      {Rsn({8}), 0x0011, kCWSecurityWPA3Personal},
      {Rsn({2, 8}), 0x0011, kCWSecurityWPA3Transition},
      {Rsn({18}), 0x0011, kCWSecurityOWE},
      {Rsn({1}), 0x0011, kCWSecurityWPA2Enterprise},
      {Rsn({12}), 0x0011, kCWSecurityWPA3Enterprise},
      {Rsn({2}) + Wpa(2), 0x0011, kCWSecurityWPAPersonalMixed},
      {Wpa(2) + Rsn({1}), 0x0011, kCWSecurityWPA2Enterprise},
      {Rsn({1}) + Wpa(1), 0x0011, kCWSecurityWPAEnterpriseMixed},
      {Wpa(2), 0x0011, kCWSecurityWPAPersonal},
      {Wpa(1), 0x0011, kCWSecurityWPAEnterprise},
      {Rsn({99}), 0x0011, kCWSecurityUnknown},
      // An RSN element that ends after its version: 802.1X by default.
      {std::string("\x30\x02\x01\x00", 4), 0x0011, kCWSecurityWPA2Enterprise},
      // A suite count its suites do not fill; an element longer than the list.
      {std::string("\x30\x0a\x01\x00\x00\x0f\xac\x04\x05\x00\x00\x0f", 12), 0x0011,
       kCWSecurityUnknown},
      {Ssid("x") + std::string("\x30\x20\x01", 3), 0x0011, kCWSecurityUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecurityOf(c.capability, c.elements), c.security)
        << testing::PrintToString(c.elements);
  }
  EXPECT_EQ(SSIDElement(Ssid("Harbour") + Rsn({2})), "Harbour");
  EXPECT_FALSE(SSIDElement(Rsn({2})));
  // The element claims 5 bytes with 3 left, so the list is refused.
  EXPECT_FALSE(SSIDElement(std::string("\x00\x05Har", 5)));
}

TEST(Nl80211, ChannelsAndLegacyModesFollowTheFrequency) {
  struct Case {
    uint32_t mhz;
    NSInteger number;
    NSInteger band;
  };
  // The rows include edges of the ranges and the two frequencies outside the formulas, 2484 and
  // 5935. 5825 gives (5825 - 5000) / 5 = 165.
  const Case cases[] = {{2412, 1, kCWChannelBand2GHz},  {2472, 13, kCWChannelBand2GHz},
                        {2484, 14, kCWChannelBand2GHz}, {5180, 36, kCWChannelBand5GHz},
                        {5825, 165, kCWChannelBand5GHz}, {5955, 1, kCWChannelBand6GHz},
                        {5935, 2, kCWChannelBand6GHz},  {7115, 233, kCWChannelBand6GHz}};
  for (const Case& c : cases) {
    const auto channel = ChannelOf(c.mhz);
    ASSERT_TRUE(channel) << c.mhz;
    EXPECT_EQ(channel->number, c.number) << c.mhz;
    EXPECT_EQ(channel->band, c.band) << c.mhz;
  }
  // 2413 lies inside the 2.4 GHz range but between steps: (2413 - 2407) % 5 = 1. The others are in
  // no range.
  for (uint32_t off : {0u, 2411u, 2413u, 3000u, 60480u}) {
    EXPECT_FALSE(ChannelOf(off)) << off;
  }
  EXPECT_EQ(LegacyPHYMode(5180, 54), kCWPHYMode11a);
  EXPECT_EQ(LegacyPHYMode(2412, 54), kCWPHYMode11g);
  // Exactly 11 stays 802.11b because the comparison is strict.
  EXPECT_EQ(LegacyPHYMode(2412, 11), kCWPHYMode11b);
}

// The steps of a reading, on recorded answers: each request gets its answer with its own
// sequence number; the station interface's requests name its index.
TEST(Nl80211, AReadingAsksTheFamilyTheInterfacesAndEachStationInterface) {
  std::vector<std::string> asked;
  bool stationsFail = false;
  // Plays the kernel: it finds the request's kind from the bytes, notes it in `asked`, and answers
  // with the sequence number it was given, since ReadAnswer drops messages with another.
  // stationsFail is captured by reference, so the second reading can lose one answer.
  const Exchange recorded = [&](const std::string& request, uint32_t seq,
                                bool dump) -> std::optional<std::string> {
    const auto type = *reinterpret_cast<const uint16_t*>(request.data() + 4);
    const auto command = static_cast<uint8_t>(request[16]);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(request.data() + 8), seq);
    if (type == GENL_ID_CTRL) {
      EXPECT_FALSE(dump);
      asked.push_back("family");
      return Msg(GENL_ID_CTRL, seq, CTRL_CMD_NEWFAMILY,
                 Attr(CTRL_ATTR_FAMILY_ID, Bytes<uint16_t>(kFamily)), 0);
    }
    EXPECT_EQ(type, kFamily);
    EXPECT_TRUE(dump);
    // 28 bytes are the two headers and one eight-byte index attribute; a request without an index
    // has 20.
    const bool named = request.size() == 28 &&
                       request.substr(20) == Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(3));
    switch (command) {
      case NL80211_CMD_GET_INTERFACE:
        asked.push_back("interfaces");
        // A monitor interface beside the station; it is no station.
        return Msg(kFamily, seq, NL80211_CMD_NEW_INTERFACE,
                   Attr(NL80211_ATTR_IFINDEX, Bytes<uint32_t>(9)) +
                       Attr(NL80211_ATTR_IFNAME, std::string("mon0\0", 5)) +
                       Attr(NL80211_ATTR_IFTYPE, Bytes<uint32_t>(NL80211_IFTYPE_MONITOR))) +
               InterfaceDump(seq);
      case NL80211_CMD_GET_STATION:
        asked.push_back(named ? "stations of 3" : "stations");
        return stationsFail ? std::optional<std::string>() : StationDump(seq);
      case NL80211_CMD_GET_SCAN:
        asked.push_back(named ? "scan of 3" : "scan");
        return ScanDump(seq);
      case NL80211_CMD_GET_SURVEY:
        asked.push_back(named ? "survey of 3" : "survey");
        return SurveyDump(seq);
      default:
        return std::nullopt;
    }
  };
  uint32_t seq = 100;
  const auto stations = ReadStations(recorded, seq);
  ASSERT_TRUE(stations);
  EXPECT_EQ(asked, (std::vector<std::string>{"family", "interfaces", "stations of 3", "scan of 3",
                                             "survey of 3"}));
  // Five requests from 100: the family, the interfaces and three for the one station interface.
  // The monitor interface gets none.
  EXPECT_EQ(seq, 105u);
  ASSERT_EQ(stations->size(), 1u);
  EXPECT_EQ(stations->front().state.name, "wlp2s0");
  EXPECT_EQ(stations->front().state.rssi, -52);
  EXPECT_EQ(stations->front().noise, -92);
  EXPECT_EQ(stations->front().state.security, kCWSecurityWPA2Personal);

  // Without its station's answer the interface is still there, with no signal.
  stationsFail = true;
  const auto without = ReadStations(recorded, seq);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 1u);
  EXPECT_EQ(without->front().state.rssi, 0);
  EXPECT_EQ(without->front().bssid, "3c:84:6a:11:22:33");  // from the scan

  // No Wi-Fi driver: the family is not there.
  const Exchange none = [](const std::string&, uint32_t seq, bool) {
    // A non-zero code on the family request makes ReadStations return no value, unlike a machine
    // with the driver but no station interface, which gives an empty list.
    return std::optional<std::string>(Error(seq, -2));
  };
  EXPECT_FALSE(ReadStations(none, seq));
}

TEST(Nl80211, AnAnswerEndsAtItsMarkerItsErrorOrItsOneMessage) {
  const std::string dump = InterfaceDump(4);
  // Without the marker a dump goes on, so the receiver has to wait for more; the same bytes finish
  // a plain request, as checked further down.
  EXPECT_FALSE(EndsAnswer(dump.substr(0, dump.size() - 20), 4, true));
  EXPECT_TRUE(EndsAnswer(dump, 4, true));
  EXPECT_FALSE(EndsAnswer(dump, 5, true));
  EXPECT_TRUE(EndsAnswer(Error(5, -1), 5, true));
  EXPECT_TRUE(EndsAnswer(dump.substr(0, dump.size() - 20), 4, false));
  EXPECT_TRUE(EndsAnswer(dump.substr(0, 10), 4, true)) << "a malformed datagram ends it";
}

}  // namespace
}  // namespace platform::corewlan::nl80211
