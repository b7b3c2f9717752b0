// The agents' connection server on a test endpoint under TLM_ROOT; agents are protocol
// endpoints of other IPC library objects of this process, over real streams. The access
// manager is a test one that answers as told.
#include "tlmConnection/tlmConnectionServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmConnection/agentEndpoints.h"
#include "tlmProtocol/protocolTestPeer.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using testing::AnsweringAgent;
using testing::Bytes;
using testing::WaitFor;

// The default third part of the stream names. A test that needs a second agent under the same
// short name passes another client id to Agent(), which makes a different full name.
constexpr const char* kClientId = "0F6A3C2E-1B7D-4E95-A2C4-7D8E9F0A1B2C";

// Builds the three-part name the server admits, so Agent("a") gives "internal#a#" followed by
// kClientId. A name without the third part, or with another first part, is refused.
std::string Agent(const std::string& name, const std::string& clientId = kClientId) {
  return "internal#" + name + "#" + clientId;
}

// What reached the owner's message callback.
struct Delivered {
  // The values are copied out of the TlmMsg inside the callback, so a test can look at them after
  // the message itself is gone.
  TlmOpCode m_op;
  std::string m_stream;
  std::string m_payload;
  uint32_t m_invokeId;

  bool operator==(const Delivered&) const = default;
};

// Builds one complete message by hand, for a peer that works with raw frames instead of a protocol
// endpoint. The version picks the header layout, and the header declares the payload size before
// the payload is copied in.
std::vector<unsigned char> Frame(unsigned char version, uint32_t invokeId, TlmOpCode op,
                                 const std::string& payload) {
  auto coder = TlmProtocol::CreateProtEncoder(version, true, invokeId, op,
                                              static_cast<unsigned>(payload.size()));
  auto frame = coder->Encode();
  std::vector<unsigned char> bytes(frame->m_buffer.get(), frame->m_buffer.get() + frame->m_size);
  // The encoder has filled in the header only. The copy relies on the encoded buffer already
  // having room for the payload behind it, because nothing here grows the vector.
  std::copy(payload.begin(), payload.end(), bytes.begin() + coder->GetHeaderLength());
  return bytes;
}

