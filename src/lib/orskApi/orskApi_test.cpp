// The exported functions, linked statically, against a scripted daemon in this process.
#include "orskApi/orskApi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orskApi/apiHandle.h"
#include "orskApi/forwarderHandle.h"
#include "orskApi/orskApiImpl.h"
#include "orskApi/orskApiTestSupport.h"
#include "orskApi/remoteClient/remoteClient.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using testing::FakeDaemon;
using ::testing::HasSubstr;

using Host = testing::TestHost;

// Non-null but empty, so it gets past the null checks and a case can reach the check or handle
// lookup that comes after them.
const TlmChar8 kEmpty[] = u8"";

// Runs the exported functions against an in-process daemon, with m_host as the host's side: its
// address is the context given to the log function and the callbacks, and it records the lines,
// events and closes they deliver. A test that needs a daemon calls StartDaemon before Open, and
// creates forwarders on the handle Open returns.
class OrskApiTest : public ::testing::Test {
 protected:
  // The expected server is set before any open because RemoteClient::Init hands it to the
  // ServerAclMgr it builds, and an Init on a running client builds none. Level 4 maps to Trace, so
  // m_host also sees the most detailed lines that the tests search for.
  OrskApiTest() {
    g_OrskApiImpl->GetRemoteClient()->SetExpectedServerForTesting(testing::ThisProcessAsServer());
    TlmSetLogLevel(4);
    TlmSetLogFunction(Host::Log, &m_host);
  }
  // The order matters: TlmUninit may still report closes and write log lines into m_host, so the
  // log function is removed only afterwards. Both steps run before the members are destroyed,
  // while m_host and m_daemon still exist.
  ~OrskApiTest() override {
    TlmUninit();
    TlmSetLogFunction(nullptr, nullptr);
  }

  // Not part of the constructor, so a test can run with no daemon or pass its own script and
  // admission rule. The ASSERT ends only this helper when the daemon fails to start; the calling
  // test goes on and fails at its next step.
  void StartDaemon(FakeDaemon::Script script = FakeDaemon::DefaultReply,
                   FakeDaemon::Admission admission = nullptr) {
    m_daemon =
        std::make_unique<FakeDaemon>(ipc::g_ipclibGUID, std::move(script), std::move(admission));
    ASSERT_EQ(m_daemon->Status(), TvIpcStatusCode::Success);
  }
  // Returns null when the open fails, since EXPECT records the failure without stopping the test.
  TlmHandle Open(const char* name = "host") {
    TlmHandle connection = nullptr;
    EXPECT_EQ(TlmOpen(0, name, &m_host, Host::OnClose, &connection), TlmStatus::Success);
    return connection;
  }
  // The name becomes part of the stream's name: the default gives a stream that starts with
  // "forwarder#fwd#", the prefix tests pass to WaitStream. A second forwarder in one test needs
  // another name for that wait to pick the right stream.
  TlmHandle Forwarder(TlmHandle connection, const char* name = "fwd") {
    TlmHandle forwarder = nullptr;
    EXPECT_EQ(
        TlmCreateForwarder(connection, name, &m_host, Host::OnClose, Host::OnEvent, &forwarder),
        TlmStatus::Success);
    return forwarder;
  }

  // Members are destroyed in reverse order, so the daemon goes first, then the host it reported
  // to, and the environment last.
  testing::ClientTestEnv m_env;
  Host m_host;
  std::unique_ptr<FakeDaemon> m_daemon;
};

