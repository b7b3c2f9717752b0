// The Wi-Fi part of an adapter: the association (PHY mode, band, channel, network name,
// security), the modes its hardware supports, and its signal samples.
//
// Contract:
//  1. refreshWirelessNetworks rebuilds both caches: the Wi-Fi client's interfaces by name and,
//     when there are any, their supported modes from the system profiler's Wi-Fi report
//     ("/usr/sbin/system_profiler SPAirPortDataType -json -detailLevel full", run synchronously
//     through the command runner once per refresh). Without Wi-Fi interfaces it logs "Cannot get
//     wifi interfaces" at debug and runs nothing. A profiler that fails leaves every interface
//     without supported modes and nothing else.
//  2. getBasicProps and getStatsProp answer for interfaces of the last refresh, reading their
//     live values; none (with "Cannot find the dot11 interface for <name>" at debug) for any
//     other. getStatsProp is none (with "Invalid stats values for <name>") while the RSSI is 0
//     or the transmit rate is 0.0.
//  3. The signal quality is 2 x (RSSI + 100) percent, kept within 0 to 100: -50 dBm or stronger
//     is 100, -100 dBm or weaker is 0. The rate is in Mbit/s, as the Wi-Fi framework gives it.
//  4. Supported modes come from a text such as "802.11 a/b/g/n/ac/ax": only after the leading
//     "802.11 ", only a, b, g, n, ac and ax count; anything else gives no mode.
//  5. Called on the tracker's queue; the profiler run blocks it until the profiler ends (the
//     command runner bounds the run).
#pragma once

#include <CoreWLAN/CoreWLAN.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Common/commandRunner.h"
#include "NetworkEvents/netAdapter.h"

namespace Pelmora {

struct Dot11BasicProps {
  float frequency = 0;  // GHz: 2.4, 5.0, or 0.0 when unknown
  NetDot11Mode mode = NetDot11Mode::Unknown;
  NetDot11SecurityStandard securityStandard = NetDot11SecurityStandard::Unknown;
  std::string ssid;
  std::set<NetDot11Mode> availableModes;
  int64_t channel = 0;
};

struct Dot11StatsProps {
  int64_t rssi = 0;     // dBm
  int64_t quality = 0;  // percent
  double rate = 0;      // Mbit/s
};

class INetDot11Utils {
 public:
  virtual ~INetDot11Utils() = default;
  virtual void refreshWirelessNetworks() = 0;
  virtual std::optional<Dot11BasicProps> getBasicProps(const std::string& bsdName) = 0;
  virtual std::optional<Dot11StatsProps> getStatsProp(const std::string& bsdName) = 0;
};

class NetDot11Utils : public INetDot11Utils {
 public:
  using RunnerFactory = std::function<std::shared_ptr<ICommandRunner>()>;

  // Each profiler run gets a new runner from `makeRunner` (a CommandRunner by default).
  explicit NetDot11Utils(RunnerFactory makeRunner = nullptr);

  void refreshWirelessNetworks() override;
  std::optional<Dot11BasicProps> getBasicProps(const std::string& bsdName) override;
  std::optional<Dot11StatsProps> getStatsProp(const std::string& bsdName) override;

  static NetDot11SecurityStandard getSecurityStandard(NSInteger security);
  static NetDot11Mode modeOf(NSInteger phyMode);
  static int64_t qualityOf(int64_t rssi);
  static std::set<NetDot11Mode> parseSupportedModes(std::string_view text);

  // The profiler's report: the supported modes by interface name, or why there are none.
  struct ModesReport {
    enum class Outcome { modes, notJson, notDictionary, noInterfaces };
    Outcome outcome = Outcome::noInterfaces;
    std::map<std::string, std::set<NetDot11Mode>> modes;
  };
  static ModesReport decodeSupportedModes(std::string_view output);

 private:
  void refreshSupportedModes();

  RunnerFactory m_makeRunner;
  std::map<std::string, std::shared_ptr<CWInterface>> m_dot11InterfaceDict;
  std::map<std::string, std::set<NetDot11Mode>> m_dot11PHYModesDict;
};

}  // namespace Pelmora
