// Test support of the client library: a private installation root, the client's short waits,
// the test's own identity as the daemon's, and a scripted daemon that speaks the protocol over
// the real IPC library.
//
// `ClientTestEnv` sets TLM_ROOT to a fresh folder (with the sticky var/tmp that the IPC
// library's servers require), shortens the client's waits and makes the test process the daemon
// the client expects: its own user and its own executable, which still has to pass the
// code-signature check. Tests that want another identity set it themselves.
//
// `FakeDaemon` listens on an endpoint, answers each request through a script (by default: the
// handshake with a server id, subscriptions with {"Result":0}, nothing else), records every
// request per stream, and lets the test send requests (events) on a stream or close it. All
// waits are bounded.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guid.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "orskApi/orskApiTestHost.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "orskApi/remoteClient/remoteClient.h"
#include "orskApi/remoteClient/serverTrust.h"
#include "protobuf/remoteEvent/eventEnvelope.pb.h"
#include "testSupport/testRoot.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry::testing {

// The waits of the tests: long enough for a loaded machine (ThreadSanitizer, many tests at
// once) to answer what it answers, far shorter than the production waits.
inline ClientWaits TestClientWaits() {
  ClientWaits waits;
  waits.response = std::chrono::milliseconds(5000);
  waits.streamClose = std::chrono::milliseconds(5000);
  waits.allConnections = std::chrono::milliseconds(5000);
  return waits;
}

// For requests that are meant to go unanswered: a response wait that runs out quickly.
inline void ShortenResponseWait() {
  ClientWaits waits = GetClientWaits();
  waits.response = std::chrono::milliseconds(200);
  SetClientWaitsForTesting(waits);
}
inline void RestoreResponseWait() {
  ClientWaits waits = GetClientWaits();
  waits.response = TestClientWaits().response;
  SetClientWaitsForTesting(waits);
}

// This process as the daemon the client expects.
inline ExpectedServer ThisProcessAsServer() {
  ExpectedServer expected;
  expected.folderOwner = ::geteuid();
  expected.uid = ::geteuid();
  expected.executable = std::filesystem::canonical("/proc/self/exe").string();
  return expected;
}

class ClientTestEnv {
 public:
  ClientTestEnv() {
    MakeFolders(m_root.Under("/var/tmp"), 01777);
    SetClientWaitsForTesting(TestClientWaits());
  }
  ~ClientTestEnv() { SetClientWaitsForTesting(ClientWaits{}); }
  ClientTestEnv(const ClientTestEnv&) = delete;
  ClientTestEnv& operator=(const ClientTestEnv&) = delete;

  const TestRoot& Root() const { return m_root; }

 private:
  TestRoot m_root;
};

// The payload of an event request, as the daemon sends it.
inline std::string EnvelopeBytes(const std::string& tracker, const std::string& event,
                                 int32_t type, const std::string& json) {
  EventEnvelope envelope;
  envelope.set_trackername(tracker);
  envelope.set_eventname(event);
  envelope.set_eventtype(type);
  envelope.set_eventdataformat("JSON");
  envelope.set_eventdata(json);
  return envelope.SerializeAsString();
}

class FakeDaemon {
 public:
  struct Request {
    TlmOpCode m_op;
    std::string m_body;
  };
  // One accepted stream.
  struct Stream {
    std::string m_name;
    TlmProtocol::StreamPtr m_stream;
    std::shared_ptr<TlmProtocol> m_protocol;
    std::vector<Request> m_requests;  // guarded by the daemon's mutex
    bool m_closed = false;            // guarded by the daemon's mutex
  };
  // The reply to a request: its operation code and body, or nothing for no reply.
  using Reply = std::optional<std::pair<TlmOpCode, std::string>>;
  using Script = std::function<Reply(const std::string& streamName, TlmOpCode op,
                                     const std::string& body)>;
  // Whether to accept a stream by its name; a status to reject it with otherwise.
  using Admission = std::function<std::optional<TvIpcStatusCode>(const std::string& name)>;

  static constexpr const char* kServerId = "11111111-2222-3333-4444-555555555555";

  static Reply DefaultReply(const std::string&, TlmOpCode op, const std::string&) {
    switch (op) {
      case TlmOpCode::TlmHandShakeReq:
        return std::make_pair(TlmOpCode::TlmHandShakeRsp,
                              std::string("{\"ServerId\":\"") + kServerId + "\"}");
      case TlmOpCode::TlmSubscribeReq:
      case TlmOpCode::TlmSubscribeSpecReq:
        return std::make_pair(static_cast<TlmOpCode>(static_cast<int16_t>(op) + 1),
                              std::string("{\"Result\":0}"));
      default:
        return std::nullopt;
    }
  }

