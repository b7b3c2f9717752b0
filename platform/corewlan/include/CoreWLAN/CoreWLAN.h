// The CoreWLAN stand-in: the shared Wi-Fi client and its interfaces, simulated from the control
// interface (corewlan/Control.h). No Wi-Fi hardware is looked at.
//
// The platform's classes are Objective-C; here they are C++ classes of the same names whose
// member functions are named after the platform's selectors, so that calling code reads as it
// does on the platform. Objects are held by shared pointers where the platform counts
// references; a text the platform gives as a string object is UTF-8 here, and nil is
// std::nullopt.
//
// Contract:
//  1. CWWiFiClient::sharedWiFiClient() is the process's one client; it lives for the whole
//     process.
//  2. interfaces() gives one object per simulated interface, in name order (none: a machine
//     without Wi-Fi hardware); interfaceWithName(name) the one of that name, or null (also for
//     a null name); interface() the first one, or null.
//  3. A CWInterface stands for its name: every getter reads the interface's simulated state
//     now, so a change made through the control interface shows in objects taken before it.
//     While no simulated interface has its name, it answers as an interface that is off: no
//     SSID, no channel, PHY mode none, security unknown, RSSI 0, transmit rate 0.
//  4. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef long NSInteger;

enum CWPHYMode : NSInteger {
  kCWPHYModeNone = 0,
  kCWPHYMode11a = 1,
  kCWPHYMode11b = 2,
  kCWPHYMode11g = 3,
  kCWPHYMode11n = 4,
  kCWPHYMode11ac = 5,
  kCWPHYMode11ax = 6,
};

enum CWSecurity : NSInteger {
  kCWSecurityNone = 0,
  kCWSecurityWEP = 1,
  kCWSecurityWPAPersonal = 2,
  kCWSecurityWPAPersonalMixed = 3,
  kCWSecurityWPA2Personal = 4,
  kCWSecurityPersonal = 5,
  kCWSecurityDynamicWEP = 6,
  kCWSecurityWPAEnterprise = 7,
  kCWSecurityWPAEnterpriseMixed = 8,
  kCWSecurityWPA2Enterprise = 9,
  kCWSecurityEnterprise = 10,
  kCWSecurityWPA3Personal = 11,
  kCWSecurityWPA3Enterprise = 12,
  kCWSecurityWPA3Transition = 13,
  kCWSecurityOWE = 14,
  kCWSecurityOWETransition = 15,
  kCWSecurityUnknown = static_cast<NSInteger>(~0ul >> 1),  // the largest NSInteger
};

enum CWChannelBand : NSInteger {
  kCWChannelBandUnknown = 0,
  kCWChannelBand2GHz = 1,
  kCWChannelBand5GHz = 2,
  kCWChannelBand6GHz = 3,
};

class CWChannel final {
 public:
  CWChannel(NSInteger number, CWChannelBand band) : m_number(number), m_band(band) {}
  NSInteger channelNumber() const { return m_number; }
  CWChannelBand channelBand() const { return m_band; }

 private:
  NSInteger m_number;
  CWChannelBand m_band;
};

class CWInterface final {
 public:
  explicit CWInterface(std::string name) : m_name(std::move(name)) {}

  std::optional<std::string> interfaceName() const { return m_name; }
  CWPHYMode activePHYMode() const;
  CWSecurity security() const;
  // Null while the interface is on no channel.
  std::shared_ptr<CWChannel> wlanChannel() const;
  std::optional<std::string> ssid() const;
  // dBm; 0 while not associated.
  NSInteger rssiValue() const;
  // Mbit/s; 0 while not associated.
  double transmitRate() const;
  // "aa:bb:cc:dd:ee:ff" of the access point; none while not associated.
  std::optional<std::string> bssid() const;
  // dBm; 0 while not associated or where the driver does not tell.
  NSInteger noiseMeasurement() const;

 private:
  const std::string m_name;
};

class CWWiFiClient final {
 public:
  static CWWiFiClient* sharedWiFiClient();

  std::vector<std::shared_ptr<CWInterface>> interfaces() const;
  std::shared_ptr<CWInterface> interfaceWithName(CFStringRef name) const;
  std::shared_ptr<CWInterface> interface() const;

 private:
  CWWiFiClient() = default;
};
