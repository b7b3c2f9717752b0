#include "NetworkEvents/netAdapterEvents.h"

#include "Common/ioRegistry.h"

namespace Pelmora {

NetAdapterEvents::NetAdapterEvents(std::shared_ptr<EventForwarder> forwarder, double refreshPeriod,
                                   double statsPeriod, double connectDelay, double statsDelay)
    : m_forwarder(std::move(forwarder)) {
  auto interfaceUtils = std::make_shared<NetInterfaceUtils>();
  auto watcher = std::make_shared<NetEventWatcher>();
  auto ipUtils = std::make_shared<NetIPUtils>();
  auto dot11Utils = std::make_shared<NetDot11Utils>();
  auto deviceUtils = std::make_shared<NetDeviceInfoUtils>(std::make_shared<IORegistry>());
  auto statsUtils = std::make_shared<NetStatsUtils>();
  m_netUtils = std::make_shared<NetAdapterUtils>(interfaceUtils, ipUtils, watcher, dot11Utils,
                                                 deviceUtils, statsUtils);
  m_netTracker = std::make_shared<NetTracker>(m_forwarder, m_netUtils, refreshPeriod, statsPeriod,
                                              connectDelay, statsDelay);
}

void NetAdapterEvents::start() {
  m_netTracker->start();
}

void NetAdapterEvents::stop() {
  m_netTracker->stop();
}

}  // namespace Pelmora
