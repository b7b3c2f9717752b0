// The remote server with the process-wide tracker register and a fake tracker on a test
// endpoint under TLM_ROOT; clients speak the protocol over real IPC streams.
#include "remoteServer/remoteServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "config/memoryStorage.h"
#include "protobuf/remoteEvent/eventEnvelope.pb.h"
#include "remoteServer/remoteDiag.h"
#include "remoteServer/remoteForwarder.h"
#include "testSupport/captureSink.h"
#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"
#include "tlmConnection/clientConnection.h"
#include "tlmProtocol/protocolTestPeer.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using nlohmann::json;
using testing::FakeTracker;
using testing::LaunchData;
using testing::TestStream;

// The id that the name helpers fall back on, so `Control()` and `Forwarder("x")` without a second
// argument belong to the same client connection.
constexpr const char* kClientId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string Control(const std::string& clientId = kClientId) {
  return std::string("control#app#") + clientId;
}
// The full name serves twice: a client opens the stream with it, and the register holds the
// forwarder under the same string, so tests also pass the result to `GetForwarder`.
std::string Forwarder(const std::string& name, const std::string& clientId = kClientId) {
  return "forwarder#" + name + "#" + clientId;
}

// The configuration travels as a string that itself holds JSON, not as a nested object:
// `{{"filter", "app = \"Safari\""}}` is dumped once on its own and then escaped again by the outer
// `dump()`.
std::string SubscribeBody(const std::string& serverId, const json& configuration = nullptr) {
  return json{{"ServerId", serverId},
              {"trackerName", "FakeTracker"},
              {"eventName", "Launch"},
              {"eventFlags", 8},
              {"eventVersion", 1},
              {"eventConfiguration", configuration.is_null() ? "" : configuration.dump()}}
      .dump();
}

