#include "macosHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testSupport/testRoot.h"

namespace tollvik {
namespace {

namespace fs = std::filesystem;
using telemetry::testing::MakeFolders;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

toml::table Toml(const std::string& text) { return toml::parse(text); }

class MacosHandlerTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return m_root.Under("/etc/quillane/kv7orsk/config/config.ini"); }
  std::string VasqPath() const { return m_root.Under("/etc/quillane/kv7orsk/vasq/vasq.ini"); }
  toml::table Config() const { return Toml(ReadFile(ConfigPath())); }
  toml::table Vasq() const { return Toml(ReadFile(VasqPath())); }

  TestRoot m_root;
  MacosHandler m_handler;
};

TEST_F(MacosHandlerTest, PathsAreTheBuiltInOnesUnderTheRoot) {
  EXPECT_EQ(m_handler.GetConfigPath(), ConfigPath());
  EXPECT_EQ(m_handler.GetVasqConfigPath(), VasqPath());
  EXPECT_EQ(MacosHandler::GetCollectLogScriptPath(),
            m_root.Under("/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/collectLogs.sh"));
}

TEST_F(MacosHandlerTest, ChangesKeepEveryOtherKeyAndDropOnlyComments) {
  WriteFile(ConfigPath(),
            "# the daemon's settings\n"
            "Top = \"kept\"\n"
            "[Log]\n"
            "LogLevel = \"Info\" # inline comment\n"
            "MaxFileSize = 3\n"
            "FolderName = \"/var/x\"\n"
            "[SessionLog]\n"
            "Enabled = false\n"
            "[RemoteServer.Nested]\n"
            "List = [1, 2, 3]\n"
            "When = 1979-05-27T07:32:00Z\n");
  ASSERT_EQ(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::Success);
  ASSERT_EQ(m_handler.SetMaxLogFiles(7, true), TollvikStatus::Success);
  ASSERT_EQ(m_handler.SetLogConfig(kMaxTraceLogSize, 12, false), TollvikStatus::Success);
  EXPECT_EQ(Config(), Toml("Top = \"kept\"\n"
                           "[Log]\n"
                           "LogLevel = \"Debug\"\n"
                           "MaxFileSize = 3\n"
                           "MaxTraceLogSize = 12\n"
                           "FolderName = \"/var/x\"\n"
                           "[SessionLog]\n"
                           "Enabled = false\n"
                           "MaxNumFiles = 7\n"
                           "[RemoteServer.Nested]\n"
                           "List = [1, 2, 3]\n"
                           "When = 1979-05-27T07:32:00Z\n"));
  EXPECT_EQ(ReadFile(ConfigPath()).find('#'), std::string::npos);
  EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelDebug);
}

TEST(FormatConfigTest, TheTextEndsWithOneLineEnd) {
  EXPECT_EQ(MacosHandlerPrivate::FormatConfig(toml::table{}), "");
  for (const char* document :
       {"A = 1\n", "[Log]\nLogLevel = \"Debug\"\n", "A = 1\n[B.C]\nD = [1, 2]\n", "[E]\n"}) {
    SCOPED_TRACE(document);
    const std::string text = MacosHandlerPrivate::FormatConfig(toml::parse(document));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(text.ends_with("\n\n")) << text;
    EXPECT_EQ(toml::parse(text), toml::parse(document));
  }
}

TEST_F(MacosHandlerTest, AnEntryThatIsNotATableBecomesOneWithOnlyTheKey) {
  WriteFile(ConfigPath(), "Log = 5\nOther = 1\n");
  ASSERT_EQ(m_handler.SetMaxLogSize(9, false), TollvikStatus::Success);
  EXPECT_EQ(Config(), Toml("Other = 1\n[Log]\nMaxFileSize = 9\n"));
}

