// The simulated Wi-Fi interfaces behind the shared client: one table under one lock, read
// afresh by every getter; with the "wlan" feed on, the machine's own interfaces beside them,
// asked of the kernel afresh by every getter.
#include <CoreWLAN/CoreWLAN.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "corewlan/Control.h"
#include "feeds/MachineFeeds.h"
#include "machineWifi.h"

namespace platform::corewlan {

namespace {

// Answers Wi-Fi queries by interface name, first from a process-wide table and then, with the feed
// on, from the stations the machine reports. The control functions fill and empty the table; the
// CWInterface getters pass their stored name to Find and work on the copy it returns. An interface
// object can therefore outlive its entry, and then gives fallback values such as 0 or null. Where
// both sources know a name, the table wins.
struct Table {
  std::mutex mutex;
  std::map<std::string, control::Interface> interfaces;
};

// Never freed, so code that runs during static destruction can still lock the table.
Table& TheTable() {
  static Table* table = new Table();
  return *table;
}

// A station without a noise reading gets 0, the same value noiseMeasurement gives for an unknown
// interface.
control::Interface StateOf(const nl80211::StationFacts& facts) {
  control::Interface state = facts.state;
  state.bssid = facts.bssid;
  state.noise = facts.noise.value_or(0);
  return state;
}

std::optional<control::Interface> Find(const std::string& name) {
  {
    // The inner scope releases the lock before the machine is asked, so a slow answer holds up no
    // other user of the table.
    Table& t = TheTable();
    std::lock_guard lock(t.mutex);
    auto found = t.interfaces.find(name);
    if (found != t.interfaces.end()) {
      return found->second;
    }
  }
  if (feeds::On("wlan")) {
    for (const nl80211::StationFacts& facts : detail::MachineStations()) {
      if (facts.state.name == name) {
        return StateOf(facts);
      }
    }
  }
  return std::nullopt;
}

// The names of the interfaces set here, then the machine's others.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  // Interfaces() takes the lock itself and returns a copy; holding the mutex around this call
  // would deadlock.
  for (const control::Interface& interface : control::Interfaces()) {
    names.push_back(interface.name);
  }
  if (feeds::On("wlan")) {
    // Fixes the search range to the table's names while the vector grows. With en0 and en1 set and
    // stations en1 and wlan0, the result is en0, en1, wlan0.
    const size_t set = names.size();
    for (const nl80211::StationFacts& facts : detail::MachineStations()) {
      if (std::find(names.begin(), names.begin() + static_cast<ptrdiff_t>(set),
                    facts.state.name) == names.begin() + static_cast<ptrdiff_t>(set)) {
        names.push_back(facts.state.name);
      }
    }
  }
  return names;
}

}  // namespace

namespace control {

// Replaces the whole entry, so fields left at their defaults wipe earlier values.
bool SetInterface(const Interface& interface) {
  if (interface.name.empty()) {
    return false;
  }
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  t.interfaces[interface.name] = interface;
  return true;
}

bool RemoveInterface(const std::string& name) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  return t.interfaces.erase(name) != 0;
}

// The map's key order makes the result sorted by name.
std::vector<Interface> Interfaces() {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  std::vector<Interface> interfaces;
  for (const auto& [name, interface] : t.interfaces) {
    interfaces.push_back(interface);
  }
  return interfaces;
}

void Reset() {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  t.interfaces.clear();
}

}  // namespace control

}  // namespace platform::corewlan

using platform::corewlan::Find;

// The cast does no range check: a stored 9 comes back as 9.
CWPHYMode CWInterface::activePHYMode() const {
  const auto state = Find(m_name);
  return static_cast<CWPHYMode>(state ? state->phyMode : kCWPHYModeNone);
}

CWSecurity CWInterface::security() const {
  const auto state = Find(m_name);
  return static_cast<CWSecurity>(state ? state->security : kCWSecurityUnknown);
}

// Null means either no such interface or one without a channel.
std::shared_ptr<CWChannel> CWInterface::wlanChannel() const {
  const auto state = Find(m_name);
  if (!state || !state->channel) {
    return nullptr;
  }
  return std::make_shared<CWChannel>(state->channel->number,
                                     static_cast<CWChannelBand>(state->channel->band));
}

std::optional<std::string> CWInterface::ssid() const {
  const auto state = Find(m_name);
  return state ? state->ssid : std::nullopt;
}

NSInteger CWInterface::rssiValue() const {
  const auto state = Find(m_name);
  return state ? state->rssi : 0;
}

double CWInterface::transmitRate() const {
  const auto state = Find(m_name);
  return state ? state->transmitRate : 0;
}

std::optional<std::string> CWInterface::bssid() const {
  const auto state = Find(m_name);
  return state ? state->bssid : std::nullopt;
}

NSInteger CWInterface::noiseMeasurement() const {
  const auto state = Find(m_name);
  return state ? state->noise : 0;
}

CWWiFiClient* CWWiFiClient::sharedWiFiClient() {
  static CWWiFiClient* client = new CWWiFiClient();
  return client;
}

std::vector<std::shared_ptr<CWInterface>> CWWiFiClient::interfaces() const {
  std::vector<std::shared_ptr<CWInterface>> found;
  for (const std::string& name : platform::corewlan::Names()) {
    found.push_back(std::make_shared<CWInterface>(name));
  }
  return found;
}

std::shared_ptr<CWInterface> CWWiFiClient::interfaceWithName(CFStringRef name) const {
  if (name == nullptr) {
    return nullptr;
  }
  const char* text = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
  // Null text must be caught before Find turns it into a std::string.
  if (text == nullptr || !Find(text)) {
    return nullptr;
  }
  return std::make_shared<CWInterface>(text);
}

// The table's lowest name comes first; a machine station is returned only when the table is empty.
std::shared_ptr<CWInterface> CWWiFiClient::interface() const {
  const auto all = interfaces();
  return all.empty() ? nullptr : all.front();
}
