/*
 * Drives IoStreamSink through a real Logger, over streams whose buffers count flushes or refuse
 * writes. TextOnly leaves out time, level and name, so the tests can compare the stream's contents
 * exactly.
 */
#include "log/ioStreamSink.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

#include "log/logger.h"

namespace {

using quelt::log::Level;

// Writes the text only, so that the lines are predictable.
class TextOnly : public quelt::log::Formatter<char> {
 public:
  void Format(const quelt::log::Message& message,
              quelt::log::FormatBuffer<char>& buffer) const override {
    const auto text = message.NarrowText();
    buffer.append(text.data(), text.data() + text.size());
  }
};

// Counts flushes of the stream it backs.
class CountingBuffer : public std::stringbuf {
 public:
  int m_syncs = 0;

 protected:
  int sync() override {
    ++m_syncs;
    return std::stringbuf::sync();
  }
};

// Refuses every write.
class BrokenBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(IoStreamSink, WritesOneLineFeedAfterEachMessage) {
  CountingBuffer buffer;
  std::ostream stream(&buffer);
  auto sink = std::make_shared<quelt::log::IoStreamSink<>>(stream, std::make_unique<TextOnly>());
  EXPECT_EQ(sink->GetLevel(), Level::Trace);
  auto logger = quelt::log::CreateLogger("telemetry::Console", {sink});
  logger->Info(QUELT_SOURCE_LOCATION, "first");
  logger->Info(QUELT_SOURCE_LOCATION, "ends with a line feed\n");
  // The sink adds its line feed without looking at the text, so a message that already ends with
  // one leaves an empty line.
  EXPECT_EQ(buffer.str(), "first\nends with a line feed\n\n");

  // The flush level starts as Disabled, so neither message has reached sync().
  EXPECT_EQ(buffer.m_syncs, 0);
  logger->SetFlushLevel(Level::Info);
  logger->Info(QUELT_SOURCE_LOCATION, "flushed");
  EXPECT_EQ(buffer.m_syncs, 1);
}

TEST(IoStreamSink, StreamThatThrowsDoesNotEscapeTheLogger) {
  BrokenBuffer broken;
  std::ostream stream(&broken);
  // The write meets eof from overflow and sets badbit, which now throws inside Log before the line
  // feed is put; the logger catches it and counts one failure.
  stream.exceptions(std::ios::badbit);
  auto sink = std::make_shared<quelt::log::IoStreamSink<>>(stream, std::make_unique<TextOnly>());
  auto logger = quelt::log::CreateLogger("telemetry::Broken", {sink});
  logger->Error(QUELT_SOURCE_LOCATION, "lost");
  EXPECT_EQ(logger->GetFailureCount(), 1u);
}

}  // namespace