TEST_F(OrskApiTest, VersionAndLogLevelAlwaysSucceed) {
  EXPECT_EQ(TlmGetVersion(), 0u);
  // Values outside the known range, such as -1, 5 and 7, are accepted as well and do not produce
  // an error status.
  for (TlmLogLevel level : {-1, 0, 1, 2, 3, 4, 5, 7}) {
    EXPECT_EQ(TlmSetLogLevel(level), TlmStatus::Success);
  }
  // Only 1 to 4 have a level of their own, from Warn to Trace. Everything else tried here, be it
  // 0, 7 or -1, falls back to Error, the least talkative choice.
  EXPECT_EQ(ToQueltLogLevel(0), quelt::log::Level::Error);
  EXPECT_EQ(ToQueltLogLevel(7), quelt::log::Level::Error);
  EXPECT_EQ(ToQueltLogLevel(-1), quelt::log::Level::Error);
  EXPECT_EQ(ToQueltLogLevel(1), quelt::log::Level::Warn);
  EXPECT_EQ(ToQueltLogLevel(2), quelt::log::Level::Info);
  EXPECT_EQ(ToQueltLogLevel(3), quelt::log::Level::Debug);
  EXPECT_EQ(ToQueltLogLevel(4), quelt::log::Level::Trace);
}

