// The web-application tracker: page-load timings and page errors that the companion browser
// extension measures, as the events "web_app_speed" and "web_app_error"
// (trackers/webAppTracker/webAppEvent.h).
//
// The extension reaches the daemon through its host (brindle), which relays each extension
// message over the IPC library to the endpoint `g_webAppIpcGUID`, served here by a
// `TlmConnectionServer` while the tracker is started. Each message is one JSON object
// {"type": ..., "payload": {...}} in an op 19 body:
//  - "command" with the action "connect": the extension's protocol versions, browser, browser
//    version and extension version. A shared version makes the stream's record; the daemon
//    answers (op 20) with the configuration message {"payload":{...},"type":"config"}: the
//    negotiated version and, for version 1, the mode with the list it names
//    (webAppExtensionConfig.h), or only "negotiate_version" -1.
//  - "metrics" of version 1: "speed" (eleven durations, -1 for a phase not measured) or
//    "error"; each becomes one event with the stream's browser facts.
// The configuration is pushed again to every stream with a record whenever it changes.
//
// Rules:
//  1. Callbacks of the server run on the IPC library's queue, different streams at the same
//     time. Parsing and checks take no lock; the tracker mutex guards the records and the test
//     mode, and is held to store or read a record, to raise, and for a configuration push.
//     Replies to a connect are sent after it is released. Lock order: tracker mutex, then the
//     server's or the configuration's.
//  2. Outside input is bounded: a body above `kMaxBodyBytes` is dropped as unparsable, a text
//     member above `kMaxTextBytes` counts as one of the wrong type, versions must fit 32 bits,
//     and the page's relative part is kept only up to its query or fragment.
//  3. A record exists only for a stream that is connected: a connect that is handled after its
//     stream has gone stores nothing. `OnStop` releases the tracker mutex while the server
//     stops (its close callbacks need it) and drops every record afterwards.
//  4. Events are raised only while the tracker is Started; others are dropped silently.
//  5. "WebAppTracker/TestMode" reaches the server's `Init` once; the server checks every peer
//     whatever it says.
//  6. Every line goes to "telemetry::WebAppTracker" (`WebAppTrackerDiag::s_logger`), which the
//     constructor adds to the logger group.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guid.h"
#include "base/platformString.h"
#include "base/signal.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "config/storageWatcher.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/tracker.h"
#include "trackers/webAppTracker/webAppProtocolConstant.h"

namespace telemetry {

class WebAppExtensionConfig;
class WebAppMetricsCommonData;
class WebAppMetricsSpeedData;

namespace webAppTrackerConfig {

inline constexpr quelt::config::options::DeclareOption<bool> TestMode{"WebAppTracker/TestMode",
                                                                      false};

}  // namespace webAppTrackerConfig

struct WebAppTrackerDiag {
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

class WebAppTracker : public Tracker {
 public:
  // One connected extension that negotiated a version.
  struct BrowserExtension {
    std::vector<int32_t> m_supportedVersions;
    int32_t m_negotiatedVersion = -1;
    quelt::PlatformString m_browser{"Unknown"};
    quelt::PlatformString m_browserVersion{"Unknown"};
    quelt::PlatformString m_extensionVersion{"Unknown"};
  };

  static const EventDescriptorList s_eventsDesc;
  // The protocol versions the daemon speaks.
  static const std::vector<int32_t> SupportedVersions;

  static constexpr size_t kMaxBodyBytes = 64 * 1024;
  static constexpr size_t kMaxTextBytes = 4096;

  WebAppTracker(const quelt::PlatformString& name,
                std::shared_ptr<quelt::config::Storage> settings,
                std::shared_ptr<quelt::config::Storage> browserExtensionSettings,
                std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                const _GUID& endpoint = g_webAppIpcGUID);
  ~WebAppTracker() override;

  const EventDescriptorList& GetEventsDesc() const override;
  TlmStatus OnInit() override;
  TlmStatus OnStart() override;
  void OnStop(Lock& lock) override;

  void ReadConfigValues();
  std::shared_ptr<WebAppExtensionConfig> SetupExtensionConfig();

  // The server's callbacks.
  void HandleMessageFromBrowserExtension(std::shared_ptr<TlmMsg> msg);
  void HandleStreamClose(const quelt::PlatformString& streamName);
  // One message body of `streamName` (what the message callback does with a TlmMsg).
  void HandleMessage(TlmOpCode op, std::string_view body, const quelt::PlatformString& streamName);

  void HandleCommandMessage(const nlohmann::json& payload, const quelt::PlatformString& streamName);
  void HandleNewConnection(const nlohmann::json& payload, const quelt::PlatformString& streamName);
  static int32_t ResolveNegotiateVersion(const std::vector<int32_t>& client,
                                         const std::vector<int32_t>& server);
  void SendConfigMessage(int32_t version, const quelt::PlatformString& streamName);
  // The configuration message for `version` as it is sent.
  std::string MakeConfigMessage(int32_t version) const;
  void HandleMetricsMessage(const nlohmann::json& payload, const quelt::PlatformString& streamName);
  void HandleMetricsPayloadVersion1(const nlohmann::json& payload,
                                    const quelt::PlatformString& streamName);
  void DecorateCommonAttributes(const nlohmann::json& payload,
                                const quelt::PlatformString& streamName,
                                const std::shared_ptr<WebAppMetricsCommonData>& data);
  void ParseDurations(const std::vector<double>& durations,
                      const std::shared_ptr<WebAppMetricsSpeedData>& data) const;
  static std::optional<double> GetDuration(const std::vector<double>& durations,
                                           WebAppProtocolConstant::DurationIndex index);
  // The text member `key` of `object` as platform text; empty when it is missing, not text,
  // longer than `kMaxTextBytes` or not convertible.
  static quelt::PlatformString JsonObjectGetString(const nlohmann::json& object, const char* key);

  // A copy of the stream's record, if it has one.
  std::optional<BrowserExtension> GetBrowserExtension(const quelt::PlatformString& streamName);
  bool GetTestMode();

 protected:
  // The server `OnInit` initialises (tests give theirs an access manager of their own).
  virtual std::shared_ptr<TlmConnectionServer> MakeConnectionServer();

 private:
  void PushConfig();
  void RaiseWebAppEvent(const std::shared_ptr<EventData>& data);

  bool m_testMode = false;  // guarded by m_mutex
  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::config::StorageWatcher> m_testModeWatcher;
  quelt::SignalConnection m_watcherConnection;
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::shared_ptr<TlmConnectionServer> m_server;
  // guarded by m_mutex
  std::unordered_map<quelt::PlatformString, std::shared_ptr<BrowserExtension>> m_browserExtensions;
  std::shared_ptr<WebAppExtensionConfig> m_extensionConfig;
  const std::shared_ptr<quelt::config::Storage> m_browserExtensionSettings;
  const _GUID m_endpoint;
};

}  // namespace telemetry
