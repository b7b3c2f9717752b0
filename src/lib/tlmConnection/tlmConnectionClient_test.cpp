// The agents' connection client against daemons of this process over real IPC streams: a
// scripted protocol server that answers (or not) as a test tells it, and the agents' connection
// server. The access managers are test ones that answer as told.
#include "tlmConnection/tlmConnectionClient.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "ipc/ipclib/ipclibStream.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmConnection/tlmConnectionServer.h"
#include "tlmProtocol/protocolTestPeer.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::WaitFor;

// What reached the daemon.
struct SeenRequest {
  // Name the stream carries at the daemon's end, so tests can compare it with the name the client
  // puts in its announcement.
  std::string m_stream;
  TlmOpCode m_op;
  std::string m_payload;
};

// What reached the agent's message callback.
struct Delivered {
  TlmOpCode m_op;
  std::string m_payload;
  // The id an agent must hand back in `SendIpcResponse` for the daemon to match the answer to its
  // request.
  uint32_t m_invokeId;
};

// Holds one agent client and, on the same endpoint, whichever daemon a test starts: the scripted
// one, which controls the handshake, or the real `TlmConnectionServer`. A test starts one of them,
// not both. The callbacks run on IPC threads and only record what they see in the fixture, so
// tests poll those records with `WaitFor` instead of expecting them at once.
class TlmConnectionClientTest : public ::testing::Test {
 protected:
  // The sink joins the group before the client exists, so lines from the client's first call on
  // can be searched. The client is left without `Init`, because some tests check that state or
  // pass callbacks of their own.
  void SetUp() override {
    testing::MakeSocketFolder(m_root.Path());
    m_group->AddSink(m_sink);
    m_client = MakeClient();
  }
  // The callbacks of the client and of both daemons capture the fixture, so all three are taken
  // down here, while its members still exist. The client goes first, and its destruction waits for
  // callbacks that are still running. The sink leaves last, so that lines logged during the stops
  // are still captured.
  void TearDown() override {
    m_client.reset();
    m_daemon.reset();
    if (m_server) {
      m_server->SetStopWaitForTesting(2s);
      m_server->Stop();
      m_server.reset();
    }
    m_group->RemoveSink(m_sink);
  }

