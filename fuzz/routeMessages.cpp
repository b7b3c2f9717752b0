// One datagram of the kernel's routing socket as the SystemConfiguration stand-in's network
// watch reads it: names stay within their bound, addresses are address texts, and a reading
// that stops early keeps only whole messages.
#include "routeMessages.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const auto result = platform::systemconfiguration::ReadRouteMessages(
      bytes.empty() ? nullptr : bytes.data(), size);
  // Each message takes at least a header's 16 bytes.
  FUZZ_CHECK(result.messages.size() * 16 <= size);
  for (const auto& message : result.messages) {
    if (message.name) {
      FUZZ_CHECK(message.name->size() < IFNAMSIZ);
      FUZZ_CHECK(message.name->find('\0') == std::string::npos);
    }
    if (message.address) {
      unsigned char parsed[16];
      FUZZ_CHECK(inet_pton(message.family, message.address->c_str(), parsed) == 1);
    }
  }
  return 0;
}
