/*
 * Checks the parsers of /proc text on written-out strings and then ReadFacts, which takes a proc
 * root, a process id and the time of an event in nanoseconds since boot. The test process is its
 * own known answer: what ReadFacts reports from the live /proc is compared with getpid, getsid,
 * geteuid and the like. A temporary root with a partly unreadable process shows what happens when
 * some sources fail. The time matters because ids are reused, so facts are given only for a
 * process that had already begun at the event.
 */
#include "procevents/ProcessFacts.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "testSupport/testRoot.h"

namespace platform::procevents {
namespace {

using namespace std::string_literals;

// CLOCK_BOOTTIME goes on counting while the machine sleeps, as the start time in /proc/<pid>/stat
// does; CLOCK_MONOTONIC would fall behind it after a suspend.
uint64_t BootNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// What follows the name in a stat line, from the space after the parenthesis on. The parent is 1,
// the session 200 and the start tick 4242, the 22nd field of the whole line. The -1 is the
// terminal's foreground group, where a negative number is normal.
const char kStatTail[] = " S 1 100 200 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1000 100\n";

TEST(ProcessFacts, StatIsReadAfterTheLastParenthesisOfTheName) {
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {"77 (sh)"s + kStatTail, true},
      {"77 (a) S 9 9 9 (b)"s + kStatTail, true},  // a name that holds ") S 9 9 9 ("
      {"77 (x\ny)"s + kStatTail, true},
      {"77 sh" + std::string(kStatTail), false},  // no name
      {"77 (sh) S 1 100", false},                 // cut
      {"77 (sh) S -1 100 200 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 x 1000\n", false},
      // Signed fields are no kernel's: read as such they would name another process.
      {"77 (sh) S -1 100 200 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1000 100\n", false},
      {"77 (sh) S +1 100 200 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1000 100\n", false},
      {"77 (sh) S 1 100 -200 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 1000 100\n", false},
  };
  for (const Case& c : cases) {
    // In the second case a parser that stopped at the first parenthesis would find parent 9 and
    // session 9 instead of 1 and 200.
    const auto stat = ParseStat(c.text);
    ASSERT_EQ(stat.has_value(), c.read) << c.text;
    if (stat) {
      EXPECT_EQ(stat->ppid, 1) << c.text;
      EXPECT_EQ(stat->session, 200) << c.text;
      EXPECT_EQ(stat->startTicks, 4242u) << c.text;
    }
  }
}

TEST(ProcessFacts, StatusGivesTheRealAndEffectiveIds) {
  // The four ids on a line are real, effective, saved and file system. Real and effective differ
  // here, so mixing them up would show.
  const auto ids = ParseStatusIds("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ruid, 1000u);
  EXPECT_EQ(ids->euid, 0u);
  EXPECT_EQ(ids->rgid, 100u);
  EXPECT_EQ(ids->egid, 5u);
  // Refused in turn: no Gid line, a Uid line without an effective id, and a key that merely ends
  // in "Uid:".
  EXPECT_FALSE(ParseStatusIds("Uid:\t1000\t0\t0\t0\n"));
  EXPECT_FALSE(ParseStatusIds("Uid:\t1000\nGid:\t1\t1\n"));
  EXPECT_FALSE(ParseStatusIds("XUid:\t1\t1\nGid:\t1\t1\n"));
}

TEST(ProcessFacts, ArgumentsAreKeptWithinTheirBounds) {
  // Starts as true to show that the parser also resets it.
  bool cut = true;
  // Every NUL ends an argument, so the third one yields an empty argument that must be kept.
  EXPECT_EQ(ParseArguments("ls\0-l\0\0"s, cut), (std::vector<std::string>{"ls", "-l", ""}));
  EXPECT_FALSE(cut);
  EXPECT_EQ(ParseArguments("ls\0unended"s, cut), (std::vector<std::string>{"ls", "unended"}));
  EXPECT_FALSE(cut);
  std::string many;
  for (int i = 0; i < 200; ++i) {
    many += "a"s + '\0';
  }
  EXPECT_EQ(ParseArguments(many, cut).size(), kMaxArguments);
  EXPECT_TRUE(cut);
  // An argument one byte over the limit is shortened, not dropped.
  const auto longOne = ParseArguments(std::string(kMaxArgumentBytes + 1, 'x'), cut);
  ASSERT_EQ(longOne.size(), 1u);
  EXPECT_EQ(longOne[0].size(), kMaxArgumentBytes);
  EXPECT_TRUE(cut);
}

TEST(ProcessFacts, ALiveProcessIsReadWholeAndOnlyIfItBeganBeforeTheEvent) {
  const auto facts = ReadFacts("/proc", getpid(), BootNow());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->pid, getpid());
  EXPECT_EQ(facts->ppid, getppid());
  EXPECT_EQ(facts->session, getsid(0));
  EXPECT_EQ(facts->ruid, getuid());
  EXPECT_EQ(facts->euid, geteuid());
  EXPECT_EQ(facts->egid, getegid());
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  EXPECT_EQ(facts->executable, std::string(self));
  ASSERT_FALSE(facts->arguments.empty());
  EXPECT_NE(facts->arguments[0].find("procevents"), std::string::npos);
  const time_t now = time(nullptr);
  EXPECT_LE(facts->startTime.tv_sec, now);
  EXPECT_GT(facts->startTime.tv_sec, now - 24 * 3600);

  // An event from before this process began is about an earlier holder of its id.
  EXPECT_FALSE(ReadFacts("/proc", getpid(), facts->startTicks * kNanosecondsPerTick - 1));
  // Beginning exactly at the event's time still counts, one nanosecond earlier does not.
  EXPECT_TRUE(ReadFacts("/proc", getpid(), facts->startTicks * kNanosecondsPerTick, kStatOnly));
  // No such process.
  EXPECT_FALSE(ReadFacts("/proc", 0, BootNow()));
  // Linux gives out no process id above 4194304.
  EXPECT_FALSE(ReadFacts("/proc", 4194400, BootNow()));
}

TEST(ProcessFacts, WhatCannotBeReadStaysUnknown) {
  telemetry::testing::TestRoot root;
  telemetry::testing::WriteFile(root.Path() + "/77/stat", "77 (sh)"s + kStatTail);
  // The status file has no usable ids, and exe and cmdline do not exist. The stat file alone is
  // enough for a result.
  telemetry::testing::WriteFile(root.Path() + "/77/status", "Uid:\tmangled\n");
  const auto facts = ReadFacts(root.Path(), 77, BootNow());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->ppid, 1);
  EXPECT_FALSE(facts->euid);
  EXPECT_FALSE(facts->executable);
  EXPECT_TRUE(facts->arguments.empty());
}

}  // namespace
}  // namespace platform::procevents
