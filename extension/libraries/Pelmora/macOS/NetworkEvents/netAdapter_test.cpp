// The adapter model: text forms of its enumerations, a fresh adapter, and the outcomes of its
// writes.
#include "NetworkEvents/netAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

using namespace Pelmora;
using namespace std::chrono_literals;

template <typename E>
void ExpectTextForms(std::initializer_list<std::string_view> texts) {
  int index = 0;
  for (std::string_view text : texts) {
    const auto value = static_cast<E>(index++);
    EXPECT_EQ(rawValue(value), text);
    EXPECT_EQ(fromRawValue<E>(text), value) << text;
  }
}

TEST(NetworkEventsAdapterEnumerations, EveryValueHasItsTextFormAndOnlyThoseTextsConstructOne) {
  ExpectTextForms<NetAdapterType>({"Unknown", "Wireless", "Ethernet"});
  ExpectTextForms<NetDot11Mode>({"Unknown", "Original", "802.11a", "802.11b", "802.11g", "802.11n",
                                 "802.11ac", "802.11ad", "802.11ax"});
  ExpectTextForms<NetWifiGen>(
      {"Unknown", "Wifi0", "Wifi1", "Wifi2", "Wifi3", "Wifi4", "Wifi5", "Wifi6", "Wifi6E"});
  ExpectTextForms<NetDot11SecurityStandard>(
      {"Unknown", "Open", "Wep", "WPA Personal", "WPA Enterprise", "WPA/WPA2 Personal",
       "WPA/WPA2 Enterprise", "WPA2 Personal", "WPA2 Enterprise", "WPA3 Personal",
       "WPA3 Enterprise", "WPA3 Transition", "Personal", "Enterprise", "Dynamic WEP", "IHV"});
  ExpectTextForms<NetDot11AuthAlgo>({"None", "WEP PSK", "WPA", "WPA PSK", "WPA2 RSNA",
                                     "WPA2 RSNA PSK", "WPA3 Enterprise 192", "WPA3 Enterprise",
                                     "WPA3 SAE", "WPA3 OWE", "IHV"});
  ExpectTextForms<NetDot11EncryptAlgo>({"None", "WEP-RC4-40", "WEP-RC4-104", "WEP-RC4-ANY",
                                        "TKIP-RC4", "WPA-USE-GROUP", "CCMP-AES-128", "CCMP-AES-256",
                                        "BIP-CMAC-128", "BIP-CMAC-256", "BIP-GMAC-128",
                                        "BIP-GMAC-256", "GCMP-AES-128", "GCMP-AES-256", "IHV"});

  for (std::string_view refused : {"802.11AC", "ac", "", "802.11ac ", "Wpa3"}) {
    EXPECT_FALSE(fromRawValue<NetDot11Mode>(refused)) << refused;
  }
  EXPECT_FALSE(fromRawValue<NetDot11SecurityStandard>("wpa/wpa2 enterprise"));
  EXPECT_EQ(fromRawValue<NetDot11SecurityStandard>("WPA/WPA2 Enterprise"),
            NetDot11SecurityStandard::WpaEnterpriseMixed);

  const std::pair<int64_t, std::optional<NetDot11WpsMode>> wps[] = {
      {0, NetDot11WpsMode::None},
      {1, NetDot11WpsMode::Privacy},
      {2, NetDot11WpsMode::Wps},
      {4, NetDot11WpsMode::Pin},
      {8, NetDot11WpsMode::PushButton},
      {3, std::nullopt},
      {5, std::nullopt},
      {16, std::nullopt},
      {-1, std::nullopt}};
  for (const auto& [number, mode] : wps) {
    EXPECT_EQ(netDot11WpsModeFrom(number), mode) << number;
  }
}

TEST(NetworkEventsAdapter, AFreshAdapterHoldsTheInitialValues) {
  const NetAdapter adapter("en0");
  EXPECT_EQ(adapter.bsdName, "en0");
  EXPECT_FALSE(adapter.connected);
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Unknown);
  EXPECT_EQ(adapter.dot11Mode, NetDot11Mode::Unknown);
  EXPECT_EQ(adapter.dot11WifiGen, NetWifiGen::Unknown);
  EXPECT_EQ(adapter.dot11SecurityStandard, NetDot11SecurityStandard::Unknown);
  EXPECT_EQ(adapter.dot11AuthType, NetDot11AuthAlgo::None);
  EXPECT_EQ(adapter.dot11Encryption, NetDot11EncryptAlgo::None);
  EXPECT_EQ(adapter.dot11BssWpsMode, NetDot11WpsMode::None);
  EXPECT_EQ(adapter.dot11Frequency, 0.0f);
  EXPECT_EQ(adapter.dot11Channel, 0);
  EXPECT_TRUE(adapter.physAddr.empty());
  EXPECT_TRUE(adapter.ipv4Ips.empty());
  EXPECT_TRUE(adapter.dot11AvailableModes.empty());
  EXPECT_FALSE(adapter.dot11SignalRssi.hasReadings());
  EXPECT_FALSE(adapter.recvBps.read());
}

