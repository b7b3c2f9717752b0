// The macOS network adapter: the adapter model with the interface's BSD name, its byte
// counters from the kernel's interface table, and its connection breadcrumb.
//
// Contract (beyond netAdapter.h):
//  1. Copies are deep (netAdapter.h, 5); the interface name and the notification datum are
//     copied too.
//  2. `EqualConnectionProps` compares what makes a connection (type, addresses, description
//     and SSID without regard to case, the IP flags and address sets, the Wi-Fi channel,
//     frequency, security and mode); RSSI, signal quality, maker, model and the connected flag
//     take no part. `SetConnectionProps` resets the connection (both flags) and copies those
//     and the rest of the identity, the connected flag and the signal values.
//  3. Like every adapter it has no lock: the tracker's mutex guards it.
#pragma once

#include <cstdint>

#include "base/platformString.h"
#include "trackers/netTracker/netAdapter.h"

namespace telemetry::macos {

class NetAdapterMacos : public NetAdapter {
 public:
  NetAdapterMacos() = default;
  NetAdapterMacos(const NetAdapterMacos&) = default;
  NetAdapterMacos& operator=(const NetAdapterMacos&) = default;
  ~NetAdapterMacos() override;

  // An 8-byte block holding the notification datum; empty when it cannot be allocated.
  NetNotifDatum GetNotifData() override;
  // Both 0 when the interface table has no row for the interface (logged).
  void GetCurrentTxBytes(uint64_t& receivedBytes, uint64_t& sentBytes) override;

  // A new random connection breadcrumb.
  void SetBreadcrumbs();
  bool EqualConnectionProps(const NetAdapterMacos& other) const;
  void SetConnectionProps(const NetAdapterMacos& other);

  quelt::PlatformString m_interfaceName;
  uint64_t m_notifData = 0;
};

}  // namespace telemetry::macos
