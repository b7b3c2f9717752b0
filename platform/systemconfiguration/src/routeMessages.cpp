/*
 * Turns the bytes of a routing netlink datagram into a list of RouteMessage, one for each netlink
 * message in it. ReadRouteMessages steps from header to header and hands link and address messages
 * to ReadLink and ReadAddress, which read a fixed struct and then walk the attributes behind it.
 * Lengths found in the data are checked against the bytes left before they are used, and nothing
 * is kept between calls.
 */
#include "routeMessages.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace platform::systemconfiguration {

namespace {

// Netlink aligns headers, payloads and attributes to 4 bytes.
constexpr size_t Align(size_t length) {
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
  return (length + 3) & ~size_t{3};
}

// Headers are read by copying: a datagram's bytes carry no alignment promise here.
template <typename T>
T ReadAt(const uint8_t* at) {
  // The caller has to have checked that sizeof(T) bytes are there.
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Calls visit(type, payload, payloadSize) for every attribute of the span that fits.
template <typename Visit>
void ForEachAttribute(const uint8_t* begin, size_t size, Visit visit) {
  size_t offset = 0;
  // The subtraction cannot wrap, because the step below never takes offset past size.
  while (size - offset >= sizeof(rtattr)) {
    const auto attribute = ReadAt<rtattr>(begin + offset);
    // The length counts the attribute's own header, so a smaller value is malformed. The walk
    // stops there, and attributes already visited stand.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) {
      return;
    }
    visit(attribute.rta_type, begin + offset + sizeof(rtattr),
          static_cast<size_t>(attribute.rta_len) - sizeof(rtattr));
    // The last attribute may come without its padding: with rta_len 7 and 7 bytes left, the
    // aligned step of 8 is cut to 7 and the walk ends exactly at size.
    offset += std::min(Align(attribute.rta_len), size - offset);
  }
}

// Gives a name only if a zero byte ends it within the first IFNAMSIZ bytes; an empty payload gives
// none.
std::optional<std::string> NameFrom(const uint8_t* payload, size_t size) {
  const size_t limit = std::min<size_t>(size, IFNAMSIZ);
  const void* end = std::memchr(payload, '\0', limit);
  if (end == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(payload),
                     static_cast<const uint8_t*>(end) - payload);
}

std::optional<std::string> AddressFrom(int family, const uint8_t* payload, size_t size) {
  const size_t expected = family == AF_INET    ? sizeof(in_addr)
                          : family == AF_INET6 ? sizeof(in6_addr)
                                               : 0;
  // The payload has to be exactly as long as the family's address, 4 bytes for IPv4 or 16 for
  // IPv6; other families give no text.
  if (expected == 0 || size != expected) {
    return std::nullopt;
  }
  uint8_t address[sizeof(in6_addr)];
  std::memcpy(address, payload, expected);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof(text)) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

RouteMessage ReadLink(uint16_t type, const uint8_t* payload, size_t size) {
  RouteMessage message;
  // Too short for the fixed struct: the message goes back with its default values, and the caller
  // still lists it.
  if (size < sizeof(ifinfomsg)) {
    return message;
  }
  const auto info = ReadAt<ifinfomsg>(payload);
  message.kind =
      type == RTM_NEWLINK ? RouteMessage::Kind::linkChanged : RouteMessage::Kind::linkRemoved;
  message.index = static_cast<unsigned>(info.ifi_index);
  message.family = info.ifi_family;
  const size_t fixed = Align(sizeof(ifinfomsg));
  // Without this check a payload that ends at or before the attributes would make size - fixed
  // zero or wrap around.
  if (size > fixed) {
    ForEachAttribute(payload + fixed, size - fixed,
                     [&](uint16_t attribute, const uint8_t* value, size_t length) {
                       if (attribute == IFLA_IFNAME) {
                         message.name = NameFrom(value, length);
                       }
                     });
  }
  return message;
}

RouteMessage ReadAddress(uint16_t type, const uint8_t* payload, size_t size) {
  RouteMessage message;
  if (size < sizeof(ifaddrmsg)) {
    return message;
  }
  const auto info = ReadAt<ifaddrmsg>(payload);
  message.kind =
      type == RTM_NEWADDR ? RouteMessage::Kind::addressAdded : RouteMessage::Kind::addressRemoved;
  message.index = info.ifa_index;
  message.family = info.ifa_family;
  std::optional<std::string> local;
  std::optional<std::string> address;
  const size_t fixed = Align(sizeof(ifaddrmsg));
  if (size > fixed) {
    ForEachAttribute(payload + fixed, size - fixed,
                     [&](uint16_t attribute, const uint8_t* value, size_t length) {
                       if (attribute == IFA_LOCAL) {
                         local = AddressFrom(info.ifa_family, value, length);
                       } else if (attribute == IFA_ADDRESS) {
                         address = AddressFrom(info.ifa_family, value, length);
                       } else if (attribute == IFA_LABEL) {
                         message.name = NameFrom(value, length);
                       }
                     });
  }
  // Chosen after the walk, so the order of the attributes does not matter. On a point-to-point
  // link IFA_ADDRESS is the peer's address and IFA_LOCAL the interface's own, so the local one
  // wins; IPv6 addresses often carry IFA_ADDRESS alone.
  message.address = local ? local : address;
  return message;
}

}  // namespace

// A malformed or cut-off message ends the reading and clears complete, while the messages before
// it are kept. Empty input gives an empty list without clearing it.
RouteMessages ReadRouteMessages(const void* bytes, size_t size) {
  RouteMessages result;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < sizeof(nlmsghdr)) {
      result.complete = false;
      break;
    }
    const auto header = ReadAt<nlmsghdr>(begin + offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
      result.complete = false;
      break;
    }
    const uint8_t* payload = begin + offset + Align(sizeof(nlmsghdr));
    // The payload is what the message's length leaves after its header: a length of 32 with the
    // 16-byte header gives 16.
    const size_t payloadSize =
        header.nlmsg_len - std::min<size_t>(header.nlmsg_len, Align(sizeof(nlmsghdr)));
    switch (header.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        result.messages.push_back(ReadLink(header.nlmsg_type, payload, payloadSize));
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        result.messages.push_back(ReadAddress(header.nlmsg_type, payload, payloadSize));
        break;
      default:
        // Other types get a default entry, so the list still has one entry for each message read.
        result.messages.push_back(RouteMessage{});
        break;
    }
    // As with attributes, the final message may lack its padding, so the step stops at the end of
    // the datagram.
    offset += std::min(Align(header.nlmsg_len), size - offset);
  }
  return result;
}

}  // namespace platform::systemconfiguration
