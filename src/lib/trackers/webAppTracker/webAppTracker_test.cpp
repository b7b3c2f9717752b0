// The web-application tracker over a real connection server on a test endpoint under TLM_ROOT,
// with extension hosts that are protocol endpoints of this process (an access manager that
// admits them), and a forwarder of the analytics tables.
#include "trackers/webAppTracker/webAppTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"
#include "tlmConnection/agentChannelTestSupport.h"
#include "tlmProtocol/protocolTestPeer.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"
#include "trackers/webAppTracker/webAppEvent.h"
#include "trackers/webAppTracker/webAppExtensionConfig.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using quelt::config::Key;
using quelt::config::Value;

constexpr const char* kName = "WebAppTracker";

std::string Stream(int n) {
  return fmt::format("internal#brindle#0F6A3C2E-1B7D-4E95-A2C4-7D8E9F0A1B{:02}", n);
}

// The tracker with a server that admits the test's hosts.
class TestWebAppTracker : public WebAppTracker {
 public:
  using WebAppTracker::WebAppTracker;

  std::shared_ptr<TlmConnectionServer> Server() const { return m_made; }
  Lock HoldMutex() { return Lock(m_mutex); }

 protected:
  std::shared_ptr<TlmConnectionServer> MakeConnectionServer() override {
    m_made = WebAppTracker::MakeConnectionServer();
    m_made->SetAclMgrForTesting(std::make_shared<TestAclMgr>());
    m_made->SetStopWaitForTesting(5s);
    return m_made;
  }

 private:
  std::shared_ptr<TlmConnectionServer> m_made;
};

// An extension host: connects and announces itself, sends op 19 bodies, keeps op 20 bodies.
class Host {
 public:
  bool Connect(const _GUID& endpoint, const std::string& name) {
    m_name = name;
    return m_agent.Connect(endpoint, name) == TvIpcStatusCode::Success;
  }
  void Send(const std::string& body) {
    (void)m_agent.Protocol()->SendMessageRequest(TlmOpCode::TlmToServiceMessage, Bytes(body),
                                                 static_cast<unsigned>(body.size()));
  }
  // The op 20 bodies, once there are at least `count` (or after a bounded wait).
  std::vector<std::string> Configs(size_t count) {
    std::vector<std::string> bodies;
    WaitFor([&] {
      bodies.clear();
      for (const auto& request : m_agent.WaitRequests(0, 0ms)) {
        if (request.m_op == TlmOpCode::TlmToMonitorMessage) {
          bodies.push_back(request.m_payload);
        }
      }
      return bodies.size() >= count;
    });
    return bodies;
  }
  void Close() { m_agent.Close(); }
  const std::string& Name() const { return m_name; }

 private:
  AnsweringAgent m_agent;
  std::string m_name;
};

std::string Connect(const std::string& versions, const std::string& extra =
                                                     R"(,"browser":"Firefox","browser_version":"121.0","extension_version":"2.3")") {
  return R"({"type":"command","payload":{"action":"connect","supported_versions":)" + versions +
         extra + "}}";
}

std::string Speed(const std::string& members) {
  return R"({"type":"metrics","payload":{"version":1,"event":"speed","host":"mail.example.org")" +
         members + "}}";
}

const char* kElevenDurations = R"(,"duration":[100,-1,2,3,4,5,6,7,-1,9.5,0])";

class WebAppTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSocketFolder(m_root.Path());
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
    ASSERT_TRUE(m_extensionSettings->WriteValue(
        Key("RemoteConfig", '/'), Value(quelt::PlatformString("{'mode':'allowlist','allowlist':['a','b']}"))));
    ASSERT_EQ(m_register->Start(m_settings, m_group), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<TestWebAppTracker>(kName, m_settings, m_extensionSettings,
                                                           m_group, m_endpoint),
              TlmStatus::Success);
    m_tracker = std::static_pointer_cast<TestWebAppTracker>(m_register->GetTracker(kName));
    auto forwarder = m_register->CreateForwarder<FakeForwarder>("Fake");
    ASSERT_TRUE(forwarder);
    m_forwarder = *forwarder;
  }
  void TearDown() override {
    m_hosts.clear();
    m_forwarder.reset();
    m_tracker.reset();
    m_register->Stop();
  }

  void Subscribe() {
    ASSERT_EQ(m_forwarder->Subscribe(
                  kName, {Sub("web_app_speed", 8, 1, PropertiesDescType::Quorv),
                          Sub("web_app_error", 8, 1, PropertiesDescType::Quorv)}),
              TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Started; }));
  }
  void Unsubscribe() {
    m_forwarder->Unsubscribe(kName,
                             std::vector<quelt::PlatformString>{"web_app_speed", "web_app_error"});
    ASSERT_TRUE(WaitFor([&] { return m_tracker->GetState() == TrackerState::Stopped; }, 20s));
  }
  Host& AddHost(int n) {
    m_hosts.push_back(std::make_unique<Host>());
    EXPECT_TRUE(m_hosts.back()->Connect(m_endpoint, Stream(n)));
    return *m_hosts.back();
  }
  // A connected host with its record.
  Host& ConnectedHost(int n) {
    Host& host = AddHost(n);
    host.Send(Connect("[1]"));
    EXPECT_EQ(host.Configs(1).size(), 1u);
    return host;
  }
  bool Logged(const std::string& text, size_t count = 1) {
    return WaitFor([&] { return m_sink->Count(text) >= count; });
  }

  // The analytics properties of the data events received so far: name -> text, with the event
  // name under "#event"; absent optionals are left out.
  std::vector<std::map<std::string, std::string>> TakeEvents() {
    std::vector<std::map<std::string, std::string>> events;
    for (const auto& received : m_forwarder->TakeReceived()) {
      if (!received.m_event->IsDataEvent()) {
        continue;
      }
      const EventData& data = *received.m_event->GetData();
      std::map<std::string, std::string> properties{{"#event", received.m_event->GetEventName()}};
      for (const auto& property : data.GetQuorvPropertiesDesc(1)) {
        if (property.m_hasValue(data)) {
          properties[property.m_name] = property.m_toString(data);
        }
      }
      events.push_back(std::move(properties));
    }
    return events;
  }
  // Handles one body as from a stream without a record, and returns the events it raised.
  std::vector<std::map<std::string, std::string>> Handle(const std::string& body) {
    m_tracker->HandleMessage(TlmOpCode::TlmToServiceMessage, body, "internal#brindle#none");
    return TakeEvents();
  }

  TestRoot m_root;
  const _GUID m_endpoint = RandomEndpoint();
  std::shared_ptr<quelt::config::MemoryStorage> m_settings = quelt::config::CreateMemoryStorage();
  std::shared_ptr<quelt::config::MemoryStorage> m_extensionSettings =
      quelt::config::CreateMemoryStorage();
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register = std::make_shared<TrackerRegister>();
  std::shared_ptr<TestWebAppTracker> m_tracker;
  std::shared_ptr<FakeForwarder> m_forwarder;
  std::vector<std::unique_ptr<Host>> m_hosts;
};

TEST(WebAppNegotiationTest, TheHighestSharedVersionOfTwoSortedWalks) {
  struct Case {
    std::vector<int32_t> client;
    std::vector<int32_t> server;
    int32_t negotiated;
  };
  const Case cases[] = {
      {{1}, {1}, 1},         {{2}, {1}, -1},         {{2, 1}, {1}, -1},
      {{1, 2}, {1}, 1},      {{}, {1}, -1},          {{1}, {}, -1},
      {{1, 2, 3}, {2, 3}, 3}, {{-5, 1, 4}, {1, 4, 9}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebAppTracker::ResolveNegotiateVersion(c.client, c.server), c.negotiated)
        << ::testing::PrintToString(c.client);
  }
}

TEST_F(WebAppTrackerTest, WithoutASubscriberNothingListens) {
  Host host;
  EXPECT_FALSE(host.Connect(m_endpoint, Stream(1)));
  Subscribe();
  EXPECT_TRUE(host.Connect(m_endpoint, Stream(1)));
}

