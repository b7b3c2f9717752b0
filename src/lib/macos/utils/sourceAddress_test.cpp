#include "macos/utils/sourceAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telemetry {
namespace {

_NetIpv4Addr V4(const char* text, uint32_t trailing = 0) {
  _NetIpv4Addr address;
  inet_pton(AF_INET, text, address.m_address.data());
  address.m_prefixLength = trailing;
  return address;
}

TEST(SourceAddress, LoopbackIsReachedFromItself) {
  const _NetIpv4Addr target = V4("127.0.0.1", 24);
  const auto source = GetSourceAddressFromTarget(&target);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(*source, V4("127.0.0.1"));

  const _NetIpv4Addr other = V4("127.3.2.1");
  const auto fromLoopbackNet = GetSourceAddressFromTarget(&other);
  ASSERT_TRUE(fromLoopbackNet.has_value());
  EXPECT_EQ(fromLoopbackNet->m_address[0], 127);
  EXPECT_EQ(fromLoopbackNet->m_prefixLength, 0u);
}

TEST(SourceAddress, Ipv6Loopback) {
  const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) {
    GTEST_SKIP() << "no IPv6 here";
  }
  close(probe);
  _NetIpv6Addr target;
  target.m_address[15] = 1;
  target.m_scopeId = 7;
  const auto source = GetSourceAddressFromTarget(&target);
  if (!source.has_value() && source.error() == TlmStatus::Disconnected) {
    GTEST_SKIP() << "IPv6 loopback not configured";
  }
  ASSERT_TRUE(source.has_value());
  _NetIpv6Addr loopback;
  loopback.m_address[15] = 1;
  EXPECT_EQ(*source, loopback);
}

TEST(SourceAddress, TargetWithoutARouteAndNoTarget) {
  // Broadcast needs a socket option, so the connect fails without sending anything.
  const _NetIpv4Addr broadcast = V4("255.255.255.255");
  EXPECT_EQ(GetSourceAddressFromTarget(&broadcast).error(), TlmStatus::Disconnected);
  EXPECT_EQ(GetSourceAddressFromTarget(static_cast<const _NetIpv4Addr*>(nullptr)).error(),
            TlmStatus::Unexpected);
  EXPECT_EQ(GetSourceAddressFromTarget(static_cast<const _NetIpv6Addr*>(nullptr)).error(),
            TlmStatus::Unexpected);
}

}  // namespace
}  // namespace telemetry
