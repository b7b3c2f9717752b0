#include "legacyMacosHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "macosHandler.h"
#include "testSupport/testRoot.h"

namespace tollvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using telemetry::testing::WriteScript;

// Counts the restarts instead of starting them.
class CountingLegacyHandler : public LegacyMacosHandler {
 public:
  using LegacyMacosHandler::LegacyMacosHandler;
  mutable int restarts = 0;

 protected:
  void RestartLegacyDaemon() const override { ++restarts; }
};

const char* const kSettings = R"({
  "Other": {"list": [1, 2], "ünï": "cödé"},
  "Serilog": {
    "MinimumLevel": {"Default": "Information", "Override": {"Microsoft": "Warning"}},
    "WriteTo": [
      {"Name": "Console"},
      {"Name": "File", "Args": {"path": "/var/log/legacy.log", "fileSizeLimitBytes": 1048576,
                                "retainedFileCountLimit": 3}},
      {"Name": "file", "Args": {"path": "lower"}},
      {"Name": "File", "Args": null},
      {"Name": "File", "Args": "odd"},
      "loose text"
    ]
  }
})";

class LegacyMacosHandlerTest : public ::testing::Test {
 protected:
  LegacyMacosHandlerTest() { WriteFile(Path(), kSettings); }

  std::string Path() const {
    return m_root.Under(
        "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
        "appsettings.json");
  }
  json Settings() const { return json::parse(ReadFile(Path())); }
  // The settings with `change` applied.
  static json Expected(const std::function<void(json&)>& change) {
    json document = json::parse(kSettings);
    change(document);
    return document;
  }

  TestRoot m_root;
  CountingLegacyHandler m_handler;
};

TEST_F(LegacyMacosHandlerTest, TheLimitGoesIntoEveryFileEntryAndNothingElseChanges) {
  ASSERT_EQ(m_handler.SetLogConfig(kMaxLogSize, 50, false), TollvikStatus::Success);
  EXPECT_EQ(Settings(), Expected([](json& d) {
              d["Serilog"]["WriteTo"][1]["Args"]["fileSizeLimitBytes"] = 52428800;
              d["Serilog"]["WriteTo"][3]["Args"] = {{"fileSizeLimitBytes", 52428800}};
            }));
  EXPECT_EQ(m_handler.restarts, 1);
  ASSERT_EQ(m_handler.ResetLogConfig(kMaxLogSize, true), TollvikStatus::Success);
  ASSERT_EQ(m_handler.SetMaxLogFiles(4, false), TollvikStatus::Success);
  EXPECT_EQ(Settings(), Expected([](json& d) {
              d["Serilog"]["WriteTo"][1]["Args"]["fileSizeLimitBytes"] = 10485760;
              d["Serilog"]["WriteTo"][1]["Args"]["retainedFileCountLimit"] = 4;
              d["Serilog"]["WriteTo"][3]["Args"] = {{"fileSizeLimitBytes", 10485760},
                                                    {"retainedFileCountLimit", 4}};
            }));
  EXPECT_EQ(m_handler.restarts, 3);
  // Sorted members, two spaces, non-ASCII text as it is.
  EXPECT_EQ(ReadFile(Path()), Settings().dump(2, ' ', false));
  EXPECT_NE(ReadFile(Path()).find("\"ünï\": \"cödé\""), std::string::npos);
}

TEST_F(LegacyMacosHandlerTest, TheTraceLimitHasNoMemberAndChangesNothing) {
  const std::string before = ReadFile(Path());
  EXPECT_EQ(m_handler.SetLogConfig(kMaxTraceLogSize, 20, false), TollvikStatus::Success);
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(m_handler.restarts, 0);
}

TEST_F(LegacyMacosHandlerTest, ADocumentWithoutItsMembersIsNotCompleted) {
  const char* const documents[] = {
      R"({"Serilog": {"WriteTo": [{"Name": "Console", "Args": {}}, {"Name": "file", "Args": {}}]}})",
      R"({"Serilog": {"WriteTo": [{"Name": "File", "Args": 5}, {"Name": "File"}]}})",
      R"({"Serilog": {"WriteTo": {"Name": "File", "Args": {}}}})",
      R"({"Serilog": {"MinimumLevel": {"Override": {}}}})",
      R"({"Serilog": {"MinimumLevel": "Debug"}})",
      R"([{"Serilog": {}}])",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    WriteFile(Path(), text);
    EXPECT_EQ(m_handler.SetMaxLogSize(5, false), TollvikStatus::InvalidValue);
    EXPECT_EQ(m_handler.SetMaxLogFiles(5, false), TollvikStatus::InvalidValue);
    EXPECT_EQ(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::InvalidValue);
    EXPECT_EQ(ReadFile(Path()), text);
  }
  EXPECT_EQ(m_handler.restarts, 0);
}

