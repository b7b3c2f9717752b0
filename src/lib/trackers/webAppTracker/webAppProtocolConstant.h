// The member names and fixed texts of the browser extension's messages, shared by the
// web-application tracker and the extension host. Plain constants: any thread.
#pragma once

#include <cstddef>

namespace telemetry {

struct WebAppProtocolConstant {
  static constexpr const char* Type = "type";
  static constexpr const char* Payload = "payload";
  static constexpr const char* Action = "action";
  static constexpr const char* SupportedVersions = "supported_versions";
  static constexpr const char* BrowserName = "browser";
  static constexpr const char* BrowserVersion = "browser_version";
  static constexpr const char* ExtensionVersion = "extension_version";
  static constexpr const char* Version = "version";
  static constexpr const char* Mode = "mode";
  static constexpr const char* DenyList = "denylist";
  static constexpr const char* EventName = "event";
  static constexpr const char* UrlHost = "host";
  static constexpr const char* UrlRelative = "rel";
  static constexpr const char* Duration = "duration";
  static constexpr const char* Protocol = "protocol";
  static constexpr const char* TransferBytes = "transfer_bytes";
  static constexpr const char* Error = "error";
  static constexpr const char* ConfigType = "config";
  static constexpr const char* AllowList = "allowlist";
  // The extension host's own message: whether it is connected to the daemon.
  static constexpr const char* ConnectionStateType = "connection_state";
  static constexpr const char* ConnectedState = "connected";
  static constexpr const char* DisconnectedState = "disconnected";

  enum DurationIndex : size_t {
    TotalLoad = 0,
    Redirect = 1,
    Dns = 2,
    Connect = 3,
    Tls = 4,
    Request = 5,
    Response = 6,
    DomProcessing = 7,
    DomContentLoad = 8,
    Load = 9,
    Unload = 10,
  };
};

}  // namespace telemetry
