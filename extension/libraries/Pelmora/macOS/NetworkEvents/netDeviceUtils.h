// The three small platform utilities of the adapter enumeration, each behind its interface:
// the interfaces that count as adapters, an adapter's model and maker from the I/O registry,
// and every interface's line speed and byte counters from the kernel's interface table.
//
// Contract:
//  1. NetInterfaceUtils::getInterfaces lists the network configuration's interfaces with a BSD
//     name and the type "Ethernet" (Ethernet) or "IEEE80211" (Wireless), in the platform's
//     order, with their display name and hardware address where they have one.
//  2. NetDeviceInfoUtils::refreshIORegistryData reads the registry's "IOEthernetInterface"
//     entries (releasing the handles of the previous read); getDevicePropByIORegistry walks up
//     from the entry of that BSD name, its own entry left out, to the first Ethernet controller
//     with a text "IOModel" (maker: "IOVendor", or empty) or USB device with a product name
//     ("kUSBProductString", else "USB Product Name"; maker "kUSBVendorString", else
//     "USB Vendor Name", else empty). Without a read it logs "Did not to get
//     IOEthernetInterfaces" at debug; no match gives none. Handles of the walk are released.
//  3. NetStatsUtils::getStatsProp hands out one sweep of the interface table an adapter at a
//     time, within one pass of the tracker: an adapter that finds its entry takes it out; one
//     that finds none sweeps again (one reading of the whole table; a row that fails is logged
//     at error and left out) and takes its entry from that sweep, or none. `startPass` drops
//     what the sweeps of earlier passes left, so that every reading handed out was taken in the
//     pass that asks for it. The table has one speed, given as both link rates.
//  4. Called on the tracker's queue; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/ioRegistry.h"
#include "Common/systemQueries.h"
#include "NetworkEvents/netAdapter.h"

namespace Pelmora {

struct NetInterface {
  std::string bsdName;
  NetAdapterType interfaceType = NetAdapterType::Unknown;
  std::optional<std::string> description;
  std::optional<std::string> physAddr;
};

class INetInterfaceUtils {
 public:
  virtual ~INetInterfaceUtils() = default;
  virtual std::vector<NetInterface> getInterfaces() = 0;
};

class NetInterfaceUtils : public INetInterfaceUtils {
 public:
  std::vector<NetInterface> getInterfaces() override;
};

struct DeviceProp {
  std::string model;
  std::string manufacturer;
};

class INetDeviceInfoUtils {
 public:
  virtual ~INetDeviceInfoUtils() = default;
  virtual void refreshIORegistryData() = 0;
  virtual std::optional<DeviceProp> getDevicePropByIORegistry(const std::string& bsdName) = 0;
};

class NetDeviceInfoUtils : public INetDeviceInfoUtils {
 public:
  static constexpr const char* ioEthernetInterfaceKey = "IOEthernetInterface";
  static constexpr const char* ioEthernetControllerKey = "IOEthernetController";
  static constexpr const char* ioUsbHostDeviceKey = "IOUSBHostDevice";

  explicit NetDeviceInfoUtils(std::shared_ptr<IIORegistrySearching> ioRegistry);
  ~NetDeviceInfoUtils() override;
  NetDeviceInfoUtils(const NetDeviceInfoUtils&) = delete;
  NetDeviceInfoUtils& operator=(const NetDeviceInfoUtils&) = delete;

  void refreshIORegistryData() override;
  std::optional<DeviceProp> getDevicePropByIORegistry(const std::string& bsdName) override;

 private:
  void releaseInterfaces();

  std::shared_ptr<IIORegistrySearching> m_ioRegistry;
  std::optional<std::vector<PropertyDictionary>> m_ioInterfaces;
};

struct StatsProp {
  uint64_t rxLinkRate = 0;  // bits per second
  uint64_t txLinkRate = 0;  // the same speed
  uint64_t ibytes = 0;
  uint64_t obytes = 0;
};

class INetStatsUtils {
 public:
  virtual ~INetStatsUtils() = default;
  virtual void startPass() = 0;
  virtual std::optional<StatsProp> getStatsProp(const std::string& bsdName) = 0;
};

class NetStatsUtils : public INetStatsUtils {
 public:
  using TableQuery = std::function<quelt::expected<system::InterfaceTable, int>()>;

  // The kernel's interface table, or the query given (for tests).
  NetStatsUtils();
  explicit NetStatsUtils(TableQuery table);

  void startPass() override;
  std::optional<StatsProp> getStatsProp(const std::string& bsdName) override;

 private:
  void refreshCache();

  TableQuery m_table;
  std::map<std::string, StatsProp> m_propCache;
};

}  // namespace Pelmora
