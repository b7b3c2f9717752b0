// The network forwarder in the real daemon.
#include <gtest/gtest.h>

#include <string>

#include "daemonFixture.h"

namespace telemetry::testing {
namespace {

// Runs a fresh daemon up to its started state once per settings text, first with defaults and then
// with the forwarder's section disabled, and expects the creation line in the output of the first
// run alone.
TEST_F(DaemonTest, TheNetworkForwarderIsCreatedUnlessSwitchedOff) {
  struct Case {
    const char* settings;
    bool created;
  };
  const Case cases[] = {
      {"", true},
      {"[NetworkForwarder]\nEnabled = false\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ChildProcess daemon(kDaemon, {"-c", ConfigFolder(c.settings)}, Environment());
    RunUntilStarted(daemon);
    const std::string output = daemon.Output();
    EXPECT_EQ(output.find("Created forwarder: NetworkForwarder") != std::string::npos, c.created)
        << output;
    // Neither run may print these: a forwarder that is switched off is left out silently, not
    // reported as failed.
    EXPECT_EQ(output.find("Failed to create forwarder NetworkForwarder"), std::string::npos);
    EXPECT_EQ(output.find("NetworkForwarder is not available"), std::string::npos);
  }
}

}  // namespace
}  // namespace telemetry::testing
