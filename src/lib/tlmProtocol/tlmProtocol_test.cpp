// The protocol endpoint over real IPC streams between two library objects of this process.
#include "tlmProtocol/tlmProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tlmProtocol/protocolTestPeer.h"

namespace telemetry {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::ReceivedRequest;
using testing::Text;

Bytes Frame(unsigned char version, bool request, uint32_t invokeId, TlmOpCode op,
            const std::string& payload) {
  auto coder = TlmProtocol::CreateProtEncoder(version, request, invokeId, op,
                                              static_cast<unsigned>(payload.size()));
  auto frame = coder->Encode();
  Bytes bytes(frame->m_buffer.get(), frame->m_buffer.get() + frame->m_size);
  std::copy(payload.begin(), payload.end(), bytes.begin() + coder->GetHeaderLength());
  return bytes;
}

class TlmProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeSocketFolder(m_root.Path());
    TlmProtDiag::s_logger->AddSink(m_sink);
    TlmProtDiag::s_logger->SetLevel(quelt::log::Level::Info);
  }
  void TearDown() override { TlmProtDiag::s_logger->RemoveSink(m_sink); }

  // A server that answers every request with "<op name>#<invoke id>" under op + 1, and keeps
  // the requests it saw.
  std::unique_ptr<testing::TestIpcServer> EchoServer() {
    return std::make_unique<testing::TestIpcServer>(
        m_endpoint, [this](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode op,
                           const unsigned char* data, unsigned int size, unsigned int invokeId) {
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({op, Text(data, size), invokeId});
          }
          std::string answer = fmt::format("{}#{}", op, invokeId);
          auto protocol = m_server->WaitProtocol();
          (void)protocol->SendMessageResponse(static_cast<TlmOpCode>(static_cast<int16_t>(op) + 1),
                                              reinterpret_cast<const unsigned char*>(answer.data()),
                                              static_cast<unsigned>(answer.size()), invokeId);
        });
  }

  std::vector<ReceivedRequest> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

  telemetry::testing::TestRoot m_root;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink =
      std::make_shared<telemetry::testing::CaptureSink>();
  _GUID m_endpoint = testing::RandomEndpoint();
  std::mutex m_mutex;
  std::vector<ReceivedRequest> m_seen;
  std::unique_ptr<testing::TestIpcServer> m_server;
};

TEST_F(TlmProtocolTest, RequestsAreNumberedFromZeroAndAnswered) {
  m_server = EchoServer();
  ASSERT_EQ(m_server->Status(), TvIpcStatusCode::Success);
  testing::TestIpcClient client;
  auto stream = client.Open(m_endpoint, "forwarder#fw#ID");
  ASSERT_TRUE(stream.has_value());
  auto protocol = (*stream)->Protocol();
  EXPECT_EQ(protocol->GetVersion(), 2);

  auto first = (*stream)->Call(TlmOpCode::TlmSubscribeReq, "{\"a\":1}");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "TlmSubscribeReq#0");
  auto second = (*stream)->Call(TlmOpCode::TlmHandShakeReq, "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "TlmHandShakeReq#1");

  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].m_payload, "{\"a\":1}");
  EXPECT_EQ(seen[1].m_payload, "");
  EXPECT_EQ(m_server->WaitProtocol()->GetVersion(), 2);
}

TEST_F(TlmProtocolTest, AnEndpointAnswersWithThePeersHeaderVersion) {
  m_server = EchoServer();
  testing::TestIpcClient client;
  auto raw = client.OpenRaw(m_endpoint, "raw#peer#ID");
  ASSERT_TRUE(raw.has_value());

  ASSERT_TRUE((*raw)->Send(Frame(1, true, 7, TlmOpCode::TlmSubscribeReq, "x")));
  auto messages = (*raw)->WaitMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  std::string answer = "TlmSubscribeReq#7";
  EXPECT_EQ(messages[0], Frame(1, false, 7, TlmOpCode::TlmSubscribeRsp, answer));

  // Version 1 hands out the counter's low 16 bits.
  auto protocol = m_server->WaitProtocol();
  ASSERT_EQ(protocol->GetVersion(), 1);
  for (int i = 0; i < 65537; ++i) {
    protocol->GenerateInvokeId();
  }
  auto id = protocol->SendMessageRequest(TlmOpCode::TlmOnEventReq, nullptr, 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1u);
  messages = (*raw)->WaitMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], Frame(1, true, 1, TlmOpCode::TlmOnEventReq, ""));
  // A payload its length field cannot hold is refused, not cut.
  std::string big(70000, 'x');
  auto refused = protocol->SendMessageRequest(TlmOpCode::TlmOnEventReq,
                                              reinterpret_cast<const unsigned char*>(big.data()),
                                              static_cast<unsigned>(big.size()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlmStatus::InvalidLength);

  // After a version 2 frame it answers with 20-byte headers again.
  ASSERT_TRUE((*raw)->Send(Frame(2, true, 70000, TlmOpCode::TlmHandShakeReq, "")));
  messages = (*raw)->WaitMessages(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2],
            Frame(2, false, 70000, TlmOpCode::TlmHandShakeRsp, "TlmHandShakeReq#70000"));
}

