// The interface table from /sys/class/net: a row per link of the network namespace, its
// counters from statistics/rx_bytes and tx_bytes, its speed from "speed" (Mbit/s; unknown, as
// for virtual links, is 0).
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "trackers/netTracker/macos/netInterfaceTable.h"

namespace telemetry::macos {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNetFolder = "/sys/class/net";

// Reads the number at the start of the first line and ignores what follows it. Empty when the file
// cannot be read, has no leading number, or the number does not fit.
std::optional<int64_t> ReadNumber(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

quelt::expected<NetInterfaceRow, NetInterfaceTableError> ReadNetInterfaceRow(
    std::string_view interfaceName) {
  // With an error code, a folder that cannot be opened becomes NoTable instead of an exception.
  std::error_code error;
  fs::directory_iterator links(kNetFolder, error);
  if (error) {
    return quelt::unexpected(NetInterfaceTableError::NoTable);
  }
  for (const fs::directory_entry& link : links) {
    const std::string name = link.path().filename().string();
    if (name.size() != interfaceName.size() ||
        strncasecmp(name.data(), interfaceName.data(), name.size()) != 0) {
      continue;
    }
    NetInterfaceRow row;
    // A counter that is missing or negative counts as 0, and the row is still returned.
    row.m_receivedBytes = static_cast<uint64_t>(
        std::max<int64_t>(0, ReadNumber(link.path() / "statistics" / "rx_bytes").value_or(0)));
    row.m_sentBytes = static_cast<uint64_t>(
        std::max<int64_t>(0, ReadNumber(link.path() / "statistics" / "tx_bytes").value_or(0)));
    // A speed of 1000 becomes 1000000000 bits per second; -1, 0 or an unreadable file becomes 0.
    // The sign is tested before the cast, which would turn -1 into a huge number.
    const int64_t megabits = ReadNumber(link.path() / "speed").value_or(0);
    row.m_linkSpeed = megabits > 0 ? static_cast<uint64_t>(megabits) * 1000000u : 0;
    return row;
  }
  return quelt::unexpected(NetInterfaceTableError::NoInterface);
}

}  // namespace telemetry::macos
