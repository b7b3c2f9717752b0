/*
 * Splits one kernel datagram into its NUL-ended fields in a single forward pass and builds a
 * Uevent from them. The first field gives the action and the device path; later fields are checked
 * against it or fill the optional parts. One malformed field refuses the whole datagram, so the
 * caller gets a complete event or nothing.
 */
#include "uevent.h"

#include <charconv>
#include <string_view>

namespace platform::iokit {

namespace {

bool Printable(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed: without the cast a byte of 0x80 or more would be negative and
    // count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Uevent> ReadUevent(const void* bytes, size_t size) {
  if (bytes == nullptr || size == 0 || size > kMaxUeventBytes) {
    return std::nullopt;
  }
  const std::string_view all(static_cast<const char*>(bytes), size);
  // The fields, each up to its NUL (or to the end).
  size_t at = 0;
  auto nextField = [&]() -> std::string_view {
    const size_t end = all.find('\0', at);
    const std::string_view field =
        all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // In "add@/x", NUL, "A=1" the first NUL is at 6, so the next field starts at 7. The last field
    // has no NUL and moves `at` to the size, 10, which ends the loop below.
    at = end == std::string_view::npos ? all.size() : end + 1;
    return field;
  };

  const std::string_view header = nextField();
  const size_t separator = header.find('@');
  if (separator == std::string_view::npos || separator == 0 || separator + 1 == header.size() ||
      !Printable(header)) {
    return std::nullopt;
  }
  Uevent event;
  event.action = std::string(header.substr(0, separator));
  event.devicePath = std::string(header.substr(separator + 1));

  while (at < all.size()) {
    const std::string_view field = nextField();
    if (field.empty()) {
      continue;
    }
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view key = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    if (key == "ACTION") {
      if (value != event.action) {
        return std::nullopt;
      }
    } else if (key == "DEVPATH") {
      if (value != event.devicePath) {
        return std::nullopt;
      }
    } else if (key == "SUBSYSTEM") {
      event.subsystem = std::string(value);
    } else if (key == "DEVTYPE") {
      event.deviceType = std::string(value);
    } else if (key == "SEQNUM") {
      uint64_t sequence = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), sequence);
      // from_chars stops at the first character it cannot use, so "12a" leaves `end` at the "a"; a
      // number above 18446744073709551615 sets the error instead.
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
      event.sequence = sequence;
    }
  }
  return event;
}

}  // namespace platform::iokit
