// A copy of the native module's test child inside an application bundle of the test's root,
// running from construction to destruction: what the window server of a whole-program test
// names an application.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace skimbel::testing {

class BundledApplication {
 public:
  // `bundle` ends in ".app"; the executable is its Contents/MacOS/Editor, version 2.1 by
  // "(c) Maker".
  BundledApplication(const std::string& bundle, const std::string& program)
      : m_path(bundle + "/Contents/MacOS/Editor") {
    telemetry::testing::WriteFile(
        bundle + "/Contents/Info.plist",
        "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
        "<string>2.1</string><key>NSHumanReadableCopyright</key><string>(c) Maker</string>"
        "</dict></plist>");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(program, m_path);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl(m_path.c_str(), m_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Its facts are gathered when it is first found: not before the program is its own.
    const std::string exe = "/proc/" + std::to_string(m_pid) + "/exe";
    EXPECT_TRUE(telemetry::testing::WaitFor([&] {
      std::error_code error;
      return std::filesystem::read_symlink(exe, error) == m_path;
    }));
  }
  ~BundledApplication() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  BundledApplication(const BundledApplication&) = delete;
  BundledApplication& operator=(const BundledApplication&) = delete;

  pid_t Pid() const { return m_pid; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  pid_t m_pid = -1;
};

}  // namespace skimbel::testing
