#include "tlmLogger/fileLib/fileMgmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tlmLogger/fileLib/fileLoggerLib.h"
#include "tlmLogger/fileLib/fileUtil.h"
#include "tlmLogger/fileLib/testSupport.h"

namespace telemetry {
namespace {

using quelt::log::Level;
using testing::CountOccurrences;
using testing::ListNames;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr std::time_t kT0 = 1714571101;  // 2024-05-01 13:45:01 UTC
constexpr const char* kOpen = "## Version:'1.0.0', Commandline: 'kv7orsk -c /etc'\n";
constexpr const char* kClose = "## Closing log.\n";
const std::string kBom = "\xEF\xBB\xBF";

std::string NameAt(const std::string& base, const std::string& tag, std::time_t time,
                   const std::string& user = "") {
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return base + "-" + tag + "-" + (user.empty() ? "" : user + "-") + stamp + ".txt";
}

std::string Uid() { return std::to_string(::geteuid()); }

LogLine Line(Level level, const std::string& text) {
  LogLine line;
  line.size = static_cast<std::int32_t>(text.size() + 1);
  line.text = std::make_unique<char[]>(text.size() + 2);
  std::memcpy(line.text.get(), text.data(), text.size());
  line.text[text.size()] = '\n';
  line.level = level;
  return line;
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("TLM_ROOT", m_root.Path().c_str(), 1);
    m_folder = m_root / "logs";
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
  }

  FileMgmtEnvironment Env() {
    FileMgmtEnvironment env = FileMgmtEnvironment::System();
    env.now = [this] { return m_now.load(); };
    env.freeSpace = [this](const quelt::PlatformString&) -> std::optional<std::uint64_t> {
      return m_free.load();
    };
    env.fileSize = [this](std::FILE* file) -> std::int64_t {
      return m_sizeFails ? -1 : TlmGetFileSize(file);
    };
    return env;
  }

  LoggerPolicy Policy(Level level, const std::string& base = "kv7orsk") {
    LoggerPolicy policy;
    policy.level = level;
    policy.maxNumFiles = 10;
    policy.maxFileSize = kMegabyte;
    policy.maxTraceFileSize = kMegabyte;
    policy.maxFileAge = 0;
    policy.folder = m_folder;
    policy.fileName = base;
    return policy;
  }

  std::unique_ptr<FileLoggerLib> Writer(const LoggerPolicy& policy, bool session = false) {
    return std::make_unique<FileLoggerLib>(policy, session ? "## Starting user session log.\n" : kOpen,
                                           session ? "## Closing user session log.\n" : kClose,
                                           session, Env());
  }

  static void Write(FileLoggerLib& writer, std::vector<std::pair<Level, std::string>> lines) {
    std::vector<LogLine> batch;
    for (auto& [level, text] : lines) {
      batch.push_back(Line(level, text));
    }
    writer.Process(batch);
  }

  // Lines of `size` bytes (line feed included) at info, numbered.
  static void WriteBulk(FileLoggerLib& writer, int count, std::size_t size, int first = 0,
                        Level level = Level::Info) {
    std::vector<LogLine> batch;
    for (int i = 0; i < count; ++i) {
      std::string text = "line " + std::to_string(first + i) + " ";
      text.resize(size - 1, 'x');
      batch.push_back(Line(level, text));
    }
    writer.Process(batch);
  }

  std::string File(const std::string& name) { return ReadFile(m_folder + "/" + name); }
  void Touch(const std::string& name) { WriteFile(m_folder + "/" + name, "old\n"); }

