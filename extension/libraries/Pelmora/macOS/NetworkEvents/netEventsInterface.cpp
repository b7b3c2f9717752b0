// The C pair of the network kind.
#include <string>

#include "Common/Logger.h"
#include "Common/Pelmora.h"
#include "Common/entryPoint.h"
#include "Common/repeatingTimer.h"
#include "NetworkEvents/netAdapterEvents.h"

namespace {
Pelmora::entry::Slot<Pelmora::NetAdapterEvents> s_netAdapterEvents;

// A timer with a period or delay that is not a positive, finite number of seconds would fire
// without pause: such a registration is refused.
bool ValidTimings(double refreshPeriod, double statsPeriod, double connectDelay,
                  double statsDelay) {
  bool valid = true;
  const std::pair<double, const char*> timings[] = {
      {refreshPeriod, "registerNetEventsCallback refresh period"},
      {statsPeriod, "registerNetEventsCallback statistics period"},
      {connectDelay, "registerNetEventsCallback connect delay"},
      {statsDelay, "registerNetEventsCallback statistics delay"}};
  for (const auto& [seconds, what] : timings) {
    valid = Pelmora::RepeatingTimer::validInterval(seconds, what) && valid;
  }
  return valid;
}

}  // namespace

PELMORA_API bool registerNetEventsCallback(net_adapter_callback_t adapterCallback,
                                           net_events_callback_t eventCallback,
                                           double refreshPeriod, double statsPeriod,
                                           double connectDelay, double statsDelay) {
  Pelmora::Logger::logDebug(":: registerNetEventsCallback");
  return s_netAdapterEvents.fill(
      [&]() -> std::shared_ptr<Pelmora::NetAdapterEvents> {
        if (!ValidTimings(refreshPeriod, statsPeriod, connectDelay, statsDelay)) {
          return nullptr;
        }
        auto forwarder = std::make_shared<Pelmora::EventForwarder>(adapterCallback, eventCallback);
        return std::make_shared<Pelmora::NetAdapterEvents>(forwarder, refreshPeriod, statsPeriod,
                                                           connectDelay, statsDelay);
      },
      [](const auto& front) {
        front->start();
        return true;
      });
}

PELMORA_API void unregisterNetEventsCallback(void) {
  Pelmora::Logger::logDebug(":: unregisterNetEventsCallback");
  s_netAdapterEvents.clear([](const auto& front) { front->stop(); });
}