// `SetUp` prepares only the folder, the allow-list and the log capture. Most tests then call
// `StartServer`; those that need their own settings, access manager or state order call
// `StartRegister` and build `m_server` and `m_client` themselves. `TearDown` copes with either way
// and with a test that stopped halfway.
class RemoteServerTest : public ::testing::Test {
 protected:
  // Whether a line was logged, waiting for it: the log line of a refusal may follow the answer.
  bool Logged(const std::string& text) {
    return testing::WaitFor([&] { return m_sink->Contains(text); });
  }

  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    testing::MakeSocketFolder(m_root.Path());
    // An allow-list without this program: only the administrator passes the peer checks.
    telemetry::testing::WriteFile(m_root.Under("/Library/Security/TrustedCodeDigests"),
                                  std::string(64, '0') + "\n", 0644);
    m_group = testing::ProcessLoggerGroup();
    m_group->AddSink(m_sink);
  }

  // The process-wide register, started.
  void StartRegister() {
    // Tests in one process share this register, so a test that starts it relies on `TearDown` to
    // stop it before the next one starts it again.
    m_register = TrackerRegister::GetInstance();
    ASSERT_EQ(m_register->Start(quelt::config::CreateMemoryStorage(), m_group), TlmStatus::Success);
  }

  // The tracker is created before the server listens, so that the first subscription to
  // "FakeTracker" already finds it. `Init` gets no settings and no access manager here, which
  // means the default queue bounds and the daemon's own peer checks.
  void StartServer() {
    StartRegister();
    ASSERT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
    // The cast reaches the members that only the fake has, such as `RaiseEvent` and `Requests`,
    // with which tests drive and watch the tracker.
    m_tracker = std::dynamic_pointer_cast<FakeTracker>(m_register->GetTracker("FakeTracker"));
    m_server = std::make_shared<RemoteServer>(m_register, nullptr);
    ASSERT_EQ(m_server->Init(m_endpoint, nullptr, m_group), TlmStatus::Success);
    ASSERT_EQ(m_server->Start(), TlmStatus::Success);
    m_client = std::make_unique<testing::TestIpcClient>();
  }

  // The order matters: the client goes first, and the sink leaves the logger group before the
  // shutdown can log into it. The server stops before the register, because its connections keep
  // their forwarders there. The pointers are null when a test was skipped or failed early, and a
  // `Stop` in the wrong state merely returns InvalidState, which is ignored here.
  void TearDown() override {
    m_client.reset();
    m_group->RemoveSink(m_sink);
    if (m_server) {
      m_server->Stop();
      m_server.reset();
    }
    if (m_register) {
      m_register->Stop();
    }
  }

  // A function that returns a value cannot use the ASSERT macros, so a refused stream is recorded
  // as a failure and comes back as null; callers that go on to use the stream assert on it
  // themselves.
  std::shared_ptr<TestStream> Open(const std::string& name) {
    auto stream = m_client->Open(m_endpoint, name);
    EXPECT_TRUE(stream.has_value())
        << name << ": " << (stream ? "" : TvIpcStatusCodeName(stream.error()));
    return stream ? *stream : nullptr;
  }

  // The server identifier of a handshake on `control`.
  std::string Handshake(const std::shared_ptr<TestStream>& control) {
    auto answer = control->Call(TlmOpCode::TlmHandShakeReq, "");
    if (!answer) {
      return "";
    }
    // With exceptions switched off, text that is not JSON parses to a discarded value, which is
    // not an object. Every kind of failure thus ends in the same result, which the callers' check
    // for 36 characters catches.
    auto body = json::parse(*answer, nullptr, false);
    return body.is_object() && body.contains("ServerId") && body["ServerId"].is_string()
               ? body["ServerId"].get<std::string>()
               : "";
  }

  std::string Call(const std::shared_ptr<TestStream>& stream, TlmOpCode op,
                   const std::string& body) {
    // An IPC error is turned into text in angle brackets. It can never equal an expected JSON
    // answer, so the comparison in the test fails and prints the error.
    auto answer = stream->Call(op, body);
    return answer ? *answer : fmt::format("<{}>", answer.error());
  }

  // Declared first and therefore destroyed last, after the server and the client that use files
  // and sockets under it.
  telemetry::testing::TestRoot m_root;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink =
      std::make_shared<telemetry::testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register;
  std::shared_ptr<FakeTracker> m_tracker;
  // googletest builds a new fixture object for each test, so each test draws its own endpoint.
  _GUID m_endpoint = testing::RandomEndpoint();
  // Held by a shared pointer because the server derives from `enable_shared_from_this` and its
  // callbacks keep weak references to it.
  std::shared_ptr<RemoteServer> m_server;
  std::unique_ptr<testing::TestIpcClient> m_client;
};

TEST_F(RemoteServerTest, HandshakeGivesANewServerIdEachTime) {
  StartServer();
  auto control = Open(Control());
  ASSERT_TRUE(control);
  std::string first = Handshake(control);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << first;
  std::string second = Handshake(control);
  EXPECT_EQ(second.size(), 36u);
  EXPECT_NE(first, second);
  // The second handshake on the same stream replaces the identifier; the connection does not go on
  // accepting the first one beside it.
  EXPECT_EQ(m_server->GetConnection(kClientId)->GetServerId(), second);
  // Other operations are not served on the control stream.
  auto none = control->Call(TlmOpCode::TlmSubscribeReq, "{}", std::chrono::milliseconds(200));
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(Logged("Received an unsupported message: 11."));
}

