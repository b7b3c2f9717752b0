/*
 * Stresses the logging library from several threads at once and checks what can be known once they
 * have been joined. One test sends formatted lines through a shared logger into one string stream,
 * another runs formatters side by side on different seconds, and the last changes levels and sinks
 * under running writers. Worker threads record results in atomics or the stream, and the main
 * thread does the checking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/defaultFormatter.h"
#include "log/ioStreamSink.h"
#include "log/logger.h"
#include "log/message.h"

namespace {

using quelt::log::Level;

// Log can run on several threads at once, so the counter is atomic; it is public for the test to
// read directly.
class CountingSink : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message&) override { m_count.fetch_add(1); }
  std::atomic<int> m_count{0};
};

TEST(LoggerThreads, ConcurrentLinesStayWhole) {
  std::ostringstream out;
  auto sink = std::make_shared<quelt::log::IoStreamSink<>>(
      out, std::make_unique<quelt::log::DefaultFormatter<char>>());
  auto logger = quelt::log::CreateLogger("telemetry::Threads", {sink});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger->Info(QUELT_SOURCE_LOCATION, "thread {} line {} {}", t, i, std::string(40, 'x'));
      }
    });
  }
  // The stream is read only after every writer has been joined, since reading it does not go
  // through the sink.
  for (auto& t : threads) {
    t.join();
  }
  std::istringstream lines(out.str());
  // The pattern must match the whole line, so two interleaved lines fail. It contains this file's
  // name, and renaming the file means changing it here too.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d{4} info  0x[0-9a-f]{5,} )"
      R"(\[telemetry::Threads\] \[logger_threads_test\.cpp:\d+\] thread \d line \d+ x{40})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, 800);
}

// Threads formatting lines of different seconds at once: each line carries the
// local time of its own second, never one another thread has just converted.
TEST(LoggerThreads, LinesOfManySecondsAtOnceKeepTheirOwnTime) {
  constexpr std::int64_t kFirstSecond = 1714563901;  // 2024-05-01 11:45:01 UTC
  constexpr int kSeconds = 7;
  std::vector<std::string> expected;
  for (int s = 0; s < kSeconds; ++s) {
    // Steps of 3601 seconds change both hour and second: s = 2 adds 7202, so 11:45:01 UTC becomes
    // 13:45:03.
    const auto instant = static_cast<std::time_t>(kFirstSecond + 3600 * s + s);
    std::tm tm{};
    ASSERT_NE(localtime_r(&instant, &tm), nullptr);
    char text[32];
    ASSERT_GT(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm), 0u);
    expected.emplace_back(text);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const quelt::log::DefaultFormatter<char> formatter;
      quelt::log::Message message;
      message.loggerName = "z";
      message.text = "x";
      message.textSize = 1;
      for (int i = 0; i < 2000; ++i) {
        // For the same i the four threads pick four different seconds: at i = 5 they take 5, 6, 0
        // and 1.
        const int s = (i + t) % kSeconds;
        message.timestamp = static_cast<std::uint64_t>(kFirstSecond + 3600 * s + s) * 1000000;
        quelt::log::FormatBuffer<char> buffer;
        formatter.Format(message, buffer);
        // The first 19 characters are the date and time down to the second, as in "2024-05-01
        // 11:45:01".
        if (std::string_view(buffer.data(), buffer.size()).substr(0, 19) != expected[s]) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LoggerThreads, SinkAndLevelChangesWhileLogging) {
  auto logger = quelt::log::CreateLogger("telemetry::Changing");
  auto steady = std::make_shared<CountingSink>();
  logger->AddSink(steady);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        logger->Warn(QUELT_SOURCE_LOCATION, "busy {}", 1);
      }
    });
  }
  std::thread levels([&] {
    for (int i = 0; i < 2000; ++i) {
      logger->SetLevel(i % 2 ? Level::Trace : Level::Error);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto extra = std::make_shared<CountingSink>();
    logger->AddSink(extra);
    logger->RemoveSink(extra);
  }
  // Writers are stopped only after the level changes end, so both kinds of change run against live
  // logging.
  levels.join();
  stop = true;
  for (auto& t : writers) {
    t.join();
  }
  // Whatever the interleaving, the last change wins.
  EXPECT_EQ(logger->GetLevel(), Level::Trace);
  // The steady sink is still attached at its initial Trace level; with no sinks left, the
  // effective level becomes Disabled.
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Trace);
  logger->ClearSinks();
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Disabled);
  EXPECT_GT(steady->m_count.load(), 0);
}

}  // namespace
