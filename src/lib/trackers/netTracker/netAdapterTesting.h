// For the network tracker's tests: an adapter whose platform values the test sets, and helpers
// that make addresses. Header only, tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "trackers/netTracker/netAdapter.h"

namespace telemetry::testing {

class FakeNetAdapter : public NetAdapter {
 public:
  NetNotifDatum GetNotifData() override {
    void* block = std::malloc(sizeof(uint64_t));
    if (block) {
      *static_cast<uint64_t*>(block) = m_datum;
    }
    return NetNotifDatum(block);
  }
  void GetCurrentTxBytes(uint64_t& receivedBytes, uint64_t& sentBytes) override {
    receivedBytes = m_receivedBytes;
    sentBytes = m_sentBytes;
  }

  uint64_t m_datum = 0;
  uint64_t m_receivedBytes = 0;
  uint64_t m_sentBytes = 0;
};

inline _NetPhysicalAddress Mac(std::initializer_list<uint8_t> bytes) {
  _NetPhysicalAddress address;
  for (uint8_t b : bytes) {
    address.m_address[address.m_length++] = b;
  }
  return address;
}

inline _NetIpv4Addr Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t prefix = 0) {
  return _NetIpv4Addr{{a, b, c, d}, prefix};
}

inline _NetIpv6Addr Ipv6(std::initializer_list<uint8_t> leading, uint32_t scope = 0) {
  _NetIpv6Addr address;
  size_t i = 0;
  for (uint8_t b : leading) {
    address.m_address[i++] = b;
  }
  address.m_scopeId = scope;
  return address;
}

}  // namespace telemetry::testing
