// Test helpers: the client side of protocol streams over the real IPC library.
//
// `TestIpcClient` owns one started IPC library object; `Open` connects one named stream to an
// endpoint and wraps it in a protocol endpoint whose incoming requests and closing are kept
// for the test to wait on. Streams of one client share one link, as the client library's do.
// Every wait is bounded. For tests only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/guid.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "ipc/ipclib/ipclibMsg.h"
#include "ipc/ipclib/ipclibStream.h"
#include "log/loggerGroup.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry::testing {

// A random endpoint, so that tests running at the same time never meet.
inline _GUID RandomEndpoint() {
  std::random_device source;
  _GUID guid;
  guid.Data1 = source();
  guid.Data2 = static_cast<uint16_t>(source());
  guid.Data3 = static_cast<uint16_t>(source());
  for (auto& byte : guid.Data4) {
    byte = static_cast<uint8_t>(source());
  }
  return guid;
}

// The one logger group of a test process. The protocol's and the servers' process-wide loggers
// join the first group they are given and stay in it, so every test of the process hands the
// same group on and adds (and removes) its own sinks.
inline std::shared_ptr<quelt::log::LoggerGroup> ProcessLoggerGroup() {
  static const std::shared_ptr<quelt::log::LoggerGroup> group =
      quelt::log::CreateLoggerGroup(quelt::log::Level::Debug);
  return group;
}

// The sticky "/var/tmp" the IPC library keeps its endpoint folders in, under the test root
// `root` (the folder TLM_ROOT names).
inline void MakeSocketFolder(const std::string& root) {
  std::string varTmp = root + "/var/tmp";
  std::filesystem::create_directories(varTmp);
  ::chmod(varTmp.c_str(), 01777);
}

inline std::string Text(const unsigned char* data, unsigned int size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// One request the other side sent.
struct ReceivedRequest {
  TlmOpCode m_op;
  std::string m_payload;
  uint32_t m_invokeId;
};

class TestStream {
 public:
  std::shared_ptr<TlmProtocol> Protocol() const { return m_protocol; }
  TlmProtocol::StreamPtr Stream() const { return m_stream; }

  // Sends a request and waits for its answer's payload.
  quelt::expected<std::string, TlmStatus> Call(
      TlmOpCode op, const std::string& body,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto id =
        m_protocol->SendMessageRequest(op, reinterpret_cast<const unsigned char*>(body.data()),
                                       static_cast<unsigned int>(body.size()));
    if (!id) {
      return quelt::unexpected(id.error());
    }
    auto answer = m_protocol->WaitResponse(*id, timeout);
    if (!answer) {
      return quelt::unexpected(answer.error());
    }
    return Text((*answer)->GetData(), (*answer)->GetSize());
  }

  // Waits until `count` requests have arrived; what has arrived by then.
  std::vector<ReceivedRequest> WaitRequests(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
    return {m_requests.begin(), m_requests.end()};
  }
  std::vector<ReceivedRequest> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_requests.begin(), m_requests.end()};
  }
  // Waits until a request has arrived (at most `timeout`) and takes what has, so that a
  // reader of many requests keeps none of them.
  std::vector<ReceivedRequest> TakeRequests(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return !m_requests.empty() || m_closed; });
    std::vector<ReceivedRequest> taken(std::make_move_iterator(m_requests.begin()),
                                       std::make_move_iterator(m_requests.end()));
    m_requests.clear();
    return taken;
  }
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closed; });
  }
  void Close() {
    if (m_stream) {
      m_stream->close(std::chrono::milliseconds::max());
    }
  }

 private:
  friend class TestIpcClient;

  std::shared_ptr<TlmProtocol> m_protocol;
  TlmProtocol::StreamPtr m_stream;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<ReceivedRequest> m_requests;
  bool m_closed = false;
};

// A stream without protocol endpoint: the raw IPC messages that arrive, and raw sends.
class RawStream {
 public:
  TlmProtocol::StreamPtr Stream() const { return m_stream; }
  // Sends the bytes as one IPC message.
  bool Send(const std::vector<unsigned char>& bytes) {
    auto copy = std::make_shared<std::vector<unsigned char>>(bytes);
    auto sent = m_stream->send(0, static_cast<unsigned>(copy->size()), copy->data(),
                               [copy](TvIpcStatusCode, TlmProtocol::IpcMsgPtr) {});
    return sent.has_value();
  }
  // Waits until `count` messages have arrived; what has arrived by then.
  std::vector<std::vector<unsigned char>> WaitMessages(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
    return m_messages;
  }

 private:
  friend class TestIpcClient;
  TlmProtocol::StreamPtr m_stream;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::vector<unsigned char>> m_messages;
};

class TestIpcClient {
 public:
  TestIpcClient() : m_lib(quelt::ipc::TvIpclib::makeTvIpclib()) {
    m_initStatus = m_lib->init(quelt::ipc::TvIpclibFlags(2));
  }
  ~TestIpcClient() {
    for (auto& stream : m_streams) {
      stream->Close();
    }
    for (auto& raw : m_rawStreams) {
      raw->Stream()->close(std::chrono::milliseconds::max());
    }
    m_lib->uninit();
  }
  TestIpcClient(const TestIpcClient&) = delete;
  TestIpcClient& operator=(const TestIpcClient&) = delete;

