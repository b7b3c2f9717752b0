/*
 * Walks the numbered hwmon and thermal zone entries below a root, turns them into one flat list of
 * temperatures, picks the processor's die from that list and encodes it as a controller key. Only
 * ReadMachineSensors touches the file system; CPUDieSensor and MachineSMCKeys work on whatever
 * list they are given. Nothing is kept between calls, so each read shows the files as they are
 * then.
 */
#include "machineSensors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "sysEntries.h"

namespace platform::iokit {

namespace {

namespace fs = std::filesystem;

// The number after `prefix` when `name` is `prefix`, a decimal number and `suffix`.
std::optional<unsigned> NumberIn(std::string_view name, std::string_view prefix,
                                 std::string_view suffix) {
  // The size test must come first and also refuses equality, so at least one character is left for
  // the number: "temp_input" is exactly 4 + 6 long and is refused. With a name shorter than the
  // suffix, the last substr would throw.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // end is compared too: "1x" is refused. A number too large for unsigned comes back as an error.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The numbers of the entries of `folder` named `prefix`<n>`suffix`, in order, at most `most`.
std::vector<unsigned> Numbered(const fs::path& folder, std::string_view prefix,
                               std::string_view suffix, size_t most) {
  std::vector<unsigned> numbers;
  for (const std::string& name : FolderNames(folder)) {
    if (const auto number = NumberIn(name, prefix, suffix)) {
      numbers.push_back(*number);
    }
  }
  // Sorted as numbers, so 2 comes before 10. Cutting after the sort keeps the lowest numbers,
  // whatever order the folder gave.
  std::sort(numbers.begin(), numbers.end());
  if (numbers.size() > most) {
    numbers.resize(most);
  }
  return numbers;
}

std::optional<double> Celsius(const fs::path& file) {
  const std::optional<int64_t> millidegrees = ReadNumber(file);
  if (!millidegrees) {
    return std::nullopt;
  }
  // Dividing by a double keeps the fraction: 30500 becomes 30.5.
  return static_cast<double>(*millidegrees) / 1000.0;
}

bool IsDevice(const MachineSensor& sensor, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), sensor.device) != names.end();
}

}  // namespace

std::vector<MachineSensor> ReadMachineSensors(const std::string& root) {
  std::vector<MachineSensor> sensors;
  const fs::path hwmon = fs::path(root) / "class/hwmon";
  for (const unsigned device : Numbered(hwmon, "hwmon", "", kMaxSensorFolders)) {
    const fs::path folder = hwmon / ("hwmon" + std::to_string(device));
    const std::string name = ReadAttribute(folder / "name").value_or("hwmon" + std::to_string(device));
    for (const unsigned input : Numbered(folder, "temp", "_input", kMaxInputs)) {
      const std::string base = "temp" + std::to_string(input);
      const std::optional<double> celsius = Celsius(folder / (base + "_input"));
      if (!celsius) {
        continue;
      }
      std::string label = ReadAttribute(folder / (base + "_label")).value_or("");
      // An empty label file counts like a missing one.
      sensors.push_back({name, label.empty() ? base : std::move(label), false, *celsius});
    }
  }
  const fs::path thermal = fs::path(root) / "class/thermal";
  for (const unsigned zone : Numbered(thermal, "thermal_zone", "", kMaxSensorFolders)) {
    const fs::path folder = thermal / ("thermal_zone" + std::to_string(zone));
    const std::optional<double> celsius = Celsius(folder / "temp");
    if (!celsius) {
      continue;
    }
    std::string type = ReadAttribute(folder / "type").value_or("");
    sensors.push_back({type.empty() ? "thermal_zone" + std::to_string(zone) : std::move(type), "",
                       true, *celsius});
  }
  return sensors;
}

std::optional<MachineSensor> CPUDieSensor(const std::vector<MachineSensor>& sensors) {
  // Each rule in turn; the first sensor it takes (the list is in number order).
  const std::vector<bool (*)(const MachineSensor&)> rules = {
      [](const MachineSensor& s) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and any package number passes.
        return !s.thermalZone && s.device == "coretemp" && s.label.rfind("Package id ", 0) == 0;
      },
      [](const MachineSensor& s) {
        return !s.thermalZone && IsDevice(s, {"k10temp", "zenpower"}) && s.label == "Tdie";
      },
      [](const MachineSensor& s) {
        return !s.thermalZone && IsDevice(s, {"k10temp", "zenpower"}) && s.label == "Tctl";
      },
      [](const MachineSensor& s) { return s.thermalZone && s.device == "x86_pkg_temp"; },
      [](const MachineSensor& s) { return IsDevice(s, {"cpu_thermal", "cpu-thermal"}); },
  };
  // Rules are the outer loop, so their order outranks the list's: with "Tctl" listed before
  // "Tdie", "Tdie" still wins.
  for (const auto& rule : rules) {
    const auto found = std::find_if(sensors.begin(), sensors.end(), rule);
    if (found != sensors.end()) {
      return *found;
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> SP78Bytes(double celsius) {
  // Clamped before the cast, because converting a double outside the range of int16_t is
  // undefined. 200 degrees would be 51200 and is held at 32767.
  const double scaled = std::clamp(std::round(celsius * 256.0), -32768.0, 32767.0);
  // Going through int16_t gives negative values their two's complement bits: -1 degree is -256, or
  // 0xFF00.
  const auto value = static_cast<uint16_t>(static_cast<int16_t>(scaled));
  return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
}

SMCKeys MachineSMCKeys(const std::vector<MachineSensor>& sensors) {
  SMCKeys keys;
  if (const std::optional<MachineSensor> die = CPUDieSensor(sensors)) {
    // The first character goes into the highest byte, giving 0x54433044.
    constexpr uint32_t kDieKey = ('T' << 24) | ('C' << 16) | ('0' << 8) | 'D';
    constexpr uint32_t kSP78 = ('s' << 24) | ('p' << 16) | ('7' << 8) | '8';
    keys[kDieKey] = SMCValue{kSP78, SP78Bytes(die->celsius)};
  }
  return keys;
}

}  // namespace platform::iokit
