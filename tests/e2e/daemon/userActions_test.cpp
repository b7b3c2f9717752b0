// The user-action tracker in the running daemon: a console log-in, a lock and an unlock made
// through the control socket reach client processes of orskapi as "Logon", "Lock" and
// "Unlock"; a log-in and its log-out as Linux records them, with no control socket, as "Logon"
// and "Logout".
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemonFixture.h"
#include "testSupport/controlClient.h"
#include "testSupport/loginHistory.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

const std::string kClient = ORSKAPI_EVENTS_PATH;
constexpr const char* kTrace = "[Log]\nLogLevel = \"trace\"\nConsoleLogLevel = \"trace\"\n";

// The properties of the one event line of a client run with "-n 3", or null.
nlohmann::json EventProperties(ChildProcess& client, const std::string& event) {
  for (const auto& line : client.OutputLines()) {
    const std::string prefix = " UserActionTracker " + event + " ";
    const size_t at = line.find(prefix);
    if (at != std::string::npos) {
      return nlohmann::json::parse(line.substr(at + prefix.size()), nullptr, false);
    }
  }
  return nullptr;
}

TEST_F(DaemonTest, AConsoleLogInALockAndAnUnlockReachClientsAsUserActions) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
  }
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  WriteEntitlements(installed, {"kv7orsk.test.client"});
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000}});
  ChildProcess daemon(
      installed,
      {"-c", ConfigFolder(std::string(kTrace) +
                          "[MacESMonitor]\nEnabled = true\n[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Created tracker: UserActionTracker")) << daemon.Output();
  auto control = ControlClient::Connect(ControlSocketUnder(m_root.Path()));
  ASSERT_TRUE(control);
  auto console = [&](const std::string& user) {
    return control->Request(R"({"kind":"sc.consoleUser","user":")" + user + R"("})");
  };
  // Nobody is at the console yet: once the same is reported, the source watches it.
  ASSERT_TRUE(WaitFor([&] {
    console("");
    return daemon.WaitForOutput("User  is not updated.", std::chrono::milliseconds(50));
  })) << daemon.Output();

  // One client per event: the subscription's two markers, then the event.
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (const char* event : {"Logon", "Lock", "Unlock"}) {
    clients.push_back(std::make_unique<ChildProcess>(
        kClient, std::vector<std::string>{"-n", "3", "UserActionTracker", event}, Environment()));
    ASSERT_TRUE(clients.back()->WaitForOutput("SubscribeComplete UserActionTracker"))
        << clients.back()->Output() << daemon.Output();
  }

  AppendLoginHistory(m_root.Path(), {{kLoginRecord, "alice", "console", 1200}});
  ASSERT_EQ(console("alice"), R"({"ok":true})");
  // The lock needs alice's session, which her log-on made.
  ASSERT_TRUE(clients[0]->WaitForOutput(" UserActionTracker Logon ")) << daemon.Output();
  EXPECT_EQ(control->Request(R"({"kind":"es.lock","user":"alice"})"),
            R"({"delivered":1,"ok":true})");
  ASSERT_TRUE(clients[1]->WaitForOutput(" UserActionTracker Lock ")) << daemon.Output();
  EXPECT_EQ(control->Request(R"({"kind":"es.unlock","user":"alice"})"),
            R"({"delivered":1,"ok":true})");

  const char* events[] = {"Logon", "Lock", "Unlock"};
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(events[i]);
    ASSERT_EQ(clients[i]->Wait(), 0) << clients[i]->Output() << daemon.Output();
    const nlohmann::json properties = EventProperties(*clients[i], events[i]);
    ASSERT_TRUE(properties.is_object()) << clients[i]->Output();
    EXPECT_EQ(properties.value("user", ""), "alice");
    EXPECT_EQ(properties.value("event_status", ""), "complete");
    // An absent value is null.
    EXPECT_EQ(properties["result"], i == 0 ? nlohmann::json("success") : nlohmann::json());
  }

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(std::chrono::seconds(20)), 0) << daemon.Output();
}

// The login manager's record of the seat, replaced whole as the manager replaces it: the user
// id of its active session, or none.
void WriteSeat(const TestRoot& root, const std::string& activeUid) {
  const std::string seat = root.Under("/run/systemd/seats/seat0");
  const std::string next = seat + ".tmp";
  WriteFile(next, "IS_SEAT0=1\n" + (activeUid.empty() ? "" : "ACTIVE_UID=" + activeUid + "\n"));
  ASSERT_EQ(::rename(next.c_str(), seat.c_str()), 0);
}