// Table of wrong calls, each with the status and the log line it must produce. No daemon is
// started, so the refusals have to come from the library itself. The cases also pin the order of
// the checks: null parameters, then encoding and values, and the handle lookup last.
TEST_F(OrskApiTest, MisuseGetsItsDocumentedStatusAndLine) {
  TlmHandle connection = nullptr;
  TlmHandle forwarder = nullptr;
  const char* text = nullptr;
  const TlmChar8* json = nullptr;
  uint32_t length = 0;
  TlmEventType type{};
  TLM_CAPABILITIES capabilities{"{}", 2, nullptr};
  // Not null, so it passes the null checks, yet it belongs to no registered handle. A case that
  // passes it and still expects InvalidParam shows that the parameter check comes before the
  // lookup.
  TlmHandle unknown = reinterpret_cast<TlmHandle>(0xC0001234);
  struct Case {
    std::string call;
    std::function<TlmStatus()> run;
    TlmStatus expected;
    std::string line;
  };
  // The lambdas capture the locals above by reference, so the table must be run within this
  // function. Each case breaks one thing and keeps the other arguments good enough to reach the
  // check it is meant for.
  const std::vector<Case> cases = {
      {"open without name",
       [&] { return TlmOpen(0, nullptr, nullptr, Host::OnClose, &connection); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"open without callback", [&] { return TlmOpen(0, "x", nullptr, nullptr, &connection); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"open without result", [&] { return TlmOpen(0, "x", nullptr, Host::OnClose, nullptr); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"open with a non-ASCII name",
       [&] { return TlmOpen(0, "h\xc3\xa9", nullptr, Host::OnClose, &connection); },
       TlmStatus::InvalidParam, "Invalid connectionName encode."},
      {"forwarder without connection",
       [&] {
         // A null connection counts as a bad parameter here, while TlmClose(nullptr) further down
         // goes on to the lookup and yields InvalidHandle.
         return TlmCreateForwarder(nullptr, "f", nullptr, Host::OnClose, Host::OnEvent, &forwarder);
       },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"forwarder without event callback",
       [&] {
         return TlmCreateForwarder(unknown, "f", nullptr, Host::OnClose, nullptr, &forwarder);
       },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"forwarder without result",
       [&] {
         return TlmCreateForwarder(unknown, "f", nullptr, Host::OnClose, Host::OnEvent, nullptr);
       },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"forwarder with a non-ASCII name",
       [&] {
         // The handle is unknown too, so InvalidParam instead of InvalidHandle proves that the
         // name's encoding is checked before the connection is looked up.
         return TlmCreateForwarder(unknown, "\x80", nullptr, Host::OnClose, Host::OnEvent,
                                   &forwarder);
       },
       TlmStatus::InvalidParam, "Invalid forwarderName encode."},
      {"forwarder on an unknown connection",
       [&] {
         // The empty name is accepted: the call gets as far as the lookup and fails only there.
         return TlmCreateForwarder(unknown, "", nullptr, Host::OnClose, Host::OnEvent, &forwarder);
       },
       TlmStatus::InvalidHandle, "Failed to find the connection for the handle."},
      {"static forwarder without status callback",
       [&] {
         return TlmConnectQuorvTvForwarder(unknown, "tv", nullptr, &capabilities, Host::OnClose,
                                           Host::OnToken, nullptr, &forwarder);
       },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"static forwarder on an unknown connection",
       [&] {
         // Null capabilities are allowed, unlike a null callback: the call passes the parameter
         // checks and fails at the lookup.
         return TlmConnectQuorvTvForwarder(unknown, "tv", nullptr, nullptr, Host::OnClose,
                                           Host::OnToken, Host::OnStatus, &forwarder);
       },
       TlmStatus::InvalidHandle, "Failed to find the connection for the handle."},
      {"close unknown", [&] { return TlmClose(unknown); }, TlmStatus::InvalidHandle,
       "Failed to find the connection for the handle."},
      {"close null", [&] { return TlmClose(nullptr); }, TlmStatus::InvalidHandle,
       "Failed to find the connection for the handle."},
      {"close forwarder unknown", [&] { return TlmCloseForwarder(unknown); },
       TlmStatus::InvalidHandle, "Failed to find the forwarder for the handle."},
      {"subscribe without tracker",
       [&] { return TlmSubscribe(0, unknown, nullptr, "E", 8, 1, kEmpty); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"subscribe without configuration",
       [&] { return TlmSubscribe(0, unknown, "T", "E", 8, 1, nullptr); }, TlmStatus::InvalidParam,
       "Invalid nullptr parameter."},
      {"subscribe non-ASCII", [&] { return TlmSubscribe(0, unknown, "T", "\xe9", 8, 1, kEmpty); },
       TlmStatus::InvalidParam, "Invalid parameter encode."},
      {"subscribe version 0", [&] { return TlmSubscribe(0, unknown, "T", "E", 8, 0, kEmpty); },
       TlmStatus::InvalidParam, "Invalid event parameters, eventVersion:0, eventFlags:8"},
      {"subscribe flags 0", [&] { return TlmSubscribe(0, unknown, "T", "E", 0, 3, kEmpty); },
       TlmStatus::InvalidParam, "Invalid event parameters, eventVersion:3, eventFlags:0"},
      {"subscribe unknown", [&] { return TlmSubscribe(0, unknown, "T", "E", 8, 1, kEmpty); },
       TlmStatus::InvalidHandle, "Failed to find the forwarder for the handle."},
      {"TlmSubscribeSpec without tracker",
       [&] { return TlmSubscribeSpec(0, unknown, nullptr, kEmpty); }, TlmStatus::InvalidParam,
       "Invalid nullptr parameter."},
      {"TlmSubscribeSpec without JSON", [&] { return TlmSubscribeSpec(0, unknown, "T", nullptr); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"TlmSubscribeSpec unknown", [&] { return TlmSubscribeSpec(0, unknown, "T", kEmpty); },
       TlmStatus::InvalidHandle, "Failed to find the forwarder for the handle."},
      {"tracker name without result", [&] { return TlmGetEventTrackerName(unknown, nullptr); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"tracker name unknown", [&] { return TlmGetEventTrackerName(unknown, &text); },
       TlmStatus::InvalidHandle, "Failed to find the event for the handle."},
      {"event name unknown", [&] { return TlmGetEventName(unknown, &text); },
       TlmStatus::InvalidHandle, "Failed to find the event for the handle."},
      {"event type without result", [&] { return TlmGetEventType(unknown, nullptr); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"event type unknown", [&] { return TlmGetEventType(unknown, &type); },
       TlmStatus::InvalidHandle, "Failed to find the event for the handle."},
      {"properties without length",
       [&] { return TlmGetEventPropertiesAsJson(unknown, &json, nullptr); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"properties unknown", [&] { return TlmGetEventPropertiesAsJson(unknown, &json, &length); },
       TlmStatus::InvalidHandle, "Failed to find the event for the handle."},
      {"close handle unknown", [&] { return TlmCloseHandle(unknown); }, TlmStatus::InvalidHandle,
       "Failed to find the handle."},
      {"token without region",
       [&] { return TlmQuorvTvSetRefreshToken(unknown, kEmpty, 0, nullptr, 0); },
       TlmStatus::InvalidParam, "Invalid nullptr parameter."},
      {"token unknown", [&] { return TlmQuorvTvSetRefreshToken(unknown, kEmpty, 0, kEmpty, 0); },
       TlmStatus::InvalidHandle, "Failed to find the handle for QuorvTvAgentforwarder."},
      {"status null", [&] { return TlmQueryQuorvTvForwarderStatus(nullptr); },
       TlmStatus::InvalidParam, "Invalid Forwarder Handle parameter."},
      {"status unknown", [&] { return TlmQueryQuorvTvForwarderStatus(unknown); },
       TlmStatus::InvalidHandle, "Failed to find the handle for QuorvTvAgentforwarder."},
      {"attribute without JSON", [&] { return TlmSetEventAttribute(unknown, nullptr, 0); },
       TlmStatus::InvalidParam, "Invalid parameter."},
      {"attribute unknown", [&] { return TlmSetEventAttribute(unknown, kEmpty, 0); },
       TlmStatus::InvalidHandle, "Failed to find the handle for QuorvTvAgentforwarder."},
      {"config without handle", [&] { return TlmQuorvTvSetConfig(nullptr, kEmpty, 0); },
       TlmStatus::InvalidParam, "Invalid parameter."},
      {"config unknown", [&] { return TlmQuorvTvSetConfig(unknown, kEmpty, 0); },
       TlmStatus::InvalidHandle, "Failed to find the handle for QuorvTvAgentforwarder."},
  };
  for (const Case& c : cases) {
    {
      // Cleared before each case so that a line left by an earlier one cannot satisfy the checks
      // below; many cases expect the same text. The host's mutex guards the list against log calls
      // from other threads.
      std::lock_guard lock(m_host.mutex);
      m_host.lines.clear();
    }
    EXPECT_EQ(c.run(), c.expected) << c.call;
    EXPECT_TRUE(m_host.Logged("[telemetry::OrskApiImpl]")) << c.call;
    EXPECT_TRUE(m_host.Logged(c.line)) << c.call;
  }
  // The failed calls must leave the result pointers as they were and register nothing, so a host
  // can test its handle variable for null.
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(forwarder, nullptr);
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
}

// A lookup matches the kind of the handle as well as its value. Both handles here are registered,
// yet each call made with the wrong kind gets InvalidHandle, just like an unknown value.
TEST_F(OrskApiTest, HandlesOfAnotherKindAreNotFound) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  const char* text = nullptr;
  EXPECT_EQ(TlmSubscribe(0, connection, "T", "E", 8, 1, kEmpty), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmClose(forwarder), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmCloseForwarder(connection), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmGetEventTrackerName(forwarder, &text), TlmStatus::InvalidHandle);
  TlmHandle other = nullptr;
  EXPECT_EQ(TlmCreateForwarder(forwarder, "f", nullptr, Host::OnClose, Host::OnEvent, &other),
            TlmStatus::InvalidHandle);
  // Success here also shows that the mismatched closes above removed nothing. A second close of
  // the same handle then finds nothing, and neither does the generic TlmCloseHandle.
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmCloseHandle(connection), TlmStatus::InvalidHandle);
}

TEST_F(OrskApiTest, LogLinesReachTheHostFunctionUntilItIsRemoved) {
  Host other;
  // The return value is the function that was installed before. It is Host::Log both times, so
  // only the context changes, and lines now go to `other` instead of m_host.
  EXPECT_EQ(TlmSetLogFunction(Host::Log, &other), &Host::Log);
  // A close of null needs no daemon and logs exactly the error line looked for next.
  TlmClose(nullptr);
  ASSERT_TRUE(other.Logged("Failed to find the connection for the handle."));
  {
    // Held for the whole block because `line` refers into the guarded list, and a line added by
    // another thread could move the strings while the pattern is matched.
    std::lock_guard lock(other.mutex);
    const std::string& line = other.lines.back();
    // date time zone, level, thread, logger, location, text, then a line feed
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+[+-][0-9]{4} error 0x[0-9a-f]{5,} "
                          "\\[telemetry::OrskApiImpl\\] \\[orskApiImpl.cpp:[0-9]+\\] "
                          "Failed to find the connection for the handle.\n"));
  }
  // Lines below the level set are not passed on: closing an event handle logs at debug level.
  auto event = [] {
    // Builds an event handle with no forwarder behind it. Insert puts it in the handle table,
    // which has to keep it alive by itself, because the local pointer is gone by the time the
    // returned id is closed.
    auto handle = std::make_shared<TlmEventHandle>(nullptr, std::make_shared<TlmEventData>());
    handle->Insert();
    return handle->GetId();
  };
  // Level 2 is Info, which holds back the debug line of the close; level 3 is Debug and lets the
  // same line through.
  TlmSetLogLevel(2);
  EXPECT_EQ(TlmCloseHandle(event()), TlmStatus::Success);
  EXPECT_FALSE(other.Logged("Close the Event handle."));
  TlmSetLogLevel(3);
  EXPECT_EQ(TlmCloseHandle(event()), TlmStatus::Success);
  EXPECT_TRUE(other.Logged("Close the Event handle."));
  // With the function removed, the same failing close must add no line. The last call then gets
  // nullptr back, as nothing was installed in between, and restores m_host before `other` goes out
  // of scope.
  size_t before = other.LineCount();
  EXPECT_EQ(TlmSetLogFunction(nullptr, nullptr), &Host::Log);
  TlmClose(nullptr);
  EXPECT_EQ(other.LineCount(), before);
  EXPECT_EQ(TlmSetLogFunction(Host::Log, &m_host), nullptr);
}

// The remote loggers are process-wide and have already joined the first host's group when the
// function is replaced. They must follow the switch, although the connection that uses them was
// opened before it.
TEST_F(OrskApiTest, ReplacingTheLogFunctionAfterOpenMovesTheLoggers) {
  StartDaemon();
  TlmHandle connection = Open();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(m_host.Logged("[telemetry::RemoteClient]"));
  ASSERT_TRUE(m_host.Logged("[telemetry::ServerConnection]"));
  Host other;
  EXPECT_EQ(TlmSetLogFunction(Host::Log, &other), &Host::Log);
  // Counted after the switch, so an equal count later proves that creating the forwarder sent no
  // line to the old host.
  size_t before = m_host.LineCount();
  TlmHandle forwarder = Forwarder(connection);
  ASSERT_NE(forwarder, nullptr);
  EXPECT_TRUE(other.Logged("[telemetry::ServerConnection]"));
  EXPECT_TRUE(other.Logged("[telemetry::RemoteForwarderClient]"));
  EXPECT_TRUE(other.Logged("[telemetry::TlmProt]"));
  EXPECT_EQ(m_host.LineCount(), before);
  // Closed while `other` is still installed, so the line about the control stream must arrive
  // there too.
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_TRUE(other.Logged("Control stream closed."));
  // `other` is a local that dies before the fixture's destructor runs, so the log function must
  // point back to m_host by then.
  EXPECT_EQ(TlmSetLogFunction(Host::Log, &m_host), &Host::Log);
}

TEST_F(OrskApiTest, EventsArriveInOrderAndTheirHandlesAreGivenBack) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  EXPECT_EQ(TlmSubscribe(0, forwarder, "Process", "Start", 10, 1, kEmpty), TlmStatus::Success);
  // Events are sent on the forwarder's own stream, so the test waits until the daemon has seen it;
  // the subscription alone gives the test nothing to send on.
  auto stream = m_daemon->WaitStream("forwarder#fwd#");
  ASSERT_NE(stream, nullptr);
  // Events of type 101 and 102 frame the hundred ordinary ones. They have no event name and no
  // payload, and the host records them as "Process/101" and "Process/102".
  ASSERT_TRUE(m_daemon->SendEvent(stream, "Process", "", 101, ""));
  for (int i = 0; i < 100; ++i) {
    // The type alternates, 2 for even and 1 for odd numbers, while the payload carries the number:
    // i = 0 sends type 2 with {"n":0}, i = 1 sends type 1 with {"n":1}.
    ASSERT_TRUE(m_daemon->SendEvent(stream, "Process", "Start", i % 2 ? 1 : 2,
                                    "{\"n\":" + std::to_string(i) + "}"));
  }
  ASSERT_TRUE(m_daemon->SendEvent(stream, "Process", "", 102, ""));
  // One opening event, a hundred numbered ones and one closing event make 102.
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 102; }));
  EXPECT_EQ(m_host.events.front(), "Process/101");
  for (int i = 0; i < 100; ++i) {
    // Shifted by one because index 0 holds the 101 event: number 0 is at index 1, number 99 at
    // index 100, and the 102 event at index 101.
    EXPECT_EQ(m_host.events[i + 1], "Process/Start/{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(m_host.events.back(), "Process/102");
  // The host gave every event handle back: the connection and the forwarder are left.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 2u);
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

// The close callback is for ends the host did not ask for. Neither the specific close functions
// nor the generic TlmCloseHandle may trigger it, so the count stays at zero throughout.
TEST_F(OrskApiTest, TheHostsOwnCloseIsNeverReportedToItsCloseCallback) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  TlmHandle second = Open("second");
  EXPECT_EQ(TlmCloseHandle(second), TlmStatus::Success);
  EXPECT_EQ(TlmCloseHandle(second), TlmStatus::InvalidHandle);
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiTest, ADaemonThatClosesTheConnectionIsReportedOnceForEachHandle) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  // Only the control stream is closed by the daemon, yet the forwarder that depends on the
  // connection must be reported as well. The two reports may come in either order.
  m_daemon->Close(m_daemon->WaitStream("control#"));
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 2; }));
  EXPECT_THAT(m_host.closes,
              ::testing::UnorderedElementsAre(std::make_pair(connection, TlmStatus::Disconnected),
                                              std::make_pair(forwarder, TlmStatus::Disconnected)));
  // Still registered until the host closes them; requests now fail, closes do not wait.
  EXPECT_EQ(TlmSubscribe(0, forwarder, "T", "E", 8, 1, kEmpty), TlmStatus::InvalidState);
  // Both streams have already ended, so the two closes together must return within two seconds
  // instead of waiting for another close notice.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Still two: the host's own closes add no second report for handles already reported as
  // disconnected.
  EXPECT_EQ(m_host.CloseCount(), 2u);
}