TEST_F(WebAppTrackerTest, ConnectCommandsAreNegotiatedAndAnswered) {
  Subscribe();
  struct Case {
    std::string body;
    std::optional<std::string> reply;  // none: rejected without an answer
    bool record;
    const char* line;
  };
  const std::string allow =
      R"({"payload":{"allowlist":["a","b"],"mode":"allowlist","negotiate_version":1},"type":"config"})";
  const std::string none = R"({"payload":{"negotiate_version":-1},"type":"config"})";
  const Case cases[] = {
      {Connect("[1]"), allow, true, "Receive new connect message, negotiate version is 1"},
      {Connect("[2]"), none, false, "Receive new connect message, negotiate version is -1"},
      {Connect("[2,1]"), none, false, "Receive new connect message, negotiate version is -1"},
      {Connect("[1,2]"), allow, true, "Receive new connect message, negotiate version is 1"},
      {Connect("[1.0]"), std::nullopt, false,
       "Invalid connect message: the item in supported_versions is not valid"},
      // Not narrowed into version 1.
      {Connect("[4294967297]"), std::nullopt, false,
       "Invalid connect message: the item in supported_versions is not valid"},
      {Connect("[]"), std::nullopt, false, "Invalid connect message: supported_versions is empty"},
      {Connect("1"), std::nullopt, false,
       "Invalid connect message: supported_versions is not array type"},
      {R"({"type":"command","payload":{"action":"connect"}})", std::nullopt, false,
       "Invalid connect message: payload don't contains supported_versions"},
      {R"({"type":"command","payload":{"action":"disconnect"}})", std::nullopt, false,
       "Unsupported action in command message: disconnect"},
      {R"({"type":"command","payload":{"action":7}})", std::nullopt, false,
       "Invalid command message: action is not string type"},
      {R"({"type":"command","payload":{}})", std::nullopt, false,
       "Invalid command message: payload don't contains action"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Host& host = AddHost(++n);
    const size_t before = m_sink->CountContaining(c.line);
    host.Send(c.body);
    ASSERT_TRUE(WaitFor([&] { return m_sink->CountContaining(c.line) >= before + 1; })) << c.line;
    if (c.reply) {
      EXPECT_EQ(host.Configs(1), std::vector<std::string>{*c.reply});
    } else {
      // A marker behind it shows that nothing was answered before.
      host.Send(Connect("[3]"));
      EXPECT_EQ(host.Configs(1), std::vector<std::string>{none});
    }
    auto record = m_tracker->GetBrowserExtension(host.Name());
    EXPECT_EQ(record.has_value(), c.record);
    if (record) {
      EXPECT_EQ(record->m_negotiatedVersion, 1);
      EXPECT_EQ(record->m_browser, "Firefox");
      EXPECT_EQ(record->m_browserVersion, "121.0");
      EXPECT_EQ(record->m_extensionVersion, "2.3");
    }
  }
}

TEST_F(WebAppTrackerTest, MissingBrowserFactsStayUnknown) {
  Subscribe();
  Host& host = AddHost(1);
  host.Send(Connect("[1]", R"(,"browser_version":5,"extension_version":")" +
                               std::string(WebAppTracker::kMaxTextBytes + 1, 'x') + "\""));
  ASSERT_EQ(host.Configs(1).size(), 1u);
  auto record = m_tracker->GetBrowserExtension(host.Name());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->m_browser, "Unknown");
  EXPECT_EQ(record->m_browserVersion, "Unknown");
  EXPECT_EQ(record->m_extensionVersion, "Unknown");
  for (const char* line : {"Invalid connect message: browser not existed or invalid type",
                           "Invalid connect message: browser_version not existed or invalid type",
                           "Invalid connect message: extension_version not existed or invalid type"}) {
    EXPECT_TRUE(m_sink->Contains(line)) << line;
  }
}

TEST_F(WebAppTrackerTest, TheConfigurationMessageNamesTheModesList) {
  EXPECT_EQ(m_tracker->MakeConfigMessage(-1),
            R"({"payload":{"negotiate_version":-1},"type":"config"})");
  ASSERT_TRUE(m_extensionSettings->WriteValue(Key("RemoteConfig", '/'), Value(quelt::PlatformString("{'mode':'allowlist'}"))));
  ASSERT_TRUE(WaitFor([&] {
    return m_tracker->MakeConfigMessage(1) ==
           R"({"payload":{"allowlist":[],"mode":"allowlist","negotiate_version":1},"type":"config"})";
  }));
  ASSERT_TRUE(m_extensionSettings->WriteValue(
      Key("RemoteConfig", '/'), Value(quelt::PlatformString("{'mode':'denylist','allowlist':['a'],'denylist':['b']}"))));
  ASSERT_TRUE(WaitFor([&] {
    return m_tracker->MakeConfigMessage(1) ==
           R"({"payload":{"denylist":["b"],"mode":"denylist","negotiate_version":1},"type":"config"})";
  }));
}

