/*
 * Runs both checks against real files and literal paths, and compares the returned status and the
 * warnings caught by a log sink. The file cases share one temporary folder and mostly the same
 * names, so the loop puts the folder back into an acceptable state before a case builds its own
 * files. Giving files to another owner takes root, and the test that does so skips itself
 * otherwise.
 */
#include "store/vasqConfigCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tracker/trackerTestFakes.h"

namespace telemetry::store {
namespace {

namespace fs = std::filesystem;

// Any id but 0 would serve. chown takes the number as it is, so no such account has to exist.
constexpr uid_t kNobody = 65534;

class VasqConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tlm-vasq-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    m_dir = templ;
    // Set explicitly, so that the folder's mode passes the check until a case changes it.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    std::tie(m_logger, m_sink) = telemetry::testing::CaptureLogger("test");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Creates a file and returns its full path. The temporary stream is closed at the end of its
  // statement, so the content is on file before the mode changes. chmod is needed because the
  // umask cuts the mode at creation: with umask 022 a wanted 0664 would end up as 0644.
  std::string Write(const std::string& name, mode_t mode) {
    std::string path = (m_dir / name).string();
    std::ofstream(path) << R"({"Enabled": true, "DatabasePath": "/var/db.sqlite"})";
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path m_dir;
  std::shared_ptr<quelt::log::Logger> m_logger;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink;
};

TEST_F(VasqConfigCheckTest, AcceptsOnlyARootFileThatNobodyElseCanWrite) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away";
  }
  struct Case {
    const char* name;
    // A function and not a ready path: the files must be made inside the loop, after the cleanup.
    // Built together with the table, the cases would overwrite each other's "c".
    std::function<std::string()> make;
    TlmStatus expected;
    // Null where no refusal is expected; the log is then not examined.
    const char* reason;  // logged for a refusal
  };
  std::string folder = m_dir.string();
  const std::vector<Case> cases = {
      {"root 0644", [&] { return Write("c", 0644); }, TlmStatus::Success, nullptr},
      {"root 0600", [&] { return Write("c", 0600); }, TlmStatus::Success, nullptr},
      {"group-writable", [&] { return Write("c", 0664); }, TlmStatus::InvalidFile,
       "writable by group or others"},
      {"other-writable", [&] { return Write("c", 0646); }, TlmStatus::InvalidFile,
       "writable by group or others"},
      {"owned by nobody",
       [&] {
         // Starts as an acceptable file, so the owner is the only rule it breaks.
         std::string path = Write("c", 0644);
         EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
         return path;
       },
       TlmStatus::InvalidFile, "not owned by root"},
      {"symbolic link to a good file",
       [&] {
         // The target would pass by itself, so the refusal can only come from the link.
         std::string target = Write("target", 0644);
         fs::create_symlink(target, m_dir / "c");
         return (m_dir / "c").string();
       },
       TlmStatus::InvalidFile, "symbolic link"},
      {"folder",
       [&] {
         fs::create_directory(m_dir / "c");
         return (m_dir / "c").string();
       },
       TlmStatus::InvalidFile, "not a regular file"},
      {"fifo",
       [&] {
         // Nobody opens this fifo for writing, so the case would hang if the check opened it in
         // blocking mode.
         EXPECT_EQ(mkfifo((m_dir / "c").c_str(), 0644), 0);
         return (m_dir / "c").string();
       },
       TlmStatus::InvalidFile, "not a regular file"},
      {"folder group-writable",
       [&] {
         EXPECT_EQ(chmod(folder.c_str(), 0775), 0);
         return Write("c", 0644);
       },
       TlmStatus::InvalidFile, "folder writable by group or others"},
      {"folder open to all",
       [&] {
         EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
         return Write("c", 0644);
       },
       TlmStatus::InvalidFile, "folder writable by group or others"},
      {"sticky folder open to all",
       [&] {
         // The mode differs from the case before only in the sticky bit, which turns the refusal
         // into Success.
         EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
         return Write("c", 0644);
       },
       TlmStatus::Success, nullptr},
      {"folder owned by nobody",
       [&] {
         EXPECT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
         return Write("c", 0644);
       },
       TlmStatus::InvalidFile, "folder not owned by root"},
      {"folder a symbolic link to a good folder",
       [&] {
         // Both the real folder and the file in it are acceptable. The path returned is the link
         // "c" followed by the file "c" inside it.
         fs::create_directory(m_dir / "target");
         Write("target/c", 0644);
         fs::create_symlink(m_dir / "target", m_dir / "c");
         return (m_dir / "c" / "c").string();
       },
       TlmStatus::InvalidFile, "folder is a symbolic link"},
      {"folder a symbolic link that leads nowhere",
       [&] {
         // "target" was removed by the loop and is not made again, so the link dangles. It still
         // has to count as a link and not as a missing folder, which would give NotFound without a
         // warning.
         fs::create_symlink(m_dir / "target", m_dir / "c");
         return (m_dir / "c" / "c").string();
       },
       TlmStatus::InvalidFile, "folder is a symbolic link"},
      {"missing file", [&] { return (m_dir / "missing").string(); }, TlmStatus::NotFound, nullptr},
      {"missing folder", [&] { return (m_dir / "missing" / "c").string(); }, TlmStatus::NotFound,
       nullptr},
      {"trailing slash", [&] { return Write("c", 0644) + "/"; }, TlmStatus::InvalidFile,
       "not a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points to, hence the separate removal of
    // "target".
    fs::remove_all(m_dir / "c");
    fs::remove_all(m_dir / "target");
    // Earlier cases leave the folder writable or owned by someone else, and the folder is examined
    // before the file, so without this reset the later cases would fail for the wrong reason.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    std::string path = c.make();
    EXPECT_EQ(CheckVasqConfigFile(path, m_logger), c.expected);
    auto warnings = m_sink->Lines(quelt::log::Level::Warn);
    if (c.reason) {
      // Many cases share InvalidFile, so the reason in the full message is what shows which rule
      // refused.
      EXPECT_THAT(warnings, ::testing::Contains(fmt::format(
                                "Refusing VASQ config, path: {}, reason: {}", path, c.reason)));
    }
  }
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(CheckVasqConfigFile("", m_logger), TlmStatus::InvalidFile);
}

TEST_F(VasqConfigCheckTest, MissingConfigurationIsNotLogged) {
  // The folder has to pass its own checks first, as the file is looked up only after them.
  EXPECT_EQ(CheckVasqConfigFile((m_dir / "absent.conf").string(), m_logger), TlmStatus::NotFound);
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Warn), ::testing::IsEmpty());
}

