/*
 * Checks the opening of cache folders, the fallback to the built-in one, and the reading and
 * replacing of files on a real file tree below a test root. The tests set up links, a pipe, a
 * foreign owner and loose modes there, then compare error values, log lines, contents and modes.
 * Some of them change process-wide state (the umask, a resource limit, the handling of a signal)
 * and put it back right after the call under test.
 */
#include "trackers/trackerCommon/cacheFolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {
namespace {

mode_t ModeOf(const std::string& path) {
  // The status starts zeroed, so a failed lstat yields mode 0 besides the recorded failure. lstat
  // describes a link itself and not its target.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a result of 0700 also
  // means that none of those is set.
  return status.st_mode & 07777;
}

class CacheFolderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_root.Path() + "/" + name; }

  TestRoot m_root;
};

TEST_F(CacheFolderTest, AnEmptyOrBuiltInOptionMeansTheBuiltInFolderUnderTheRoot) {
  // The path is spelled out here rather than taken from the constant, so a changed constant makes
  // the test fail.
  const std::string builtIn = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
  EXPECT_EQ(DefaultTrackerCachePath(), builtIn);
  EXPECT_EQ(ConfiguredTrackerCachePath(""), builtIn);
  EXPECT_EQ(ConfiguredTrackerCachePath("/var/quillane/kv7orsk/cache/trackers"), builtIn);
  EXPECT_EQ(ConfiguredTrackerCachePath("/srv/cache"), "/srv/cache");
  // A relative value comes back as given; refusing it is left to CacheFolder::Open.
  EXPECT_EQ(ConfiguredTrackerCachePath("relative"), "relative");
}

TEST_F(CacheFolderTest, RefusesFoldersThatAreNotSafeToWriteInto) {
  MakeFolders(Path("real"));
  std::filesystem::create_directory_symlink(Path("real"), Path("link"));
  WriteFile(Path("file"), "x");
  // The mode is set by a separate chmod, which the umask does not affect, so the write bits of
  // group and others are really there.
  MakeFolders(Path("open"));
  ::chmod(Path("open").c_str(), 0777);
  MakeFolders(Path("group"));
  ::chmod(Path("group").c_str(), 0775);
  MakeFolders(Path("foreign"));
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Giving a folder to another user takes root's rights, so the foreign owner is set up and
  // checked only when the test runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Path("foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  struct Case {
    std::string path;
    bool create;
    CacheFolderError error;
  };
  // "real/../open" leads to a folder that is writable by others as well, yet the ".." is what gets
  // reported, so the form of the path is judged first. "file/below" has a regular file as its
  // parent: because creation was asked for, that is CreateFailed and not Missing.
  const Case cases[] = {
      {"", true, CacheFolderError::Empty},
      {"var/cache", true, CacheFolderError::NotAbsolute},
      {Path("real/../open"), true, CacheFolderError::NotAbsolute},
      {Path("link"), true, CacheFolderError::SymbolicLink},
      // A trailing slash would make the system follow the link.
      {Path("link") + "/", true, CacheFolderError::SymbolicLink},
      {Path("file"), true, CacheFolderError::NotADirectory},
      {Path("file") + "/below", true, CacheFolderError::CreateFailed},
      {Path("open"), true, CacheFolderError::WritableByOthers},
      {Path("group"), true, CacheFolderError::WritableByOthers},
      {Path("absent"), false, CacheFolderError::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto folder = CacheFolder::Open(c.path, c.create);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().error, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("absent")));
  if (::geteuid() == 0) {
    auto folder = CacheFolder::Open(Path("foreign"), false);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().error, CacheFolderError::ForeignOwner);
    EXPECT_EQ(folder.error().Describe(), "is not owned by the daemon's user");
  }
  // A plain folder under the same root is accepted, so the refusals above do not come from the
  // root itself. The two trailing slashes are dropped.
  EXPECT_TRUE(CacheFolder::Open(Path("real") + "//", false).has_value());
}