TEST_F(RemoteServerTest, SubscribedEventsReachTheClientAsEnvelopes) {
  StartServer();
  auto control = Open(Control());
  std::string serverId = Handshake(control);
  auto plain = Open(Forwarder("plain"));
  auto filtered = Open(Forwarder("filtered"));
  ASSERT_TRUE(plain && filtered);

  EXPECT_EQ(Call(plain, TlmOpCode::TlmSubscribeReq, SubscribeBody(serverId)), R"({"Result":0})");
  EXPECT_EQ(Call(filtered, TlmOpCode::TlmSubscribeReq,
                 SubscribeBody(serverId, {{"filter", "app = \"Safari\""}})),
            R"({"Result":0})");
  // Both subscriptions must have reached the tracker before the first event is raised, or one of
  // the streams could miss "Safari".
  ASSERT_TRUE(testing::WaitFor([&] { return m_tracker->Requests().size() >= 2; }));

  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("Safari"));
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("Mail"));
  // Collects the data events received so far. It reads the stream's whole list again on each call,
  // so it can be polled, and it skips envelopes of another event type, such as the markers around
  // a subscription.
  auto dataEvents = [](const std::shared_ptr<TestStream>& stream) {
    std::vector<std::string> texts;
    for (const auto& request : stream->Requests()) {
      EventEnvelope envelope;
      if (request.m_op == TlmOpCode::TlmOnEventReq && envelope.ParseFromString(request.m_payload) &&
          envelope.eventtype() == 1) {
        texts.push_back(envelope.trackername() + "/" + envelope.eventname() + " " +
                        envelope.eventdataformat() + " " + envelope.eventdata());
      }
    }
    return texts;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return dataEvents(plain).size() == 2; }));
  EXPECT_EQ(dataEvents(plain),
            (std::vector<std::string>{R"(FakeTracker/Launch JSON {"app":"Safari"})",
                                      R"(FakeTracker/Launch JSON {"app":"Mail"})"}));
  ASSERT_TRUE(testing::WaitFor([&] { return dataEvents(filtered).size() == 1; }));
  EXPECT_EQ(dataEvents(filtered),
            (std::vector<std::string>{R"(FakeTracker/Launch JSON {"app":"Safari"})"}));
}

