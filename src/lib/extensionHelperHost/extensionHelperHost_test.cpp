// The browser-extension host between pipes standing for the browser and an agents' connection
// server of this process standing for the web-application tracker.
#include "extensionHelperHost/extensionHelperHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "extensionHelperHost/nativeMessaging.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmProtocol/protocolTestPeer.h"

namespace telemetry::extensionHelper {
namespace {

using namespace std::chrono_literals;

const std::string kConnect = R"({"type":"command","payload":{"action":"connect"}})";
const std::string kConnected = R"({"payload":{"state":"connected"},"type":"connection_state"})";
const std::string kDisconnected =
    R"({"payload":{"state":"disconnected"},"type":"connection_state"})";

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0)
      ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0)
      ::close(fds[1]);
    fds[1] = -1;
  }
};

struct Received {
  TlmOpCode op;
  std::string body;
};

class ExtensionHelperHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    testing::MakeSocketFolder(m_root.Path());
    m_host = std::make_shared<ExtensionHelperHost>(false, m_input.fds[0], m_output.fds[1]);
    auto client = std::make_shared<TlmConnectionClient>(nullptr);
    client->SetAclMgrForTesting(std::make_shared<testing::TestAclMgr>());
    m_host->SetConnectionClient(client);
    ASSERT_EQ(m_host->Start(), TlmStatus::Success);
  }
  void TearDown() override {
    (void)m_host->Stop();
    m_host.reset();
    StopServer();
  }

  void StartServer() {
    m_server = std::make_shared<TlmConnectionServer>(nullptr);
    m_server->SetAclMgrForTesting(std::make_shared<testing::TestAclMgr>());
    ASSERT_EQ(m_server->Init(
                  g_webAppIpcGUID,
                  [this](std::shared_ptr<TlmMsg> msg) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.push_back({msg->GetOpCode(),
                                          std::string(reinterpret_cast<const char*>(msg->GetData()),
                                                      msg->GetSize())});
                    if (msg->GetOpCode() == TlmOpCode::TlmOnMonitorReady) {
                      m_stream = TlmConnectionServer::StreamNameOf(*msg);
                    }
                  },
                  nullptr, false),
              TlmStatus::Success);
    ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  }
  void StopServer() {
    if (m_server) {
      m_server->SetStopWaitForTesting(2s);
      m_server->Stop();
      m_server.reset();
    }
  }
  std::vector<Received> Received_() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  std::vector<std::string> BodiesOf(TlmOpCode op) {
    std::vector<std::string> bodies;
    for (const auto& r : Received_()) {
      if (r.op == op)
        bodies.push_back(r.body);
    }
    return bodies;
  }

  void Feed(const std::string& bytes) { ASSERT_TRUE(WriteAll(m_input.fds[1], bytes)); }
  // The next frame the extension got, or "<none>" when none came within `limit`.
  std::string NextOutput(std::chrono::milliseconds limit = 5s) {
    pollfd p{m_output.fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return "<none>";
    }
    std::string text;
    return ReadFrame(DescriptorSource(m_output.fds[0]), text) == FrameRead::Frame ? text : "<bad>";
  }

  testing::TestRoot m_root;
  Pipe m_input;
  Pipe m_output;
  std::shared_ptr<ExtensionHelperHost> m_host;
  std::shared_ptr<TlmConnectionServer> m_server;
  std::mutex m_mutex;
  std::vector<Received> m_received;
  std::string m_stream;
};

