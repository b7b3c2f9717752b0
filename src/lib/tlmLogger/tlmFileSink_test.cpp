/*
 * Checks the file sink against real files in a temporary folder. A test builds a sink and a logger
 * through the fixture, logs lines, and brings them to disk by FlushNow, by cycles run by hand or
 * by Stop; then it reads the files back and compares counts and positions. Tests that care about
 * when something is written start without the writer thread, so that no timing is involved.
 */
#include "tlmLogger/tlmFileSink.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/defaultFormatter.h"
#include "log/logger.h"
#include "tlmLogger/fileLib/testSupport.h"

namespace telemetry {
namespace {

using quelt::log::Level;
using testing::CountOccurrences;
using testing::ListNames;
using testing::ReadFile;
using testing::TempFolder;

constexpr const char* kOpen = "## Version:'1.0.0', Commandline: 'kv7orsk'\n";
constexpr const char* kClose = "## Closing log.\n";

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TLM_ROOT", m_root.Path().c_str(), 1);
    // Only names the folder; it does not exist until a test or the sink creates it.
    m_folder = m_root / "logs";
  }

  std::shared_ptr<TlmFileSink<char>> Sink(Level level = Level::Info) {
    return std::make_shared<TlmFileSink<char>>(
        m_folder, "kv7orsk", 10, kMegabyte, kMegabyte, 0, level, false,
        std::make_unique<quelt::log::DefaultFormatter<char>>(), kOpen, kClose, false);
  }

  // The logger lets lines of each level from Trace down through, so what is missing from a file
  // was held back by the sink's level and not by the logger.
  std::shared_ptr<quelt::log::Logger> Logger(const std::shared_ptr<TlmFileSink<char>>& sink) {
    auto logger = quelt::log::CreateLogger("telemetry::Test", {sink});
    logger->SetLevel(Level::Trace);
    return logger;
  }

  // The content of the only file of the kind.
  std::string FileOf(const std::string& tag) {
    // Gives an empty string both when no file has the tag and when the file is empty, so a check
    // against "" cannot tell the two apart.
    for (const auto& name : ListNames(m_folder)) {
      if (name.find("-" + tag + "-") != std::string::npos) {
        return ReadFile(m_folder + "/" + name);
      }
    }
    return {};
  }

  TempFolder m_root;
  std::string m_folder;
};