TEST_F(LegacyMacosHandlerTest, TheLevelIsWrittenByItsLegacyName) {
  const std::pair<TlmLogLevel, const char*> names[] = {
      {kLogLevelError, "Error"}, {kLogLevelWarn, "Warning"},  {kLogLevelInfo, "Information"},
      {kLogLevelDebug, "Debug"}, {kLogLevelTrace, "Verbose"},
  };
  for (const auto& [level, name] : names) {
    ASSERT_EQ(m_handler.SetLogLevel(level, true), TollvikStatus::Success);
    EXPECT_EQ(Settings()["Serilog"]["MinimumLevel"]["Default"], name);
    EXPECT_EQ(m_handler.GetLogLevel(false), level);
  }
  EXPECT_EQ(Settings(), Expected([](json& d) { d["Serilog"]["MinimumLevel"]["Default"] = "Verbose"; }));
  EXPECT_EQ(m_handler.restarts, 5);
  EXPECT_EQ(m_handler.SetLogLevel(5, false), TollvikStatus::InvalidValue);
  EXPECT_EQ(m_handler.restarts, 5);
}

TEST_F(LegacyMacosHandlerTest, AnUnknownOrMissingLevelReadsAsInfo) {
  const char* const documents[] = {
      R"({"Serilog": {"MinimumLevel": {"Default": "Fatal"}}})",
      R"({"Serilog": {"MinimumLevel": {"Default": "warning"}}})",
      R"({"Serilog": {"MinimumLevel": {"Default": 3}}})",
      R"({"Serilog": {"MinimumLevel": {}}})",
      R"({"Serilog": []})",
      "not json",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    WriteFile(Path(), text);
    EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelInfo);
  }
  WriteFile(Path(), R"({"Serilog": {"MinimumLevel": {"Default": 3}}})");
  // A "Default" of another type is replaced.
  ASSERT_EQ(m_handler.SetLogLevel(kLogLevelError, false), TollvikStatus::Success);
  EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelError);
  fs::remove(Path());
  EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelInfo);
}

TEST_F(LegacyMacosHandlerTest, ResettingEverythingRestartsOnceAtTheEnd) {
  ASSERT_EQ(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::Success);
  m_handler.restarts = 0;
  ASSERT_EQ(m_handler.ResetAllSettings(false), TollvikStatus::Success);
  EXPECT_EQ(m_handler.restarts, 1);
  EXPECT_EQ(Settings(), Expected([](json& d) {
              d["Serilog"]["WriteTo"][1]["Args"]["fileSizeLimitBytes"] = 10485760;
              d["Serilog"]["WriteTo"][1]["Args"]["retainedFileCountLimit"] = 10;
              d["Serilog"]["WriteTo"][3]["Args"] = {{"fileSizeLimitBytes", 10485760},
                                                    {"retainedFileCountLimit", 10}};
            }));

  // A step that fails ends it without a restart; later changes restart again.
  WriteFile(Path(), R"({"Serilog": {"MinimumLevel": {"Default": "Debug"}}})");
  EXPECT_EQ(m_handler.ResetAllSettings(false), TollvikStatus::InvalidValue);
  EXPECT_EQ(m_handler.restarts, 1);
  ASSERT_EQ(m_handler.SetLogLevel(kLogLevelTrace, false), TollvikStatus::Success);
  EXPECT_EQ(m_handler.restarts, 2);

  CountingLegacyHandler quiet(false);
  ASSERT_EQ(quiet.SetLogLevel(kLogLevelDebug, false), TollvikStatus::Success);
  ASSERT_EQ(quiet.ResetAllSettings(false), TollvikStatus::InvalidValue);
  EXPECT_EQ(quiet.restarts, 0);
}