  TempFolder m_root;
  std::string m_folder;
  std::atomic<std::time_t> m_now{kT0};
  std::atomic<std::uint64_t> m_free{1ull << 40};
  std::atomic<bool> m_sizeFails{false};
};

TEST(FileMgmtNames, NamesCarryTypeUserAndLocalCreationTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    bool session;
    LoggerFileType type;
    const char* base;
    std::string expected;
  };
  const Case cases[] = {
      {false, LoggerFileType::Info, "kv7orsk", "kv7orsk-info-2024-05-01-134501.txt"},
      {false, LoggerFileType::Debug, "kv7orsk", "kv7orsk-debug-2024-05-01-134501.txt"},
      {true, LoggerFileType::Info, "kv7orsku", "kv7orsku-info-" + Uid() + "-2024-05-01-134501.txt"},
      {true, LoggerFileType::Debug, "kv7orsku",
       "kv7orsku-debug-" + Uid() + "-2024-05-01-134501.txt"},
  };
  for (const auto& c : cases) {
    LoggerPolicy policy;
    policy.folder = "/nowhere";
    policy.fileName = c.base;
    FileMgmtEnvironment env = FileMgmtEnvironment::System();
    env.now = [] { return kT0; };
    FileMgmt mgmt(policy, "", "", c.session, env);
    EXPECT_EQ(mgmt.BuildNewLogFileName(c.type), c.expected);
    EXPECT_EQ(mgmt.GetPolicy().folder, "/nowhere/");
  }
  EXPECT_EQ(FileMgmt::GetLogFileType(static_cast<LoggerFileType>(7)), "");
  EXPECT_EQ(FileMgmt::ParseFileType("debug"), 1);
  EXPECT_EQ(FileMgmt::ParseFileType("Info"), -1);
}

TEST(FileMgmtPolicy, LimitsAreClampedByMode) {
  struct Case {
    bool session;
    std::int32_t files;
    std::uint64_t size, age;
    std::int32_t wantFiles;
    std::uint64_t wantSize, wantAge;
  };
  const Case cases[] = {
      {false, 0, 0, 0, 30, kMegabyte, 31536000},
      {false, 100, 100 * kMegabyte, 40000000, 30, 50 * kMegabyte, 31536000},
      {false, 5, 4096 * kMegabyte, 120, 5, 50 * kMegabyte, 120},
      {true, 0, 3 * kMegabyte, 0, 30, 3 * kMegabyte, 2592000},
      {true, 31, 1, 2592001, 30, kMegabyte, 2592000},
  };
  for (const auto& c : cases) {
    LoggerPolicy policy;
    policy.maxNumFiles = c.files;
    policy.maxFileSize = c.size;
    policy.maxTraceFileSize = c.size;
    policy.maxFileAge = c.age;
    FileMgmt mgmt(policy, "", "", c.session);
    EXPECT_EQ(mgmt.GetPolicy().maxNumFiles, c.wantFiles);
    EXPECT_EQ(mgmt.GetPolicy().maxFileSize, c.wantSize);
    EXPECT_EQ(mgmt.GetPolicy().maxTraceFileSize, c.wantSize);
    EXPECT_EQ(mgmt.GetPolicy().maxFileAge, c.wantAge);
  }
  // An update takes the level always and a limit only when it is not 0.
  LoggerPolicy policy;
  policy.maxNumFiles = 7;
  FileMgmt mgmt(policy, "", "", false);
  LoggerPolicy update;
  update.level = Level::Trace;
  update.maxFileSize = 2 * kMegabyte;
  mgmt.UpdateLogPolicy(update);
  EXPECT_EQ(mgmt.GetPolicy().level, Level::Trace);
  EXPECT_EQ(mgmt.GetPolicy().maxNumFiles, 7);
  EXPECT_EQ(mgmt.GetPolicy().maxFileSize, 2 * kMegabyte);
  EXPECT_EQ(mgmt.GetPolicy().maxTraceFileSize, kMegabyte);
}

TEST_F(FileWriterTest, MainFileHasBomOpeningTextLinesAndClosingText) {
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  const std::string name = "kv7orsk-info-2024-05-01-134501.txt";
  EXPECT_EQ(ListNames(m_folder), std::vector<std::string>{name});
  EXPECT_EQ(testing::ModeOf(m_folder + "/" + name), 0640u);
  Write(*writer, {{Level::Info, "first"}, {Level::Error, "second"}});
  writer->Stop();
  EXPECT_EQ(File(name), kBom + kOpen + "first\nsecond\n" + kClose);
  // A stopped writer does not start again.
  EXPECT_FALSE(writer->Start());
}

