// The machine's own Wi-Fi station interfaces (the "wlan" feed), asked of the kernel's nl80211
// afresh at each call over a generic netlink socket of the call's own. A machine without a Wi-Fi
// driver has none; a socket that cannot be had is told once on stderr. Each answer waits at most
// kAnswerWait. Any thread.
#pragma once

#include <chrono>
#include <vector>

#include "corewlan/Nl80211.h"

namespace platform::corewlan::detail {

inline constexpr std::chrono::milliseconds kAnswerWait{1000};

std::vector<nl80211::StationFacts> MachineStations();

}  // namespace platform::corewlan::detail
