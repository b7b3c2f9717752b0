/*
 * Builds a small tree that CheckRootOnlyFile accepts, spoils one thing in it and compares the
 * returned fault with the expected one. A second test feeds it malformed paths, which are refused
 * by their text alone, so that test needs neither root nor existing files.
 */
#include "rootOnlyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testSupport/testRoot.h"

namespace tollvik {
namespace {

namespace fs = std::filesystem;
using telemetry::testing::MakeFolders;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

TEST(RootOnlyFileTest, OnlyAFileThatNobodyButRootCanChangePasses) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the files under test must belong to root";
  }
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> spoil;
    RootOnlyFault fault;
  };
  // The cases start from root's folders a and a/b and a file with mode 0755, so a fault comes from
  // the change made here. The 0444 case passes because no execute bit is asked for, and 01777
  // passes through the sticky bit where 0777 does not.
  const Case cases[] = {
      {"root's file in root's folders", [](const std::string&) {}, RootOnlyFault::None},
      {"read-only for all", [](const std::string& b) { ::chmod((b + "/a/b/s.sh").c_str(), 0444); },
       RootOnlyFault::None},
      {"a sticky folder open to all", [](const std::string& b) { ::chmod((b + "/a").c_str(), 01777); },
       RootOnlyFault::None},
      {"file writable by its group",
       [](const std::string& b) { ::chmod((b + "/a/b/s.sh").c_str(), 0775); },
       RootOnlyFault::FileNotTrusted},
      {"file of another user",
       [](const std::string& b) { ASSERT_EQ(::chown((b + "/a/b/s.sh").c_str(), 65534, 0), 0); },
       RootOnlyFault::FileNotTrusted},
      {"folder writable by others", [](const std::string& b) { ::chmod((b + "/a").c_str(), 0777); },
       RootOnlyFault::FolderNotTrusted},
      {"folder of another user",
       [](const std::string& b) { ASSERT_EQ(::chown((b + "/a/b").c_str(), 65534, 0), 0); },
       RootOnlyFault::FolderNotTrusted},
      {"folder through a link",
       [](const std::string& b) {
         // The link leads to the same good folder, so nothing but the link itself can cause the
         // fault.
         fs::rename(b + "/a/b", b + "/a/real");
         fs::create_symlink(b + "/a/real", b + "/a/b");
       },
       RootOnlyFault::Link},
      {"file through a link",
       [](const std::string& b) {
         fs::rename(b + "/a/b/s.sh", b + "/a/b/real.sh");
         fs::create_symlink(b + "/a/b/real.sh", b + "/a/b/s.sh");
       },
       RootOnlyFault::Link},
      {"missing", [](const std::string& b) { fs::remove(b + "/a/b/s.sh"); }, RootOnlyFault::Missing},
      {"a fifo",
       [](const std::string& b) {
         fs::remove(b + "/a/b/s.sh");
         ASSERT_EQ(::mkfifo((b + "/a/b/s.sh").c_str(), 0755), 0);
       },
       RootOnlyFault::NotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one change from reaching the next case. The folders above it
    // are walked as well, so they too must pass for the first case to succeed.
    TestRoot root;
    MakeFolders(root.Path() + "/a/b");
    WriteFile(root.Path() + "/a/b/s.sh", "#!/bin/bash\n", 0755);
    c.spoil(root.Path());
    EXPECT_EQ(CheckRootOnlyFile(root.Path() + "/a/b/s.sh"), c.fault);
  }
}

TEST(RootOnlyFileTest, OnlyPlainAbsolutePathsAreLookedAt) {
  // "/tmp//x" has an empty name in the middle and "/tmp/x/" has one at the end, since a trailing
  // slash starts another component.
  for (const char* path : {"", "relative/s.sh", "/tmp/../etc/passwd", "/tmp/./x", "/tmp//x",
                           "/tmp/x/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CheckRootOnlyFile(path), RootOnlyFault::BadPath);
  }
}

}  // namespace
}  // namespace tollvik