TEST_F(TlmProtocolTest, ResponsesNobodyWaitsForAreDropped) {
  // The server sends what the test asks it to.
  m_server = std::make_unique<testing::TestIpcServer>(
      m_endpoint, [](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode,
                     const unsigned char*, unsigned int, unsigned int) {});
  testing::TestIpcClient client;
  auto stream = client.Open(m_endpoint, "control#app#ID");
  ASSERT_TRUE(stream.has_value());
  auto protocol = (*stream)->Protocol();
  auto server = m_server->WaitProtocol();
  ASSERT_TRUE(server);
  auto answer = [&](uint32_t id, const std::string& text) {
    ASSERT_EQ(server->SendMessageResponse(TlmOpCode::TlmSubscribeRsp,
                                          reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<unsigned>(text.size()), id),
              TlmStatus::Success);
  };

  // Given up after a wait of 0: the late answer must not stay for a later request of the id.
  auto late = protocol->SendMessageRequest(TlmOpCode::TlmSubscribeReq, nullptr, 0);
  ASSERT_TRUE(late.has_value());
  auto none = protocol->WaitResponse(*late, std::chrono::milliseconds(0));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), TlmStatus::Timeout);
  EXPECT_TRUE(m_sink->Contains(
      fmt::format("Fail to receive the response, status:Timeout, linkId {}", *late)));
  answer(*late, "late");
  // Never handed out, and a request nobody waits for.
  answer(1234, "unknown");
  auto event = protocol->SendMessageRequest(TlmOpCode::TlmOnEventReq, nullptr, 0);
  ASSERT_TRUE(event.has_value());
  answer(*event, "event");

  // Two answers to one awaited request before the wait: the later one counts. Frames of a
  // stream arrive in order, so the dropped ones have been handled by then.
  auto awaited = protocol->SendMessageRequest(TlmOpCode::TlmSubscribeReq, nullptr, 0);
  ASSERT_TRUE(awaited.has_value());
  answer(*awaited, "first");
  answer(*awaited, "second");
  auto sentinel = protocol->SendMessageRequest(TlmOpCode::TlmHandShakeReq, nullptr, 0);
  answer(*sentinel, "sentinel");
  ASSERT_TRUE(protocol->WaitResponse(*sentinel, std::chrono::seconds(10)).has_value());
  auto got = protocol->WaitResponse(*awaited, std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Text((*got)->GetData(), (*got)->GetSize()), "second");

  for (uint32_t id : {*late, 1234u, *event}) {
    auto dropped = protocol->WaitResponse(id, std::chrono::milliseconds(0));
    ASSERT_FALSE(dropped.has_value()) << id;
  }
}

TEST_F(TlmProtocolTest, ReusedInvokeIdStartsWithoutAStaleAnswer) {
  std::atomic<int> requests{0};
  m_server = std::make_unique<testing::TestIpcServer>(
      m_endpoint, [&requests](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode,
                              const unsigned char*, unsigned int, unsigned int) { ++requests; });
  auto waitRequests = [&requests](int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return requests >= count;
  };
  testing::TestIpcClient client;
  auto raw = client.OpenRaw(m_endpoint, "raw#peer#ID");
  ASSERT_TRUE(raw.has_value());
  // The peer speaks version 1, so the server's ids repeat every 65,536 requests.
  ASSERT_TRUE((*raw)->Send(Frame(1, true, 1, TlmOpCode::TlmTestOnlyReq, "")));
  ASSERT_TRUE(waitRequests(1));
  auto server = m_server->WaitProtocol();
  ASSERT_TRUE(server);
  ASSERT_EQ(server->GetVersion(), 1);

  auto first = server->SendMessageRequest(TlmOpCode::TlmToMonitorReq, nullptr, 0);
  ASSERT_TRUE(first.has_value());
  // Answered, but never collected; the request behind it shows that it has been handled.
  ASSERT_TRUE((*raw)->Send(Frame(1, false, *first, TlmOpCode::TlmToServiceRsp, "stale")));
  ASSERT_TRUE((*raw)->Send(Frame(1, true, 2, TlmOpCode::TlmTestOnlyReq, "")));
  ASSERT_TRUE(waitRequests(2));
  for (int i = 0; i < 65535; ++i) {
    server->GenerateInvokeId();
  }
  auto again = server->SendMessageRequest(TlmOpCode::TlmToMonitorReq, nullptr, 0);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(*again, *first);
  ASSERT_TRUE((*raw)->Send(Frame(1, false, *again, TlmOpCode::TlmToServiceRsp, "fresh")));
  auto fresh = server->WaitResponse(*again, std::chrono::seconds(10));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(Text((*fresh)->GetData(), (*fresh)->GetSize()), "fresh");
}

