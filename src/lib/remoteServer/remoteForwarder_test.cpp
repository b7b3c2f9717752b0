// A remote forwarder of the process-wide tracker register, served over a real IPC stream.
#include "remoteServer/remoteForwarder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/memoryStorage.h"
#include "ipc/ipclib/ipclib.h"
#include "ipc/ipclib/ipclibListener.h"
#include "protobuf/remoteEvent/eventEnvelope.pb.h"
#include "remoteServer/envelopeWriter.h"
#include "remoteServer/remoteDiag.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "tlmProtocol/protocolTestPeer.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using nlohmann::json;
using testing::FakeTracker;
using testing::LaunchData;

constexpr const char* kServerId = "SID";
constexpr const char* kName = "forwarder#fw#CLIENT";

std::string SubscribeBody(const json& members) {
  json body = members;
  body["ServerId"] = kServerId;
  return body.dump();
}

// A subscribe request with every member; `configuration` is the eventConfiguration text.
std::string Subscribe(const std::string& event, const std::string& configuration = "",
                      int flags = 8, int version = 1) {
  return SubscribeBody({{"trackerName", "FakeTracker"},
                        {"eventName", event},
                        {"eventFlags", flags},
                        {"eventVersion", version},
                        {"eventConfiguration", configuration}});
}

std::string Spec(const json& eventsDocument) {
  return SubscribeBody({{"trackerName", "FakeTracker"}, {"eventsJson", eventsDocument.dump()}});
}

const std::string kOk = R"({"Result":0})";
std::string Failed(const std::string& why) {
  return R"({"ErrInfo":")" + why + R"(","Result":1})";
}

class RemoteForwarderTest : public ::testing::Test {
 protected:
  // Whether a line was logged, waiting for it: the log line of a refusal may follow the answer.
  bool Logged(const std::string& text) {
    return testing::WaitFor([&] { return m_sink->Contains(text); });
  }

  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    testing::MakeSocketFolder(m_root.Path());
    m_group = testing::ProcessLoggerGroup();
    m_group->AddSink(m_sink);
    m_register = TrackerRegister::GetInstance();
    ASSERT_EQ(m_register->Start(quelt::config::CreateMemoryStorage(), m_group), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
    m_tracker = std::dynamic_pointer_cast<FakeTracker>(m_register->GetTracker("FakeTracker"));
    ASSERT_TRUE(m_tracker);

    ASSERT_EQ(m_lib->init(quelt::ipc::TvIpclibFlags(2)), TvIpcStatusCode::Success);
    auto listener = m_lib->listen(m_endpoint, quelt::ipc::TvIpclibListenerFlags(0x20),
                                  [this](TlmProtocol::StreamPtr stream) { Serve(stream); });
    ASSERT_TRUE(listener.has_value());
    m_listener = *listener;
    ASSERT_EQ(m_listener->accepting(), TvIpcStatusCode::Success);
    m_forwarder = Open(kName, m_stream);
    ASSERT_TRUE(m_forwarder);
  }

  void TearDown() override {
    m_client.reset();
    m_group->RemoveSink(m_sink);
    if (m_listener) {
      m_listener->close();
    }
    m_lib->uninit();
    m_register->Stop();
  }

  // A remote forwarder under `name`, served on a new stream of that name.
  std::shared_ptr<RemoteForwarder> Open(const std::string& name,
                                        std::shared_ptr<testing::TestStream>& stream) {
    auto made = m_register->CreateForwarder<RemoteForwarder>(quelt::PlatformString(name),
                                                             std::string(kServerId), m_group,
                                                             std::shared_ptr<SystemInfo>());
    if (!made) {
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending = *made;
    }
    auto opened = m_client->Open(m_endpoint, name);
    if (!opened) {
      return nullptr;
    }
    stream = *opened;
    return *made;
  }

