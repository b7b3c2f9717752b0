// The connector over a real IPC stream, its client side written frame by frame.
#include "ipcConnector/ipcConnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "tlmProtocol/protocolTestPeer.h"

namespace telemetry {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Frame(bool request, uint32_t invokeId, TlmOpCode op, const std::string& payload) {
  TlmProtocol::ProtEncDecV2 coder(request, invokeId, op, static_cast<unsigned>(payload.size()));
  auto frame = coder.Encode();
  Bytes bytes(frame->m_buffer.get(), frame->m_buffer.get() + frame->m_size);
  std::copy(payload.begin(), payload.end(), bytes.begin() + TlmProtocol::MSG_HEADER_LEN_V2);
  return bytes;
}

struct Answer {
  TlmOpCode m_op;
  uint32_t m_invokeId;
  std::string m_body;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& answer, std::ostream* os) {
  *os << fmt::format("{} #{} {}", answer.m_op, answer.m_invokeId, answer.m_body);
}

Answer Decode(const Bytes& bytes) {
  TlmProtocol::ProtEncDecV2 coder;
  EXPECT_EQ(coder.Decode(bytes.data(), static_cast<unsigned>(bytes.size())), TlmStatus::Success);
  EXPECT_FALSE(coder.m_request);
  return {coder.m_opCode, coder.m_invokeId,
          std::string(bytes.begin() + TlmProtocol::MSG_HEADER_LEN_V2, bytes.end())};
}

class IpcConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeSocketFolder(m_root.Path());
    m_logger->AddSink(m_sink);
    m_logger->SetLevel(quelt::log::Level::Debug);
    m_connector = std::make_shared<TvClientConnector>(
        [this](const unsigned char* data, unsigned int size, unsigned int invokeId) {
          m_calls.push_back(fmt::format("subscribe #{} {}", invokeId, testing::Text(data, size)));
          std::string answer = "handled";
          m_connector->SendResponse(TlmOpCode::TlmSubscribeRsp,
                                    reinterpret_cast<const unsigned char*>(answer.data()),
                                    static_cast<unsigned>(answer.size()), invokeId);
        },
        nullptr, m_logger, nullptr);
  }
  void TearDown() override {
    m_raw.reset();
    m_client.reset();
    if (m_listener) {
      m_listener->close();
    }
    m_lib->uninit();
  }

  // Serves the endpoint with the connector and opens a raw client stream to it.
  void Connect(const std::string& serverId) {
    m_connector->SetServerId(serverId);
    ASSERT_EQ(m_lib->init(quelt::ipc::TvIpclibFlags(2)), TvIpcStatusCode::Success);
    auto listener = m_lib->listen(
        m_endpoint, quelt::ipc::TvIpclibListenerFlags(0x20), [this](TlmProtocol::StreamPtr stream) {
          m_serverStream = stream;
          m_accepted = m_connector->AcceptStream(stream, "forwarder", "fw", [this](auto closed) {
            m_closedAfterConnector = m_sink->Contains("Connection Closed.");
            m_closed = closed;
            ++m_closes;
          });
        });
    ASSERT_TRUE(listener.has_value());
    m_listener = *listener;
    ASSERT_EQ(m_listener->accepting(), TvIpcStatusCode::Success);
    m_client = std::make_unique<testing::TestIpcClient>();
    auto raw = m_client->OpenRaw(m_endpoint, "forwarder#fw#ID");
    ASSERT_TRUE(raw.has_value());
    m_raw = *raw;
    ASSERT_TRUE(m_accepted);
  }

  // Sends the requests and returns the answers that came back, in order; `expected` answers
  // are waited for, and a last request that is always answered proves that no other did.
  std::vector<Answer> Exchange(const std::vector<Bytes>& requests) {
    size_t before = m_raw->WaitMessages(0).size();
    for (const Bytes& request : requests) {
      EXPECT_TRUE(m_raw->Send(request));
    }
    EXPECT_TRUE(m_raw->Send(Frame(true, 999, TlmOpCode::TlmSubscribeReq, "")));
    std::vector<Answer> answers;
    for (size_t wanted = before + 1;; ++wanted) {
      auto messages = m_raw->WaitMessages(wanted);
      if (messages.size() < wanted) {
        ADD_FAILURE() << "no answer to the closing request";
        break;
      }
      Answer answer = Decode(messages[wanted - 1]);
      if (answer.m_invokeId == 999) {
        break;
      }
      answers.push_back(answer);
    }
    return answers;
  }

  telemetry::testing::TestRoot m_root;
  std::shared_ptr<quelt::log::Logger> m_logger = quelt::log::CreateLogger("connector test");
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink =
      std::make_shared<telemetry::testing::CaptureSink>();
  _GUID m_endpoint = testing::RandomEndpoint();
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib = quelt::ipc::TvIpclib::makeTvIpclib();
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  std::shared_ptr<TvClientConnector> m_connector;
  std::vector<std::string> m_calls;  // written on the IPC queue, one stream: read after a reply
  std::unique_ptr<testing::TestIpcClient> m_client;
  std::shared_ptr<testing::RawStream> m_raw;
  TlmProtocol::StreamPtr m_serverStream;
  std::atomic<bool> m_accepted{false};
  std::atomic<int> m_closes{0};
  std::atomic<bool> m_closedAfterConnector{false};
  TlmProtocol::StreamPtr m_closed;
};

