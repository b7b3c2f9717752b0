#include "base/userFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/testFolder.h"

namespace {

using quelt::config::testing::TestFolder;

TEST(ReadRegularFile, ReadsRegularFilesWithinTheLimitOnly) {
  TestFolder folder;
  const std::string root = folder.Path().string();
  const std::string file = folder.Write("file", "0123456789").string();
  ASSERT_EQ(symlink(file.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (root + "/zero").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(root + "/folder");
  // Two gibibytes that take no room: refused by their size, never read.
  folder.Write("huge", "");
  ASSERT_EQ(truncate((root + "/huge").c_str(), off_t{2} << 30), 0);
  struct Case {
    std::string path;
    size_t limit;
    std::optional<std::string> content;
    int error;
  };
  const Case cases[] = {
      {file, 10, "0123456789", 0},
      {file, 9, std::nullopt, EFBIG},
      {root + "/link", 100, std::nullopt, ELOOP},
      {root + "/zero", 100, std::nullopt, ELOOP},
      // Nobody writes the FIFO: an open that waited for a writer would never return.
      {root + "/fifo", 100, std::nullopt, EINVAL},
      {root + "/folder", 100, std::nullopt, EINVAL},
      {root + "/huge", quelt::kDefaultUserFileLimit, std::nullopt, EFBIG},
      {root + "/missing", 100, std::nullopt, ENOENT},
      // Generated files report no size and are read to their end, within the limit.
      {"/proc/self/status", quelt::kDefaultUserFileLimit, std::string("*"), 0},
      {"/proc/self/status", 16, std::nullopt, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code error;
    const auto content = quelt::ReadRegularFile(c.path, c.limit, &error);
    if (c.content == std::string("*")) {
      ASSERT_TRUE(content);
      EXPECT_NE(content->find("Pid:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(error.value(), c.error);
  }

  // The same for a name inside an open folder.
  const int opened = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  std::error_code error;
  EXPECT_EQ(quelt::ReadRegularFileAt(opened, "file", 10, &error), "0123456789");
  EXPECT_EQ(quelt::ReadRegularFileAt(opened, "link", 10, &error), std::nullopt);
  EXPECT_EQ(error.value(), ELOOP);
  EXPECT_EQ(quelt::ReadRegularFileAt(opened, "fifo", 10, &error), std::nullopt);
  EXPECT_EQ(error.value(), EINVAL);
  close(opened);
}

TEST(BundlePathOf, TheFirstComponentNamedLikeABundle) {
  struct Case {
    const char* path;
    const char* bundle;  // nullptr: none
  };
  const Case cases[] = {
      {"/Applications/Notes.app/Contents/MacOS/Notes", "/Applications/Notes.app"},
      {"/Applications/Notes.app", "/Applications/Notes.app"},
      {"/Applications/Notes.app/", "/Applications/Notes.app"},
      // The outermost bundle holds the nested one.
      {"/A.app/Contents/B.app/Contents/MacOS/B", "/A.app"},
      {"Tool.app/Contents/MacOS/Tool", "Tool.app"},
      // Names that only contain the suffix are no bundles.
      {"/opt/web.application/bin/tool", nullptr},
      {"/x/Tool.appx/Contents", nullptr},
      {"/x/Tool.appx/Inner.app/Contents", "/x/Tool.appx/Inner.app"},
      {"/usr/bin/app", nullptr},
      {"/usr/bin/tool", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto bundle = quelt::BundlePathOf(c.path);
    if (c.bundle == nullptr) {
      EXPECT_FALSE(bundle.has_value()) << *bundle;
    } else {
      ASSERT_TRUE(bundle.has_value());
      EXPECT_EQ(*bundle, c.bundle);
    }
  }
}

}  // namespace