TEST_F(WebAppTrackerTest, AConfigurationChangeIsPushedToEveryConnectedHost) {
  Subscribe();
  Host& first = ConnectedHost(1);
  Host& second = ConnectedHost(2);
  Host& unconnected = AddHost(3);
  ASSERT_TRUE(m_extensionSettings->WriteValue(
      Key("RemoteConfig", '/'), Value(quelt::PlatformString("{\"mode\":\"denylist\",\"denylist\":[\"x\"]}"))));
  const std::string pushed =
      R"({"payload":{"denylist":["x"],"mode":"denylist","negotiate_version":1},"type":"config"})";
  for (Host* host : {&first, &second}) {
    auto configs = host->Configs(2);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1], pushed);
  }
  // Handled in one go: the push is done once the hosts have it.
  EXPECT_EQ(m_sink->Count("Detect extension config changed"), 1u);
  EXPECT_TRUE(unconnected.Configs(0).empty());
}

TEST_F(WebAppTrackerTest, AChangeWithoutHostsSendsNothing) {
  ASSERT_TRUE(m_extensionSettings->WriteValue(Key("RemoteConfig", '/'), Value(quelt::PlatformString("{'mode':'denylist'}"))));
  ASSERT_TRUE(Logged("Detect extension config changed"));
  EXPECT_EQ(m_sink->CountContaining("Send message to stream"), 0u);
}

