// The Wi-Fi facts of one network interface, read through the platform's Wi-Fi framework, for
// the daemon's network tracker and the per-user agent. Plain functions with C linkage; they
// keep no state.
//
// Contract:
//  1. Every function takes the interface's BSD name ("en0") as a platform string and answers
//     false, writing nothing, when the Wi-Fi client knows no interface of that name (or the
//     name is null).
//  2. The caller clears a record before the call; a function writes only the fields it names
//     below.
//  3. GetDot11BasicPropertiesFor: false for a null record. Otherwise it writes `channel`,
//     `frequencyKHz` (2,400,000.0 for the 2.4 GHz band, 5,000,000.0 for the 5 GHz band, 0.0 for
//     any other band or none), `phyMode` (PHYMode) and `security` (Security), and the network
//     name into `ssid` when the interface has one that fits (at most 32 bytes of UTF-8, then
//     NUL); a name that does not fit, or none, leaves `ssid` as it was. Then true.
//  4. GetDot11StatsPropertiesFor: true, writing both fields, only when the RSSI is not 0 and the
//     transmit rate is a positive number of Mbit/s below 2^44; `transmitRate` is then that rate
//     cut to a whole number and shifted left by 20 (866.7 Mbit/s gives 866 << 20 = 908,066,816).
//     Otherwise false and the record untouched.
//  5. GetDot11SSIDFor: false when the buffer is null or its size below 2. Otherwise writes the
//     network name and its NUL when the interface has one that fits in `bufferSize` bytes, and
//     answers whether the interface exists, name or not.
//  6. GetDot11SecurityStandardFor: false when `security` is null; otherwise writes the security
//     code of the interface and answers true.
//  7. Codes: PHYMode passes the platform's PHY mode through when it is 1 to 6 (802.11a, b, g, n,
//     ac, ax) and gives 0 for every other value; Security passes its security value through when
//     it is 0 to 15 and gives 16 for every other value, the platform's "unknown" included.
//  8. Any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dot11BasicProperties {
  char ssid[33];  // a name of 32 bytes, the longest there is, and its NUL
  uint32_t channel;
  double frequencyKHz;
  uint32_t security;
  uint32_t phyMode;
} Dot11BasicProperties;

typedef struct Dot11StatsProperties {
  int32_t rssi;           // dBm
  uint64_t transmitRate;  // whole Mbit/s shifted left by 20
} Dot11StatsProperties;

bool GetDot11BasicPropertiesFor(CFStringRef interfaceName, Dot11BasicProperties* properties);
bool GetDot11StatsPropertiesFor(CFStringRef interfaceName, Dot11StatsProperties* properties);
bool GetDot11SSIDFor(CFStringRef interfaceName, char* buffer, uint32_t bufferSize);
bool GetDot11SecurityStandardFor(CFStringRef interfaceName, uint32_t* security);

// The platform's PHY mode and security values (its NSInteger) as codes.
uint32_t PHYMode(long value);
uint32_t Security(long value);

#ifdef __cplusplus
}
#endif
