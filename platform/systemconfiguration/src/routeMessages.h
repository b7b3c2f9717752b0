// The reader of the kernel's routing-socket (rtnetlink) messages about links and addresses,
// which the network watch hears. Kept apart from the socket so that tests and the fuzz target
// give it bytes.
//
// Contract:
//  1. ReadRouteMessages takes the bytes of one datagram and gives its messages in order. A
//     message whose header does not fit in the rest of the bytes, or claims a length below its
//     header's, ends the reading with `complete` false; the messages before it are kept.
//  2. Links (RTM_NEWLINK, RTM_DELLINK) carry their index and, when the message has one, their
//     name (at most IFNAMSIZ - 1 bytes, ended by NUL inside its attribute; otherwise none).
//     Addresses (RTM_NEWADDR, RTM_DELADDR) carry the link's index, the family and, for AF_INET
//     and AF_INET6, the address text (IFA_LOCAL, else IFA_ADDRESS; none when neither has the
//     family's size). A payload too short for its fixed part gives a message of kind `other`.
//  3. Every other message type (done, error, no-op, routes...) is of kind `other`.
//  4. Never reads past `size`; no exceptions but std::bad_alloc; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::systemconfiguration {

struct RouteMessage {
  enum class Kind { linkChanged, linkRemoved, addressAdded, addressRemoved, other };
  Kind kind = Kind::other;
  unsigned index = 0;
  int family = 0;
  std::optional<std::string> name;
  std::optional<std::string> address;
};

struct RouteMessages {
  std::vector<RouteMessage> messages;
  bool complete = true;
};

RouteMessages ReadRouteMessages(const void* bytes, size_t size);

}  // namespace platform::systemconfiguration
