// The global network state: the router and the interface of the default route of each family,
// read from the kernel's main routing table as /proc/net shows it for this network namespace.
#include <CoreFoundation/CoreFoundation.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "networkState.h"

namespace platform::systemconfiguration {

namespace {

// Bits of the hexadecimal flags column. For example, 0003 is up plus gateway and qualifies, while
// 0203 also has the reject bit and is skipped.
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteGateway = 0x0002;
constexpr unsigned kRouteReject = 0x0200;

// Succeeds only if the text is used up to its end, so "zz" fails. Sixteen digits fill 64 bits,
// which is why longer text is refused before conversion. The value may have been written even when
// the result is false.
bool Hex(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.size() > 16) {
    return false;
  }
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0';
}

// A file that can't be opened gives empty text, which both parsers treat as having no default
// route.
std::string ReadFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

CFStringRef Text(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

OwnedValue GlobalValue(const DefaultRoute& route) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef router = Text(route.router);
  CFStringRef primary = Text(route.interfaceName);
  // The dictionary retains both strings through its callbacks, so the releases below give up only
  // this function's own references.
  CFDictionarySetValue(dictionary, CFSTR("Router"), router);
  CFDictionarySetValue(dictionary, CFSTR("PrimaryInterface"), primary);
  CFRelease(router);
  CFRelease(primary);
  return OwnedValue(dictionary);
}

}  // namespace

// Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the addresses are the
// 32-bit words in host order.
std::optional<DefaultRoute> ParseIpv4DefaultRoute(const std::string& table) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  std::optional<DefaultRoute> best;
  unsigned long long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refs, use, metric, mask;
    // Only the first eight columns are needed; a line with fewer is skipped and the reading goes
    // on.
    if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
      continue;
    }
    unsigned long long d = 0, g = 0, f = 0, m = 0, k = 0;
    if (!Hex(destination, d) || !Hex(gateway, g) || !Hex(flags, f) || !Hex(mask, k) ||
        metric.empty()) {
      continue;
    }
    m = std::strtoull(metric.c_str(), nullptr, 10);
    // A default route has both destination and mask zero. A zero gateway means the network is
    // reached directly, so there is no router to report.
    if (d != 0 || k != 0 || g == 0 || (f & kRouteUp) == 0 || (f & kRouteGateway) == 0 ||
        (f & kRouteReject) != 0 || g > 0xffffffffULL) {
      continue;
    }
    // The lowest metric wins, and on a tie the earlier line stays. With metrics 200 and then 100
    // the second replaces the first.
    if (best && m >= bestMetric) {
      continue;
    }
    in_addr address{};
    // The word goes in without byte swapping, as it was printed in host order: on a little-endian
    // machine 010200C0 lies in memory as C0 00 02 01, which is 192.0.2.1.
    address.s_addr = static_cast<uint32_t>(g);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
      continue;
    }
    best = DefaultRoute{text, name};
    bestMetric = m;
  }
  return best;
}

// Columns: destination, its prefix length, source, its prefix length, gateway, metric,
// references, use, flags, interface; addresses as 32 hexadecimal digits in network order.
std::optional<DefaultRoute> ParseIpv6DefaultRoute(const std::string& table) {
  std::istringstream lines(table);
  std::string line;
  std::optional<DefaultRoute> best;
  unsigned long long bestMetric = 0;
  // Unlike the IPv4 table this one has no heading, so the first line already counts.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, destinationLength, source, sourceLength, gateway, metric, refs, use,
        flags, name;
    if (!(fields >> destination >> destinationLength >> source >> sourceLength >> gateway >>
          metric >> refs >> use >> flags >> name)) {
      continue;
    }
    unsigned long long m = 0, f = 0, prefix = 0;
    // The gateway flag isn't tested here; a gateway other than all zeros takes its place. The
    // metric is hexadecimal in this table and decimal in the IPv4 one, so 00000400 means 1024.
    if (destination != std::string(32, '0') || !Hex(destinationLength, prefix) || prefix != 0 ||
        gateway.size() != 32 || gateway == std::string(32, '0') || !Hex(metric, m) ||
        !Hex(flags, f) || (f & kRouteUp) == 0 || (f & kRouteReject) != 0 || name == "lo") {
      continue;
    }
    in6_addr address{};
    bool valid = true;
    for (size_t i = 0; i < 16 && valid; ++i) {
      unsigned long long byte = 0;
      // Each pair of digits is one byte, already in network order: "fe80..." gives 0xfe and then
      // 0x80.
      valid = Hex(gateway.substr(2 * i, 2), byte);
      address.s6_addr[i] = static_cast<uint8_t>(byte);
    }
    if (!valid || (best && m >= bestMetric)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
      continue;
    }
    best = DefaultRoute{text, name};
    bestMetric = m;
  }
  return best;
}

// Both tables are read afresh on each call. A family without a usable default route gets no key at
// all, not an empty dictionary.
void AddGlobalNetworkValues(NetworkValues& values) {
  if (auto route = ParseIpv4DefaultRoute(ReadFile("/proc/net/route"))) {
    values.emplace("State:/Network/Global/IPv4", GlobalValue(*route));
  }
  if (auto route = ParseIpv6DefaultRoute(ReadFile("/proc/net/ipv6_route"))) {
    values.emplace("State:/Network/Global/IPv6", GlobalValue(*route));
  }
}

}  // namespace platform::systemconfiguration
