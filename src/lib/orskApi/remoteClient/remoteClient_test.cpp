// The client side of the protocol against a scripted daemon over the real IPC library.
#include "orskApi/remoteClient/remoteClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "log/loggerGroup.h"
#include "orskApi/orskApiTestSupport.h"
#include "orskApi/remoteClient/remoteForwarderClient.h"
#include "orskApi/remoteClient/serverConnection.h"
#include "testSupport/captureSink.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {
namespace {

using testing::ClientTestEnv;
using ::testing::ElementsAre;
using testing::FakeDaemon;
using ::testing::HasSubstr;

// A random endpoint, so that a leftover of another case is never met.
_GUID TestEndpoint() {
  _GUID guid{};
  guid.Data1 = static_cast<uint32_t>(::getpid());
  guid.Data2 = 0x7E57;
  guid.Data3 = 0xC11E;
  return guid;
}

class RemoteClientTest : public ::testing::Test {
 protected:
  RemoteClientTest()
      : m_endpoint(TestEndpoint()),
        m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace)),
        m_client(std::make_shared<RemoteClient>()) {
    m_group->AddSink(m_sink);
    m_client->SetExpectedServerForTesting(testing::ThisProcessAsServer());
  }
  ~RemoteClientTest() override { m_client->Uninit(); }

  void StartDaemon(FakeDaemon::Script script = FakeDaemon::DefaultReply,
                   FakeDaemon::Admission admission = nullptr) {
    m_daemon = std::make_unique<FakeDaemon>(m_endpoint, std::move(script), std::move(admission));
    ASSERT_EQ(m_daemon->Status(), TvIpcStatusCode::Success);
  }

  quelt::expected<std::shared_ptr<ServerConnection>, TlmStatus> Connect(
      const std::string& name = "host", std::function<void()> onClosed = nullptr) {
    EXPECT_EQ(m_client->Init(m_endpoint, m_group), TlmStatus::Success);
    return m_client->CreateConnection(std::move(onClosed), name);
  }

  std::shared_ptr<RemoteForwarderClient> Forwarder(
      const std::shared_ptr<ServerConnection>& connection, const std::string& name = "fwd",
      RemoteForwarderClient::MessageCallback onMessage = nullptr,
      std::function<void()> onClosed = nullptr) {
    auto client = connection->CreateForwarderClient(onMessage, onClosed, name, false);
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
  }

  bool Logged(const std::string& text) const { return m_sink->Contains(text); }

  ClientTestEnv m_env;
  _GUID m_endpoint;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<RemoteClient> m_client;
  std::unique_ptr<FakeDaemon> m_daemon;
};

const std::regex kClientId("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

TEST_F(RemoteClientTest, ControlStreamIsNamedAfterTheConnectionAndShakesHandsWithAnEmptyBody) {
  StartDaemon();
  for (const auto& [given, field] :
       std::vector<std::pair<std::string, std::string>>{{"host", "host"}, {"", "client"}}) {
    auto connection = Connect(given);
    ASSERT_TRUE(connection.has_value()) << given;
    auto stream = m_daemon->WaitStream("control#" + field + "#");
    ASSERT_NE(stream, nullptr) << given;
    std::string clientId = (*connection)->GetClientId();
    EXPECT_TRUE(std::regex_match(clientId, kClientId)) << clientId;
    EXPECT_EQ(stream->m_name, "control#" + field + "#" + clientId);
    auto requests = m_daemon->WaitRequests(stream, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].m_op, TlmOpCode::TlmHandShakeReq);
    EXPECT_EQ(requests[0].m_body, "");
    EXPECT_EQ((*connection)->GetServerId(), FakeDaemon::kServerId);
  }
  EXPECT_EQ(m_client->GetConnectionCount(), 2u);
  EXPECT_TRUE(Logged("Handshake successful."));
}

