// The front through which the C entry points run the network sources: it builds the platform
// utilities, the adapter enumeration and the network tracker from the forwarder of the host's
// callbacks and the four timing values, and starts and stops the tracker.
//
// Contract:
//  1. Built once per registration and started at once; stop returns when the tracker has
//     stopped (netTracker.h, rule 4) and is not called from a record callback. A stopped front
//     is released, never started again: the next registration builds everything anew.
//  2. The timing values (seconds) are those the entry point checked: positive and finite.
//  3. No state of its own changes after construction; no lock.
#pragma once

#include <memory>

#include "NetworkEvents/eventForwarder.h"
#include "NetworkEvents/netAdapterUtils.h"
#include "NetworkEvents/netTracker.h"

namespace Pelmora {

class NetAdapterEvents {
 public:
  NetAdapterEvents(std::shared_ptr<EventForwarder> forwarder, double refreshPeriod,
                   double statsPeriod, double connectDelay, double statsDelay);

  void start();
  void stop();

 private:
  std::shared_ptr<EventForwarder> m_forwarder;
  std::shared_ptr<NetAdapterUtils> m_netUtils;
  std::shared_ptr<NetTracker> m_netTracker;
};

}  // namespace Pelmora
