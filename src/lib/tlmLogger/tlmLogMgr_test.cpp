#include "tlmLogger/tlmLogMgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fixedPath.h"
#include "config/memoryStorage.h"
#include "tlmLogger/fileLib/testSupport.h"
#include "tlmLogger/tlmFileSink.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using quelt::log::Level;
using testing::CountOccurrences;
using testing::ListNames;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr const char* kHeader = "## Version:'1.0.0', Commandline: 'kv7orsk -c /etc/cfg'\n";
constexpr const char* kFooter = "## Closing log.\n";
const std::string kBom = "\xEF\xBB\xBF";

bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds ceiling = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Users as the test says, counting the queries.
class FakeUserUtils : public macos::UserUtils {
 public:
  explicit FakeUserUtils(std::vector<quelt::PlatformString> names) : m_names(std::move(names)) {}
  std::vector<quelt::PlatformString> ListConsoleUsers() override {
    ++m_calls;
    return m_names;
  }
  std::atomic<int> m_calls{0};

 private:
  std::vector<quelt::PlatformString> m_names;
};

class LogMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TLM_ROOT", m_root.Path().c_str(), 1);
    m_settings = quelt::config::CreateMemoryStorage({}, "Settings");
    m_loggers = quelt::config::CreateMemoryStorage({}, "Loggers");
    m_logFolder = m_root / "logs";
    m_sessionFolder = m_root / "sessions";
    SetText("Log/FolderName", m_logFolder);
    SetText("SessionLog/FolderName", m_sessionFolder);
    m_mgr = TlmLogMgr::GetInstance();
  }

  void TearDown() override {
    m_mgr->Stop();
    m_mgr->EnableConsole(false);
    m_mgr->SetUserUtils(nullptr);
  }

  void SetText(const char* key, const std::string& text) {
    Set(key, Value(quelt::PlatformString(text)));
  }
  void Set(const char* key, Value value) {
    ASSERT_TRUE(m_settings->WriteValue(Key(key), value).has_value());
  }

  TlmStatus Start(bool session = false) {
    return m_mgr->Start(m_settings, m_loggers, nullptr, kHeader, kFooter, session);
  }

  std::shared_ptr<TlmFileSink<char>> FileSink() {
    for (const auto& sink : m_mgr->GetLoggerGroup()->GetSinks()) {
      if (auto file = std::dynamic_pointer_cast<TlmFileSink<char>>(sink)) {
        return file;
      }
    }
    return nullptr;
  }

  std::string Only(const std::string& folder, const std::string& tag) {
    std::string found;
    for (const auto& name : ListNames(folder)) {
      if (name.find("-" + tag + "-") != std::string::npos) {
        EXPECT_TRUE(found.empty()) << "two files: " << found << ", " << name;
        found = name;
      }
    }
    return found;
  }

  // A session log of `uid` made `hoursAgo` hours ago, by its name.
  std::string SessionName(int hoursAgo, unsigned uid = ::geteuid()) {
    std::time_t time = m_now - hoursAgo * 3600;
    std::tm tm{};
    ::localtime_r(&time, &tm);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d%02d%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return "kv7orsku-info-" + std::to_string(uid) + "-" + stamp + ".txt";
  }

  // Session logs 1..count hours old, made oldest first.
  std::vector<std::string> MakeSessionLogs(int count) {
    std::filesystem::create_directories(m_sessionFolder);
    std::vector<std::string> names;
    for (int age = count; age >= 1; --age) {
      names.push_back(SessionName(age));
      WriteFile(m_sessionFolder + "/" + names.back(), "session\n");
    }
    return names;  // oldest first
  }

  std::size_t CountSessionLogs() {
    std::size_t count = 0;
    for (const auto& name : ListNames(m_sessionFolder)) {
      count += name.rfind("kv7orsku-info-", 0) == 0 ? 1 : 0;
    }
    return count;
  }

  TempFolder m_root;
  std::shared_ptr<quelt::config::MemoryStorage> m_settings;
  std::shared_ptr<quelt::config::MemoryStorage> m_loggers;
  std::string m_logFolder;
  std::string m_sessionFolder;
  std::shared_ptr<TlmLogMgr> m_mgr;
  std::time_t m_now = std::time(nullptr);
};