TEST_F(RemoteClientTest, AHandshakeAnswerThatIsNotAServerIdFailsAndClosesTheStream) {
  struct Case {
    std::string name;
    FakeDaemon::Reply reply;
    TlmStatus expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, TlmStatus::Timeout, "Failed to receive handshake response"},
      {"another op",
       std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"ServerId\":\"x\"}")),
       TlmStatus::Unexpected, "Expect TlmOpCode::TlmHandShakeRsp, but got TlmSubscribeRsp."},
      {"not JSON", std::make_pair(TlmOpCode::TlmHandShakeRsp, std::string("ServerId")),
       TlmStatus::Unexpected, "Invalid handshake response."},
      {"an array", std::make_pair(TlmOpCode::TlmHandShakeRsp, std::string("[\"x\"]")),
       TlmStatus::Unexpected, "Invalid handshake response."},
      {"no member", std::make_pair(TlmOpCode::TlmHandShakeRsp, std::string("{}")),
       TlmStatus::Unexpected, "Invalid handshake response."},
      {"a number", std::make_pair(TlmOpCode::TlmHandShakeRsp, std::string("{\"ServerId\":7}")),
       TlmStatus::Unexpected, "Invalid handshake response."},
  };
  std::mutex mutex;
  FakeDaemon::Reply current;
  StartDaemon([&](const std::string&, TlmOpCode, const std::string&) {
    std::lock_guard lock(mutex);
    return current;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    {
      std::lock_guard lock(mutex);
      current = c.reply;
    }
    if (c.reply) {
      testing::RestoreResponseWait();
    } else {
      testing::ShortenResponseWait();
    }
    auto connection = Connect();
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error(), c.expected) << c.name;
    bool logged = false;
    for (const std::string& text : m_sink->Texts()) {
      logged = logged || text.find(c.line) != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.name;
    // The stream is closed before the connection is dropped, not left open at the daemon.
    auto stream = m_daemon->WaitStream("control#", i);
    ASSERT_NE(stream, nullptr) << c.name;
    EXPECT_TRUE(m_daemon->WaitClosed(stream)) << c.name;
  }
  EXPECT_EQ(m_client->GetConnectionCount(), 0u);
}

TEST_F(RemoteClientTest, ADaemonOfAnotherUserOrExecutableIsRefusedAndItsStreamClosed) {
  StartDaemon();
  struct Case {
    std::string name;
    ExpectedServer expected;
    std::string line;
    bool signatureChecked;
  };
  ExpectedServer otherUser = testing::ThisProcessAsServer();
  otherUser.uid = 65534;
  ExpectedServer otherExecutable = testing::ThisProcessAsServer();
  otherExecutable.executable = "/usr/sbin/kv7orsk";
  ExpectedServer builtInPath = testing::ThisProcessAsServer();
  builtInPath.executable.clear();  // the daemon's own path under TLM_ROOT
  const std::vector<Case> cases = {
      {"another user", otherUser, "Tlm server is not running as root.", false},
      {"another executable", otherExecutable, "Tlm server is not trusted.", true},
      {"the daemon's path", builtInPath, "Tlm server is not trusted.", true},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    auto client = std::make_shared<RemoteClient>();
    client->SetExpectedServerForTesting(c.expected);
    ASSERT_EQ(client->Init(m_endpoint, m_group), TlmStatus::Success);
    auto connection = client->CreateConnection(nullptr, "host");
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error(), TlmStatus::Unexpected) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
    EXPECT_EQ(Logged("Tlm server is not trusted."), c.signatureChecked) << c.name;
    auto stream = m_daemon->WaitStream("control#", index++);
    ASSERT_NE(stream, nullptr) << c.name;
    EXPECT_TRUE(m_daemon->WaitClosed(stream)) << c.name;
    EXPECT_TRUE(m_daemon->WaitRequests(stream, 0).empty()) << "no handshake for " << c.name;
    client->Uninit();
  }
}

