// Test helper: a client process that runs as another user.
//
//   tlm_remoteServer_testPeer <uid> <endpoint as 32 hex digits of its 16 bytes> <stream name>...
//
// Drops to the user id (and the same group id) while it still has no thread, opens each named
// stream to the endpoint and prints one line per stream: the IPC status that opening it ended
// with (0 when it was accepted). Exits 2 for bad arguments, 3 when it cannot change its user.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tlmProtocol/protocolTestPeer.h"

namespace {

bool ParseEndpoint(const char* text, _GUID& endpoint) {
  if (std::strlen(text) != 2 * sizeof(_GUID)) {
    return false;
  }
  unsigned char bytes[sizeof(_GUID)];
  for (size_t i = 0; i < sizeof(_GUID); ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    bytes[i] = static_cast<unsigned char>(std::strtoul(pair, &end, 16));
    if (end != pair + 2) {
      return false;
    }
  }
  std::memcpy(&endpoint, bytes, sizeof(endpoint));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  _GUID endpoint;
  if (argc < 4 || !ParseEndpoint(argv[2], endpoint)) {
    return 2;
  }
  auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
    return 3;
  }
  telemetry::testing::TestIpcClient client;
  for (int i = 3; i < argc; ++i) {
    auto stream = client.Open(endpoint, argv[i]);
    std::printf("%u\n", stream ? 0u : static_cast<unsigned>(stream.error()));
  }
  std::fflush(stdout);
  return 0;
}