// The endpoint as the test peer takes it: 32 hex digits of its 16 bytes.
std::string EndpointArgument(const _GUID& endpoint) {
  std::string text;
  // The bytes are written as they lie in memory, not in the order of a printed GUID: on a
  // little-endian machine the first field 0x8BCEF482 becomes "82f4ce8b". The peer copies the bytes
  // straight back into a `_GUID`, so both sides agree as long as they run on the same machine.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&endpoint);
  for (size_t i = 0; i < sizeof(endpoint); ++i) {
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

TEST_F(RemoteServerTest, AClientThatStopsReadingLosesItsOwnEventsOnly) {
  // The steps of `StartServer` are repeated here because this test has to pass settings to `Init`.
  StartRegister();
  ASSERT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
  m_tracker = std::dynamic_pointer_cast<FakeTracker>(m_register->GetTracker("FakeTracker"));
  // 262144 bytes, room for at most about 131 events of 2000 characters. The byte bound is
  // therefore reached long before the frame bound, which keeps its default of 65536.
  constexpr uint64_t kBoundBytes = 256 * 1024;
  auto settings = quelt::config::CreateMemoryStorage(
      {{quelt::config::Key("RemoteServer/ForwarderQueueMaxBytes"),
        quelt::config::Value(static_cast<int>(kBoundBytes))}});
  m_server = std::make_shared<RemoteServer>(m_register, nullptr);
  ASSERT_EQ(m_server->Init(m_endpoint, settings, m_group), TlmStatus::Success);
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  m_client = std::make_unique<testing::TestIpcClient>();

  // A client process that will stop, and one in this process that goes on reading.
  const std::string stoppedId = "5A5A5A5A-0000-0000-0000-000000000001";
  // The slow reader has to be a process of its own: SIGSTOP halts a whole process, and in this one
  // it would halt the server too.
  testing::ChildProcess stopped(TLM_REMOTE_TEST_PEER,
                                {"--read", EndpointArgument(m_endpoint), stoppedId}, {},
                                testing::ChildProcess::Session::kOwn);
  // The peer prints "ready" only after its subscription was answered, so its forwarder can be
  // looked up in the register below.
  ASSERT_TRUE(stopped.WaitForOutput("ready")) << stopped.Output();
  auto control = Open(Control());
  std::string serverId = Handshake(control);
  auto reading = Open(Forwarder("reading"));
  ASSERT_TRUE(reading);
  ASSERT_EQ(Call(reading, TlmOpCode::TlmSubscribeReq, SubscribeBody(serverId)), R"({"Result":0})");
  auto stoppedForwarder = std::dynamic_pointer_cast<RemoteForwarder>(
      m_register->GetForwarder(Forwarder("reader", stoppedId)));
  ASSERT_TRUE(stoppedForwarder);
  auto readingForwarder =
      std::dynamic_pointer_cast<RemoteForwarder>(m_register->GetForwarder(Forwarder("reading")));
  ASSERT_TRUE(readingForwarder);
  // One request from each of the two clients; raising events earlier would spoil the exact counts
  // at the end.
  ASSERT_TRUE(testing::WaitFor([&] { return m_tracker->Requests().size() >= 2; }));

  stopped.Signal(SIGSTOP);
  // Far more than the socket's buffers and the bound hold: 4000 events of 2 KB.
  constexpr int kEvents = 4000;
  const std::string app(2000, 'x');
  uint64_t mostQueued = 0;
  size_t readingGot = 0;
  // Takes what has arrived off the stream and adds its data events to `readingGot`. Each event is
  // taken once, so the sum over all calls is the number received.
  auto countEvents = [&](std::chrono::milliseconds wait) {
    for (const auto& request : reading->TakeRequests(wait)) {
      EventEnvelope envelope;
      readingGot += request.m_op == TlmOpCode::TlmOnEventReq &&
                            envelope.ParseFromString(request.m_payload) && envelope.eventtype() == 1
                        ? 1
                        : 0;
    }
  };
  for (int i = 0; i < kEvents; ++i) {
    m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>(app));
    // Sampled after every single event, so that a short peak above the bound is noticed as well.
    mostQueued = std::max(mostQueued, stoppedForwarder->GetConnector()->GetQueued().bytes);
    // The reading client keeps up, as a client that reads does: on a loaded machine its reads
    // lag behind the raising, and the bound holds for what waits for it too.
    ASSERT_TRUE(testing::WaitFor([&] {
      countEvents(std::chrono::milliseconds(0));
      // The next event is raised only when at most 131072 bytes wait for the reading client. One
      // more event of about 2 KB then cannot push it over the bound, so an overflow there would be
      // a real error and not a slow machine.
      return readingForwarder->GetConnector()->GetQueued().bytes <= kBoundBytes / 2;
    })) << i;
  }
  // What waits for the stopped client stays within the bound, and the other gets everything.
  EXPECT_LE(mostQueued, kBoundBytes);
  EXPECT_GT(stoppedForwarder->GetOverflowCount(), 0u);
  EXPECT_EQ(readingForwarder->GetOverflowCount(), 0u);
  // The last events may still be under way when the loop ends. The wait accepts more than the
  // expected number, and the exact comparison after it then reveals duplicates.
  EXPECT_TRUE(testing::WaitFor([&] {
    countEvents(std::chrono::milliseconds(10));
    return readingGot >= static_cast<size_t>(kEvents);
  })) << readingGot;
  EXPECT_EQ(readingGot, static_cast<size_t>(kEvents));

  // Once it reads again it gets what was kept for it, then new events; the rest was counted
  // and logged once, when the episode ended.
  stopped.Signal(SIGCONT);
  // The queue must be empty before the counter is read and "end" is raised. Otherwise "end" could
  // itself be dropped for lack of room, and the peer would wait for it in vain and exit with 5.
  ASSERT_TRUE(
      testing::WaitFor([&] { return stoppedForwarder->GetConnector()->GetQueued().frames == 0; }));
  const uint64_t overflow = stoppedForwarder->GetOverflowCount();
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("end"));
  ASSERT_EQ(stopped.Wait(std::chrono::seconds(30)), 0) << stopped.Output();
  std::vector<std::string> lines = stopped.OutputLines();
  ASSERT_EQ(lines.size(), 2u) << stopped.Output();
  // The first line is "ready", the second the number of events read before "end". Each raised
  // event must be either read or counted as dropped: with 3700 dropped, the peer has to report
  // exactly 300.
  EXPECT_EQ(std::stoull(lines[1]) + overflow, static_cast<uint64_t>(kEvents));
  EXPECT_TRUE(Logged(fmt::format(
      "Dropped {} events of remote forwarder {}: the client did not read them in time (at most "
      "65536 frames, {} bytes wait)",
      overflow, Forwarder("reader", stoppedId), kBoundBytes)));
  // Still the value from before "end" was raised: the client reads again, so nothing more is
  // dropped.
  EXPECT_EQ(stoppedForwarder->GetOverflowCount(), overflow);
}