TEST_F(MacosHandlerTest, TheLevelIsReadInAnyCaseAndOtherwiseIsTheDefault) {
  struct Case {
    const char* config;
    TlmLogLevel main;
    TlmLogLevel session;
  };
  const Case cases[] = {
      {"[Log]\nLogLevel = \"debug\"\n[SessionLog]\nLogLevel = \"TRACE\"\n", kLogLevelDebug,
       kLogLevelTrace},
      {"[Log]\nLogLevel = 3\n", kLogLevelInfo, kLogLevelError},
      {"[Log]\nLogLevel = \"Verbose\"\n", kLogLevelInfo, kLogLevelError},
      {"Log = \"Debug\"\n", kLogLevelInfo, kLogLevelError},
      {"[Log\n", kLogLevelInfo, kLogLevelError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(ConfigPath(), c.config);
    EXPECT_EQ(m_handler.GetLogLevel(false), c.main);
    EXPECT_EQ(m_handler.GetLogLevel(true), c.session);
  }
  fs::remove(ConfigPath());
  EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelInfo);
}

TEST_F(MacosHandlerTest, ConfigIniIsNeverCreatedAndABrokenOneIsLeftAlone) {
  EXPECT_EQ(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::FileUnavailable);
  EXPECT_EQ(m_handler.ResetAllSettings(false), TollvikStatus::FileUnavailable);
  EXPECT_FALSE(fs::exists(fs::path(ConfigPath()).parent_path()));

  const std::string broken = "[Log]\nLogLevel = \n";
  WriteFile(ConfigPath(), broken);
  EXPECT_EQ(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::FileUnavailable);
  EXPECT_EQ(m_handler.SetMaxLogSize(2, true), TollvikStatus::FileUnavailable);
  EXPECT_EQ(ReadFile(ConfigPath()), broken);

  WriteFile(ConfigPath(), "");
  EXPECT_EQ(m_handler.SetLogLevel(5, false), TollvikStatus::InvalidValue);
  EXPECT_EQ(m_handler.SetLogLevel(-1, false), TollvikStatus::InvalidValue);
  EXPECT_EQ(ReadFile(ConfigPath()), "");
}

TEST_F(MacosHandlerTest, ResetsWriteTheDefaultsOfTheirLog) {
  WriteFile(ConfigPath(), "[Log]\nLogLevel = \"Trace\"\nMaxFileSize = 40\n");
  ASSERT_EQ(m_handler.ResetAllSettings(true), TollvikStatus::Success);
  EXPECT_EQ(Config(), Toml("[Log]\nLogLevel = \"Trace\"\nMaxFileSize = 40\n"
                           "[SessionLog]\nLogLevel = \"Error\"\nMaxFileSize = 1\n"
                           "MaxTraceLogSize = 5\nMaxNumFiles = 5\n"));
  ASSERT_EQ(m_handler.ResetLogConfig(kMaxLogSize, false), TollvikStatus::Success);
  ASSERT_EQ(m_handler.ResetLogLevel(false), TollvikStatus::Success);
  EXPECT_EQ(*Config()["Log"].as_table(), Toml("LogLevel = \"Info\"\nMaxFileSize = 1\n"));
  ASSERT_EQ(m_handler.ResetAllSettings(false), TollvikStatus::Success);
  EXPECT_EQ(*Config()["Log"].as_table(), Toml("LogLevel = \"Info\"\nMaxFileSize = 1\n"
                                              "MaxTraceLogSize = 10\nMaxNumFiles = 10\n"));
  EXPECT_EQ(m_handler.ResetLogConfig("maxFiles", false), TollvikStatus::InvalidValue);
}

