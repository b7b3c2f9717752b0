#include "macos/utils/procFiles.h"

#include <gtest/gtest.h>

namespace telemetry::macos::proc {
namespace {

TEST(ProcFiles, EffectiveUidFromStatus) {
  struct Case {
    const char* text;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"Name:\tbash\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", 0},
      {"Uid:\t501\t502\t503\t504\n", 502},
      {"Name:\tx\nGid:\t1\t1\t1\t1\n", std::nullopt},
      {"Uid:\t501\n", std::nullopt},
      {"Uid:\tabc\tdef\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEffectiveUid(c.text), c.uid) << c.text;
  }
}

TEST(ProcFiles, ParentPidFromStatus) {
  struct Case {
    const char* text;
    std::optional<pid_t> ppid;
  };
  const Case cases[] = {
      {"Name:\tbash\nPid:\t4242\nPPid:\t1\nUid:\t0\t0\t0\t0\n", 1},
      {"PPid:\t0\n", 0},
      {"Pid:\t4242\n", std::nullopt},
      {"PPid:\t\n", std::nullopt},
      {"PPid:\t4294967295\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseParentPid(c.text), c.ppid) << c.text;
  }
}

TEST(ProcFiles, StartTicksSkipTheCommandName) {
  const char* tail = " S 1 100 100 0 -1 4194560 1234 0 0 0 10 5 0 0 20 0 1 0 987654 12345 67";
  struct Case {
    std::string text;
    std::optional<uint64_t> ticks;
  };
  const Case cases[] = {
      {std::string("4242 (bash)") + tail, 987654},
      {std::string("4242 (a b) (c)) d)") + tail, 987654},
      {"4242 (bash) S 1 2", std::nullopt},
      {"no parenthesis", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStartTicks(c.text), c.ticks) << c.text;
  }
}

TEST(ProcFiles, BootTimeFromKernelStat) {
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nintr 5\nbtime 1714571101\nprocesses 9\n"), 1714571101);
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime x\n"), std::nullopt);
}

}  // namespace
}  // namespace telemetry::macos::proc