TEST_F(ExtensionHelperHostTest, MessagesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* text;
    TlmStatus expected;
  };
  const Case cases[] = {
      {"{not json", TlmStatus::InvalidParam},
      {"[1,2]", TlmStatus::InvalidFormat},
      {R"({"type":"metrics"})", TlmStatus::InvalidFormat},
      {R"({"payload":{}})", TlmStatus::InvalidFormat},
      {R"({"type":7,"payload":{}})", TlmStatus::InvalidFormat},
      {R"({"type":"command","payload":"connect"})", TlmStatus::InvalidFormat},
      {R"({"type":"command","payload":{}})", TlmStatus::InvalidFormat},
      {R"({"type":"command","payload":{"action":["connect"]}})", TlmStatus::InvalidFormat},
      // Well formed, but not connected: dropped.
      {R"({"type":"metrics","payload":{}})", TlmStatus::InvalidConn},
      {R"({"type":"command","payload":{"action":"reload"}})", TlmStatus::InvalidConn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_host->HandleMessageFromBrowserExtension(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(NextOutput(100ms), "<none>");
}

TEST_F(ExtensionHelperHostTest, ConnectWithoutTheTrackerTellsTheExtensionDisconnected) {
  EXPECT_NE(m_host->HandleMessageFromBrowserExtension(kConnect), TlmStatus::Success);
  EXPECT_EQ(NextOutput(), kDisconnected);
}

TEST_F(ExtensionHelperHostTest, RelaysBothWaysOnceConnected) {
  StartServer();
  EXPECT_EQ(m_host->HandleMessageFromBrowserExtension(kConnect), TlmStatus::Success);
  EXPECT_EQ(NextOutput(), kConnected);
  // Again while connected: the same again.
  EXPECT_EQ(m_host->HandleMessageFromBrowserExtension(kConnect), TlmStatus::Success);
  EXPECT_EQ(NextOutput(), kConnected);
  const std::string metrics = R"({"type":"metrics",  "payload":{"event":"speed"}})";
  EXPECT_EQ(m_host->HandleMessageFromBrowserExtension(metrics), TlmStatus::Success);
  ASSERT_TRUE(
      testing::WaitFor([&] { return BodiesOf(TlmOpCode::TlmToServiceMessage).size() == 3; }, 5s));
  EXPECT_EQ(BodiesOf(TlmOpCode::TlmToServiceMessage),
            (std::vector<std::string>{kConnect, kConnect, metrics}));
  EXPECT_EQ(BodiesOf(TlmOpCode::TlmOnMonitorReady).size(), 1u);

  const std::string config = std::string(R"({"type":"config","payload":{"x":"\u0000"}})") + '\0';
  std::string stream;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stream = m_stream;
  }
  EXPECT_EQ(stream.rfind("internal#brindle#", 0), 0u) << stream;
  ASSERT_EQ(m_server->SendIpcMessageToOne(stream, TlmOpCode::TlmOnMonitorConfig, "no"),
            TlmStatus::Success);
  ASSERT_EQ(m_server->SendIpcMessageToOne(stream, TlmOpCode::TlmToMonitorMessage, config),
            TlmStatus::Success);
  // The op-22 message is dropped; the op-20 payload arrives byte for byte.
  EXPECT_EQ(NextOutput(), config);

  StopServer();
  EXPECT_EQ(NextOutput(), kDisconnected);
  EXPECT_EQ(m_host->HandleMessageFromBrowserExtension(metrics), TlmStatus::InvalidConn);
}

TEST_F(ExtensionHelperHostTest, FramesFromTheBrowserAreReadOneAtATime) {
  Feed(EncodeFrame(""));
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::Unexpected);
  // More than the pipe holds: written while the host reads.
  std::thread big([&] {
    Feed(EncodeFrame(std::string(kMaxFrameLength + 1, ' ')));
    Feed(EncodeFrame("[]"));
  });
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::Unexpected);
  big.join();
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::InvalidFormat);
  // A frame written one byte at a time.
  const std::string frame = EncodeFrame(R"({"type":"metrics","payload":{}})");
  std::thread writer([&] {
    for (char byte : frame) {
      (void)WriteAll(m_input.fds[1], std::string_view(&byte, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Whole and well formed; not connected, so dropped.
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::InvalidConn);
  writer.join();
  // End of input inside a length ends the reading.
  Feed(std::string("\x05\x00", 2));
  m_input.CloseWrite();
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::Complete);

  EXPECT_EQ(m_host->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::InvalidState);
  EXPECT_EQ(m_host->Stop(), TlmStatus::InvalidState);
}

TEST_F(ExtensionHelperHostTest, AClosedOutputEndsTheReading) {
  std::atomic<int> failed{0};
  m_host->SetOutputFailedHandler([&] { ++failed; });
  m_output.CloseRead();
  Feed(EncodeFrame(kConnect));
  EXPECT_EQ(m_host->ReadMessageFromBrowserExtension(), TlmStatus::Complete);
  EXPECT_EQ(failed.load(), 1);
  m_host->SendConnectionStateToBrowserExtension(true);
  EXPECT_EQ(failed.load(), 1);
}

TEST_F(ExtensionHelperHostTest, FramesFromTwoThreadsStayWhole) {
  constexpr int kPerThread = 5000;
  std::set<std::string> seen;
  bool whole = true;
  std::thread reader([&] {
    ByteSource source = DescriptorSource(m_output.fds[0]);
    for (int i = 0; i < 2 * kPerThread; ++i) {
      std::string text;
      if (ReadFrame(source, text) != FrameRead::Frame) {
        whole = false;
        return;
      }
      seen.insert(text);
    }
  });
  auto write = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      // Long enough that a frame is more than one write's worth now and then.
      std::string text = std::string(1 + i % 700, tag) + std::to_string(i);
      (void)m_host->SendMessageToBrowserExtension(text, m_output.fds[1]);
    }
  };
  std::thread a(write, 'a');
  std::thread b(write, 'b');
  a.join();
  b.join();
  reader.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace telemetry::extensionHelper
