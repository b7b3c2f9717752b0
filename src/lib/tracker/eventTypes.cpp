#include "tracker/eventTypes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

namespace telemetry {

namespace {

constexpr std::string_view kUnknown = "<unknown>";

// The name at `value` of a table indexed from 0, or "<unknown>" (also for empty entries).
template <size_t N, typename E>
std::string_view NameAt(const std::array<std::string_view, N>& names, E value) {
  auto index = static_cast<uint64_t>(static_cast<std::underlying_type_t<E>>(value));
  if (static_cast<std::underlying_type_t<E>>(value) < 0 || index >= N || names[index].empty()) {
    return kUnknown;
  }
  return names[index];
}

constexpr std::array<std::string_view, 2> kPropertiesDescTypeNames = {"Api", "Quorv"};
constexpr std::array<std::string_view, 4> kEventKeyTypeNames = {"None", "Uuid", "Text",
                                                                "PhysicalAddress"};
constexpr std::array<std::string_view, 7> kEventStatusNames = {
    "unknown", "complete", "request", "changeState", "reboot", "failed", "start"};
constexpr std::array<std::string_view, 5> kEventResultNames = {"Unknown", "success", "failed",
                                                               "warning", "error"};
constexpr std::array<std::string_view, 2> kEntityActiveStateNames = {"Active", "Inactive"};
constexpr std::array<std::string_view, 5> kTrackerStateNames = {"Initial", "Stopped", "", "Started",
                                                                "Stopping"};
constexpr std::array<std::string_view, 4> kForwarderStateNames = {"Stopped", "Starting", "Started",
                                                                  "Stopping"};

}  // namespace

bool operator==(const _NetPhysicalAddress& a, const _NetPhysicalAddress& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

quelt::PlatformString EventKeyToString(const EventKey& key) {
  switch (GetEventKeyType(key)) {
    case EventKeyType::None:
      return {};
    case EventKeyType::Uuid:
      return fmt::format("{}", std::get<_TlmUuid>(key));
    case EventKeyType::Text:
      return std::get<quelt::PlatformString>(key);
    case EventKeyType::PhysicalAddress:
      return fmt::format("{}", std::get<_NetPhysicalAddress>(key));
  }
  return {};
}

std::string_view ToString(PropertiesDescType value) noexcept {
  return NameAt(kPropertiesDescTypeNames, value);
}
std::string_view ToString(EventKeyType value) noexcept {
  return NameAt(kEventKeyTypeNames, value);
}
std::string_view ToString(EventStatus value) noexcept {
  return NameAt(kEventStatusNames, value);
}
std::string_view ToString(EventResult value) noexcept {
  return NameAt(kEventResultNames, value);
}
std::string_view ToString(EntityActiveState value) noexcept {
  return NameAt(kEntityActiveStateNames, value);
}
std::string_view ToString(TrackerState value) noexcept {
  return NameAt(kTrackerStateNames, value);
}
std::string_view ToString(ForwarderState value) noexcept {
  return NameAt(kForwarderStateNames, value);
}

std::string_view ToString(NetAdapterIfMibType value) noexcept {
  switch (value) {
    case NetAdapterIfMibType::Unknown:
      return "Unknown";
    case NetAdapterIfMibType::Ethernet:
      return "Ethernet";
    case NetAdapterIfMibType::Wireless:
      return "Wireless";
  }
  return kUnknown;
}

namespace {

// The fields of a time in UTC, by arithmetic alone: gmtime_r takes the C library's time-zone
// lock even for UTC, and every event with a time in it comes here.
struct UtcFields {
  int year;
  unsigned month, day, hour, minute, second;
};

UtcFields UtcFieldsOf(int64_t wholeSeconds) {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(
      std::chrono::seconds(wholeSeconds)));
  const std::chrono::year_month_day date(days);
  const int64_t inDay = wholeSeconds - std::chrono::sys_seconds(days).time_since_epoch().count();
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()), static_cast<unsigned>(inDay / 3600),
          static_cast<unsigned>(inDay / 60 % 60), static_cast<unsigned>(inDay % 60)};
}

// `value` in exactly `width` decimal digits (it fits).
void AppendDigits(fmt::memory_buffer& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

}  // namespace

quelt::PlatformString FormatTimePoint(TlmTimePoint time, std::string_view pattern) {
  const int64_t micros = time.time_since_epoch().count();
  // Years 1 to 9999: beyond them the fields of struct tm and the text widths no longer hold.
  constexpr int64_t kFirstMicros = -62135596800000000;
  constexpr int64_t kLastMicros = 253402300799999999;
  if (micros < kFirstMicros || micros > kLastMicros) {
    return fmt::format("{}", micros);
  }
  int64_t wholeSeconds = micros / 1000000;
  int64_t remainder = micros % 1000000;
  if (remainder < 0) {
    remainder += 1000000;
    wholeSeconds -= 1;
  }
  const auto fraction = static_cast<unsigned>(remainder);
  const UtcFields fields = UtcFieldsOf(wholeSeconds);
  // The year in four digits is what strftime writes for the years 1000 to 9999; before them
  // its own form is kept.
  const bool fourDigitYear = fields.year >= 1000;
  std::optional<std::tm> tm;  // only for the conversions written by strftime
  fmt::memory_buffer out;
  auto appendStrftime = [&](const char* conversion) {
    if (!tm) {
      const auto secs = static_cast<std::time_t>(wholeSeconds);
      tm.emplace();
      gmtime_r(&secs, &*tm);
    }
    char buffer[64];
    size_t size = std::strftime(buffer, sizeof(buffer), conversion, &*tm);
    out.append(buffer, buffer + size);
  };
  auto appendSeconds = [&] {
    AppendDigits(out, fields.second, 2);
    out.push_back('.');
    AppendDigits(out, fraction, 6);
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    char conversion = pattern[++i];
    switch (conversion) {
      case 'S':
        appendSeconds();
        break;
      case 'T':
        AppendDigits(out, fields.hour, 2);
        out.push_back(':');
        AppendDigits(out, fields.minute, 2);
        out.push_back(':');
        appendSeconds();
        break;
      case 'H':
        AppendDigits(out, fields.hour, 2);
        break;
      case 'M':
        AppendDigits(out, fields.minute, 2);
        break;
      case 'd':
        AppendDigits(out, fields.day, 2);
        break;
      case 'm':
        AppendDigits(out, fields.month, 2);
        break;
      case 'F':
      case 'Y':
        if (!fourDigitYear) {
          appendStrftime(conversion == 'F' ? "%F" : "%Y");
          break;
        }
        AppendDigits(out, static_cast<unsigned>(fields.year), 4);
        if (conversion == 'F') {
          out.push_back('-');
          AppendDigits(out, fields.month, 2);
          out.push_back('-');
          AppendDigits(out, fields.day, 2);
        }
        break;
      default: {
        const char specifier[3] = {'%', conversion, '\0'};
        appendStrftime(specifier);
        break;
      }
    }
  }
  return quelt::PlatformString(out.data(), out.size());
}

}  // namespace telemetry