  void Serve(const TlmProtocol::StreamPtr& stream) {
    std::shared_ptr<RemoteForwarder> forwarder;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      forwarder = std::move(m_pending);
    }
    if (!forwarder) {
      stream->reject(TvIpcStatusCode::InvalidParam);
      return;
    }
    auto connector = forwarder->GetConnector();
    connector->SetServerId(kServerId);
    if (!connector->AcceptStream(stream, "forwarder", "fw", nullptr)) {
      stream->reject(TvIpcStatusCode::InvalidParam);
    }
  }

  std::string Call(TlmOpCode op, const std::string& body) {
    auto answer = m_stream->Call(op, body);
    return answer ? *answer : fmt::format("<{}>", answer.error());
  }

  // Whether `stream` has received a subscription's complete marker, waiting for it.
  static bool Answered(const std::shared_ptr<testing::TestStream>& stream) {
    return testing::WaitFor([&] {
      for (const auto& request : stream->Requests()) {
        EventEnvelope envelope;
        if (envelope.ParseFromString(request.m_payload) && envelope.eventtype() == 102) {
          return true;
        }
      }
      return false;
    });
  }

  // The envelopes of data events received so far (markers left out), waiting for `count`.
  std::vector<EventEnvelope> DataEnvelopes(const std::shared_ptr<testing::TestStream>& stream,
                                           size_t count) {
    std::vector<EventEnvelope> envelopes;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      envelopes.clear();
      for (const auto& request : stream->Requests()) {
        EventEnvelope envelope;
        EXPECT_EQ(request.m_op, TlmOpCode::TlmOnEventReq);
        EXPECT_TRUE(envelope.ParseFromString(request.m_payload));
        if (envelope.eventtype() == 1 || envelope.eventtype() == 2) {
          envelopes.push_back(envelope);
        }
      }
    } while (envelopes.size() < count && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true));
    return envelopes;
  }

  telemetry::testing::TestRoot m_root;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink =
      std::make_shared<telemetry::testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register;
  std::shared_ptr<FakeTracker> m_tracker;
  _GUID m_endpoint = testing::RandomEndpoint();
  std::shared_ptr<quelt::ipc::TvIpclib> m_lib = quelt::ipc::TvIpclib::makeTvIpclib();
  std::shared_ptr<quelt::ipc::TvIpclibListener> m_listener;
  std::mutex m_mutex;
  std::shared_ptr<RemoteForwarder> m_pending;
  std::unique_ptr<testing::TestIpcClient> m_client = std::make_unique<testing::TestIpcClient>();
  std::shared_ptr<RemoteForwarder> m_forwarder;
  std::shared_ptr<testing::TestStream> m_stream;
};

// The envelope writer against the protobuf runtime: the same bytes for the same fields, and
// the same fields read back, across defaults, negative types and lengths of one, two and
// three varint bytes.
TEST(EventEnvelopeWriterTest, WritesTheBytesTheProtobufRuntimeWrites) {
  struct Case {
    std::string eventName;
    int32_t eventType;
    std::string format;
    std::string data;
    std::string trackerName;
  };
  const Case cases[] = {
      {"", 0, "", "", ""},
      {"Launch", 1, "JSON", R"({"a":1})", "FakeTracker"},
      {"Marker", 101, "", "", "FakeTracker"},
      {"Negative", -1, "JSON", "{}", "T"},
      {"Min", std::numeric_limits<int32_t>::min(), "JSON", "{}", "T"},
      {"Max", std::numeric_limits<int32_t>::max(), "JSON", "{}", ""},
      {"\xC3\xA9v\xC3\xA9nement", 2, "JSON", std::string(127, 'x'),
       "Tr\xC3\xA4"
       "cker"},
      {"Long", 1, "JSON", std::string(128, 'y'), std::string(300, 't')},
      {"Longer", 1, "JSON", std::string(16384, 'z'), "T"},
  };
  for (const Case& c : cases) {
    EventEnvelope expected;
    expected.set_eventname(c.eventName);
    expected.set_eventtype(c.eventType);
    expected.set_eventdataformat(c.format);
    expected.set_eventdata(c.data);
    expected.set_trackername(c.trackerName);
    std::string written = "prefix";
    AppendEventEnvelope({.eventName = c.eventName,
                         .eventType = c.eventType,
                         .eventDataFormat = c.format,
                         .eventData = c.data,
                         .trackerName = c.trackerName},
                        written);
    ASSERT_EQ(written.substr(0, 6), "prefix");
    EXPECT_EQ(written.substr(6), expected.SerializeAsString()) << c.eventName;
    EventEnvelope read;
    ASSERT_TRUE(read.ParseFromString(written.substr(6))) << c.eventName;
    EXPECT_EQ(read.eventname(), c.eventName);
    EXPECT_EQ(read.eventtype(), c.eventType);
    EXPECT_EQ(read.eventdataformat(), c.format);
    EXPECT_EQ(read.eventdata(), c.data);
    EXPECT_EQ(read.trackername(), c.trackerName);
  }
}

