// scripts/run as a user runs it: in a terminal, stopped with Ctrl+C typed there, or with
// SIGTERM. It stops the daemon and the client, says where their output is, and ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The script in a terminal of its own (a new session whose controlling terminal is a pty),
// with the programs of this build.
class Terminal {
 public:
  Terminal() {
    const pid_t pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::setenv("RUN_BUILD_DIR", BUILD_FOLDER, 1);
      ::execl(RUN_SCRIPT, RUN_SCRIPT, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_pid = pid;
  }
  ~Terminal() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0) {
      ::close(m_master);
    }
  }

  bool Started() const { return m_pid > 0 && m_master >= 0; }
  pid_t Pid() const { return m_pid; }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads what the terminal shows until it holds `text` after `from`; bounded.
  bool WaitFor(const std::string& text, size_t from = 0, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_screen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || ReadSome(100ms) == Read::kClosed) {
        return m_screen.find(text, from) != std::string::npos;
      }
    }
    return true;
  }
  // Reads until the script has ended and the terminal is closed; its exit status.
  std::optional<int> Wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_status && std::chrono::steady_clock::now() < deadline) {
      const Read read = ReadSome(50ms);
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (read == Read::kClosed) {
        std::this_thread::sleep_for(10ms);
      }
    }
    // What it showed before it ended is still in the terminal.
    while (m_status && ReadSome(50ms) == Read::kData) {
    }
    return m_status;
  }
  const std::string& Screen() const { return m_screen; }

 private:
  // kClosed once the terminal has nothing more to read (the session's last holder closed it).
  enum class Read { kData, kQuiet, kClosed };
  Read ReadSome(std::chrono::milliseconds limit) {
    pollfd p{m_master, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) {
      return ready == 0 ? Read::kQuiet : Read::kClosed;
    }
    char buffer[4096];
    const ssize_t got = ::read(m_master, buffer, sizeof(buffer));
    if (got <= 0) {
      return Read::kClosed;
    }
    m_screen.append(buffer, static_cast<size_t>(got));
    return Read::kData;
  }

  int m_master = -1;
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::string m_screen;
};

// The text after `prefix` up to the end of its line.
std::string After(const std::string& screen, const std::string& prefix) {
  const size_t at = screen.find(prefix);
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + prefix.size();
  return screen.substr(start, screen.find_first_of("\r\n )", start) - start);
}

TEST(RunScript, EndsOnCtrlCAndOnSigterm) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the script runs itself again through sudo without root";
  }
  struct Case {
    const char* name;
    bool typed;
    int status;
  };
  for (const Case& c : {Case{"Ctrl+C", true, 130}, Case{"SIGTERM", false, 143}}) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitFor("Ctrl+C stops everything")) << terminal.Screen();
    const std::string root = After(terminal.Screen(), "==> TLM_ROOT=");
    const pid_t daemon = std::atoi(After(terminal.Screen(), "started (pid ").c_str());
    ASSERT_GT(daemon, 0) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor(" rows\r\n")) << terminal.Screen();
    if (c.typed) {
      terminal.Type("\x03");
    } else {
      ::kill(terminal.Pid(), SIGTERM);
    }
    EXPECT_EQ(terminal.Wait(), c.status) << terminal.Screen();
    const std::string& screen = terminal.Screen();
    const size_t stopped = screen.find("==> stopped; rows in logs: ");
    ASSERT_NE(stopped, std::string::npos) << screen;
    EXPECT_NE(screen.find("log files: " + root + "/var/quillane/kv7orsk/logs", stopped),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("logs: ", screen.find("log files: ", stopped) + 11), std::string::npos)
        << "counted on after the stop:\n"
        << screen;
    // The daemon is gone (the script waited for it).
    EXPECT_NE(::kill(daemon, 0), 0);
    if (!root.empty() && root.rfind("/tmp/kv7orsk-run.", 0) == 0) {
      std::error_code error;
      std::filesystem::remove_all(root, error);
    }
  }
}

}  // namespace