  // The test access manager has to be set before `Init`, which is when the client takes it. Every
  // client made here shares the one `m_acl` object, so changing its answers later also affects
  // clients that are already initialized.
  std::shared_ptr<TlmConnectionClient> MakeClient() {
    auto client = std::make_shared<TlmConnectionClient>(m_group);
    client->SetAclMgrForTesting(m_acl);
    return client;
  }
  // Both callbacks run on the IPC library's queue, hence the lock around `m_delivered` and the
  // atomic `m_closes`. The payload is copied into a string, so a record stays valid after its
  // message is gone.
  TlmStatus Init(TlmConnectionClient& client, const std::string& name = "kv7orsku") {
    return client.Init(
        m_endpoint, name,
        [this](std::shared_ptr<TlmMsg> msg) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_delivered.push_back({msg->GetOpCode(), testing::Text(msg->GetData(), msg->GetSize()),
                                 msg->GetInvokeId()});
        },
        [this](TlmConnectionClient::StreamPtr) { ++m_closes; }, false);
  }

  // A daemon that keeps every request and answers a handshake with `m_answerOp` and
  // `m_answerBody`, or not at all when `m_answer` is clear.
  void StartScriptedDaemon() {
    // The handler reads the answer settings afresh for each request, so a test can change them
    // between two starts without making a new daemon.
    m_daemon = std::make_unique<testing::TestIpcServer>(
        m_endpoint,
        [this](TlmProtocol::StreamPtr stream, TlmProtocol::IpcMsgPtr, TlmOpCode op,
               const unsigned char* data, unsigned int size, unsigned int invokeId) {
          std::string answerBody;
          TlmOpCode answerOp;
          bool answer = false;
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The request is recorded before any answer goes out. When a start returns because of
            // that answer, its handshake is therefore already in `m_seen`, and tests may count it
            // without waiting.
            m_seen.push_back({stream->getName(), op, testing::Text(data, size)});
            // Only the handshake is ever answered; the announcement and other requests are just
            // recorded.
            answer = m_answer && op == TlmOpCode::TlmHandShakeReq;
            answerOp = m_answerOp;
            answerBody = m_answerBody;
          }
          // Closing and replying happen outside the lock, which is held only to record the request
          // and copy the settings. With the flag set the handler returns here, so the client gets
          // no answer at all.
          if (m_closeOnHandshake && op == TlmOpCode::TlmHandShakeReq) {
            stream->close(std::chrono::milliseconds::max());
            return;
          }
          if (answer) {
            // A short-lived protocol object on the same stream is enough to send one response.
            // Passing on the request's invoke id is what ties the response to the client's waiting
            // handshake.
            TlmProtocol reply(stream, nullptr, nullptr, nullptr);
            (void)reply.SendMessageResponse(answerOp, Bytes(answerBody),
                                            static_cast<unsigned>(answerBody.size()), invokeId);
          }
        },
        [this](TlmProtocol::StreamPtr stream) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_daemonClosed.push_back(stream->getName());
        });
    ASSERT_EQ(m_daemon->Status(), TvIpcStatusCode::Success);
  }
  // The server gets an access manager of its own, so changing `m_acl` affects the client's check
  // of the daemon and not the server's check of the client. Only announcements are kept: each
  // entry in `m_ready` stands for one client that got through its whole start, and other messages
  // are ignored.
  void StartServer() {
    m_server = std::make_shared<TlmConnectionServer>(m_group);
    m_server->SetAclMgrForTesting(std::make_shared<testing::TestAclMgr>());
    ASSERT_EQ(m_server->Init(
                  m_endpoint,
                  [this](std::shared_ptr<TlmMsg> msg) {
                    if (msg->GetOpCode() == TlmOpCode::TlmOnMonitorReady) {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_ready.push_back(TlmConnectionServer::StreamNameOf(*msg));
                    }
                  },
                  nullptr, false),
              TlmStatus::Success);
    ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  }

  // Like the three getters after it, this returns a copy made under the lock, because IPC threads
  // may append to the vector while the test looks at it.
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  std::vector<std::string> DaemonClosed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_daemonClosed;
  }
  std::vector<Delivered> DeliveredToAgent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
  }
  std::vector<std::string> Ready() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready;
  }
  // Also turns answering back on, so it ends the silence of a test that cleared `m_answer`. Op
  // code and body change under one lock, so a handshake never gets the op of one setting with the
  // body of another.
  void Answer(TlmOpCode op, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = true;
    m_answerOp = op;
    m_answerBody = body;
  }
  // Polls, because a line may be logged on another thread shortly after the event the test has
  // seen.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return m_sink->Contains(text); });
  }

  // Declared first and so destroyed last: the folder outlives every other member.
  testing::TestRoot m_root;
  std::shared_ptr<quelt::log::LoggerGroup> m_group = testing::ProcessLoggerGroup();
  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<testing::TestAclMgr> m_acl = std::make_shared<testing::TestAclMgr>();
  _GUID m_endpoint = testing::RandomEndpoint();
  std::shared_ptr<TlmConnectionClient> m_client;
  std::unique_ptr<testing::TestIpcServer> m_daemon;
  std::shared_ptr<TlmConnectionServer> m_server;
  // Written on the IPC queue and read by the test without `m_mutex`, hence atomic.
  std::atomic<int> m_closes{0};
  std::atomic<bool> m_closeOnHandshake{false};
  // Guards all the fields below, which the test thread and the IPC callbacks both use. It must not
  // be held across a `WaitFor` on one of the getters, since they take it too.
  std::mutex m_mutex;
  bool m_answer = true;
  TlmOpCode m_answerOp = TlmOpCode::TlmHandShakeRsp;
  // Any non-empty text would do as "ServerId": other tests connect with "ANY", so the client does
  // not require a GUID.
  std::string m_answerBody = R"({"ServerId":"6B29FC40-CA47-1067-B31D-00DD010662DA"})";
  std::vector<SeenRequest> m_seen;
  std::vector<std::string> m_daemonClosed;
  std::vector<Delivered> m_delivered;
  std::vector<std::string> m_ready;
};

