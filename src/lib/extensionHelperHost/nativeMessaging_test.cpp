// The native-messaging framing over sources that deliver in pieces of every size.
#include "extensionHelperHost/nativeMessaging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace telemetry::extensionHelper {
namespace {

std::string Length(uint32_t length) {
  std::string bytes(sizeof(length), '\0');
  std::memcpy(bytes.data(), &length, sizeof(length));
  return bytes;
}

// Hands out `input` at most `piece` bytes per read, noting the largest read asked for.
struct MemorySource {
  std::string input;
  size_t piece;
  size_t at = 0;
  size_t largestAsk = 0;

  ByteSource Source() {
    return [this](char* buffer, size_t size) -> size_t {
      largestAsk = std::max(largestAsk, size);
      const size_t count = std::min({size, piece, input.size() - at});
      std::memcpy(buffer, input.data() + at, count);
      at += count;
      return count;
    };
  }
};

struct Outcome {
  FrameRead read;
  std::string text;
};

std::vector<Outcome> ReadAll(MemorySource& memory) {
  std::vector<Outcome> outcomes;
  ByteSource source = memory.Source();
  while (true) {
    std::string text;
    const FrameRead read = ReadFrame(source, text);
    outcomes.push_back({read, text});
    if (read == FrameRead::End) {
      return outcomes;
    }
  }
}

TEST(NativeMessagingTest, FramesAreFoundWhereverTheInputIsCut) {
  const std::string longText(kMaxFrameLength + 1, 'x');
  const std::string fullText(kMaxFrameLength, 'y');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Outcome> expected;
  };
  const std::vector<Case> cases = {
      {"empty then valid",
       Length(0) + Length(2) + "{}",
       {{FrameRead::Empty, ""}, {FrameRead::Frame, "{}"}, {FrameRead::End, ""}}},
      {"end inside a length", Length(2).substr(0, 3), {{FrameRead::End, ""}}},
      {"text shorter than its length", Length(10) + "{}", {{FrameRead::End, ""}}},
      {"cap plus one skipped, the next frame kept",
       Length(kMaxFrameLength + 1) + longText + Length(3) + "[1]",
       {{FrameRead::TooLong, ""}, {FrameRead::Frame, "[1]"}, {FrameRead::End, ""}}},
      {"exactly the cap",
       Length(kMaxFrameLength) + fullText,
       {{FrameRead::Frame, fullText}, {FrameRead::End, ""}}},
      {"largest length then end of input", Length(0xFFFFFFFFu) + "abc", {{FrameRead::End, ""}}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      if (piece == 1 && c.input.size() > 100000) {
        continue;
      }
      MemorySource memory{c.input, piece};
      const std::vector<Outcome> outcomes = ReadAll(memory);
      ASSERT_EQ(outcomes.size(), c.expected.size()) << c.name << " piece " << piece;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].read, c.expected[i].read) << c.name << " piece " << piece;
        EXPECT_TRUE(outcomes[i].text == c.expected[i].text) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(NativeMessagingTest, AnOverlongFrameIsReadInBoundedChunks) {
  MemorySource memory{Length(0xFFFFFFFFu) + std::string(3 * kSkipChunk, 'z'), 1 << 20};
  std::string text;
  EXPECT_EQ(ReadFrame(memory.Source(), text), FrameRead::End);
  EXPECT_LE(memory.largestAsk, kSkipChunk);
  EXPECT_EQ(memory.at, memory.input.size());
}

TEST(NativeMessagingTest, AnEncodedFrameReadsBack) {
  const std::string text = R"({"type":"x","payload":"\u00e9"})";
  MemorySource memory{EncodeFrame(text), 2};
  std::string read;
  EXPECT_EQ(ReadFrame(memory.Source(), read), FrameRead::Frame);
  EXPECT_EQ(read, text);
  EXPECT_EQ(memory.input.size(), 4 + text.size());
}

}  // namespace
}  // namespace telemetry::extensionHelper
