// The fixture of the daemon's end-to-end tests: the built kv7orsk binary run with a private
// TLM_ROOT, its configuration folder, its log files and its console lines.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {

inline const std::string kDaemon = KV7ORSK_PATH;

// The console lines of the entry, without the log lines that console mode adds.
inline std::vector<std::string> ConsoleLines(ChildProcess& daemon) {
  std::vector<std::string> lines;
  for (const auto& line : daemon.OutputLines()) {
    for (const char* prefix : {"info: ", "warn: ", "error: "}) {
      if (line.rfind(prefix, 0) == 0) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(ReadFile(path.string()));
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Where descriptors 0, 1 and 2 of process `pid` lead ("/dev/null", "pipe:[...]", "" when closed).
inline std::vector<std::string> StandardTargets(pid_t pid) {
  std::vector<std::string> targets;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    targets.push_back(std::filesystem::read_symlink(
                          "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
                          .string());
  }
  return targets;
}

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() { PrepareMachine(m_root.Path()); }

  // The configuration folder given with -c, with `settings` as its config.ini.
  std::string ConfigFolder(const std::string& settings = "") {
    const std::string folder = m_root.Path() + "/conf";
    WriteFile(folder + "/config/config.ini", settings);
    return folder;
  }
  std::filesystem::path LogFolder() const { return m_root.Under("/var/quillane/kv7orsk/logs"); }
  std::vector<std::filesystem::path> LogFiles() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(LogFolder())) {
      for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
        files.push_back(entry.path());
      }
    }
    return files;
  }
  std::map<std::string, std::string> Environment() const { return {{"TLM_ROOT", m_root.Path()}}; }

  // Runs the daemon until it has started, stops it with `signalNumber` and returns it ended.
  void RunUntilStarted(ChildProcess& daemon, int signalNumber = SIGTERM) {
    ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
    daemon.Signal(signalNumber);
    ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
  }

  // Waits until "logs" holds at least `count` rows; bounded.
  bool WaitForRows(const std::string& database, int64_t count,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CountLogRows(database) < count) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Waits until at least `count` lines of the output contain `text`; bounded.
  static bool WaitForLines(ChildProcess& daemon, const std::string& text, size_t count,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t seen = 0;
      for (const auto& line : daemon.OutputLines()) {
        seen += line.find(text) != std::string::npos ? 1 : 0;
      }
      if (seen >= count) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TestRoot m_root;
};

}  // namespace telemetry::testing