TEST_F(RemoteClientTest, AnEndpointFolderThatIsNotTheDaemonsIsNeverConnected) {
  StartDaemon();
  std::string socketPath = quelt::ipc::endpointSocketPath(m_endpoint);
  std::string folder = socketPath.substr(0, socketPath.rfind('/'));
  struct Case {
    std::string name;
    std::function<void()> apply;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"another owner", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       [&] { ::chown(folder.c_str(), ::geteuid(), ::getegid()); }},
      {"writable by others", [&] { ::chmod(folder.c_str(), 0757); },
       [&] { ::chmod(folder.c_str(), 0755); }},
      {"writable by the group", [&] { ::chmod(folder.c_str(), 0775); },
       [&] { ::chmod(folder.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    c.apply();
    auto connection = Connect();
    c.undo();
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error(), TlmStatus::Unexpected) << c.name;
  }
  EXPECT_TRUE(Logged("Tlm server endpoint folder is not trusted."));
  EXPECT_TRUE(m_daemon->StreamNames().empty());
  // The same folder as the daemon made it is trusted.
  EXPECT_TRUE(Connect().has_value());
}

TEST_F(RemoteClientTest, NoDaemonFailsAtOnce) {
  auto connection = Connect();
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), TlmStatus::Unexpected);
  EXPECT_TRUE(Logged("Failed to create control stream, status: Unexpected"));
}

TEST_F(RemoteClientTest, ForwarderStreamsAreNumberedPerConnectionAlsoAcrossFailures) {
  StartDaemon(FakeDaemon::DefaultReply, [](const std::string& name) {
    return name.rfind("forwarder#refused#", 0) == 0
               ? std::optional<TvIpcStatusCode>(TvIpcStatusCode::AccessDenied)
               : std::nullopt;
  });
  auto connection = Connect("host");
  ASSERT_TRUE(connection.has_value());
  std::string id = (*connection)->GetClientId();
  auto refused = (*connection)->CreateForwarderClient(nullptr, nullptr, "refused", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlmStatus::Unexpected);
  EXPECT_TRUE(Logged("Failed to create forwarder stream."));
  auto named = Forwarder(*connection, "fwd");
  auto unnamed = Forwarder(*connection, "");
  ASSERT_NE(named, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(*named->GetStreamName(), "forwarder#fwd#" + id + "#1");
  EXPECT_EQ(*unnamed->GetStreamName(), "forwarder#host#" + id + "#2");
  auto staticClient = (*connection)->CreateForwarderClient(nullptr, nullptr, "tv", true);
  ASSERT_TRUE(staticClient.has_value());
  EXPECT_EQ(*(*staticClient)->GetStreamName(), "staticforwarder#tv#" + id + "#3");
  EXPECT_EQ((*connection)->GetForwarderCount(), 3u);

  auto anonymous = Connect("");
  ASSERT_TRUE(anonymous.has_value());
  auto first = Forwarder(*anonymous, "");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->GetStreamName(), "forwarder#client#" + (*anonymous)->GetClientId() + "#0");
}

