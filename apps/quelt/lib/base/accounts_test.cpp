/*
 * Tests the account look-ups against real files in a temporary folder and against the machine's
 * own database. The line parser is tested directly with a table of texts. The other tests use a
 * fixture that points the root variable at a fresh folder, so writing or leaving out etc/passwd
 * there decides which source answers. The environment belongs to the whole process, so the fixture
 * puts the old value back after each test.
 */
#include "base/accounts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fixedPath.h"

namespace {

namespace fs = std::filesystem;

// A private TLM_ROOT for one test, restored and removed after it.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(quelt::kFixedPathRootVariable)) {
      m_old = old;
    }
    std::string pattern = (fs::temp_directory_path() / "accounts.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards the pattern holds the path of the
    // new folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // Only the folder is made. Until a test puts a passwd file in it, the system's database is the
    // one that answers.
    fs::create_directories(m_root + "/etc");
    ::setenv(quelt::kFixedPathRootVariable, m_root.c_str(), 1);
  }
  void TearDown() override {
    if (m_old) {
      ::setenv(quelt::kFixedPathRootVariable, m_old->c_str(), 1);
    } else {
      ::unsetenv(quelt::kFixedPathRootVariable);
    }
    // With an error code given, remove_all does not throw, so a failed clean-up does not fail the
    // test.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  void WritePasswd(const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // the next look-up reads it.
    std::ofstream(m_root + "/etc/passwd", std::ios::binary | std::ios::trunc) << text;
  }

  std::string m_root;
  // No value means the variable was not set, which TearDown restores by unsetting it rather than
  // by setting it to empty text.
  std::optional<std::string> m_old;
};