TEST(LogLevelFromString, NamesAreReadWithoutRegardToCase) {
  struct Case {
    const char* text;
    Level level;
  };
  const Case cases[] = {
      {"trace", Level::Trace}, {"Verbose", Level::Trace}, {"DEBUG", Level::Debug},
      {"info", Level::Info},   {"Information", Level::Info}, {"warn", Level::Warn},
      {"Warning", Level::Warn}, {"error", Level::Error},   {"panic", Level::Panic},
      {"FATAL", Level::Panic}, {"audit", Level::Audit},    {"disabled", Level::Info},
      {" debug", Level::Info}, {"", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogLevelFromString(c.text), c.level) << c.text;
  }
}

TEST_F(LogMgrTest, DaemonLogStartsWithHeaderAndEndsWithFooter) {
  ASSERT_EQ(Start(), TlmStatus::Success);
  auto logger = m_mgr->CreateLogger("telemetry::Component");
  EXPECT_TRUE(m_mgr->GetLoggerGroup()->HasLogger(logger));
  EXPECT_EQ(logger->GetLevel(), Level::Info);
  QUELT_LOG_INFO(logger, "hello {}", "world");
  QUELT_LOG_DEBUG(logger, "hidden at info");
  m_mgr->Stop();
  EXPECT_EQ(FileSink(), nullptr);
  const std::string name = Only(m_logFolder, "info");
  ASSERT_EQ(name.rfind("kv7orsk-info-", 0), 0u) << name;
  EXPECT_EQ(Only(m_logFolder, "debug"), "");
  const std::string content = ReadFile(m_logFolder + "/" + name);
  EXPECT_EQ(content.substr(0, kBom.size() + std::strlen(kHeader)), kBom + kHeader);
  EXPECT_NE(content.find("info  0x"), std::string::npos);
  EXPECT_NE(content.find("[telemetry::Component] [tlmLogMgr_test.cpp:"), std::string::npos);
  EXPECT_NE(content.find("hello world\n"), std::string::npos);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - std::strlen(kFooter)), kFooter);
  EXPECT_EQ(ModeOf(m_logFolder + "/" + name), 0640u);
}

TEST_F(LogMgrTest, EmptyFolderOptionsMeanTheBuiltInFoldersUnderTheFixedRoot) {
  SetText("Log/FolderName", "");
  SetText("SessionLog/FolderName", "");
  ASSERT_EQ(Start(), TlmStatus::Success);
  const std::string daemon = m_root.Path() + "/var/quillane/kv7orsk/logs";
  const std::string session = m_root.Path() + "/var/quillane/kv7orsk/sessions/logs";
  EXPECT_EQ(m_mgr->GetLogFolderName(nullptr, false).value(), daemon);
  EXPECT_EQ(m_mgr->GetLogFolderName(nullptr, true).value(), session);
  EXPECT_EQ(ListNames(daemon).size(), 1u);
  EXPECT_EQ(ModeOf(session), 01777u);
}