TEST_F(RemoteClientTest, NamesThatWouldShiftTheStreamNameFieldsAreRefused) {
  StartDaemon();
  auto refused = Connect("a#b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TlmStatus::InvalidParam);
  auto connection = Connect("host");
  ASSERT_TRUE(connection.has_value());
  auto forwarder = (*connection)->CreateForwarderClient(nullptr, nullptr, "x#1", false);
  ASSERT_FALSE(forwarder.has_value());
  EXPECT_EQ(forwarder.error(), TlmStatus::InvalidParam);
  EXPECT_EQ(m_daemon->StreamNames().size(), 1u);
}

TEST_F(RemoteClientTest, RequestBodiesCarryTheServerIdAndSortedMembers) {
  StartDaemon();
  auto connection = Connect();
  ASSERT_TRUE(connection.has_value());
  auto forwarder = Forwarder(*connection);
  ASSERT_NE(forwarder, nullptr);
  auto stream = m_daemon->WaitStream("forwarder#");
  ASSERT_NE(stream, nullptr);

  EXPECT_EQ(forwarder->Subscribe(1, "Process", "App Start", 8, 2, "{\"filter\":\"x\"}"),
            TlmStatus::Success);
  EXPECT_EQ(forwarder->Subscribe(0, "Process", "[{\"eventName\":\"A\"}]"), TlmStatus::Success);
  // Not answered by the scripted daemon: the short response wait runs out.
  testing::ShortenResponseWait();
  EXPECT_EQ(forwarder->SetRefreshToken("tok", "eu"), TlmStatus::Timeout);
  EXPECT_EQ(forwarder->SetEventAttribute("{\"other\":1,\"attributes\":{\"k\":[1,2]}}"),
            TlmStatus::Timeout);
  EXPECT_EQ(forwarder->SendTvCapabilities("{\"c\":1}"), TlmStatus::Timeout);
  EXPECT_EQ(forwarder->QuorvTvSetConfig("{\"t\":1}"), TlmStatus::Timeout);
  EXPECT_EQ(forwarder->QueryForwarderStatus(), TlmStatus::Success);

  const std::string id = std::string("\"ServerId\":\"") + FakeDaemon::kServerId + "\"";
  auto requests = m_daemon->WaitRequests(stream, 7);
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::pair<TlmOpCode, std::string>> seen;
  for (const auto& request : requests) {
    seen.emplace_back(request.m_op, request.m_body);
  }
  EXPECT_THAT(
      seen,
      ElementsAre(
          std::make_pair(
              TlmOpCode::TlmSubscribeReq,
              "{" + id +
                  ",\"apiFlags\":1,\"eventConfiguration\":\"{\\\"filter\\\":\\\"x\\\"}\","
                  "\"eventFlags\":8,\"eventName\":\"App Start\",\"eventVersion\":2,"
                  "\"trackerName\":\"Process\"}"),
          std::make_pair(TlmOpCode::TlmSubscribeSpecReq,
                         "{" + id +
                             ",\"apiFlags\":0,\"eventsJson\":\"[{\\\"eventName\\\":\\\"A\\\"}]\","
                             "\"trackerName\":\"Process\"}"),
          std::make_pair(TlmOpCode::TlmRefreshTokenSet,
                         "{" + id + ",\"kelAuthUrlRegion\":\"eu\",\"refreshToken\":\"tok\"}"),
          std::make_pair(TlmOpCode::TlmSetAttributeReq,
                         "{" + id + ",\"attributes\":{\"k\":[1,2]}}"),
          std::make_pair(TlmOpCode::TlmTvCapabilitiesReq,
                         "{" + id + ",\"tvCapabilities\":\"{\\\"c\\\":1}\"}"),
          std::make_pair(TlmOpCode::TlmQuorvTvSetConfigReq,
                         "{" + id + ",\"tvConfig\":\"{\\\"t\\\":1}\"}"),
          std::make_pair(TlmOpCode::TlmQureyForwarderStatus, "{" + id + "}")));
  // The token travels, but never into a log line.
  for (const std::string& text : m_sink->Texts()) {
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
  }
}

TEST_F(RemoteClientTest, RequestsWithBadArgumentsSendNothing) {
  StartDaemon();
  auto connection = Connect();
  ASSERT_TRUE(connection.has_value());
  auto forwarder = Forwarder(*connection);
  ASSERT_NE(forwarder, nullptr);
  auto stream = m_daemon->WaitStream("forwarder#");
  for (const char* attributes : {"[1]", "{\"other\":1}", "attributes", ""}) {
    EXPECT_EQ(forwarder->SetEventAttribute(attributes), TlmStatus::Unexpected) << attributes;
  }
  EXPECT_EQ(forwarder->SendTvCapabilities(""), TlmStatus::Unexpected);
  EXPECT_EQ(forwarder->QuorvTvSetConfig(""), TlmStatus::Unexpected);
  const std::string badUtf8 = "\xff\xfe";
  EXPECT_EQ(forwarder->Subscribe(0, "Process", badUtf8), TlmStatus::InvalidParam);
  const std::string array = "[1]";
  EXPECT_EQ(forwarder->SendRequestWithServerId(TlmOpCode::TlmSubscribeReq,
                                               reinterpret_cast<const unsigned char*>(array.data()),
                                               static_cast<unsigned int>(array.size())),
            TlmStatus::InvalidParam);
  EXPECT_TRUE(Logged("Attributes is invalid."));
  EXPECT_TRUE(Logged("Torvane capabilities is invalid."));
  EXPECT_TRUE(Logged("Config json is invalid."));
  // A request that does reach the daemon afterwards is the first one it sees.
  EXPECT_EQ(forwarder->Subscribe(0, "Process", "[]"), TlmStatus::Success);
  auto requests = m_daemon->WaitRequests(stream, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_op, TlmOpCode::TlmSubscribeSpecReq);
}

TEST_F(RemoteClientTest, RepliesBecomeTheirResultOrTheDocumentedError) {
  struct Case {
    FakeDaemon::Reply reply;
    TlmStatus expected;
  };
  const std::vector<Case> cases = {
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"Result\":0}")),
       TlmStatus::Success},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp,
                      std::string("{\"ErrInfo\":\"no such tracker\",\"Result\":8}")),
       TlmStatus::NotFound},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"Result\":14}")),
       TlmStatus::AuthenticateFail},
      {std::make_pair(TlmOpCode::TlmSubscribeSpecRsp, std::string("{\"Result\":0}")),
       TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("Result")), TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("[0]")), TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{}")), TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"Result\":\"0\"}")),
       TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"Result\":0.5}")),
       TlmStatus::Unexpected},
      {std::make_pair(TlmOpCode::TlmSubscribeRsp, std::string("{\"Result\":4294967296}")),
       TlmStatus::Unexpected},
      {std::nullopt, TlmStatus::Timeout},
  };
  std::mutex mutex;
  FakeDaemon::Reply current;
  StartDaemon([&](const std::string& stream, TlmOpCode op, const std::string& body) {
    if (op == TlmOpCode::TlmHandShakeReq) {
      return FakeDaemon::DefaultReply(stream, op, body);
    }
    std::lock_guard lock(mutex);
    return current;
  });
  auto connection = Connect();
  ASSERT_TRUE(connection.has_value());
  auto forwarder = Forwarder(*connection);
  ASSERT_NE(forwarder, nullptr);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      current = c.reply;
    }
    if (!c.reply) {
      testing::ShortenResponseWait();
    }
    EXPECT_EQ(forwarder->Subscribe(0, "T", "E", 8, 1, ""), c.expected)
        << (c.reply ? c.reply->second : std::string("no reply"));
  }
  EXPECT_TRUE(Logged("Return error info from server: no such tracker."));
  EXPECT_TRUE(Logged("Expect TlmSubscribeRsp, but got TlmSubscribeSpecRsp."));
  EXPECT_TRUE(Logged("Invalid event data."));
  EXPECT_TRUE(Logged("Failed to receive response, opCode:TlmSubscribeRsp, status:Timeout."));
}