TEST_F(WebAppTrackerTest, MetricsMessagesBecomeEventsOrAreDropped) {
  Subscribe();
  using Props = std::map<std::string, std::string>;
  struct Case {
    std::string body;
    std::vector<Props> events;
    const char* line;  // logged, when not null
  };
  const Props common = {{"browser_name", "Unknown"},
                        {"browser_version", "Unknown"},
                        {"target_url_host", "mail.example.org"}};
  auto with = [&](Props extra) {
    Props props = common;
    props.insert(extra.begin(), extra.end());
    return props;
  };
  const Props nine = {{"#event", "web_app_speed"},     {"total_load_duration", "100"},
                      {"dns_duration", "2"},           {"connect_duration", "3"},
                      {"tls_duration", "4"},           {"request_duration", "5"},
                      {"response_duration", "6"},      {"dom_processing_duration", "7"},
                      {"load_duration", "9.5"},        {"unload_duration", "0"}};
  const Case cases[] = {
      {Speed(kElevenDurations), {with(nine)}, nullptr},
      // Not eleven: no duration at all.
      {Speed(R"(,"duration":[1,2,3,4,5,6,7,8,9,10])"), {with({{"#event", "web_app_speed"}})},
       nullptr},
      {Speed(R"(,"duration":[1,2,3,4,5,6,7,8,9,10,11],"transfer_bytes":1024,"protocol":"h2","rel":"/inbox/3?token=s3cret#frag")"),
       {with({{"#event", "web_app_speed"}, {"transfer_bytes", "1024"}, {"protocol", "h2"},
              {"target_url_relative", "/inbox/3"}, {"total_load_duration", "1"},
              {"redirect_duration", "2"}, {"dns_duration", "3"}, {"connect_duration", "4"},
              {"tls_duration", "5"}, {"request_duration", "6"}, {"response_duration", "7"},
              {"dom_processing_duration", "8"}, {"dom_content_load_duration", "9"},
              {"load_duration", "10"}, {"unload_duration", "11"}})},
       nullptr},
      {Speed(R"(,"duration":[],"transfer_bytes":-1)"), {with({{"#event", "web_app_speed"}})},
       nullptr},
      {Speed(R"(,"duration":[],"transfer_bytes":1.5,"rel":"#only")"),
       {with({{"#event", "web_app_speed"}, {"target_url_relative", ""}})}, nullptr},
      {Speed(R"(,"duration":[],"transfer_bytes":"1024","protocol":3)"),
       {with({{"#event", "web_app_speed"}})}, nullptr},
      {Speed(R"(,"duration":5)"), {}, "Process JSON message error"},
      {Speed(R"(,"duration":"5")"), {}, "Invalid metrics message: the item in duration is not valid"},
      {Speed(R"(,"duration":[1,"2"])"), {}, "Invalid metrics message: the item in duration is not valid"},
      {Speed(""), {}, "Invalid metrics message: payload of speed event don't contains durations"},
      {R"({"type":"metrics","payload":{"version":1,"event":"error","host":"mail.example.org","error":"timeout"}})",
       {with({{"#event", "web_app_error"}, {"error", "timeout"}})}, nullptr},
      {R"({"type":"metrics","payload":{"version":1,"event":"error","host":"mail.example.org"}})",
       {}, "Invalid metrics message: payload of error event don't contains error"},
      {R"({"type":"metrics","payload":{"version":1,"event":"error","host":"h","error":1}})", {},
       "Invalid metrics message: error is not string type"},
      {R"({"type":"metrics","payload":{"version":1,"event":"scroll","host":"h"}})", {}, nullptr},
      {R"({"type":"metrics","payload":{"version":1,"event":"speed"}})", {},
       "Invalid metrics message: payload don't contains url's host"},
      {R"({"type":"metrics","payload":{"version":1,"event":"speed","host":7}})", {},
       "Invalid metrics message: host url is not string type"},
      {R"({"type":"metrics","payload":{"version":1,"host":"h"}})", {},
       "Invalid metrics message: payload don't contains event"},
      {R"({"type":"metrics","payload":{"version":1,"event":1,"host":"h"}})", {},
       "Invalid metrics message: event is not string type"},
      {R"({"type":"metrics","payload":{"version":2,"event":"speed","host":"h"}})", {},
       "Invalid metrics message: payload with version 2 is not support"},
      // Not narrowed into version 1.
      {R"({"type":"metrics","payload":{"version":4294967297,"event":"speed","host":"h"}})", {},
       "Invalid metrics message: payload with version 4294967297 is not support"},
      {R"({"type":"metrics","payload":{"version":"1","event":"speed","host":"h"}})", {},
       "Invalid metrics message: version is not integer type"},
      {R"({"type":"metrics","payload":{}})", {},
       "Invalid metrics message: payload don't contains version"},
      {R"({"type":"config","payload":{}})", {}, "Unsupported type in message: config"},
      {"not json", {}, "Failed to parse json string from browser extension"},
      {"[1,2]", {}, "Invalid message: message don't contains type or payload"},
      {R"({"type":1,"payload":{}})", {}, "Invalid message: type is not string type"},
      {R"({"type":"metrics","payload":[]})", {}, "Invalid message: payload is not object type"},
      // Outside input is bounded: a body too long, a nesting too deep, a text too long.
      {Speed(kElevenDurations + std::string(",\"pad\":\"") +
             std::string(WebAppTracker::kMaxBodyBytes, 'p') + "\""),
       {}, "Failed to parse json string from browser extension"},
      {Speed(std::string(",\"deep\":") + std::string(100, '[') + std::string(100, ']')), {},
       "Failed to parse json string from browser extension"},
      {R"({"type":"metrics","payload":{"version":1,"event":"speed","host":")" +
           std::string(WebAppTracker::kMaxTextBytes + 1, 'h') + R"(","duration":[]}})",
       {}, "Invalid metrics message: host url is not string type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    const size_t before = c.line ? m_sink->CountContaining(c.line) : 0;
    EXPECT_EQ(Handle(c.body), c.events);
    if (c.line) {
      EXPECT_EQ(m_sink->CountContaining(c.line), before + 1) << c.line;
    }
  }
}

TEST_F(WebAppTrackerTest, ARecordGivesTheBrowserFactsAndTheExtensionVersion) {
  Subscribe();
  Host& host = ConnectedHost(1);
  host.Send(R"({"type":"metrics","payload":{"version":1,"event":"error","host":"h","error":"e"}})");
  ASSERT_TRUE(WaitFor([&] {
    auto texts = m_forwarder->Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string& text) { return text.rfind("Delta", 0) == 0; });
  }));
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["browser_name"], "Firefox");
  EXPECT_EQ(events[0]["browser_version"], "121.0");
  EXPECT_EQ(events[0]["extension_version"], "2.3");
  EXPECT_FALSE(events[0].count("target_url_relative"));
  // Clients of the client API get the events without properties.
  EXPECT_TRUE(WebAppMetricsErrorData::s_apiPropertyDescs.at(0).empty());
  EXPECT_TRUE(WebAppMetricsSpeedData::s_apiPropertyDescs.at(0).empty());
}