// The end of one forwarder stream must not touch its connection or the other forwarder, which
// still accepts a subscription afterwards.
TEST_F(OrskApiTest, ADaemonThatClosesAForwarderStreamIsReportedOnce) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  TlmHandle kept = Forwarder(connection, "kept");
  m_daemon->Close(m_daemon->WaitStream("forwarder#fwd#"));
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 1; }));
  EXPECT_EQ(m_host.closes[0], std::make_pair(forwarder, TlmStatus::Disconnected));
  EXPECT_EQ(TlmSubscribe(0, kept, "T", "E", 8, 1, kEmpty), TlmStatus::Success);
  EXPECT_EQ(TlmCloseHandle(forwarder), TlmStatus::Success);
  // Closing the connection reports the forwarder the host left open, and only that one.
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 2; }));
  EXPECT_EQ(m_host.closes[1], std::make_pair(kept, TlmStatus::Disconnected));
  // Closing the connection ends the forwarder but does not release its handle. The host still owns
  // that handle and has to close it itself, which adds no further report.
  EXPECT_NE(TlmBaseHandle::FindHandle<TlmForwarderHandle>(kept), nullptr);
  EXPECT_EQ(TlmCloseForwarder(kept), TlmStatus::Success);
  EXPECT_EQ(m_host.CloseCount(), 2u);
}