TEST_F(DaemonTest, ALinuxLogInAndItsLogOutReachClientsAsLogonAndLogout) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
  }
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  WriteEntitlements(installed, {"kv7orsk.test.client"});
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000}});
  ASSERT_NO_FATAL_FAILURE(WriteSeat(m_root, "0"));
  ChildProcess daemon(
      installed,
      {"-c", ConfigFolder(std::string(kTrace) +
                          "[MacESMonitor]\nEnabled = true\n[SessionEventSource]\nEnabled = true\n")},
      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Created tracker: UserActionTracker")) << daemon.Output();
  // root's session has the seat: once its coming back is heard, the source watches the seat.
  ASSERT_TRUE(WaitFor([&] {
    WriteSeat(m_root, "");
    WriteSeat(m_root, "0");
    return daemon.WaitForOutput("User root is not updated.", std::chrono::milliseconds(50));
  })) << daemon.Output();

  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (const char* event : {"Logon", "Logout"}) {
    clients.push_back(std::make_unique<ChildProcess>(
        kClient, std::vector<std::string>{"-n", "3", "UserActionTracker", event}, Environment()));
    ASSERT_TRUE(clients.back()->WaitForOutput("SubscribeComplete UserActionTracker"))
        << clients.back()->Output() << daemon.Output();
  }

  // "daemon" (uid 1) logs in on the first virtual terminal, which takes the seat; when the
  // session ends, the log-out names only the terminal, and the seat has no active session.
  AppendLoginHistory(m_root.Path(), {{kLoginRecord, "daemon", "tty1", 1200}});
  ASSERT_NO_FATAL_FAILURE(WriteSeat(m_root, "1"));
  ASSERT_TRUE(clients[0]->WaitForOutput(" UserActionTracker Logon ")) << daemon.Output();
  AppendLoginHistory(m_root.Path(), {{kLogoutRecord, "", "tty1", 1300}});
  ASSERT_NO_FATAL_FAILURE(WriteSeat(m_root, ""));
  ASSERT_TRUE(clients[1]->WaitForOutput(" UserActionTracker Logout ")) << daemon.Output();

  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i]->Wait(), 0) << clients[i]->Output() << daemon.Output();
    const nlohmann::json properties = EventProperties(*clients[i], i == 0 ? "Logon" : "Logout");
    ASSERT_TRUE(properties.is_object()) << clients[i]->Output();
    EXPECT_EQ(properties.value("user", ""), "daemon");
    EXPECT_EQ(properties.value("event_status", ""), "complete");
  }
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user daemon, type 1 and timestamp 1200000000"));
  EXPECT_TRUE(daemon.WaitForOutput("Send event with user daemon, type 2 and timestamp 1200000000"));

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(std::chrono::seconds(20)), 0) << daemon.Output();
}

TEST_F(DaemonTest, AFailedLogOnOfTheMachineReachesClientsAsAFailedLogonOfUnknown) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the daemon trusts its entitlements only as root's: needs root";
  }
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  WriteEntitlements(installed, {"kv7orsk.test.client"});
  WriteLoginHistory(m_root.Path(), {{kBootRecord, "reboot", "~", 1000}});
  MakeFolders(m_root.Under("/var/log"));
  ASSERT_NO_FATAL_FAILURE(WriteSeat(m_root, ""));  // nobody at the seat: the login window's
  std::map<std::string, std::string> environment = Environment();
  environment["TLM_MACHINE_FEEDS"] = "btmp";
  ChildProcess daemon(
      installed,
      {"-c", ConfigFolder(std::string(kTrace) +
                          "[MacESMonitor]\nEnabled = true\n[SessionEventSource]\nEnabled = true\n")},
      environment);
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("Created tracker: UserActionTracker")) << daemon.Output();
  ChildProcess client(kClient, std::vector<std::string>{"-n", "3", "UserActionTracker", "Logon"},
                      Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete UserActionTracker"))
      << client.Output() << daemon.Output();

  // A password typed into the name's field on the first virtual terminal, as the password
  // checker records it; the daemon's watch may begin after the client's subscription, so the
  // attempt is made until it is heard.
  ASSERT_TRUE(WaitFor([&] {
    AppendFailedLogins(m_root.Path(), {{kFailedLoginRecord, "hunter2", "tty1", 1200, 0, 4242}});
    return client.WaitForOutput(" UserActionTracker Logon ", std::chrono::milliseconds(200));
  })) << daemon.Output();

  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(std::chrono::seconds(20)), 0) << daemon.Output();
  client.Signal(SIGTERM);
  client.Wait();
  const nlohmann::json properties = EventProperties(client, "Logon");
  ASSERT_TRUE(properties.is_object()) << client.Output();
  EXPECT_EQ(properties.value("user", ""), "Unknown");
  EXPECT_EQ(properties.value("result", ""), "failed") << properties.dump();
  EXPECT_EQ(client.Output().find("hunter2"), std::string::npos);
  EXPECT_EQ(daemon.Output().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace telemetry::testing