  explicit FakeDaemon(const _GUID& endpoint, Script script = DefaultReply,
                      Admission admission = nullptr)
      : m_state(std::make_shared<State>()), m_lib(quelt::ipc::TvIpclib::makeTvIpclib()) {
    m_state->m_script = std::move(script);
    m_state->m_admission = std::move(admission);
    m_status = m_lib->init(quelt::ipc::TvIpclibFlags(2));
    if (m_status != TvIpcStatusCode::Success) {
      return;
    }
    std::weak_ptr<State> weak = m_state;
    auto listener =
        m_lib->listen(endpoint, quelt::ipc::TvIpclibListenerFlags(0x20),
                      [weak](TlmProtocol::StreamPtr stream) { Accept(weak, stream); });
    if (!listener) {
      m_status = listener.error();
      return;
    }
    m_listener = *listener;
    m_status = m_listener->accepting();
  }
  ~FakeDaemon() {
    if (m_listener) {
      m_listener->close();
    }
    m_lib->uninit();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  TvIpcStatusCode Status() const { return m_status; }

  // The index-th accepted stream whose name starts with `prefix`, waiting for it.
  std::shared_ptr<Stream> WaitStream(const std::string& prefix, size_t index = 0) {
    std::unique_lock lock(m_state->m_mutex);
    std::shared_ptr<Stream> found;
    m_state->m_changed.wait_for(lock, kTestWait, [&] {
      size_t seen = 0;
      for (const auto& stream : m_state->m_streams) {
        if (stream->m_name.rfind(prefix, 0) == 0 && seen++ == index) {
          found = stream;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> StreamNames() const {
    std::lock_guard lock(m_state->m_mutex);
    std::vector<std::string> names;
    for (const auto& stream : m_state->m_streams) {
      names.push_back(stream->m_name);
    }
    return names;
  }
  // The stream's first `count` requests, waiting for them; fewer when the wait ran out.
  std::vector<Request> WaitRequests(const std::shared_ptr<Stream>& stream, size_t count) {
    std::unique_lock lock(m_state->m_mutex);
    m_state->m_changed.wait_for(lock, kTestWait,
                                [&] { return stream->m_requests.size() >= count; });
    return stream->m_requests;
  }
  bool WaitClosed(const std::shared_ptr<Stream>& stream) {
    std::unique_lock lock(m_state->m_mutex);
    return m_state->m_changed.wait_for(lock, kTestWait, [&] { return stream->m_closed; });
  }
  // Sends a request that nobody answers (an event, a status message).
  bool Send(const std::shared_ptr<Stream>& stream, TlmOpCode op, const std::string& body) {
    auto sent = stream->m_protocol->SendMessageRequest(
        op, reinterpret_cast<const unsigned char*>(body.data()),
        static_cast<unsigned int>(body.size()));
    return sent.has_value();
  }
  bool SendEvent(const std::shared_ptr<Stream>& stream, const std::string& tracker,
                 const std::string& event, int32_t type, const std::string& json) {
    return Send(stream, TlmOpCode::TlmOnEventReq, EnvelopeBytes(tracker, event, type, json));
  }
  void Close(const std::shared_ptr<Stream>& stream) {
    stream->m_stream->close(std::chrono::milliseconds::max());
  }

 private:
  struct State {
    Script m_script;
    Admission m_admission;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Stream>> m_streams;
  };

  static void Accept(const std::weak_ptr<State>& weak, const TlmProtocol::StreamPtr& stream) {
    auto state = weak.lock();
    if (!state) {
      stream->reject(TvIpcStatusCode::InvalidState);
      return;
    }
    std::string name = stream->getName();
    if (state->m_admission) {
      if (std::optional<TvIpcStatusCode> refusal = state->m_admission(name)) {
        stream->reject(*refusal);
        return;
      }
    }
    auto accepted = std::make_shared<Stream>();
    accepted->m_name = name;
    accepted->m_stream = stream;
    std::weak_ptr<Stream> weakStream = accepted;
    accepted->m_protocol = std::make_shared<TlmProtocol>(
        stream,
        [weak, weakStream](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
                           const unsigned char* data, unsigned int size, unsigned int invokeId) {
          auto state = weak.lock();
          auto self = weakStream.lock();
          if (!state || !self) {
            return;
          }
          std::string body(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
          Reply reply;
          {
            std::lock_guard lock(state->m_mutex);
            self->m_requests.push_back({op, body});
            state->m_changed.notify_all();
          }
          reply = state->m_script(self->m_name, op, body);
          if (reply) {
            self->m_protocol->SendMessageResponse(
                reply->first, reinterpret_cast<const unsigned char*>(reply->second.data()),
                static_cast<unsigned int>(reply->second.size()), invokeId);
          }
        },
        [weak, weakStream](TlmProtocol::StreamPtr) {
          auto state = weak.lock();
          auto self = weakStream.lock();
          if (!state || !self) {
            return;
          }
          std::lock_guard lock(state->m_mutex);
          self->m_closed = true;
          state->m_changed.notify_all();
        },
        nullptr);
    if (stream->accept(0, accepted->m_protocol->MakeReceiveCallback()) !=
        TvIpcStatusCode::Success) {
      return;
    }
    std::lock_guard lock(state->m_mutex);
    state->m_streams.push_back(accepted);
    state->m_changed.notify_all();
  }

  std::shared_ptr<State> m_state;
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib;
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  TvIpcStatusCode m_status = TvIpcStatusCode::Unexpected;
};

}  // namespace telemetry::testing
