// An agent manager for tests of the network tracker's in-session queries: it answers requests
// with what the test scripts, counts them, and delivers agent messages to its subscribers on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/loggerGroup.h"
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"

namespace telemetry::testing {

class FakeAgentManager : public macos::TlmUserSessionMonitorMacos {
 public:
  // An answer: the reply's payload, or a status.
  using Answer = quelt::expected<std::string, TlmStatus>;
  using Responder = std::function<Answer(const std::string& request)>;

  FakeAgentManager()
      : TlmUserSessionMonitorMacos(nullptr, quelt::log::CreateLoggerGroup(quelt::log::Level::Disabled),
                                   nullptr) {}

  TlmStatus SubscribeMessage(MessageHandler onMessage, StatusHandler, uint32_t& key) override {
    std::lock_guard lock(m_fakeMutex);
    key = ++m_lastKey;
    m_handlers[key] = std::move(onMessage);
    return TlmStatus::Success;
  }
  TlmStatus UnSubscribeMessage(uint32_t key) override {
    std::lock_guard lock(m_fakeMutex);
    m_handlers.erase(key);
    return TlmStatus::Success;
  }
  quelt::expected<quelt::PlatformString, TlmStatus> GetStreamForCurrentUser() override {
    std::lock_guard lock(m_fakeMutex);
    if (!m_hasStream) {
      return quelt::unexpected(TlmStatus::NotFound);
    }
    return quelt::PlatformString("internal#kv7orsku#console");
  }
  quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus> SendRequestToMonitor(
      const quelt::PlatformString&, TlmOpCode op, std::string_view body) override {
    Responder responder;
    {
      std::lock_guard lock(m_fakeMutex);
      m_requests.push_back(std::to_string(static_cast<int>(op)) + " " + std::string(body));
      responder = m_responder;
    }
    Answer answer = responder ? responder(std::string(body))
                              : Answer(quelt::unexpected(TlmStatus::Timeout));
    if (!answer) {
      return quelt::unexpected(answer.error());
    }
    return MakeMsg(TlmOpCode::TlmToServiceRsp, *answer);
  }
  TlmStatus WaitForSessionMonitorReady() override { return m_readyStatus; }
  // Messages made by Deliver carry whether they come from the console user's agent.
  bool IsFromCurrentUser(const TlmMsg& msg) override {
    std::lock_guard lock(m_fakeMutex);
    return m_fromConsole.count(&msg) != 0;
  }

  // What the test sets.
  void SetResponder(Responder responder) {
    std::lock_guard lock(m_fakeMutex);
    m_responder = std::move(responder);
  }
  void SetHasStream(bool hasStream) {
    std::lock_guard lock(m_fakeMutex);
    m_hasStream = hasStream;
  }
  TlmStatus m_readyStatus = TlmStatus::Success;

  // "<op> <body>" of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(m_fakeMutex);
    return m_requests;
  }
  size_t Subscribers() const {
    std::lock_guard lock(m_fakeMutex);
    return m_handlers.size();
  }
  // An agent's message to every subscriber, from the console user's agent or another one.
  void Deliver(TlmOpCode op, const std::string& body, bool fromConsole = true) {
    std::shared_ptr<TlmMsg> msg = MakeMsg(op, body);
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard lock(m_fakeMutex);
      if (fromConsole) {
        m_fromConsole.insert(msg.get());
      }
      for (const auto& [key, handler] : m_handlers) {
        handlers.push_back(handler);
      }
    }
    for (const auto& handler : handlers) {
      handler(msg);
    }
    std::lock_guard lock(m_fakeMutex);
    m_fromConsole.erase(msg.get());
  }

 private:
  // The message owns a copy of its payload through its deleter.
  static std::shared_ptr<TlmMsg> MakeMsg(TlmOpCode op, const std::string& body) {
    auto payload = std::make_shared<std::string>(body);
    auto* msg = new TlmMsg(nullptr, reinterpret_cast<const unsigned char*>(payload->data()),
                           static_cast<uint32_t>(payload->size()), op, 1);
    return std::shared_ptr<TlmMsg>(msg, [payload](TlmMsg* m) { delete m; });
  }

  mutable std::mutex m_fakeMutex;
  uint32_t m_lastKey = 0;
  std::map<uint32_t, MessageHandler> m_handlers;
  Responder m_responder;
  bool m_hasStream = true;
  std::vector<std::string> m_requests;
  std::set<const TlmMsg*> m_fromConsole;
};

}  // namespace telemetry::testing