TEST_F(FileWriterTest, LevelsAreRoutedToMainAndDebugFiles) {
  struct Case {
    Level writerLevel;
    std::string wantMain;
    std::string wantDebug;  // empty: no debug file
  };
  const Case cases[] = {
      {Level::Info, "audit\npanic\nerror\nwarn\ninfo\n", ""},
      {Level::Warn, "audit\npanic\nerror\nwarn\n", ""},
      {Level::Debug, "audit\npanic\nerror\nwarn\ninfo\n",
       "audit\npanic\nerror\nwarn\ninfo\ndebug\n"},
      {Level::Trace, "audit\npanic\nerror\nwarn\ninfo\n",
       "audit\npanic\nerror\nwarn\ninfo\ndebug\ntrace\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.writerLevel));
    std::filesystem::remove_all(m_folder);
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
    auto writer = Writer(Policy(c.writerLevel));
    ASSERT_TRUE(writer->Start());
    Write(*writer, {{Level::Audit, "audit"},
                    {Level::Panic, "panic"},
                    {Level::Error, "error"},
                    {Level::Warn, "warn"},
                    {Level::Info, "info"},
                    {Level::Debug, "debug"},
                    {Level::Trace, "trace"}});
    writer->Stop();
    EXPECT_EQ(File("kv7orsk-info-2024-05-01-134501.txt"), kBom + kOpen + c.wantMain + kClose);
    const std::string debugName = "kv7orsk-debug-2024-05-01-134501.txt";
    if (c.wantDebug.empty()) {
      EXPECT_FALSE(std::filesystem::exists(m_folder + "/" + debugName));
    } else {
      EXPECT_EQ(File(debugName), kBom + kOpen + c.wantDebug + kClose);
    }
  }
}

TEST_F(FileWriterTest, RaisingTheLevelCreatesTheDebugFileBeforeTheNextLine) {
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  Write(*writer, {{Level::Debug, "dropped"}});
  LoggerPolicy update;
  update.level = Level::Debug;
  writer->UpdateLogPolicy(update);
  Write(*writer, {{Level::Debug, "kept"}});
  writer->Stop();
  EXPECT_EQ(File("kv7orsk-debug-2024-05-01-134501.txt"), kBom + kOpen + "kept\n" + kClose);
}

TEST_F(FileWriterTest, FullFileRotatesAtOneMebibyteWithClosingAndOpeningTexts) {
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  int written = 0;
  // 100-byte lines in batches of 1000, one second apart, until two files exist.
  while (ListNames(m_folder).size() < 2 && written < 20000) {
    WriteBulk(*writer, 1000, 100, written);
    written += 1000;
    ++m_now;
  }
  WriteBulk(*writer, 10, 100, written);
  written += 10;
  writer->Stop();
  const auto names = ListNames(m_folder);
  ASSERT_EQ(names.size(), 2u);
  const std::string first = File(names[0]);
  const std::string second = File(names[1]);
  EXPECT_GE(first.size(), kMegabyte);
  EXPECT_LT(first.size(), kMegabyte + 70000);
  EXPECT_EQ(first.substr(0, kBom.size() + std::strlen(kOpen)), kBom + kOpen);
  EXPECT_EQ(first.substr(first.size() - std::strlen(kClose)), kClose);
  EXPECT_EQ(second.substr(0, kBom.size() + std::strlen(kOpen)), kBom + kOpen);
  // No line lost or doubled across the rotation.
  EXPECT_EQ(CountOccurrences(first + second, "\nline "), static_cast<std::size_t>(written));
  EXPECT_EQ(CountOccurrences(first, kOpen) + CountOccurrences(second, kOpen), 2u);
}

TEST_F(FileWriterTest, FileFilledWithinItsSecondKeepsOneHeaderUntilTheNameChanges) {
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  WriteBulk(*writer, 12000, 100);  // 1.2 MB, all within kT0
  const std::string name = "kv7orsk-info-2024-05-01-134501.txt";
  EXPECT_EQ(ListNames(m_folder), std::vector<std::string>{name});
  ++m_now;
  Write(*writer, {{Level::Info, "next second"}});
  writer->Stop();
  const std::string first = File(name);
  EXPECT_EQ(CountOccurrences(first, kBom), 1u);
  EXPECT_EQ(CountOccurrences(first, kOpen), 1u);
  EXPECT_EQ(CountOccurrences(first, kClose), 1u);
  EXPECT_EQ(first.substr(first.size() - std::strlen(kClose)), kClose);
  EXPECT_EQ(CountOccurrences(first, "\nline "), 12000u);
  EXPECT_EQ(File("kv7orsk-info-2024-05-01-134502.txt"),
            kBom + kOpen + "next second\n" + kClose);
}

TEST_F(FileWriterTest, SecondCreationWithinOneSecondAppendsWithoutSecondHeader) {
  auto first = Writer(Policy(Level::Info));
  ASSERT_TRUE(first->Start());
  Write(*first, {{Level::Info, "one"}});
  first->Stop();
  auto second = Writer(Policy(Level::Info));
  ASSERT_TRUE(second->Start());
  Write(*second, {{Level::Info, "two"}});
  second->Stop();
  EXPECT_EQ(File("kv7orsk-info-2024-05-01-134501.txt"),
            kBom + kOpen + "one\n" + kClose + "two\n" + kClose);
}

TEST_F(FileWriterTest, RetentionByCountDeletesOldestRecognisedFilesOnly) {
  for (int i = 1; i <= 10; ++i) {
    Touch(NameAt("kv7orsk", i % 2 ? "info" : "debug", kT0 - i * 3600));
  }
  // Never recognised, so never counted or deleted.
  Touch("my-app-info-2020-01-01-000000.txt");
  Touch("kv7orsk-trace-2020-01-01-000000.txt");
  Touch("notes.txt");
  ASSERT_EQ(::mkdir((m_folder + "/" + NameAt("kv7orsk", "info", kT0 - 99 * 3600)).c_str(), 0755),
            0);
  ASSERT_EQ(::symlink("notes.txt",
                      (m_folder + "/" + NameAt("kv7orsk", "info", kT0 - 98 * 3600)).c_str()),
            0);

  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  writer->Stop();
  const auto names = ListNames(m_folder);
  EXPECT_EQ(names.size(), 10u + 5u);
  // The oldest of the ten (10 hours old) went; the new main file came.
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/" + NameAt("kv7orsk", "debug", kT0 - 36000)));
  EXPECT_TRUE(std::filesystem::exists(m_folder + "/" + NameAt("kv7orsk", "info", kT0 - 32400)));
  EXPECT_TRUE(std::filesystem::exists(m_folder + "/kv7orsk-info-2024-05-01-134501.txt"));
  EXPECT_TRUE(std::filesystem::exists(m_folder + "/my-app-info-2020-01-01-000000.txt"));
  EXPECT_TRUE(std::filesystem::exists(m_folder + "/kv7orsk-trace-2020-01-01-000000.txt"));
}

TEST_F(FileWriterTest, RetentionByAgeUsesTheTimeInTheName) {
  Touch(NameAt("kv7orsk", "info", kT0 - 400 * 86400));
  Touch(NameAt("kv7orsk", "debug", kT0 - 366 * 86400));
  Touch(NameAt("kv7orsk", "info", kT0 - 10 * 86400));
  Touch(NameAt("kv7orsk", "info", kT0 - 2 * 3600));
  auto policy = Policy(Level::Info);
  {
    auto writer = Writer(policy);  // 365 days by default
    ASSERT_TRUE(writer->Start());
    writer->Stop();
  }
  EXPECT_EQ(ListNames(m_folder),
            (std::vector<std::string>{NameAt("kv7orsk", "info", kT0 - 10 * 86400),
                                      NameAt("kv7orsk", "info", kT0 - 2 * 3600),
                                      "kv7orsk-info-2024-05-01-134501.txt"}));
  policy.maxFileAge = 3600;
  m_now = kT0 + 1;
  auto writer = Writer(policy);
  ASSERT_TRUE(writer->Start());
  writer->Stop();
  EXPECT_EQ(ListNames(m_folder), (std::vector<std::string>{"kv7orsk-info-2024-05-01-134501.txt",
                                                           "kv7orsk-info-2024-05-01-134502.txt"}));
}

TEST_F(FileWriterTest, RetentionNeverDeletesAFileStillBeingWritten) {
  auto policy = Policy(Level::Debug);
  policy.maxNumFiles = 2;
  auto writer = Writer(policy);
  ASSERT_TRUE(writer->Start());
  const std::string main = "kv7orsk-info-2024-05-01-134501.txt";
  ++m_now;
  // Fill the debug file; its rotation must delete the full debug file, not
  // the main file that is still open.
  WriteBulk(*writer, 11000, 100, 0, Level::Debug);
  Write(*writer, {{Level::Info, "still here"}});
  writer->Stop();
  const auto names = ListNames(m_folder);
  EXPECT_EQ(names, (std::vector<std::string>{"kv7orsk-debug-2024-05-01-134502.txt", main}));
  const std::string content = File(main);
  EXPECT_EQ(content, kBom + kOpen + "still here\n" + kClose);
}

TEST_F(FileWriterTest, LowDiskSpaceDropsAndCountsLinesAndReportsWhenSpaceReturns) {
  ::testing::internal::CaptureStdout();
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  WriteBulk(*writer, 11000, 100);
  const std::string name = "kv7orsk-info-2024-05-01-134501.txt";
  m_free = 5 * kMegabyte;
  ++m_now;
  WriteBulk(*writer, 200, 100, 20000);
  writer->FlushLogFile();
  const auto fullSize = File(name).size();
  ++m_now;
  WriteBulk(*writer, 50, 100, 30000);
  writer->FlushLogFile();
  // The full file grows no more while space is short, and no file is made.
  EXPECT_EQ(File(name).size(), fullSize);
  EXPECT_EQ(ListNames(m_folder), std::vector<std::string>{name});

  m_free = 1ull << 40;
  ++m_now;
  Write(*writer, {{Level::Info, "space is back"}});
  writer->Stop();
  EXPECT_EQ(File("kv7orsk-info-2024-05-01-134504.txt"),
            kBom + kOpen + "## 250 log lines were dropped while free disk space was low.\n" +
                "space is back\n" + kClose);
  // The console hears of the episode twice: when it begins and, with its count, when it ends.
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOccurrences(console, "Log lines are not written to the info log, they are "
                                      "counted: free space on the log volume (5242880 bytes) is "
                                      "below the file size bound plus the reserve"),
            1u)
      << console;
  EXPECT_EQ(CountOccurrences(console, "Log lines are written to the info log again, lines lost "
                                      "meanwhile: 250"),
            1u)
      << console;
  EXPECT_EQ(CountOccurrences(console, "\n"), 2u) << console;
}

