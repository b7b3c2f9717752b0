// The UI-events agent's application object: it reads the feature's enable flag and, when the
// feature is enabled, the detection period from the legacy settings file, then runs the
// detection of unresponsive applications and the screen-saver relay until a stop.
//
// The enable flag file "/Library/Application Support/Quillane/Vasq/vasq-data/cache/
// vasqEnabledTimestamp" holds a decimal integer: the feature is enabled when the whole content
// is an optional "+" or "-" and digits that make a signed 64-bit number other than 0 (nothing
// before or after, not even a line break).
//
// Contract:
//  1. start, stop and every reading run on the main thread; start once, before the signal
//     sources and the run loop exist. Both files are read once, at start, each a regular file
//     only (never a link, FIFO or device) of bounded size: a flag file above kMaxFlagBytes is
//     not a plain integer; a settings file above its bound fails to load.
//  2. A disabled agent reads no settings and starts nothing: it stays up, idle.
//  3. The period is validPeriod's range; a settings value outside it is logged and the period
//     stays kDefaultPeriod.
//  4. stop (what the interrupt and terminate signals do) stops detection, removes the relay's
//     observers and logs "Skimbel stop running"; the process lives on. A second stop changes
//     nothing but logs again.
//  5. No failure ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Skimbel/appSettingsParser.h"
#include "Skimbel/appUnresponsiveEventsNotifier.h"
#include "Skimbel/displayEventsNotifier.h"

namespace skimbel {

struct SkimbelConfiguration {
  int64_t AppUnresponsiveCounter = 5;  // the detection period in seconds
};

class Skimbel {
 public:
  static constexpr const char* enableFlagPath =
      "/Library/Application Support/Quillane/Vasq/vasq-data/cache/vasqEnabledTimestamp";
  static constexpr size_t kMaxFlagBytes = 32;
  static constexpr int64_t kDefaultPeriod = 5;
  static constexpr int64_t kMaxPeriod = 86400;

  // The clock of the detection's durations (the wall clock when empty), and the agent's user
  // for the relay (this process's when none).
  explicit Skimbel(AppUnresponsiveProvider::Clock clock = {},
                   std::optional<uid_t> agentUser = std::nullopt);
  Skimbel(const Skimbel&) = delete;
  Skimbel& operator=(const Skimbel&) = delete;

  void start();
  void stop();

  bool vasqEnabled() const { return m_vasqEnabled; }
  const SkimbelConfiguration& configuration() const { return m_configuration; }

  // Whether a flag file's whole content enables the feature.
  static bool parseEnableFlag(std::string_view text);
  // A period a timer can run: 1 to kMaxPeriod seconds.
  static bool validPeriod(int64_t seconds) { return seconds >= 1 && seconds <= kMaxPeriod; }

 private:
  void loadEnableSetting();
  void loadConfiguration();

  std::shared_ptr<AppUnresponsiveEventsNotifier> m_appUnresponsiveEventsNotifier;
  DisplayEventsNotifier m_displayEventsNotifier;
  AppSettingsParser m_configParser;
  SkimbelConfiguration m_configuration;
  bool m_vasqEnabled = false;
};

}  // namespace skimbel