TEST_F(RemoteServerTest, RequestsWithAnotherServerIdAreRefused) {
  StartServer();
  auto control = Open(Control());
  auto early = Open(Forwarder("early"));  // admitted before the handshake
  std::string serverId = Handshake(control);
  auto late = Open(Forwarder("late"));
  ASSERT_TRUE(early && late);
  const std::string refused = R"({"ErrInfo":"Invalid server id in the message.","Result":14})";
  std::string other = serverId;
  // Changes one character and keeps the length, so the id stays well formed and is still certain
  // to differ: a leading '0' becomes '1', anything else becomes '0'.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(Call(late, TlmOpCode::TlmSubscribeReq, SubscribeBody(other)), refused);
  // The id is the right one, yet this stream was opened before the handshake that issued it, and
  // that decides.
  EXPECT_EQ(Call(early, TlmOpCode::TlmSubscribeReq, SubscribeBody(serverId)), refused);
  EXPECT_EQ(Call(early, TlmOpCode::TlmSubscribeReq, SubscribeBody("")), refused);
  // The same stream was refused with a wrong id above; a refusal does not close it or spoil it for
  // a correct request.
  EXPECT_EQ(Call(late, TlmOpCode::TlmSubscribeReq, SubscribeBody(serverId)), R"({"Result":0})");
}

TEST_F(RemoteServerTest, ClosingTheControlStreamEndsTheClientsForwarders) {
  StartServer();
  auto control = Open(Control());
  std::string serverId = Handshake(control);
  std::vector<std::shared_ptr<TestStream>> forwarders;
  for (const char* name : {"a", "b", "c"}) {
    forwarders.push_back(Open(Forwarder(name)));
    ASSERT_TRUE(forwarders.back());
    ASSERT_TRUE(m_register->GetForwarder(Forwarder(name)));
  }
  EXPECT_EQ(m_server->GetConnection(kClientId)->GetForwarderStreamCount(), 3u);

  // The client closes only its control stream; that the forwarder streams close as well is the
  // server's doing.
  control->Close();
  for (const auto& forwarder : forwarders) {
    EXPECT_TRUE(forwarder->WaitClosed());
  }
  ASSERT_TRUE(testing::WaitFor([&] { return m_server->GetConnectionCount() == 0; }));
  for (const char* name : {"a", "b", "c"}) {
    // The register is polled separately, since an empty connection table does not by itself show
    // that each forwarder has left the register.
    EXPECT_TRUE(testing::WaitFor([&] { return !m_register->GetForwarder(Forwarder(name)); }))
        << name;
  }
  EXPECT_TRUE(Logged(
      fmt::format("ClientConnection is removed from connection table for client {}.", kClientId)));
  // A forwarder stream of the client that has gone is refused.
  auto after = m_client->Open(m_endpoint, Forwarder("d"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), TvIpcStatusCode::InvalidParam);
  EXPECT_TRUE(Logged(fmt::format("Not found client id {}, rejected", kClientId)));
}

