// Test support for the socket tests of the IPC library: a private TLM_ROOT
// with a sticky var/tmp, a fresh endpoint per test, short bounded waits, and
// an inbox that collects what a stream's receive callback is given.
//
// Waits are bounded (a few seconds at most) and end as soon as their
// condition holds; no test sleeps for a fixed time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibLinkConnector.h"
#include "ipc/ipclib/ipclibLinkHandshakeUdsPosix.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "log/defaultFormatter.h"
#include "log/ioStreamSink.h"

// Statuses print by name in test failures.
inline std::ostream& operator<<(std::ostream& os, TvIpcStatusCode status) {
  return os << TvIpcStatusCodeName(status) << " (" << static_cast<uint32_t>(status) << ")";
}

namespace quelt::ipc::testing {

inline constexpr auto kWait = std::chrono::seconds(5);

// Polls `condition` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline _GUID randomGuid() {
  std::random_device rd;
  _GUID g;
  g.Data1 = rd();
  g.Data2 = static_cast<uint16_t>(rd());
  g.Data3 = static_cast<uint16_t>(rd());
  for (auto& b : g.Data4)
    b = static_cast<uint8_t>(rd());
  return g;
}

// What one stream's receive callback was given, in order. The end of the
// stream arrives as one message without payload; the inbox answers it with
// close() unless told not to. Callbacks hold the inbox's state, so an inbox
// may go before the library object that calls it.
class Inbox {
 public:
  struct Entry {
    std::string payload;
    bool end = false;
  };

  explicit Inbox(bool closeOnEnd = true) : m_s(std::make_shared<State>()) {
    m_s->closeOnEnd = closeOnEnd;
  }

  TvIpclibMsgCallback callback() const {
    return [s = m_s](TvIpcStatusCode, std::shared_ptr<TvIpclibMsg> msg) { s->onMessage(msg); };
  }

  // Waits until `count` entries have arrived.
  bool waitFor(size_t count, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock<std::mutex> lock(m_s->mutex);
    return m_s->cv.wait_for(lock, limit, [&] { return m_s->entries.size() >= count; });
  }
  bool waitForEnd(std::chrono::milliseconds limit = kWait) const {
    std::unique_lock<std::mutex> lock(m_s->mutex);
    return m_s->cv.wait_for(lock, limit, [&] { return m_s->endsLocked() > 0; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->entries;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    std::vector<std::string> out;
    for (const auto& e : m_s->entries)
      if (!e.end)
        out.push_back(e.payload);
    return out;
  }
  size_t ends() const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->endsLocked();
  }

 private:
  struct State {
    bool closeOnEnd = true;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;

    void onMessage(const std::shared_ptr<TvIpclibMsg>& msg) {
      Entry e;
      e.end = msg->getSize() == 0;
      if (!e.end) {
        e.payload.assign(reinterpret_cast<const char*>(msg->getBuffer()), msg->getSize());
      }
      if (e.end && closeOnEnd && msg->getStream()) {
        (void)msg->getStream()->close();
      }
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(e));
      cv.notify_all();
    }
    size_t endsLocked() const {
      size_t n = 0;
      for (const auto& e : entries)
        n += e.end ? 1 : 0;
      return n;
    }
  };
  std::shared_ptr<State> m_s;
};

// Counts send completions by status; callbacks hold its state.
class Completions {
 public:
  Completions() : m_s(std::make_shared<State>()) {}
  TvIpclibMsgCallback callback() const {
    return [s = m_s](TvIpcStatusCode status, std::shared_ptr<TvIpclibMsg>) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->statuses.push_back(status);
      s->cv.notify_all();
    };
  }
  bool waitFor(size_t count, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock<std::mutex> lock(m_s->mutex);
    return m_s->cv.wait_for(lock, limit, [&] { return m_s->statuses.size() >= count; });
  }
  std::vector<TvIpcStatusCode> statuses() const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->statuses;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TvIpcStatusCode> statuses;
  };
  std::shared_ptr<State> m_s;
};

// A server's side of the streams: accepts every incoming stream into an inbox
// of its own (or lets `decide` choose), keeps the streams.
class Acceptor {
 public:
  using Decide = std::function<void(const std::shared_ptr<TvIpclibStream>&, const Inbox&)>;

  explicit Acceptor(Decide decide = nullptr) : m_s(std::make_shared<State>()) {
    m_s->decide = std::move(decide);
  }

  std::function<void(std::shared_ptr<TvIpclibStream>)> callback() const {
    return [s = m_s](std::shared_ptr<TvIpclibStream> stream) {
      Inbox inbox;
      if (s->decide) {
        s->decide(stream, inbox);
      } else {
        EXPECT_EQ(stream->accept({}, inbox.callback()), TvIpcStatusCode::Success);
      }
      std::lock_guard<std::mutex> lock(s->mutex);
      s->streams.push_back(stream);
      s->inboxes.push_back(inbox);
      s->cv.notify_all();
    };
  }
  bool waitFor(size_t count, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock<std::mutex> lock(m_s->mutex);
    return m_s->cv.wait_for(lock, limit, [&] { return m_s->streams.size() >= count; });
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->streams.size();
  }
  std::shared_ptr<TvIpclibStream> stream(size_t i) const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->streams.at(i);
  }
  Inbox inbox(size_t i) const {
    std::lock_guard<std::mutex> lock(m_s->mutex);
    return m_s->inboxes.at(i);
  }

 private:
  struct State {
    Decide decide;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<TvIpclibStream>> streams;
    std::vector<Inbox> inboxes;
  };
  std::shared_ptr<State> m_s;
};

