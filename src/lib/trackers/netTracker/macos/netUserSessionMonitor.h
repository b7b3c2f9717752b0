// The network tracker's client of the console user's session agent: the name (SSID) and the
// security of the joined Wi-Fi network of one interface, and whether that user authorised the
// location service, asked through the daemon's agent manager.
//
// Contract:
//  1. Lifecycle: created stopped with its manager; `Start` subscribes to the agents' messages,
//     `Stop` ends the subscription; a second call in the same state gives InvalidState. The
//     owner stops the object before it goes (destruction does not unsubscribe).
//  2. `GetDot11InSessionProperty` answers from the cache when it holds the interface, else asks
//     the console user's agent (op 30 {"interface":<name>,"messageName":5}, at most the
//     manager's one-second reply wait) and caches a decoded answer. The agent's answer for an
//     interface it cannot read (an empty SSID with kUnknownSecurity) is no answer: NoValue. A
//     failure leaves the caller's record and the cache unchanged. The mutex is never held
//     while a request is out.
//  3. The location authorisation starts false and changes only through a decoded answer to
//     `RetrieveLocationServiceStatus` or an op 19 message from the console user's agent while
//     started; an agent of another user changes nothing. `GetLocationServiceAuthorized` reads
//     it without a lock.
//  4. "security" is taken only when it is an integer of the signed 32-bit range; any other
//     number becomes kUnknownSecurity, so that no value turns into a known code by narrowing.
//  5. Threads: the tracker's calls from its own work; `HandleMessageFromMonitor` on the IPC
//     library's thread. Log lines go to "telemetry::NetTracker".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class TlmUserSessionMonitorMacos;

// One in-session Wi-Fi query and its answer.
struct _IN_SESSION_DATA {
  quelt::PlatformString m_interfaceName;
  quelt::PlatformString m_ssid;
  int32_t m_security = 0;
};

class NetUserSessionMonitor : public std::enable_shared_from_this<NetUserSessionMonitor> {
 public:
  // The security code of an answer whose number is no code at all.
  static constexpr int32_t kUnknownSecurity = 16;

  explicit NetUserSessionMonitor(std::shared_ptr<TlmUserSessionMonitorMacos> manager);
  virtual ~NetUserSessionMonitor();
  NetUserSessionMonitor(const NetUserSessionMonitor&) = delete;
  NetUserSessionMonitor& operator=(const NetUserSessionMonitor&) = delete;

  virtual TlmStatus GetDot11InSessionProperty(_IN_SESSION_DATA& data);
  virtual bool GetLocationServiceAuthorized() const;

  TlmStatus Start();
  TlmStatus Stop();
  TlmStatus RetrieveLocationServiceStatus();
  void InvalidateCache(const quelt::PlatformString& interfaceName);
  void HandleMessageFromMonitor(const std::shared_ptr<TlmMsg>& msg);

  static std::string EncodeDot11InSessionData(const _IN_SESSION_DATA& data);
  static TlmStatus DecodeDot11InSessionData(std::string_view text, _IN_SESSION_DATA& data);
  TlmStatus DecodeLocationServiceData(std::string_view text);

 private:
  quelt::expected<std::string, TlmStatus> SendRequestToMonitor(std::string_view text);

  const std::shared_ptr<TlmUserSessionMonitorMacos> m_manager;
  mutable std::mutex m_mutex;
  std::atomic<bool> m_locationServiceAuthorized{false};
  bool m_started = false;           // guarded by m_mutex
  uint32_t m_subscriptionKey = 0;  // guarded by m_mutex
  std::unordered_map<quelt::PlatformString, _IN_SESSION_DATA> m_cache;  // guarded by m_mutex
};

}  // namespace telemetry::macos