// Walks one client through NotInitialized (0), Initialized (1), Connected (2) and back to
// Initialized, trying the operations in each state. The digit at the end of the "invalid state"
// lines is the state's number.
TEST_F(TlmConnectionClientTest, EachOperationAnswersByState) {
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::NotInitialized);
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to start TlmConnectionClient, invalid state: 0."));
  EXPECT_EQ(m_client->CloseConnection(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to close TlmConnectionClient, invalid state: 0."));
  // Nothing to send with before the first start.
  EXPECT_EQ(m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, "x"), TlmStatus::InvalidConn);
  EXPECT_EQ(m_client->SendIpcResponse(TlmOpCode::TlmToServiceRsp, "x", 1), TlmStatus::InvalidConn);

  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Initialized);
  EXPECT_EQ(Init(*m_client), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionClient has already initialized."));
  // `Init` alone makes no protocol; only a start does, so sending still fails as it did before
  // `Init`.
  EXPECT_EQ(m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, "x"), TlmStatus::InvalidConn);
  EXPECT_EQ(m_client->CloseConnection(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionClient has already stopped."));

  StartScriptedDaemon();
  ASSERT_EQ(m_client->StartConnection(), TlmStatus::Success);
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Connected);
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionClient has already started."));
  // A repeated `Init` is harmless while Initialized but refused once Connected.
  EXPECT_EQ(Init(*m_client), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Failed to init TlmConnectionClient, invalid state: 2."));

  // A close the agent asks for is not reported back to it.
  EXPECT_EQ(m_client->CloseConnection(), TlmStatus::Success);
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Initialized);
  // The close is asynchronous. Waiting until the daemon has seen it gives a wrongly reported close
  // time to reach the agent before `m_closes` is checked.
  EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == 1; }));
  EXPECT_EQ(m_client->CloseConnection(), TlmStatus::Success);
  EXPECT_EQ(m_closes.load(), 0);
}

TEST_F(TlmConnectionClientTest, AStartShakesHandsThenAnnouncesTheStream) {
  StartScriptedDaemon();
  struct Case {
    std::string m_agentName;
    std::string m_nameField;
  };
  // An empty agent name is replaced by "client" in the stream name.
  const Case cases[] = {{"kv7orsku", "kv7orsku"}, {"brindle", "brindle"}, {"", "client"}};
  for (const Case& c : cases) {
    auto client = MakeClient();
    ASSERT_EQ(Init(*client, c.m_agentName), TlmStatus::Success);
    // `m_seen` grows across the cases, so each case finds its own requests by offset: the
    // handshake at `before`, the announcement at `before + 1`. Three cases with two requests each
    // give the 6 checked at the end.
    size_t before = Seen().size();
    ASSERT_EQ(client->StartConnection(), TlmStatus::Success);
    // The announcement is sent without waiting for an answer, so `StartConnection` may return
    // before the daemon has recorded it.
    ASSERT_TRUE(WaitFor([&] { return Seen().size() == before + 2; }));
    auto seen = Seen();
    const std::string& stream = seen[before].m_stream;
    EXPECT_TRUE(std::regex_match(stream, std::regex("internal#" + c.m_nameField +
                                                    "#[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{4}-[0-9A-F]{12}")))
        << stream;
    EXPECT_EQ(seen[before].m_op, TlmOpCode::TlmHandShakeReq);
    EXPECT_EQ(seen[before].m_payload, "");
    EXPECT_EQ(seen[before + 1].m_op, TlmOpCode::TlmOnMonitorReady);
    EXPECT_EQ(seen[before + 1].m_payload, stream);
    EXPECT_EQ(seen[before + 1].m_stream, stream);
  }
  EXPECT_EQ(Seen().size(), 6u);
}