inline quelt::expected<std::shared_ptr<TvIpclibMsg>, TvIpcStatusCode> sendText(
    const std::shared_ptr<TvIpclibStream>& stream, const std::string& text,
    const Completions& done) {
  // The library does not copy: the text lives in the completion.
  auto bytes = std::make_shared<std::string>(text);
  auto cb = done.callback();
  return stream->send({}, static_cast<unsigned>(bytes->size()),
                      reinterpret_cast<const unsigned char*>(bytes->data()),
                      [bytes, cb](TvIpcStatusCode s, std::shared_ptr<TvIpclibMsg> m) { cb(s, m); });
}

// A private TLM_ROOT holding a sticky var/tmp, and a fresh endpoint.
class IpcSocketTest : public ::testing::Test {
 public:
  void SetUp() override {
    char templ[] = "/tmp/ipclibXXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_root = templ;
    const std::string varTmp = m_root + "/var/tmp";
    std::filesystem::create_directories(varTmp);
    ASSERT_EQ(::chmod(varTmp.c_str(), 01777), 0);
    ::setenv("TLM_ROOT", m_root.c_str(), 1);
    m_ep = randomGuid();
    TvIpclibStream::setConnectTimeoutForTesting(std::chrono::seconds(2));
    TvIpclibStream::setCloseTimeoutForTesting(std::chrono::seconds(10));
    TvIpclibLinkConnectorUdsPosix::setHandshakeTimeoutForTesting(std::chrono::seconds(2));
    TvIpclibLinkHandshakeUdsPosix::setServerTimeoutForTesting(std::chrono::seconds(2));
    TvIpclib::setStopWaitForTesting(std::chrono::seconds(2));
    // IPCLIB_TEST_TRACE=1 writes every trace line to stderr, for debugging.
    if (std::getenv("IPCLIB_TEST_TRACE") != nullptr) {
      static auto sink = std::make_shared<quelt::log::IoStreamSink<>>(
          std::cerr, std::make_unique<quelt::log::DefaultFormatter<char>>());
      TvIpcTrace::get()->addSink(sink);
      TvIpcTrace::get()->setLevel(quelt::log::Level::Trace);
    }
  }

  void TearDown() override {
    for (auto& lib : m_libs)
      (void)lib->uninit();
    m_libs.clear();
    std::filesystem::remove_all(m_root);
    ::unsetenv("TLM_ROOT");
  }

  // A started library object, stopped at the end of the test.
  std::shared_ptr<TvIpclib> makeLib() {
    auto lib = TvIpclib::makeTvIpclib();
    EXPECT_EQ(lib->init(flagsOf<TvIpclibFlag>(2)), TvIpcStatusCode::Success);
    m_libs.push_back(lib);
    return lib;
  }

  // A listener that accepts every stream into `inbox` (or hands it to
  // `decide`), already accepting.
  std::shared_ptr<TvIpclibListener> listenAccepting(
      const std::shared_ptr<TvIpclib>& lib,
      std::function<void(std::shared_ptr<TvIpclibStream>)> decide) {
    auto listener = lib->listen(m_ep, flagsOf<TvIpclibListenerFlag>(0x20), std::move(decide));
    EXPECT_TRUE(listener.has_value());
    if (!listener)
      return nullptr;
    EXPECT_EQ((*listener)->accepting(), TvIpcStatusCode::Success);
    return *listener;
  }

  quelt::expected<std::shared_ptr<TvIpclibStream>, TvIpcStatusCode> connect(
      const std::shared_ptr<TvIpclib>& lib, const std::string& name, const Inbox& inbox,
      uint32_t flags = 0x21) {
    return lib->connect(m_ep, PlatformString(name), flagsOf<TvIpclibStreamFlag>(flags),
                        inbox.callback(), 0, nullptr);
  }

  // A server accepting through `acceptor`, a client, and one stream between
  // them whose delivery has started.
  struct Pair {
    std::shared_ptr<TvIpclib> server;
    std::shared_ptr<TvIpclib> client;
    std::shared_ptr<TvIpclibListener> listener;
    Inbox inbox;
    std::shared_ptr<TvIpclibStream> stream;
  };
  Pair connectPair(const Acceptor& acceptor, const std::string& name = "s", uint32_t flags = 0x21) {
    Pair p;
    p.server = makeLib();
    p.listener = listenAccepting(p.server, acceptor.callback());
    p.client = makeLib();
    auto s = connect(p.client, name, p.inbox, flags);
    EXPECT_TRUE(s.has_value());
    if (s) {
      p.stream = *s;
      EXPECT_EQ(p.stream->completeConnect(), TvIpcStatusCode::Success);
    }
    return p;
  }

  std::string socketPath() const { return endpointSocketPath(m_ep); }

  std::string m_root;
  _GUID m_ep;
  std::vector<std::shared_ptr<TvIpclib>> m_libs;
};

}  // namespace quelt::ipc::testing
