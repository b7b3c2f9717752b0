// brindle between a browser (this test, on its standard input and output) and the running
// daemon's web-application tracker, with a client of the library subscribed to the speed events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "daemonFixture.h"
#include "extensionHelperHost/nativeMessaging.h"
#include "testSupport/daemonSetup.h"

extern char** environ;

namespace telemetry::testing {
namespace {

using namespace std::chrono_literals;
using extensionHelper::DescriptorSource;
using extensionHelper::EncodeFrame;
using extensionHelper::FrameRead;
using extensionHelper::ReadFrame;
using extensionHelper::WriteAll;

const std::string kBrindle = BRINDLE_PATH;
const std::string kClient = ORSKAPI_EVENTS_PATH;

// A native-messaging host started as the browser starts it: its standard input and output are
// pipes of this process.
class BrowserPort {
 public:
  BrowserPort(const std::string& program, const std::string& root) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> environment = {"TLM_ROOT=" + root};
    for (char** entry = environ; *entry; ++entry) {
      if (std::strncmp(*entry, "TLM_ROOT=", 9) != 0) {
        environment.emplace_back(*entry);
      }
    }
    std::vector<char*> envp;
    for (auto& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The browser passes the extension's origin.
    std::string origin = "chrome-extension://test/";
    char* argv[] = {const_cast<char*>(program.c_str()), origin.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~BrowserPort() {
    CloseInput();
    if (m_out >= 0)
      ::close(m_out);
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  // False once the host is gone (SIGPIPE is ignored here).
  bool Send(const std::string& text) { return WriteAll(m_in, EncodeFrame(text)); }
  void SendBytes(const std::string& bytes) { EXPECT_TRUE(WriteAll(m_in, bytes)); }
  void CloseOutput() {
    if (m_out >= 0)
      ::close(m_out);
    m_out = -1;
  }
  void Signal(int signalNumber) { ::kill(m_pid, signalNumber); }
  void CloseInput() {
    if (m_in >= 0)
      ::close(m_in);
    m_in = -1;
  }
  // The next frame within `limit`, or "<none>".
  std::string Next(std::chrono::milliseconds limit = 20s) {
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return "<none>";
    }
    std::string text;
    return ReadFrame(DescriptorSource(m_out), text) == FrameRead::Frame ? text : "<end>";
  }
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_status && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::optional<int> m_status;
};

TEST_F(DaemonTest, BrindleRelaysBetweenTheBrowserAndTheWebApplicationTracker) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the daemon and the host trust each other only as root's files: needs root";
  }
  const std::string daemonPath = InstallDaemon(m_root.Path(), kDaemon);
  const std::string hostPath = InstallProgram(m_root.Path(), g_brindlePath, kBrindle);
  const std::string folder = ConfigFolder();
  WriteFile(folder + "/com.brellow.vasq.BrowserExtension.plist.new",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>RemoteConfig</key>\n"
            "  <string>{'mode':'allowlist','allowlist':['mail.example.org']}</string>\n"
            "</dict>\n</plist>\n");
  ASSERT_EQ(::rename((folder + "/com.brellow.vasq.BrowserExtension.plist.new").c_str(),
                     (folder + "/com.brellow.vasq.BrowserExtension.plist").c_str()),
            0);

  ChildProcess daemon(daemonPath, {"-c", folder}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ChildProcess client(kClient, {"WebAppTracker", "web_app_speed"}, Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete WebAppTracker"))
      << client.Output() << daemon.Output();
  // The subscription starts the tracker, which listens then.
  ASSERT_TRUE(daemon.WaitForOutput("IPC server start")) << daemon.Output();

  BrowserPort browser(hostPath, m_root.Path());
  // Before the connection nothing is relayed, and nothing answered.
  EXPECT_TRUE(browser.Send(R"({"type":"metrics","payload":{"version":1}})"));
  EXPECT_TRUE(
      browser.Send(R"({"type":"command","payload":{"action":"connect","supported_versions":[1],)"
                   R"("browser":"Firefox","browser_version":"121.0","extension_version":"2.3"}})"));
  EXPECT_EQ(browser.Next(), R"({"payload":{"state":"connected"},"type":"connection_state"})")
      << daemon.Output();
  EXPECT_EQ(browser.Next(), R"({"payload":{"allowlist":["mail.example.org"],"mode":"allowlist",)"
                            R"("negotiate_version":1},"type":"config"})")
      << daemon.Output();

  EXPECT_TRUE(browser.Send(R"({"type":"metrics","payload":{"version":1,"event":"speed",)"
                           R"("host":"mail.example.org","rel":"/inbox?session=s3cret",)"
                           R"("duration":[812.5,-1,3,20,11,40,9,300,-1,420,0],"protocol":"h2",)"
                           R"("transfer_bytes":52000}})"));
  EXPECT_TRUE(client.WaitForOutput(" WebAppTracker web_app_speed "))
      << client.Output() << daemon.Output();

  // The browser closes the port: brindle ends with 0.
  browser.CloseInput();
  EXPECT_EQ(browser.Wait(), 0);
  EXPECT_EQ(browser.Next(2s), "<end>");

  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0) << client.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(20s), 0) << daemon.Output();
}

// Without a daemon: every way the program can end ends it with 0.
TEST_F(DaemonTest, BrindleEndsWithZeroHoweverItsPortEnds) {
  const std::string connect = R"({"type":"command","payload":{"action":"connect"}})";
  struct Case {
    const char* name;
    std::function<void(BrowserPort&)> end;
  };
  const Case cases[] = {
      {"output closed, then a write",
       [&](BrowserPort& port) {
         port.CloseOutput();
         (void)port.Send(connect);
       }},
      {"input ends inside a length",
       [](BrowserPort& port) {
         port.SendBytes(std::string("\x07\x00", 2));
         port.CloseInput();
       }},
      {"input ends inside a text",
       [](BrowserPort& port) {
         port.SendBytes(EncodeFrame("{}").substr(0, 5));
         port.CloseInput();
       }},
      {"SIGTERM", [](BrowserPort& port) { port.Signal(SIGTERM); }},
  };
  for (const Case& c : cases) {
    BrowserPort port(kBrindle, m_root.Path());
    // It reads and answers before the end comes.
    EXPECT_TRUE(port.Send(connect));
    if (std::string(c.name) != "output closed, then a write") {
      EXPECT_EQ(port.Next(), R"({"payload":{"state":"disconnected"},"type":"connection_state"})")
          << c.name;
    }
    c.end(port);
    EXPECT_EQ(port.Wait(), 0) << c.name;
  }
}

}  // namespace
}  // namespace telemetry::testing