TEST_F(TlmConnectionClientTest, AnyAnswerButAServerIdFailsTheStartAndClosesTheStream) {
  StartScriptedDaemon();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  struct Case {
    TlmOpCode m_op;
    std::string m_body;
    std::string m_logged;
  };
  // The first case has a valid body, so only its op code can fail it. The others have the right op
  // code and differ in the body: an empty text is not JSON and fails in parsing, while "[1]"
  // parses but has no "ServerId" to offer.
  const Case cases[] = {
      {TlmOpCode::TlmTestOnlyRsp, R"({"ServerId":"X"})", "Not handshake response with code: -2."},
      {TlmOpCode::TlmHandShakeRsp, "not json", "Unexpected handshake response."},
      {TlmOpCode::TlmHandShakeRsp, "", "Unexpected handshake response."},
      {TlmOpCode::TlmHandShakeRsp, "[1]", "Handshake response does not contain ServerID."},
      {TlmOpCode::TlmHandShakeRsp, "{}", "Handshake response does not contain ServerID."},
      {TlmOpCode::TlmHandShakeRsp, R"({"ServerId":5})",
       "Handshake response does not contain ServerID."},
      {TlmOpCode::TlmHandShakeRsp, R"({"ServerId":""})",
       "Handshake response does not contain ServerID."},
      {TlmOpCode::TlmHandShakeRsp, R"({"ServerId":null})",
       "Handshake response does not contain ServerID."},
  };
  size_t closed = 0;
  for (const Case& c : cases) {
    Answer(c.m_op, c.m_body);
    size_t before = Seen().size();
    EXPECT_EQ(m_client->StartConnection(), TlmStatus::Unexpected) << c.m_body;
    EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Initialized);
    EXPECT_TRUE(Logged(c.m_logged)) << c.m_logged;
    // The daemon's list of closed streams grows with every attempt, hence the running count.
    // Waiting for the close before counting requests also gives a wrongly sent announcement time
    // to show up.
    EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == closed + 1; })) << c.m_body;
    ++closed;
    // The handshake, and no announcement.
    EXPECT_EQ(Seen().size(), before + 1);
    // Nothing is sent on a failed start's protocol.
    EXPECT_EQ(m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, "x"),
              TlmStatus::InvalidConn);
  }
  EXPECT_EQ(m_sink->Count("Failed to complete handshake with status: Unexpected."),
            std::size(cases));
  // Every attempt had a client id of its own.
  std::set<std::string> names;
  for (const auto& request : Seen()) {
    names.insert(request.m_stream);
  }
  // Each of the eight attempts sent exactly one handshake, so eight distinct stream names mean
  // that no client id was used twice.
  EXPECT_EQ(names.size(), std::size(cases));

  Answer(TlmOpCode::TlmHandShakeRsp, R"({"ServerId":"ANY"})");
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Success);
  // Neither the eight streams dropped by failed starts nor the one now connected may have reached
  // the close callback.
  EXPECT_EQ(m_closes.load(), 0);
}

TEST_F(TlmConnectionClientTest, APeerThatIsNotTheDaemonIsLeftAtOnce) {
  StartScriptedDaemon();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  struct Case {
    bool m_admin;
    bool m_server;
  };
  // The three combinations in which at least one check says no: passing only one of them is not
  // enough.
  const Case cases[] = {{false, true}, {true, false}, {false, false}};
  size_t closed = 0;
  for (const Case& c : cases) {
    m_acl->m_admin = c.m_admin;
    m_acl->m_server = c.m_server;
    EXPECT_EQ(m_client->StartConnection(), TlmStatus::Unexpected);
    // The peer can be checked only once a stream exists, so the daemon does see a stream come and
    // go, but no handshake on it.
    EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == closed + 1; }));
    ++closed;
  }
  EXPECT_EQ(m_sink->Count("Failed to verify server."), std::size(cases));
  // Nothing was said to it.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Initialized);
}

TEST_F(TlmConnectionClientTest, ADaemonThatIsAbsentOrSilentFailsTheStart) {
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Unexpected);
  // With nobody listening the connection fails at once; the bound is well below the 10-second
  // handshake wait, which must not be entered here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  bool logged = false;
  for (const auto& line : m_sink->Texts()) {
    // Only the start of the line is compared, because the error text after it comes from the
    // failed connection.
    logged = logged || line.starts_with("Failed to connect to server with error: ");
  }
  EXPECT_TRUE(logged);

  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = false;
  }
  StartScriptedDaemon();
  // Pins the real waiting time, since the test itself runs with 300 ms.
  EXPECT_EQ(TlmConnectionClient::kHandshakeWait, 10s);
  m_client->SetHandshakeWaitForTesting(300ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Timeout);
  // The lower bound shows that the client waited its full time and did not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(m_sink->Contains("Failed to receive handshake response with error: Timeout."));
  EXPECT_TRUE(m_sink->Contains("Failed to complete handshake with status: Timeout."));
  EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == 1; }));

  // Once the daemon answers, the same client connects.
  Answer(TlmOpCode::TlmHandShakeRsp, R"({"ServerId":"ANY"})");
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Success);
}

