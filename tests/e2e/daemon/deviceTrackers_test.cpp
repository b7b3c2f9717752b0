// The device trackers in the running daemon: the performance tracker's reports of the
// applications that consume most, measured by the native module over /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemonFixture.h"
#include "testSupport/daemonSetup.h"

namespace telemetry::testing {
namespace {

const std::string kClient = ORSKAPI_EVENTS_PATH;

// A program inside an application bundle of the root that keeps one processor busy for at most
// a minute, left to the machine's first process as applications are to launchd; its pid.
pid_t StartBurner(const std::string& root) {
  const std::string folder = root + "/Applications/Burner.app/Contents/MacOS";
  std::filesystem::create_directories(folder);
  const std::string burner = folder + "/Burner";
  std::filesystem::copy_file("/bin/bash", burner);
  ChildProcess starter("/bin/sh",
                       {"-c", "\"$0\" -c 'while (( SECONDS < 60 )); do :; done' "
                              "</dev/null >/dev/null 2>&1 & echo $!",
                        burner});
  starter.Wait();
  return static_cast<pid_t>(std::stol(starter.Output()));
}

TEST_F(DaemonTest, AProcessorBurningApplicationReachesAClientAsResourceConsumption) {
  const std::string installed = InstallDaemon(m_root.Path(), kDaemon);
  ChildProcess daemon(installed,
                      {"-c", ConfigFolder("[PerformanceTracker]\nSamplingInterval = 2\n"
                                          "PublishInterval = 5\n")},
                      Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  ChildProcess client(kClient, {"PerformanceTracker", "app_resource_consumption"}, Environment());
  ASSERT_TRUE(client.WaitForOutput("SubscribeComplete PerformanceTracker")) << client.Output();
  const pid_t burner = StartBurner(m_root.Path());

  // The first report comes one publish interval after the start.
  const bool seen = client.WaitForOutput("\"name\":\"Burner.app\"", std::chrono::seconds(30));
  ::kill(burner, SIGKILL);
  ASSERT_TRUE(seen) << client.Output() << daemon.Output();
  for (const auto& line : client.OutputLines()) {
    if (line.find("\"name\":\"Burner.app\"") != std::string::npos) {
      EXPECT_NE(line.find("\"processor_usage_percentage\":"), std::string::npos) << line;
      EXPECT_NE(line.find("\"user\":\"root\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"version\":\"\""), std::string::npos) << line;
    }
  }
  client.Signal(SIGTERM);
  EXPECT_EQ(client.Wait(), 0);
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
}

}  // namespace
}  // namespace telemetry::testing