TEST_F(FileWriterTest, FailedSizeQueryLosesNoLine) {
  auto writer = Writer(Policy(Level::Info));
  ASSERT_TRUE(writer->Start());
  m_sizeFails = true;
  WriteBulk(*writer, 100, 50);
  m_sizeFails = false;
  writer->Stop();
  EXPECT_EQ(CountOccurrences(File("kv7orsk-info-2024-05-01-134501.txt"), "line "), 100u);
}

TEST_F(FileWriterTest, SessionModeCreatesOnFirstLineAndLeavesOtherUsersFilesAlone) {
  const std::string other = "99999";
  for (int i = 1; i <= 4; ++i) {
    Touch(NameAt("kv7orsku", "info", kT0 - i * 3600, other));
    Touch(NameAt("kv7orsku", "info", kT0 - i * 3600, Uid()));
  }
  auto policy = Policy(Level::Error, "kv7orsku");
  policy.maxNumFiles = 2;
  auto writer = Writer(policy, true);
  ASSERT_TRUE(writer->Start());
  // Retention at start made room for one file; no file before the first line.
  EXPECT_EQ(ListNames(m_folder).size(), 4u + 1u);
  Write(*writer, {{Level::Error, "agent"}});
  writer->Stop();
  const std::string mine = NameAt("kv7orsku", "info", kT0, Uid());
  EXPECT_EQ(File(mine), kBom + "## Starting user session log.\nagent\n## Closing user session log.\n");
  EXPECT_EQ(testing::ModeOf(m_folder + "/" + mine), 0600u);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(
        std::filesystem::exists(m_folder + "/" + NameAt("kv7orsku", "info", kT0 - i * 3600, other)));
  }
  // Own files: the newest old one and the new one.
  EXPECT_TRUE(
      std::filesystem::exists(m_folder + "/" + NameAt("kv7orsku", "info", kT0 - 3600, Uid())));
  EXPECT_FALSE(
      std::filesystem::exists(m_folder + "/" + NameAt("kv7orsku", "info", kT0 - 7200, Uid())));
}