TEST_F(RemoteClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  // The daemon answers with the requested version as the result.
  StartDaemon([](const std::string& stream, TlmOpCode op, const std::string& body) {
    if (op != TlmOpCode::TlmSubscribeReq) {
      return FakeDaemon::DefaultReply(stream, op, body);
    }
    std::smatch version;
    std::regex_search(body, version, std::regex("\"eventVersion\":([0-9]+)"));
    return FakeDaemon::Reply(
        std::make_pair(TlmOpCode::TlmSubscribeRsp, "{\"Result\":" + version[1].str() + "}"));
  });
  auto connection = Connect();
  ASSERT_TRUE(connection.has_value());
  auto forwarder = Forwarder(*connection);
  ASSERT_NE(forwarder, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 20; ++i) {
        uint32_t version = 2 + t * 5 + (i % 5);  // 2..21: statuses that are not success
        if (forwarder->Subscribe(0, "T", "E", 8, version, "") != static_cast<TlmStatus>(version)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RemoteClientTest, TheDaemonsRequestsReachTheMessageCallbackInOrder) {
  StartDaemon();
  auto connection = Connect();
  ASSERT_TRUE(connection.has_value());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<TlmOpCode, std::string>> received;
  auto forwarder = Forwarder(*connection, "fwd", [&](std::shared_ptr<TlmMsg> msg) {
    std::lock_guard lock(mutex);
    received.emplace_back(
        msg->GetOpCode(),
        std::string(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize()));
    arrived.notify_all();
  });
  ASSERT_NE(forwarder, nullptr);
  auto stream = m_daemon->WaitStream("forwarder#");
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(m_daemon->Send(stream, TlmOpCode::TlmOnEventReq, "event " + std::to_string(i)));
  }
  ASSERT_TRUE(m_daemon->Send(stream, TlmOpCode::TlmForwarderStatusUpdate, "{}"));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, testing::kTestWait, [&] { return received.size() == 51; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(received[i], std::make_pair(TlmOpCode::TlmOnEventReq, "event " + std::to_string(i)));
  }
  EXPECT_EQ(received[50].first, TlmOpCode::TlmForwarderStatusUpdate);
}

TEST_F(RemoteClientTest, TheDaemonClosingTheControlStreamClosesForwardersThenTheConnection) {
  StartDaemon();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    notices.push_back(std::move(what));
    changed.notify_all();
  };
  auto connection = Connect("host", [&] { note("connection"); });
  ASSERT_TRUE(connection.has_value());
  auto first = Forwarder(*connection, "a", nullptr, [&] { note("forwarder"); });
  auto second = Forwarder(*connection, "b", nullptr, [&] { note("forwarder"); });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  m_daemon->Close(m_daemon->WaitStream("control#"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::kTestWait, [&] { return notices.size() == 3; }));
    EXPECT_THAT(notices, ElementsAre("forwarder", "forwarder", "connection"));
  }
  EXPECT_EQ(m_client->GetConnectionCount(), 0u);
  EXPECT_EQ((*connection)->GetForwarderCount(), 0u);
  EXPECT_TRUE(m_daemon->WaitClosed(m_daemon->WaitStream("forwarder#a#")));
  EXPECT_TRUE(m_daemon->WaitClosed(m_daemon->WaitStream("forwarder#b#")));

  // Closed for good: requests and new forwarders are refused at once.
  EXPECT_EQ(first->Subscribe(0, "T", "E", 8, 1, ""), TlmStatus::InvalidState);
  EXPECT_EQ(first->QueryForwarderStatus(), TlmStatus::InvalidState);
  first->CloseRemoteForwarderClient();
  EXPECT_TRUE(Logged("Forwarder stream has already been closed."));
  auto late = (*connection)->CreateForwarderClient(nullptr, nullptr, "c", false);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), TlmStatus::InvalidState);
  EXPECT_TRUE(Logged("ServerConnection has beem closed."));
  std::lock_guard lock(mutex);
  EXPECT_EQ(notices.size(), 3u);
}

