/*
 * These functions look up a Wi-Fi interface by name and translate what it reports into plain C
 * records and codes. Each one checks its output pointer first and the interface second, and writes
 * only after both are good. PHYMode and Security fold values outside their ranges into one code,
 * and the network name is copied whole or not at all.
 */
#include "macos/dot11/dot11Info.h"

#include <CoreWLAN/CoreWLAN.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// 33 - 1 = 32: the name's bytes without the NUL.
constexpr size_t kSsidBytes = sizeof(Dot11BasicProperties::ssid) - 1;
// Rates from here on cannot be shifted left by 20 within 64 bits.
constexpr double kRateLimit = 17592186044416.0;  // 2^44

// A null name and an unknown one both end as a null pointer, so callers need a single check.
std::shared_ptr<CWInterface> InterfaceNamed(CFStringRef name) {
  if (name == nullptr) {
    return nullptr;
  }
  return CWWiFiClient::sharedWiFiClient()->interfaceWithName(name);
}

// Copies the interface's network name and its NUL when it fits in `size` bytes.
void CopySsid(const CWInterface& interface, char* buffer, size_t size) {
  const std::optional<std::string> ssid = interface.ssid();
  // Strictly less, to leave room for the NUL: "Office" has 6 bytes and needs a size of 7. A longer
  // name is not cut, so no half UTF-8 character can appear.
  if (ssid && ssid->size() < size) {
    std::memcpy(buffer, ssid->c_str(), ssid->size() + 1);
  }
}

}  // namespace

extern "C" {

uint32_t PHYMode(long value) {
  return value >= kCWPHYMode11a && value <= kCWPHYMode11ax ? static_cast<uint32_t>(value) : 0;
}

uint32_t Security(long value) {
  return value >= 0 && value < 16 ? static_cast<uint32_t>(value) : 16;
}

bool GetDot11BasicPropertiesFor(CFStringRef interfaceName, Dot11BasicProperties* properties) {
  if (properties == nullptr) {
    return false;
  }
  const auto interface = InterfaceNamed(interfaceName);
  if (!interface) {
    return false;
  }
  CopySsid(*interface, properties->ssid, kSsidBytes + 1);
  // An interface may have no channel; number and band then fall back to 0 and unknown, which gives
  // a frequency of 0.0.
  const std::shared_ptr<CWChannel> channel = interface->wlanChannel();
  properties->channel = channel ? static_cast<uint32_t>(channel->channelNumber()) : 0;
  properties->phyMode = PHYMode(interface->activePHYMode());
  properties->security = Security(interface->security());
  const CWChannelBand band = channel ? channel->channelBand() : kCWChannelBandUnknown;
  properties->frequencyKHz = band == kCWChannelBand2GHz   ? 2400000.0
                             : band == kCWChannelBand5GHz ? 5000000.0
                                                          : 0.0;
  return true;
}

bool GetDot11StatsPropertiesFor(CFStringRef interfaceName, Dot11StatsProperties* properties) {
  if (properties == nullptr) {
    return false;
  }
  const auto interface = InterfaceNamed(interfaceName);
  if (!interface) {
    return false;
  }
  const NSInteger rssi = interface->rssiValue();
  const double rate = interface->transmitRate();
  // Put as a negated range so that a NaN, for which every comparison is false, is refused too. The
  // upper limit follows from 2^44 * 2^20 = 2^64, one more than 64 bits hold.
  if (rssi == 0 || !(rate > 0 && rate < kRateLimit)) {
    return false;
  }
  properties->rssi = static_cast<int32_t>(rssi);
  // Truncation comes first, so 0.9 becomes 0 and still counts as a success.
  properties->transmitRate = static_cast<uint64_t>(std::trunc(rate)) << 20;
  return true;
}

bool GetDot11SSIDFor(CFStringRef interfaceName, char* buffer, uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize < 2) {
    return false;
  }
  const auto interface = InterfaceNamed(interfaceName);
  if (!interface) {
    return false;
  }
  // Whether a name was copied is not reported; a caller sees it only from a buffer it cleared
  // beforehand.
  CopySsid(*interface, buffer, bufferSize);
  return true;
}

bool GetDot11SecurityStandardFor(CFStringRef interfaceName, uint32_t* security) {
  if (security == nullptr) {
    return false;
  }
  const auto interface = InterfaceNamed(interfaceName);
  if (!interface) {
    return false;
  }
  *security = Security(interface->security());
  return true;
}

}  // extern "C"
