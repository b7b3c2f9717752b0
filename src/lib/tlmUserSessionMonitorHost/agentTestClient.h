// For the agent's tests: a connection client that keeps what would go to the daemon instead of
// sending it, and requests as the daemon's would arrive.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry::userSessionMonitorHost::testing {

struct Sent {
  TlmOpCode op;
  std::string body;
  uint32_t invokeId;  // 0 for a message

  friend bool operator==(const Sent&, const Sent&) = default;
};

class RecordingClient : public TlmConnectionClient {
 public:
  RecordingClient() : TlmConnectionClient(nullptr) {}

  TlmStatus StartConnection() override {
    ++m_starts;
    if (m_onStart) {
      m_onStart();
    }
    return m_startResult;
  }
  TlmStatus CloseConnection() override {
    ++m_closes;
    return TlmStatus::Success;
  }
  TlmStatus SendIpcMessage(TlmOpCode op, std::string_view body) override {
    Keep({op, std::string(body), 0});
    return TlmStatus::Success;
  }
  TlmStatus SendIpcResponse(TlmOpCode op, std::string_view body, uint32_t invokeId) override {
    Keep({op, std::string(body), invokeId});
    return TlmStatus::Success;
  }

  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_sent, {});
  }
  std::vector<Sent> SentSoFar() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  // Waits (at most 10 seconds) until `count` sends are kept.
  bool WaitForSent(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return m_sent.size() >= count; });
  }

  // Set before the client is used.
  TlmStatus m_startResult = TlmStatus::Success;
  std::function<void()> m_onStart;
  int m_starts = 0;
  int m_closes = 0;

 private:
  void Keep(Sent sent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back(std::move(sent));
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Sent> m_sent;
};

// A request of the daemon with `body` and `invokeId`; the message keeps its text alive.
inline std::shared_ptr<TlmMsg> Request(const std::string& body, uint32_t invokeId,
                                       TlmOpCode op = TlmOpCode::TlmToMonitorReq) {
  auto text = std::make_shared<std::string>(body);
  auto msg = std::make_shared<TlmMsg>(nullptr, reinterpret_cast<const unsigned char*>(text->data()),
                                      static_cast<uint32_t>(text->size()), op, invokeId);
  return std::shared_ptr<TlmMsg>(
      std::make_shared<std::pair<std::shared_ptr<std::string>, std::shared_ptr<TlmMsg>>>(text, msg),
      msg.get());
}

}  // namespace telemetry::userSessionMonitorHost::testing
