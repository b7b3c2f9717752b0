/*
 * Keeps two caches by BSD name, one of live Wi-Fi interface objects and one of the supported modes
 * decoded from the profiler's JSON report. A refresh empties and refills both; queries then look
 * up the interface, read its current values and translate the framework's codes through the static
 * helpers. The modes are a snapshot of the last refresh, whereas signal, channel and network name
 * are read anew at each query. The caches have no lock of their own, so refreshes and queries must
 * not overlap.
 */
#include "NetworkEvents/netDot11Utils.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "Common/ioRegistry.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

// Returns a view into `text`, which has to outlive it. Text of blanks alone gives an empty view; "
// n " has its first and last kept character at 1, so the length is 1.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void Debug(const std::string& message) {
  Logger::shared().log(LogLevel::debug, message);
}

}  // namespace

NetDot11Utils::NetDot11Utils(RunnerFactory makeRunner) : m_makeRunner(std::move(makeRunner)) {
  // Tests the member, since the parameter has been moved from. An empty std::function would throw
  // when called.
  if (!m_makeRunner) {
    m_makeRunner = [] { return std::make_shared<CommandRunner>(); };
  }
}

void NetDot11Utils::refreshWirelessNetworks() {
  CWWiFiClient* client = CWWiFiClient::sharedWiFiClient();
  // Cleared before the check for interfaces, so the early return leaves nothing of an earlier
  // refresh to answer from.
  m_dot11InterfaceDict.clear();
  m_dot11PHYModesDict.clear();
  const auto interfaces = client->interfaces();
  if (interfaces.empty()) {
    Debug("Cannot get wifi interfaces");
    return;
  }
  refreshSupportedModes();
  for (const auto& interface : interfaces) {
    if (const std::optional<std::string> name = interface->interfaceName()) {
      m_dot11InterfaceDict[*name] = interface;
    }
  }
}

// Relies on the caller having emptied the modes cache: each failing path just returns, and only a
// decoded report assigns it.
void NetDot11Utils::refreshSupportedModes() {
  const std::shared_ptr<ICommandRunner> runner = m_makeRunner();
  const bool ran =
      runner->run(quelt::FixedPath(SystemProfiler::commandPath),
                  std::vector<std::string>{"SPAirPortDataType", "-json", "-detailLevel", "full"});
  if (!ran || !runner->stdOut()) {
    Debug("Failed to the system_profiler info for SPAirPortDataType");
    return;
  }
  ModesReport report = decodeSupportedModes(*runner->stdOut());
  switch (report.outcome) {
    case ModesReport::Outcome::notJson:
      std::fputs("Error: Exception happened when parsing network info.\n", stdout);
      std::fflush(stdout);
      return;
    case ModesReport::Outcome::notDictionary:
      Debug("Failed to parse network info.");
      return;
    case ModesReport::Outcome::noInterfaces:
      return;
    case ModesReport::Outcome::modes:
      m_dot11PHYModesDict = std::move(report.modes);
      return;
  }
}

NetDot11Utils::ModesReport NetDot11Utils::decodeSupportedModes(std::string_view output) {
  ModesReport report;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const nlohmann::json document = nlohmann::json::parse(output, nullptr, false);
  if (document.is_discarded()) {
    report.outcome = ModesReport::Outcome::notJson;
    return report;
  }
  if (!document.is_object()) {
    report.outcome = ModesReport::Outcome::notDictionary;
    return report;
  }
  const auto wifi = document.find("SPAirPortDataType");
  // The order matters: front() may be called only once the value is known to be a non-empty array.
  // The report still has its initial outcome, noInterfaces, at this return and the next.
  if (wifi == document.end() || !wifi->is_array() || wifi->empty() || !wifi->front().is_object()) {
    return report;
  }
  const auto interfaces = wifi->front().find("spairport_airport_interfaces");
  if (interfaces == wifi->front().end() || !interfaces->is_array()) {
    return report;
  }
  // Set before the loop, so a list without one usable entry still counts as decoded, with an empty
  // map.
  report.outcome = ModesReport::Outcome::modes;
  for (const nlohmann::json& interface : *interfaces) {
    if (!interface.is_object()) {
      continue;
    }
    const auto name = interface.find("_name");
    const auto modes = interface.find("spairport_supported_phymodes");
    if (name == interface.end() || !name->is_string() || modes == interface.end() ||
        !modes->is_string()) {
      continue;
    }
    // Assignment replaces an earlier entry of the same name; the sets are not merged.
    report.modes[name->get<std::string>()] = parseSupportedModes(modes->get<std::string>());
  }
  return report;
}

