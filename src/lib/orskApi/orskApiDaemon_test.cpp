// The exported functions against the daemon's own remote server in this process: the tracker
// register with a fake tracker behind the server's endpoint, the client library in front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "orskApi/apiHandle.h"
#include "orskApi/orskApi.h"
#include "orskApi/orskApiImpl.h"
#include "orskApi/orskApiTestSupport.h"
#include "orskApi/remoteClient/remoteClient.h"
#include "remoteServer/remoteServer.h"
#include "testSupport/captureSink.h"
#include "tracker/trackerRegister.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using testing::FakeTracker;
using testing::LaunchData;

using Host = testing::TestHost;

const TlmChar8 kNoConfiguration[] = u8"";

class OrskApiDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Debug);
    m_group->AddSink(m_sink);
    m_register = TrackerRegister::GetInstance();
    ASSERT_EQ(m_register->Start(quelt::config::CreateMemoryStorage(), m_group), TlmStatus::Success);
    ASSERT_EQ(m_register->CreateTracker<FakeTracker>("FakeTracker"), TlmStatus::Success);
    m_tracker = std::dynamic_pointer_cast<FakeTracker>(m_register->GetTracker("FakeTracker"));
    ASSERT_NE(m_tracker, nullptr);
    m_server = std::make_shared<RemoteServer>(m_register, nullptr);
    ASSERT_EQ(m_server->Init(ipc::g_ipclibGUID, nullptr, m_group), TlmStatus::Success);
    ASSERT_EQ(m_server->Start(), TlmStatus::Success);
    g_OrskApiImpl->GetRemoteClient()->SetExpectedServerForTesting(testing::ThisProcessAsServer());
  }
  void TearDown() override {
    TlmUninit();
    if (m_server) {
      m_server->Stop();
    }
    if (m_register) {
      m_register->Stop();
    }
  }

  TlmHandle Open() {
    TlmHandle connection = nullptr;
    EXPECT_EQ(TlmOpen(0, "host", &m_host, Host::OnClose, &connection), TlmStatus::Success);
    return connection;
  }
  TlmHandle Forwarder(TlmHandle connection, const char* name = "fwd") {
    TlmHandle forwarder = nullptr;
    EXPECT_EQ(
        TlmCreateForwarder(connection, name, &m_host, Host::OnClose, Host::OnEvent, &forwarder),
        TlmStatus::Success);
    return forwarder;
  }
  testing::ClientTestEnv m_env;
  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<TrackerRegister> m_register;
  std::shared_ptr<FakeTracker> m_tracker;
  std::shared_ptr<RemoteServer> m_server;
  Host m_host;
};

TEST_F(OrskApiDaemonTest, TheClientSpeaksToTheDaemonsOwnEndpoint) {
  EXPECT_EQ(0, std::memcmp(&ipc::g_ipclibGUID, &kRemoteServerEndpoint, sizeof(_GUID)));
}

TEST_F(OrskApiDaemonTest, RaisedEventsArriveInOrderThroughTheCApi) {
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  EXPECT_EQ(connection, reinterpret_cast<TlmHandle>(0xC0000000));
  EXPECT_EQ(forwarder, reinterpret_cast<TlmHandle>(0xC0000001));
  ASSERT_EQ(TlmSubscribe(0, forwarder, "FakeTracker", "Launch", 8, 1, kNoConfiguration),
            TlmStatus::Success);
  // The subscription's answer comes first: its two markers.
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 2; }));
  for (int i = 0; i < 200; ++i) {
    m_tracker->RaiseEvent(m_tracker->MakeEventData<LaunchData>("app" + std::to_string(i)));
  }
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 202; }));
  std::vector<std::string> events = m_host.Events();
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
              ElementsAre("FakeTracker/101", "FakeTracker/102"));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(events[i + 2], "FakeTracker/Launch/{\"app\":\"app" + std::to_string(i) + "\"}");
  }
  // Every event handle was given back in the callback.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 2u);
}