// Runs one server with recording callbacks and a set of agent clients against the same endpoint.
// The callbacks run on other threads than the test body, so results are read through locked copies
// and mostly polled for rather than expected at once.
class TlmConnectionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeSocketFolder(m_root.Path());
    // The sink is attached before the server is built, so it also catches what the server logs
    // while it is constructed. The test access manager is put in before any test reaches Init().
    m_group->AddSink(m_sink);
    m_server = std::make_shared<TlmConnectionServer>(m_group);
    m_server->SetAclMgrForTesting(m_acl);
  }
  void TearDown() override {
    // The agents go first, so that Stop() does not have to sit out its wait for their streams.
    // That wait is cut to 2 seconds here in case a stream lingers.
    m_agents.reset();
    // A test may have given the server away, which leaves this pointer null. Stop() may also
    // answer InvalidState when the test never started the server, so its result is ignored.
    if (m_server) {
      m_server->SetStopWaitForTesting(2s);
      m_server->Stop();
      m_server.reset();
    }
    // Removed last, so that lines logged by the server's destructor still reach the sink.
    m_group->RemoveSink(m_sink);
  }

  TlmConnectionServer::MessageCallback Recorder() {
    // The callback holds a plain pointer to the fixture, so the server has to be stopped before
    // the fixture goes away; TearDown() sees to that.
    return [this](std::shared_ptr<TlmMsg> msg) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_delivered.push_back({msg->GetOpCode(), TlmConnectionServer::StreamNameOf(*msg),
                             testing::Text(msg->GetData(), msg->GetSize()), msg->GetInvokeId()});
    };
  }
  TlmConnectionServer::CloseCallback CloseRecorder() {
    return [this](const quelt::PlatformString& name) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed.push_back(name);
    };
  }

  // A failed ASSERT leaves only this helper, not the test that called it. The endpoint is stored
  // because Open() and OpenStatus() connect to m_endpoint.
  void Start(const _GUID& endpoint) {
    m_endpoint = endpoint;
    ASSERT_EQ(m_server->Init(m_endpoint, Recorder(), CloseRecorder(), false), TlmStatus::Success);
    ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  }
  void Start() { Start(testing::RandomEndpoint()); }

  // Returns a copy taken under the lock, so a test can index into it while callbacks go on
  // appending.
  std::vector<Delivered> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
  }
  // Waits for at least this many messages. A test that needs an exact number has to compare the
  // size afterwards.
  bool WaitMessages(size_t count) {
    return WaitFor([&] { return Messages().size() >= count; });
  }
  std::vector<std::string> Closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }
  // Polls, because a line about a stream may be written on a server thread after the agent's own
  // call has returned. Lines written by a call the test has just made are checked with
  // m_sink->Contains() directly.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return m_sink->Contains(text); });
  }

  // An agent stream that is only connected.
  std::shared_ptr<testing::TestStream> Open(const std::string& name) {
    auto stream = m_agents->Open(m_endpoint, name);
    EXPECT_TRUE(stream.has_value()) << name;
    // A refused open records a failure and gives null, so a caller that goes on to use the stream
    // should assert on it first.
    return stream ? *stream : nullptr;
  }
  // The client is local, so a stream that was accepted ends again when this returns. A successful
  // probe on a running server therefore also leads to a close report, which tests that count
  // closes must allow for.
  TvIpcStatusCode OpenStatus(const std::string& name) {
    testing::TestIpcClient client;
    auto stream = client.Open(m_endpoint, name);
    return stream ? TvIpcStatusCode::Success : stream.error();
  }
  // The handshake's answer text.
  static std::string Handshake(testing::TestStream& stream) {
    // An error is returned as text in angle brackets. That is not valid JSON, so ServerIdOf()
    // turns it into an empty id instead of mistaking it for an answer.
    auto answer = stream.Call(TlmOpCode::TlmHandShakeReq, "");
    return answer ? *answer : fmt::format("<{}>", answer.error());
  }
  static std::string ServerIdOf(const std::string& answer) {
    // Exceptions are switched off for the parse: malformed text yields a discarded value, which is
    // not an object, and the result is the empty string.
    auto body = nlohmann::json::parse(answer, nullptr, false);
    return body.is_object() && body.contains("ServerId") ? body["ServerId"].get<std::string>()
                                                        : "";
  }
  static void Send(testing::TestStream& stream, TlmOpCode op, const std::string& body) {
    // No answer is awaited. What the server made of the message has to be observed through
    // Messages() or Logged().
    ASSERT_TRUE(stream.Protocol()
                    ->SendMessageRequest(op, Bytes(body), static_cast<unsigned>(body.size()))
                    .has_value());
  }
  // Shakes hands, announces the stream and waits until the owner has heard of it.
  void MakeReady(testing::TestStream& stream, const std::string& name) {
    // The count is taken before the announcement, so earlier deliveries do not satisfy the wait.
    // Any message counts, so another agent must not be announcing itself at the same moment.
    size_t before = Messages().size();
    ASSERT_FALSE(ServerIdOf(Handshake(stream)).empty());
    Send(stream, TlmOpCode::TlmOnMonitorReady, name);
    ASSERT_TRUE(WaitMessages(before + 1));
  }

  // Declared first and therefore destroyed last, after the server and the clients whose sockets
  // live under this root.
  testing::TestRoot m_root;
  std::shared_ptr<quelt::log::LoggerGroup> m_group = testing::ProcessLoggerGroup();
  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<testing::TestAclMgr> m_acl = std::make_shared<testing::TestAclMgr>();
  std::shared_ptr<TlmConnectionServer> m_server;
  // Held by pointer so that TearDown() can drop all the agents' streams before it stops the
  // server.
  std::unique_ptr<testing::TestIpcClient> m_agents = std::make_unique<testing::TestIpcClient>();
  _GUID m_endpoint{};
  // Guards m_delivered and m_closed. All three are declared after m_server and so are destroyed
  // before it, which is one more reason why TearDown() must release the server itself.
  std::mutex m_mutex;
  std::vector<Delivered> m_delivered;
  std::vector<std::string> m_closed;
};