TEST_F(MacosHandlerTest, LimitsAreTheDocumentedOnes) {
  EXPECT_EQ(m_handler.GetConfigWithType(kMaxLogSize, false), (LogConfigRange{1, 1, 50}));
  EXPECT_EQ(m_handler.GetConfigWithType(kMaxTraceLogSize, false), (LogConfigRange{10, 1, 50}));
  EXPECT_EQ(m_handler.GetConfigWithType(kMaxTraceLogSize, true), (LogConfigRange{5, 1, 50}));
  EXPECT_EQ(m_handler.GetConfigWithType(kMaxLogFiles, false), (LogConfigRange{10, 1, 30}));
  EXPECT_EQ(m_handler.GetConfigWithType(kMaxLogFiles, true), (LogConfigRange{5, 1, 30}));
  EXPECT_EQ(m_handler.GetConfigWithType("MaxNumFiles", false), std::nullopt);
  EXPECT_EQ(m_handler.GetDefaultLogLevel(false), kLogLevelInfo);
  EXPECT_EQ(m_handler.GetDefaultLogLevel(true), kLogLevelError);
  EXPECT_EQ(m_handler.SetVasqManagementMode("zol"), TollvikStatus::NotSupported);
  EXPECT_EQ(m_handler.GetVasqManagementMode(), "");
}

TEST_F(MacosHandlerTest, DisablementCreatesVasqIniAndItsFolders) {
  EXPECT_EQ(m_handler.GetLocalDisablement(), TlmDisablementState::NotConfigured);
  EXPECT_FALSE(fs::exists(VasqPath()));
  const mode_t mask = ::umask(077);
  ASSERT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::Disabled), TollvikStatus::Success);
  ::umask(mask);
  EXPECT_EQ(Vasq(), Toml("Disabled = true\n"));
  EXPECT_EQ(fs::status(VasqPath()).permissions(), fs::perms(0644));
  for (const char* folder : {"/etc", "/etc/quillane/kv7orsk", "/etc/quillane/kv7orsk/vasq"}) {
    EXPECT_EQ(fs::status(m_root.Under(folder)).permissions(), fs::perms(0755)) << folder;
  }
  EXPECT_EQ(m_handler.GetLocalDisablement(), TlmDisablementState::Disabled);
  // Not configured writes false too.
  ASSERT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::NotConfigured),
            TollvikStatus::Success);
  EXPECT_EQ(Vasq(), Toml("Disabled = false\n"));
  EXPECT_EQ(m_handler.GetLocalDisablement(), TlmDisablementState::Enabled);
}

TEST_F(MacosHandlerTest, AnEmptyVasqIniGetsOnlyTheKey) {
  WriteFile(VasqPath(), "");
  ASSERT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::Enabled), TollvikStatus::Success);
  EXPECT_EQ(Vasq(), Toml("Disabled = false\n"));
}

TEST_F(MacosHandlerTest, DisablementIsReadFromBooleansAndIntegers) {
  const std::pair<const char*, TlmDisablementState> cases[] = {
      {"Disabled = true", TlmDisablementState::Disabled},
      {"Disabled = false", TlmDisablementState::Enabled},
      {"Disabled = 1", TlmDisablementState::Disabled},
      {"Disabled = -4", TlmDisablementState::Disabled},
      {"Disabled = 0", TlmDisablementState::Enabled},
      {"Disabled = \"true\"", TlmDisablementState::NotConfigured},
      {"Other = true", TlmDisablementState::NotConfigured},
      {"Disabled = ", TlmDisablementState::NotConfigured},
  };
  for (const auto& [text, state] : cases) {
    SCOPED_TRACE(text);
    WriteFile(VasqPath(), text);
    EXPECT_EQ(m_handler.GetLocalDisablement(), state);
  }
}