TEST_F(RemoteForwarderTest, SubscribeRequestsAreCheckedInOrder) {
  struct Case {
    std::string body;
    std::string answer;
    const char* log;
  };
  const Case cases[] = {
      {SubscribeBody({{"eventName", "Launch"}}), Failed("trackerName is missing"),
       "TrackerName is missing."},
      {SubscribeBody({{"trackerName", 5}}), Failed("Invalid subscription data"),
       "Invalid subscription data."},
      {SubscribeBody({{"trackerName", "FakeTracker"}}), Failed("EventName is missing"),
       "EventName is missing."},
      {SubscribeBody({{"trackerName", "FakeTracker"}, {"eventName", "Launch"}}),
       Failed("eventFlags is missing"),
       "Fail to subscribe tracker FakeTracker/event Launch, event flags is missing."},
      {SubscribeBody(
           {{"trackerName", "FakeTracker"}, {"eventName", "Launch"}, {"eventFlags", "8"}}),
       Failed("Invalid subscription data"), "Invalid subscription data."},
      {SubscribeBody({{"trackerName", "FakeTracker"}, {"eventName", "Launch"}, {"eventFlags", 8}}),
       Failed("eventVersion is missing"),
       "Fail to subscribe tracker FakeTracker/event Launch, event version is missing."},
      {SubscribeBody({{"trackerName", "FakeTracker"},
                      {"eventName", "Launch"},
                      {"eventFlags", 8},
                      {"eventVersion", 1}}),
       Failed("event configuration is missing"),
       "Fail to subscribe tracker FakeTracker/event Launch, missing event configuration."},
      {SubscribeBody({{"trackerName", "Nope"},
                      {"eventName", "Launch"},
                      {"eventFlags", 8},
                      {"eventVersion", 1},
                      {"eventConfiguration", ""}}),
       Failed("failed to subscribe"), "Fail to subscribe tracker Nope/event Launch."},
      {Subscribe("Launch", "", 8, 2), Failed("failed to subscribe"), ""},
      {Subscribe("Launch", "not json"), Failed("failed to subscribe"),
       "Invalid configuration data."},
      {Subscribe("Launch", "", 0), Failed("failed to subscribe"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, c.body), c.answer);
    if (*c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("FakeTracker"), 0u);
}

TEST_F(RemoteForwarderTest, ConfigurationsBecomeCompactParameters) {
  struct Case {
    const char* event;
    std::string configuration;
    std::string stored;
  };
  const Case cases[] = {
      {"Launch", "", "{}"},
      {"Launch", "42", "{}"},
      {"Launch", "[1, 2]", "{}"},
      {"Launch", "{\n  \"eventParams\" : { \"a\" : [ 1, 2 ],\n \"b\" : \"x y\" }\n}",
       R"({"a":[1,2],"b":"x y"})"},
      {"Device", R"({"other":1})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration);
    EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe(c.event, c.configuration)), kOk);
    auto subscription = m_forwarder->GetSubscription("FakeTracker", c.event);
    ASSERT_TRUE(subscription.has_value());
    EXPECT_EQ(subscription->m_config, c.stored);
    EXPECT_EQ(subscription->m_propertiesDescType, PropertiesDescType::Api);
  }
}

TEST_F(RemoteForwarderTest, FiltersTakeEffectOnlyWithTheirSubscription) {
  auto configuration = [](const json& filter) { return json{{"filter", filter}}.dump(); };
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch", configuration(5))),
            Failed("failed to subscribe"));
  EXPECT_TRUE(Logged("Filter should be a string"));
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch", configuration("nonsense ="))),
            Failed("failed to subscribe"));
  EXPECT_TRUE(Logged("Failed to initialize filter, ignore the filter."));
  // A valid filter whose subscription the register refuses is not kept.
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch", configuration("app = \"a\""), 0)),
            Failed("failed to subscribe"));
  EXPECT_EQ(m_forwarder->GetFilter("Launch"), nullptr);

  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch", configuration("app = \"a\""))),
            kOk);
  auto first = m_forwarder->GetFilter("Launch");
  ASSERT_NE(first, nullptr);
  // Again without a filter: the filter stays; with a new one: replaced.
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch")), kOk);
  EXPECT_EQ(m_forwarder->GetFilter("Launch"), first);
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch", configuration("app = \"b\""))),
            kOk);
  EXPECT_NE(m_forwarder->GetFilter("Launch"), first);
}