// Walks the states from Idle through Started to Initialized. Repeating Start() or Stop() in the
// state it leads to succeeds with a log line, while a call that does not fit the state answers
// InvalidState.
TEST_F(TlmConnectionServerTest, EachOperationAnswersByState) {
  EXPECT_EQ(m_server->GetState(), TlmConnectionServerState::Idle);
  EXPECT_EQ(m_server->Start(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains(
      "Fail to start TlmConnectionServer, invalid state: TlmConnectionServerState::Idle."));
  EXPECT_EQ(m_server->Stop(), TlmStatus::InvalidState);
  EXPECT_EQ(m_server->SendIpcMessageToOne(Agent("a"), TlmOpCode::TlmToMonitorMessage, "x"),
            TlmStatus::InvalidState);
  EXPECT_EQ(m_server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, "x"),
            TlmStatus::InvalidState);

  Start();
  EXPECT_EQ(m_server->GetState(), TlmConnectionServerState::Started);
  EXPECT_EQ(m_server->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionServer has already started."));
  // Init() is refused only because the server is running; the next test calls it again after
  // Stop() and succeeds.
  EXPECT_EQ(m_server->Init(m_endpoint, nullptr, nullptr, false), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains(
      "Fail to initialize TlmConnectionServer, invalid state: TlmConnectionServerState::Started."));
  // Nobody is ready: sending to all reaches nobody and fails nothing.
  EXPECT_EQ(m_server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, "x"),
            TlmStatus::Success);

  EXPECT_EQ(m_server->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_server->GetState(), TlmConnectionServerState::Initialized);
  // Unlike the Stop() in Idle above, a second Stop() after a run counts as success: the server is
  // initialized and merely not running.
  EXPECT_EQ(m_server->Stop(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionServer has already stopped."));
  auto request = m_server->SendIpcRequestToOne(Agent("a"), TlmOpCode::TlmToMonitorReq, "x");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), TlmStatus::InvalidState);
}

