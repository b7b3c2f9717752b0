#include "tlmConfig/tlmConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/fileStorage.h"
#include "config/testExecutor.h"
#include "config/testFolder.h"
#include "log/logger.h"
#include "log/sink.h"
#include "testSupport/captureSink.h"

namespace telemetry {

// Separate holders, so that every case starts from nothing.
struct TlmConfigTestAccess {
  static std::shared_ptr<TlmConfig> Create() {
    return std::make_shared<TlmConfig>(TlmConfig::ConstructorKey{});
  }
};

namespace {

using quelt::config::testing::Eventually;
using quelt::log::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using CaptureSink = testing::CaptureSink;
using Line = CaptureSink::Line;

// How many of `lines` are at `level` with exactly `text`.
std::size_t CountOf(const std::vector<Line>& lines, Level level, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& line) {
    return line.level == level && line.text == text;
  }));
}

class TlmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TLM_ROOT");
    m_savedRoot = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TLM_ROOT", m_root.Path().c_str(), 1);
    m_logger->SetLevel(Level::Debug);
  }
  void TearDown() override {
    m_config.reset();
    if (m_savedRoot) {
      ::setenv("TLM_ROOT", m_savedRoot->c_str(), 1);
    } else {
      ::unsetenv("TLM_ROOT");
    }
  }

  std::string Folder() const { return m_folder.Path().string(); }
  std::string SettingsPath() const { return Folder() + "/config/config.ini"; }

  // The dump lines (two blanks in front) among `texts`.
  static std::vector<std::string> KeyLines(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(lines),
                 [](const std::string& text) { return text.rfind("  ", 0) == 0; });
    return lines;
  }

  quelt::config::testing::TestFolder m_root;
  quelt::config::testing::TestFolder m_folder;
  std::optional<std::string> m_savedRoot;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::Logger> m_logger =
      quelt::log::CreateLogger("telemetry::TlmConfig", {m_sink});
  std::shared_ptr<TlmConfig> m_config = TlmConfigTestAccess::Create();
};