TEST_F(RemoteForwarderTest, SubscribeSpecIsAllOrNothing) {
  struct Case {
    std::string body;
    std::string answer;
    const char* log;
  };
  const Case cases[] = {
      {SubscribeBody({{"eventsJson", "{}"}}), Failed("TrackerName is missing"),
       "TrackerName is missing."},
      {SubscribeBody({{"trackerName", "FakeTracker"}}), Failed("EventsJson is missing"),
       "EventsJson is missing."},
      {SubscribeBody({{"trackerName", "FakeTracker"}, {"eventsJson", json::object()}}),
       Failed("Invalid subscription data"), "Invalid subscription data."},
      {SubscribeBody({{"trackerName", "FakeTracker"}, {"eventsJson", ""}}),
       Failed("failed to subscribe"), "Empty eventsJson in SubscribeSpec"},
      {Spec(json::array()), Failed("failed to subscribe"), "Invalid eventsJson data."},
      {Spec(json::object()), Failed("failed to subscribe"),
       "EventsJson data does not contain events array."},
      {Spec({{"events", json::object()}}), Failed("failed to subscribe"),
       "EventsJson data does not contain events array."},
      {Spec({{"events", json::array()}}), Failed("failed to subscribe"), ""},
      {Spec({{"events", {{{"eventFlags", 8}}}}}), Failed("failed to subscribe"),
       "No eventName in eventsJson data."},
      {Spec({{"events", {{{"eventName", "Launch"}, {"eventVersion", 1}}}}}),
       Failed("failed to subscribe"), "No eventFlags in eventsJson data."},
      {Spec({{"events", {{{"eventName", 3}, {"eventFlags", 8}, {"eventVersion", 1}}}}}),
       Failed("failed to subscribe"), "Invalid eventsJson data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call(TlmOpCode::TlmSubscribeSpecReq, c.body), c.answer);
    if (*c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
  }

  // The third element lacks its version: nothing of the list, and none of its filters.
  json filtered = {{"filter", "app = \"a\""}};
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeSpecReq,
                 Spec({{"events",
                        {{{"eventName", "Launch"},
                          {"eventFlags", 8},
                          {"eventVersion", 1},
                          {"eventConfiguration", filtered}},
                         {{"eventName", "Device"},
                          {"eventFlags", 8},
                          {"eventVersion", 1},
                          {"eventConfiguration", {{"filter", "name = \"disk0\""}}}},
                         {{"eventName", "Launch"}, {"eventFlags", 8}}}}})),
            Failed("failed to subscribe"));
  EXPECT_TRUE(Logged("No eventVersion in eventsJson data."));
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("FakeTracker"), 0u);
  EXPECT_EQ(m_forwarder->GetFilter("Launch"), nullptr);
  EXPECT_EQ(m_forwarder->GetFilter("Device"), nullptr);

  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeSpecReq,
                 Spec({{"events",
                        {{{"eventName", "Launch"},
                          {"eventFlags", 8},
                          {"eventVersion", 1},
                          {"eventConfiguration", {{"eventParams", {{"k", 1}}}}}},
                         {{"eventName", "Device"},
                          {"eventFlags", 8},
                          {"eventVersion", 2},
                          {"eventConfiguration", {{"filter", "name = \"disk0\""}}}}}}})),
            kOk);
  EXPECT_EQ(m_forwarder->GetSubscriptionCount("FakeTracker"), 2u);
  EXPECT_EQ(m_forwarder->GetSubscription("FakeTracker", "Launch")->m_config, R"({"k":1})");
  EXPECT_NE(m_forwarder->GetFilter("Device"), nullptr);
}

TEST_F(RemoteForwarderTest, EventsArriveAsEnvelopesWithTheirClientProperties) {
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch")), kOk);
  // The tracker takes the subscription on the register's queue and raises its markers after
  // it has recorded it: an event raised before the complete marker came could overtake them.
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& request : m_stream->Requests()) {
      EventEnvelope envelope;
      if (envelope.ParseFromString(request.m_payload) && envelope.eventtype() == 102) {
        return true;
      }
    }
    return false;
  }));
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("caf\xC3\xA9 \"quoted\""));
  auto envelopes = DataEnvelopes(m_stream, 1);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].trackername(), "FakeTracker");
  EXPECT_EQ(envelopes[0].eventname(), "Launch");
  EXPECT_EQ(envelopes[0].eventtype(), 1);
  EXPECT_EQ(envelopes[0].eventdataformat(), "JSON");
  EXPECT_EQ(envelopes[0].eventdata(), "{\"app\":\"caf\xC3\xA9 \\\"quoted\\\"\"}");
  // The subscription's markers came as envelopes without data.
  bool sawStart = false;
  for (const auto& request : m_stream->Requests()) {
    EventEnvelope envelope;
    ASSERT_TRUE(envelope.ParseFromString(request.m_payload));
    if (envelope.eventtype() == 101) {
      sawStart = true;
      EXPECT_EQ(envelope.trackername(), "FakeTracker");
      EXPECT_TRUE(envelope.eventdata().empty());
    }
  }
  EXPECT_TRUE(sawStart);
}

