// The one object through which the network tracker learns what the platform says about the
// adapters: it enumerates them, refreshes one adapter model from the platform and says what
// changed, and starts and stops the change watcher.
//
// Contract:
//  1. Adapters are the interfaces of NetInterfaceUtils (Ethernet or Wi-Fi, with a BSD name).
//     retrieveAdapters replaces the last enumeration, re-reads the registry's and the Wi-Fi
//     utility's caches and gives the names now present; getPhysAddr answers from the last
//     enumeration.
//  2. The update operations write the refreshed values into the given model and answer, word by
//     word, the OR of the outcomes of the fields they looked at (0: not looked at):
//       updateAdapterInfo     deviceInfo   Invalid when the name is not in the last enumeration
//                                          (nothing changed), or for an empty address or type
//                                          Unknown; hardware address, type, description, model
//                                          and maker otherwise.
//       updateConnectionInfo  connection, properties   connected while the link is active and
//                                          the IP utility says connected: a new connection gets
//                                          a new breadcrumb (an upper-case UUID); the addresses
//                                          and enablement are stored. Otherwise the connection
//                                          fields are reset (the breadcrumb kept) and
//                                          properties is 0.
//       updateWifiInfo        properties, stats   the association; a change of it empties the
//                                          four Wi-Fi counters before the sample is appended.
//       updateStatsInfo       stats        byte counters (and, wired, link speeds), Wi-Fi
//                                          signal; all 0 for an adapter of type Unknown.
//  3. The handler of startListeningNetworkEvent is called on the watcher's thread.
//  4. Called on the tracker's queue, one at a time; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetworkEvents/netAdapter.h"
#include "NetworkEvents/netDeviceUtils.h"
#include "NetworkEvents/netDot11Utils.h"
#include "NetworkEvents/netEventWatcher.h"
#include "NetworkEvents/netIPUtils.h"

namespace Pelmora {

struct NetAdapterUpdateResults {
  uint32_t deviceInfo = 0;
  uint32_t connection = 0;
  uint32_t properties = 0;
  uint32_t stats = 0;

  NetAdapterUpdateResults& operator|=(const NetAdapterUpdateResults& other);
};

// Whether a word holds the outcome.
inline bool holds(uint32_t word, AdapterUpdateFlag flag) {
  return (word & bits(flag)) != 0;
}

class INetAdapterUtils {
 public:
  virtual ~INetAdapterUtils() = default;
  virtual std::vector<std::string> retrieveAdapters() = 0;
  virtual std::optional<std::string> getPhysAddr(const std::string& bsdName) = 0;
  virtual NetAdapterUpdateResults updateAdapterInfo(NetAdapter& adapter) = 0;
  virtual NetAdapterUpdateResults updateConnectionInfo(NetAdapter& adapter) = 0;
  virtual NetAdapterUpdateResults updateWifiInfo(NetAdapter& adapter) = 0;
  virtual NetAdapterUpdateResults updateStatsInfo(NetAdapter& adapter) = 0;
  // A pass of the tracker begins: statistics read from now on are of this pass.
  virtual void startStatsPass() = 0;
  virtual void startListeningNetworkEvent(INetEventWatcher::Handler handler) = 0;
  virtual void stopListeningNetworkEvent() = 0;
};

class NetAdapterUtils : public INetAdapterUtils {
 public:
  NetAdapterUtils(std::shared_ptr<INetInterfaceUtils> interfaceUtils,
                  std::shared_ptr<INetIPUtils> ipUtils,
                  std::shared_ptr<INetEventWatcher> netWatcher,
                  std::shared_ptr<INetDot11Utils> dot11Utils,
                  std::shared_ptr<INetDeviceInfoUtils> deviceUtils,
                  std::shared_ptr<INetStatsUtils> statsUtils);

  std::vector<std::string> retrieveAdapters() override;
  std::optional<std::string> getPhysAddr(const std::string& bsdName) override;
  NetAdapterUpdateResults updateAdapterInfo(NetAdapter& adapter) override;
  NetAdapterUpdateResults updateConnectionInfo(NetAdapter& adapter) override;
  NetAdapterUpdateResults updateWifiInfo(NetAdapter& adapter) override;
  NetAdapterUpdateResults updateStatsInfo(NetAdapter& adapter) override;
  void startStatsPass() override;
  void startListeningNetworkEvent(INetEventWatcher::Handler handler) override;
  void stopListeningNetworkEvent() override;

  // A new random identifier in its upper-case 8-4-4-4-12 form.
  static std::string newBreadcrumb();

 private:
  // Appends a Wi-Fi sample to the four Wi-Fi counters; whether there was one.
  bool appendWifiSample(NetAdapter& adapter);

  std::map<std::string, NetInterface> m_adapterDict;
  std::shared_ptr<INetInterfaceUtils> m_interfaceUtils;
  std::shared_ptr<INetIPUtils> m_ipUtils;
  std::shared_ptr<INetEventWatcher> m_netWatcher;
  std::shared_ptr<INetDot11Utils> m_dot11Utils;
  std::shared_ptr<INetDeviceInfoUtils> m_deviceUtils;
  std::shared_ptr<INetStatsUtils> m_statsUtils;
};

}  // namespace Pelmora