TEST_F(TlmConnectionClientTest, TheAgentHearsTheDaemonsRequestsForItAndAnswersThem) {
  StartScriptedDaemon();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  ASSERT_EQ(m_client->StartConnection(), TlmStatus::Success);
  auto daemon = m_daemon->WaitProtocol();
  ASSERT_TRUE(daemon);
  // Returns the invoke id given to the request, or 0 when sending failed, so that it can be
  // compared with the id the agent receives. The bodies "20", "22" and "30" are the numbers of
  // their op codes, which makes a mix-up easy to spot.
  auto send = [&](TlmOpCode op, const std::string& body) {
    auto id = daemon->SendMessageRequest(op, Bytes(body), static_cast<unsigned>(body.size()));
    EXPECT_TRUE(id.has_value());
    return id ? *id : 0u;
  };
  send(TlmOpCode::TlmToServiceMessage, "19");
  send(TlmOpCode::TlmToServiceRsp, "31");
  uint32_t message = send(TlmOpCode::TlmToMonitorMessage, "20");
  uint32_t config = send(TlmOpCode::TlmOnMonitorConfig, "22");
  send(TlmOpCode::TlmSubscribeReq, "11");
  uint32_t query = send(TlmOpCode::TlmToMonitorReq, "30");
  // Six requests go out and three may arrive. The last one sent is among those three, and messages
  // are handled one at a time, so once it is delivered the unwanted ones before it have already
  // been dropped.
  ASSERT_TRUE(WaitFor([&] { return DeliveredToAgent().size() == 3; }));
  auto delivered = DeliveredToAgent();
  EXPECT_EQ(delivered[0].m_op, TlmOpCode::TlmToMonitorMessage);
  EXPECT_EQ(delivered[0].m_payload, "20");
  EXPECT_EQ(delivered[0].m_invokeId, message);
  EXPECT_EQ(delivered[1].m_op, TlmOpCode::TlmOnMonitorConfig);
  EXPECT_EQ(delivered[1].m_invokeId, config);
  EXPECT_EQ(delivered[2].m_op, TlmOpCode::TlmToMonitorReq);
  EXPECT_EQ(delivered[2].m_payload, "30");
  EXPECT_EQ(delivered[2].m_invokeId, query);

  EXPECT_EQ(m_client->SendIpcResponse(TlmOpCode::TlmToServiceRsp, "answer", query),
            TlmStatus::Success);
  // The answer may arrive before this call starts waiting, so the daemon's protocol has to keep it
  // under its invoke id.
  auto answer = daemon->WaitResponse(query, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->GetOpCode(), TlmOpCode::TlmToServiceRsp);
  EXPECT_EQ(testing::Text((*answer)->GetData(), (*answer)->GetSize()), "answer");
  EXPECT_EQ(m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, "note"), TlmStatus::Success);
  EXPECT_TRUE(WaitFor([&] {
    auto seen = Seen();
    return !seen.empty() && seen.back().m_payload == "note";
  }));
}

TEST_F(TlmConnectionClientTest, TheDaemonsCloseIsReportedOnceAndTheAgentMayStartAgain) {
  StartServer();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  ASSERT_EQ(m_client->StartConnection(), TlmStatus::Success);
  // The start can return before the server has handled the announcement; without this wait, the
  // server could be stopped before it recorded the first name.
  ASSERT_TRUE(WaitFor([&] { return Ready().size() == 1; }));

  ASSERT_EQ(m_server->Stop(), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return m_closes.load() == 1; }));
  EXPECT_TRUE(Logged("Stream is closed."));
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Initialized);

  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  ASSERT_EQ(m_client->StartConnection(), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return Ready().size() == 2; }));
  auto ready = Ready();
  // The new start made a new client id, so the server sees a different stream name although it is
  // the same client.
  EXPECT_NE(ready[0], ready[1]);
  EXPECT_EQ(m_closes.load(), 1);
}