TEST_F(FileSinkTest, LongMessagesAreWrittenWholeInCallOrder) {
  auto sink = Sink();
  ASSERT_TRUE(sink->Start());
  auto logger = Logger(sink);
  const std::string longText(10000, 'L');
  logger->Log(Level::Info, "first {}", 1);
  logger->Log(Level::Info, "{}", longText);
  logger->Log(Level::Warn, "third");
  logger->Log(Level::Debug, "not for the file at info");
  ASSERT_TRUE(sink->FlushNow());
  const std::string content = FileOf("info");
  const auto first = content.find("[telemetry::Test] first 1\n");
  // The newline right after the 10000 letters shows that the end of the text was not cut off.
  const auto second = content.find(longText + "\n");
  const auto third = content.find("[telemetry::Test] third\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(CountOccurrences(content, "not for the file"), 0u);
  sink->Stop();
}

TEST_F(FileSinkTest, StopWritesQueuedLinesThenTheClosingText) {
  auto sink = Sink();
  ASSERT_TRUE(sink->Start());
  auto logger = Logger(sink);
  for (int i = 0; i < 100; ++i) {
    logger->Log(Level::Info, "queued {}", i);
  }
  // No FlushNow comes before this, so lines still in the queue reach the file only if Stop writes
  // them.
  sink->Stop();
  EXPECT_FALSE(sink->IsRunning());
  const std::string content = FileOf("info");
  EXPECT_EQ(CountOccurrences(content, "queued "), 100u);
  EXPECT_EQ(content.substr(content.size() - std::strlen(kClose)), kClose);
  // Nothing may stand between the last queued line and the closing text.
  EXPECT_NE(content.find("queued 99\n" + std::string(kClose)), std::string::npos);
  EXPECT_FALSE(sink->FlushNow());
}

TEST_F(FileSinkTest, QuietWriterFlushesByTheThirdCycleAfterALine) {
  auto sink = Sink();
  // With the thread running, a cycle of its own could flush between two checks and upset the
  // counts below.
  ASSERT_TRUE(sink->StartWithoutThreadForTest());
  auto logger = Logger(sink);
  logger->Log(Level::Info, "last words");
  sink->RunCycleForTest();  // writes the line into the stream buffer
  EXPECT_EQ(CountOccurrences(FileOf("info"), "last words"), 0u);
  sink->RunCycleForTest();  // no lines
  EXPECT_EQ(CountOccurrences(FileOf("info"), "last words"), 0u);
  sink->RunCycleForTest();  // no lines, but the third cycle since the write
  EXPECT_EQ(CountOccurrences(FileOf("info"), "last words"), 1u);

  // A flush request is served at the next cycle.
  logger->Log(Level::Info, "asked for");
  sink->Flush();
  sink->RunCycleForTest();
  EXPECT_EQ(CountOccurrences(FileOf("info"), "asked for"), 1u);
  sink->Stop();
}

TEST_F(FileSinkTest, FullQueueDropsLinesAndSaysHowManyOnce) {
  auto sink = Sink();
  auto logger = Logger(sink);
  // n0 to n65535 fit and n65536 to n65635 are dropped. The line bound has to be the one that is
  // hit: 32 MiB over 65536 lines leaves 512 bytes a line, far more than these need.
  const std::size_t total = TlmFileSink<char>::kMaxQueuedLines + 100;
  for (std::size_t i = 0; i < total; ++i) {
    logger->Log(Level::Info, "n{}", i);
  }
  EXPECT_EQ(sink->GetDroppedLineCount(), 100u);
  ASSERT_TRUE(sink->StartWithoutThreadForTest());
  // Writes the backlog and the report of the loss; the cycle after it must not report the same 100
  // again.
  ASSERT_TRUE(sink->FlushNow());
  logger->Log(Level::Info, "after the gap");
  sink->RunCycleForTest();
  sink->Stop();
  EXPECT_EQ(sink->GetDroppedLineCount(), 100u);
  std::string all;
  for (const auto& name : ListNames(m_folder)) {
    all += ReadFile(m_folder + "/" + name);
  }
  // "] n" matches the numbered lines only: the others go on with "Dropped" or "after" behind the
  // bracket.
  EXPECT_EQ(CountOccurrences(all, "] n"), TlmFileSink<char>::kMaxQueuedLines);
  EXPECT_EQ(CountOccurrences(all, "[telemetry::TlmFileSink] Dropped 100 log lines: the log queue "
                                  "was full.\n"),
            1u);
  EXPECT_LT(all.find("Dropped 100"), all.find("after the gap"));
  EXPECT_LT(all.find(" n65535\n"), all.find("Dropped 100"));
}

TEST_F(FileSinkTest, ConcurrentLoggersKeepEachThreadsOrder) {
  auto sink = Sink();
  ASSERT_TRUE(sink->Start());
  auto logger = Logger(sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger->Log(Level::Info, "t{} i{}", t, i);
        if (i % 500 == 0) {
          // Called at i = 0, 500, 1000 and 1500 by each thread. The result is ignored, since a
          // wait that runs out is no error here.
          sink->FlushNow();  // racing the writer thread
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  sink->Stop();
  std::string all;
  for (const auto& name : ListNames(m_folder)) {
    all += ReadFile(m_folder + "/" + name);
  }
  std::map<int, int> next;
  std::size_t at = 0;
  int lines = 0;
  while ((at = all.find("] t", at)) != std::string::npos) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(all.c_str() + at, "] t%d i%d", &t, &i), 2);
    // A thread not seen before starts at 0 in the map, which is also its first i.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
    // Steps past this match; otherwise find would return the same position for ever.
    ++at;
  }
  // 8 * 2000 = 16000 lines stay below the bound of 65536, so none may be dropped even if the
  // writer falls behind.
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(sink->GetDroppedLineCount(), 0u);
}

TEST_F(FileSinkTest, RaisingTheLevelCreatesTheDebugFileBeforeTheNextLine) {
  auto sink = Sink(Level::Info);
  ASSERT_TRUE(sink->Start());
  auto logger = Logger(sink);
  logger->Log(Level::Debug, "too low");
  ASSERT_TRUE(sink->FlushNow());
  EXPECT_EQ(FileOf("debug"), "");
  // Has to reach the file writer as well as the sink level, or the next debug line would pass the
  // sink without a file to go to.
  sink->SetLevel(Level::Debug);
  EXPECT_EQ(sink->GetLevel(), Level::Debug);
  logger->Log(Level::Debug, "now written");
  ASSERT_TRUE(sink->FlushNow());
  EXPECT_EQ(CountOccurrences(FileOf("debug"), "now written\n"), 1u);
  EXPECT_EQ(CountOccurrences(FileOf("info"), "now written"), 0u);
  sink->Stop();
}

TEST_F(FileSinkTest, WriterThatCannotStartLeavesTheSinkStopped) {
  // The folder is made beforehand so that the file name, not a missing folder, is what stops the
  // writer.
  ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
  auto sink = std::make_shared<TlmFileSink<char>>(
      m_folder, "../out", 10, kMegabyte, kMegabyte, 0, Level::Info, false,
      std::make_unique<quelt::log::DefaultFormatter<char>>(), kOpen, kClose, false);
  EXPECT_FALSE(sink->Start());
  EXPECT_FALSE(sink->IsRunning());
  EXPECT_FALSE(sink->FlushNow());
  auto good = Sink();
  ASSERT_TRUE(good->Start());
  // The second Start is refused because the thread exists; the sink goes on running until Stop.
  EXPECT_FALSE(good->Start());
  good->Stop();
}

}  // namespace
}  // namespace telemetry