TEST_F(LogMgrTest, LiveLevelChangeCreatesTheDebugFileBeforeTheNextLine) {
  ASSERT_EQ(Start(), TlmStatus::Success);
  auto logger = m_mgr->CreateLogger("telemetry::Live");
  QUELT_LOG_DEBUG(logger, "before the change");
  ASSERT_TRUE(m_mgr->FlushNow());
  EXPECT_EQ(Only(m_logFolder, "debug"), "");

  SetText("Log/LogLevel", "Debug");  // applied on this thread, through the option storage
  EXPECT_EQ(logger->GetLevel(), Level::Debug);
  EXPECT_EQ(FileSink()->GetLevel(), Level::Debug);
  QUELT_LOG_DEBUG(logger, "after the change");
  QUELT_LOG_INFO(logger, "info after the change");
  ASSERT_TRUE(m_mgr->FlushNow());
  const std::string debug = Only(m_logFolder, "debug");
  ASSERT_FALSE(debug.empty());
  const std::string content = ReadFile(m_logFolder + "/" + debug);
  EXPECT_EQ(content.substr(0, kBom.size() + std::strlen(kHeader)), kBom + kHeader);
  EXPECT_NE(content.find("after the change\n"), std::string::npos);
  EXPECT_NE(content.find("info after the change\n"), std::string::npos);
  EXPECT_EQ(content.find("before the change"), std::string::npos);
  const std::string main = ReadFile(m_logFolder + "/" + Only(m_logFolder, "info"));
  EXPECT_EQ(main.find("] after the change"), std::string::npos);
  EXPECT_NE(main.find("info after the change\n"), std::string::npos);

  // "DefaultLogLevel" of the loggers storage wins for the loggers only.
  ASSERT_TRUE(m_loggers->WriteValue(Key("DefaultLogLevel"), Value("error")).has_value());
  EXPECT_EQ(logger->GetLevel(), Level::Error);
  EXPECT_EQ(FileSink()->GetLevel(), Level::Debug);
}

TEST_F(LogMgrTest, OptionsReachTheFileWriterAtStartAndWhenChanged) {
  Set("Log/MaxFileSize", 100);     // 100 MiB, limited by the writer to 50
  Set("Log/MaxTraceLogSize", 3);
  Set("Log/MaxNumFiles", 0);       // outside 1..30: 30
  Set("Log/MaxFileAge", 2);
  Set("Log/MaxFileAgeTest", -5);   // not above 0: the age in days holds
  ASSERT_EQ(Start(), TlmStatus::Success);
  auto policy = FileSink()->GetWriterPolicy();
  EXPECT_EQ(policy.maxFileSize, 50 * kMegabyte);
  EXPECT_EQ(policy.maxTraceFileSize, 3 * kMegabyte);
  EXPECT_EQ(policy.maxNumFiles, 30);
  EXPECT_EQ(policy.maxFileAge, 2u * 86400);
  EXPECT_EQ(policy.level, Level::Info);

  Set("Log/MaxFileAgeTest", 120);
  Set("Log/MaxNumFiles", 4);
  SetText("Log/LogLevel", "Warning");
  policy = FileSink()->GetWriterPolicy();
  EXPECT_EQ(policy.maxFileAge, 120u);
  EXPECT_EQ(policy.maxNumFiles, 4);
  EXPECT_EQ(policy.level, Level::Warn);
  EXPECT_EQ(m_mgr->GetLoggerGroup()->GetDefaultLogLevel(), Level::Warn);
  // The folder and the base name stay until the next start.
  SetText("Log/LogName", "renamed");
  EXPECT_EQ(FileSink()->GetWriterPolicy().fileName, "kv7orsk");
}

TEST_F(LogMgrTest, LogNameWithPathPartsFallsBackToTheDefault) {
  for (const char* name : {"../escape", "sub/name", ".."}) {
    SetText("Log/LogName", name);
    ASSERT_EQ(Start(), TlmStatus::Success) << name;
    m_mgr->Stop();
    // One file per second of starting: the three starts may span two seconds.
    EXPECT_FALSE(ListNames(m_logFolder).empty());
    for (const auto& file : ListNames(m_logFolder)) {
      EXPECT_EQ(file.rfind("kv7orsk-info-", 0), 0u) << file;
    }
  }
  EXPECT_EQ(ListNames(m_root.Path()),
            (std::vector<std::string>{"logs", "sessions"}));
}

TEST_F(LogMgrTest, SessionModeWritesTheAgentsLogWithItsUserId) {
  SetText("SessionLog/LogLevel", "info");
  ASSERT_EQ(m_mgr->Start(m_settings, m_loggers, nullptr, "## Starting user session log.\n",
                         "## Closing user session log.\n", true),
            TlmStatus::Success);
  // No session folder keeping in the agent: the folder is its log folder.
  EXPECT_EQ(ModeOf(m_sessionFolder) & 07000, 0u);
  auto logger = m_mgr->CreateLogger("telemetry::Agent");
  QUELT_LOG_INFO(logger, "agent line");
  m_mgr->Stop();
  const std::string name = Only(m_sessionFolder, "info");
  EXPECT_EQ(name.rfind("kv7orsku-info-" + std::to_string(::geteuid()) + "-", 0), 0u) << name;
  const std::string content = ReadFile(m_sessionFolder + "/" + name);
  EXPECT_EQ(content.substr(0, kBom.size()), kBom);
  EXPECT_NE(content.find("agent line\n"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 29), "## Closing user session log.\n");
  EXPECT_EQ(ModeOf(m_sessionFolder + "/" + name), 0600u);
}

