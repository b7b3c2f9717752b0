#include "trackers/webAppTracker/webAppExtensionConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/waitFor.h"

namespace telemetry {
namespace {

using quelt::config::Key;
using quelt::config::Value;
using Texts = std::vector<quelt::PlatformString>;

class WebAppExtensionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink});
  }
  void Write(const std::string& text) {
    ASSERT_TRUE(m_storage->WriteValue(Key("RemoteConfig", '/'), Value(quelt::PlatformString(text))));
  }

  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<quelt::config::MemoryStorage> m_storage = quelt::config::CreateMemoryStorage();
};

TEST_F(WebAppExtensionConfigTest, RemoteConfigValuesAndWhatTheyGive) {
  struct Case {
    std::optional<std::string> value;  // none: no value at all
    const char* mode;
    Texts allow;
    Texts deny;
    const char* error;  // logged, when not null
  };
  const Case cases[] = {
      {std::nullopt, "allowlist", {}, {}, "Invalid config, fail to parse JSON string in RemoteConfig"},
      {"{'mode':'allowlist','allowlist':['a','b']}", "allowlist", {"a", "b"}, {}, nullptr},
      {R"({"mode":"denylist"})", "denylist", {}, {}, nullptr},
      {"{'mode':'denylist','allowlist':['a'],'denylist':['b']}", "denylist", {"a"}, {"b"}, nullptr},
      {"{'mode':'ALLOWLIST'}", "allowlist", {}, {}, "Invalid config, the value mode is not supported"},
      {"{'allowlist':['a']}", "allowlist", {}, {}, "Invalid config, don't contains required mode"},
      {"['mode']", "allowlist", {}, {}, "Invalid config, don't contains required mode"},
      {R"({"mode":1})", "allowlist", {}, {}, "Invalid config, fail to parse key-value pair in JSON config"},
      {"{'mode':'allowlist','allowlist':'a'}", "allowlist", {}, {},
       "Invalid config, fail to parse key-value pair in JSON config"},
      // The backslash goes before parsing, so it cannot escape a quote in a string.
      {R"({"mode":"denylist","denylist":["a\"b"]})", "allowlist", {}, {},
       "Invalid config, fail to parse JSON string in RemoteConfig"},
      // An escaped single quote stays one.
      {R"({'mode':'denylist','denylist':['it\'s']})", "denylist", {}, {"it's"}, nullptr},
  };
  auto config = WebAppExtensionConfig::CreateInstance(m_group, m_storage, nullptr);
  // A rejected value never keeps the one before.
  Write("{'mode':'denylist','denylist':['old']}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    if (c.value) {
      Write(*c.value);
    } else {
      m_storage = quelt::config::CreateMemoryStorage();
      config = WebAppExtensionConfig::CreateInstance(m_group, m_storage, nullptr);
    }
    const size_t before = c.error ? m_sink->Count(c.error) : 0;
    config->ReadConfig();
    EXPECT_EQ(config->GetMode(), c.mode);
    EXPECT_EQ(config->GetAllowList(), c.allow);
    EXPECT_EQ(config->GetDenyList(), c.deny);
    if (c.error) {
      EXPECT_EQ(m_sink->Count(c.error), before + 1);
    }
  }
}

TEST_F(WebAppExtensionConfigTest, TheRewriteOfQuotesAndBackslashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"'a'", "\"a\""},     {R"(\')", "'"},  {R"(\\)", R"(\)"}, {R"(\")", "\""},
      {R"(\n)", "n"},       {"a\\", "a"},    {R"(\\')", "\\\""}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebAppExtensionConfig::RewriteQuotes(c.in), c.out) << c.in;
  }
}

TEST_F(WebAppExtensionConfigTest, AChangeIsReadAndThenReportedAlsoWhenRejected) {
  std::atomic<int> changes{0};
  auto config = WebAppExtensionConfig::CreateInstance(m_group, m_storage, [&] { ++changes; });
  config->ReadConfig();
  EXPECT_EQ(changes, 0);
  Write("{'mode':'denylist','denylist':['x']}");
  ASSERT_TRUE(testing::WaitFor([&] { return changes == 1; }));
  EXPECT_EQ(config->GetDenyList(), Texts{"x"});
  Write("broken");
  ASSERT_TRUE(testing::WaitFor([&] { return changes == 2; }));
  EXPECT_EQ(config->GetMode(), "allowlist");
  EXPECT_TRUE(config->GetDenyList().empty());
}

TEST_F(WebAppExtensionConfigTest, WithoutAStorageItStaysAnEmptyAllowList) {
  std::atomic<int> changes{0};
  auto config = WebAppExtensionConfig::CreateInstance(m_group, nullptr, [&] { ++changes; });
  config->ReadConfig();
  EXPECT_EQ(config->GetMode(), "allowlist");
  EXPECT_TRUE(config->GetAllowList().empty());
  EXPECT_EQ(m_sink->Lines().size(), 0u);
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace telemetry
