#include "orskApi/remoteClient/clientWaits.h"

#include <atomic>
#include <cstdint>

namespace telemetry {

namespace {

// Milliseconds; plain atomics so that a test may set them while library threads exist.
std::atomic<int64_t> s_response{ClientWaits{}.response.count()};
std::atomic<int64_t> s_streamClose{ClientWaits{}.streamClose.count()};
std::atomic<int64_t> s_allConnections{ClientWaits{}.allConnections.count()};

}  // namespace

ClientWaits GetClientWaits() {
  ClientWaits waits;
  waits.response = std::chrono::milliseconds(s_response.load());
  waits.streamClose = std::chrono::milliseconds(s_streamClose.load());
  waits.allConnections = std::chrono::milliseconds(s_allConnections.load());
  return waits;
}

void SetClientWaitsForTesting(const ClientWaits& waits) {
  s_response.store(waits.response.count());
  s_streamClose.store(waits.streamClose.count());
  s_allConnections.store(waits.allConnections.count());
}

}  // namespace telemetry
