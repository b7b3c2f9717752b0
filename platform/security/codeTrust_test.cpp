/*
 * Runs the trust check on real files in temporary roots, changing owner, mode, type or place of
 * one thing at a time and comparing the fault. The program file holds "abc", whose digest is
 * known, so the same tests also cover hashing and lookup in the list. Tests that damage the tree
 * build a new root for each case and first confirm that the undamaged tree passes. The list is
 * written under the test root, where the one-argument CheckTrustedFile finds it. Root rights are
 * needed throughout, as files must belong to root and be given away.
 */
#include "codeTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testRoot.h"

namespace platform::security {
namespace {

using testing::MakeFolders;
using testing::TestRoot;
using testing::WriteFile;

// Stands for any owner other than root; the checks compare with user 0 alone.
constexpr uid_t kNobody = 65534;
// SHA-256 of "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class CodeTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RunningAsRoot()) {
      // GTEST_SKIP returns from SetUp, so nothing is written, and the test's body does not run
      // either.
      GTEST_SKIP() << "the checks need files that belong to root; run the tests as root";
    }
    WriteFile(Tool(), "abc", 0755);
  }

  std::string Tool() const { return m_root.path() + "/apps/bin/tool"; }
  std::string List() const { return m_root.Under(kAllowListPath); }

  // Googletest builds a new fixture for every test, so each starts with no allow-list in place.
  TestRoot m_root;
};

TEST_F(CodeTrustTest, AcceptsARootFileNoOneElseCanWriteWhenThereIsNoList) {
  TrustResult result = CheckTrustedFile(Tool());
  EXPECT_EQ(result.fault, Fault::kNone) << FaultName(result.fault);
  EXPECT_EQ(DigestText(result.digest), kAbcDigest);

  // Read-only for everyone is as good, and so is a sticky folder on the way.
  chmod(Tool().c_str(), 0444);
  // With the sticky bit, others may add entries to the folder but cannot rename or remove those of
  // root. The same mode without it, 0777, is refused in the next test.
  chmod((m_root.path() + "/apps").c_str(), 01777);
  EXPECT_EQ(CheckTrustedFile(Tool()).fault, Fault::kNone);
}