TEST_F(WebAppTrackerTest, AConnectOfAStreamThatHasGoneStoresNothing) {
  Subscribe();
  Host& host = ConnectedHost(1);
  host.Close();
  ASSERT_TRUE(Logged("Handle close event for stream " + host.Name()));
  // The close is logged before its record is dropped.
  ASSERT_TRUE(WaitFor([&] { return !m_tracker->GetBrowserExtension(host.Name()); }));
  // A connect of that stream handled only now.
  m_tracker->HandleMessage(TlmOpCode::TlmToServiceMessage, Connect("[1]"), host.Name());
  EXPECT_FALSE(m_tracker->GetBrowserExtension(host.Name()));
}

TEST_F(WebAppTrackerTest, StopsCloseEveryStreamAndDropTheirRecords) {
  Subscribe();
  Host& first = ConnectedHost(1);
  Host& second = ConnectedHost(2);
  // A stream that never connected is not found when it closes.
  Host& bare = AddHost(3);
  bare.Close();
  ASSERT_TRUE(Logged("Stream " + bare.Name() + " cannot be found"));

  Unsubscribe();
  EXPECT_FALSE(m_tracker->GetBrowserExtension(first.Name()));
  EXPECT_FALSE(m_tracker->GetBrowserExtension(second.Name()));
  EXPECT_FALSE(m_sink->Contains("Timeout for all connections closed."));
  // A later start listens again.
  Subscribe();
  ConnectedHost(4);
}

TEST_F(WebAppTrackerTest, AStopDoesNotHoldTheMutexThatAStreamsCallbackWaitsFor) {
  Subscribe();
  Host& host = AddHost(1);
  Tracker::Lock lock = m_tracker->HoldMutex();
  // The connect logs its missing facts, then waits for the tracker mutex on the IPC queue.
  host.Send(Connect("[1]", ""));
  ASSERT_TRUE(Logged("Invalid connect message: extension_version not existed or invalid type"));
  const auto started = std::chrono::steady_clock::now();
  // The stop of the tracker base, which holds the mutex: the server's stop waits for the
  // stream, whose callback must get the mutex first.
  m_tracker->OnStop(lock);
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(m_sink->Contains("Timeout for all connections closed."));
  EXPECT_FALSE(m_tracker->GetBrowserExtension(host.Name()));
}

TEST_F(WebAppTrackerTest, TheTestModeIsFollowedButNeverLetsAnUncheckedPeerIn) {
  EXPECT_FALSE(m_tracker->GetTestMode());
  ASSERT_TRUE(m_settings->WriteValue(Key("WebAppTracker/TestMode", '/'), Value(true)));
  ASSERT_TRUE(WaitFor([&] { return m_tracker->GetTestMode(); }));

  // A tracker whose server checks peers as the daemon's does, in test mode from the start:
  // this test program is not the extension host and stays out.
  const _GUID endpoint = RandomEndpoint();
  ASSERT_EQ(m_register->CreateTracker<WebAppTracker>("WebAppTracker2", m_settings,
                                                     m_extensionSettings, m_group, endpoint),
            TlmStatus::Success);
  auto tracker = std::static_pointer_cast<WebAppTracker>(m_register->GetTracker("WebAppTracker2"));
  EXPECT_TRUE(tracker->GetTestMode());
  ASSERT_EQ(m_forwarder->Subscribe("WebAppTracker2", Sub("web_app_speed", 8)), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return tracker->GetState() == TrackerState::Started; }));
  Host host;
  EXPECT_FALSE(host.Connect(endpoint, Stream(1)));
  m_forwarder->Unsubscribe("WebAppTracker2", quelt::PlatformString("web_app_speed"));
  ASSERT_TRUE(WaitFor([&] { return tracker->GetState() == TrackerState::Stopped; }, 20s));
}

}  // namespace
}  // namespace telemetry::testing
