/*
 * Tests a single logger from both ends: messages go in through its logging calls and macros, and
 * recording sinks show what came out. A message has to pass the logger's level and then the level
 * of each sink, and the tests vary both, along with the flush level that decides whether sinks are
 * flushed afterwards. Others check the fields a message carries, and what is delivered and counted
 * when formatting or a sink fails. Arguments that count their own use show that a message nobody
 * takes costs no formatting.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quelt::log::Level;

// What a sink saw of one message, copied.
struct Seen {
  Level level;
  std::string name;
  std::string text;
  // True if a zero character directly follows the text.
  bool terminated;
  quelt::SourceLocation location;
  std::uint64_t timestamp;
  std::uint64_t threadId;
};

// Keeps a copy of each message and can be told to throw from Log or Flush. Its level defaults to
// Trace, so unless a test says otherwise the logger's level decides what arrives.
class RecordingSink : public quelt::log::Sink {
 public:
  explicit RecordingSink(Level level = Level::Trace) { SetLevel(level); }

  void Log(const quelt::log::Message& message) override {
    std::lock_guard lock(m_mutex);
    const auto* text = static_cast<const char*>(message.text);
    // Copies name and text into strings, so the record does not depend on the message's buffers.
    // textSize does not count the terminator: for a text of 8 characters the zero is looked for at
    // index 8, one past the last character.
    m_seen.push_back({message.level, std::string(message.loggerName),
                      std::string(message.NarrowText()), text[message.textSize] == '\0',
                      message.location, message.timestamp, message.threadId});
    // Throws after recording, so a failing sink still shows what it was given. The lock is
    // released as the exception leaves.
    if (m_throwOnLog) {
      throw std::runtime_error("sink failed");
    }
  }
  void Flush() override {
    std::lock_guard lock(m_mutex);
    ++m_flushes;
    if (m_throwOnFlush) {
      throw std::runtime_error("flush failed");
    }
  }

  // Returns a copy, so tests can look through the messages without holding the lock.
  std::vector<Seen> Messages() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    // Messages takes the lock itself. Locking here too would deadlock, as std::mutex is not
    // recursive.
    for (const Seen& s : Messages()) {
      texts.push_back(s.text);
    }
    return texts;
  }
  int Flushes() {
    std::lock_guard lock(m_mutex);
    return m_flushes;
  }

  // Tests write these flags without taking m_mutex, so set them before the sink gets its first
  // message.
  bool m_throwOnLog = false;
  bool m_throwOnFlush = false;

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
  int m_flushes = 0;
};

// An argument that counts how often it is formatted.
struct Counted {
  // Belongs to the test and must outlive the logging call.
  int* count;
};

}  // namespace

// Raises the counter and prints its new value, so the first formatting gives "1". The
// specialisation belongs to namespace fmt and cannot stand in the unnamed namespace, which is
// therefore closed before it and opened again after it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <typename FormatContext>
  auto format(const Counted& c, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace {

TEST(Logger, WithoutSinksFormatsNothing) {
  auto logger = quelt::log::CreateLogger("telemetry::Quiet");
  EXPECT_EQ(logger->GetLevel(), Level::Info);
  // The level is Info, but with no sink to write to the effective level is Disabled, and that is
  // what stops even a Panic message before it is formatted.
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Disabled);
  EXPECT_EQ(logger->GetFlushLevel(), Level::Disabled);
  EXPECT_EQ(logger->GroupMembershipCount().load(), 0u);

  int formatted = 0;
  logger->Panic(QUELT_SOURCE_LOCATION, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);

  logger->SetLevel(Level::Trace);
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Disabled);
  auto sink = std::make_shared<RecordingSink>();
  logger->AddSink(sink);
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Trace);
  logger->Trace(QUELT_SOURCE_LOCATION, "{}", Counted{&formatted});
  // One in total: the Panic message above never reached the formatter.
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"1"});

  logger->ClearSinks();
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Disabled);
}

TEST(Logger, LevelOperationsLogAtTheirLevels) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::All", {sink});
  // The initial Info would hold back the Debug and Trace messages.
  logger->SetLevel(Level::Trace);
  const auto here = QUELT_SOURCE_LOCATION;
  logger->Panic(here, "p");
  logger->Error(here, "e");
  logger->Warn(here, "w");
  logger->Info(here, "i");
  logger->Debug(here, "d");
  logger->Trace(here, "t");
  std::vector<Level> levels;
  for (const Seen& s : sink->Messages()) {
    levels.push_back(s.level);
  }
  EXPECT_EQ(levels, (std::vector<Level>{Level::Panic, Level::Error, Level::Warn, Level::Info,
                                        Level::Debug, Level::Trace}));
}

TEST(Logger, MessagePassesWhenThresholdIsAtLeastItsLevel) {
  // Starts one below the lowest message level, so that one round lets nothing through. As an
  // example, logger level 2 passes messages 0, 1 and 2 and stops 3 to 6.
  for (int loggerLevel = -1; loggerLevel <= 6; ++loggerLevel) {
    for (int messageLevel = 0; messageLevel <= 6; ++messageLevel) {
      // A new logger and sink for each pair, so the count is 0 or 1 and owes nothing to earlier
      // rounds.
      auto sink = std::make_shared<RecordingSink>();
      auto logger = quelt::log::CreateLogger("telemetry::Matrix", {sink});
      logger->SetLevel(static_cast<Level>(loggerLevel));
      logger->Log(static_cast<Level>(messageLevel), "m");
      EXPECT_EQ(sink->Messages().size(), loggerLevel >= messageLevel ? 1u : 0u)
          << "logger " << loggerLevel << " message " << messageLevel;
    }
  }
}

TEST(Logger, EachSinkTakesWhatPassesItsOwnLevel) {
  auto warnSink = std::make_shared<RecordingSink>(Level::Warn);
  auto traceSink = std::make_shared<RecordingSink>(Level::Trace);
  auto logger = quelt::log::CreateLogger("telemetry::Sinks", {warnSink, traceSink});
  logger->SetLevel(Level::Trace);
  // Passes the logger at Trace, then is dropped by the Warn sink alone.
  logger->Debug(QUELT_SOURCE_LOCATION, "debug");
  logger->Warn(QUELT_SOURCE_LOCATION, "warn");
  EXPECT_EQ(warnSink->Texts(), std::vector<std::string>{"warn"});
  EXPECT_EQ(traceSink->Texts(), (std::vector<std::string>{"debug", "warn"}));
}

TEST(Logger, FlushLevelFlushesEverySinkAfterAPassingMessage) {
  struct Case {
    Level flushLevel;
    Level messageLevel;
    int flushesPerSink;
  };
  const Case cases[] = {
      {Level::Trace, Level::Debug, 1},  // also the sink that kept the message out
      {Level::Disabled, Level::Panic, 0},
      {Level::Warn, Level::Error, 1},
      {Level::Warn, Level::Info, 0},
  };
  for (const Case& c : cases) {
    auto errorSink = std::make_shared<RecordingSink>(Level::Error);
    auto traceSink = std::make_shared<RecordingSink>(Level::Trace);
    auto logger = quelt::log::CreateLogger("telemetry::Flush", {errorSink, traceSink});
    logger->SetLevel(Level::Trace);
    // A message causes a flush when the flush level is at least the message's level: Warn flushes
    // after Error but not after Info, and Disabled not even after Panic.
    logger->SetFlushLevel(c.flushLevel);
    logger->Log(c.messageLevel, "m");
    EXPECT_EQ(errorSink->Flushes(), c.flushesPerSink) << static_cast<int>(c.flushLevel);
    EXPECT_EQ(traceSink->Flushes(), c.flushesPerSink) << static_cast<int>(c.flushLevel);
  }
}

TEST(Logger, HoldsEachSinkOnce) {
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  // The null entry and the second "a" are dropped; the rest keep their order.
  auto logger = quelt::log::CreateLogger("telemetry::Once", {a, nullptr, a, b});
  EXPECT_EQ(logger->GetSinks(), (std::vector<std::shared_ptr<quelt::log::Sink>>{a, b}));
  logger->AddSink(a);
  logger->AddSink(nullptr);
  EXPECT_EQ(logger->GetSinks().size(), 2u);
  logger->Info(QUELT_SOURCE_LOCATION, "once");
  EXPECT_EQ(a->Texts().size(), 1u);

  logger->RemoveSink(a);
  EXPECT_EQ(logger->GetSinks(), (std::vector<std::shared_ptr<quelt::log::Sink>>{b}));
  // The remaining sink keeps the logger active; only the removal of the last one disables it.
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Info);
  logger->RemoveSink(b);
  EXPECT_EQ(logger->GetEffectiveLevel(), Level::Disabled);
}

TEST(Logger, MessageCarriesTextNameLocationTimeAndThread) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::Fields", {sink});
  // Readings before and after the calls enclose the message's timestamp, so no tolerance is
  // needed.
  const std::uint64_t before = quelt::log::PlatformGetTimestamp();
  // The line of the Info call, which must stay directly below: anything put between the two, even
  // a comment, breaks the check of location.line.
  const int line = __LINE__ + 1;
  logger->Info(QUELT_SOURCE_LOCATION, "{} has {} items, {}", quelt::PlatformString("cache"), 3,
               std::chrono::seconds(20));
  logger->Log(Level::Warn, "no location");
  const std::uint64_t after = quelt::log::PlatformGetTimestamp();

  auto seen = sink->Messages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "cache has 3 items, 20s");
  EXPECT_TRUE(seen[0].terminated);
  EXPECT_EQ(seen[0].name, "telemetry::Fields");
  EXPECT_STREQ(seen[0].location.file, __FILE__);
  EXPECT_EQ(seen[0].location.line, static_cast<std::uint32_t>(line));
  // GoogleTest compiles the body of a TEST into a method of this name.
  EXPECT_STREQ(seen[0].location.function, "TestBody");
  EXPECT_GE(seen[0].timestamp, before);
  EXPECT_LE(seen[0].timestamp, after);
  // The message carries the kernel's thread id, not the pthread handle.
  EXPECT_EQ(seen[0].threadId, static_cast<std::uint64_t>(gettid()));

  EXPECT_TRUE(seen[1].location.IsEmpty());
  EXPECT_EQ(seen[1].location.file, nullptr);
  EXPECT_EQ(seen[1].location.function, nullptr);
  EXPECT_EQ(seen[1].location.line, 0u);
}

TEST(Logger, LongTextIsDeliveredWhole) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::Long", {sink});
  // With the brackets the text is 5002 characters, to show that long text is neither cut nor left
  // without its terminator.
  const std::string longText(5000, 'x');
  logger->Info(QUELT_SOURCE_LOCATION, "<{}>", longText);
  ASSERT_EQ(sink->Texts().size(), 1u);
  EXPECT_EQ(sink->Texts()[0], "<" + longText + ">");
  EXPECT_TRUE(sink->Messages()[0].terminated);
}

TEST(Logger, FormatErrorsAreDeliveredMarkedAndCounted) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::Bad", {sink});
  // One argument too few, then an unclosed brace, then an integer format for a text. None may
  // throw into the caller; each arrives as the raw format string followed by the error mark.
  logger->Error(QUELT_SOURCE_LOCATION, "missing {} and {}", 1);
  logger->Error(QUELT_SOURCE_LOCATION, "unclosed {", 1);
  logger->Error(QUELT_SOURCE_LOCATION, "{:d}", "text");
  auto texts = sink->Texts();
  ASSERT_EQ(texts.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the library's own error wording open.
  EXPECT_EQ(texts[0].rfind("missing {} and {} [format error: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("unclosed { [format error: ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind("{:d} [format error: ", 0), 0u) << texts[2];
  EXPECT_EQ(logger->GetFailureCount(), 3u);
}

TEST(Logger, FailingSinkDoesNotStopTheOthers) {
  auto failing = std::make_shared<RecordingSink>();
  failing->m_throwOnLog = true;
  failing->m_throwOnFlush = true;
  auto healthy = std::make_shared<RecordingSink>();
  // The failing sink comes first, so the healthy one is reached only if the logger catches the
  // exception and goes on.
  auto logger = quelt::log::CreateLogger("telemetry::Failing", {failing, healthy});
  // Makes the Info message flush too, so the failing sink throws twice, once from Log and once
  // from Flush, which gives the failure count of 2.
  logger->SetFlushLevel(Level::Trace);
  logger->Info(QUELT_SOURCE_LOCATION, "still here");
  EXPECT_EQ(healthy->Texts(), std::vector<std::string>{"still here"});
  EXPECT_EQ(healthy->Flushes(), 1);
  EXPECT_EQ(logger->GetFailureCount(), 2u);
}

TEST(Logger, MacrosSkipArgumentsBelowTheLevel) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::Macro", {sink});
  int evaluated = 0;
  // Counts its calls, which shows whether the macro evaluated the argument at all; a plain method
  // call would do so before any level check.
  auto costly = [&evaluated] { return ++evaluated; };
  QUELT_LOG_DEBUG(logger, "costly {}", costly());
  EXPECT_EQ(evaluated, 0);
  QUELT_LOG_INFO(logger, "costly {}", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"costly 1"});
  EXPECT_STREQ(sink->Messages()[0].location.file, __FILE__);

  std::shared_ptr<quelt::log::Logger> none;
  // A null logger is passed over, again without evaluating the arguments.
  QUELT_LOG_ERROR(none, "nobody {}", costly());
  EXPECT_EQ(evaluated, 1);
}

TEST(Logger, SinkLogDeliversPreformattedText) {
  auto sink = std::make_shared<RecordingSink>();
  auto logger = quelt::log::CreateLogger("telemetry::Raw", {sink});
  logger->SetLevel(Level::Disabled);  // SinkLog does not look at the logger's levels
  const char text[] = "raw text";
  // The length of 8 leaves out the terminator, and the recording sink then finds the array's own
  // zero at index 8.
  logger->SinkLog(Level::Error, {}, quelt::log::MessageEncoding::Narrow, text, std::strlen(text));
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"raw text"});
}

TEST(Logger, TimestampConvertsToTheSystemClock) {
  const auto time = quelt::log::PlatformTimestampToSystemClock(1714563901005123u);
  // The tick count must come out unchanged, which holds where system_clock ticks in the same unit
  // as the timestamp.
  EXPECT_EQ(time.time_since_epoch().count(), 1714563901005123);
  const auto now = quelt::log::PlatformTimestampToSystemClock(quelt::log::PlatformGetTimestamp());
  // The two clock readings are taken one after the other, so a small difference is allowed for.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - now), std::chrono::seconds(5));
}

}  // namespace