TEST_F(RemoteForwarderTest, FilterKeepsBackEventsThatDoNotMatch) {
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq,
                 Subscribe("Launch", json{{"filter", "app = \"Safari\""}}.dump())),
            kOk);
  ASSERT_TRUE(testing::WaitFor([&] { return !m_tracker->Requests().empty(); }));
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("other"));
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("safari"));
  auto envelopes = DataEnvelopes(m_stream, 1);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].eventdata(), R"({"app":"safari"})");
  EXPECT_TRUE(Logged("Event data doesn't match filter, do not send event"));
  // The event the filter refused was never serialised.
  EXPECT_EQ(m_sink->Count("New event, tracker name: FakeTracker, event name: Launch, event type: "
                          "Delta."),
            1u);
}

TEST_F(RemoteForwarderTest, TwoForwardersSendTheSameBytesMadeOnce) {
  std::shared_ptr<testing::TestStream> secondStream;
  auto second = Open("forwarder#fw2#CLIENT", secondStream);
  ASSERT_TRUE(second);
  EXPECT_EQ(Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch")), kOk);
  EXPECT_EQ(secondStream->Call(TlmOpCode::TlmSubscribeReq, Subscribe("Launch")).value_or(""), kOk);
  // Both answered: an event raised while a subscription is answered reaches that forwarder
  // after its answer, apart from the others.
  ASSERT_TRUE(Answered(m_stream));
  ASSERT_TRUE(Answered(secondStream));
  m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("shared"));
  auto one = DataEnvelopes(m_stream, 1);
  auto two = DataEnvelopes(secondStream, 1);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0].SerializeAsString(), two[0].SerializeAsString());
  EXPECT_EQ(m_sink->Count("New event, tracker name: FakeTracker, event name: Launch, event type: "
                          "Delta."),
            1u);
}

// Data whose properties cannot be serialized.
class BrokenData : public EventDataImpl<BrokenData> {
 public:
  static const PropertyTable s_apiPropertyDescs;
  static const PropertyTable s_quorvPropertyDescs;
  quelt::PlatformString m_text = "bad \xFF byte";
};
inline const PropertyTable BrokenData::s_apiPropertyDescs =
    PropertyVersions(1, {Property<&BrokenData::m_text>("text")});
inline const PropertyTable BrokenData::s_quorvPropertyDescs;

TEST_F(RemoteForwarderTest, EventThatCannotBeSerializedIsSentToNoOneAndThePathGoesOn) {
  auto event = std::make_shared<TrackerEvent>(TlmEventType::Delta, 1, PropertiesDescType::Api,
                                              std::make_shared<BrokenData>());
  EXPECT_NO_THROW(m_forwarder->RaiseEvent(event));
  EXPECT_EQ(m_sink->Count("Failed to serialize event properties, tracker: , event: "), 1u);
  EXPECT_EQ(event->GetCachedJsonData(), nullptr);
  m_forwarder->RaiseEvent(std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart, "T"));
  auto requests = m_stream->WaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EventEnvelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(requests[0].m_payload));
  EXPECT_EQ(envelope.eventtype(), 101);
}

TEST_F(RemoteForwarderTest, NotStartedOrClosedForwardersSendNothing) {
  auto idle = RemoteForwarder::Make(nullptr, nullptr, nullptr, "idle", kServerId, m_group, nullptr);
  idle->OnEvent(std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart, "T"));
  EXPECT_TRUE(Logged("Remote forwarder stopped, discard the event"));

  m_stream->Close();
  ASSERT_TRUE(testing::WaitFor([&] { return m_sink->Contains("Connection Closed."); }));
  m_forwarder->RaiseEvent(std::make_shared<TrackerEvent>(TlmEventType::SubscribeStart, "T"));
  EXPECT_TRUE(Logged("Failed to send TlmOpCode::TlmOnEventReq"));
}

}  // namespace
}  // namespace telemetry