TEST_F(RemoteClientTest, ClosingAConnectionWaitsForItsForwardersAndUninitClosesTheRest) {
  StartDaemon();
  std::atomic<int> closed{0};
  auto connection = Connect("one", [&] { ++closed; });
  auto other = Connect("two", [&] { ++closed; });
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(other.has_value());
  auto forwarder = Forwarder(*connection);
  ASSERT_NE(forwarder, nullptr);
  (*connection)->CloseConnection();
  EXPECT_EQ((*connection)->GetForwarderCount(), 0u);
  EXPECT_TRUE(m_daemon->WaitClosed(m_daemon->WaitStream("forwarder#")));
  EXPECT_EQ(m_client->Uninit(), TlmStatus::Success);
  EXPECT_EQ(m_client->GetConnectionCount(), 0u);
  EXPECT_EQ(closed.load(), 2);
  EXPECT_FALSE(m_client->IsInitialized());
  EXPECT_FALSE(Logged("Timeout for all connections closed."));
  // A later Init starts it again.
  EXPECT_TRUE(Connect().has_value());
}

TEST_F(RemoteClientTest, InitStartsOnceAndUninitWithoutInitDoesNothing) {
  EXPECT_EQ(m_client->Init(m_endpoint, m_group), TlmStatus::Success);
  EXPECT_EQ(m_client->Init(m_endpoint, nullptr), TlmStatus::Success);
  EXPECT_TRUE(Logged("RemoteClient alreay inited."));
  EXPECT_EQ(m_sink->Count("Remote client inited."), 1u);
  EXPECT_EQ(m_client->Uninit(), TlmStatus::Success);
  EXPECT_EQ(m_sink->Count("Remote client uninit completed."), 1u);
  EXPECT_EQ(m_client->Uninit(), TlmStatus::Success);
  EXPECT_TRUE(Logged("Stopping closing all connections, inited: false."));
  EXPECT_EQ(m_sink->Count("Remote client uninit completed."), 1u);
}

TEST_F(RemoteClientTest, CreateConnectionBeforeInitIsRefused) {
  auto connection = m_client->CreateConnection(nullptr, "host");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), TlmStatus::InvalidState);
}

}  // namespace
}  // namespace telemetry