TEST_F(FileWriterTest, ReuseAppendsToNewestFileBelowItsLimitOnly) {
  const std::string older = NameAt("kv7orsk", "info", kT0 - 7200);
  const std::string newest = NameAt("kv7orsk", "info", kT0 - 3600);
  WriteFile(m_folder + "/" + older, "older\n");
  WriteFile(m_folder + "/" + newest, "newest\n");
  auto policy = Policy(Level::Info);
  policy.useLatestFile = true;
  {
    auto writer = Writer(policy);
    ASSERT_TRUE(writer->Start());
    Write(*writer, {{Level::Info, "appended"}});
    writer->Stop();
  }
  EXPECT_EQ(File(newest), std::string("newest\nappended\n") + kClose);
  EXPECT_EQ(File(older), "older\n");
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/kv7orsk-info-2024-05-01-134501.txt"));

  // At its limit the newest file is left as it is and a new one is made.
  WriteFile(m_folder + "/" + newest, std::string(kMegabyte, 'x'));
  auto writer = Writer(policy);
  ASSERT_TRUE(writer->Start());
  writer->Stop();
  EXPECT_EQ(File(newest).size(), kMegabyte);
  EXPECT_EQ(File("kv7orsk-info-2024-05-01-134501.txt"), kBom + kOpen + kClose);
}

