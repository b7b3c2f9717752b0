// The crash report parser over text and JSON reports, the paths it looks at, and the signing
// times it reads from the platform.
#include "AppEvents/crashReportParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/Control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace Pelmora {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of CrashInfo. It writes each field that the defaulted operator== compares; a field added to
// CrashInfo but not here could fail a comparison with two identical printouts.
void PrintTo(const CrashInfo& c, std::ostream* out) {
  *out << "{application=" << c.application << " appPath=" << c.appPath
       << " crashTime=" << c.crashTime << " version=" << c.version
       << " publisher=" << c.publisher << " user=" << c.user
       << " moduleTimeStamp=" << c.moduleTimeStamp << " module=" << c.module
       << " modulePath=" << c.modulePath << " moduleVersion=" << c.moduleVersion
       << " appTimeStamp=" << c.appTimeStamp << "}";
}

}  // namespace Pelmora

namespace {

using Pelmora::CrashInfo;
using Pelmora::CrashReportParser;
using Pelmora::ReportOutcome;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2024-01-15 10:00:00 UTC.
constexpr uint64_t kJan15 = 1705312800000;

// Defined ahead of kHeader and kImages, which are built from it at start-up: globals of one source
// file are initialized in the order they are written.
const std::string kApp = "/Applications/Example.app/Contents/MacOS/Example";
const std::string kHelper = "/Applications/Example.app/Contents/Frameworks/Helper.framework/Helper";

// Answers from tables and remembers every path it was asked about.
class TableFacts : public Pelmora::CodeFacts {
 public:
  // The path is recorded before the look-up, so a test also sees questions about paths the table
  // does not hold; those get 0.
  uint64_t signingTime(const std::string& path) override {
    asked.push_back(path);
    const auto found = times.find(path);
    return found == times.end() ? 0 : found->second;
  }
  std::optional<std::string> copyright(const std::string& path) override {
    asked.push_back(path);
    return path.find(".app/") != std::string::npos ? std::optional<std::string>("© Example")
                                                   : std::nullopt;
  }