TEST(NetworkEventsAdapter, WritesAnswerChangedUnchangedOrInvalid) {
  NetAdapter adapter("en0");
  const auto changed = AdapterUpdateFlag::Changed;
  const auto unchanged = AdapterUpdateFlag::Unchanged;
  const auto invalid = AdapterUpdateFlag::Invalid;
  EXPECT_EQ(adapter.putAdapterType(NetAdapterType::Ethernet), changed);
  EXPECT_EQ(adapter.putAdapterType(NetAdapterType::Unknown), invalid);
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Ethernet) << "Unknown is never stored";
  EXPECT_EQ(adapter.putAdapterType(NetAdapterType::Ethernet), unchanged);
  EXPECT_EQ(adapter.putAdapterType(NetAdapterType::Wireless), changed);
  EXPECT_EQ(adapter.adapterType, NetAdapterType::Wireless);

  EXPECT_EQ(adapter.putPhysAttr("02:00:00:00:00:01"), changed);
  EXPECT_EQ(adapter.putPhysAttr("02:00:00:00:00:01"), unchanged);
  EXPECT_EQ(adapter.putPhysAttr(""), invalid);
  EXPECT_EQ(adapter.physAddr, "") << "the empty address is stored";
  EXPECT_EQ(adapter.putPhysAttr(""), unchanged);

  EXPECT_EQ(adapter.putIpv4Ips({"10.0.0.2", "10.0.0.3"}), changed);
  EXPECT_EQ(adapter.putIpv4Ips({"10.0.0.3", "10.0.0.2"}), unchanged) << "sets compare as sets";
  EXPECT_EQ(adapter.putDot11AvailableModes({NetDot11Mode::a, NetDot11Mode::ac}), changed);
  EXPECT_EQ(adapter.putDot11AvailableModes({NetDot11Mode::ac, NetDot11Mode::a}), unchanged);

  EXPECT_EQ(adapter.putDot11Frequency(5.0f), changed);
  EXPECT_EQ(adapter.putDot11Frequency(5.0f), unchanged);
  EXPECT_EQ(adapter.putDot11Frequency(std::nanf("")), changed);
  EXPECT_EQ(adapter.putDot11Frequency(std::nanf("")), changed) << "not-a-number never equals";
  EXPECT_EQ(adapter.putDot11Ssid("Office"), changed);
  EXPECT_EQ(adapter.putDot11Ssid("office"), changed);
  EXPECT_EQ(adapter.putDot11SecurityStandard(NetDot11SecurityStandard::Wpa2Personal), changed);
  EXPECT_EQ(adapter.putDot11SecurityStandard(NetDot11SecurityStandard::Wpa2Personal), unchanged);

  EXPECT_EQ(adapter.putDot11SignalRssi(-60), changed);
  EXPECT_EQ(adapter.putDot11SignalRssi(-60), changed) << "every reading counts";
  EXPECT_EQ(adapter.putRecvBps(1000), changed);
}

TEST(NetworkEventsAdapter, CountersCompactAtTheEleventhReadingAndKeepTheirMean) {
  Pelmora::CounterTime now{std::chrono::hours(1)};
  NetAdapter adapter("en0", [&] { return now; });
  for (int i = 0; i < 10; ++i) {
    adapter.putDot11SignalQuality(i < 5 ? 40 : 80);
    now += 1s;
  }
  const double before = adapter.dot11SignalQuality.read()->value;
  EXPECT_DOUBLE_EQ(before, 60);
  adapter.putDot11SignalQuality(80);  // the eleventh: compacted
  const auto after = adapter.dot11SignalQuality.read();
  ASSERT_TRUE(after);
  EXPECT_DOUBLE_EQ(after->value, before) << "the mean since the first reading stays";
  EXPECT_DOUBLE_EQ(after->interval, 10);
}

}  // namespace
