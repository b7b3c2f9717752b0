// The client library as a host process uses it, against a daemon in a process of its own.
//
// The daemon here is orskapi-test-daemon (the daemon's remote server and tracker register with
// one tracker), copied to the daemon's own executable path under TLM_ROOT and run as root: the
// client library then trusts it through its production checks (root's socket folder, root's
// credentials, the daemon's signed executable), with nothing injected. This process is a host
// of liborskapi.so; the example host orskapi-events is another.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orskApi/orskApi.h"
#include "orskApi/orskApiTestHost.h"
#include "testSupport/testRoot.h"

namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);
// The daemon's executable as the client library expects it (relocated under TLM_ROOT).
constexpr const char* kDaemonPath =
    "/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/Quillane Tesk.app/Contents/MacOS/"
    "kv7orsk";

// A child process with its standard input and output on pipes.
class Child {
 public:
  // `uid`, when given, is taken on (with its group) before the program starts.
  Child(const std::string& program, const std::vector<std::string>& arguments,
        std::optional<uid_t> uid = std::nullopt) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) {
        _exit(126);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    m_in = input[1];
    m_out = output[0];
  }
  ~Child() {
    if (m_in >= 0) {
      close(m_in);
    }
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) {
      close(m_out);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }

  bool Send(const std::string& line) {
    std::string text = line + "\n";
    return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of output, or nothing when none came within the wait.
  std::optional<std::string> ReadLine() {
    auto end = Clock::now() + kWait;
    for (;;) {
      std::string::size_type newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd ready{m_out, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char chunk[4096];
      ssize_t got = read(m_out, chunk, sizeof(chunk));
      if (got <= 0) {
        return std::nullopt;
      }
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }

  // The exit status, or nothing when the child did not end within the wait.
  std::optional<int> Wait() {
    auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      int status = 0;
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_exited = false;
  std::string m_buffer;
};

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

  static bool Ready(Child& daemon) {
    std::optional<std::string> line = daemon.ReadLine();
    return line && *line == "ready";
  }

  telemetry::testing::TestRoot m_root;
  Host m_host;
};

TEST_F(OrskApiProcesses, TheExampleHostPrintsOneLinePerEvent) {
  Child daemon(InstallDaemon(), {});
  ASSERT_TRUE(Ready(daemon));
  Child example(ORSKAPI_EXAMPLE, {"-n", "7", "DemoTracker", "Tick"});
  ASSERT_TRUE(example.Started());
  EXPECT_EQ(example.ReadLine(), "SubscribeStart DemoTracker");
  EXPECT_EQ(example.ReadLine(), "SubscribeComplete DemoTracker");
  ASSERT_TRUE(daemon.Send("raise 5"));
  EXPECT_EQ(daemon.ReadLine(), "raised 5");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(example.ReadLine(), "Delta DemoTracker Tick {\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(example.Wait(), 0);
  ASSERT_TRUE(daemon.Send("quit"));
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST_F(OrskApiProcesses, TheExampleHostReportsAnUnknownEventAndExits) {
  Child daemon(InstallDaemon(), {});
  ASSERT_TRUE(Ready(daemon));
  Child example(ORSKAPI_EXAMPLE, {"DemoTracker", "NoSuchEvent"});
  std::optional<int> status = example.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
}

TEST_F(OrskApiProcesses, EventsReachAHostInAnotherProcessInOrder) {
  Child daemon(InstallDaemon(), {});
  ASSERT_TRUE(Ready(daemon));
  TlmHandle connection = nullptr;
  TlmHandle forwarder = nullptr;
  ASSERT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Success);
  ASSERT_EQ(
      TlmCreateForwarder(connection, "ticks", &m_host, Host::OnClose, Host::OnEvent, &forwarder),
      TlmStatus::Success);
  ASSERT_EQ(TlmSubscribe(0, forwarder, "DemoTracker", "Tick", 8, 1, kNoConfiguration),
            TlmStatus::Success);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 2; }));  // the markers
  ASSERT_TRUE(daemon.Send("raise 1000"));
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
  ASSERT_TRUE(daemon.Send("quit"));
  EXPECT_EQ(daemon.Wait(), 0);
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 2; }));
  EXPECT_THAT(m_host.Closes(),
              ::testing::UnorderedElementsAre(std::make_pair(connection, TlmStatus::Disconnected),
                                              std::make_pair(forwarder, TlmStatus::Disconnected)));
  EXPECT_EQ(TlmCloseForwarder(forwarder), TlmStatus::Success);
  EXPECT_EQ(TlmClose(connection), TlmStatus::Success);
  EXPECT_EQ(m_host.CloseCount(), 2u);
}

TEST_F(OrskApiProcesses, ADaemonAnywhereButAtItsOwnPathIsNotTrusted) {
  Child daemon(ORSKAPI_TEST_DAEMON, {});
  ASSERT_TRUE(Ready(daemon));
  TlmHandle connection = nullptr;
  EXPECT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(m_host.Logged("Tlm server is not trusted."));
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

TEST_F(OrskApiProcesses, ADaemonRunningAsAnotherUserIsNotTrusted) {
  // The other user must reach the installed program.
  chmod(m_root.Path().c_str(), 0755);
  Child daemon(InstallDaemon(), {}, 65534);
  ASSERT_TRUE(Ready(daemon));
  TlmHandle connection = nullptr;
  EXPECT_EQ(TlmOpen(0, "e2e", &m_host, Host::OnClose, &connection), TlmStatus::Unexpected);
  EXPECT_EQ(connection, nullptr);
  // Its socket's folder is its own: nothing is sent there.
  EXPECT_TRUE(m_host.Logged("Tlm server endpoint folder is not trusted."));
  EXPECT_EQ(m_host.CloseCount(), 0u);
}

}  // namespace