std::set<NetDot11Mode> NetDot11Utils::parseSupportedModes(std::string_view text) {
  std::set<NetDot11Mode> modes;
  constexpr std::string_view kPrefix = "802.11 ";
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    return modes;
  }
  // "802.11 a / n" leaves " a / n", split into "a" and "n". An empty part, as between two slashes,
  // matches no form and is passed over.
  std::string_view rest = text.substr(6);  // the blank stays; parts are trimmed
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = Trim(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    static constexpr std::pair<std::string_view, NetDot11Mode> kParts[] = {
        {"a", NetDot11Mode::a}, {"b", NetDot11Mode::b},   {"g", NetDot11Mode::g},
        {"n", NetDot11Mode::n}, {"ac", NetDot11Mode::ac}, {"ax", NetDot11Mode::ax}};
    for (const auto& [form, mode] : kParts) {
      // Compares the whole part, so "ac" or "ad" is not taken for "a".
      if (part == form) {
        modes.insert(mode);
      }
    }
  }
  return modes;
}

NetDot11Mode NetDot11Utils::modeOf(NSInteger phyMode) {
  switch (phyMode) {
    case kCWPHYMode11a:
      return NetDot11Mode::a;
    case kCWPHYMode11b:
      return NetDot11Mode::b;
    case kCWPHYMode11g:
      return NetDot11Mode::g;
    case kCWPHYMode11n:
      return NetDot11Mode::n;
    case kCWPHYMode11ac:
      return NetDot11Mode::ac;
    case kCWPHYMode11ax:
      return NetDot11Mode::ax;
    default:
      return NetDot11Mode::Unknown;
  }
}

NetDot11SecurityStandard NetDot11Utils::getSecurityStandard(NSInteger security) {
  using S = NetDot11SecurityStandard;
  // Indexed by the framework's security code, so the order is part of the meaning: code 0 is Open,
  // 11 is Wpa3Personal, 13 is Wpa3Transition. Inserting an entry in the middle would shift those
  // after it.
  static constexpr S kStandards[] = {
      S::Open,       S::Wep,          S::WpaPersonal,    S::WpaPersonalMixed,   S::Wpa2Personal,
      S::Personal,   S::DynamicWep,   S::WpaEnterprise,  S::WpaEnterpriseMixed, S::Wpa2Enterprise,
      S::Enterprise, S::Wpa3Personal, S::Wpa3Enterprise, S::Wpa3Transition};
  if (security < 0 || security >= static_cast<NSInteger>(std::size(kStandards))) {
    return S::Unknown;
  }
  return kStandards[security];
}

// For -60 the result is 2 x (-60 + 100) = 80.
int64_t NetDot11Utils::qualityOf(int64_t rssi) {
  // Clamped before the arithmetic, which no RSSI can then overflow.
  return 2 * (std::clamp<int64_t>(rssi, -100, -50) + 100);
}

std::optional<Dot11BasicProps> NetDot11Utils::getBasicProps(const std::string& bsdName) {
  const auto found = m_dot11InterfaceDict.find(bsdName);
  if (found == m_dot11InterfaceDict.end()) {
    Debug("Cannot find the dot11 interface for " + bsdName);
    return std::nullopt;
  }
  const CWInterface& interface = *found->second;
  Dot11BasicProps props;
  props.mode = modeOf(interface.activePHYMode());
  props.securityStandard = getSecurityStandard(interface.security());
  // Without a channel, frequency and channel number keep their initial 0 and the other properties
  // are still returned.
  if (const std::shared_ptr<CWChannel> channel = interface.wlanChannel()) {
    const CWChannelBand band = channel->channelBand();
    props.frequency = band == kCWChannelBand2GHz ? 2.4f : band == kCWChannelBand5GHz ? 5.0f : 0.0f;
    props.channel = channel->channelNumber();
  }
  props.ssid = interface.ssid().value_or("");
  const auto modes = m_dot11PHYModesDict.find(bsdName);
  if (modes != m_dot11PHYModesDict.end()) {
    props.availableModes = modes->second;
  }
  return props;
}

std::optional<Dot11StatsProps> NetDot11Utils::getStatsProp(const std::string& bsdName) {
  const auto found = m_dot11InterfaceDict.find(bsdName);
  if (found == m_dot11InterfaceDict.end()) {
    Debug("Cannot find the dot11 interface for " + bsdName);
    return std::nullopt;
  }
  const NSInteger rssi = found->second->rssiValue();
  const double rate = found->second->transmitRate();
  // Has to come before the quality is computed: an RSSI of 0 would be clamped to -50 and pass for
  // a perfect 100 percent.
  if (rssi == 0 || rate == 0.0) {
    Debug("Invalid stats values for " + bsdName);
    return std::nullopt;
  }
  return Dot11StatsProps{rssi, qualityOf(rssi), rate};
}

}  // namespace Pelmora
