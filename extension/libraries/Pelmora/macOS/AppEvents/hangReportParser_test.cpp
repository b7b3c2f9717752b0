// The hang report parser: the header it reads, the durations it understands, the publisher.
#include "AppEvents/hangReportParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace Pelmora {

void PrintTo(const HangInfo& h, std::ostream* out) {
  *out << "{application=" << h.application << " appPath=" << h.appPath
       << " version=" << h.version << " publisher=" << h.publisher
       << " duration=" << h.duration << "}";
}

}  // namespace Pelmora

namespace {

using Pelmora::AppHangReportParser;
using Pelmora::HangInfo;
using Pelmora::ReportOutcome;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

class BundleFacts : public Pelmora::CodeFacts {
 public:
  uint64_t signingTime(const std::string&) override { return 0; }
  std::optional<std::string> copyright(const std::string& path) override {
    asked.push_back(path);
    return path.rfind("/Applications/Example.app/", 0) == 0
               ? std::optional<std::string>("© Example")
               : std::nullopt;
  }
  std::vector<std::string> asked;
};

HangInfo Hang(const std::string& application, const std::string& appPath,
              const std::string& version, const std::string& publisher, uint64_t duration) {
  return HangInfo{application, appPath, version, publisher, duration};
}

TEST(HangReportParser, ReadsTheHeaderUpToTheSeparator) {
  const std::string example = "/Applications/Example.app/Contents/MacOS/Example";
  struct Case {
    const char* what;
    std::string text;
    HangInfo expected;
  };
  const std::vector<Case> cases = {
      {"a whole header",
       "Date/Time:        2024-01-15 10:00:00.000 +0100\nCommand:          Example\n"
       "Path:             " + example + "\nVersion:          1.0 (1)\nDuration:         2.34s\n"
       "Steps:            234 (10ms sampling interval)\n\n--------------------------------\n"
       "Process: other\nPath: /usr/libexec/other\nDuration: 9s\n",
       Hang("Example", example, "1.0 (1)", "© Example", 2340)},
      {"a line beginning with eight hyphens or more ends the header",
       "Path: /opt/a\n---------- samples\nVersion: 3\n", Hang("a", "/opt/a", "", "", 0)},
      {"a key given twice: the later one", "Path: /opt/a\nPath: /opt/b/\n",
       Hang("b", "/opt/b/", "", "", 0)},
      {"no header keys: empty texts and no duration", "just text\n", Hang("", "", "", "", 0)},
      {"keys are compared with case", "path: /opt/a\nDURATION: 2s\n", Hang("", "", "", "", 0)},
      {"a Path without a value", "Path:\nVersion: 1\n", Hang("", "", "1", "", 0)},
      {"a relative path is not looked at", "Path: Example.app/Contents/MacOS/Example\n",
       Hang("Example", "Example.app/Contents/MacOS/Example", "", "", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto facts = std::make_shared<BundleFacts>();
    EXPECT_EQ(AppHangReportParser(facts).parseHangText("/r/a.hang", c.text), c.expected);
  }
}

TEST(HangReportParser, UnderstandsDurationsInSeconds) {
  struct Case {
    const char* value;
    uint64_t milliseconds;
  };
  const Case cases[] = {
      {"2.34s", 2340}, {"2s", 2000},       {"0.0015s", 1},     {"1e3s", 1000000},
      {"2.34 s", 0},   {"2.34", 0},        {"2.34 seconds", 0}, {"s", 0},
      {"x2s", 0},      {"2.34ms", 0},      {"1e300s", 0},      {"", 0},
  };
  for (const Case& c : cases) {
    AppHangReportParser parser(std::make_shared<BundleFacts>());
    EXPECT_EQ(parser.parseHangText("/r/a.hang", std::string("Duration: ") + c.value).duration,
              c.milliseconds)
        << c.value;
  }
}

TEST(HangReportParser, TellsMissingUnreadableAndEmptyReportsApart) {
  TestRoot root;
  Pelmora::testing::UnifiedLogCapture log;
  WriteFile(root.Path() + "/empty.hang", "");
  WriteFile(root.Path() + "/binary.hang", "Path: \xFF\n");
  WriteFile(root.Path() + "/good.hang", "Version: 1\n");
  AppHangReportParser parser;
  EXPECT_EQ(parser.readAppHangReport(root.Path() + "/good.hang").outcome, ReportOutcome::parsed);
  for (const char* name : {"/empty.hang", "/binary.hang", "/gone.hang"}) {
    EXPECT_EQ(parser.parseAppHangReport(root.Path() + name), std::nullopt) << name;
  }
  const std::vector<std::string> expected = {
      "error: Error: Failed to load the report " + root.Path() + "/binary.hang.",
      "error: Error: Hang report " + root.Path() + "/gone.hang does not exist.",
  };
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
