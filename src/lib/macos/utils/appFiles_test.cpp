#include "macos/utils/appFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testSupport/testRoot.h"

namespace telemetry::macos {
namespace {

TEST(AppFiles, AppPathEndsAfterTheFirstComponentNamedLikeABundle) {
  struct Case {
    const char* path;
    const char* app;  // nullptr: no bundle
  };
  const Case cases[] = {
      {"/Applications/Notes.app/Contents/MacOS/Notes", "/Applications/Notes.app"},
      {"/A.app/Contents/B.app/Contents/MacOS/B", "/A.app"},
      {"/Applications/Notes.app", "/Applications/Notes.app"},
      // ".app" inside a longer name is no bundle.
      {"/opt/web.application/bin/tool", nullptr},
      {"/x/Tool.appx/Contents", nullptr},
      {"/usr/bin/tool", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto app = GetAppPath(c.path);
    if (c.app == nullptr) {
      ASSERT_FALSE(app.has_value());
      EXPECT_EQ(app.error(), TlmStatus::Unexpected);
    } else {
      ASSERT_TRUE(app.has_value());
      EXPECT_EQ(*app, c.app);
    }
  }
}

constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key><string>4.2.1</string>
  <key>NSHumanReadableCopyright</key><string>© 2024 Maker</string>
  <key>CFBundleVersion</key><integer>421</integer>
  <key>LSUIElement</key><true/>
</dict>
</plist>
)";

TEST(AppFiles, BundleAttributesKeepOnlyTextValues) {
  testing::TestRoot root;
  const std::string app = root.Path() + "/Applications/Notes.app";
  testing::WriteFile(app + "/Contents/Info.plist", kInfoPlist);
  const PlistKeys keys = {"CFBundleShortVersionString", "NSHumanReadableCopyright",
                          "CFBundleVersion", "LSUIElement", "Missing"};
  const auto attributes = GetAppAttributes(keys, app + "/Contents/MacOS/Notes");
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(*attributes, (PlistAttributes{{"CFBundleShortVersionString", "4.2.1"},
                                          {"NSHumanReadableCopyright", "© 2024 Maker"}}));

  EXPECT_EQ(GetAppAttributes(keys, root.Path() + "/bin/tool").error(), TlmStatus::Unexpected);
}

TEST(AppFiles, FilesThatAreNoDictionaryListAreErrors) {
  testing::TestRoot root;
  const std::string folder = root.Path();
  testing::WriteFile(folder + "/array.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string>"
                     "</array></plist>");
  testing::WriteFile(folder + "/garbage.plist", "not a property list");
  testing::WriteFile(folder + "/empty.plist", "");
  for (const char* name : {"/array.plist", "/garbage.plist", "/empty.plist", "/missing.plist"}) {
    SCOPED_TRACE(name);
    const auto attributes = GetPlistAttributes({"a"}, folder + name);
    ASSERT_FALSE(attributes.has_value());
    EXPECT_EQ(attributes.error(), TlmStatus::Unexpected);
  }
  testing::WriteFile(folder + "/dict.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"
                     "<string>x</string></dict></plist>");
  const auto none = GetPlistAttributes({}, folder + "/dict.plist");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(AppFiles, InfoListsThatAreNoRegularFilesOrTooLargeAreRefusedAtOnce) {
  testing::TestRoot root;
  const std::string secret = root.Path() + "/secret.plist";
  testing::WriteFile(secret, kInfoPlist);
  const std::string bundles = root.Path() + "/tmp/";
  testing::MakeFolders(bundles + "Fifo.app/Contents");
  ASSERT_EQ(mkfifo((bundles + "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  testing::MakeFolders(bundles + "Zero.app/Contents");
  ASSERT_EQ(symlink("/dev/zero", (bundles + "Zero.app/Contents/Info.plist").c_str()), 0);
  testing::MakeFolders(bundles + "Link.app/Contents");
  ASSERT_EQ(symlink(secret.c_str(), (bundles + "Link.app/Contents/Info.plist").c_str()), 0);
  // 2 GiB that take no room.
  testing::WriteFile(bundles + "Huge.app/Contents/Info.plist", "");
  ASSERT_EQ(truncate((bundles + "Huge.app/Contents/Info.plist").c_str(), off_t{2} << 30), 0);
  for (const char* name : {"Fifo", "Zero", "Link", "Huge"}) {
    SCOPED_TRACE(name);
    const std::string app = bundles + name + ".app";
    const auto attributes =
        GetAppAttributes({"NSHumanReadableCopyright"}, app + "/Contents/MacOS/" + name);
    ASSERT_FALSE(attributes.has_value());
    EXPECT_EQ(attributes.error(), TlmStatus::Unexpected);
  }
}

TEST(AppFiles, ModificationDateAsText) {
  testing::TestRoot root;
  const std::string file = root.Path() + "/file";
  testing::WriteFile(file, "x");
  const struct timespec times[2] = {{1714571101, 0}, {1714571101, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto text = GetResourceContentModificationDate(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "2024-05-01 13:45:01 +0000");
  EXPECT_EQ(GetResourceContentModificationDate(root.Path() + "/missing").error(),
            TlmStatus::Unexpected);
}

TEST(AppFiles, TemporaryDirectoryFromTheEnvironment) {
  testing::TestRoot root;
  const char* previous = getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TMPDIR", "/var/folders/xy/T/", 1);
  EXPECT_EQ(GetTemporaryDirectory(), "/var/folders/xy/T/");
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(GetTemporaryDirectory(), root.Path() + "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTemporaryDirectory(), root.Path() + "/tmp");
  if (previous != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace telemetry::macos
