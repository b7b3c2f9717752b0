/*
 * Runs the file helpers against real files and folders inside a temporary folder that each test
 * makes for itself. The cases cover nested folder creation, permission changes and the refusals on
 * opening, then follow one new file from open through write, flush, size and close to removal.
 */
#include "tlmLogger/fileLib/fileUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tlmLogger/fileLib/testSupport.h"

namespace telemetry {
namespace {

using testing::ModeOf;
using testing::TempFolder;

TEST(FileUtil, CreatesFolderWithParentsAndAcceptsExistingOnes) {
  TempFolder root;
  const std::string deep = root / "a/b//c";
  // An error_code converts to true when it holds an error, so EXPECT_TRUE expects a failure here.
  EXPECT_TRUE(TlmCreateFolder(deep, false));  // parent missing
  EXPECT_FALSE(TlmCreateFolder(deep, true));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // umask can only be read by setting it, so the second call puts the old value back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(deep), 0755u & ~mask);
  EXPECT_FALSE(TlmCreateFolder(deep + "/", true));
  testing::WriteFile(root / "file", "x");
  EXPECT_TRUE(TlmCreateFolder(root / "file", false));
}

TEST(FileUtil, ChangesPermissionsOnlyOfOwnFolderNotThroughLinks) {
  TempFolder root;
  const std::string folder = root / "shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(TlmChangePermissions(folder, 01777), TlmStatus::Success);
  // fchmod ignores the umask, so the mode is exact, sticky bit included.
  EXPECT_EQ(ModeOf(folder), 01777u);

  const std::string other = root / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), (root / "link").c_str()), 0);
  EXPECT_EQ(TlmChangePermissions(root / "link", 01777), TlmStatus::FileSystemError);
  EXPECT_EQ(ModeOf(other), 0700u);
  testing::WriteFile(root / "file", "x");
  EXPECT_EQ(TlmChangePermissions(root / "file", 01777), TlmStatus::FileSystemError);
  EXPECT_EQ(TlmChangePermissions(root / "missing", 01777), TlmStatus::FileSystemError);
  // Giving a folder to another account needs root, so other runs skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    EXPECT_EQ(TlmChangePermissions(other, 01777), TlmStatus::FileSystemError);
    EXPECT_EQ(ModeOf(other), 0700u);
  }
}

TEST(FileUtil, OpenRefusesLinksAndFilesWithSeveralNames) {
  TempFolder root;
  testing::WriteFile(root / "target", "t");
  ASSERT_EQ(::symlink((root / "target").c_str(), (root / "link").c_str()), 0);
  EXPECT_EQ(TlmOpenFile(root / "link", 0640), nullptr);
  ASSERT_EQ(::link((root / "target").c_str(), (root / "hard").c_str()), 0);
  // The second name raises the link count to 2, which the open refuses.
  EXPECT_EQ(TlmOpenFile(root / "hard", 0640), nullptr);
  EXPECT_EQ(testing::ReadFile(root / "target"), "t");

  std::FILE* file = TlmOpenFile(root / "new", 0600);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(TlmWriteFile("abc", 3, 1, file), 1u);
  EXPECT_EQ(TlmWriteFile(nullptr, 3, 1, file), 0u);
  EXPECT_TRUE(TlmFlushFile(file));
  // The size comes from fstat, which counts the three bytes only once they are flushed.
  EXPECT_EQ(TlmGetFileSize(file), 3);
  EXPECT_TRUE(TlmCloseFile(file));
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(TlmCloseFile(file));
  EXPECT_EQ(ModeOf(root / "new") & 0777, 0600u);
  EXPECT_TRUE(TlmRemoveFile(root / "new"));
  EXPECT_FALSE(TlmRemoveFile(root / "new"));
  EXPECT_FALSE(GetFileCreationTime(root / "new").has_value());
}

}  // namespace
}  // namespace telemetry