TEST_F(TlmProtocolTest, BadFramesAreDroppedAndTheStreamGoesOn) {
  m_server = EchoServer();
  testing::TestIpcClient client;
  auto raw = client.OpenRaw(m_endpoint, "raw#peer#ID");
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE((*raw)->Send(Bytes{0x11, 0, 1, 0, 0}));
  Bytes wrongLength = Frame(2, true, 3, TlmOpCode::TlmSubscribeReq, "abc");
  wrongLength[16] = 9;
  ASSERT_TRUE((*raw)->Send(wrongLength));
  ASSERT_TRUE((*raw)->Send(Frame(2, true, 4, TlmOpCode::TlmSubscribeReq, "ok")));
  auto messages = (*raw)->WaitMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Frame(2, false, 4, TlmOpCode::TlmSubscribeRsp, "TlmSubscribeReq#4"));
  EXPECT_EQ(m_sink->Count("Received a message, but decoding failed, status:InvalidLength"), 2u);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(TlmProtocolTest, ClosingIsReportedOnceAndSendsFailAfterwards) {
  // Shared with the callback, which the server (a member of the fixture) may outlive the
  // test body with.
  struct Closings {
    std::mutex mutex;
    int count = 0;
    TlmProtocol::StreamPtr stream;
  };
  auto closings = std::make_shared<Closings>();
  auto closedCount = [closings] {
    std::lock_guard<std::mutex> lock(closings->mutex);
    return closings->count;
  };
  m_server = std::make_unique<testing::TestIpcServer>(
      m_endpoint,
      [](TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode, const unsigned char*,
         unsigned int, unsigned int) {},
      [closings](TlmProtocol::StreamPtr stream) {
        std::lock_guard<std::mutex> lock(closings->mutex);
        closings->stream = stream;
        ++closings->count;
      });
  testing::TestIpcClient client;
  auto stream = client.Open(m_endpoint, "control#app#ID");
  ASSERT_TRUE(stream.has_value());
  auto server = m_server->WaitProtocol();
  ASSERT_TRUE(server);
  (*stream)->Close();
  ASSERT_TRUE(testing::WaitFor([&] { return closedCount() > 0; }));
  EXPECT_EQ(closedCount(), 1);
  {
    std::lock_guard<std::mutex> lock(closings->mutex);
    EXPECT_EQ(closings->stream, server->GetStream());
  }
  EXPECT_TRUE(m_sink->Contains("Stream close is detected: control#app#ID"));
  // The endpoint closes its stream once the callback has returned, on the receiving thread.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return server->GetStream()->getState() == quelt::ipc::StreamStateClosed; }));
  auto sent = server->SendMessageRequest(TlmOpCode::TlmOnEventReq, nullptr, 0);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TlmStatus::Unexpected);
  EXPECT_EQ(closedCount(), 1);
}

TEST_F(TlmProtocolTest, WaitersOnManyThreadsEachGetTheirAnswer) {
  m_server = EchoServer();
  testing::TestIpcClient client;
  auto stream = client.Open(m_endpoint, "forwarder#fw#ID");
  ASSERT_TRUE(stream.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto id = (*stream)->Protocol()->SendMessageRequest(TlmOpCode::TlmSubscribeReq, nullptr, 0);
        if (!id) {
          continue;
        }
        auto answer = (*stream)->Protocol()->WaitResponse(*id, std::chrono::seconds(10));
        good += answer && Text((*answer)->GetData(), (*answer)->GetSize()) ==
                              fmt::format("TlmSubscribeReq#{}", *id);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good, 80);
}

}  // namespace
}  // namespace telemetry
