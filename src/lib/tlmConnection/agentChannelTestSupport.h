// Test helpers of the agents' channel: an access manager with chosen answers, a bounded wait,
// agents that answer requests, and an agent that holds its stream's end back. For tests and
// benchmarks only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "base/guid.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "testSupport/waitFor.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry::testing {

// Answers every check as told, and notes which agent check was asked: the agent's path, or
// "either" for the check that takes both agents.
class TestAclMgr : public AclMgr {
 public:
  TestAclMgr() : AclMgr(nullptr) {}

  bool IsRunningAsAdmin(const PeerCredentials&) const override { return m_admin.load(); }
  bool IsSignedTvClient(const PeerCredentials&) const override { return m_client.load(); }
  bool IsSignedTlmServer(const PeerCredentials&) const override { return m_server.load(); }
  bool IsSignedTlmClient(const PeerCredentials& peer) const override {
    Note("either", peer);
    return m_client.load();
  }
  bool IsSignedTlmAgent(const PeerCredentials& peer, const char* agentPath) const override {
    Note(agentPath, peer);
    return m_client.load();
  }

  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asked;
  }
  PeerCredentials LastPeer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPeer;
  }

  std::atomic<bool> m_admin{true};
  std::atomic<bool> m_server{true};
  std::atomic<bool> m_client{true};

 private:
  void Note(const std::string& check, const PeerCredentials& peer) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_asked.push_back(check);
    m_lastPeer = peer;
  }

  mutable std::mutex m_mutex;
  mutable std::vector<std::string> m_asked;
  mutable PeerCredentials m_lastPeer;
};

inline const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// An agent stream of its own IPC library object that shakes hands, announces itself, and
// answers every `TlmToMonitorReq` with `TlmToServiceRsp` "answer:<payload>" under the request's
// invoke id, `delay` after it arrived. Its requests are kept.
class AnsweringAgent {
 public:
  struct Request {
    TlmOpCode m_op;
    std::string m_payload;
    uint32_t m_invokeId;
  };

  AnsweringAgent() : m_lib(quelt::ipc::TvIpclib::makeTvIpclib()) {
    (void)m_lib->init(quelt::ipc::TvIpclibFlags(2));
  }
  ~AnsweringAgent() {
    if (m_stream) {
      m_stream->close(std::chrono::milliseconds::max());
    }
    m_lib->uninit();
  }
  AnsweringAgent(const AnsweringAgent&) = delete;
  AnsweringAgent& operator=(const AnsweringAgent&) = delete;

  // Connects; with `ready` also shakes hands and sends op 21. The IPC status of the connect.
  TvIpcStatusCode Connect(const _GUID& endpoint, const std::string& name, bool ready = true) {
    m_protocol = std::make_shared<TlmProtocol>(
        nullptr,
        [this](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
               const unsigned char* data, unsigned int size, unsigned int invokeId) {
          std::string payload(reinterpret_cast<const char*>(data), size);
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({op, payload, invokeId});
            m_changed.notify_all();
          }
          if (op == TlmOpCode::TlmToMonitorReq) {
            std::this_thread::sleep_for(m_delay);
            std::string answer = "answer:" + payload;
            (void)m_protocol->SendMessageResponse(TlmOpCode::TlmToServiceRsp, Bytes(answer),
                                                  static_cast<unsigned>(answer.size()),
                                                  invokeId);
          }
        },
        [this](TlmProtocol::StreamPtr) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_closed = true;
          m_changed.notify_all();
        },
        nullptr);
    auto stream = m_lib->connect(endpoint, name, quelt::ipc::TvIpclibStreamFlags(0x21),
                                 m_protocol->MakeReceiveCallback());
    if (!stream) {
      return stream.error();
    }
    m_stream = *stream;
    m_protocol->SetStream(m_stream);
    (void)m_stream->completeConnect();
    if (ready) {
      auto id = m_protocol->SendMessageRequest(TlmOpCode::TlmHandShakeReq, nullptr, 0);
      if (!id || !m_protocol->WaitResponse(*id, std::chrono::seconds(10))) {
        return TvIpcStatusCode::Unexpected;
      }
      (void)m_protocol->SendMessageRequest(TlmOpCode::TlmOnMonitorReady, Bytes(name),
                                           static_cast<unsigned>(name.size()));
    }
    return TvIpcStatusCode::Success;
  }

  void SetDelay(std::chrono::milliseconds delay) { m_delay = delay; }
  std::shared_ptr<TlmProtocol> Protocol() const { return m_protocol; }
  void Close() { m_stream->close(std::chrono::milliseconds::max()); }

  std::vector<Request> WaitRequests(size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
    return m_requests;
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_closed; });
  }

 private:
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib;
  std::shared_ptr<TlmProtocol> m_protocol;
  TlmProtocol::StreamPtr m_stream;
  std::chrono::milliseconds m_delay{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Request> m_requests;
  bool m_closed = false;
};

// An agent stream that does not answer the end of its stream until it is released: its
// receive callback holds the end back, as a peer that hangs would.
class HeldAgent {
 public:
  HeldAgent() : m_lib(quelt::ipc::TvIpclib::makeTvIpclib()) {
    (void)m_lib->init(quelt::ipc::TvIpclibFlags(2));
  }
  ~HeldAgent() {
    Release();
    m_lib->uninit();
  }
  HeldAgent(const HeldAgent&) = delete;
  HeldAgent& operator=(const HeldAgent&) = delete;

  TvIpcStatusCode Connect(const _GUID& endpoint, const std::string& name) {
    auto stream = m_lib->connect(endpoint, name, quelt::ipc::TvIpclibStreamFlags(0x21),
                                 [this](TvIpcStatusCode, TlmProtocol::IpcMsgPtr msg) {
                                   if (!msg || msg->getSize() != 0) {
                                     return;
                                   }
                                   std::unique_lock<std::mutex> lock(m_mutex);
                                   m_ending = true;
                                   m_changed.notify_all();
                                   m_changed.wait_for(lock, std::chrono::seconds(30),
                                                      [this] { return m_released; });
                                   lock.unlock();
                                   msg->getStream()->close(std::chrono::milliseconds::max());
                                 });
    if (!stream) {
      return stream.error();
    }
    (void)(*stream)->completeConnect();
    return TvIpcStatusCode::Success;
  }
  // Whether the end of the stream has reached it.
  bool WaitEnding(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_ending; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ending = false;
  bool m_released = false;
};

}  // namespace telemetry::testing
