// The browser-extension host: relays between the companion extension, which speaks
// native-messaging frames (extensionHelperHost/nativeMessaging.h) on the host's standard input
// and output, and the daemon's web-application tracker at `g_webAppIpcGUID`, reached as
// "brindle" through the agents' connection client.
//
// Rules:
//  1. `Start` initialises the client (the connection is opened only by the extension's
//     "connect" command); 2 when already started. `Stop` clears the started flag and closes the
//     connection outside the lock; 2 when not started.
//  2. `ReadMessageFromBrowserExtension` reads and handles one frame from the input: 2 when not
//     started (nothing read); 3 `Complete` at end of input anywhere in a frame, or once the
//     output has failed: the program ends; 1 for a length of 0 or one above the 1 MiB cap (the
//     long text is skipped, never stored); otherwise what handling the text gave.
//  3. Extension messages: not JSON 16; not an object, or "type" / "payload" missing or "type"
//     not text, 15. "type" "command" with an object "payload" holding a text "action" is a
//     command (15 otherwise): "connect" starts the connection, relays the command text when it
//     succeeded and tells the extension the connection state; other actions and other types are
//     relayed as they came. Relaying while not connected gives 23 and drops the message.
//  4. From the daemon only op 20 is taken (17 otherwise): its payload goes to the extension as
//     one frame, byte for byte. The daemon's close tells the extension "disconnected".
//  5. Frames are written whole: one mutex is held over each frame's write, whichever thread
//     writes (the main queue, the IPC library's queue). A failed write marks the output failed
//     and calls the output-failed handler once (on the writing thread).
//  6. Callbacks given to the client hold the host weakly; create the host with make_shared.
//  7. The extension's messages are not trusted here or by the daemon: the daemon's check proves
//     this program, not what the browser feeds it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/guid.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"
#include "trackers/webAppTracker/webAppProtocolConstant.h"

namespace telemetry::extensionHelper {

class ExtensionHelperHost : public std::enable_shared_from_this<ExtensionHelperHost> {
 public:
  // `input` and `output` are the extension's ends (standard input and output by default).
  explicit ExtensionHelperHost(bool flag, int input = STDIN_FILENO, int output = STDOUT_FILENO);
  virtual ~ExtensionHelperHost();
  ExtensionHelperHost(const ExtensionHelperHost&) = delete;
  ExtensionHelperHost& operator=(const ExtensionHelperHost&) = delete;

  // Writes one frame to `fd`: 0, or 26 `IOStreamError` when the write failed (rule 5).
  virtual TlmStatus SendMessageToBrowserExtension(std::string_view text, int fd);
  virtual TlmStatus SendMessageToService(const std::string& text);

  TlmStatus Start();
  TlmStatus Stop();
  void SetConnectionClient(std::shared_ptr<TlmConnectionClient> client);
  // Called once, on the writing thread, when a write to the extension fails.
  void SetOutputFailedHandler(std::function<void()> handler);
  bool OutputFailed() const { return m_outputFailed.load(); }

  TlmStatus ReadMessageFromBrowserExtension();
  TlmStatus HandleMessageFromBrowserExtension(const std::string& text);
  TlmStatus HandleCommandMessage(const nlohmann::json& payload, const std::string& text);
  TlmStatus HandleMessageFromService(std::shared_ptr<TlmMsg> msg);
  void HandleConnectionClosed(TlmConnectionClient::StreamPtr stream);
  void SendConnectionStateToBrowserExtension(bool connected);

  // The connection-state message, compact, members in their fixed order.
  static std::string ConnectionStateMessage(bool connected);

 private:
  bool IsStarted() const;

  const bool m_flag;
  bool m_started = false;
  mutable std::mutex m_mutex;
  std::shared_ptr<TlmConnectionClient> m_client;
  const _GUID m_endpoint = g_webAppIpcGUID;
  const int m_input;
  const int m_output;
  // Held over each frame's write.
  std::mutex m_writeMutex;
  std::atomic<bool> m_outputFailed{false};
  std::function<void()> m_onOutputFailed;
};

}  // namespace telemetry::extensionHelper