TEST_F(TlmConfigTest, InitLogsEachFileAndDumpsEveryKeyOnceWhenTheLoggerIsSet) {
  m_folder.Write("config/config.ini", R"(
Enabled = true
[a.b]
c = 1
[b]
d = 2
[b.b]
y = "z"
list = [1, 2]
Password = "hunter2"
[Uplink]
ApiToken = "abc"
PrivateKey = "k"
)");
  ASSERT_EQ(m_config->Init(Folder(), nullptr), TlmStatus::Success);
  EXPECT_EQ(m_sink->Lines().size(), 0u);
  EXPECT_EQ(m_config->SetLogger(m_logger), nullptr);

  const auto texts = m_sink->Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Settings config loaded, file: " + SettingsPath());
  // Storage order is free; every value once, each table where it stands.
  EXPECT_THAT(KeyLines(texts),
              ::testing::UnorderedElementsAre(
                  "  Enabled = true", "  a/b/c = 1", "  b/d = 2", "  b/b/y = z", "  b/b/list = 1",
                  "  b/b/list = 2", "  b/b/Password = <masked>", "  Uplink/ApiToken = <masked>",
                  "  Uplink/PrivateKey = <masked>"));
  for (const auto& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
  // The other three files are missing: loaded lines, no keys.
  EXPECT_THAT(texts, Contains("Loggers config loaded, file: " + Folder() + "/config/loggers.ini"));
  EXPECT_THAT(texts, Contains("Settings config loaded, file: " + Folder() + "/vasq/vasq.ini"));
  EXPECT_THAT(texts, Contains("Settings config loaded, file: " + Folder() +
                              "/com.brellow.vasq.BrowserExtension.plist"));
  EXPECT_EQ(texts.size(), 4u + 9u);

  // Levels as recorded: info for the loaded lines, debug for the dump.
  for (const Line& line : m_sink->Lines()) {
    EXPECT_EQ(line.level, line.text.rfind("  ", 0) == 0 ? Level::Debug : Level::Info) << line.text;
  }
}

TEST_F(TlmConfigTest, ReplayedLinesAreFilteredByTheNewLoggersLevel) {
  m_folder.Write("config/config.ini", "a = 1\n");
  m_config->Init(Folder(), nullptr);
  m_logger->SetLevel(Level::Info);
  // An empty logger takes nothing: the lines keep waiting.
  EXPECT_EQ(m_config->SetLogger(nullptr), nullptr);
  m_config->SetLogger(m_logger);
  EXPECT_THAT(m_sink->Texts(),
              ElementsAre("Settings config loaded, file: " + SettingsPath(),
                          "Loggers config loaded, file: " + Folder() + "/config/loggers.ini",
                          "Settings config loaded, file: " + Folder() + "/vasq/vasq.ini",
                          "Settings config loaded, file: " + Folder() +
                              "/com.brellow.vasq.BrowserExtension.plist"));
  // Gone once replayed: a second logger gets nothing.
  auto other = std::make_shared<CaptureSink>();
  auto previous = m_config->SetLogger(quelt::log::CreateLogger("other", {other}));
  EXPECT_EQ(previous, m_logger);
  EXPECT_THAT(other->Lines(), IsEmpty());
}

TEST_F(TlmConfigTest, NoKeyLinesWhileTheLoggerIsAboveDebug) {
  m_folder.Write("config/config.ini", "a = 1\n[t]\nb = 2\n");
  m_logger->SetLevel(Level::Info);
  m_config->SetLogger(m_logger);
  m_config->Init(Folder(), nullptr);
  EXPECT_THAT(KeyLines(m_sink->Texts()), IsEmpty());
  EXPECT_EQ(m_sink->Count("Settings config loaded, file: " + SettingsPath()), 1u);
}

TEST_F(TlmConfigTest, LoadWarningsAndErrorsAreLoggedWithTheirFile) {
  m_folder.Write("config/config.ini", "a = 1\n[[item]]\nx = 1\n");
  m_folder.Write("config/loggers.ini", "DefaultLogLevel = \n");
  m_folder.Write("com.brellow.vasq.BrowserExtension.plist", "<plist><array/></plist>");
  m_config->SetLogger(m_logger);
  m_config->Init(Folder(), nullptr);
  const std::string warning = "Failed to convert value for key item, file: " + SettingsPath();
  const std::string error =
      "Error while parsing key-value pair: expected value, saw '\\n', file: " + Folder() +
      "/config/loggers.ini";
  const std::string plistError = "Document root is not a valid Plist Object, file: " + Folder() +
                                 "/com.brellow.vasq.BrowserExtension.plist";
  EXPECT_TRUE(Eventually([&] {
    auto lines = m_sink->Lines();
    return CountOf(lines, Level::Warn, warning) == 1 && CountOf(lines, Level::Error, error) == 1 &&
           CountOf(lines, Level::Error, plistError) == 1;
  })) << ::testing::PrintToString(m_sink->Texts());
}

TEST_F(TlmConfigTest, ChangedAndDeletedFilesAreLoggedAsReloads) {
  const auto settings = m_folder.Write("config/config.ini", "a = 1\n");
  m_config->Init(Folder(), nullptr);
  m_config->SetLogger(m_logger);
  const std::string reloaded = "Settings config re-loaded, file: " + SettingsPath();

  // Replaced in one step, so that exactly one reload sees the new content.
  const auto next = m_folder.Write("config/next.ini", "a = 2\nSecretWord = \"s\"\n");
  std::filesystem::rename(next, settings);
  ASSERT_TRUE(Eventually([&] {
    auto texts = m_sink->Texts();
    auto at = std::find(texts.begin(), texts.end(), reloaded);
    // The re-load line, then the new content.
    return at != texts.end() && std::count(at, texts.end(), std::string("  a = 2")) == 1 &&
           std::count(at, texts.end(), std::string("  SecretWord = <masked>")) == 1;
  }));

  // A deleted file empties the storage: a re-load without keys.
  const std::size_t before = m_sink->Count(reloaded);
  std::filesystem::remove(settings);
  ASSERT_TRUE(Eventually([&] { return m_sink->Count(reloaded) > before; }));
  EXPECT_EQ(m_config->GetSettingsStorage()->ReadValue(quelt::config::Key("a")).error(),
            quelt::config::Error::NotFound);

  // Put back, it is loaded again.
  m_folder.Write("config/config.ini", "a = 3\n");
  EXPECT_TRUE(Eventually([&] { return m_sink->Count("  a = 3") >= 1; }));
}

TEST_F(TlmConfigTest, StoragesComeFromTheFolderAndTheManagedPreferences) {
  auto pathOf = [](const std::shared_ptr<quelt::config::Storage>& storage) {
    auto* file = dynamic_cast<quelt::config::FileStorage*>(storage.get());
    return file ? file->GetPath().string() : std::string("<not a file storage>");
  };
  const std::string root = m_root.Path().string();
  const std::string plist = "com.brellow.vasq.BrowserExtension.plist";
  struct Case {
    std::string folder;
    std::string settings;
    std::string vasq;
    std::string browserExtension;
  };
  const Case cases[] = {
      // Another folder: everything there.
      {Folder(), SettingsPath(), Folder() + "/vasq/vasq.ini", Folder() + "/" + plist},
      // The default folder: the list from the managed preferences.
      {root + "/etc/quillane/kv7orsk", root + "/etc/quillane/kv7orsk/config/config.ini",
       root + "/etc/quillane/kv7orsk/vasq/vasq.ini",
       root + "/Library/Managed Preferences/" + plist},
      // No folder: the default one, but the list by its bare name.
      {"", root + "/etc/quillane/kv7orsk/config/config.ini",
       root + "/etc/quillane/kv7orsk/vasq/vasq.ini", plist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto config = TlmConfigTestAccess::Create();
    EXPECT_EQ(config->Init(c.folder, nullptr), TlmStatus::Success);
    EXPECT_EQ(pathOf(config->GetSettingsStorage()), c.settings);
    EXPECT_EQ(pathOf(config->GetLocalVasqSettingsStorage()), c.vasq);
    EXPECT_EQ(pathOf(config->GetBrowserExtensionSettingsStorage()), c.browserExtension);
    EXPECT_EQ(config->GetSettingsStorage(), config->GetSettingsStorage());
    EXPECT_EQ(config->GetGpoVasqSettingsStorage(), nullptr);
    EXPECT_EQ(config->GetPriorityVasqSettingsStorage(), nullptr);
  }
}

TEST_F(TlmConfigTest, BeforeInitTheAccessorsGiveThrowAwayOrNoStorages) {
  auto first = m_config->GetSettingsStorage();
  auto second = m_config->GetSettingsStorage();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  ASSERT_TRUE(first->WriteValue(quelt::config::Key("a"), quelt::config::Value(1)).has_value());
  EXPECT_FALSE(m_config->GetSettingsStorage()->ReadValue(quelt::config::Key("a")).has_value());
  EXPECT_NE(m_config->GetLoggersStorage(), nullptr);
  EXPECT_EQ(m_config->GetLocalVasqSettingsStorage(), nullptr);
  EXPECT_EQ(m_config->GetBrowserExtensionSettingsStorage(), nullptr);
  EXPECT_EQ(m_config->GetGpoVasqSettingsStorage(), nullptr);
  EXPECT_EQ(m_config->GetPriorityVasqSettingsStorage(), nullptr);
}

TEST_F(TlmConfigTest, TheInstanceIsOneForTheProcessAndGoesWithIt) {
  EXPECT_EQ(TlmConfig::GetInstance(), TlmConfig::GetInstance());
  EXPECT_NE(TlmConfig::GetInstance(), nullptr);
  // Initialised, it is released at exit with its watching storages: the
  // process must still end normally.
  m_folder.Write("config/config.ini", "a = 1\n");
  EXPECT_EQ(TlmConfig::GetInstance()->Init(Folder(), nullptr), TlmStatus::Success);
}

TEST_F(TlmConfigTest, StoragesThatOutliveTheHolderStopReportingToIt) {
  const auto settings = m_folder.Write("config/config.ini", "a = 1\n");
  m_config->Init(Folder(), nullptr);
  m_config->SetLogger(m_logger);
  auto kept = m_config->GetSettingsStorage();
  m_config.reset();
  const std::size_t lines = m_sink->Lines().size();
  // A reload after the holder is gone reaches no holder (nor freed memory).
  auto* file = dynamic_cast<quelt::config::FileStorage*>(kept.get());
  ASSERT_NE(file, nullptr);
  m_folder.Write("config/config.ini", "a = 2\n[[x]]\n");
  file->Reload();
  EXPECT_EQ(kept->ReadValue(quelt::config::Key("a"))->ToInt64().value(), 2);
  EXPECT_EQ(m_sink->Lines().size(), lines);
}

}  // namespace
}  // namespace telemetry