TEST_F(IpcConnectorTest, RequestsWithoutTheServerIdAreAnsweredByTheConnector) {
  Connect("SERVER-ID");
  struct Case {
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {"", R"({"ErrInfo":"NO data in message.","Result":15})"},
      {"abc", R"({"ErrInfo":"Invalid message, json parse error.","Result":15})"},
      {R"({"ServerId":"SERVER-ID"} x)",
       R"({"ErrInfo":"Invalid message, json parse error.","Result":15})"},
      {"[1]", R"({"ErrInfo":"No server id in the message.","Result":14})"},
      {"5", R"({"ErrInfo":"No server id in the message.","Result":14})"},
      {R"({"serverid":"SERVER-ID"})", R"({"ErrInfo":"No server id in the message.","Result":14})"},
      {R"({"ServerId":"server-id"})",
       R"({"ErrInfo":"Invalid server id in the message.","Result":14})"},
      {R"({"ServerId":"SERVER-ID-"})",
       R"({"ErrInfo":"Invalid server id in the message.","Result":14})"},
      {R"({"ServerId":"SERVER-I"})",
       R"({"ErrInfo":"Invalid server id in the message.","Result":14})"},
      {R"({"ServerId":7})", R"({"ErrInfo":"Invalid server id in the message.","Result":14})"},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answers = Exchange({Frame(true, ++id, TlmOpCode::TlmSubscribeReq, c.body)});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Answer{TlmOpCode::TlmSubscribeRsp, id, c.answer}));
  }
  // Only the closing requests (each without a server id) were refused as well.
  EXPECT_TRUE(m_calls.empty());
  EXPECT_EQ(m_sink->Count("NO data in message."), std::size(cases) + 1);
}

TEST_F(IpcConnectorTest, RequestWithTheServerIdReachesItsHandler) {
  Connect("SERVER-ID");
  std::string body = R"({"ServerId":"SERVER-ID","trackerName":"T"})";
  auto answers = Exchange({Frame(true, 41, TlmOpCode::TlmSubscribeReq, body)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Answer{TlmOpCode::TlmSubscribeRsp, 41, "handled"}));
  ASSERT_EQ(m_calls.size(), 1u);
  EXPECT_EQ(m_calls[0], "subscribe #41 " + body);
}