TEST_F(TlmConnectionServerTest, ASecondInitKeepsTheServerIdAndTakesTheNewCallbacks) {
  // Counts calls to the first Init()'s callback. The first run sends only a handshake, which is
  // not passed to the owner, so the count must still be 0 at the end.
  std::atomic<int> firstCalls{0};
  m_endpoint = testing::RandomEndpoint();
  ASSERT_EQ(m_server->Init(
                m_endpoint, [&](std::shared_ptr<TlmMsg>) { ++firstCalls; }, nullptr, false),
            TlmStatus::Success);
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  auto first = Open(Agent("kv7orsku"));
  std::string answer = Handshake(*first);
  // The answer is compact JSON naming the server by an upper-case GUID.
  EXPECT_TRUE(std::regex_match(
      answer, std::regex(R"(\{"ServerId":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-)"
                         R"([0-9A-F]{12}"\})")))
      << answer;

  ASSERT_EQ(m_server->Stop(), TlmStatus::Success);
  // The endpoint given here is a new random one and is ignored. Open() below still connects to
  // m_endpoint, the one from the first Init(), and reaches the server there.
  ASSERT_EQ(m_server->Init(testing::RandomEndpoint(), Recorder(), CloseRecorder(), false),
            TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("TlmConnectionServer has already initialized."));
  // Started again on the same endpoint, with the same identity.
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  // Another client id makes another full name, so this open does not depend on the first stream's
  // name having been freed.
  auto second = Open(Agent("kv7orsku", "SECOND"));
  EXPECT_EQ(Handshake(*second), answer);
  Send(*second, TlmOpCode::TlmOnMonitorReady, "hello");
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(firstCalls.load(), 0);
}

// Checks the two gates a new stream passes: the form of its name, and the access manager's verdict
// on its peer.
TEST_F(TlmConnectionServerTest, OnlyAdmittedAgentStreamsAreAccepted) {
  Start();
  struct Case {
    std::string m_name;
    bool m_admitted;
    TvIpcStatusCode m_status;
  };
  // The malformed names come with an admitting access manager, so only the name can be the cause
  // of InvalidParam; the prefix is matched with its case. The last two rows share one valid name
  // and differ only in the verdict, which also shows that a denied stream does not keep its name
  // occupied.
  const Case cases[] = {
      {"control#kv7orsku#" + std::string(kClientId), true, TvIpcStatusCode::InvalidParam},
      {"forwarder#kv7orsku#" + std::string(kClientId), true, TvIpcStatusCode::InvalidParam},
      {"internal#kv7orsku", true, TvIpcStatusCode::InvalidParam},
      {"kv7orsku", true, TvIpcStatusCode::InvalidParam},
      {"INTERNAL#kv7orsku#" + std::string(kClientId), true, TvIpcStatusCode::InvalidParam},
      {Agent("kv7orsku"), false, TvIpcStatusCode::AccessDenied},
      {Agent("kv7orsku"), true, TvIpcStatusCode::Success},
  };
  for (const Case& c : cases) {
    m_acl->m_client = c.m_admitted;
    EXPECT_EQ(OpenStatus(c.m_name), c.m_status) << c.m_name;
  }
  EXPECT_TRUE(Logged("Access is denied on non-signed stream: " + Agent("kv7orsku")));
  EXPECT_TRUE(Logged("Invalid stream name: kv7orsku."));
  // The peer is judged by its socket's credentials: this very process.
  EXPECT_EQ(m_acl->LastPeer().pid, static_cast<unsigned>(::getpid()));
  EXPECT_EQ(m_acl->LastPeer().uid, ::geteuid());
}

TEST_F(TlmConnectionServerTest, AFullNameIsHeldByOneStreamUntilItCloses) {
  Start();
  auto first = Open(Agent("kv7orsku"));
  ASSERT_TRUE(first);
  // The full name is the key: the same name is refused while the first stream is open, and the
  // refusal leaves that stream in place.
  EXPECT_EQ(OpenStatus(Agent("kv7orsku")), TvIpcStatusCode::InvalidParam);
  EXPECT_TRUE(Logged("Connection already existed."));
  // Another client id is another agent.
  auto other = Open(Agent("kv7orsku", "OTHER"));
  ASSERT_TRUE(other);

  first->Close();
  ASSERT_TRUE(WaitFor([&] { return !Closed().empty(); }));
  EXPECT_EQ(Closed(), std::vector<std::string>{Agent("kv7orsku")});
  // Checked without waiting: by the time the close callback has run, the server has already
  // dropped the stream, so an owner reacting to the close no longer finds it.
  EXPECT_FALSE(m_server->GetPeer(Agent("kv7orsku")).has_value());
  EXPECT_EQ(OpenStatus(Agent("kv7orsku")), TvIpcStatusCode::Success);
  // The reopened stream's end is reported too; the refused twin never was a connection.
  ASSERT_TRUE(WaitFor([&] { return Closed().size() == 2; }));
  EXPECT_EQ(Closed(), (std::vector<std::string>{Agent("kv7orsku"), Agent("kv7orsku")}));
}

// Takes one stream through its stages: connected, handshake done, ready. Only from the last stage
// on do its messages reach the owner and can the owner send to it.
TEST_F(TlmConnectionServerTest, TheOwnerHearsOfReadyStreamsAndOnlyTheirMessages) {
  Start();
  const std::string name = Agent("kv7orsku");
  auto agent = Open(name);
  ASSERT_TRUE(agent);
  // Before its handshake a stream can be neither ready nor heard.
  Send(*agent, TlmOpCode::TlmOnMonitorReady, name);
  Send(*agent, TlmOpCode::TlmToServiceMessage, "too early");
  EXPECT_TRUE(Logged("Received a monitor ready message before the handshake, " + name + "."));
  ASSERT_FALSE(ServerIdOf(Handshake(*agent)).empty());
  Send(*agent, TlmOpCode::TlmToServiceMessage, "not ready yet");
  EXPECT_TRUE(Logged("Received a hand shake message from stream " + name + "."));
  // The handshake alone does not make a stream a target for sends. Until it has announced itself,
  // its name is answered like an unknown one.
  EXPECT_EQ(m_server->SendIpcMessageToOne(name, TlmOpCode::TlmToMonitorMessage, "x"),
            TlmStatus::InvalidParam);

  // The body is passed on as it is but does not identify the stream. The stream name checked below
  // is still the one the stream was opened with.
  Send(*agent, TlmOpCode::TlmOnMonitorReady, "whatever the agent says");
  Send(*agent, TlmOpCode::TlmToServiceMessage, "one");
  // This operation runs from the daemon to the agents, so it is dropped when it comes from an
  // agent. Four messages are sent from here on and three are delivered.
  Send(*agent, TlmOpCode::TlmToMonitorMessage, "not for the daemon");
  Send(*agent, TlmOpCode::TlmToServiceRsp, "two");
  ASSERT_TRUE(WaitMessages(3));
  auto delivered = Messages();
  // The exact count also covers the messages that had to be dropped. "two" was sent last on the
  // same stream, so anything wrongly let through would have been recorded before it.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].m_op, TlmOpCode::TlmOnMonitorReady);
  EXPECT_EQ(delivered[0].m_payload, "whatever the agent says");
  EXPECT_EQ(delivered[1].m_op, TlmOpCode::TlmToServiceMessage);
  EXPECT_EQ(delivered[1].m_payload, "one");
  EXPECT_EQ(delivered[2].m_op, TlmOpCode::TlmToServiceRsp);
  EXPECT_EQ(delivered[2].m_payload, "two");
  for (const auto& message : delivered) {
    EXPECT_EQ(message.m_stream, name);
  }
  // Invoke ids as the agent numbered its requests (handshake 2, readiness 4, ...).
  EXPECT_LT(delivered[0].m_invokeId, delivered[1].m_invokeId);
  EXPECT_LT(delivered[1].m_invokeId, delivered[2].m_invokeId);
  auto peer = m_server->GetPeer(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, static_cast<unsigned>(::getpid()));
  EXPECT_EQ(peer->uid, ::geteuid());
}

TEST_F(TlmConnectionServerTest, SendsReachReadyStreamsAndReportTheOneThatFails) {
  Start();
  const std::string modern = Agent("modern");
  const std::string old = Agent("old");
  auto a = Open(modern);
  ASSERT_TRUE(a);
  MakeReady(*a, modern);
  // An agent that speaks the short headers, whose payloads end at 65,535 bytes.
  auto raw = m_agents->OpenRaw(m_endpoint, old);
  ASSERT_TRUE(raw.has_value());
  // The handshake and readiness are written as raw version 1 frames, with invoke ids 0 and 1
  // chosen by hand. This is what makes the server treat the stream as an old agent.
  ASSERT_TRUE((*raw)->Send(Frame(1, 0, TlmOpCode::TlmHandShakeReq, "")));
  ASSERT_EQ((*raw)->WaitMessages(1).size(), 1u);
  ASSERT_TRUE((*raw)->Send(Frame(1, 1, TlmOpCode::TlmOnMonitorReady, old)));
  // The first message is the readiness of "modern", the second that of "old".
  ASSERT_TRUE(WaitMessages(2));

  EXPECT_EQ(m_server->SendIpcMessageToOne(modern, TlmOpCode::TlmToMonitorMessage, "cfg"),
            TlmStatus::Success);
  EXPECT_EQ(m_server->SendIpcMessageToOne(Agent("nobody"), TlmOpCode::TlmToMonitorMessage, "x"),
            TlmStatus::InvalidParam);
  EXPECT_EQ(m_server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, "all"),
            TlmStatus::Success);
  // 70,000 bytes is more than the 65,535 a short header can declare, so the message fits "modern"
  // but not "old".
  const std::string large(70000, 'x');
  // One failing stream does not end the round: "modern" still receives the large message, as
  // checked below, while the call reports the failure of "old".
  EXPECT_EQ(m_server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, large),
            TlmStatus::InvalidLength);
  EXPECT_TRUE(Logged("Failed to send message to stream: '" + old + "'."));
  EXPECT_EQ(m_server->SendIpcMessageToOne(old, TlmOpCode::TlmToMonitorMessage, large),
            TlmStatus::InvalidLength);

  auto received = a->WaitRequests(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].m_payload, "cfg");
  EXPECT_EQ(received[1].m_payload, "all");
  EXPECT_EQ(received[2].m_payload, large);
  for (const auto& request : received) {
    EXPECT_EQ(request.m_op, TlmOpCode::TlmToMonitorMessage);
  }
  // The old agent: its handshake answer, then "all" only.
  auto frames = (*raw)->WaitMessages(2);
  // Frame 0 is the handshake answer and frame 1 is "all". The large message was refused before
  // anything of it was written to this stream.
  ASSERT_EQ(frames.size(), 2u);
  TlmProtocol::ProtEncDecV1 header;
  ASSERT_EQ(header.Decode(frames[1].data(), static_cast<unsigned>(frames[1].size())),
            TlmStatus::Success);
  EXPECT_EQ(header.m_opCode, TlmOpCode::TlmToMonitorMessage);
  // In a version 1 frame the payload starts right behind the fixed-length header and runs to the
  // end of the frame.
  EXPECT_EQ(std::string(frames[1].begin() + TlmProtocol::MSG_HEADER_LEN_V1, frames[1].end()), "all");
}

