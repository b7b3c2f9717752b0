// Logger groups changed from several threads at once; these run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"

namespace quelt::log {
namespace {

using config::Key;
using config::Value;

class NullSink : public Sink {
 public:
  void Log(const Message&) override {}
};

TEST(LoggerGroupConcurrencyTest, LastChangeWinsWhileStorageEventsRace) {
  auto levels = config::CreateMemoryStorage({}, "loggers.ini");
  std::vector<std::shared_ptr<Logger>> loggers;
  for (int i = 0; i < 16; ++i) {
    loggers.push_back(CreateLogger("component" + std::to_string(i)));
  }
  auto group =
      CreateLoggerGroup(Level::Info, levels, levels, loggers, {std::make_shared<NullSink>()});

  std::atomic<bool> done{false};
  // Storage events reload the group on this thread...
  std::thread writer([&] {
    for (int i = 0; !done.load() || i < 200; ++i) {
      (void)levels->WriteValue(Key("component" + std::to_string(i % 16)),
                               Value(i % 2 ? "debug" : "error"));
    }
  });
  // ...while this one logs through the members.
  std::thread logging([&] {
    while (!done.load()) {
      for (const auto& logger : loggers) {
        logger->Info(QUELT_SOURCE_LOCATION, "value {}", 1);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    group->SetForcedLogLevel(i % 2 ? std::optional<Level>() : Level::Warn);
    group->AddSink(std::make_shared<NullSink>());
  }
  group->SetForcedLogLevel(Level::Trace);
  done = true;
  writer.join();
  logging.join();
  // No reload that started before the last setter may have applied its
  // older levels after it.
  for (const auto& logger : loggers) {
    EXPECT_EQ(logger->GetLevel(), Level::Trace) << logger->GetName();
  }
}

}  // namespace
}  // namespace quelt::log
