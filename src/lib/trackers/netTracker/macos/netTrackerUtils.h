// The network tracker's readers of the facts of the network interfaces: which interfaces are
// adapters (Ethernet and Wi-Fi of the network configuration), their identity and maker (the
// I/O registry), IP addresses (the interface address list), link and protocol state (the
// dynamic store and the network services), Wi-Fi facts (the Wi-Fi framework, and the name and
// security from the console user's agent), and byte counters and link speeds (the kernel's
// interface table).
//
// Contract:
//  1. Stateless but for its handles; no lock of its own: the tracker calls it with its mutex
//     held. An in-session query may wait for the agent (at most its one-second reply wait).
//  2. Every Update... gives false and leaves the adapter unchanged when its source is missing;
//     UpdateDeviceInfo writes nothing unless the interface has a BSD name, a known type
//     ("Ethernet" 6, "IEEE80211" 71), a hardware address and a display name.
//  3. IPv4 addresses carry the prefix length of their netmask.
//  4. Wi-Fi name and security come from the console user's agent while the location service is
//     authorised; a failed query (an unreadable answer included) is logged and the Wi-Fi
//     framework's values are kept, and so is its security where the agent's is unknown. The
//     agent's name is cut to the 32 bytes an SSID may have, at a character boundary; the
//     framework's is read up to its first zero byte or its 32 bytes.
//  5. Interface names are compared without regard to case.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "macos/utils/cfRef.h"
#include "macos/utils/ioRegistry.h"
#include "tracker/eventTypes.h"
#include "trackers/netTracker/macos/netAdapterMacos.h"

namespace telemetry::macos {

class NetUserSessionMonitor;

class INetTrackerUtils {
 public:
  virtual ~INetTrackerUtils() = default;
  virtual std::vector<std::shared_ptr<NetAdapterMacos>> GetAdapters() = 0;
  virtual std::shared_ptr<NetAdapterMacos> GetAdapter(const _NetPhysicalAddress& address) = 0;
  virtual bool UpdateDeviceInfo(NetAdapterMacos& adapter, const quelt::PlatformString& name) = 0;
  virtual bool UpdateIpProperties(NetAdapterMacos& adapter, const quelt::PlatformString& name) = 0;
  virtual bool UpdateDot11BasicProperties(NetAdapterMacos& adapter,
                                          const quelt::PlatformString& name) = 0;
  virtual bool UpdateDot11StatsProperties(NetAdapterMacos& adapter,
                                          const quelt::PlatformString& name) = 0;
  virtual bool UpdateNetStatsProperties(NetAdapterMacos& adapter,
                                        const quelt::PlatformString& name) = 0;
  virtual bool IsInterfaceConnected(const quelt::PlatformString& name) = 0;
  // The in-session Wi-Fi monitor the Wi-Fi readers ask; empty for none.
  virtual void SetUserSessionMonitor(std::shared_ptr<NetUserSessionMonitor> monitor) = 0;
};

class NetTrackerUtils : public INetTrackerUtils {
 public:
  static constexpr size_t kInSessionSsidBytes = 32;

  explicit NetTrackerUtils(std::shared_ptr<IIORegistry> registry);
  ~NetTrackerUtils() override;

  std::vector<std::shared_ptr<NetAdapterMacos>> GetAdapters() override;
  std::shared_ptr<NetAdapterMacos> GetAdapter(const _NetPhysicalAddress& address) override;
  bool UpdateDeviceInfo(NetAdapterMacos& adapter, const quelt::PlatformString& name) override;
  bool UpdateIpProperties(NetAdapterMacos& adapter, const quelt::PlatformString& name) override;
  bool UpdateDot11BasicProperties(NetAdapterMacos& adapter,
                                  const quelt::PlatformString& name) override;
  bool UpdateDot11StatsProperties(NetAdapterMacos& adapter,
                                  const quelt::PlatformString& name) override;
  bool UpdateNetStatsProperties(NetAdapterMacos& adapter,
                                const quelt::PlatformString& name) override;
  bool IsInterfaceConnected(const quelt::PlatformString& name) override;
  void SetUserSessionMonitor(std::shared_ptr<NetUserSessionMonitor> monitor) override;

  bool IsLinkActive(const quelt::PlatformString& bsdName);
  bool IsProtocolEnabled(const quelt::PlatformString& bsdName, CFStringRef protocolType);
  CFRef<CFDictionaryRef> CopyIORegistryProperties(const quelt::PlatformString& bsdName);

  static bool IsExpectedIODevice(io_registry_entry_t entry, CFDictionaryRef properties);
  static quelt::PlatformString GetModel(CFDictionaryRef properties);
  static quelt::PlatformString GetManufacturer(CFDictionaryRef properties);
  // The Wi-Fi framework's security code (and the agent's) as a security standard.
  static NetDot11SecurityStandard SecurityStandardFrom(int64_t security);
  // The Wi-Fi framework's PHY mode as a mode; none for a code above 6.
  static std::optional<NetDot11Mode> ModeFrom(uint32_t phyMode);
  // At most `limit` bytes of `text`, never ending inside a UTF-8 character.
  static std::string CutUtf8(std::string_view text, size_t limit);

 private:
  std::shared_ptr<NetAdapterMacos> CreateAdapter(SCNetworkInterfaceRef interface);
  CFRef<SCNetworkInterfaceRef> CopyInterface(const quelt::PlatformString& name);
  bool UpdateDeviceInfo(NetAdapterMacos& adapter, SCNetworkInterfaceRef interface);
  bool UpdateIpProperties(NetAdapterMacos& adapter, SCNetworkInterfaceRef interface);

  const std::shared_ptr<IIORegistry> m_registry;
  CFRef<SCDynamicStoreRef> m_store;
  std::shared_ptr<NetUserSessionMonitor> m_userSessionMonitor;
};

}  // namespace telemetry::macos