TEST_F(TlmConnectionServerTest, ARequestTakesTheAnswerUnderItsInvokeIdWithinASecond) {
  Start();
  AnsweringAgent prompt;
  AnsweringAgent slow;
  // Longer than the server's kResponseWait, so the answer does come, but after the caller has
  // given up.
  slow.SetDelay(1300ms);
  ASSERT_EQ(prompt.Connect(m_endpoint, Agent("prompt")), TvIpcStatusCode::Success);
  ASSERT_EQ(slow.Connect(m_endpoint, Agent("slow")), TvIpcStatusCode::Success);
  ASSERT_TRUE(WaitMessages(2));

  auto answer = m_server->SendIpcRequestToOne(Agent("prompt"), TlmOpCode::TlmToMonitorReq, "ssid");
  ASSERT_TRUE(answer.has_value()) << TlmStatusToString(answer.error());
  // In the test of ready streams an unrequested TlmToServiceRsp went to the owner's callback. Here
  // a caller is waiting under its invoke id, so the response goes to that caller instead.
  EXPECT_EQ((*answer)->GetOpCode(), TlmOpCode::TlmToServiceRsp);
  EXPECT_EQ(testing::Text((*answer)->GetData(), (*answer)->GetSize()), "answer:ssid");
  auto requests = prompt.WaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ((*answer)->GetInvokeId(), requests[0].m_invokeId);
  // An answer is not a message for the owner.
  EXPECT_EQ(Messages().size(), 2u);

  auto start = std::chrono::steady_clock::now();
  auto late = m_server->SendIpcRequestToOne(Agent("slow"), TlmOpCode::TlmToMonitorReq, "ssid");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), TlmStatus::Timeout);
  // Only the lower bound is checked, since a busy machine may stretch the wait. It proves that the
  // call really waited and did not fail early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, TlmConnectionServer::kResponseWait);

  // Only a request that agents answer is waited for.
  auto unanswered =
      m_server->SendIpcRequestToOne(Agent("prompt"), TlmOpCode::TlmToMonitorMessage, "x");
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error(), TlmStatus::InvalidParam);
}