TEST_F(MacosHandlerTest, EventDisablementBuildsTheEntityAndEventTables) {
  WriteFile(VasqPath(), "Disabled = false\nnet_event = 3\n");
  ASSERT_EQ(m_handler.SetEventDisabled("net_event", "lan_gw_latency", true),
            TollvikStatus::Success);
  EXPECT_EQ(Vasq(), Toml("Disabled = false\n[net_event.lan_gw_latency]\nDisabled = true\n"));
  ASSERT_EQ(m_handler.SetEventDisabled("net_event", "lan_gw_latency", false),
            TollvikStatus::Success);
  ASSERT_EQ(m_handler.SetEventDisabled("net_event", "wan_dns_latency", true),
            TollvikStatus::Success);
  EXPECT_EQ(Vasq(), Toml("Disabled = false\n"
                         "[net_event.lan_gw_latency]\nDisabled = false\n"
                         "[net_event.wan_dns_latency]\nDisabled = true\n"));
  // An event entry that is not a table is replaced, its siblings kept.
  WriteFile(VasqPath(), "[net_event]\nlan_gw_latency = \"x\"\nKeep = 1\n");
  ASSERT_EQ(m_handler.SetEventDisabled("net_event", "lan_gw_latency", true),
            TollvikStatus::Success);
  EXPECT_EQ(Vasq(), Toml("[net_event]\nKeep = 1\n[net_event.lan_gw_latency]\nDisabled = true\n"));
}

TEST_F(MacosHandlerTest, ABrokenOrSpecialVasqIniStaysAsItIs) {
  const std::string broken = "Disabled = = true\n";
  WriteFile(VasqPath(), broken);
  EXPECT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::Disabled),
            TollvikStatus::FileUnavailable);
  EXPECT_EQ(m_handler.SetEventDisabled("net_event", "lan_gw_latency", true),
            TollvikStatus::FileUnavailable);
  EXPECT_EQ(ReadFile(VasqPath()), broken);

  fs::remove(VasqPath());
  ASSERT_EQ(::mkfifo(VasqPath().c_str(), 0644), 0);
  EXPECT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::Disabled),
            TollvikStatus::FileUnavailable);
  EXPECT_EQ(m_handler.GetLocalDisablement(), TlmDisablementState::NotConfigured);
  EXPECT_TRUE(fs::is_fifo(VasqPath()));

  // A file where the folder must go.
  TestRoot other;
  WriteFile(other.Under("/etc/quillane/kv7orsk/vasq"), "");
  EXPECT_EQ(m_handler.SetLocalDisablement(TlmDisablementState::Disabled),
            TollvikStatus::FileSystemError);
}

class CollectLogTest : public MacosHandlerTest {
 protected:
  std::string RunCollectLog() {
    ::testing::internal::CaptureStderr();
    m_handler.CollectLog();
    return ::testing::internal::GetCapturedStderr();
  }
  std::string Script() const { return MacosHandler::GetCollectLogScriptPath(); }
};

TEST_F(CollectLogTest, ATrustedScriptRunsWithBashAndItsOutputGoesToStandardError) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the script must belong to root";
  }
  const std::string mark = m_root.Path() + "/ran";
  // No "#!" line and not executable: it is run by /bin/bash, with no shell line around it.
  WriteFile(Script(), "echo \"out $0 $#\"\necho err >&2\ntouch '" + mark + "'\nexit 3\n", 0644);
  const std::string said = RunCollectLog();
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_NE(said.find("err\n"), std::string::npos) << said;
  EXPECT_NE(said.find("out " + Script() + " 0\n"), std::string::npos) << said;
}

TEST_F(CollectLogTest, AnUntrustedOrMissingScriptIsNotRunAndSaysWhyInOneLine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the script must belong to root";
  }
  const std::string mark = m_root.Path() + "/ran";
  EXPECT_EQ(RunCollectLog(), "Not running the log collection script " + Script() +
                                 ": it does not exist\n");
  WriteFile(Script(), "touch '" + mark + "'\n", 0666);
  EXPECT_EQ(RunCollectLog(), "Not running the log collection script " + Script() +
                                 ": it does not belong to root or may be written by others\n");
  ::chmod(Script().c_str(), 0755);
  ::chmod(m_root.Under("/Library/Application Support").c_str(), 0777);
  EXPECT_EQ(RunCollectLog(), "Not running the log collection script " + Script() +
                                 ": a folder above it does not belong to root or may be written "
                                 "by others\n");
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace tollvik