TEST_F(LegacyMacosHandlerTest, HostileFilesAreNeitherFollowedNorChanged) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::string target = m_root.Path() + "/elsewhere.json";
  std::string deep;
  for (int i = 0; i < kMaxJsonDepth + 10; ++i) {
    deep += "[";
  }
  deep += std::string(kMaxJsonDepth + 10, ']');
  const Case cases[] = {
      {"comments", [&] { WriteFile(Path(), std::string("// set by hand\n") + kSettings); }},
      {"a link", [&] {
         WriteFile(target, kSettings);
         fs::remove(Path());
         fs::create_symlink(target, Path());
       }},
      {"a fifo", [&] {
         fs::remove(Path());
         ASSERT_EQ(::mkfifo(Path().c_str(), 0666), 0);
       }},
      {"too deep", [&] { WriteFile(Path(), R"({"Serilog": {"Deep": )" + deep + "}}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto kind = fs::symlink_status(Path()).type();
    const std::string before = kind == fs::file_type::regular ? ReadFile(Path()) : "";
    EXPECT_EQ(m_handler.GetLogLevel(false), kLogLevelInfo);
    EXPECT_NE(m_handler.SetLogLevel(kLogLevelDebug, false), TollvikStatus::Success);
    EXPECT_NE(m_handler.SetMaxLogSize(3, false), TollvikStatus::Success);
    EXPECT_NE(m_handler.ResetAllSettings(false), TollvikStatus::Success);
    EXPECT_EQ(fs::symlink_status(Path()).type(), kind);
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(ReadFile(Path()), before);
    }
    EXPECT_EQ(m_handler.restarts, 0);
    fs::remove(Path());
  }
  EXPECT_EQ(json::parse(ReadFile(target)), json::parse(kSettings));
}

TEST_F(LegacyMacosHandlerTest, TheNewFileKeepsTheOwnerAndModeOfTheOldOne) {
  ASSERT_EQ(::chown(Path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(Path().c_str(), 0664), 0);
  ASSERT_EQ(m_handler.SetMaxLogFiles(2, false), TollvikStatus::Success);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(LegacyMacosHandlerTest, TheFrontChangesBothFilesAndReportsTheDaemonsStatus) {
  const std::string config = m_root.Under("/etc/quillane/kv7orsk/config/config.ini");
  auto legacy = std::make_unique<CountingLegacyHandler>();
  CountingLegacyHandler* counted = legacy.get();
  HandlerFactory front(std::make_unique<MacosHandler>(), std::move(legacy));

  // Without config.ini the command fails, though the legacy file took the change.
  EXPECT_EQ(front.SetLogLevel(kLogLevelTrace, true), TollvikStatus::FileUnavailable);
  EXPECT_EQ(Settings()["Serilog"]["MinimumLevel"]["Default"], "Verbose");
  EXPECT_EQ(counted->restarts, 1);

  // A session command reaches the legacy file as a main-log change.
  WriteFile(config, "");
  ASSERT_EQ(front.SetLogConfig(kMaxLogFiles, 6, true), TollvikStatus::Success);
  EXPECT_EQ(toml::parse(ReadFile(config)), toml::parse("[SessionLog]\nMaxNumFiles = 6\n"));
  EXPECT_EQ(Settings()["Serilog"]["WriteTo"][1]["Args"]["retainedFileCountLimit"], 6);
  EXPECT_EQ(counted->restarts, 2);

  // A broken legacy file does not fail the command.
  WriteFile(Path(), "{");
  ASSERT_EQ(front.ResetAllSettings(false), TollvikStatus::Success);
  ASSERT_EQ(front.ResetLogLevel(false), TollvikStatus::Success);
  ASSERT_EQ(front.ResetLogConfig(kMaxLogSize, false), TollvikStatus::Success);
  EXPECT_EQ(ReadFile(Path()), "{");
  EXPECT_EQ(counted->restarts, 2);
  // Reads and the rest go to the daemon's handler alone.
  EXPECT_EQ(front.GetLogLevel(false), kLogLevelInfo);
  EXPECT_EQ(front.GetMaxTraceLogSizeConfig(true), (LogConfigRange{5, 1, 50}));
  EXPECT_EQ(front.GetLocalDisablement(), TlmDisablementState::NotConfigured);
}

// The restart as the legacy daemon's job sees it: a fake launchctl writes one line per run.
TEST_F(LegacyMacosHandlerTest, TheRestartUnloadsWaitsASecondAndLoads) {
  const std::string record = m_root.Path() + "/launchctl.log";
  WriteScript(m_root.Under("/bin/launchctl"),
              "echo \"$1 $2 $(date +%s.%N) $(awk '{print $6}' /proc/$$/stat)\" >> '" + record + "'\n");
  LegacyMacosHandler handler(true);
  ASSERT_EQ(handler.SetMaxLogFiles(8, false), TollvikStatus::Success);
  // The change does not wait for the restart: the job is not loaded again yet.
  const std::string early = ReadFile(record);
  EXPECT_TRUE(early.rfind("load ", 0) != 0 && early.find("\nload ") == std::string::npos)
      << early;

  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines.clear();
    std::istringstream in(ReadFile(record));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u) << ReadFile(record);
  const std::string job = m_root.Under("/Library/LaunchDaemons/com.kv7.vasqd.plist");
  std::istringstream unload(lines[0]);
  std::istringstream load(lines[1]);
  std::string word[2], path[2];
  double time[2];
  pid_t session[2];
  unload >> word[0] >> path[0] >> time[0] >> session[0];
  load >> word[1] >> path[1] >> time[1] >> session[1];
  EXPECT_EQ(word[0], "unload");
  EXPECT_EQ(word[1], "load");
  EXPECT_EQ(path[0], job);
  EXPECT_EQ(path[1], job);
  EXPECT_GE(time[1] - time[0], 1.0);
  // Both ran in a session of their own, not in the caller's.
  EXPECT_EQ(session[0], session[1]);
  EXPECT_NE(session[0], ::getsid(0));
}

}  // namespace
}  // namespace tollvik