TEST_F(TlmConnectionServerTest, StopEndsAtItsBoundAndAStuckStreamKeepsItsNameUntilItsEnd) {
  Start();
  // This agent holds its stream open until Release(), so the server cannot see the stream end
  // while it is stopping.
  testing::HeldAgent stuck;
  ASSERT_EQ(stuck.Connect(m_endpoint, Agent("stuck")), TvIpcStatusCode::Success);
  AnsweringAgent leaving;
  ASSERT_EQ(leaving.Connect(m_endpoint, Agent("leaving")), TvIpcStatusCode::Success);
  ASSERT_TRUE(WaitMessages(1));

  m_server->SetStopWaitForTesting(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_server->Stop(), TlmStatus::Success);
  // The stuck stream uses up the whole wait, so Stop() takes at least the 300 ms set above and
  // then returns Success anyway.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(m_server->GetState(), TlmConnectionServerState::Initialized);
  EXPECT_TRUE(m_sink->Contains("Timeout for all connections closed."));
  EXPECT_TRUE(leaving.WaitClosed());
  ASSERT_TRUE(stuck.WaitEnding());
  // The owner stopped them: no close is reported.
  EXPECT_TRUE(Closed().empty());

  // The earlier timeout does not prevent a new start, although one stream of the previous run is
  // still there.
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  EXPECT_EQ(OpenStatus(Agent("stuck")), TvIpcStatusCode::InvalidParam);
  // The leftover stream keeps its entry across the restart. That is why its name is refused above
  // and its peer can still be looked up.
  EXPECT_TRUE(m_server->GetPeer(Agent("stuck")).has_value());
  stuck.Release();
  // The server is running again when the stream finally ends, so this close is reported to the
  // owner, unlike the ones during Stop().
  ASSERT_TRUE(WaitFor([&] { return !Closed().empty(); }));
  EXPECT_EQ(Closed(), std::vector<std::string>{Agent("stuck")});
  EXPECT_EQ(OpenStatus(Agent("stuck")), TvIpcStatusCode::Success);
}

