// The routing-socket reader over hand-made datagrams: what it takes from each message, and where
// it stops on bytes that do not hold together.
#include "routeMessages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::systemconfiguration::ReadRouteMessages;
using platform::systemconfiguration::RouteMessage;
using Kind = RouteMessage::Kind;
using Bytes = std::vector<uint8_t>;

size_t Align(size_t n) {
  return (n + 3) & ~size_t{3};
}

void Append(Bytes& bytes, const void* data, size_t size) {
  const auto* begin = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
  bytes.resize(Align(bytes.size()));
}

Bytes Attribute(uint16_t type, const void* data, size_t size) {
  Bytes bytes;
  rtattr header{static_cast<unsigned short>(sizeof(rtattr) + size), type};
  Append(bytes, &header, sizeof(header));
  bytes.resize(sizeof(header));
  Append(bytes, data, size);
  return bytes;
}

// One message: header, fixed part, attributes; `lengthDelta` bends the header's length.
template <typename Fixed>
Bytes Message(uint16_t type, const Fixed& fixed, const std::vector<Bytes>& attributes,
              int lengthDelta = 0) {
  Bytes body;
  Append(body, &fixed, sizeof(fixed));
  for (const Bytes& attribute : attributes) {
    body.insert(body.end(), attribute.begin(), attribute.end());
  }
  nlmsghdr header{};
  header.nlmsg_len =
      static_cast<uint32_t>(static_cast<int>(sizeof(nlmsghdr) + body.size()) + lengthDelta);
  header.nlmsg_type = type;
  Bytes bytes;
  Append(bytes, &header, sizeof(header));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes Link(uint16_t type, int index, const char* name) {
  ifinfomsg info{};
  info.ifi_index = index;
  std::vector<Bytes> attributes;
  if (name != nullptr) {
    attributes.push_back(Attribute(IFLA_IFNAME, name, std::strlen(name) + 1));
  }
  return Message(type, info, attributes);
}

Bytes Address(uint16_t type, int family, unsigned index, const char* text, uint16_t attribute) {
  ifaddrmsg info{};
  info.ifa_family = static_cast<uint8_t>(family);
  info.ifa_index = index;
  uint8_t address[16] = {};
  inet_pton(family, text, address);
  return Message(type, info, {Attribute(attribute, address, family == AF_INET ? 4 : 16)});
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes bytes;
  for (const Bytes& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

std::string Describe(const RouteMessage& m) {
  const char* kinds[] = {"link", "link-removed", "address", "address-removed", "other"};
  return std::string(kinds[static_cast<int>(m.kind)]) + " " + std::to_string(m.index) + " " +
         std::to_string(m.family) + " " + m.name.value_or("-") + " " + m.address.value_or("-");
}

std::vector<std::string> Read(const Bytes& bytes, bool* complete = nullptr) {
  const auto result = ReadRouteMessages(bytes.data(), bytes.size());
  if (complete != nullptr) {
    *complete = result.complete;
  }
  std::vector<std::string> texts;
  for (const RouteMessage& m : result.messages) {
    texts.push_back(Describe(m));
  }
  return texts;
}

TEST(RouteMessages, ReadsLinksAndAddressesInOrder) {
  const Bytes datagram = Join({
      Link(RTM_NEWLINK, 3, "v0"),
      Link(RTM_DELLINK, 4, nullptr),
      Address(RTM_NEWADDR, AF_INET, 3, "10.9.0.2", IFA_LOCAL),
      Address(RTM_DELADDR, AF_INET6, 3, "2001:db8::2", IFA_ADDRESS),
      Message(NLMSG_DONE, int32_t{0}, {}),
  });
  bool complete = false;
  EXPECT_EQ(
      Read(datagram, &complete),
      (std::vector<std::string>{"link 3 0 v0 -", "link-removed 4 0 - -", "address 3 2 - 10.9.0.2",
                                "address-removed 3 10 - 2001:db8::2", "other 0 0 - -"}));
  EXPECT_TRUE(complete);
}

TEST(RouteMessages, KeepsWhatHoldsTogetherAndStopsAtTheFirstBrokenHeader) {
  ifinfomsg info{};
  info.ifi_index = 9;
  const char longName[] = "a-name-longer-than-ifnamsiz";
  const char unterminated[] = {'v', '0'};
  uint8_t threeBytes[3] = {10, 0, 0};
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  v4.ifa_index = 5;
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::string> expected;
    bool complete;
  };
  const Case cases[] = {
      {"a name without its NUL",
       Message(RTM_NEWLINK, info, {Attribute(IFLA_IFNAME, unterminated, 2)}),
       {"link 9 0 - -"},
       true},
      {"a name past IFNAMSIZ",
       Message(RTM_NEWLINK, info, {Attribute(IFLA_IFNAME, longName, sizeof(longName))}),
       {"link 9 0 - -"},
       true},
      {"an address of the wrong size",
       Message(RTM_NEWADDR, v4, {Attribute(IFA_LOCAL, threeBytes, 3)}),
       {"address 5 2 - -"},
       true},
      {"an attribute longer than its message",
       [&] {
         Bytes m = Message(RTM_NEWLINK, info, {Attribute(IFLA_IFNAME, "v0", 3)});
         m[sizeof(nlmsghdr) + Align(sizeof(ifinfomsg))] = 200;  // rta_len
         return m;
       }(),
       {"link 9 0 - -"},
       true},
      {"a payload shorter than its fixed part",
       Message(RTM_NEWLINK, int16_t{1}, {}),
       {"other 0 0 - -"},
       true},
      {"a length past the end",
       Join({Link(RTM_NEWLINK, 2, "ok"), Message(RTM_NEWLINK, info, {}, 64)}),
       {"link 2 0 ok -"},
       false},
      {"a length below the header",
       Join({Link(RTM_NEWLINK, 2, "ok"), Message(RTM_NEWLINK, info, {}, -40)}),
       {"link 2 0 ok -"},
       false},
      {"a few stray bytes after a message",
       Join({Link(RTM_NEWLINK, 2, "ok"), Bytes{1, 2, 3}}),
       {"link 2 0 ok -"},
       false},
      {"nothing", Bytes{}, {}, true},
  };
  for (const Case& c : cases) {
    bool complete = !c.complete;
    EXPECT_EQ(Read(c.bytes, &complete), c.expected) << c.what;
    EXPECT_EQ(complete, c.complete) << c.what;
  }
}

}  // namespace
