// The bounded waits of the client library.
//
// Every wait of the library for the daemon or for its own workers has a limit; these are the
// limits. Production code reads them; tests may shorten them before they start any connection
// (`SetClientWaitsForTesting`), so that cases that end in a time-out stay fast.
//
// Threads: the values are atomics; any thread may read them.
#pragma once

#include <chrono>

namespace telemetry {

struct ClientWaits {
  // For the reply to a request, the handshake included.
  std::chrono::milliseconds response{10000};
  // For a connection's forwarder streams to close, and for a handle's close notice.
  std::chrono::milliseconds streamClose{11000};
  // For all connections to close when the library is uninitialised.
  std::chrono::milliseconds allConnections{30000};
};

// The waits in force.
ClientWaits GetClientWaits();

// Replaces the waits (tests only).
void SetClientWaitsForTesting(const ClientWaits& waits);

}  // namespace telemetry
