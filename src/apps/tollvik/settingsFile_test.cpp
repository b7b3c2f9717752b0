/*
 * Exercises the reading, changing and folder-making functions on real files in a folder that the
 * fixture sets up for a test. Besides content, mode and owner, the tests compare the names left in
 * the folder, so a forgotten temporary or lock file shows up as an extra name. Forked children are
 * used to make a write fail under a file size limit and to let two processes change one file at
 * once.
 */
#include "settingsFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "testSupport/testRoot.h"

namespace tollvik {
namespace {

namespace fs = std::filesystem;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

// An edit that writes `text` whatever was there.
SettingsEdit Put(std::string text) {
  return [text](const std::optional<std::string>&) -> quelt::expected<std::string, TollvikStatus> {
    return text;
  };
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  SettingsFileTest() : m_folder(m_root.Path() + "/conf"), m_file(m_folder + "/a.ini") {
    telemetry::testing::MakeFolders(m_folder);
  }

  // Members are initialised in declaration order: m_folder needs the path of m_root, and m_file
  // needs m_folder.
  TestRoot m_root;
  const std::string m_folder;
  const std::string m_file;
};

TEST_F(SettingsFileTest, AChangeReplacesTheFileAndKeepsItsModeAndOwner) {
  WriteFile(m_file, "old", 0640);
  ASSERT_EQ(::chown(m_file.c_str(), 65534, 65534), 0);
  std::optional<std::string> seen;
  const TollvikStatus status = ChangeSettingsFile(
      m_file, MissingFile::Fail,
      [&seen](const std::optional<std::string>& content)
          -> quelt::expected<std::string, TollvikStatus> {
        seen = content;
        return std::string("new");
      });
  ASSERT_EQ(status, TollvikStatus::Success);
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(ReadFile(m_file), "new");
  EXPECT_EQ(ModeOf(m_file), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Only the file remains: no lock file, no temporary file.
  EXPECT_EQ(Names(m_folder), (std::set<std::string>{"a.ini"}));
}

TEST_F(SettingsFileTest, AMissingFileIsCreatedOnlyWhenAllowed) {
  EXPECT_EQ(ChangeSettingsFile(m_file, MissingFile::Fail, Put("x")),
            TollvikStatus::FileUnavailable);
  // Nothing at all was made for it.
  EXPECT_TRUE(Names(m_folder).empty());

  // A mode of 0644 given at creation would shrink to 0600 under this mask; the mode expected below
  // holds because Replace sets it with fchmod on the open file.
  const mode_t mask = ::umask(077);
  const TollvikStatus status = ChangeSettingsFile(
      m_file, MissingFile::Allow,
      [](const std::optional<std::string>& content) -> quelt::expected<std::string, TollvikStatus> {
        EXPECT_EQ(content, std::nullopt);
        return std::string("made");
      });
  ::umask(mask);
  // The mask is put back before this assertion, since a failing ASSERT returns from the test at
  // once.
  ASSERT_EQ(status, TollvikStatus::Success);
  EXPECT_EQ(ReadFile(m_file), "made");
  EXPECT_EQ(ModeOf(m_file), 0644u);

  // A missing folder is not made here.
  EXPECT_EQ(ChangeSettingsFile(m_root.Path() + "/none/a.ini", MissingFile::Allow, Put("x")),
            TollvikStatus::FileUnavailable);
}

TEST_F(SettingsFileTest, TheEditsStatusEndsTheChangeWithNothingWritten) {
  WriteFile(m_file, "kept");
  const TollvikStatus status = ChangeSettingsFile(
      m_file, MissingFile::Fail,
      [](const std::optional<std::string>&) -> quelt::expected<std::string, TollvikStatus> {
        return quelt::unexpected(TollvikStatus::InvalidValue);
      });
  EXPECT_EQ(status, TollvikStatus::InvalidValue);
  EXPECT_EQ(ReadFile(m_file), "kept");
}

TEST_F(SettingsFileTest, LinksSpecialFilesAndLargeFilesAreNeitherReadNorReplaced) {
  const std::string target = m_root.Path() + "/target";
  WriteFile(target, "target");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The dangling link matters most with MissingFile::Allow: O_NOFOLLOW fails on the link itself
  // instead of reporting a missing file, so nothing is created in its place. The folder can be
  // opened for reading but fails the regular-file test, and the large file is refused by its size
  // before a byte is read.
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, m_file); }},
      {"dangling link", [&] { fs::create_symlink(m_root.Path() + "/nothing", m_file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(m_file.c_str(), 0644), 0); }},
      {"folder", [&] { fs::create_directory(m_file); }},
      {"too large", [&] { WriteFile(m_file, std::string(kMaxSettingsFileSize + 1, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a folder or a link here; remove_all takes both and does not
    // touch a link's target.
    fs::remove_all(m_file);
    c.make();
    const auto before = fs::symlink_status(m_file).type();
    EXPECT_EQ(ReadSettingsFile(m_file), std::nullopt);
    for (MissingFile missing : {MissingFile::Fail, MissingFile::Allow}) {
      EXPECT_EQ(ChangeSettingsFile(m_file, missing, Put("x")), TollvikStatus::FileUnavailable);
    }
    EXPECT_EQ(fs::symlink_status(m_file).type(), before);
    EXPECT_EQ(ReadFile(target), "target");
    EXPECT_EQ(Names(m_folder), (std::set<std::string>{"a.ini"}));
  }
  // The bound itself is accepted.
  fs::remove_all(m_file);
  // These 1048576 bytes pass because the size tests use a strict greater-than; one byte more was
  // refused above.
  WriteFile(m_file, std::string(kMaxSettingsFileSize, 'x'));
  EXPECT_EQ(ReadSettingsFile(m_file)->size(), kMaxSettingsFileSize);
}

// Runs `change` in a child whose files may not grow beyond `limit` bytes; its exit code is the
// change's status.
int StatusUnderSizeLimit(rlim_t limit, const std::function<TollvikStatus()>& change) {
  // The limit is set in a child because an unprivileged process cannot raise a lowered hard limit
  // again.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored above, a write past the limit returns an error instead of ending the
    // child.
    const rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::_exit(static_cast<int>(change()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The -1 for a child ended by a signal cannot be mistaken for a status, because an exit code
  // lies in 0..255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsFileTest, AWriteThatFailsLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(m_file, "old content", 0600);
  // Of the 16 bytes the first write stores 4 and the next one fails, so WriteAll returns false and
  // Replace unlinks the temporary file without reaching the rename.
  const int status = StatusUnderSizeLimit(
      4, [this] { return ChangeSettingsFile(m_file, MissingFile::Fail, Put("a longer content")); });
  EXPECT_EQ(status, static_cast<int>(TollvikStatus::FileSystemError));
  EXPECT_EQ(ReadFile(m_file), "old content");
  EXPECT_EQ(ModeOf(m_file), 0600u);
  EXPECT_EQ(Names(m_folder), (std::set<std::string>{"a.ini"}));

  const std::string created = m_folder + "/b.ini";
  EXPECT_EQ(StatusUnderSizeLimit(
                4, [&] { return ChangeSettingsFile(created, MissingFile::Allow, Put("too long")); }),
            static_cast<int>(TollvikStatus::FileSystemError));
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(Names(m_folder), (std::set<std::string>{"a.ini"}));
}

TEST_F(SettingsFileTest, TwoProcessesChangingAtOnceLoseNoChange) {
  WriteFile(m_file, "0");
  constexpr int kChanges = 40;
  const auto increment = [this] {
    for (int i = 0; i < kChanges; ++i) {
      const TollvikStatus status = ChangeSettingsFile(
          m_file, MissingFile::Fail,
          [](const std::optional<std::string>& content)
              -> quelt::expected<std::string, TollvikStatus> {
            // The new number is built from the content handed to the edit, so an edit working on a
            // stale read would overwrite the other process's step and the total would end below
            // 80.
            return std::to_string(std::stoi(*content) + 1);
          });
      if (status != TollvikStatus::Success) {
        return false;
      }
    }
    return true;
  };
  // Each process opens the folder for itself on every change, so the flocks of the two exclude
  // each other.
  const pid_t other = ::fork();
  if (other == 0) {
    ::_exit(increment() ? 0 : 1);
  }
  const bool mine = increment();
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(mine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(m_file), std::to_string(2 * kChanges));
}

TEST_F(SettingsFileTest, MakeFolderOfMakesEveryMissingFolderWithItsMode) {
  // Under this mask mkdir alone would leave 0700, so finding 0755 shows that the mode is set
  // afterwards.
  const mode_t mask = ::umask(077);
  const std::string file = m_root.Path() + "/x/y/z/file.ini";
  EXPECT_EQ(MakeFolderOf(file), TollvikStatus::Success);
  ::umask(mask);
  for (const char* folder : {"/x", "/x/y", "/x/y/z"}) {
    EXPECT_EQ(ModeOf(m_root.Path() + folder), 0755u) << folder;
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(MakeFolderOf(file), TollvikStatus::Success);
  // A file where a folder must go.
  WriteFile(m_root.Path() + "/plain", "");
  // As with a folder that exists, mkdir reports EEXIST here, but stat then finds a regular file
  // and the call fails.
  EXPECT_EQ(MakeFolderOf(m_root.Path() + "/plain/file.ini"), TollvikStatus::FileSystemError);
}

}  // namespace
}  // namespace tollvik
