// What the daemon tells every connected browser extension about which web applications to
// measure: a mode, "allowlist" or "denylist", with an allow list and a deny list, from the text
// value "RemoteConfig" of the browser extension's managed preferences.
//
// "RemoteConfig" is a JSON object in which single quotes may stand for double quotes, with
// "mode" (required, "allowlist" or "denylist", compared exactly) and the optional lists
// "allowlist" and "denylist" of texts; other members are ignored. Before parsing, a backslash
// makes the next character literal and is removed (so it cannot escape inside a JSON string).
// Both lists are kept whatever the mode; their entries are passed on as they are.
//
// Contract:
//  1. Every read starts from "allowlist" with both lists empty; a value that is rejected leaves
//     it so (never the previous configuration), with one of four error lines.
//  2. The object re-reads the value whenever the storage reports a change of "RemoteConfig",
//     on the thread that reports it, and then calls the change callback (when there is one),
//     after its own mutex is released. The owner reads once itself after creating it.
//  3. Without a storage it answers "allowlist" with empty lists for ever and never calls back.
//  4. The getters copy under the mutex; any thread may call them.
//  5. It logs through the web-application tracker's logger, "telemetry::WebAppTracker".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/loggerGroup.h"

namespace telemetry {

namespace webAppExtensionConfigOptions {

inline constexpr quelt::config::options::DeclareOption<const char*> RemoteConfig{"RemoteConfig",
                                                                                 ""};

}  // namespace webAppExtensionConfigOptions

class WebAppExtensionConfig {
 public:
  using ChangeCallback = std::function<void()>;

  static constexpr std::string_view kAllowList = "allowlist";
  static constexpr std::string_view kDenyList = "denylist";

  // A new configuration (not read yet).
  static std::shared_ptr<WebAppExtensionConfig> CreateInstance(
      std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
      std::shared_ptr<quelt::config::Storage> storage, ChangeCallback onChange);

  WebAppExtensionConfig(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                        std::shared_ptr<quelt::config::Storage> storage, ChangeCallback onChange);
  ~WebAppExtensionConfig();
  WebAppExtensionConfig(const WebAppExtensionConfig&) = delete;
  WebAppExtensionConfig& operator=(const WebAppExtensionConfig&) = delete;

  // Reads and applies "RemoteConfig".
  void ReadConfig();

  quelt::PlatformString GetMode() const;
  std::vector<quelt::PlatformString> GetAllowList() const;
  std::vector<quelt::PlatformString> GetDenyList() const;

  // The text that is parsed: backslashes taken out (each makes the next character literal),
  // single quotes that are not literal turned into double quotes.
  static std::string RewriteQuotes(std::string_view text);

 private:
  const ChangeCallback m_onChange;
  mutable std::mutex m_mutex;
  quelt::PlatformString m_mode{kAllowList};            // guarded by m_mutex
  std::vector<quelt::PlatformString> m_allowList;      // guarded by m_mutex
  std::vector<quelt::PlatformString> m_denyList;       // guarded by m_mutex
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_watcher;
  quelt::SignalConnection m_watcherConnection;
};

}  // namespace telemetry
