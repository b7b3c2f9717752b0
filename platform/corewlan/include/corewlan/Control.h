// Control interface of the CoreWLAN stand-in, for tests and whole-program scenarios only; never
// part of the platform API. It stands for the Wi-Fi hardware: the interfaces it is given are
// the ones the shared client reports, with the state given here.
//
// The machine feed "wlan" (feeds/MachineFeeds.h: on when TLM_ROOT is unset, or named in
// TLM_MACHINE_FEEDS) adds the machine's own Wi-Fi station interfaces, asked of the kernel's
// nl80211 at each reading (corewlan/Nl80211.h): their SSID, BSSID, signal, noise, transmit rate
// and PHY mode, channel and band, and security. An interface set here stands for a machine's
// interface of the same name.
//
// Thread safety: any thread; the state is process-wide.
#pragma once

#include <CoreWLAN/CoreWLAN.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::corewlan::control {

struct Channel {
  NSInteger number = 0;
  NSInteger band = kCWChannelBandUnknown;  // a CWChannelBand, or any other number
};

// One simulated interface. The numbers are passed through as the platform's values, also ones
// outside its enumerations (a newer PHY mode, say).
struct Interface {
  std::string name;
  std::optional<std::string> ssid = std::nullopt;
  NSInteger phyMode = kCWPHYModeNone;
  NSInteger security = kCWSecurityUnknown;
  std::optional<Channel> channel = std::nullopt;
  NSInteger rssi = 0;
  double transmitRate = 0;  // Mbit/s
  std::optional<std::string> bssid = std::nullopt;  // "aa:bb:cc:dd:ee:ff"
  NSInteger noise = 0;                              // dBm; 0 where not known
};

// Adds the interface, or replaces the state of the one of that name. False, and nothing
// changed, for an empty name.
bool SetInterface(const Interface& interface);
// Takes the interface away; whether there was one.
bool RemoveInterface(const std::string& name);
std::vector<Interface> Interfaces();
// No interfaces.
void Reset();

}  // namespace platform::corewlan::control
