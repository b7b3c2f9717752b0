/*
 * Tests the platform's source through its factory and the loose JSON parser of the base class
 * through a small derived class. The fixture supplies a sink that counts calls and a logger group
 * whose lines are captured, so the tests can check what was logged as well as what was returned.
 */
#include "quorvDynamicConfig/zolSyntheticTestConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

#include "log/loggerGroup.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Counts both kinds of call in one number and ignores the arguments, enough to show that a source
// never called its sink.
class RecordingSink : public DynamicConfigSink {
 public:
  void ConfigSubscribe(const quelt::PlatformString&, const quelt::PlatformString&,
                       const quelt::PlatformString&) override {
    ++m_calls;
  }
  void ConfigUnsubscribe(const quelt::PlatformString&, const quelt::PlatformString&) override {
    ++m_calls;
  }
  int m_calls = 0;
};

// Opens the parser of the base class to the tests.
class ParsingConfig : public ZolSyntheticTestConfig {
 public:
  // Without a logger group the base constructor leaves the logger's membership alone.
  explicit ParsingConfig(DynamicConfigSink& sink) : ZolSyntheticTestConfig(nullptr, sink, "") {}
  TlmStatus Start() override { return TlmStatus::Success; }
  TlmStatus Stop() override { return TlmStatus::Success; }
  quelt::PlatformString GetConfig() const override { return {}; }
  using ZolSyntheticTestConfig::ParseJsonObj;
};

class ZolSyntheticTestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    m_logSink = std::make_shared<telemetry::testing::CaptureSink>();
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_logSink});
  }
  // The logger is a static that outlives each test. It is taken out of this group here, so that
  // the next test's group can accept it; the loop repeats the removal until the membership count
  // is 0.
  void TearDown() override {
    if (m_group->HasLogger(ZolSyntheticTestConfig::GetLogger())) {
      while (ZolSyntheticTestConfig::GetLogger()->GroupMembershipCount().load() > 0) {
        m_group->RemoveLogger(ZolSyntheticTestConfig::GetLogger());
      }
    }
  }

  RecordingSink m_sink;
  std::shared_ptr<telemetry::testing::CaptureSink> m_logSink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
};

TEST_F(ZolSyntheticTestConfigTest, SuppliesNoConfigurationAndStartsAndStopsInAnyOrder) {
  auto config = ZolSyntheticTestConfig::CreateInstance(m_group, m_sink, "/etc/synth-test.conf");
  EXPECT_EQ(config->GetPath(), "/etc/synth-test.conf");
  // Stopping before any start, and starting twice in a row, must succeed too; the captured lines
  // below follow the order of these calls.
  EXPECT_EQ(config->Stop(), TlmStatus::Success);
  EXPECT_EQ(config->Start(), TlmStatus::Success);
  EXPECT_EQ(config->Start(), TlmStatus::Success);
  EXPECT_EQ(config->GetConfig(), "");
  EXPECT_EQ(config->Stop(), TlmStatus::Success);
  EXPECT_EQ(m_sink.m_calls, 0);
  EXPECT_THAT(m_logSink->Lines(quelt::log::Level::Info),
              ElementsAre("Stopped synthetic test config watcher.",
                          "Started synthetic test config watcher.",
                          "Started synthetic test config watcher.",
                          "Stopped synthetic test config watcher."));
}

TEST_F(ZolSyntheticTestConfigTest, ParsesSingleQuotedJsonAndKeepsOtherEscapes) {
  ParsingConfig config(m_sink);
  struct Case {
    const char* text;
    nlohmann::json expected;
  };
  // Raw strings pass the backslashes on to the parser unchanged. In 'it\'s' the outer quotes
  // become double quotes and \' loses its backslash, giving "it's". In 'C:\\dir' both backslashes
  // are kept, and JSON then reads the pair as one. Text already in double quotes passes through as
  // it is, also when mixed with single quotes in one array.
  const std::vector<Case> cases = {
      {R"({'url': 'https://example.com', 'interval': 60})",
       {{"url", "https://example.com"}, {"interval", 60}}},
      {R"({'name': 'it\'s'})", {{"name", "it's"}}},
      {R"({"name": "plain"})", {{"name", "plain"}}},
      {R"({'path': 'C:\\dir', 'say': 'a \"b\"', 'lines': 'one\ntwo', 'u': '\u00e9'})",
       {{"path", "C:\\dir"}, {"say", "a \"b\""}, {"lines", "one\ntwo"}, {"u", "é"}}},
      {R"(['a', "b"])", nlohmann::json::array({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config.ParseJsonObj(c.text), c.expected);
  }
}

TEST_F(ZolSyntheticTestConfigTest, TextThatDoesNotParseGivesNullAndOneErrorLine) {
  ParsingConfig config(m_sink);
  auto sink = std::make_shared<telemetry::testing::CaptureSink>();
  // The parsing config has no group, so the capturing sink is attached to the logger itself.
  ZolSyntheticTestConfig::GetLogger()->AddSink(sink);
  // The first text lacks its closing brace, and the second has a comment, which the parser is told
  // not to ignore. The third ends in one backslash: the quote conversion puts it back after its
  // loop, since dropping it would leave a valid document.
  for (const char* text : {"{'a': 'b'", "{/* no comments */ 'a': 1}", "{'a': 'b'}\\"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(config.ParseJsonObj(text).is_null());
  }
  // The logger lives on after this test, so the sink has to be detached again.
  ZolSyntheticTestConfig::GetLogger()->RemoveSink(sink);
  auto errors = sink->Lines(quelt::log::Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& line : errors) {
    // A failed conversion to UTF-8 logs the same opening words; the exception name after them
    // shows that the JSON parser refused the text.
    EXPECT_THAT(line, StartsWith("Format is invalid, error: [json.exception.parse_error"));
  }
}

}  // namespace
}  // namespace telemetry