TEST_F(LogMgrTest, SessionFolderIsOpenToAllRightAfterCreation) {
  SetText("SessionLog/FolderName", m_root / "a/b/sessions");
  ASSERT_EQ(Start(), TlmStatus::Success);
  EXPECT_EQ(ModeOf(m_root / "a/b/sessions"), 01777u);
  EXPECT_EQ(ModeOf(m_root / "a/b") & 07777, ModeOf(m_root / "a") & 07777);
}

TEST_F(LogMgrTest, SessionFolderModeIsNotSetThroughALinkOrOnAForeignFolder) {
  const std::string target = m_root / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), m_sessionFolder.c_str()), 0);
  ASSERT_EQ(Start(), TlmStatus::Success);
  m_mgr->Stop();
  EXPECT_EQ(ModeOf(target), 0700u);
  if (::geteuid() == 0) {
    const std::string foreign = m_root / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    SetText("SessionLog/FolderName", foreign);
    ASSERT_EQ(Start(), TlmStatus::Success);
    EXPECT_EQ(ModeOf(foreign), 0700u);
  }
}

TEST_F(LogMgrTest, CleanupKeepsTheNewestFilesAndTouchesNothingElse) {
  const auto names = MakeSessionLogs(5);
  // Never counted or deleted: not a session-log name, not a plain file, or
  // not owned by the user the name carries.
  WriteFile(m_sessionFolder + "/notes.txt", "n");
  WriteFile(m_sessionFolder + "/" + SessionName(50).substr(0, SessionName(50).size() - 4) + ".log",
            "l");
  ASSERT_EQ(::mkdir((m_sessionFolder + "/" + SessionName(60)).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("notes.txt", (m_sessionFolder + "/" + SessionName(70)).c_str()), 0);
  const std::string otherUser = SessionName(80, ::geteuid() + 1);
  WriteFile(m_sessionFolder + "/" + otherUser, "not theirs");
  Set("SessionLog/UserCountTest", 1);
  Set("SessionLog/MaxNumFiles", 2);
  ASSERT_EQ(Start(), TlmStatus::Success);  // the first clean-up runs at once
  ASSERT_TRUE(WaitFor([&] { return CountSessionLogs() <= 2 + 4; }));
  m_mgr->Stop();
  const auto left = ListNames(m_sessionFolder);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::filesystem::exists(m_sessionFolder + "/" + names[i]), i >= 3) << names[i];
  }
  EXPECT_TRUE(std::filesystem::exists(m_sessionFolder + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(m_sessionFolder + "/" + SessionName(60)));
  EXPECT_TRUE(std::filesystem::is_symlink(m_sessionFolder + "/" + SessionName(70)));
  EXPECT_TRUE(std::filesystem::exists(m_sessionFolder + "/" + otherUser));
  EXPECT_EQ(left.size(), 2u + 5u);
}