  std::map<std::string, uint64_t> times = {{kApp, 1000}, {kHelper, 2000}};
  std::vector<std::string> asked;
};

// Builds the expected result. Publisher and both signing times are not parameters: they are worked
// out from the paths by the same rules as TableFacts, so a change to its answers has to be made
// here too. For "/opt/tool" with no module that gives an empty publisher and 0 for both times.
CrashInfo Crash(const std::string& application, const std::string& appPath, uint64_t crashTime,
                const std::string& version, const std::string& user, const std::string& module,
                const std::string& modulePath, const std::string& moduleVersion) {
  CrashInfo info;
  info.application = application;
  info.appPath = appPath;
  info.crashTime = crashTime;
  info.version = version;
  info.user = user;
  info.module = module;
  info.modulePath = modulePath;
  info.moduleVersion = moduleVersion;
  info.publisher = appPath.find(".app/") != std::string::npos ? "© Example" : "";
  info.appTimeStamp = appPath == kApp ? 1000 : 0;
  info.moduleTimeStamp = modulePath == kHelper ? 2000 : modulePath == kApp ? 1000 : 0;
  return info;
}

class CrashReportParserTest : public ::testing::Test {
 protected:
  // Each call makes a new parser, so no case can lean on what an earlier one left behind. The
  // paths the cases pass need not exist: the text is handed over directly, and the name's ending
  // picks the text or the JSON format.
  std::optional<CrashInfo> Parse(const std::string& path, const std::string& text) {
    return CrashReportParser(m_facts).parseCrashText(path, text);
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
  std::shared_ptr<TableFacts> m_facts = std::make_shared<TableFacts>();
};

// Holds all the header values the full cases expect. 12:00:00.1234 at +0200 is 10:00:00.123 UTC,
// hence kJan15 + 123: the fourth decimal is dropped. User id 0 is expected to come back as "root".
const std::string kHeader =
    "Process:               Example [1234]\n"
    "Path:                  " + kApp + "\n"
    "Identifier:            com.example.Example\n"
    "Version:               1.0 (1)\n"
    "Code Type:             X86-64 (Native)\n"
    "User ID:               0\n"
    "Date/Time:             2024-01-15 12:00:00.1234 +0200\n"
    "OS Version:            macOS 14.2 (23C64)\n\n";

// The lines vary on purpose: a "+" before the name that is not part of it, versions with spaces or
// nested parentheses such as "2.1 (21)", and an end address in capital hex digits. The libdyld
// line stands after the capital one, so a parser that stopped there would miss the module of the
// system-only cases.
const std::string kImages =
    "Binary Images:\n"
    "       0x10a000000 -        0x10a00ffff +Example (1.0 - 1) <AAAA-BBBB> " + kApp + "\n"
    "       0x10a0b0000 -        0x10a0bffff +com.example.Helper (2.1 (21)) <CC> " + kHelper + "\n"
    "    0x7fff2033a000 -     0x7FFF20368FFF libsystem_kernel.dylib (7195.141.6) <DD> "
    "/usr/lib/system/libsystem_kernel.dylib\n"
    "    0x7fff20370000 -     0x7fff20379fff libdyld.dylib (852) <EE> /usr/lib/system/libdyld.dylib\n";

TEST_F(CrashReportParserTest, ReadsTextReports) {
  // Each frame tests one step of the module choice. Frame 0 is in /usr/lib and is passed over,
  // frame 1 names an image that is not in the list, and frame 2 has no address. Frame 3 gives the
  // Helper, and frame 4 would win only if the order were lost. The frames of Thread 1 do not
  // belong to the crashed thread.
  const std::string crashed =
      "Crashed Thread:        0  Dispatch queue: com.apple.main-thread\n\n"
      "Thread 0 Crashed::  Dispatch queue: com.apple.main-thread\n"
      "0   libsystem_kernel.dylib        \t0x00007fff2033e92e __pthread_kill + 10\n"
      "1   unknown.image                 \t0x0000000000000001 ???\n"
      "2\t\tsingle-field\n"
      "3   com.example.Helper            \t0x000000010a0b0c0d helperFunc + 20\n"
      "4   Example                       \t0x000000010a000000 main + 30\n"
      "\n"
      "Thread 1:\n"
      "0   Example                       \t0x000000010a000000 worker + 0\n\n";
  // The fallback follows the order of the frames, not of the image list: libdyld is frame 0 here
  // but comes after libsystem_kernel in kImages. This trace ends at the next thread's line,
  // without a blank line between.
  const std::string systemOnly =
      "Thread 3 Crashed:\n"
      "0   libdyld.dylib \t0x1 x\n"
      "1   libsystem_kernel.dylib \t0x2 y\n"
      "Thread 4:\n";
  struct Case {
    const char* what;
    std::string text;
    std::optional<CrashInfo> expected;
  };
  // In the "EOF" case the Helper's image line comes too late to count, so the choice moves on to
  // frame 4, Example. In the late Version case the date "bad" gives time 0 but does not keep the
  // module from being found. 4294967296 is one more than 32 bits hold; cut to 32 bits it would
  // become 0 and wrongly give "root".
  const std::vector<Case> cases = {
      {"every field: the first crashed-thread frame outside /usr/lib picks the module",
       kHeader + crashed + kImages,
       Crash("com.example.Example", kApp, kJan15 + 123, "1.0 (1)", "root", "com.example.Helper",
             kHelper, "2.1 (21)")},
      {"a crashed thread only in /usr/lib: its first frame's image", kHeader + systemOnly + kImages,
       Crash("com.example.Example", kApp, kJan15 + 123, "1.0 (1)", "root", "libdyld.dylib",
             "/usr/lib/system/libdyld.dylib", "852")},
      {"a line that does not begin with 0x ends the image list",
       kHeader + crashed + "Binary Images:\n 0x10a000000 - 0x10a00ffff Example (1) <A> " + kApp +
           "\nEOF\n0x10a0b0000 - 0x10a0bffff com.example.Helper (2) <C> " + kHelper + "\n",
       Crash("com.example.Example", kApp, kJan15 + 123, "1.0 (1)", "root", "Example", kApp,
             "1")},
      {"without a User ID every line is a header line: no module, no user",
       "Path: " + kApp + "\nIdentifier: x\nVersion: 2\nDate/Time: 2024-01-15 10:00:00.000 +0000\n" +
           crashed + kImages,
       Crash("x", kApp, kJan15, "2", "", "", "", "")},
      {"an empty Version line is not stored; a later one is",
       "Version:\nPath: " + kApp + "\nIdentifier: x\nUser ID: 0\nDate/Time: bad\nVersion: 3\n" +
           systemOnly + kImages,
       Crash("x", kApp, 0, "3", "root", "libdyld.dylib", "/usr/lib/system/libdyld.dylib", "852")},
      {"user ids that no account has, or that are no unsigned 32-bit number",
       "Path: /opt/tool\nIdentifier: tool\nVersion: 1\nUser ID: 4294967296\nDate/Time: x\n",
       Crash("tool", "/opt/tool", 0, "1", "", "", "", "")},
      {"no Path: no result", "Identifier: x\nVersion: 1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse("/r/Example.crash", c.text), c.expected);
  }
  // "-1" has a sign, "4000000000" fits in 32 bits but is expected to have no account, and "12a"
  // starts with digits but is no number. The Path line is needed because only a report with an
  // application gives the result that -> reads.
  for (const char* uid : {"-1", "4000000000", "12a"}) {
    EXPECT_EQ(Parse("/r/a.crash", "Path: /opt/tool\nUser ID: " + std::string(uid) + "\n")->user,
              "")
        << uid;
  }
}

TEST_F(CrashReportParserTest, ReadsJsonReports) {
  // The version 0.9 differs from the 1.0 of the body, which shows that the later block wins, while
  // app_name stands only here and has to survive the second block.
  const std::string header =
      "{\"app_name\":\"Example\",\"app_version\":\"0.9\",\"bug_type\":\"309\"}\n";
  // The frames refer to these images by position: 0 is libsystem_kernel, 1 is libdyld and 2 is
  // Example.
  const std::string images =
      "\"usedImages\":[{\"name\":\"libsystem_kernel.dylib\",\"path\":\"/usr/lib/system/"
      "libsystem_kernel.dylib\"},{\"name\":\"libdyld.dylib\",\"path\":\"/usr/lib/system/"
      "libdyld.dylib\",\"CFBundleShortVersionString\":\"1\"},{\"name\":\"Example\",\"path\":\"" +
      kApp + "\",\"CFBundleShortVersionString\":\"1.0\"}]";
  // The user is pasted in as raw JSON, so a caller can pass 0 as a number or "0" with its quotes
  // as text.
  auto body = [&](const std::string& user, const std::string& threads, int faulting) {
    return "{\"app_version\":\"1.0\",\"procPath\":\"" + kApp +
           "\",\"captureTime\":\"2024-01-15 12:00:00.1234 +0200\",\"userID\":" + user +
           ",\"faultingThread\":" + std::to_string(faulting) + ",\"threads\":" + threads + "," +
           images + "}";
  };
  // With faulting thread 1, index 5 is past the three images, the next frame has no index and the
  // third gives it as text, so none of them names an image. Indexes 1 and 0 are in /usr/lib, which
  // leaves the last frame, index 2, Example. There are two threads, so faulting thread 2 is the
  // first number out of range.
  const std::string threads =
      "[{\"frames\":[{\"imageIndex\":2}]},{\"frames\":[{\"imageIndex\":5},{\"imageOffset\":3},"
      "{\"imageIndex\":\"2\"},{\"imageIndex\":1},{\"imageIndex\":0},{\"imageIndex\":2}]}]";
  const std::string systemThreads = "[{\"frames\":[{\"imageIndex\":1},{\"imageIndex\":0}]}]";
  struct Case {
    const char* what;
    std::string path;
    std::string text;
    std::optional<CrashInfo> expected;
  };
  const std::vector<Case> cases = {
      {"header and body, a later block's key winning", "/r/Example-2024.ips",
       header + body("0", threads, 1),
       Crash("Example", kApp, kJan15 + 123, "1.0", "root", "Example", kApp, "1.0")},
      {"a name ending in ips without a dot is a JSON report", "/r/Examplereportips",
       header + body("0", systemThreads, 0),
       Crash("Example", kApp, kJan15 + 123, "1.0", "root", "libdyld.dylib",
             "/usr/lib/system/libdyld.dylib", "1")},
      {"a userID given as text leaves the user empty", "/r/a.ips",
       header + body("\"0\"", threads, 1),
       Crash("Example", kApp, kJan15 + 123, "1.0", "", "Example", kApp, "1.0")},
      {"a faulting thread outside the threads: no module", "/r/b.ips",
       header + body("0", threads, 2),
       Crash("Example", kApp, kJan15 + 123, "1.0", "root", "", "", "")},
      {"a thread without frames: no module", "/r/c.ips", header + body("0", "[{}]", 0),
       Crash("Example", kApp, kJan15 + 123, "1.0", "root", "", "", "")},
      {"a brace inside a string does not cut the block", "/r/d.ips",
       "{\"procPath\":\"/opt/odd } name {\",\"app_name\":\"odd\"}",
       Crash("odd", "/opt/odd } name {", 0, "", "", "", "", "")},
      {"no procPath: no result", "/r/e.ips", header, std::nullopt},
      {"no block at all: no result", "/r/f.ips", "not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse(c.path, c.text), c.expected);
  }
}

TEST_F(CrashReportParserTest, AReportFullOfBlocksCostsOneLineAndOneLookUpPerPath) {
  // The application and the module share one path, and each of the 100 good blocks names both, so
  // a look-up made per block would show up as hundreds of questions instead of three.
  const std::string body = "{\"procPath\":\"" + kApp +
                           "\",\"faultingThread\":0,\"threads\":[{\"frames\":[{\"imageIndex\":"
                           "0}]}],\"usedImages\":[{\"name\":\"Example\",\"path\":\"" +
                           kApp + "\"}]}\n";
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += body;
  }
  // Balanced braces make each "{x}" a block of its own, but its content is no JSON. With the 100
  // good blocks that makes the 10100 of the expected message.
  for (int i = 0; i < 10000; ++i) {
    text += "{x}";
  }
  const auto info = Parse("/r/flood.ips", text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modulePath, kApp);
  EXPECT_EQ(info->moduleTimeStamp, 1000u);
  // The module's signing time, the publisher and the application's signing time.
  EXPECT_EQ(m_facts->asked.size(), 3u);
  std::vector<std::string> errors;
  for (const std::string& line : m_log.lines()) {
    if (line.rfind("error: ", 0) == 0) {
      errors.push_back(line);
    }
  }
  EXPECT_THAT(errors, ElementsAre("error: Error: Exception happened when parsing crash report "
                                  "attributes: 10000 of 10100 JSON blocks of /r/flood.ips do "
                                  "not parse."));
}

TEST_F(CrashReportParserTest, PathsThatAreNotAbsoluteOrClimbAreNeverLookedAt) {
  // The first path is relative; the second is absolute but climbs with "..". The module path
  // "../m" is refused in both rounds.
  for (const std::string& path :
       {std::string("Applications/Example.app/Contents/MacOS/Example"),
        std::string("/Applications/Example.app/../../etc/shadow")}) {
    // The table is shared by both rounds, so it is emptied to keep a failure in one from showing
    // in the other.
    m_facts->asked.clear();
    const auto info = Parse("/r/a.ips", "{\"procPath\":\"" + path +
                                            "\",\"faultingThread\":0,\"threads\":[{\"frames\":[{"
                                            "\"imageIndex\":0}]}],\"usedImages\":[{\"name\":\"m\","
                                            "\"path\":\"../m\"}]}");
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->publisher, "") << path;
    // Refusing a path only stops the look-up: the result still carries the path as the report gave
    // it.
    EXPECT_EQ(info->modulePath, "../m");
    EXPECT_THAT(m_facts->asked, IsEmpty()) << path;
  }
  bool logged = false;
  for (const std::string& line : m_log.lines()) {
    logged |= line == "debug: The path ../m is not absolute or holds \"..\"; it is not opened.";
  }
  EXPECT_TRUE(logged);
}

TEST_F(CrashReportParserTest, ReadsFilesAndTellsWhatCannotBeRead) {
  const std::string folder = m_root.Path();
  WriteFile(folder + "/a.crash", "Path: " + kApp + "\n");
  WriteFile(folder + "/panic.ips", "{\"panicString\":\"panic(x): y\"}");
  // The byte E9 followed by a line end is not valid UTF-8, so this file exists and can be opened
  // but still counts as unreadable.
  WriteFile(folder + "/latin1.crash", "Path: /caf\xE9\n");
  // One parser reads all four files, so this also covers its state being cleared between reports.
  CrashReportParser parser(m_facts);
  EXPECT_EQ(parser.readCrashReport(folder + "/a.crash").outcome, ReportOutcome::parsed);
  EXPECT_EQ(parser.readCrashReport(folder + "/panic.ips").outcome, ReportOutcome::notOfKind);
  EXPECT_EQ(parser.readCrashReport(folder + "/latin1.crash").outcome, ReportOutcome::unreadable);
  EXPECT_EQ(parser.readCrashReport(folder + "/gone.crash").outcome, ReportOutcome::unreadable);
  std::vector<std::string> errors;
  for (const std::string& line : m_log.lines()) {
    if (line.rfind("error: ", 0) == 0) {
      errors.push_back(line);
    }
  }
  // panic.ips adds no line here, since a report without an application is logged at debug level.
  // The other two share an outcome and differ only in their message.
  EXPECT_THAT(errors, ElementsAre("error: Error: Failed to load the report " + folder +
                                      "/latin1.crash.",
                                  "error: Error: Crash report " + folder +
                                      "/gone.crash does not exist."));
}

// The platform's answers: signing times of trusted files, nothing for a FIFO.
class PlatformCodeFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "signing times need files that belong to root; run the tests as root";
    }
    platform::security::control::Reset();
  }
  void TearDown() override { platform::security::control::Reset(); }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(PlatformCodeFactsTest, SigningTimesComeFromThePlatformAndAFifoIsNeverOpened) {
  const std::string bundle = m_root.Path() + "/Applications/Example.app";
  const std::string executable = bundle + "/Contents/MacOS/Example";
  const std::string unsigned_ = bundle + "/Contents/MacOS/Unsigned";
  const std::string fifo = m_root.Path() + "/fifo";
  WriteFile(executable, "code", 0755);
  WriteFile(unsigned_, "code", 0755);
  WriteFile(bundle + "/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>NSHumanReadableCopyright</key>"
            "<string>© Example</string></dict></plist>");
  // Opening a FIFO for reading normally blocks until a writer comes, so code that opened it would
  // hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // 2024-01-15 10:00:00.250 UTC.
  platform::security::control::SetSigningTime(executable,
                                              kJan15 / 1000.0 + 0.25 - kCFAbsoluteTimeIntervalSince1970);

  Pelmora::PlatformCodeFacts facts;
  // The platform counts seconds from 2001, so the time set above is 1705312800.25 - 978307200 =
  // 727005600.25, which has to come back as milliseconds since 1970.
  EXPECT_EQ(facts.signingTime(executable), kJan15 + 250);
  EXPECT_EQ(facts.signingTime(unsigned_), 0u);
  EXPECT_EQ(facts.signingTime(fifo), 0u);
  EXPECT_EQ(facts.signingTime(m_root.Path() + "/none"), 0u);
  EXPECT_EQ(facts.copyright(executable), "© Example");
  EXPECT_EQ(facts.copyright(fifo), std::nullopt);
  EXPECT_THAT(m_log.lines(),
              ElementsAre("debug: Failed to get timestamp infomation for " + unsigned_ + ".",
                          "debug: The code at " + fifo +
                              " is not a regular file; its signature is not read.",
                          "debug: Failed to find any file at " + m_root.Path() + "/none."));

  // Through the parser: a report whose procPath names the FIFO.
  const auto info = CrashReportParser().parseCrashText("/r/a.ips",
                                                       "{\"procPath\":\"" + fifo + "\"}");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->appTimeStamp, 0u);
}

}  // namespace