  TvIpcStatusCode InitStatus() const { return m_initStatus; }

  // The stream, or the status the IPC library refused it with.
  quelt::expected<std::shared_ptr<TestStream>, TvIpcStatusCode> Open(const _GUID& endpoint,
                                                                     const std::string& name) {
    auto stream = std::make_shared<TestStream>();
    std::weak_ptr<TestStream> weak = stream;
    stream->m_protocol = std::make_shared<TlmProtocol>(
        nullptr,
        [weak](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
               const unsigned char* data, unsigned int size, unsigned int invokeId) {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_requests.push_back({op, Text(data, size), invokeId});
            self->m_changed.notify_all();
          }
        },
        [weak](TlmProtocol::StreamPtr) {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_closed = true;
            self->m_changed.notify_all();
          }
        },
        nullptr);
    auto connected = m_lib->connect(endpoint, name, quelt::ipc::TvIpclibStreamFlags(0x21),
                                    stream->m_protocol->MakeReceiveCallback());
    if (!connected) {
      return quelt::unexpected(connected.error());
    }
    stream->m_stream = *connected;
    stream->m_protocol->SetStream(*connected);
    if (TvIpcStatusCode status = (*connected)->completeConnect();
        status != TvIpcStatusCode::Success) {
      return quelt::unexpected(status);
    }
    m_streams.push_back(stream);
    return stream;
  }

  quelt::expected<std::shared_ptr<RawStream>, TvIpcStatusCode> OpenRaw(const _GUID& endpoint,
                                                                       const std::string& name) {
    auto raw = std::make_shared<RawStream>();
    std::weak_ptr<RawStream> weak = raw;
    auto connected = m_lib->connect(endpoint, name, quelt::ipc::TvIpclibStreamFlags(0x21),
                                    [weak](TvIpcStatusCode, TlmProtocol::IpcMsgPtr msg) {
                                      auto self = weak.lock();
                                      if (!self || !msg) {
                                        return;
                                      }
                                      if (msg->getSize() == 0) {
                                        msg->getStream()->close(std::chrono::milliseconds::max());
                                        return;
                                      }
                                      std::lock_guard<std::mutex> lock(self->m_mutex);
                                      self->m_messages.emplace_back(
                                          msg->getBuffer(), msg->getBuffer() + msg->getSize());
                                      self->m_changed.notify_all();
                                    });
    if (!connected) {
      return quelt::unexpected(connected.error());
    }
    raw->m_stream = *connected;
    (void)(*connected)->completeConnect();
    m_rawStreams.push_back(raw);
    return raw;
  }

 private:
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib;
  TvIpcStatusCode m_initStatus = TvIpcStatusCode::Unexpected;
  std::vector<std::shared_ptr<TestStream>> m_streams;
  std::vector<std::shared_ptr<RawStream>> m_rawStreams;
};

// A listener whose every stream gets a protocol endpoint with the given callbacks.
class TestIpcServer {
 public:
  TestIpcServer(const _GUID& endpoint, TlmProtocol::MessageCallback onMessage,
                TlmProtocol::StreamClosedCallback onClosed = nullptr)
      : m_lib(quelt::ipc::TvIpclib::makeTvIpclib()),
        m_onMessage(std::move(onMessage)),
        m_onClosed(std::move(onClosed)) {
    m_status = m_lib->init(quelt::ipc::TvIpclibFlags(2));
    auto listener = m_lib->listen(endpoint, quelt::ipc::TvIpclibListenerFlags(0x20),
                                  [this](TlmProtocol::StreamPtr stream) { Accept(stream); });
    if (!listener) {
      m_status = listener.error();
      return;
    }
    m_listener = *listener;
    m_status = m_listener->accepting();
  }
  ~TestIpcServer() {
    if (m_listener) {
      m_listener->close();
    }
    m_lib->uninit();
  }
  TestIpcServer(const TestIpcServer&) = delete;
  TestIpcServer& operator=(const TestIpcServer&) = delete;

  TvIpcStatusCode Status() const { return m_status; }
  // The endpoint of the first `count` accepted streams, waiting for them.
  std::shared_ptr<TlmProtocol> WaitProtocol(
      size_t index = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_protocols.size() > index; });
    return m_protocols.size() > index ? m_protocols[index] : nullptr;
  }

 private:
  void Accept(const TlmProtocol::StreamPtr& stream) {
    auto protocol = std::make_shared<TlmProtocol>(stream, m_onMessage, m_onClosed, nullptr);
    if (stream->accept(0, protocol->MakeReceiveCallback()) != TvIpcStatusCode::Success) {
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protocols.push_back(protocol);
    m_changed.notify_all();
  }

  std::shared_ptr<quelt::ipc::TvIpclib> m_lib;
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  TlmProtocol::MessageCallback m_onMessage;
  TlmProtocol::StreamClosedCallback m_onClosed;
  TvIpcStatusCode m_status = TvIpcStatusCode::Unexpected;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::shared_ptr<TlmProtocol>> m_protocols;
};

}  // namespace telemetry::testing
