// For the module's tests: the lines the module wrote to the unified log while a test ran.
#pragma once

#include <oslog/Control.h>

#include <string>
#include <vector>

#include "Common/Logger.h"

namespace Pelmora::testing {

// Captures the unified log from construction to destruction, writing nothing out.
class UnifiedLogCapture {
 public:
  UnifiedLogCapture() {
    platform::oslog::control::Reset();
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
    Logger::shared().unregisterLogsCollector();
    platform::oslog::control::StartCapture();
  }
  ~UnifiedLogCapture() { platform::oslog::control::Reset(); }
  UnifiedLogCapture(const UnifiedLogCapture&) = delete;
  UnifiedLogCapture& operator=(const UnifiedLogCapture&) = delete;

  // "<type>: <message>" of the module's lines, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const auto& entry : platform::oslog::control::Captured()) {
      if (entry.subsystem == Logger::libPelmoraSubsystem) {
        texts.push_back(std::string(platform::oslog::control::TypeName(entry.type)) + ": " +
                        entry.message);
      }
    }
    return texts;
  }
};

}  // namespace Pelmora::testing
