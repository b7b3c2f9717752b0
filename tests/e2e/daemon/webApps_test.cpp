// The web-application tracker in the running daemon: an extension host at its own path gets
// the configuration from the managed preferences in the configuration folder, its speed
// messages become rows of the analytics agent's database, and a rewritten property list pushes
// the new configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aclMgr/aclMgr.h"
#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFakeHost = FAKE_EXTENSION_HOST_PATH;

// The managed preferences with `remoteConfig` as "RemoteConfig", replaced whole.
void WritePreferences(const std::string& folder, const std::string& remoteConfig) {
  // The text goes into the XML unescaped, so it must hold no "&" or "<". The callers write its
  // JSON-like content with single quotes.
  const std::string path = folder + "/com.brellow.vasq.BrowserExtension.plist";
  // The new text is written beside the target, in the same folder, so that the rename stays within
  // one file system and swaps it in at one stroke. A reader finds the old list or the new one,
  // never half a file.
  WriteFile(path + ".new",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n  <key>RemoteConfig</key>\n  <string>" +
                remoteConfig + "</string>\n</dict>\n</plist>\n");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// The first row of the event `name`, as its record.
std::optional<nlohmann::json> RowOf(const std::string& database, const std::string& name) {
  for (const auto& [key, value] : ReadLogRows(database)) {
    // Without exceptions, a value that is not JSON parses to a discarded one, which is_object()
    // turns away. That check must come first, since value() throws on anything but an object.
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (record.is_object() && record.value("event_name", "") == name) {
      return record;
    }
  }
  // Having no such row yet is an ordinary answer, which lets the caller poll.
  return std::nullopt;
}

TEST_F(DaemonTest, AnExtensionHostIsConfiguredAndItsSpeedMessagesBecomeRows) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the daemon and the host trust each other only as root's files: needs root";
  }
  const std::string database = MakeAgent(m_root.Path());
  const std::string daemonPath = InstallDaemon(m_root.Path(), kDaemon);
  const std::string hostPath = InstallProgram(m_root.Path(), g_brindlePath, kFakeHost);
  const std::string folder = ConfigFolder();
  // In place before the daemon starts, so the first configuration the host gets is already this
  // allowlist.
  WritePreferences(folder, "{'mode':'allowlist','allowlist':['mail.example.org']}");
  const std::string messages = m_root.Path() + "/messages";
  // One message a line, the connect first: the metrics message names no browser, so the row's
  // browser and extension fields can come only from the connect.
  WriteFile(messages,
            R"({"type":"command","payload":{"action":"connect","supported_versions":[1],)"
            R"("browser":"Firefox","browser_version":"121.0","extension_version":"2.3"}})"
            "\n"
            R"({"type":"metrics","payload":{"version":1,"event":"speed","host":"mail.example.org",)"
            R"("rel":"/inbox?session=s3cret","duration":[812.5,-1,3,20,11,40,9,300,-1,420,0],)"
            R"("protocol":"h2","transfer_bytes":52000}})"
            "\n");

  ChildProcess daemon(daemonPath, {"-c", folder}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Opened VASQ database, path: " + database)) << daemon.Output();
  // The loopback forwarder's subscription starts the tracker, which listens then.
  ASSERT_TRUE(daemon.WaitForOutput("IPC server start")) << daemon.Output();

  ChildProcess host(hostPath, {messages}, Environment());
  ASSERT_TRUE(host.WaitForOutput("sent 2")) << host.Output() << daemon.Output();
  // The host offered version 1, and the answer carries it as "negotiate_version". The match is on
  // exact text, with double quotes and the keys in alphabetical order.
  EXPECT_TRUE(host.WaitForOutput(
      R"(message 20 {"payload":{"allowlist":["mail.example.org"],"mode":"allowlist",)"
      R"("negotiate_version":1},"type":"config"})"))
      << host.Output() << daemon.Output();

  std::optional<nlohmann::json> row;
  // The lambda keeps the record it finds in `row`, so the checks below may dereference it once
  // this assertion has passed.
  ASSERT_TRUE(WaitFor([&] { return (row = RowOf(database, "web_app_speed")).has_value(); }, 30s))
      << daemon.Output();
  EXPECT_EQ(row->value("event_type", ""), "web_app_metrics");
  EXPECT_EQ(row->value("browser_name", ""), "Firefox");
  EXPECT_EQ(row->value("browser_version", ""), "121.0");
  EXPECT_EQ(row->value("extension_version", ""), "2.3");
  EXPECT_EQ(row->value("target_url_host", ""), "mail.example.org");
  // The query stays behind: it may carry a session.
  EXPECT_EQ(row->value("target_url_relative", ""), "/inbox");
  EXPECT_EQ(row->value("protocol", ""), "h2");
  // The number sent as 52000 is stored as text. value() with a string default would throw on a
  // JSON number.
  EXPECT_EQ(row->value("transfer_bytes", ""), "52000");
  int durations = 0;
  for (const char* name :
       {"total_load_duration", "redirect_duration", "dns_duration", "connect_duration",
        "tls_duration", "request_duration", "response_duration", "dom_processing_duration",
        "dom_content_load_duration", "load_duration", "unload_duration"}) {
    durations += row->contains(name) ? 1 : 0;
  }
  // Eleven durations were sent, in the order of the names above. The two of -1, second and ninth,
  // leave no field, hence 9; the closing 0 is a real value and "unload_duration" stays.
  EXPECT_EQ(durations, 9) << row->dump();
  EXPECT_FALSE(row->contains("redirect_duration"));
  EXPECT_FALSE(row->contains("dom_content_load_duration"));
  EXPECT_EQ(row->value("total_load_duration", ""), "812.5");

  // A new list reaches the connected host at once.
  WritePreferences(folder, "{'mode':'denylist','denylist':['ads.example.org']}");
  // The first configuration held an allowlist, so output already collected cannot satisfy this
  // wait.
  EXPECT_TRUE(host.WaitForOutput(
      R"(message 20 {"payload":{"denylist":["ads.example.org"],"mode":"denylist",)"
      R"("negotiate_version":1},"type":"config"})"))
      << host.Output() << daemon.Output();

  // The host is stopped while the daemon still runs, so its exit status answers its own signal and
  // not a lost connection.
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(20s), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
