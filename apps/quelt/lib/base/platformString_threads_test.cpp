/*
 * Four threads convert wide text to UTF-8 and back at the same time and count each failed or
 * altered round trip; the locale is set before they start, because it belongs to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "base/platformString.h"

namespace {

using quelt::ConvertStringMode;

TEST(PlatformStringThreads, EachThreadConvertsWithItsOwnConverters) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // Threads converting at once share no converter; every round trip is whole.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. Lengths of 100 to 103
    // characters differ per thread, so mixed-up output would not match.
    threads.emplace_back([&failures, t] {
      const std::wstring input(100 + t, L'\u00e9');
      for (int i = 0; i < 200; ++i) {
        auto narrow = quelt::ConvertWideToUtf8(input, ConvertStringMode::Exact);
        if (!narrow) {
          ++failures;
          continue;
        }
        auto back = quelt::ConvertUtf8ToWide(*narrow, ConvertStringMode::Exact);
        if (!back || *back != input) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
