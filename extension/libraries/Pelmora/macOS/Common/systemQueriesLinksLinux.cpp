// The network links of systemQueries.h from Linux: the interface list's packet entries, the
// byte counters of /proc/net/dev and the links' speeds asked of the kernel.
#include "Common/systemQueries.h"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Common/fileAccess.h"
#include "Common/procText.h"
#include "Common/systemQueriesLinux.h"

namespace Pelmora::system {

std::optional<std::vector<LinkEntry>> linkEntries() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  // Linux gives each interface one packet entry, which carries the link statistics.
  std::vector<LinkEntry> entries;
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
        entry->ifa_name == nullptr) {
      continue;
    }
    LinkEntry link;
    link.name = entry->ifa_name;
    link.up = (entry->ifa_flags & IFF_UP) != 0;
    link.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_data != nullptr) {
      const auto* statistics = static_cast<const struct rtnl_link_stats*>(entry->ifa_data);
      link.hasStatistics = true;
      link.inErrors = statistics->rx_errors;
      link.outErrors = statistics->tx_errors;
    }
    // The hardware address written directly: the name lookup knows no packet addresses.
    const auto* address = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t length = address->sll_halen < sizeof(address->sll_addr)
                              ? address->sll_halen
                              : sizeof(address->sll_addr);
    for (size_t i = 0; i < length; ++i) {
      if (i > 0) {
        link.address.push_back(':');
      }
      link.address.push_back(kDigits[address->sll_addr[i] >> 4]);
      link.address.push_back(kDigits[address->sll_addr[i] & 0xF]);
    }
    entries.push_back(std::move(link));
  }
  ::freeifaddrs(list);
  return entries;
}

namespace {

constexpr const char* kNetDevTable = "/proc/net/dev";
constexpr size_t kNetDevLimit = size_t{1} << 20;

// The links of /proc/net/dev ("  eth0: <16 counters>" after two heading lines), in its order:
// name, received bytes (the first counter) and sent bytes (the ninth).
quelt::expected<std::vector<InterfaceRow>, int> NetDevRows() {
  std::error_code error;
  const std::optional<std::string> table = readRegularFile(kNetDevTable, kNetDevLimit, &error);
  if (!table) {
    return quelt::unexpected(error.value() != 0 ? error.value() : EIO);
  }
  std::vector<InterfaceRow> rows;
  std::string_view rest = *table;
  for (int line = 0; !rest.empty(); ++line) {
    const size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = text.find(':');
    if (line < 2 || colon == std::string_view::npos) {
      continue;
    }
    InterfaceRow row;
    row.name = std::string(proc::trimmed(text.substr(0, colon)));
    std::string_view counters = text.substr(colon + 1);
    for (int field = 0; field < 9; ++field) {
      counters = proc::trimmed(counters);
      uint64_t value = 0;
      const auto [stop, failure] =
          std::from_chars(counters.data(), counters.data() + counters.size(), value);
      if (failure != std::errc()) {
        break;
      }
      counters.remove_prefix(static_cast<size_t>(stop - counters.data()));
      if (field == 0) {
        row.receivedBytes = value;
      } else if (field == 8) {
        row.sentBytes = value;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The links' speeds in bits per second, as the speed attribute of /sys/class/net/<name> gives
// them in Mbit/s (0 for a link that reports none, and for one that is down), asked of the
// kernel through one socket: two requests a link instead of a file's four calls.
class LinkSpeeds {
 public:
  LinkSpeeds() : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~LinkSpeeds() {
    if (m_socket >= 0) {
      ::close(m_socket);
    }
  }
  LinkSpeeds(const LinkSpeeds&) = delete;
  LinkSpeeds& operator=(const LinkSpeeds&) = delete;

  uint64_t Of(const std::string& name) const {
    if (m_socket < 0 || name.empty() || name.size() >= IFNAMSIZ) {
      return 0;
    }
    struct ifreq request {};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(m_socket, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) == 0) {
      return 0;
    }
    struct ethtool_cmd settings {};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    if (::ioctl(m_socket, SIOCETHTOOL, &request) != 0) {
      return 0;
    }
    const uint32_t megabits = ethtool_cmd_speed(&settings);
    if (megabits == 0 || megabits == static_cast<uint32_t>(SPEED_UNKNOWN)) {
      return 0;
    }
    return static_cast<uint64_t>(megabits) * 1000000u;
  }

 private:
  const int m_socket;
};

}  // namespace

quelt::expected<InterfaceTable, int> interfaceTable() {
  auto rows = NetDevRows();
  if (!rows) {
    return quelt::unexpected(rows.error());
  }
  InterfaceTable table;
  table.reserve(rows->size());
  const LinkSpeeds speeds;
  for (InterfaceRow& row : *rows) {
    row.lineSpeed = speeds.Of(row.name);
    table.emplace_back(std::move(row));
  }
  return table;
}

}  // namespace Pelmora::system