TEST_F(FileWriterTest, NeverWritesThroughALinkPlacedAtTheNextName) {
  const std::string target = m_root / "target";
  WriteFile(target, "precious\n");
  const std::string name = "kv7orsk-info-2024-05-01-134501.txt";
  ASSERT_EQ(::symlink(target.c_str(), (m_folder + "/" + name).c_str()), 0);
  auto writer = Writer(Policy(Level::Info));
  EXPECT_TRUE(writer->Start());  // creation failures are retried, not fatal
  Write(*writer, {{Level::Info, "line"}});
  writer->Stop();
  EXPECT_EQ(ReadFile(target), "precious\n");
}

TEST_F(FileWriterTest, RefusesToReuseAFileOfAnotherAccount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away";
  }
  const std::string newest = m_folder + "/" + NameAt("kv7orsk", "info", kT0 - 3600);
  WriteFile(newest, "theirs\n");
  ASSERT_EQ(::chown(newest.c_str(), 12345, 12345), 0);
  auto policy = Policy(Level::Info);
  policy.useLatestFile = true;
  auto writer = Writer(policy);
  EXPECT_FALSE(writer->Start());
  writer->Stop();
  EXPECT_EQ(ReadFile(newest), "theirs\n");
}

TEST_F(FileWriterTest, StartFailsForAnInvalidBaseNameOrMissingParent) {
  EXPECT_FALSE(Writer(Policy(Level::Info, "../escape"))->Start());
  EXPECT_FALSE(Writer(Policy(Level::Info, "sub/name"))->Start());
  auto policy = Policy(Level::Info);
  policy.folder = m_root / "missing/logs";
  EXPECT_FALSE(Writer(policy)->Start());
  policy.folder = m_root / "created";
  EXPECT_TRUE(Writer(policy)->Start());
  EXPECT_EQ(ListNames(m_root / "created").size(), 1u);
}

}  // namespace
}  // namespace telemetry
