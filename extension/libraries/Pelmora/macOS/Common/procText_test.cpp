// The readers of Linux's /proc texts, over the shapes a process can give them.
#include "Common/procText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Pelmora::system::proc::ioBytes;
using Pelmora::system::proc::statFields;

std::string Stat(const std::string& name, const std::string& parent = "1",
                 const std::string& user = "250", const std::string& system = "17") {
  return "4242 (" + name + ") S " + parent + " 4242 4242 0 -1 4194560 1234 0 0 0 " + user + " " +
         system + " 0 0 20 0 1 0 1234567 12345678 1024 18446744073709551615\n";
}

TEST(ProcStat, ReadsTheParentAndTimesWhateverTheNameHolds) {
  struct Case {
    const char* what;
    std::string text;
    bool read;
    pid_t parent;
    uint64_t user, system;
    uint64_t flags = 4194560;
  };
  const std::vector<Case> cases = {
      {"a plain name", Stat("bash"), true, 1, 250, 17},
      {"a name with spaces and parentheses", Stat("a) S 9 9 (b"), true, 1, 250, 17},
      {"a name that is \") \" and digits", Stat(") 77 88 99"), true, 1, 250, 17},
      {"an empty name", Stat(""), true, 1, 250, 17},
      {"a kernel thread",
       "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 5 0 0 20 0 1 0 9 0 0 18446744073709551615\n",
       true, 0, 0, 5, 2129984},
      {"large times", Stat("x", "3", "18446744073709551615", "0"), true, 3,
       18446744073709551615ull, 0},
      {"a time past 64 bits", Stat("x", "1", "18446744073709551616"), false, 0, 0, 0},
      {"a negative time", Stat("x", "1", "-5"), false, 0, 0, 0},
      {"a parent past the process-id range", Stat("x", "4294967296"), false, 0, 0, 0},
      {"cut before the system time", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 250", false, 0, 0, 0},
      {"cut right after the name", "4242 (x)", false, 0, 0, 0},
      {"no closing parenthesis", "4242 (x S 1 2 3 4 5 6 7 8 9 10 250 17", false, 0, 0, 0},
      {"a closing parenthesis before the opening one", ") 4242 (x", false, 0, 0, 0},
      {"nothing", "", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fields = statFields(c.text);
    ASSERT_EQ(fields.has_value(), c.read);
    if (fields) {
      EXPECT_EQ(fields->parent, c.parent);
      EXPECT_EQ(fields->userTicks, c.user);
      EXPECT_EQ(fields->systemTicks, c.system);
      EXPECT_EQ(fields->flags, c.flags);
    }
  }
}

TEST(ProcStatus, ReadsTheParentAndTheEffectiveUser) {
  struct Case {
    const char* what;
    std::string text;
    bool read;
    pid_t parent;
    uid_t user;
  };
  const std::string head = "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\n";
  const std::vector<Case> cases = {
      {"real, effective, saved, file system", head + "PPid:\t17\nUid:\t1000\t501\t1000\t501\n", true,
       17, 501},
      {"the lines in another order", "Uid:\t0\t0\t0\t0\n" + head + "PPid:\t1\n", true, 1, 0},
      {"only two ids", head + "PPid:\t0\nUid:\t7 8\n", true, 0, 8},
      {"a name that looks like a line", "Name:\tPPid: 99\n" + head + "PPid:\t3\nUid:\t1\t2\t1\t1\n",
       true, 3, 2},
      {"one id only", head + "PPid:\t1\nUid:\t1000\n", false, 0, 0},
      {"an id past 32 bits", head + "PPid:\t1\nUid:\t0\t4294967296\t0\t0\n", false, 0, 0},
      {"a signed parent", head + "PPid:\t-1\nUid:\t0\t0\t0\t0\n", false, 0, 0},
      {"no parent", head + "Uid:\t0\t0\t0\t0\n", false, 0, 0},
      {"cut inside the ids", head + "PPid:\t1\nUid:\t", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ids = Pelmora::system::proc::statusIds(c.text);
    ASSERT_EQ(ids.has_value(), c.read);
    if (ids) {
      EXPECT_EQ(ids->parent, c.parent);
      EXPECT_EQ(ids->effectiveUid, c.user);
    }
  }
}

TEST(ProcLines, AValueIsAViewIntoTheTextEvenWhenEmpty) {
  using Pelmora::system::proc::lineValue;
  const std::string text = "Name:\t\nState:\t S (sleeping) \n";
  const auto name = lineValue(text, "Name");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->empty());
  EXPECT_GE(name->data(), text.data());
  EXPECT_LE(name->data(), text.data() + text.size());
  EXPECT_EQ(lineValue(text, "State"), "S (sleeping)");
  EXPECT_EQ(lineValue(text, "Tgid"), std::nullopt);
  // Counter lines name their value after a space; a longer name with the same start is another.
  const std::string counters = "pgfault 120\npgmajfault 3\n";
  EXPECT_EQ(lineValue(counters, "pgmajfault", ' '), "3");
  EXPECT_EQ(lineValue(counters, "pgfault", ' '), "120");
  EXPECT_EQ(lineValue(counters, "pgmaj", ' '), std::nullopt);
}

TEST(ProcChildren, ReadsEveryIdFollowedByASpace) {
  using Pelmora::system::proc::childIds;
  EXPECT_EQ(childIds("3 4 5 "), (std::vector<pid_t>{3, 4, 5}));
  EXPECT_EQ(childIds(""), std::vector<pid_t>{});
  EXPECT_EQ(childIds("\n"), std::vector<pid_t>{});
  EXPECT_EQ(childIds("3 4"), std::nullopt);  // cut short
  EXPECT_EQ(childIds("3  4 "), std::nullopt);
  EXPECT_EQ(childIds("3 -4 "), std::nullopt);
  EXPECT_EQ(childIds("3 4294967296 "), std::nullopt);
}

TEST(ProcStatm, ReadsTheResidentPages) {
  using Pelmora::system::proc::statmResidentPages;
  EXPECT_EQ(statmResidentPages("765 425 396 5 0 123 0\n"), 425u);
  EXPECT_EQ(statmResidentPages("765 425"), 425u);
  EXPECT_EQ(statmResidentPages("0 0 0 0 0 0 0\n"), 0u);
  EXPECT_EQ(statmResidentPages("765 18446744073709551616 0"), std::nullopt);
  EXPECT_EQ(statmResidentPages("765 x 0"), std::nullopt);
  EXPECT_EQ(statmResidentPages(" 425 1"), std::nullopt);
  EXPECT_EQ(statmResidentPages("765"), std::nullopt);
  EXPECT_EQ(statmResidentPages(""), std::nullopt);
}

TEST(ProcIo, ReadsTheStorageBytes) {
  EXPECT_EQ(ioBytes("rchar: 6976\nwchar: 0\nsyscr: 10\nsyscw: 0\nread_bytes: 4096\n"
                    "write_bytes: 20979712\ncancelled_write_bytes: 0\n")
                .value()
                .written,
            20979712u);
  EXPECT_EQ(ioBytes("read_bytes: 4096\nwrite_bytes: 8\n").value().read, 4096u);
  EXPECT_FALSE(ioBytes("rchar: 6976\nread_bytes: 4096\n"));
  EXPECT_FALSE(ioBytes("read_bytes: 4096\nwrite_bytes: 8x\n"));
  EXPECT_FALSE(ioBytes("read_bytes: \nwrite_bytes: 8\n"));
  EXPECT_FALSE(ioBytes(""));
}

}  // namespace
