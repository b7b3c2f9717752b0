// The client library as a host process uses it, against a daemon in a process of its own.
//
// The daemon here is orskapi-test-daemon (the daemon's remote server and tracker register with
// one tracker), copied to the daemon's own executable path under TLM_ROOT and run as root: the
// client library then trusts it through its production checks (root's socket folder, root's
// credentials, the daemon's signed executable), with nothing injected; the test drives it with
// signals. This process is a host of liborskapi.so; the example host orskapi-events is another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orskApi/orskApi.h"
#include "orskApi/orskApiTestHost.h"
#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using ::testing::ElementsAre;

constexpr auto kWait = std::chrono::seconds(10);
// The daemon's executable as the client library expects it (relocated under TLM_ROOT).
constexpr const char* kDaemonPath =
    "/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/Quillane Tesk.app/Contents/MacOS/"
    "kv7orsk";

using Host = telemetry::testing::TestHost;

const TlmChar8 kNoConfiguration[] = {0};

class OrskApiProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon's identity is root's: needs root";
    }
    telemetry::testing::MakeFolders(m_root.Under("/var/tmp"), 01777);
    TlmSetLogFunction(Host::Log, &m_host);
  }
  void TearDown() override {
    TlmUninit();
    TlmSetLogFunction(nullptr, nullptr);
  }

  // The test daemon installed at the daemon's path, as root would install it.
  std::string InstallDaemon() {
    std::string target = m_root.Under(kDaemonPath);
    telemetry::testing::MakeFolders(std::filesystem::path(target).parent_path().string(), 0755);
    std::filesystem::copy_file(ORSKAPI_TEST_DAEMON, target,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
    return target;
  }

  // The test daemon, started and listening; `arguments` as orskapi-test-daemon takes them.
  static std::unique_ptr<ChildProcess> StartDaemon(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
    auto daemon = std::make_unique<ChildProcess>(program, arguments);
    EXPECT_TRUE(daemon->WaitForOutput("ready", kWait)) << daemon->Output();
    return daemon;
  }
  static void StopDaemon(ChildProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(kWait), 0) << daemon.Output();
  }

  telemetry::testing::TestRoot m_root;
  Host m_host;
};

TEST_F(OrskApiProcesses, TheExampleHostPrintsOneLinePerEvent) {
  auto daemon = StartDaemon(InstallDaemon(), {"--burst", "5"});
  ChildProcess example(ORSKAPI_EXAMPLE, {"-n", "7", "DemoTracker", "Tick"});
  ASSERT_TRUE(example.WaitForOutput("SubscribeComplete DemoTracker", kWait)) << example.Output();
  daemon->Signal(SIGUSR1);
  EXPECT_TRUE(daemon->WaitForOutput("raised 5", kWait));
  EXPECT_EQ(example.Wait(kWait), 0) << example.Output();
  std::vector<std::string> expected = {"SubscribeStart DemoTracker",
                                       "SubscribeComplete DemoTracker"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("Delta DemoTracker Tick {\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(example.OutputLines(), expected);
  StopDaemon(*daemon);
}

TEST_F(OrskApiProcesses, TheExampleHostReportsAnUnknownEventAndExits) {
  auto daemon = StartDaemon(InstallDaemon(), {});
  ChildProcess example(ORSKAPI_EXAMPLE, {"DemoTracker", "NoSuchEvent"});
  std::optional<int> status = example.Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(example.WaitForOutput("TlmSubscribe failed", kWait)) << example.Output();
  StopDaemon(*daemon);
}

TEST_F(OrskApiProcesses, EventsReachAHostInAnotherProcessInOrder) {
  auto daemon = StartDaemon(InstallDaemon(), {"--burst", "1000"});
  TlmHandle connection = nullptr;
  TlmHandle forwarder = nullptr;
  ASSERT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Success);
  ASSERT_EQ(
      TlmCreateForwarder(connection, "ticks", &m_host, Host::OnClose, Host::OnEvent, &forwarder),
      TlmStatus::Success);
  ASSERT_EQ(TlmSubscribe(0, forwarder, "DemoTracker", "Tick", 8, 1, kNoConfiguration),
            TlmStatus::Success);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 2; }));  // the markers
  daemon->Signal(SIGUSR1);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 1002; }));
  std::vector<std::string> events = m_host.Events();
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
              ElementsAre("DemoTracker/101", "DemoTracker/102"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(events[i + 2], "DemoTracker/Tick/{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(m_host.CloseCount(), 0u);

  // A daemon that goes away is reported once for the connection and once for the forwarder.
  ASSERT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Success);
  ASSERT_EQ(
      TlmCreateForwarder(connection, "ticks", &m_host, Host::OnClose, Host::OnEvent, &forwarder),
      TlmStatus::Success);
  StopDaemon(*daemon);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 2; }));
  EXPECT_THAT(m_host.Closes(),
              ::testing::UnorderedElementsAre(std::make_pair(connection, TlmStatus::Disconnected),
                                              std::make_pair(forwarder, TlmStatus::Disconnected)));
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(m_host.CloseCount(), 2u);
}

TEST_F(OrskApiProcesses, ADaemonAnywhereButAtItsOwnPathIsNotTrusted) {
  auto daemon = StartDaemon(ORSKAPI_TEST_DAEMON, {});
  TlmHandle connection = nullptr;
  EXPECT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(m_host.Logged("Tlm server is not trusted."));
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiProcesses, ADaemonRunningAsAnotherUserIsNotTrusted) {
  // The other user must reach the root to make its socket there.
  chmod(m_root.Path().c_str(), 0755);
  auto daemon = StartDaemon(InstallDaemon(), {"--user", "65534"});
  TlmHandle connection = nullptr;
  EXPECT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_EQ(connection, nullptr);
  // Its socket's folder is its own: nothing is sent there.
  EXPECT_TRUE(m_host.Logged("Tlm server endpoint folder is not trusted."));
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

}  // namespace