TEST_F(OrskApiDaemonTest, AStateSubscriptionDeliversTheMarkersAndTheStateFirst) {
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  const TlmChar8 events[] =
      u8"{\"events\":[{\"eventName\":\"Device\",\"eventFlags\":10,\"eventVersion\":1}]}";
  ASSERT_EQ(TlmSubscribeSpec(0, forwarder, "FakeTracker", events), TlmStatus::Success);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 4; }));
  EXPECT_THAT(
      m_host.Events(),
      ElementsAre("FakeTracker/101",
                  "FakeTracker/Device/{\"name\":\"disk0\",\"path\":null,\"pid\":1,\"tags\":[]}",
                  "FakeTracker/Device/{\"name\":\"disk1\",\"path\":null,\"pid\":1,\"tags\":[]}",
                  "FakeTracker/102"));
}

TEST_F(OrskApiDaemonTest, TheDaemonsRefusalsComeBackAsStatuses) {
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  EXPECT_NE(TlmSubscribe(0, forwarder, "NoSuchTracker", "Launch", 8, 1, kNoConfiguration),
            TlmStatus::Success);
  EXPECT_NE(TlmSubscribe(0, forwarder, "FakeTracker", "Launch", 8, 9, kNoConfiguration),
            TlmStatus::Success);
  // The daemon answers none of these: the (shortened) response wait runs out.
  testing::ShortenResponseWait();
  const TlmChar8 token[] = u8"token";
  const TlmChar8 attributes[] = u8"{\"attributes\":{}}";
  const TlmChar8 config[] = u8"{}";
  EXPECT_EQ(TlmQuorvTvSetRefreshToken(forwarder, token, 5, token, 5), TlmStatus::Timeout);
  EXPECT_EQ(TlmSetEventAttribute(forwarder, attributes, sizeof(attributes) - 1),
            TlmStatus::Timeout);
  EXPECT_EQ(TlmQuorvTvSetConfig(forwarder, config, 2), TlmStatus::Timeout);
  EXPECT_EQ(TlmQueryQuorvTvForwarderStatus(forwarder), TlmStatus::Success);
  // A static forwarder is refused: the daemon registers none.
  TlmHandle tv = nullptr;
  EXPECT_EQ(TlmConnectQuorvTvForwarder(connection, "tv", &m_host, nullptr, Host::OnClose,
                                       Host::OnToken, Host::OnStatus, &tv),
            TlmStatus::Unexpected);
  EXPECT_EQ(tv, nullptr);
  // The forwarder still works.
  testing::RestoreResponseWait();
  EXPECT_EQ(TlmSubscribe(0, forwarder, "FakeTracker", "Launch", 8, 1, kNoConfiguration),
            TlmStatus::Success);
}

TEST_F(OrskApiDaemonTest, ClosingByTheHostIsNeverReportedAndEndsTheDaemonsForwarder) {
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  ASSERT_EQ(TlmSubscribe(0, forwarder, "FakeTracker", "Launch", 8, 1, kNoConfiguration),
            TlmStatus::Success);
  ASSERT_EQ(m_server->GetConnectionCount(), 1u);
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  auto end = std::chrono::steady_clock::now() + testing::kTestWait;
  while (m_server->GetConnectionCount() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(m_server->GetConnectionCount(), 0u);
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiDaemonTest, ADaemonThatStopsIsReportedOnceForTheConnectionAndEachForwarder) {
  TlmHandle connection = Open();
  TlmHandle first = Forwarder(connection, "a");
  TlmHandle second = Forwarder(connection, "b");
  ASSERT_EQ(m_server->Stop(), TlmStatus::Success);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 3; }));
  EXPECT_THAT(m_host.Closes(),
              ::testing::UnorderedElementsAre(std::make_pair(connection, TlmStatus::Disconnected),
                                              std::make_pair(first, TlmStatus::Disconnected),
                                              std::make_pair(second, TlmStatus::Disconnected)));
  EXPECT_EQ(TlmSubscribe(0, first, "FakeTracker", "Launch", 8, 1, kNoConfiguration),
            TlmStatus::InvalidState);
  EXPECT_EQ(TlmCloseForwarder(first), TlmStatus::Success);
  EXPECT_EQ(TlmCloseHandle(second), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(m_host.CloseCount(), 3u);
}

}  // namespace
}  // namespace telemetry
