// Test helper: a client process that runs as another user, or one that reads events.
//
//   tlm_remoteServer_testPeer <uid> <endpoint as 32 hex digits of its 16 bytes> <stream name>...
//
// Drops to the user id (and the same group id) while it still has no thread, opens each named
// stream to the endpoint and prints one line per stream: the IPC status that opening it ended
// with (0 when it was accepted). Exits 2 for bad arguments, 3 when it cannot change its user.
//
//   tlm_remoteServer_testPeer --read <endpoint> <client id>
//
// Opens the client's control stream, shakes hands, opens the forwarder stream "reader" and
// subscribes it to the deltas of FakeTracker's "Launch"; prints "ready" and then reads every
// event until one for the app "end" comes, when it prints how many came before it and exits.
// Exits 4 when a step fails, 5 when no event comes in two waits of 30 seconds each.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// The "--read" mode.
int Read(const _GUID& endpoint, const std::string& clientId) {
  telemetry::testing::TestIpcClient client;
  auto control = client.Open(endpoint, "control#app#" + clientId);
  if (!control) {
    return 4;
  }
  auto handshake = (*control)->Call(telemetry::TlmOpCode::TlmHandShakeReq, "");
  const std::string key = "\"ServerId\":\"";
  size_t at = handshake ? handshake->find(key) : std::string::npos;
  if (at == std::string::npos) {
    return 4;
  }
  std::string serverId = handshake->substr(at + key.size(), 36);
  auto reader = client.Open(endpoint, "forwarder#reader#" + clientId);
  if (!reader) {
    return 4;
  }
  auto subscribed = (*reader)->Call(
      telemetry::TlmOpCode::TlmSubscribeReq,
      "{\"ServerId\":\"" + serverId +
          "\",\"trackerName\":\"FakeTracker\",\"eventName\":\"Launch\",\"eventFlags\":8,"
          "\"eventVersion\":1,\"eventConfiguration\":\"\"}");
  if (!subscribed || *subscribed != "{\"Result\":0}") {
    return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  uint64_t events = 0;
  bool waitedInVain = false;
  for (;;) {
    auto requests = (*reader)->TakeRequests(std::chrono::seconds(30));
    if (requests.empty()) {
      // A process stopped for longer than the wait wakes with the wait over while its events
      // are still on their way in: only a second empty wait ends it.
      if (waitedInVain) {
        return 5;
      }
      waitedInVain = true;
      continue;
    }
    waitedInVain = false;
    for (const auto& request : requests) {
      if (request.m_op != telemetry::TlmOpCode::TlmOnEventReq) {
        continue;
      }
      if (request.m_payload.find("{\"app\":\"end\"}") != std::string::npos) {
        std::printf("%llu\n", static_cast<unsigned long long>(events));
        std::fflush(stdout);
        return 0;
      }
      // Data events only: the subscription's start and end markers carry no properties.
      events += request.m_payload.find("{\"app\":\"") != std::string::npos ? 1 : 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  _GUID endpoint;
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) {
    return ParseEndpoint(argv[2], endpoint) ? Read(endpoint, argv[3]) : 2;
  }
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