TEST_F(CodeTrustTest, RefusesWhatSomeoneElseCouldHaveChanged) {
  using Spoil = std::function<void(const std::string& tool, const std::string& root)>;
  // One change to a good tree and the fault it must lead to. `what` names the case in a failure
  // message.
  struct Case {
    const char* what;
    Spoil spoil;
    Fault expected;
  } cases[] = {
      {"group may write", [](auto& tool, auto&) { chmod(tool.c_str(), 0775); },
       Fault::kWritableByOthers},
      {"others may write", [](auto& tool, auto&) { chmod(tool.c_str(), 0757); },
       Fault::kWritableByOthers},
      {"owned by another user",
       [](auto& tool, auto&) { ASSERT_EQ(chown(tool.c_str(), kNobody, 0), 0); },
       Fault::kNotRootOwned},
      {"symbolic link to a good file",
       [](auto& tool, auto&) {
         // The file itself stays good under its new name, so only the link can be the cause of the
         // refusal.
         ASSERT_EQ(rename(tool.c_str(), (tool + ".real").c_str()), 0);
         ASSERT_EQ(symlink("tool.real", tool.c_str()), 0);
       },
       Fault::kSymlink},
      {"folder on the way is a symbolic link",
       [](auto&, auto& root) {
         // The last component is still a regular file here; the link sits one level higher.
         ASSERT_EQ(rename((root + "/apps/bin").c_str(), (root + "/apps/real").c_str()), 0);
         ASSERT_EQ(symlink("real", (root + "/apps/bin").c_str()), 0);
       },
       Fault::kSymlink},
      {"folder on the way writable by others",
       [](auto&, auto& root) { chmod((root + "/apps").c_str(), 0777); }, Fault::kUntrustedFolder},
      {"folder on the way writable by its group",
       [](auto&, auto& root) { chmod((root + "/apps/bin").c_str(), 0775); },
       Fault::kUntrustedFolder},
      {"folder on the way owned by another user",
       [](auto&, auto& root) { ASSERT_EQ(chown((root + "/apps/bin").c_str(), kNobody, 0), 0); },
       Fault::kUntrustedFolder},
      {"missing", [](auto& tool, auto&) { ASSERT_EQ(unlink(tool.c_str()), 0); }, Fault::kNotFound},
      {"a folder",
       [](auto& tool, auto&) {
         ASSERT_EQ(unlink(tool.c_str()), 0);
         MakeFolders(tool);
       },
       Fault::kNotRegular},
      {"a FIFO",
       [](auto& tool, auto&) {
         // A FIFO with no writer blocks a plain open for reading, so an opener that waited would
         // hang this case instead of failing it.
         ASSERT_EQ(unlink(tool.c_str()), 0);
         ASSERT_EQ(mkfifo(tool.c_str(), 0644), 0);
       },
       Fault::kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides nothing of the fixture's: the damage stays within this case's own tree.
    TestRoot root;
    const std::string tool = root.path() + "/apps/bin/tool";
    WriteFile(tool, "abc", 0755);
    // Without this, a tree that was refused from the start could pass for a successful case.
    ASSERT_EQ(CheckTrustedFile(tool).fault, Fault::kNone);
    // An ASSERT that fails inside the lambda leaves the lambda only; the check below still runs.
    c.spoil(tool, root.path());
    EXPECT_EQ(CheckTrustedFile(tool).fault, c.expected);
  }
}

TEST_F(CodeTrustTest, RefusesPathsThatAreNotPlainAndAbsolute) {
  const std::string relative = "apps/bin/tool";
  // Resolves to the existing tool, so the refusal rests on how the path is spelled and not on what
  // it names.
  const std::string dotted = m_root.path() + "/apps/../apps/bin/tool";
  // Leaves no file name after the last slash.
  const std::string trailing = Tool() + "/";
  for (const std::string& path : {relative, dotted, trailing, std::string()}) {
    EXPECT_EQ(CheckTrustedFile(path).fault, Fault::kParam) << path;
  }
}

TEST_F(CodeTrustTest, WithAListOnlyListedDigestsPass) {
  // The refused lists come close to a match: the digest behind a '#', with two more digits, or
  // with 63 of its 64. The empty list shows that existing without entries is not the same as being
  // absent.
  struct Case {
    const char* what;
    std::string list;
    Fault expected;
  } cases[] = {
      {"listed", std::string(kAbcDigest) + "\n", Fault::kNone},
      {"listed in sha256sum form among others",
       "# trusted programs\n" + std::string(64, '0') + "  /x/other\n" + kAbcDigest + "  " + Tool() +
           "\n",
       Fault::kNone},
      {"listed in upper case, no newline at the end",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", Fault::kNone},
      {"not listed", std::string(64, 'f') + "\n", Fault::kNotAllowed},
      {"empty list", "", Fault::kNotAllowed},
      {"only in a comment", "#" + std::string(kAbcDigest) + "\n", Fault::kNotAllowed},
      {"only as part of a longer word", std::string(kAbcDigest) + "00\n", Fault::kNotAllowed},
      {"cut short", std::string(kAbcDigest).substr(0, 63) + "\n", Fault::kNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the list of the case before, so one root serves the whole table.
    WriteFile(List(), c.list, 0644);
    TrustResult result = CheckTrustedFile(Tool());
    EXPECT_EQ(result.fault, c.expected) << FaultName(result.fault);
    // The digest is reported for refused files as well.
    EXPECT_EQ(DigestText(result.digest), kAbcDigest);
  }
  // The list is found through the fixed-path helper; an explicit one is used as given.
  EXPECT_EQ(CheckTrustedFile(Tool(), m_root.path() + "/none").fault, Fault::kNone);
}

TEST_F(CodeTrustTest, AListThatCannotBeTrustedTrustsNothing) {
  using Spoil = std::function<void(const std::string& list)>;
  // No fault is listed per case, as every kind of damage must give kAllowListInvalid.
  struct Case {
    const char* what;
    Spoil spoil;
  } cases[] = {
      {"others may write it", [](auto& list) { chmod(list.c_str(), 0666); }},
      {"owned by another user", [](auto& list) { ASSERT_EQ(chown(list.c_str(), kNobody, 0), 0); }},
      {"symbolic link",
       [](auto& list) {
         // The digest can still be reached through the link, so following it would let the tool
         // pass.
         ASSERT_EQ(rename(list.c_str(), (list + ".real").c_str()), 0);
         ASSERT_EQ(symlink((list + ".real").c_str(), list.c_str()), 0);
       }},
      {"its folder writable by others",
       [](auto& list) { chmod(list.substr(0, list.rfind('/')).c_str(), 0777); }},
      {"too large",
       [](auto& list) {
         // The right digest comes first and the rest is one long comment, so only the size can be
         // the reason. The file is 65 bytes over the limit: 64 digits and a newline.
         WriteFile(list, std::string(kAbcDigest) + "\n" + std::string(kMaxAllowListSize, '#'),
                   0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    const std::string tool = root.path() + "/apps/bin/tool";
    // Taken from this case's root, which is the one the check below must use while the fixture's
    // root also exists.
    const std::string list = root.Under(kAllowListPath);
    WriteFile(tool, "abc", 0755);
    WriteFile(list, std::string(kAbcDigest) + "\n", 0644);
    // Shows that the list works before it is damaged.
    ASSERT_EQ(CheckTrustedFile(tool).fault, Fault::kNone);
    c.spoil(list);
    EXPECT_EQ(CheckTrustedFile(tool).fault, Fault::kAllowListInvalid);
  }
}

}  // namespace
}  // namespace platform::security