TEST_F(VasqConfigCheckTest, DatabasePathMustBeAbsoluteWithoutParentSteps) {
  struct Case {
    std::string path;
    TlmStatus expected;
  };
  // A single "." and the bare "/" pass, as only ".." components are looked for. The "file:" entry
  // fails because it does not begin with a slash. The last entry states its length, 7 + 1 + 1 = 9,
  // since a plain literal would end at the zero byte and become the acceptable "/var/db".
  const std::vector<Case> cases = {
      {"/var/quorv/db.sqlite", TlmStatus::Success},
      {"/a/..b/c..", TlmStatus::Success},
      {"/./a", TlmStatus::Success},
      {"/", TlmStatus::Success},
      {"", TlmStatus::InvalidPath},
      {"db.sqlite", TlmStatus::InvalidPath},
      {"./db.sqlite", TlmStatus::InvalidPath},
      {"file:/var/db.sqlite?mode=rwc", TlmStatus::InvalidPath},
      {"/var/../etc/db", TlmStatus::InvalidPath},
      {"/var/..", TlmStatus::InvalidPath},
      {"/../db", TlmStatus::InvalidPath},
      {std::string("/var/db\0x", 9), TlmStatus::InvalidPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckVasqDatabasePath(c.path, m_logger), c.expected);
  }
  EXPECT_TRUE(m_sink->Contains("Refusing VASQ database path: /var/.., reason: \"..\" in path"));
  EXPECT_TRUE(
      m_sink->Contains("Refusing VASQ database path: db.sqlite, reason: not an absolute path"));
}

}  // namespace
}  // namespace telemetry::store