TEST_F(TlmConnectionServerTest, EachAgentEndpointAdmitsItsOwnAgentOnly) {
  struct Case {
    _GUID m_endpoint;
    std::string m_asked;
  };
  // The endpoint decides which agent path the access manager is asked about. An endpoint that is
  // neither of the two known ones, such as a random one, leads to the question "either".
  const Case cases[] = {
      {g_userSessionMonitorGUID, g_tlmuPath},
      {g_webAppIpcGUID, g_brindlePath},
      {testing::RandomEndpoint(), "either"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server and access manager, so Asked() holds the question of that case
    // alone. The fixture's server stays idle.
    auto server = std::make_shared<TlmConnectionServer>(m_group);
    auto acl = std::make_shared<testing::TestAclMgr>();
    server->SetAclMgrForTesting(acl);
    // The owner may leave out both callbacks; streams are still accepted and closed.
    ASSERT_EQ(server->Init(c.m_endpoint, nullptr, nullptr, false), TlmStatus::Success);
    ASSERT_EQ(server->Start(), TlmStatus::Success);
    m_endpoint = c.m_endpoint;
    EXPECT_EQ(OpenStatus(Agent("agent")), TvIpcStatusCode::Success);
    EXPECT_EQ(acl->Asked(), std::vector<std::string>{c.m_asked});
    EXPECT_EQ(server->Stop(), TlmStatus::Success);
  }
}

TEST_F(TlmConnectionServerTest, NamesThePeerChoseAreEscapedInTheLog) {
  Start();
  // The name holds a real line break and an escape byte. It is still a valid three-part name and
  // is accepted; only its form in the log changes.
  const std::string name = "internal#kv7\norsku\x1b[2J#" + std::string(kClientId);
  auto agent = Open(name);
  ASSERT_TRUE(agent);
  const std::string escaped = "internal#kv7\\norsku\\x1B[2J#" + std::string(kClientId);
  EXPECT_TRUE(Logged("Incoming new stream request: " + escaped + "."));
  EXPECT_TRUE(Logged("Accepted internal stream: " + escaped + "."));
  // Looks through every captured line, not just the two expected above, so a raw line break in any
  // other message fails the test as well.
  for (const std::string& line : m_sink->Texts()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Owners send from inside their callbacks, and request from their own threads, while agents
// come and go.
TEST_F(TlmConnectionServerTest, OwnersMaySendFromCallbacksWhileAgentsComeAndGo) {
  constexpr int kAgents = 6;
  std::atomic<int> closesSeen{0};
  std::mutex readyMutex;
  std::vector<std::string> ready;
  // The server keeps its callbacks, so a shared pointer captured in one would be a cycle that
  // keeps the server alive for good. The callbacks lock the weak pointer for the length of a call
  // instead.
  std::weak_ptr<TlmConnectionServer> weak = m_server;
  m_endpoint = testing::RandomEndpoint();
  ASSERT_EQ(m_server->Init(
                m_endpoint,
                [&, weak](std::shared_ptr<TlmMsg> msg) {
                  auto server = weak.lock();
                  if (!server || msg->GetOpCode() != TlmOpCode::TlmOnMonitorReady) {
                    return;
                  }
                  auto name = TlmConnectionServer::StreamNameOf(*msg);
                  // The send must already succeed here, so the stream has to count as ready before
                  // the owner hears of it. It also runs on the delivering thread, so the server
                  // may not hold a lock that sending needs while it calls back.
                  EXPECT_EQ(server->SendIpcMessageToOne(name, TlmOpCode::TlmToMonitorMessage,
                                                        "welcome"),
                            TlmStatus::Success);
                  (void)server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, "hello all");
                  // Taken only after the sends, so that readyMutex is not held across calls into
                  // the server.
                  std::lock_guard<std::mutex> lock(readyMutex);
                  ready.push_back(name);
                },
                [&, weak](const quelt::PlatformString& name) {
                  if (auto server = weak.lock()) {
                    // Gone already: not ready any more.
                    if (server->SendIpcMessageToOne(name, TlmOpCode::TlmToMonitorMessage, "x") ==
                        TlmStatus::InvalidParam) {
                      // Counts a close only if the stream is already refused as a target. The
                      // final wait for kAgents closes therefore checks this for every agent.
                      ++closesSeen;
                    }
                  }
                },
                false),
            TlmStatus::Success);
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);

  std::atomic<bool> stop{false};
  std::set<std::string> answered;
  std::thread owner([&] {
    while (!stop) {
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> lock(readyMutex);
        // The names are copied so that the requests run without the lock. A request may block
        // until its answer comes, and the ready callback needs the same mutex to add further
        // names.
        names = ready;
      }
      for (const auto& name : names) {
        auto answer = m_server->SendIpcRequestToOne(name, TlmOpCode::TlmToMonitorReq, "q");
        // Names stay in the list after their agents have left, so failed requests are expected in
        // later rounds. Only an answer is recorded.
        if (answer) {
          std::lock_guard<std::mutex> lock(readyMutex);
          answered.insert(name);
        }
        (void)m_server->GetPeer(name);
      }
      (void)m_server->SendIpcMessageToAll(TlmOpCode::TlmToMonitorMessage, "tick");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      AnsweringAgent agent;
      EXPECT_EQ(agent.Connect(m_endpoint, Agent("agent" + std::to_string(i))),
                TvIpcStatusCode::Success);
      auto seen = [&](TlmOpCode op, const std::string& payload) {
        // Asks for no minimum number and no waiting time, so it looks at what has arrived so far;
        // the WaitFor below does the repeating.
        for (const auto& request : agent.WaitRequests(0, 0ms)) {
          if (request.m_op == op && request.m_payload == payload) {
            return true;
          }
        }
        return false;
      };
      const std::string name = Agent("agent" + std::to_string(i));
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(readyMutex);
        return seen(TlmOpCode::TlmToMonitorMessage, "welcome") && answered.contains(name);
      }));
      // The agent leaves only after it was welcomed and has answered a request, so all six names
      // are sure to be in the answered set at the end.
      agent.Close();
      EXPECT_TRUE(agent.WaitClosed());
    });
  }
  for (auto& agent : agents) {
    agent.join();
  }
  // The owner thread is kept running until all closes are seen, so its requests and broadcasts
  // overlap with streams going away.
  EXPECT_TRUE(WaitFor([&] { return closesSeen.load() == kAgents; }));
  stop = true;
  owner.join();
  // Read without the lock, because the owner thread was the only one to write the set and it has
  // been joined.
  EXPECT_EQ(answered.size(), static_cast<size_t>(kAgents));
}