TEST_F(LogMgrTest, UserCountSizesTheCleanup) {
  struct Case {
    std::vector<quelt::PlatformString> users;
    int userCountTest;
    int maxNumFiles;
    int files;
    std::size_t remaining;
  };
  const Case cases[] = {
      {{"Ada Lovelace", "Grace Hopper", "Alan Turing"}, 0, 5, 16, 15},
      {{"Ada Lovelace", "Grace Hopper", "Alan Turing"}, 0, 5, 15, 15},
      {{}, 0, 2, 5, 5},  // no user found: nothing is deleted
      {{}, 1, 2, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    std::filesystem::remove_all(m_sessionFolder);
    MakeSessionLogs(c.files);
    auto users = std::make_shared<FakeUserUtils>(c.users);
    m_mgr->SetUserUtils(users);
    Set("SessionLog/UserCountTest", c.userCountTest);
    Set("SessionLog/MaxNumFiles", c.maxNumFiles);
    ASSERT_EQ(Start(), TlmStatus::Success);
    ASSERT_TRUE(WaitFor([&] { return users->m_calls.load() > 0; }));
    m_mgr->Stop();  // waits for the clean-up in progress
    EXPECT_EQ(CountSessionLogs(), c.remaining);
  }
}

TEST_F(LogMgrTest, DisablingStopsTheCleanupAndEnablingRunsItAtOnce) {
  MakeSessionLogs(4);
  Set("SessionLog/UserCountTest", 1);
  Set("SessionLog/MaxNumFiles", 1);
  ASSERT_EQ(Start(), TlmStatus::Success);
  ASSERT_TRUE(WaitFor([&] { return CountSessionLogs() == 1; }));
  Set("SessionLog/Enabled", false);
  for (int i = 0; i < 3; ++i) {
    WriteFile(m_sessionFolder + "/" + SessionName(100 + i), "new\n");
  }
  EXPECT_EQ(CountSessionLogs(), 4u);
  Set("SessionLog/Enabled", true);
  EXPECT_TRUE(WaitFor([&] { return CountSessionLogs() == 1; }));
}

TEST_F(LogMgrTest, FolderThatCannotBeCheckedOrCreatedGivesFileSystemError) {
  // Its status cannot be read: a file stands where a folder should be.
  WriteFile(m_root / "plain", "x");
  SetText("Log/FolderName", m_root / "plain/logs");
  EXPECT_EQ(Start(), TlmStatus::FileSystemError);
  EXPECT_EQ(FileSink(), nullptr);
  m_mgr->Stop();

  // Missing, but cannot be created: its parent is a link to nowhere.
  ASSERT_EQ(::symlink((m_root / "nowhere").c_str(), (m_root / "dangling").c_str()), 0);
  SetText("Log/FolderName", m_root / "dangling/logs");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Start(), TlmStatus::FileSystemError);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error: Failed to create log directory, path: " + (m_root / "dangling/logs") +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(FileSink(), nullptr);
  EXPECT_FALSE(m_mgr->FlushNow());
  EXPECT_FALSE(std::filesystem::exists(m_root / "nowhere"));
}

TEST_F(LogMgrTest, WriterThatCannotStartLeavesNoSinkBehind) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away";
  }
  std::filesystem::create_directories(m_logFolder);
  std::time_t hourAgo = m_now - 3600;
  std::tm tm{};
  ::localtime_r(&hourAgo, &tm);
  char name[80];
  std::snprintf(name, sizeof name, "kv7orsk-info-%04d-%02d-%02d-%02d%02d%02d.txt",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string theirs = m_logFolder + "/" + name;
  WriteFile(theirs, "theirs\n");
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  Set("Log/UseLatestFile", true);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Start(), TlmStatus::Unexpected);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error: failed to start file sink.\n"), std::string::npos) << out;
  EXPECT_EQ(FileSink(), nullptr);
  EXPECT_EQ(ReadFile(theirs), "theirs\n");
}

TEST_F(LogMgrTest, ConsoleSinkIsAddedOnceAndRemovedQuietly) {
  m_mgr->EnableConsole(false);
  m_mgr->EnableConsole(true);
  m_mgr->EnableConsole(true);
  EXPECT_EQ(m_mgr->GetLoggerGroup()->GetSinks().size(), 1u);
  EXPECT_EQ(m_mgr->GetLoggerGroup()->GetSinks()[0]->GetLevel(), Level::Info);
  ASSERT_EQ(Start(), TlmStatus::Success);
  EXPECT_EQ(m_mgr->GetLoggerGroup()->GetSinks().size(), 2u);
  m_mgr->EnableConsole(false);
  m_mgr->EnableConsole(false);
  EXPECT_EQ(m_mgr->GetLoggerGroup()->GetSinks().size(), 1u);
}

}  // namespace
}  // namespace telemetry