TEST_F(CacheFolderTest, CreatesTheFolder0700AndItsParents0755WhateverTheUmask) {
  // A umask of 077 would cut a parent's 0755 down to 0700, and 0 would let any wider mode through.
  // The same modes under both show that the umask has no say.
  for (const mode_t umask : {mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(umask);
    // Existing folders keep their mode, so the second round must start without those of the first.
    std::filesystem::remove_all(Path("a"));
    // umask returns the old mask, which is put back before the first assertion, so an early return
    // cannot leave the changed one in force.
    const mode_t previous = ::umask(umask);
    auto folder = CacheFolder::Open(Path("a/b/c"), true);
    ::umask(previous);
    ASSERT_TRUE(folder.has_value()) << folder.error().Describe();
    EXPECT_EQ(folder->Path(), Path("a/b/c"));
    EXPECT_EQ(folder->FilePath("x.json"), Path("a/b/c/x.json"));
    EXPECT_EQ(ModeOf(Path("a")), 0755u);
    EXPECT_EQ(ModeOf(Path("a/b")), 0755u);
    EXPECT_EQ(ModeOf(Path("a/b/c")), 0700u);
  }
  // An existing folder keeps its mode.
  MakeFolders(Path("kept"), 0750);
  ::chmod(Path("kept").c_str(), 0750);
  ASSERT_TRUE(CacheFolder::Open(Path("kept"), true).has_value());
  EXPECT_EQ(ModeOf(Path("kept")), 0750u);
  // A creation that fails says why: here a parent is a link to a place that is not there.
  std::filesystem::create_directory_symlink(Path("gone/deeper"), Path("dangling"));
  auto failed = CacheFolder::Open(Path("dangling/sub"), true);
  ASSERT_FALSE(failed.has_value());
  // Opened without `create`, a path that ends in ENOENT would count as Missing; a failed creation
  // keeps its own error and carries the number along.
  EXPECT_EQ(failed.error().error, CacheFolderError::CreateFailed);
  EXPECT_EQ(failed.error().errorNumber, ENOENT);
  EXPECT_EQ(failed.error().Describe(), "could not be created (No such file or directory)");
}

TEST_F(CacheFolderTest, ATrackersRefusedFolderIsLoggedAndTheBuiltInOneServes) {
  const std::string builtIn = m_root.Under("/var/quillane/kv7orsk/cache/trackers");
  MakeFolders(Path("real"));
  std::filesystem::create_directory_symlink(Path("real"), Path("link"));
  WriteFile(Path("file"), "x");
  MakeFolders(Path("open"));
  ::chmod(Path("open").c_str(), 0777);
  const std::string instead = "; using " + builtIn + " instead.";
  struct Case {
    std::string configured;
    std::string used;
    std::string warning;  // empty: none
  };
  // "mine/cache" does not exist yet, so its case also shows that a configured folder is created
  // along with its parent.
  const Case cases[] = {
      {"", builtIn, ""},
      {"/var/quillane/kv7orsk/cache/trackers", builtIn, ""},
      {Path("mine/cache"), Path("mine/cache"), ""},
      {"relative", builtIn,
       "Cache directory relative is not an absolute path without \"..\"" + instead},
      {Path("real/../open"), builtIn,
       "Cache directory " + Path("real/../open") + " is not an absolute path without \"..\"" +
           instead},
      {Path("link"), builtIn, "Cache directory " + Path("link") + " is a symbolic link" + instead},
      {Path("file"), builtIn, "Cache directory " + Path("file") + " is not a directory" + instead},
      {Path("open"), builtIn,
       "Cache directory " + Path("open") + " is writable by its group or others" + instead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // A new sink for each case keeps the warnings of earlier cases out of the comparison.
    auto sink = std::make_shared<CaptureSink>();
    auto logger = quelt::log::CreateLogger("telemetry::CacheFolderTest", {sink});
    EXPECT_EQ(TrackerCacheFolder(c.configured, logger), c.used);
    // Holds for the built-in folder, which the first case creates and later ones reuse, and for
    // the configured folder created in its own case.
    EXPECT_EQ(ModeOf(c.used), 0700u);
    if (c.warning.empty()) {
      EXPECT_TRUE(sink->Lines(quelt::log::Level::Warn).empty());
    } else {
      EXPECT_EQ(sink->Lines(quelt::log::Level::Warn), std::vector<std::string>{c.warning});
    }
    EXPECT_TRUE(sink->Lines(quelt::log::Level::Error).empty());
  }
  // Neither the link to this folder nor the path leading through it caused anything to be made
  // inside.
  EXPECT_TRUE(std::filesystem::is_empty(Path("real")));

  // The built-in folder itself unusable: nothing, and one error line.
  std::filesystem::remove_all(builtIn);
  // A regular file now stands where the built-in folder was, so the fallback fails as well.
  WriteFile(builtIn, "in the way");
  auto sink = std::make_shared<CaptureSink>();
  auto logger = quelt::log::CreateLogger("telemetry::CacheFolderTest", {sink});
  EXPECT_EQ(TrackerCacheFolder(Path("link"), logger), std::nullopt);
  // The refused link has also logged its warning; only the error lines are compared here.
  EXPECT_EQ(sink->Lines(quelt::log::Level::Error),
            std::vector<std::string>{"Cache directory " + builtIn + " is not a directory."});
}

TEST_F(CacheFolderTest, ReadsOnlyRegularFilesWithinTheLimitAndTellsAMissingOneApart) {
  auto folder = CacheFolder::Open(Path("cache"), true);
  ASSERT_TRUE(folder.has_value());
  WriteFile(Path("cache/small"), "{}");
  WriteFile(Path("cache/large"), std::string(100, 'x'));
  WriteFile(Path("elsewhere"), "secret");
  std::filesystem::create_symlink(Path("elsewhere"), Path("cache/link"));
  // Opening a pipe for reading normally blocks until a writer comes, so this entry also shows that
  // the read returns instead of hanging.
  ASSERT_EQ(::mkfifo(Path("cache/fifo").c_str(), 0600), 0);

  EXPECT_EQ(folder->ReadFile("small", 10).value(), "{}");
  // The limit is inclusive: 100 bytes pass with a limit of 100, while the same file is refused
  // below with 99.
  EXPECT_EQ(folder->ReadFile("large", 100).value(), std::string(100, 'x'));
  struct Case {
    const char* name;
    bool missing;
    const char* why;
  };
  for (const Case& c : {Case{"absent", true, "missing"}, Case{"large", false, "larger than 99 bytes"},
                        Case{"link", false, "a symbolic link"},
                        Case{"fifo", false, "not a regular file"}}) {
    SCOPED_TRACE(c.name);
    auto read = folder->ReadFile(c.name, 99);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().missing, c.missing);
    EXPECT_EQ(read.error().why, c.why);
  }
}

TEST_F(CacheFolderTest, ReplacesAFileWholeAndAFailedWriteKeepsTheOldOne) {
  auto folder = CacheFolder::Open(Path("cache"), true);
  ASSERT_TRUE(folder.has_value());
  std::string why;
  // This umask would turn a requested 0644 into 0600, so the mode check below shows that the file
  // gets the mode it was asked for.
  const mode_t previous = ::umask(077);
  EXPECT_TRUE(folder->ReplaceFile("state.json", "old\n", 0644, why)) << why;
  ::umask(previous);
  EXPECT_EQ(ReadFile(Path("cache/state.json")), "old\n");
  EXPECT_EQ(ModeOf(Path("cache/state.json")), 0644u);

  // The file-size limit makes the write fail part way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Copying the saved limits keeps the hard limit, so the soft one can be raised again afterwards
  // without special rights.
  struct rlimit small = saved;
  // Only 8 of the 64 bytes fit. By default, passing the limit raises SIGXFSZ, which ends the
  // process; with the signal ignored, the write fails with EFBIG instead.
  small.rlim_cur = 8;
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept so that the limit and the signal are restored before any check that might
  // itself write a longer file.
  const bool written = folder->ReplaceFile("state.json", std::string(64, 'n'), 0644, why);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(written);
  EXPECT_EQ(why, "File too large");
  EXPECT_EQ(ReadFile(Path("cache/state.json")), "old\n");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Path("cache"))) {
    names.push_back(entry.path().filename().string());
  }
  // The whole listing is compared, so a leftover under any name would show.
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace telemetry::testing
