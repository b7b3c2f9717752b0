#include "utils/cacheFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

using testing::MakeFolders;
using testing::ReadFile;
using testing::TestRoot;
using testing::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CacheFile, FoldersRootWouldWriteIntoAreCheckedAndMadeWithTheirParents) {
  TestRoot root;
  const std::string base = root.Path();
  MakeFolders(base + "/shared", 0777);
  ::chmod((base + "/shared").c_str(), 0777);
  MakeFolders(base + "/group", 0775);
  ::chmod((base + "/group").c_str(), 0775);
  MakeFolders(base + "/theirs");
  ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0);
  MakeFolders(base + "/real");
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
  WriteFile(base + "/file", "x");
  const struct {
    std::string path;
    CacheFolderStatus status;
  } cases[] = {
      {"relative/cache", CacheFolderStatus::NotAbsolute},
      {base + "/real/../shared", CacheFolderStatus::NotAbsolute},
      {"", CacheFolderStatus::NotAbsolute},
      {base + "/file", CacheFolderStatus::NotAFolder},
      {base + "/link", CacheFolderStatus::Link},
      {base + "/link/", CacheFolderStatus::Link},
      {base + "/shared", CacheFolderStatus::Writable},
      {base + "/group", CacheFolderStatus::Writable},
      {base + "/theirs", CacheFolderStatus::NotOwned},
      {base + "/file/below", CacheFolderStatus::CreateFailed},
      {base + "/real", CacheFolderStatus::Ready},
      {base + "/real/", CacheFolderStatus::Ready},
  };
  for (const auto& c : cases) {
    UniqueFd folder;
    EXPECT_EQ(OpenCacheFolder(c.path, true, folder), c.status) << c.path;
    EXPECT_EQ(folder.is_valid(), c.status == CacheFolderStatus::Ready) << c.path;
  }

  // Missing folders are made whatever the umask: the parents 0755, the folder itself 0700.
  const mode_t umask = ::umask(077);
  UniqueFd made;
  EXPECT_EQ(OpenCacheFolder(base + "/var/cache/trackers", true, made), CacheFolderStatus::Ready);
  ::umask(umask);
  EXPECT_EQ(ModeOf(base + "/var"), 0755u);
  EXPECT_EQ(ModeOf(base + "/var/cache"), 0755u);
  EXPECT_EQ(ModeOf(base + "/var/cache/trackers"), 0700u);
  UniqueFd missing;
  EXPECT_EQ(OpenCacheFolder(base + "/nowhere", false, missing), CacheFolderStatus::OpenFailed);
  EXPECT_FALSE(std::filesystem::exists(base + "/nowhere"));
}

TEST(CacheFile, ReadingRefusesWhatRootShouldNotTrust) {
  TestRoot root;
  const std::string base = root.Path();
  UniqueFd folder;
  ASSERT_EQ(OpenCacheFolder(base, false, folder), CacheFolderStatus::Ready);
  WriteFile(base + "/good", "{}\n", 0644);
  WriteFile(base + "/elsewhere", "{}\n", 0644);
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
  WriteFile(base + "/theirs", "{}", 0644);
  ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0);
  WriteFile(base + "/open", "{}", 0666);
  ::chmod((base + "/open").c_str(), 0666);
  WriteFile(base + "/twice", "{}", 0644);
  ASSERT_EQ(::link((base + "/twice").c_str(), (base + "/second").c_str()), 0);
  WriteFile(base + "/large", std::string(65, 'x'), 0644);
  const struct {
    const char* name;
    CacheReadStatus status;
    const char* why;
  } cases[] = {
      {"good", CacheReadStatus::Ok, ""},
      {"absent", CacheReadStatus::Missing, ""},
      {"link", CacheReadStatus::Refused, "a symbolic link"},
      {"fifo", CacheReadStatus::Refused, "not a regular file"},
      {"theirs", CacheReadStatus::Refused, "owned by another user"},
      {"open", CacheReadStatus::Refused, "writable by its group or others"},
      {"twice", CacheReadStatus::Refused, "a file with more than one name"},
      {"large", CacheReadStatus::Refused, "larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    std::string content;
    std::string why;
    EXPECT_EQ(ReadCacheFile(folder.get(), c.name, 64, content, why), c.status) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(content, c.status == CacheReadStatus::Ok ? "{}\n" : "") << c.name;
  }
}

TEST(CacheFile, AReplacementIsWholeOrNothing) {
  TestRoot root;
  const std::string base = root.Path();
  UniqueFd folder;
  ASSERT_EQ(OpenCacheFolder(base, false, folder), CacheFolderStatus::Ready);
  std::string why;
  ASSERT_TRUE(ReplaceCacheFile(folder.get(), "cache.json", "first\n", 0644, why)) << why;
  // A link in the file's place is replaced, never followed.
  WriteFile(base + "/target", "kept");
  std::filesystem::remove(base + "/cache.json");
  ASSERT_EQ(::symlink((base + "/target").c_str(), (base + "/cache.json").c_str()), 0);
  ASSERT_TRUE(ReplaceCacheFile(folder.get(), "cache.json", "second\n", 0644, why)) << why;
  EXPECT_EQ(ReadFile(base + "/cache.json"), "second\n");
  EXPECT_EQ(ReadFile(base + "/target"), "kept");
  EXPECT_EQ(ModeOf(base + "/cache.json"), 0644u);

  // What cannot take the file's place fails and leaves nothing behind.
  MakeFolders(base + "/busy/inside");
  EXPECT_FALSE(ReplaceCacheFile(folder.get(), "busy", "third\n", 0644, why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(std::filesystem::is_directory(base + "/busy"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(base)) {
    ++files;
  }
  EXPECT_EQ(files, 3u);  // cache.json, target, busy
}

}  // namespace
}  // namespace telemetry
