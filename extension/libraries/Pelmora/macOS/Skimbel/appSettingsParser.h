// The reader of the legacy application's settings file, of which the agent takes one number:
// "NativeEventSamplingFrequencies" / "AppUnresponsiveCounters", its detection period in seconds.
//
// Contract:
//  1. loadSettings drops what an earlier load kept, then reads the file at the path given at
//     creation: a regular file only (a symbolic link, a FIFO or a device is never opened as
//     such, so nothing blocks), at most kMaxBytes. It is true when the file holds a JSON
//     document whose top level is an object, which is then kept. A missing file logs
//     "Info: Settings file <path> does not exist." (info); one that cannot be read, is too large
//     or is not JSON logs "Error: Failed to load <path>." (error); any other top level is false
//     without a line.
//  2. getAppUnresponsivenessCounter gives the counter when "NativeEventSamplingFrequencies" is an
//     object whose members are all numbers with an integral value that fits 64 bits, and it
//     holds "AppUnresponsiveCounters"; else none, after one info line saying what was missing.
//  3. Not thread-safe; reading outside input never throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skimbel {

class AppSettingsParser {
 public:
  static constexpr const char* defaultPath =
      "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
      "appsettings.json";
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  // The fixed path (relocated under TLM_ROOT) unless another is given.
  explicit AppSettingsParser(std::optional<std::string> path = std::nullopt);

  bool loadSettings();
  std::optional<int64_t> getAppUnresponsivenessCounter() const;

  // The document of a settings file's bytes, fragments allowed; none when it is not JSON.
  static std::optional<nlohmann::json> parse(std::string_view bytes);
  // Rule 2 over a top-level object, without the lines: the counter, or why there is none.
  enum class Missing { frequencies, counter };
  static std::optional<int64_t> counterIn(const nlohmann::json& settings, Missing* missing);

  const std::string& appSettingsPath() const { return m_appSettingsPath; }

 private:
  std::optional<nlohmann::json> m_json;
  const std::string m_appSettingsPath;
};

}  // namespace skimbel
