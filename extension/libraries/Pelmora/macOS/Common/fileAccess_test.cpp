// The replacing writer and the folder maker (the bounded reader is tested with quelt's).
#include "Common/fileAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::MakeFolders;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

TEST(ReplaceFile, ReplacesWholeWithTheModeAskedAndLeavesNoTemporaryFile) {
  TestRoot root;
  const std::string path = root.Path() + "/state";
  WriteFile(path, "old");
  // The mode belongs to the new temporary file and arrives with the rename, so the old file's mode
  // plays no part.
  ASSERT_TRUE(Pelmora::replaceFile(path, "new", 0600));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A link in the file's place is replaced, not followed.
  const std::string target = root.Path() + "/target";
  WriteFile(target, "target");
  unlink(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(Pelmora::replaceFile(path, "fresh"));
  EXPECT_EQ(ReadFile(target), "target");
  EXPECT_EQ(ReadFile(path), "fresh");

  {
    // Leaving the block without a commit runs the destructor, which must remove the temporary file
    // and leave "fresh" in place.
    auto unfinished = Pelmora::ReplacementFile::create(path);
    ASSERT_TRUE(unfinished);
    ASSERT_TRUE(unfinished->write("never committed"));
  }
  EXPECT_EQ(ReadFile(path), "fresh");
  std::error_code error;
  // The temporary file goes into the target's own folder, so a missing folder already fails in
  // create, with open's ENOENT.
  EXPECT_FALSE(Pelmora::replaceFile(root.Path() + "/no/such/folder/file", "x", 0644, &error));
  EXPECT_EQ(error.value(), ENOENT);

  // Only the files written remain: no temporary file is left behind.
  int entries = 0;
  for (const char* name : {"/state", "/target"}) {
    entries += access((root.Path() + name).c_str(), F_OK) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 2);
  // The loop above looks only for the two expected names; counting all entries, dot files
  // included, is what reveals a leftover "state.tmp-..." file.
  EXPECT_EQ(system(("test $(ls -A " + root.Path() + " | wc -l) -eq 2").c_str()), 0);
}

TEST(MakeFolders, CreatesEveryMissingFolder) {
  TestRoot root;
  EXPECT_TRUE(Pelmora::makeFolders(root.Path() + "/a/b/c", 0700));
  struct stat status {};
  ASSERT_EQ(stat((root.Path() + "/a/b/c").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // Every mkdir now answers EEXIST, which counts as success.
  EXPECT_TRUE(Pelmora::makeFolders(root.Path() + "/a/b/c"));
  WriteFile(root.Path() + "/file", "");
  // A regular file stands where a parent folder is needed, so no folder can be made below it.
  EXPECT_FALSE(Pelmora::makeFolders(root.Path() + "/file/sub"));
}

}  // namespace
