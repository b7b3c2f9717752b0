/*
 * Checks the address conversions, the text and hash forms of the address values, and the IPv6
 * probe. Parsing is driven by a table that names the expected status for each text and version.
 * The format and hash tests build values directly or through the conversions, and the probe is
 * asked first by host, then through settings.
 */
#include "utils/ipUtils.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "config/memoryStorage.h"
#include "tracker/eventProperty.h"

namespace telemetry {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

TEST(ConvertStringToIpAddrTest, ParsesOnlyTheAskedFamily) {
  struct Case {
    std::string text;
    // A plain number, so that the table can also hold 0 and 3, which NetIpVersion does not name.
    uint32_t version;
    TlmStatus status;  // Success: parses
    // Bytes not listed are zero, so the IPv4 case also checks that the 12 unused bytes stay zero.
    Bytes16 bytes;
  } cases[] = {
      {"192.168.1.10", 1, TlmStatus::Success, {192, 168, 1, 10}},
      {"::1", 2, TlmStatus::Success, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::ff00:42",
       2,
       TlmStatus::Success,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42}},
      {"192.168.1.10", 2, TlmStatus::InvalidFormat, {}},
      {"::1", 1, TlmStatus::InvalidFormat, {}},
      {"fe80::1%en0", 2, TlmStatus::InvalidFormat, {}},
      {"256.1.1.1", 1, TlmStatus::InvalidFormat, {}},
      {"host.example", 1, TlmStatus::InvalidFormat, {}},
      {"", 1, TlmStatus::InvalidFormat, {}},
      {std::string("1.2.3.4\0junk", 12), 1, TlmStatus::InvalidFormat, {}},
      {"1.2.3.4", 3, TlmStatus::InvalidParam, {}},
      {"1.2.3.4", 0, TlmStatus::InvalidParam, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " v" + std::to_string(c.version));
    auto result = ConvertStringToIpAddr(c.text, static_cast<NetIpVersion>(c.version));
    if (c.status != TlmStatus::Success) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.status);
      // A failed result holds no address, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_address, c.bytes);
    EXPECT_EQ(result->m_family, static_cast<uint32_t>(c.version == 1 ? AF_INET : AF_INET6));
  }
}

TEST(ConvertStringToIpAddrTest, FamilyWrappersReportEveryFailureAsUnexpected) {
  auto v4 = ConvertStringToIpv4Addr("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->m_address, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  // The text carries no prefix length, so the field keeps its default.
  EXPECT_EQ(v4->m_prefixLength, 0u);

  auto v6 = ConvertStringToIpv6Addr("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->m_address, (Bytes16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(v6->m_scopeId, 0u);

  // The general conversion calls these InvalidFormat; the family forms must hide that difference.
  for (const char* text : {"::1", "x", ""}) {
    auto bad = ConvertStringToIpv4Addr(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), TlmStatus::Unexpected);
  }
  for (const char* text : {"10.1.2.3", "fe80::1%en0", ""}) {
    auto bad = ConvertStringToIpv6Addr(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), TlmStatus::Unexpected);
  }
}

TEST(NetAddrFormatTest, WritesDottedAndCompressedTextWithTheirOptions) {
  const _NetIpv4Addr address{{10, 0, 0, 1}, 24};
  const _NetIpv4Addr zero{{0, 0, 0, 0}, 8};
  EXPECT_EQ(fmt::format("{}", address), "10.0.0.1");
  EXPECT_EQ(fmt::format("{:f}", address), "10.0.0.1/24");
  // The letter e changes only the all-zero address, so here the text is the same as with f alone.
  EXPECT_EQ(fmt::format("{:fe}", address), "10.0.0.1/24");
  EXPECT_EQ(fmt::format("{:ef}", address), "10.0.0.1/24");
  EXPECT_EQ(fmt::format("{:e}", address), "10.0.0.1");
  EXPECT_EQ(fmt::format("{}", zero), "0.0.0.0");
  EXPECT_EQ(fmt::format("{:f}", zero), "0.0.0.0/8");
  // The e option wins over f: the formatter returns before it writes a prefix. Only the address
  // bytes count as zero, so the prefix length 8 does not matter.
  EXPECT_EQ(fmt::format("{:fe}", zero), "");
  EXPECT_EQ(fmt::format("{:e}", zero), "");

  auto v6 = ConvertStringToIpv6Addr("2001:db8:0:0:1:0:0:1");
  ASSERT_TRUE(v6);
  // The address has two runs of two zero groups; the first is shortened to "::" and the second is
  // written out.
  EXPECT_EQ(fmt::format("{}", *v6), "2001:db8::1:0:0:1");
  v6->m_scopeId = 4;
  EXPECT_EQ(fmt::format("{}", *v6), "2001:db8::1:0:0:1%4");
  EXPECT_EQ(fmt::format("{}", _NetIpv6Addr{}), "::");

  // fmt::runtime puts the check off until the call. A literal format may be checked while
  // compiling, and a bad letter would then stop the build instead of throwing. The second case
  // shows that e belongs to IPv4 alone.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), address), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:e}"), *v6), fmt::format_error);
}

TEST(NetAddrHashTest, HashesTheAddressBytesAndTheTrailingField) {
  _NetIpv6Addr a;
  a.m_address[15] = 1;
  // 16 address bytes and 4 for the scope. The scope is 0 here, so its bytes are the same in either
  // byte order; the IPv4 case below uses prefix length 0 to the same end.
  uint8_t bytes[20] = {};
  bytes[15] = 1;
  EXPECT_EQ(TlmHash(a), Fnv1a64(bytes, sizeof bytes));
  _NetIpv6Addr scoped = a;
  scoped.m_scopeId = 3;
  EXPECT_NE(TlmHash(a), TlmHash(scoped));

  const _NetIpv4Addr v4{{192, 168, 0, 1}, 0};
  const uint8_t v4Bytes[8] = {192, 168, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(TlmHash(v4), Fnv1a64(v4Bytes, sizeof v4Bytes));
  // Found by argument-dependent lookup from the event model's list hash.
  EXPECT_EQ(TlmHash(std::vector<_NetIpv4Addr>{v4}), TlmHash(v4));
}

// Only numeric hosts here: getaddrinfo reads them without asking any resolver.
TEST(IsIpv6InterfaceSupportTest, AnswersFromTheConfiguredHostWithoutResolvingAnEmptyOne) {
  EXPECT_TRUE(IsIpv6InterfaceSupport(quelt::PlatformString("::1")));
  // The probe asks for AF_INET6 only, so an IPv4 literal finds nothing.
  EXPECT_FALSE(IsIpv6InterfaceSupport(quelt::PlatformString("127.0.0.1")));
  EXPECT_FALSE(IsIpv6InterfaceSupport(quelt::PlatformString("")));

  // The typed null pointer selects the overload that takes settings, which answers false without
  // reading an option.
  EXPECT_FALSE(IsIpv6InterfaceSupport(std::shared_ptr<quelt::config::Storage>()));
  auto settings = quelt::config::CreateMemoryStorage();
  EXPECT_FALSE(IsIpv6InterfaceSupport(settings));  // the default host is empty
  // Written in lower case although the option is declared as "Network/Ipv6ProbeHost", so names
  // must match regardless of case. The next call sees the new host, which shows that the earlier
  // answer was not kept.
  ASSERT_TRUE(settings->WriteValue("network/ipv6probehost", "::1"));
  EXPECT_TRUE(IsIpv6InterfaceSupport(settings));
}

}  // namespace
}  // namespace telemetry
