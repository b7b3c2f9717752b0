// liborskapi.so and libPelmora.so loaded at run time by a plain C host (library-host), with the C
// library's default settings, after the host has started threads and loaded other libraries;
// as root and as another user. The orskapi part receives an event from a real kv7orsk, the
// libPelmora part an asset record; the host, built with the sanitizers like the libraries, must
// then end with status 0, its leak check at exit included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/daemonSetup.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Ne;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(90);

std::vector<std::string> OtherLibraries() {
  std::vector<std::string> libraries;
  std::istringstream list(OTHER_LIBRARIES);
  for (std::string library; std::getline(list, library, ':');) {
    libraries.push_back(library);
  }
  return libraries;
}

class LibraryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the daemon runs as root, and the host also as another user: needs root";
    }
    // The defaults are what a host has: nothing of this test's environment may loosen them.
    ::unsetenv("GLIBC_TUNABLES");
    PrepareMachine(m_root.Path());
    // The other user reaches the daemon's socket, the host and the libraries under the root.
    ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
    // Root's files on a path that nobody else can change: the daemon trusts the host as a
    // signed client, whoever runs it.
    m_host = InstallProgram(m_root.Path(), "/opt/libraryHost/library-host", LIBRARY_HOST);
    m_orskapi = InstallProgram(m_root.Path(), "/opt/libraryHost/liborskapi.so", ORSKAPI_LIBRARY);
    m_pelmora = InstallProgram(m_root.Path(), "/opt/libraryHost/libPelmora.so", PELMORA_LIBRARY);

    WriteFile(m_root.Path() + "/conf/config/config.ini",
              "[TimeTracker]\nEnabled = true\nIntervalMs = 100\n");
    m_daemon = std::make_unique<ChildProcess>(
        InstallDaemon(m_root.Path(), KV7ORSK_PATH),
        std::vector<std::string>{"-c", m_root.Path() + "/conf"},
        std::map<std::string, std::string>{{"TLM_ROOT", m_root.Path()}});
    ASSERT_TRUE(m_daemon->WaitForOutput("Started TlmApp")) << m_daemon->Output();
  }

  void TearDown() override {
    if (m_daemon) {
      m_daemon->Signal(SIGTERM);
      EXPECT_EQ(m_daemon->Wait(), 0) << m_daemon->Output();
    }
  }

  TestRoot m_root;
  std::string m_host;
  std::string m_orskapi;
  std::string m_pelmora;
  std::unique_ptr<ChildProcess> m_daemon;
};

TEST_F(LibraryHost, LoadsBothLibrariesAfterThreadsAndOtherLibrariesAsRootAndAnotherUser) {
  for (const uid_t uid : {0u, 65534u}) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    std::vector<std::string> arguments;
    if (uid != 0) {
      arguments = {"-u", std::to_string(uid)};
    }
    arguments.push_back(m_orskapi);
    arguments.push_back(m_pelmora);
    for (const std::string& library : OtherLibraries()) {
      arguments.push_back(library);
    }
    ChildProcess host(m_host, arguments, {{"TLM_ROOT", m_root.Path()}});
    ASSERT_EQ(host.Wait(kWait), 0) << host.Output() << m_daemon->Output();

    std::vector<std::string> lines;
    for (const std::string& line : host.OutputLines()) {
      // Only the host's own lines: the libraries log to standard error.
      for (const char* prefix :
           {"user ", "threads ", "loaded ", "orskapi ", "pelmora ", "done", "failed "}) {
        if (line.rfind(prefix, 0) == 0) {
          lines.push_back(line);
          break;
        }
      }
    }
    std::vector<::testing::Matcher<std::string>> expected = {
        Eq("user " + std::to_string(uid)), Eq("threads 4")};
    for (const std::string& library : OtherLibraries()) {
      expected.push_back(Eq("loaded " + library));
    }
    for (const char* line :
         {"orskapi loaded", "orskapi event TimeTracker0 TimeEvent", "pelmora loaded"}) {
      expected.push_back(Eq(line));
    }
    expected.push_back(AllOf(StartsWith("pelmora asset memory="), Ne("pelmora asset memory=0")));
    expected.push_back(Eq("done"));
    EXPECT_THAT(lines, ElementsAreArray(expected)) << host.Output();
    EXPECT_THAT(host.OutputLines(), Not(Contains(HasSubstr("Sanitizer"))));
  }
}

}  // namespace
}  // namespace telemetry::testing