// A callback that runs while the agent lets go holds nothing: the client is destroyed on the
// agent's thread once the callback has returned, and stops its IPC library there.
TEST_F(TlmConnectionClientTest, AnAgentLettingGoWhileACallbackRunsDestroysTheClientOnItsOwnThread) {
  StartScriptedDaemon();
  // A weak reference lets the callback see the client's end without keeping it alive.
  std::weak_ptr<TlmConnectionClient> weak = m_client;
  std::promise<void> entered;
  std::atomic<bool> letGo{false};
  std::atomic<bool> returned{false};
  ASSERT_EQ(m_client->Init(
                m_endpoint, "kv7orsku",
                [&](std::shared_ptr<TlmMsg>) {
                  // A promise can be set only once, so this callback relies on the test sending a
                  // single message that the client delivers.
                  entered.set_value();
                  // `expired` turns true as soon as the last strong reference is dropped, before
                  // the destructor has finished. If the client's callbacks held it, the reference
                  // would last until this callback returned, the 5 seconds would run out and
                  // `letGo` would be false.
                  letGo = WaitFor([&] { return weak.expired(); }, 5s);
                  returned = true;
                },
                nullptr, false),
            TlmStatus::Success);
  ASSERT_EQ(m_client->StartConnection(), TlmStatus::Success);
  auto daemon = m_daemon->WaitProtocol();
  ASSERT_TRUE(daemon);
  const std::string body = "20";
  ASSERT_TRUE(daemon
                  ->SendMessageRequest(TlmOpCode::TlmToMonitorMessage, Bytes(body),
                                       static_cast<unsigned>(body.size()))
                  .has_value());
  // The agent may let go only once the callback is running; otherwise the callback might not run
  // at all.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Drops the last reference and returns only after the destructor has waited for the callback.
  // That is why `letGo` and `returned` can be checked without waiting, and why the callback may
  // use this function's locals by reference.
  m_client.reset();
  EXPECT_TRUE(letGo);
  EXPECT_TRUE(returned);
  // Stopped there: the daemon's end of the stream goes.
  EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == 1; }));
}

// Sends from other threads while the agent starts and closes its connection over and over: each
// sees one protocol whole, the old or the new one.
TEST_F(TlmConnectionClientTest, SendsMayRunWhileTheConnectionStartsAndCloses) {
  StartServer();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      while (!stop) {
        TlmStatus sent = m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, "x");
        // The 7 is a fixed id, not taken from a request; only the result of sending matters here.
        TlmStatus answered = m_client->SendIpcResponse(TlmOpCode::TlmToServiceRsp, "y", 7);
        for (TlmStatus status : {sent, answered}) {
          // Besides success, a sender may find no protocol yet (`InvalidConn`) or a protocol whose
          // stream is gone (`Unexpected`). Any other status counts as a failure.
          if (status != TlmStatus::Success && status != TlmStatus::InvalidConn &&
              status != TlmStatus::Unexpected) {
            ++failures;
          }
        }
        (void)m_client->GetState();
        // Paced: a flood would only fill the daemon's queue and the captured log.
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Failures are collected in a flag instead of asserted: an `ASSERT` would leave the function
  // with the senders still running, and destroying a joinable `std::thread` ends the process.
  bool cycled = true;
  for (size_t round = 0; cycled && round < 10; ++round) {
    cycled = m_client->StartConnection() == TlmStatus::Success &&
             WaitFor([&] { return Ready().size() == round + 1; }) &&
             m_client->CloseConnection() == TlmStatus::Success;
  }
  stop = true;
  for (auto& sender : senders) {
    sender.join();
  }
  EXPECT_TRUE(cycled);
  EXPECT_EQ(failures.load(), 0);
}

// The daemon closes the stream while the agent waits for its handshake: the start fails, and
// the end of a stream the start gave up is not reported.
TEST_F(TlmConnectionClientTest, AStreamThatEndsDuringTheHandshakeFailsOnlyTheStart) {
  m_closeOnHandshake = true;
  StartScriptedDaemon();
  ASSERT_EQ(Init(*m_client), TlmStatus::Success);
  m_client->SetHandshakeWaitForTesting(500ms);
  // The lost stream does not give the start a result of its own: no answer comes, and the start
  // ends with `Timeout`.
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Timeout);
  EXPECT_TRUE(WaitFor([&] { return DaemonClosed().size() == 1; }));
  // Must be cleared before the next start, or the daemon would close that stream too.
  m_closeOnHandshake = false;
  EXPECT_EQ(m_client->StartConnection(), TlmStatus::Success);
  EXPECT_EQ(m_client->GetState(), TlmConnectionClientState::Connected);
  EXPECT_EQ(m_closes.load(), 0);
}

}  // namespace
}  // namespace telemetry