TEST_F(RemoteServerTest, StreamsThatNoConnectionServesAreRejected) {
  StartServer();
  auto control = Open(Control());
  ASSERT_TRUE(control);
  Handshake(control);
  // Takes the name "once", so that the case below that opens it again meets a forwarder that
  // already exists.
  ASSERT_TRUE(Open(Forwarder("once")));
  struct Case {
    std::string name;
    const char* log;
  };
  // Apart from the unknown client and the two malformed names, the cases carry the id of a live
  // connection, so it is the type or the name that gets them refused. The name with a real line
  // break must appear in the log with the break escaped, which keeps the entry on one line.
  const Case cases[] = {
      {Forwarder("x", "UNKNOWN"), "Not found client id UNKNOWN, rejected"},
      {"internal#agent#" + std::string(kClientId), ""},
      {"tracker#t#" + std::string(kClientId), ""},
      {"forwarder#only", "Invalid stream name: forwarder#only."},
      {"bad\nname", "Invalid stream name: bad\\nname."},
      {Control(), ""},  // the client id is connected already
      {Forwarder("once"), "Found no specified forwarder: once, reject the request."},
      {"staticforwarder#FakeForwarder#" + std::string(kClientId),
       "Found no specified forwarder: FakeForwarder, reject the request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = m_client->Open(m_endpoint, c.name);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), TvIpcStatusCode::InvalidParam);
    // A case without a log text checks the status alone.
    if (*c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
  // The first connection of the id is still the one that answers.
  EXPECT_EQ(Handshake(control).size(), 36u);
  // None of the refused streams left an entry in the connection table.
  EXPECT_EQ(m_server->GetConnectionCount(), 1u);
}

TEST_F(RemoteServerTest, ConnectionsWaitingForTheirHandshakeAreCappedPerUser) {
  StartServer();
  std::vector<std::shared_ptr<TestStream>> waiting;
  for (size_t i = 0; i < RemoteServer::kMaxPendingConnectionsPerUser; ++i) {
    // Each connection has its own client id, CLIENT-0 to CLIENT-15, so that none is refused as a
    // duplicate and only the cap is tested.
    waiting.push_back(Open(Control(fmt::format("CLIENT-{}", i))));
    ASSERT_TRUE(waiting.back());
  }
  auto refused = m_client->Open(m_endpoint, Control("ONE-TOO-MANY"));
  ASSERT_FALSE(refused.has_value());
  // AccessDenied tells the cap apart from a client id that is already taken, which gives
  // InvalidParam.
  EXPECT_EQ(refused.error(), TvIpcStatusCode::AccessDenied);
  // A handshake makes room.
  EXPECT_EQ(Handshake(waiting[0]).size(), 36u);
  // After one handshake 15 connections are waiting, so this one is the sixteenth and still fits.
  EXPECT_TRUE(Open(Control("NOW-THERE-IS-ROOM")));
}

TEST_F(RemoteServerTest, StatesAndRestart) {
  StartRegister();
  m_server = std::make_shared<RemoteServer>(m_register, nullptr);
  // Before `Init` the server is Idle, and neither `Start` nor `Stop` is allowed.
  EXPECT_EQ(m_server->Start(), TlmStatus::InvalidState);
  EXPECT_EQ(m_server->Stop(), TlmStatus::InvalidState);
  ASSERT_EQ(m_server->Init(m_endpoint, nullptr, m_group), TlmStatus::Success);
  EXPECT_EQ(m_server->Init(m_endpoint, nullptr, m_group), TlmStatus::InvalidState);
  EXPECT_TRUE(Logged("Fail to Init RemoteServer, invalid state: RemoteServerState::Inited."));
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  EXPECT_EQ(m_server->Start(), TlmStatus::InvalidState);

  m_client = std::make_unique<testing::TestIpcClient>();
  auto control = Open(Control());
  ASSERT_TRUE(control);
  // The client is connected but has not shaken hands; `Stop` must close such a connection too.
  EXPECT_EQ(m_server->Stop(), TlmStatus::Success);
  EXPECT_TRUE(control->WaitClosed());
  EXPECT_EQ(m_server->GetConnectionCount(), 0u);
  // `Stop` leads back to Inited, not to Idle. That is why a second `Stop` is refused, while
  // `Start` below works without another `Init`.
  EXPECT_EQ(m_server->Stop(), TlmStatus::InvalidState);
  EXPECT_TRUE(Logged("RemoteServer already stopped, state: RemoteServerState::Inited."));

  // Listening again on the same endpoint.
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  m_client = std::make_unique<testing::TestIpcClient>();
  auto again = Open(Control());
  ASSERT_TRUE(again);
  EXPECT_EQ(Handshake(again).size(), 36u);
}

// What a client process running as `uid` got when it opened each of `names`: one IPC status
// per stream (0 when accepted), or nothing when it failed or did not end in time.
std::vector<uint32_t> OpenAsUser(uid_t uid, const _GUID& endpoint,
                                 const std::vector<std::string>& names) {
  std::string guid;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&endpoint);
  for (size_t i = 0; i < sizeof(endpoint); ++i) {
    guid += fmt::format("{:02x}", bytes[i]);
  }
  std::vector<std::string> args = {TLM_REMOTE_TEST_PEER, std::to_string(uid), guid};
  args.insert(args.end(), names.begin(), names.end());
  // These pointers lead into the strings of `args`, which must not be changed or moved until the
  // process has been spawned. The list ends with a null pointer, as `posix_spawn` requires.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that `adddup2` makes as its
  // standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until end of file, which comes once the child has gone, because this process has closed
  // its own copy of the write end. Polling for 100 ms at a time lets the loop notice the deadline
  // even when the child prints nothing.
  while (spawned == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (spawned != 0) {
    return {};
  }
  // Its output ends while it exits: it may take a moment longer to become waitable.
  int status = 0;
  pid_t ended = 0;
  // WNOHANG returns 0 while the child still runs. The deadline is the one set before reading, so
  // output and exit share the 20 seconds.
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still running at the deadline, or the wait failed: the child is killed and then waited for
  // without WNOHANG, so that no zombie stays behind.
  if (ended != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return {};
  }
  // The peer exits with 2 for bad arguments and 3 when it could not change its user. Either gives
  // an empty list, which cannot be mistaken for a list of refusals.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  std::vector<uint32_t> statuses;
  std::istringstream lines(text);
  for (uint32_t value = 0; lines >> value;) {
    statuses.push_back(value);
  }
  return statuses;
}

TEST_F(RemoteServerTest, PeerRunningAsAnotherUserIsRefused) {
  // The peer calls `setgroups`, `setgid` and `setuid` to become another user, which an ordinary
  // user may not do.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a peer as another user";
  }
  // The other user must reach the endpoint's socket under the test root.
  ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
  StartServer();
  auto control = Open(Control());  // ours, as root
  ASSERT_TRUE(control);
  Handshake(control);
  // The forwarder stream names our connection's client id: the peer's own user decides.
  auto statuses = OpenAsUser(65534, m_endpoint, {Control("OTHER-USER"), Forwarder("theirs")});
  // One status per name in the order given; the peer goes on to the second stream after the first
  // is refused.
  EXPECT_EQ(statuses,
            (std::vector<uint32_t>{static_cast<uint32_t>(TvIpcStatusCode::AccessDenied),
                                   static_cast<uint32_t>(TvIpcStatusCode::AccessDenied)}));
  EXPECT_TRUE(Logged("Access is denied on control stream: control#app#OTHER-USER"));
  EXPECT_TRUE(Logged(fmt::format("Access is denied on forwarder stream: {}", Forwarder("theirs"))));
  EXPECT_FALSE(m_register->GetForwarder(Forwarder("theirs")));
  EXPECT_EQ(m_server->GetConnectionCount(), 1u);
}

// A checker that a test gives the server in place of the daemon's.
class RefusingAcl : public AclMgr {
 public:
  // The base class gets a null argument; the two checks overridden here answer no for every peer
  // without looking at its credentials.
  RefusingAcl() : AclMgr(nullptr) {}
  bool IsRunningAsAdmin(const PeerCredentials&) const override { return false; }
  bool IsSignedTvClient(const PeerCredentials&) const override { return false; }
};

TEST_F(RemoteServerTest, TheCheckerOfInitDecidesAboutPeers) {
  StartRegister();
  m_server = std::make_shared<RemoteServer>(m_register, nullptr);
  ASSERT_EQ(m_server->Init(m_endpoint, nullptr, m_group, std::make_shared<RefusingAcl>()),
            TlmStatus::Success);
  ASSERT_EQ(m_server->Start(), TlmStatus::Success);
  m_client = std::make_unique<testing::TestIpcClient>();
  // The same process opens this very stream successfully in the other tests. Here it is the first
  // connection, so neither the cap nor a taken id can be the cause, and the refusal comes from the
  // access manager given to `Init`.
  auto refused = m_client->Open(m_endpoint, Control());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TvIpcStatusCode::AccessDenied);
}

}  // namespace
}  // namespace telemetry
