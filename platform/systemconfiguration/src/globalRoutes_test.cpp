// The global network keys: the kernel's default routes of a private network namespace, and the
// route tables read as /proc/net shows them.
#include <SystemConfiguration/SystemConfiguration.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networkState.h"
#include "testSupport/netNamespace.h"

namespace platform::systemconfiguration {
namespace {

using telemetry::testing::NetNamespace;

// Initialising this at namespace scope registers the environment before the tests run. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const kNamespace =
    ::testing::AddGlobalTestEnvironment(new telemetry::testing::NetNamespaceEnvironment);

TEST(GlobalRoutesTest, TheDefaultRouteOfTheLowestMetricWins) {
  // Only the two middle default routes qualify, and eth0 with metric 100 beats eth1 with 200. The
  // first row has a destination, and the last two would win with metric 1 if the reject flag or
  // the unreadable gateway were overlooked.
  const std::string ipv4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth2\t00000000\t01010A0A\t0203\t0\t0\t1\t00000000\t0\t0\t0\n"  // rejects
      "eth3\t00000000\tzz\t0003\t0\t0\t1\t00000000\t0\t0\t0\n";
  const auto route = ParseIpv4DefaultRoute(ipv4);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->router, "192.0.2.1");
  EXPECT_EQ(route->interfaceName, "eth0");
  EXPECT_FALSE(ParseIpv4DefaultRoute("Iface\tDestination\n").has_value());
  EXPECT_FALSE(ParseIpv4DefaultRoute("").has_value());

  const std::string zero(32, '0');
  // The first row is a /64 network (40 in hexadecimal), so it isn't a default route. The lo row is
  // ruled out by its zero gateway, its reject bit and its name, which leaves en0.
  const std::string ipv6 =
      "fd000000000000000000000000000000 40 " + zero + " 00 " + zero +
      " 00000100 00000001 00000000 00000001     eth0\n" + zero + " 00 " + zero + " 00 " +
      "fe800000000000000000000000000001 00000400 00000004 00000000 00000003     en0\n" + zero +
      " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n";
  const auto route6 = ParseIpv6DefaultRoute(ipv6);
  ASSERT_TRUE(route6.has_value());
  EXPECT_EQ(route6->router, "fe80::1");
  EXPECT_EQ(route6->interfaceName, "en0");
  EXPECT_FALSE(ParseIpv6DefaultRoute(zero + " 00 short\n").has_value());
}

// Borrows the value without releasing it, and returns a copy that outlives the dictionary it came
// from.
std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
    return "(none)";
  }
  const char* text = CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
  return text != nullptr ? text : "(none)";
}

// The "Router" and "PrimaryInterface" of a global key, or "(none)".
std::pair<std::string, std::string> Global(CFStringRef key) {
  auto dictionary = static_cast<CFDictionaryRef>(SCDynamicStoreCopyValue(nullptr, key));
  if (dictionary == nullptr) {
    return {"(none)", "(none)"};
  }
  // Both texts must be copied out before the release below, which may free the strings.
  std::pair<std::string, std::string> facts{
      Text(CFDictionaryGetValue(dictionary, CFSTR("Router"))),
      Text(CFDictionaryGetValue(dictionary, CFSTR("PrimaryInterface")))};
  CFRelease(dictionary);
  return facts;
}

// A failed assertion leaves only this helper; the calling test carries on, with the command's
// output in the failure message.
void Ip(const std::vector<std::string>& arguments) {
  std::string output;
  ASSERT_TRUE(NetNamespace::Ip(arguments, &output)) << output;
}

TEST(GlobalRoutesTest, TheGlobalKeysFollowTheKernelsDefaultRoutes) {
  TLM_REQUIRE_NET_NAMESPACE();
  const std::pair<std::string, std::string> none{"(none)", "(none)"};
  EXPECT_EQ(Global(CFSTR("State:/Network/Global/IPv4")), none);
  EXPECT_EQ(Global(CFSTR("State:/Network/Global/IPv6")), none);

  Ip({"link", "add", "rt0", "type", "veth", "peer", "name", "rt1"});
  Ip({"addr", "add", "10.88.0.1/24", "dev", "rt0"});
  Ip({"link", "set", "rt0", "up"});
  Ip({"link", "set", "rt1", "up"});
  Ip({"route", "add", "default", "via", "10.88.0.254", "dev", "rt0"});
  // A link-local gateway is ambiguous without an interface, so the device must be named.
  Ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "rt0"});
  EXPECT_EQ(Global(CFSTR("State:/Network/Global/IPv4")),
            (std::pair<std::string, std::string>{"10.88.0.254", "rt0"}));
  EXPECT_EQ(Global(CFSTR("State:/Network/Global/IPv6")),
            (std::pair<std::string, std::string>{"fe80::1", "rt0"}));

  // Without "-6" this removes the IPv4 route only. The next read must notice it, which a cached
  // value would not.
  Ip({"route", "del", "default"});
  EXPECT_EQ(Global(CFSTR("State:/Network/Global/IPv4")), none);
}

}  // namespace
}  // namespace platform::systemconfiguration