TEST_F(OrskApiTest, RequestsTheDaemonDoesNotAnswerTimeOut) {
  StartDaemon();
  TlmHandle connection = Open();
  TlmHandle forwarder = Forwarder(connection);
  const TlmChar8 token[] = u8"secret-token";
  const TlmChar8 region[] = u8"eu";
  const TlmChar8 attributes[] = u8"{\"attributes\":{\"a\":1}}";
  const TlmChar8 config[] = u8"{\"c\":1}";
  // Shortened only now, so that the open and the forwarder's creation, which need the daemon's
  // replies, still had the longer limit.
  testing::ShortenResponseWait();
  // Lengths leave out the terminating zero: "secret-token" has 12 characters and "eu" has 2. The
  // calls below get the same effect from sizeof minus 1.
  EXPECT_EQ(TlmQuorvTvSetRefreshToken(forwarder, token, 12, region, 2), TlmStatus::Timeout);
  EXPECT_EQ(TlmSetEventAttribute(forwarder, attributes, sizeof(attributes) - 1),
            TlmStatus::Timeout);
  EXPECT_EQ(TlmQuorvTvSetConfig(forwarder, config, sizeof(config) - 1), TlmStatus::Timeout);
  // Expected to succeed under the same short limit that makes the three requests above time out.
  EXPECT_EQ(TlmQueryQuorvTvForwarderStatus(forwarder), TlmStatus::Success);
  // The token must not show up in the log even at Trace, the level the fixture sets.
  EXPECT_FALSE(m_host.Logged("secret-token"));
  // Without a shortened wait a reply is awaited for ten seconds.
  EXPECT_EQ(ClientWaits{}.response, std::chrono::seconds(10));
  // Connection first, which leaves the forwarder's handle registered, so it still needs its own
  // close.
  TlmClose(connection);
  TlmCloseForwarder(forwarder);
}

