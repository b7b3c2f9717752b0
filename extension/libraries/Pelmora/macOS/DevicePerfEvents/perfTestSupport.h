// For the device-performance and asset tests: registry entries written as the control
// socket's JSON lines, the module's log lines by level, and disk sources that give what a test
// says (Common/testCommandRunner.h has the command runner).
#pragma once

#include <gtest/gtest.h>

#include <controlsocket/StandIns.h>
#include <iokit/Control.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Common/testCommandRunner.h"
#include "Common/testLog.h"
#include "DevicePerfEvents/diskSourceProviders.h"

namespace Pelmora::testing {

// Handles one control line of the IOKit stand-in (controlsocket/StandIns.h, "iokit.*").
inline void Control(const std::string& line) {
  static const platform::controlsocket::Registry* registry = [] {
    auto* made = new platform::controlsocket::Registry;
    platform::controlsocket::RegisterIOKitKinds(*made);
    return made;
  }();
  const auto reply = platform::controlsocket::Json::parse(registry->Handle(line));
  ASSERT_TRUE(reply["ok"].get<bool>()) << line << " -> " << reply.dump();
}

// A registry entry of the classes (most derived first) with the properties' JSON text.
inline void AddEntry(const std::vector<std::string>& classes, const std::string& properties) {
  platform::controlsocket::Json line{{"kind", "iokit.entry"}, {"classes", classes}};
  line["properties"] = platform::controlsocket::Json::parse(properties);
  Control(line.dump());
}

// The registry with only what a test gives it, and every handle released at the end.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::iokit::control::Reset();
    platform::iokit::control::SetSysRoot("");
  }
  void TearDown() override {
    EXPECT_EQ(platform::iokit::control::OutstandingReferences(), 0u);
    platform::iokit::control::Reset();
  }

  // The captured lines of one level ("error", "debug", "info").
  std::vector<std::string> Lines(const std::string& type) const {
    std::vector<std::string> lines;
    for (const std::string& line : m_log.lines()) {
      if (line.rfind(type + ": ", 0) == 0) {
        lines.push_back(line.substr(type.size() + 2));
      }
    }
    return lines;
  }

  UnifiedLogCapture m_log;
};

// Disk sources that give what the test says (none: they failed).
struct FixedMedia : IMediaDevicePerfInfoProvider {
  std::optional<std::vector<MediaDevicePerfInfo>> value;
  std::optional<std::vector<MediaDevicePerfInfo>> tryGetPerfInfo() override { return value; }
};
struct FixedFileSystems : IFileSystemPerfInfoProvider {
  std::optional<std::vector<FileSystemPerfInfo>> value;
  std::optional<std::vector<FileSystemPerfInfo>> tryGetPerfInfo() override { return value; }
};

}  // namespace Pelmora::testing
