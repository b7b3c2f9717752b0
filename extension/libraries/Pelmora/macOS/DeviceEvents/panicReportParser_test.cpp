// The panic report parser over report texts: both forms, both machine kinds, and what is not a
// panic report.
#include "DeviceEvents/panicReportParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace Pelmora {

// How a failed comparison shows a PanicInfo.
void PrintTo(const PanicInfo& info, std::ostream* out) {
  *out << "{reason=" << info.panicReason << " process=" << info.process
       << " macosVersion=" << info.macosVersion << " version=" << info.version
       << " stackTrace=" << info.stackTrace << " timestamp=" << info.timestamp
       << " path=" << info.crashPath << "}";
}

}  // namespace Pelmora

namespace {

using Pelmora::PanicInfo;
using Pelmora::PanicReportParser;
using Pelmora::ReportOutcome;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

// 2024-01-15 10:00:00 UTC.
constexpr uint64_t kJan15 = 1705312800000;

PanicInfo Info(const std::string& path, const std::string& reason, const std::string& process,
               const std::string& macosVersion, const std::string& version,
               const std::string& stackTrace, uint64_t timestamp) {
  // The first six parameters are all strings, so swapped arguments still compile. Note the order:
  // macosVersion, from the panic text, comes before version, from the JSON member.
  PanicInfo info;
  info.crashPath = path;
  info.panicReason = reason;
  info.process = process;
  info.macosVersion = macosVersion;
  info.version = version;
  info.stackTrace = stackTrace;
  info.timestamp = timestamp;
  return info;
}


// Dates of panic texts are read in the machine's zone: UTC here.
class PanicReportParserTest : public ::testing::Test {
 protected:
  // tzset() makes the C library take up the new TZ. In a zone one hour ahead of UTC, the text date
  // 10:00:00 would give kJan15 - 3600000 and the comparisons would fail.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  // Every test gets a fresh fixture, so the capture starts empty and lines() holds the lines of
  // that test alone.
  Pelmora::testing::UnifiedLogCapture m_log;
};

// Several rules meet here: the process key is in mixed case, the version stands below its key, and
// a second date must be ignored. The "Kernel Extensions in backtrace:" line is no frame and so
// closes the trace, which leaves the process line after it to be read as an attribute.
const char* const kIntelText =
    "Anonymous UUID:       1234\n"
    "\n"
    "Mon Jan 15 10:00:00 2024\n"
    "\n"
    "*** Panic Report ***\n"
    "panic(cpu 0 caller 0xffffff80002c5a0b): Kernel trap at 0xffffff7f8a1b2c3d, type 14=page "
    "fault\n"
    "Backtrace (CPU 0), Frame : Return Address\n"
    "0xffffff80a1b2bd50 : 0xffffff8000222fda \n"
    "0xffffff80a1b2bdd0:0xffffff80002c5a0b mach_kernel\n"
    "      Kernel Extensions in backtrace:\n"
    "\n"
    "BSD Process Name Corresponding To Current Thread: kernel_task\n"
    "Mac OS version:\n"
    "19H2\n"
    "Tue Jan 16 10:00:00 2024\n";

TEST_F(PanicReportParserTest, ReadsTextReports) {
  // The first frame's trailing space in kIntelText is gone here, as lines are trimmed before they
  // are matched and stored.
  const std::string intelTrace =
      "Backtrace (CPU 0), Frame : Return Address\n0xffffff80a1b2bd50 : 0xffffff8000222fda\n"
      "0xffffff80a1b2bdd0:0xffffff80002c5a0b mach_kernel";
  // The second frame has no space before "fp", so its label is found inside the run of hexadecimal
  // digits. The upper-case line is no frame: it closes the trace and is used up, and only
  // therefore is the "OS version" line after it read as an attribute.
  const std::string armText =
      "panic(cpu 4 caller 0xfffffe0012345678): Kernel data abort. at pc 0xfffffe001, lr 0x2\n"
      "Panicked task 0xfffffe1234: 100 pages, 4 threads: pid 0: \tkernel_task\n"
      "Panicked thread: 0xfffffe5678, backtrace: 0xfffffe9abc, tid: 102\n"
      "\t\t  lr: 0xfffffe0012345678  fp: 0xfffffe0012345670\n"
      "lr: 0xfffffe00123456fp: 0x1\n"
      "lr: 0xFFFFFE0012345678  fp: 0xfffffe0012345670\n"
      "OS version: 23C64\n";
  // Has a date and a version but no "panic(" key, so the expected reason is this entire string
  // with its last line feed. Its date is one day before kJan15, which is 24 * 60 * 60 * 1000 =
  // 86400000 milliseconds.
  const std::string noReason = "Sun Jan 14 10:00:00 2024\nOS version: 23C64\nsomething: else\n";
  struct Case {
    const char* what;
    std::string path;
    std::string text;
    // An empty optional means that the parser must refuse the report.
    std::optional<PanicInfo> expected;
  };
  // A timestamp of 0 means that no date was found. In f.panic, "panic()" has nothing between its
  // brackets and is passed over, while "panic(a): b: c" is cut at its first colon only. In d.panic
  // the first panic line closes the backtrace and is lost, so the reason comes from the second.
  const std::vector<Case> cases = {
      {"an Intel report: a reason after the first colon, two frames, the version on the next "
       "line, the first date only",
       "/r/a.panic", kIntelText,
       Info("/r/a.panic",
            "Kernel trap at 0xffffff7f8a1b2c3d, type 14=page fault", "kernel_task", "19H2", "",
            intelTrace, kJan15)},
      {"an Apple-silicon report: the task's last word, labelled frames, upper-case hex ends them",
       "/r/b.panic", armText,
       Info("/r/b.panic",
            "Kernel data abort. at pc 0xfffffe001, lr 0x2", "kernel_task", "23C64", "",
            "Panicked thread: 0xfffffe5678, backtrace: 0xfffffe9abc, tid: 102\n"
            "lr: 0xfffffe0012345678  fp: 0xfffffe0012345670\nlr: 0xfffffe00123456fp: 0x1",
            0)},
      {"no panic reason: the whole text is the reason", "/r/c.panic", noReason,
       Info("/r/c.panic", noReason, "", "23C64", "", "", kJan15 - 86400000)},
      {"the line that ends a backtrace is not an attribute", "/r/d.panic",
       "Backtrace (CPU 1):\n0xab : 0xcd\npanic(cpu 1): lost\npanic(cpu 2): found\n",
       Info("/r/d.panic", "found", "", "", "", "Backtrace (CPU 1):\n0xab : 0xcd", 0)},
      {"a full weekday name is no date", "/r/e.panic",
       "Monday Jan 15 10:00:00 2024\npanic(x): y\n",
       Info("/r/e.panic", "y", "", "", "", "", 0)},
      {"a version key with its value on the line", "/r/f.panic",
       "Mac OS version: 19H2 extra: colon\npanic(): not a reason\npanic(a): b: c\n",
       Info("/r/f.panic", "b: c", "", "19H2 extra: colon", "", "", 0)},
      {"a brace block that is no JSON object leaves a text report a text report", "/r/g.panic",
       "Kexts loaded: { com.example.kext }\npanic(cpu 0): with braces [1]\n",
       Info("/r/g.panic", "with braces [1]", "", "", "", "", 0)},
      {"another ending is no panic report", "/r/h.crash", "panic(x): y\n", std::nullopt},
      {"an empty report", "/r/i.panic", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new parser per case keeps the cases independent; reuse has its own test below.
    PanicReportParser parser;
    // Compares every field, so a value that turns up where none was expected fails the case too.
    EXPECT_EQ(parser.parsePanicText(c.path, c.text), c.expected);
  }
}

TEST_F(PanicReportParserTest, ReadsJsonReports) {
  // The doubled backslashes leave "\n" as a JSON escape, which the JSON parser turns into line
  // feeds. The empty line after the frame closes the backtrace; without it the "OS version" line
  // would be used up for that and macosVersion would stay empty. The date says 08:00, unlike the
  // header's, so the result shows which one was taken.
  const std::string panicText =
      "panic(cpu 4 caller 0xfffffe00): Kernel data abort.\\n"
      "Panicked task 0xfffffe1234: 4 threads: pid 0: kernel_task\\n"
      "Panicked thread: 0xfffffe5678, tid: 102\\n"
      "  lr: 0xfffffe0012345678  fp: 0xfffffe0012345670\\n\\n"
      "OS version: 23C64\\nMon Jan 15 08:00:00 2024\\n";
  // Written with real line feeds, as the text looks after JSON decoding, and without the frame's
  // indent.
  const std::string trace =
      "Panicked thread: 0xfffffe5678, tid: 102\nlr: 0xfffffe0012345678  fp: 0xfffffe0012345670";
  // 11:00 at +0100 is 10:00 UTC, which is kJan15. The os_version here differs from the body's
  // macos_version, so the expected "macOS 14.2" proves that the body's member replaced it.
  const std::string header =
      "{\"bug_type\":\"210\",\"timestamp\":\"2024-01-15 11:00:00.00 +0100\","
      "\"os_version\":\"macOS 14.2 (23C64)\"}\n";
  struct Case {
    const char* what;
    std::string path;
    std::string text;
    std::optional<PanicInfo> expected;
  };
  // In c.panic the name's ending selects os_version, although macos_version is there as well, and
  // macOSPanicString is preferred because it holds a real text. In d.ips the timestamp is a
  // number, not text, so it is ignored and stays 0. In g.ips the panic text first sets 08:00, and
  // the second object then replaces it. In f.ips the broken block is skipped and the good one
  // still counts.
  const std::vector<Case> cases = {
      {"header and body: the member's date and zone win over the text's",
       "/r/a.ips",
       header + "{\"macos_version\":\"macOS 14.2\",\"macOSPanicString\":\"not yet set\","
                "\"panicString\":\"" + panicText + "\"}",
       Info("/r/a.ips", "Kernel data abort.", "kernel_task", "23C64", "macOS 14.2", trace,
            kJan15)},
      {"the ips version member wins whatever the order", "/r/b.ips",
       "{\"macos_version\":\"14.2\",\"os_version\":\"other\",\"panicString\":\"panic(x): y\"}"
       "{\"os_version\":\"later\"}",
       Info("/r/b.ips", "y", "", "", "14.2", "", 0)},
      {"only os_version in a .panic report", "/r/c.panic",
       "{\"macos_version\":\"14.2\",\"os_version\":\"13.0\",\"macOSPanicString\":\"panic(a): "
       "b\",\"panicString\":\"panic(c): d\"}",
       Info("/r/c.panic", "b", "", "", "13.0", "", 0)},
      {"a panic text without a reason key is the reason, a brace in a string no block",
       "/r/d.ips", "{\"panicString\":\"kernel } stopped {\\nsecond line\",\"timestamp\":7}",
       Info("/r/d.ips", "kernel } stopped {\nsecond line", "", "", "", "", 0)},
      {"objects without a panic text: an application's crash report", "/r/e.ips",
       "{\"app_name\":\"Example\"}\n{\"procPath\":\"/Applications/Example.app\"}",
       std::nullopt},
      {"a timestamp member replaces the date of an earlier panic text", "/r/g.ips",
       "{\"panicString\":\"Mon Jan 15 08:00:00 2024\\npanic(x): y\"}"
       "{\"timestamp\":\"2024-01-15 11:00:00.00 +0100\"}",
       Info("/r/g.ips", "y", "", "", "", "", kJan15)},
      {"a broken block beside a good one", "/r/f.ips",
       "{\"broken\": }\n{\"panicString\":\"panic(z): w\"}",
       Info("/r/f.ips", "w", "", "", "", "", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanicReportParser parser;
    EXPECT_EQ(parser.parsePanicText(c.path, c.text), c.expected);
  }
}

TEST_F(PanicReportParserTest, OneParserServesReportAfterReportAndLogsWhatItRefuses) {
  TestRoot root;
  const std::string folder = root.Path();
  WriteFile(folder + "/one.panic", kIntelText);
  // Holds JSON objects but no panic text, so it is read and then refused; its unfinished draft
  // stays in the parser when two.panic is read.
  WriteFile(folder + "/app.ips", "{\"app_name\":\"Example\"}\n{\"procPath\":\"/x\"}");
  WriteFile(folder + "/two.panic", "panic(cpu 1): second\n");
  // A FIFO is not a regular file. A plain blocking open of it for reading would wait for a writer,
  // and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((folder + "/fifo.panic").c_str(), 0644), 0);
  // One parser for all the reads below, so anything left over from one report would show up in the
  // next.
  PanicReportParser parser;

  const auto one = parser.readPanicReport(folder + "/one.panic");
  EXPECT_EQ(one.outcome, ReportOutcome::parsed);
  const auto app = parser.readPanicReport(folder + "/app.ips");
  EXPECT_EQ(app.outcome, ReportOutcome::notOfKind);
  const auto two = parser.readPanicReport(folder + "/two.panic");
  // Must be an ASSERT, since the next check dereferences the optional.
  ASSERT_TRUE(two.info);
  // Nothing of the first report is left in the second.
  EXPECT_EQ(*two.info, Info(folder + "/two.panic", "second", "", "", "", "", 0));
  // Read after two more parses: the first result belongs to the caller and is not tied to the
  // parser's draft.
  EXPECT_EQ(one.info->process, "kernel_task");
  EXPECT_EQ(parser.readPanicReport(folder + "/missing.ips").outcome, ReportOutcome::unreadable);
  EXPECT_EQ(parser.readPanicReport(folder + "/fifo.panic").outcome, ReportOutcome::unreadable);
  // one.crash was never created, yet the outcome is notOfKind and not unreadable: the ending is
  // judged before the file is looked for.
  EXPECT_EQ(parser.readPanicReport(folder + "/one.crash").outcome, ReportOutcome::notOfKind);

  // The complete log in call order: the two parsed reports and the wrong ending must add no line.
  const std::vector<std::string> expected = {
      "debug: Panic report " + folder + "/app.ips is not supported by current parser.",
      "error: Error: Panic report " + folder + "/missing.ips does not exist.",
      "debug: Failed to load the report " + folder + "/fifo.panic.",
  };
  EXPECT_EQ(m_log.lines(), expected);
}

TEST_F(PanicReportParserTest, ALineOfAMegabyteIsCutAndLogged) {
  const std::string path = "/r/long.panic";
  // Two lines exceed the limit, the reason and the only frame. The short "Backtrace: x" between
  // them makes the frame part of a trace.
  const std::string text = "panic(cpu 0): " + std::string(1 << 20, 'r') + "\nBacktrace: x\n" +
                           "0x1 : 0x" + std::string(1 << 20, 'a') + "\n";
  PanicReportParser parser;
  const auto info = parser.parsePanicText(path, text);
  ASSERT_TRUE(info);
  // The limit applies to the whole line, and "panic(cpu 0): " uses 14 of its bytes, so 4096 - 14 =
  // 4082 letters remain.
  EXPECT_EQ(info->panicReason, std::string(Pelmora::kReportLineLimit - 14, 'r'));
  // The header and its line feed take 13 bytes and the cut frame 4096, 4109 in all. The cut frame
  // still matches, because its second address needs only one digit.
  EXPECT_EQ(info->stackTrace.size(), std::string("Backtrace: x\n").size() + 4096);
  bool logged = false;
  for (const std::string& line : m_log.lines()) {
    // rfind with position 0 tests for a prefix, so the rest of the message may change without
    // breaking the test.
    logged |= line.rfind("debug: Report /r/long.panic has 2 lines longer than 4096", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