TEST(AccountLine, OnlyStrictSevenFieldLinesAreAccounts) {
  // The uid and home are compared only for lines expected to be accounts; in the other rows they
  // are fillers.
  struct Case {
    const char* line;
    bool account;
    uid_t uid;
    const char* home;
  };
  // The ids sit on both sides of the limit: 4294967294 is the largest accepted, 4294967295 fits 32
  // bits but is refused, and 4294967296 no longer fits.
  const Case cases[] = {
      {"alice:x:1001:20:Alice,,,:/home/alice:/bin/sh", true, 1001, "/home/alice"},
      {"root:x:0:0:root:/root:/bin/sh", true, 0, "/root"},
      {"empty:x:5:5:::", true, 5, ""},
      {"big:x:4294967294:1:::", true, 4294967294u, ""},
      {"", false, 0, ""},
      {"# comment", false, 0, ""},
      {"short:x:1001:20:Alice:/home/a", false, 0, ""},              // six fields
      {"long:x:1001:20:Alice:/home/a:/bin/sh:more", false, 0, ""},  // eight fields
      {":x:1001:20::/home/a:/bin/sh", false, 0, ""},                 // no name
      {"+nis:x:1001:20::/:/bin/sh", false, 0, ""},
      {"-nis:x:1001:20::/:/bin/sh", false, 0, ""},
      {"neg:x:-1:20::/:/bin/sh", false, 0, ""},
      {"plus:x:+5:20::/:/bin/sh", false, 0, ""},
      {"word:x:12a:20::/:/bin/sh", false, 0, ""},
      {"noid:x::20::/:/bin/sh", false, 0, ""},
      {"nogid:x:5:::/:/bin/sh", false, 0, ""},
      {"space:x: 5:20::/:/bin/sh", false, 0, ""},
      {"invalid:x:4294967295:1::/:/bin/sh", false, 0, ""},  // (uid_t)-1 is no id
      {"wide:x:4294967296:1::/:/bin/sh", false, 0, ""},
      {"hugegid:x:1:99999999999::/:/bin/sh", false, 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<quelt::Account> account = quelt::ParseAccountLine(c.line);
    ASSERT_EQ(account.has_value(), c.account) << c.line;
    if (account) {
      EXPECT_EQ(account->uid, c.uid) << c.line;
      EXPECT_EQ(account->home, c.home) << c.line;
    }
  }
  // The length of 14 is given because a view made from the pointer alone would stop at the NUL.
  // The text has seven fields and valid ids, so the NUL alone is the reason for refusing it.
  EXPECT_FALSE(quelt::ParseAccountLine(std::string_view("nul\0x:x:1:1:::", 14)));
}

// Two lines share the name alice: the name finds the first, uid 1001, while uid 1002 still finds
// the second. The broken line is left out without failing the file.
TEST_F(AccountsTest, TheRootsFileAnswersEveryLookUpWhenItIsThere) {
  WritePasswd(
      "root:x:0:0:root:/root:/bin/sh\n"
      "broken line\n"
      "alice:x:1001:20:Alice:/home/alice:/bin/sh\n"
      "alice:x:1002:20:Second:/home/second:/bin/sh\n"
      "bob:x:1003:20:Bob:/home/bob:/bin/sh");  // no final line end
  EXPECT_EQ(quelt::AccountFile(), m_root + "/etc/passwd");
  EXPECT_EQ(quelt::AccountDatabaseName(), m_root + "/etc/passwd");

  struct ByUid {
    uid_t uid;
    const char* name;  // nullptr: none
  };
  for (const ByUid& c : {ByUid{0, "root"}, ByUid{1001, "alice"}, ByUid{1003, "bob"},
                         ByUid{1002, "alice"}, ByUid{65534, nullptr}}) {
    const auto found = quelt::AccountOfUid(c.uid);
    // The outer result says that the database could be read, the inner one whether the account
    // exists; an unknown uid is a success with nothing inside.
    ASSERT_TRUE(found) << c.uid;
    ASSERT_EQ(found->has_value(), c.name != nullptr) << c.uid;
    if (c.name) {
      EXPECT_EQ((*found)->name, c.name);
    }
  }
  struct ByName {
    const char* name;
    std::optional<uid_t> uid;
  };
  for (const ByName& c : {ByName{"alice", 1001}, ByName{"bob", 1003}, ByName{"nobody", {}},
                          ByName{"broken line", {}}, ByName{"", {}}}) {
    const auto found = quelt::AccountNamed(c.name);
    ASSERT_TRUE(found) << c.name;
    ASSERT_EQ(found->has_value(), c.uid.has_value()) << c.name;
    if (c.uid) {
      EXPECT_EQ((*found)->uid, *c.uid);
    }
  }
  const auto all = quelt::AllAccounts();
  ASSERT_TRUE(all);
  // Five lines less the broken one leave four. Both alice lines are listed, and bob comes last
  // although his line has no line end.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3].name, "bob");
  EXPECT_EQ((*all)[3].shell, "/bin/sh");
}

TEST_F(AccountsTest, AFileThatIsThereButCannotBeReadIsAnErrorNotTheSystem) {
  // A link, a folder and a file over the limit: each refused, none falls back to the system.
  fs::create_symlink("/etc/passwd", m_root + "/etc/passwd");
  // Uid 0 normally exists in the system's database too, so a fall back would show up here as a
  // found account.
  EXPECT_EQ(quelt::AccountOfUid(0).error(), std::error_code(ELOOP, std::generic_category()));
  fs::remove(m_root + "/etc/passwd");
  fs::create_directory(m_root + "/etc/passwd");
  EXPECT_FALSE(quelt::AccountNamed("root"));
  fs::remove(m_root + "/etc/passwd");
  WritePasswd("root:x:0:0:root:/root:/bin/sh\n");
  // The file grows to one byte past the limit while its first line stays a valid account, so its
  // size is what gets it refused.
  fs::resize_file(m_root + "/etc/passwd", quelt::kAccountFileLimit + 1);
  EXPECT_EQ(quelt::AllAccounts().error(), std::error_code(EFBIG, std::generic_category()));
}

TEST_F(AccountsTest, WithoutTheFileOrTheRootTheSystemsDatabaseAnswers) {
  // The first round has a root folder without a passwd file, the second no root at all; both must
  // reach the system.
  for (const bool withRoot : {true, false}) {
    if (!withRoot) {
      ::unsetenv(quelt::kFixedPathRootVariable);
    }
    EXPECT_EQ(quelt::AccountFile(), "");
    EXPECT_EQ(quelt::AccountDatabaseName(), "of the system");
    passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    // Copied at once, because getpwuid answers in static storage that later passwd calls may
    // overwrite.
    const std::string name = self->pw_name;
    const uid_t uid = self->pw_uid;
    const auto byUid = quelt::AccountOfUid(uid);
    ASSERT_TRUE(byUid && *byUid);
    EXPECT_EQ((*byUid)->name, name);
    const auto byName = quelt::AccountNamed(name);
    ASSERT_TRUE(byName && *byName);
    EXPECT_EQ((*byName)->uid, uid);
    const auto none = quelt::AccountNamed("no-such-account-anywhere");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    const auto all = quelt::AllAccounts();
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                            [&](const quelt::Account& a) { return a.uid == uid; }));
  }
}

}  // namespace