TEST_F(TlmConnectionServerTest, AServerReleasedInsideItsOwnCallbackStillStops) {
  std::promise<void> released;
  std::chrono::steady_clock::duration took{};
  m_endpoint = testing::RandomEndpoint();
  std::shared_ptr<TlmConnectionServer> owned = m_server;
  // Leaves "owned" as the test's only reference, so the reset in the callback can destroy the
  // server. TearDown() finds null and skips its stop.
  m_server.reset();
  ASSERT_EQ(owned->Init(
                m_endpoint,
                [&](std::shared_ptr<TlmMsg>) {
                  // The owner lets go here, so the server is destroyed inside its own callback.
                  if (owned) {
                    auto start = std::chrono::steady_clock::now();
                    owned.reset();
                    // Written before set_value() and read after the future is ready. The promise
                    // orders the two, so this needs no atomic.
                    took = std::chrono::steady_clock::now() - start;
                    released.set_value();
                  }
                },
                nullptr, false),
            TlmStatus::Success);
  ASSERT_EQ(owned->Start(), TlmStatus::Success);
  AnsweringAgent agent;
  ASSERT_EQ(agent.Connect(m_endpoint, Agent("kv7orsku")), TvIpcStatusCode::Success);
  ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
  // The destructor returns at once: the IPC library is stopped elsewhere, not on its own queue,
  // where it would wait for itself until its links time out. Nothing is logged from there.
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(m_sink->Contains("Start to destruct TlmConnectionServer."));
  // And it is stopped: the agent's stream ends, the endpoint goes away.
  EXPECT_TRUE(agent.WaitClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return OpenStatus(Agent("late")) != TvIpcStatusCode::Success; }));
}

// A callback that runs while the owner lets go holds nothing: the server is destroyed on the
// owner's thread once the callback has returned, and stops its IPC library there, never on the
// library's queue (where it would outlive a process that exits meanwhile).
TEST_F(TlmConnectionServerTest, AnOwnerLettingGoWhileACallbackRunsDestroysTheServerOnItsOwnThread) {
  // Lets the callback see when the last owning reference is gone without holding one itself.
  std::weak_ptr<TlmConnectionServer> weak = m_server;
  std::promise<void> entered;
  std::atomic<bool> letGo{false};
  std::atomic<bool> returned{false};
  m_endpoint = testing::RandomEndpoint();
  ASSERT_EQ(m_server->Init(
                m_endpoint,
                [&](std::shared_ptr<TlmMsg> msg) {
                  // The promise can be fulfilled only once, so just the readiness message may get
                  // past this point.
                  if (msg->GetOpCode() != TlmOpCode::TlmOnMonitorReady) {
                    return;
                  }
                  entered.set_value();
                  // If the delivering code held a shared pointer to the server during the call,
                  // the weak pointer would not expire; the wait would then run out after 5 seconds
                  // and leave letGo false.
                  letGo = WaitFor([&] { return weak.expired(); }, 5s);
                  returned = true;
                },
                nullptr, false),
            TlmStatus::Success);
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  AnsweringAgent agent;
  ASSERT_EQ(agent.Connect(m_endpoint, Agent("kv7orsku")), TvIpcStatusCode::Success);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Dropping the last reference expires the weak pointer at once, which lets the callback finish,
  // while the destructor waits for that callback. Both flags can therefore be checked right after
  // this line without polling.
  m_server.reset();
  EXPECT_TRUE(letGo);
  EXPECT_TRUE(returned);
  // The destructor ran to its end on this thread, so its last line is already in the sink. In the
  // test before this one, the destructor's log lines are absent.
  EXPECT_TRUE(m_sink->Contains("Destruct TlmConnectionServer completed."));
  EXPECT_TRUE(agent.WaitClosed(5s));
}

}  // namespace
}  // namespace telemetry