TEST_F(IpcConnectorTest, OperationsWithoutHandlerOrAwaitedAnswerGetNone) {
  Connect("SERVER-ID");
  std::string good = R"({"ServerId":"SERVER-ID"})";
  auto answers = Exchange({
      // Valid identifier, but no handler: logged, never answered.
      Frame(true, 1, TlmOpCode::TlmUnsubscribeReq, good),
      Frame(true, 2, TlmOpCode::TlmSubscribeSpecReq, good),
      // Refused, but nobody waits for the forwarder-status query: 30 would be another op.
      Frame(true, 3, TlmOpCode::TlmQureyForwarderStatus, "{}"),
      Frame(true, 4, TlmOpCode::TlmOnEventReq, ""),
      // Refused and awaited: answered under its own response code.
      Frame(true, 5, TlmOpCode::TlmTvCapabilitiesReq, "{}"),
  });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Answer{TlmOpCode::TlmTvCapabilitiesRsp, 5,
                                R"({"ErrInfo":"No server id in the message.","Result":14})"}));
  EXPECT_TRUE(m_sink->Contains("Unexpected op code: 15, pls improve me."));
  // No subscribeSpec handler is set: skipped silently.
  EXPECT_FALSE(m_sink->Contains("Unexpected op code: 13, pls improve me."));
  EXPECT_TRUE(m_calls.empty());
}

TEST_F(IpcConnectorTest, WithoutAServerIdEveryRequestIsRefused) {
  Connect("");
  auto answers = Exchange({Frame(true, 1, TlmOpCode::TlmSubscribeReq, R"({"ServerId":""})")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Answer{TlmOpCode::TlmSubscribeRsp, 1,
                                R"({"ErrInfo":"Invalid server id in the message.","Result":14})"}));
  EXPECT_TRUE(m_calls.empty());
}

TEST_F(IpcConnectorTest, SendsGoOutUntilTheStreamClosesThenFail) {
  Connect("SERVER-ID");
  std::string event = "envelope";
  ASSERT_EQ(m_connector->SendRequest(TlmOpCode::TlmOnEventReq,
                                     reinterpret_cast<const unsigned char*>(event.data()),
                                     static_cast<unsigned>(event.size())),
            TlmStatus::Success);
  m_connector->SendResponse(TlmStatus::AuthenticateFail, TlmOpCode::TlmSubscribeRsp, "why", 8);
  m_connector->SendResponse(TlmStatus::Success, TlmOpCode::TlmSubscribeSpecRsp, "ignored", 9);
  auto messages = m_raw->WaitMessages(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], Frame(true, 0, TlmOpCode::TlmOnEventReq, "envelope"));
  EXPECT_EQ(Decode(messages[1]),
            (Answer{TlmOpCode::TlmSubscribeRsp, 8, R"({"ErrInfo":"why","Result":14})"}));
  EXPECT_EQ(Decode(messages[2]), (Answer{TlmOpCode::TlmSubscribeSpecRsp, 9, R"({"Result":0})"}));

  m_raw->Stream()->close(std::chrono::milliseconds::max());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_closes == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(m_closes, 1);
  EXPECT_TRUE(m_closedAfterConnector);
  EXPECT_EQ(m_closed, m_serverStream);
  EXPECT_EQ(m_connector->SendRequest(TlmOpCode::TlmOnEventReq, nullptr, 0), TlmStatus::InvalidConn);
  EXPECT_EQ(m_connector->SendResponse(TlmOpCode::TlmSubscribeRsp, nullptr, 0, 1),
            TlmStatus::InvalidConn);
  // A connector serves one stream in its life.
  EXPECT_FALSE(m_connector->AcceptStream(m_serverStream, "forwarder", "fw", nullptr));
}

TEST_F(IpcConnectorTest, ASecondStreamIsRefused) {
  Connect("SERVER-ID");
  EXPECT_FALSE(m_connector->AcceptStream(m_serverStream, "forwarder", "fw", nullptr));
  EXPECT_TRUE(m_sink->Contains("Stream exists: forwarder#fw#ID."));
}

}  // namespace
}  // namespace telemetry