TEST_F(OrskApiTest, AStaticForwarderTheDaemonRefusesLeavesNoHandle) {
  StartDaemon(FakeDaemon::DefaultReply, [](const std::string& name) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Names with "staticforwarder#" in front are refused with InvalidParam; for others, such as
    // the control stream, the empty optional states no verdict.
    return name.rfind("staticforwarder#", 0) == 0
               ? std::optional<TvIpcStatusCode>(TvIpcStatusCode::InvalidParam)
               : std::nullopt;
  });
  TlmHandle connection = Open();
  // The 7 is the length of {"x":1} without the terminating zero.
  TLM_CAPABILITIES capabilities{"{\"x\":1}", 7, nullptr};
  TlmHandle forwarder = nullptr;
  // Takes the test limits but puts back the default of 11 seconds for closing a stream. If the
  // refused path waited for a close, it would overrun the 5 seconds allowed below.
  ClientWaits waits = testing::TestClientWaits();
  waits.streamClose = ClientWaits{}.streamClose;  // the real close wait: it must not be taken
  SetClientWaitsForTesting(waits);
  auto start = std::chrono::steady_clock::now();
  // The host gets Unexpected, not the InvalidParam with which the daemon refused the stream.
  EXPECT_EQ(TlmConnectQuorvTvForwarder(connection, "tv", &m_host, &capabilities, Host::OnClose,
                                       Host::OnToken, Host::OnStatus, &forwarder),
            TlmStatus::Unexpected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(forwarder, nullptr);
  // The one handle left is the connection; the refused forwarder must not stay registered.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 1u);
  EXPECT_TRUE(
      m_host.Logged("Failed to create forwarder on the tlm connection, status: Unexpected"));
  TlmClose(connection);
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiTest, AFailedOpenLeavesNoHandleCallsNoCallbackAndDoesNotWait) {
  // As above, the default close limit of 11 seconds makes a needless wait visible against the
  // bound of 5 seconds.
  ClientWaits waits = testing::TestClientWaits();
  waits.streamClose = ClientWaits{}.streamClose;
  SetClientWaitsForTesting(waits);
  TlmHandle connection = nullptr;
  // No daemon at all.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TlmOpen(0, "host", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A daemon that is not the expected one: its stream was open and is closed again.
  StartDaemon();
  ExpectedServer other = testing::ThisProcessAsServer();
  // Differs from the user id this process is expected to run under, so the daemon started above no
  // longer matches the expected identity.
  other.uid = 65534;
  g_OrskApiImpl->GetRemoteClient()->SetExpectedServerForTesting(other);
  // Init returns early on a client that is already initialized and would keep the ServerAclMgr
  // built with the old identity.
  g_OrskApiImpl->GetRemoteClient()->Uninit();  // the next Init takes the new identity
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(TlmOpen(0, "host", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The control stream did reach the daemon before the open failed, so the client must also have
  // closed it instead of leaving it behind.
  EXPECT_TRUE(m_daemon->WaitClosed(m_daemon->WaitStream("control#")));
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
  EXPECT_TRUE(m_host.Logged("Failed to create connection to tlm service, status: Unexpected"));
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiTest, UninitReportsEveryOpenConnectionAndKeepsTheHandles) {
  StartDaemon();
  TlmHandle first = Open("one");
  TlmHandle second = Open("two");
  TlmHandle forwarder = Forwarder(first);
  TlmUninit();
  // Reported before TlmUninit returns: a host may unload the library right after it.
  ASSERT_EQ(m_host.CloseCount(), 3u);
  EXPECT_THAT(m_host.Closes(),
              ::testing::UnorderedElementsAre(std::make_pair(first, TlmStatus::Disconnected),
                                              std::make_pair(second, TlmStatus::Disconnected),
                                              std::make_pair(forwarder, TlmStatus::Disconnected)));
  // Uninit ends the connections but releases no handle: two connections and one forwarder remain,
  // and each can still be closed by the host while the library is down.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 3u);
  EXPECT_EQ(TlmCloseHandle(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(first), TlmStatus::Success);
  EXPECT_EQ(TlmClose(second), TlmStatus::Success);
  // A later open starts the library again.
  TlmHandle again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TlmClose(again), TlmStatus::Success);
  // The count stays at the three reports from TlmUninit, as the new connection was closed by the
  // host.
  EXPECT_EQ(m_host.CloseCount(), 3u);
}

// The close runs inside the delivery of the connection's own close notice, so it must not wait for
// that delivery to finish: it would be waiting for itself.
TEST_F(OrskApiTest, AConnectionMayBeClosedFromItsOwnCloseCallback) {
  StartDaemon();
  TlmHandle connection = Open();
  // Starts at -1 so that a callback that never ran cannot pass for the 0 expected below. It is
  // atomic because the callback may run on another thread than the test.
  std::atomic<int> closedInside{-1};
  // Installed before the daemon closes the stream, since the report can arrive at any moment after
  // that.
  m_host.onClose = [&](TlmHandle handle) { closedInside = static_cast<int>(TlmClose(handle)); };
  m_daemon->Close(m_daemon->WaitStream("control#"));
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 1; }));
  EXPECT_EQ(closedInside.load(), 0);
  EXPECT_EQ(TlmClose(connection), TlmStatus::InvalidHandle);
}

}  // namespace
}  // namespace telemetry
