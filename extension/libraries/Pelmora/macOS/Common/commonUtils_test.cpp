// The common layer's shared operations: listings, caches, report blocks, users, property lists,
// disk names, processes and the processor family.
#include "Common/commonUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/fileAccess.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::CFRef;
using Pelmora::CommonUtils;
using telemetry::testing::MakeFolders;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string XmlList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}

std::string Names(const std::vector<std::string>& paths, const std::string& root) {
  std::string text;
  for (const std::string& path : paths) {
    text += (text.empty() ? "" : " ") + path.substr(root.size() + 1);
  }
  return text;
}

class CommonUtilsTest : public ::testing::Test {
 protected:
  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

TEST_F(CommonUtilsTest, GetFilesListsRegularFilesByEndingFolderByFolder) {
  const std::string a = m_root.Path() + "/a";
  const std::string b = m_root.Path() + "/b";
  WriteFile(a + "/one.ips", "");
  WriteFile(a + "/two.crash", "");
  WriteFile(a + "/three.IPS", "");            // the test is case-sensitive
  WriteFile(a + "/.hidden.ips", "");          // hidden
  WriteFile(a + "/sub/deep.ips", "");         // not entered
  MakeFolders(a + "/folder.ips");             // a folder
  ASSERT_EQ(mkfifo((a + "/pipe.ips").c_str(), 0600), 0);               // a FIFO
  ASSERT_EQ(symlink((a + "/one.ips").c_str(), (a + "/link.ips").c_str()), 0);  // a link
  WriteFile(b + "/four.ips", "");
  std::vector<std::string> found = CommonUtils::getFiles(
      {".ips", "crash"}, {a, m_root.Path() + "/missing", b});
  // Inside a folder the order is the file system's.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.back(), b + "/four.ips");
  found.pop_back();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(Names(found, m_root.Path()), "a/one.ips a/two.crash");
  EXPECT_THAT(CommonUtils::getFiles({}, {a, b}), IsEmpty());
}

TEST_F(CommonUtilsTest, ACacheRoundTripsInOrderAndCreatesItsFolder) {
  const std::string path = m_root.Path() + "/cache/deep/panic.plist";
  // File names are bytes: one that is not UTF-8 is kept as it is, beside the others.
  const std::vector<std::string> list{"/b/second.panic", "/a/first.panic", "caf\xC3\xA9",
                                      "/u/\xff.hang", "/u/caf\xE9.crash"};
  CommonUtils::cacheStringArray(list, path);
  EXPECT_EQ(CommonUtils::loadCachedStringArray(path), list);
  EXPECT_EQ(ReadFile(path).substr(0, 8), "bplist00");

  // An empty list leaves the file as it was and makes none.
  CommonUtils::cacheStringArray({}, path);
  EXPECT_EQ(CommonUtils::loadCachedStringArray(path), list);
  CommonUtils::cacheStringArray({}, m_root.Path() + "/other.plist");
  EXPECT_FALSE(Pelmora::pathExists(m_root.Path() + "/other.plist"));
}

TEST_F(CommonUtilsTest, ACacheReadsAnyFormatAndRefusesWhatIsNotAListOfTexts) {
  struct Case {
    std::string content;
    std::optional<std::vector<std::string>> expected;
    std::string line;
  };
  const Case cases[] = {
      {XmlList("<array><string>x</string><string>y</string></array>"),
       std::vector<std::string>{"x", "y"}, ""},
      {XmlList("<dict><key>x</key><string>y</string></dict>"), std::nullopt,
       "error: Failed to decode the data for error "},
      {XmlList("<array><string>x</string><integer>1</integer></array>"), std::nullopt,
       "error: Failed to decode the data for error "},
      {XmlList("<array><string>x</string><data>/w==</data></array>"),
       std::vector<std::string>{"x", "\xff"}, ""},
      {"not a list", std::nullopt, "error: Failed to decode the data for error "},
  };
  for (const Case& c : cases) {
    Pelmora::testing::UnifiedLogCapture log;
    const std::string path = m_root.Path() + "/case.plist";
    WriteFile(path, c.content);
    EXPECT_EQ(CommonUtils::loadCachedStringArray(path), c.expected) << c.content;
    if (!c.line.empty()) {
      ASSERT_EQ(log.lines().size(), 1u) << c.content;
      EXPECT_EQ(log.lines()[0].substr(0, c.line.size()), c.line);
    }
  }
}

TEST_F(CommonUtilsTest, ACacheThatIsMissingOrNotARegularFileReadsAsNone) {
  const std::string missing = m_root.Path() + "/missing.plist";
  const std::string fifo = m_root.Path() + "/fifo.plist";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CommonUtils::loadCachedStringArray(missing), std::nullopt);
  // A FIFO neither blocks the reader nor is read.
  EXPECT_EQ(CommonUtils::loadCachedStringArray(fifo), std::nullopt);
  EXPECT_THAT(m_log.lines(), ElementsAre("debug: Cache file " + missing + " does not exist.",
                                         "debug: Failed to load " + fifo));
}

TEST_F(CommonUtilsTest, AWriterKilledBeforeItsRenameLeavesTheOldCacheWhole) {
  const std::string path = m_root.Path() + "/crash.plist";
  CommonUtils::cacheStringArray({"old"}, path);
  const std::string before = ReadFile(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = Pelmora::ReplacementFile::create(path);
    if (file) {
      file->write("half of a new list");
    }
    ::kill(::getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(CommonUtils::loadCachedStringArray(path), std::vector<std::string>{"old"});
}

TEST_F(CommonUtilsTest, ACacheThatCannotBeWrittenIsLogged) {
  const std::string blocker = m_root.Path() + "/file";
  WriteFile(blocker, "");
  CommonUtils::cacheStringArray({"x"}, blocker + "/sub/cache.plist");
  MakeFolders(m_root.Path() + "/dir.plist");
  CommonUtils::cacheStringArray({"x"}, m_root.Path() + "/dir.plist");
  EXPECT_THAT(m_log.lines(),
              ElementsAre("error: Failed to create directory for cache file.",
                          "error: Failed to cache data to file: " + m_root.Path() + "/dir.plist"));
}

TEST(GetJsonBlock, CutsTopLevelBlocksCountingBracesOutsideStrings) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"prose {\"a\":{\"b\":1}} more prose {\"c\":2} tail", {"{\"a\":{\"b\":1}}", "{\"c\":2}"}},
      {"} {\"x\":1}", {"{\"x\":1}"}},
      {"{\"open\":1", {}},
      // A brace inside a string neither closes nor opens a block.
      {"{\"reason\":\"} unbalanced {{\"}{\"next\":1}", {"{\"reason\":\"} unbalanced {{\"}",
                                                          "{\"next\":1}"}},
      {"{\"q\":\"a \\\" } b\"}", {"{\"q\":\"a \\\" } b\"}"}},
      // Quotes between blocks are prose, not strings.
      {"it's \"odd {\"a\":1}", {"{\"a\":1}"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommonUtils::getJsonBlock(c.text), c.blocks) << c.text;
  }
}

TEST_F(CommonUtilsTest, ListUsersGivesTheAccountNamesOfPeople) {
  WriteFile(m_root.Under("/etc/passwd"),
            "root:x:0:0:root:/root:/bin/bash\n"
            "ann:x:1000:1000:Ann Example,,,:/home/ann:/bin/bash\n"
            "svc:x:999:999:Service:/var/svc:/usr/sbin/nologin\n"
            "bob:x:60000:60000::/home/bob:/bin/sh\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
            "broken line\n");
  EXPECT_THAT(CommonUtils::listUsers(), ElementsAre("ann", "bob"));
  EXPECT_THAT(m_log.lines(), IsEmpty());
}

TEST_F(CommonUtilsTest, ListUsersWithoutTheAccountDatabaseIsEmptyAndLogged) {
  // The root's account file is there but is no file: it serves, and cannot be read.
  MakeFolders(m_root.Under("/etc/passwd"));
  EXPECT_THAT(CommonUtils::listUsers(), IsEmpty());
  ASSERT_EQ(m_log.lines().size(), 1u);
  EXPECT_THAT(m_log.lines()[0], ::testing::StartsWith("error: Identity Query failed. "));
}

TEST_F(CommonUtilsTest, AppAttributesComeFromTheBundlesInfoList) {
  const std::string bundle = m_root.Path() + "/Applications/A.app";
  WriteFile(bundle + "/Contents/Info.plist",
            XmlList("<dict><key>NSHumanReadableCopyright</key><string>(c) A</string>"
                    "<key>CFBundleShortVersionString</key><integer>7</integer></dict>"));
  const std::vector<std::string> keys{"NSHumanReadableCopyright", "CFBundleShortVersionString",
                                      "CFBundleVersion"};
  const auto attributes = CommonUtils::getAppAttributes(keys, bundle + "/Contents/MacOS/A");
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"NSHumanReadableCopyright", "(c) A"},
                            {"CFBundleShortVersionString", ""}}));
  EXPECT_THAT(CommonUtils::getAppAttributes(keys, m_root.Path() + "/bin/tool"), IsEmpty());
  // The bundle is a component named "<name>.app", not the first ".app" of the text: a tool in
  // "web.application" reads nothing of "web.app".
  WriteFile(m_root.Path() + "/opt/web.app/Contents/Info.plist",
            XmlList("<dict><key>NSHumanReadableCopyright</key><string>(c) web</string></dict>"));
  EXPECT_THAT(CommonUtils::getAppAttributes(keys, m_root.Path() + "/opt/web.application/bin/tool"),
              IsEmpty());

  CFRef<CFStringRef> copyright = Pelmora::makeCFString("NSHumanReadableCopyright");
  const void* values[] = {copyright.get(), kCFBooleanTrue};
  CFRef<CFArrayRef> objects(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
  CFRef<CFStringRef> path = Pelmora::makeCFString(bundle + "/Contents/MacOS/A");
  CFRef<CFDictionaryRef> platform = CommonUtils::getAppAttributes(objects.get(), path.get());
  EXPECT_EQ(Pelmora::stringFrom(Pelmora::dictionaryValue(platform.get(),
                                                         "NSHumanReadableCopyright")),
            "(c) A");
  EXPECT_EQ(CFDictionaryGetCount(platform.get()), 1);
}

TEST_F(CommonUtilsTest, PropertyListsAreReadOnlyFromRegularFilesOfDictionaries) {
  const std::string secret = m_root.Path() + "/secret.plist";
  WriteFile(secret, XmlList("<dict><key>k</key><string>root's</string></dict>"));
  const std::string link = m_root.Path() + "/Evil.app/Contents/Info.plist";
  MakeFolders(m_root.Path() + "/Evil.app/Contents");
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string fifo = m_root.Path() + "/Pipe.app/Contents/Info.plist";
  MakeFolders(m_root.Path() + "/Pipe.app/Contents");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string array = m_root.Path() + "/array.plist";
  WriteFile(array, XmlList("<array><string>k</string></array>"));
  const std::string junk = m_root.Path() + "/junk.plist";
  WriteFile(junk, "junk");

  EXPECT_THAT(CommonUtils::getAppAttributes({"k"}, m_root.Path() + "/Evil.app/x"), IsEmpty());
  EXPECT_THAT(CommonUtils::getAppAttributes({"k"}, m_root.Path() + "/Pipe.app/x"), IsEmpty());
  EXPECT_EQ(CFDictionaryGetCount(CommonUtils::getPlistAttributes({"k"}, array).get()), 0);
  EXPECT_EQ(CFDictionaryGetCount(CommonUtils::getPlistAttributes({"k"}, junk).get()), 0);
  EXPECT_EQ(CFDictionaryGetCount(CommonUtils::getPlistAttributes({"k"}, secret).get()), 1);
  EXPECT_THAT(m_log.lines(),
              ElementsAre("debug: Plist file " + array + " cannot be parsed to dictionary.",
                          "error: Failed to parse the plist data for " + junk));
}

TEST(DeviceName, GivesTheWholeDiskOfAPartition) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/dev/disk3s1s1", "disk3"}, {"/dev/disk1s2", "disk1"}, {"/dev/disk1", "disk1"},
      {"/dev/disk0", "disk0"},     {"/DEV/DISK12S3", "DISK12"}, {"/dev/diskX", std::nullopt},
      {"/dev/rdisk1", std::nullopt}, {"disk1", std::nullopt},   {"", std::nullopt},
      // A mount's source text of any length (a user's own mount may name anything).
      {"/dev/disk3" + std::string(200000, 's') + "1", "disk3"},
      {"/dev/disk3" + std::string(200000, 's'), std::nullopt},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(CommonUtils::deviceName(path), name) << path;
  }
}

TEST_F(CommonUtilsTest, ProcessesTranslationAndProcessorFamily) {
  EXPECT_THAT(CommonUtils::processList(), Contains(static_cast<int32_t>(getpid())));
  EXPECT_EQ(CommonUtils::runningOnRosetta(), false);
  const Pelmora::processorType type;
  EXPECT_NE(type.value(), Pelmora::processorType::unknown);
  ASSERT_EQ(m_log.lines().size(), 2u);
  EXPECT_EQ(m_log.lines()[0], "info: Determining ProcessorType using API.");
  EXPECT_THAT(m_log.lines()[1], ::testing::StartsWith("info: ProcessorType is "));
}

TEST(LaunchdPaths, MembersInOrderAndByExactText) {
  std::vector<std::string> values;
  for (const auto member : Pelmora::LaunchdPaths::all()) {
    values.emplace_back(Pelmora::LaunchdPaths::value(member));
  }
  EXPECT_THAT(values, ElementsAre("/System/Library/LaunchDaemons", "/Library/LaunchDaemons",
                                  "/System/Library/LaunchAgents", "/Library/LaunchAgents",
                                  "/Library/Apple/System/Library/LaunchDaemons",
                                  "/Library/Apple/System/Library/LaunchAgents"));
  EXPECT_EQ(Pelmora::LaunchdPaths::from("/Library/LaunchAgents"),
            Pelmora::LaunchdPaths::launchAgentsDir);
  EXPECT_EQ(Pelmora::LaunchdPaths::from("/Library/LaunchAgents/"), std::nullopt);
}

TEST(PerformanceDictionary, ListsOnlyTheValidEntriesAtMostThree) {
  device_perf_event_t record{};
  record.gpu_count = 5;
  record.battery_count = 1;
  std::snprintf(record.gpu_utilization[2].model, sizeof(record.gpu_utilization[2].model), "GPU 3");
  record.memory_info.total_physical = 1u << 30;
  CFRef<CFDictionaryRef> dictionary = CommonUtils::dictionary(record);
  EXPECT_EQ(CFDictionaryGetCount(dictionary.get()), 9);
  auto gpus = static_cast<CFArrayRef>(Pelmora::dictionaryValue(dictionary.get(), "gpu_utilization"));
  auto batteries =
      static_cast<CFArrayRef>(Pelmora::dictionaryValue(dictionary.get(), "battery_info"));
  ASSERT_NE(gpus, nullptr);
  ASSERT_NE(batteries, nullptr);
  EXPECT_EQ(CFArrayGetCount(gpus), 3);
  EXPECT_EQ(CFArrayGetCount(batteries), 1);
  auto third = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(gpus, 2));
  EXPECT_EQ(Pelmora::stringFrom(Pelmora::dictionaryValue(third, "model")), "GPU 3");
  auto memory = static_cast<CFDictionaryRef>(Pelmora::dictionaryValue(dictionary.get(),
                                                                      "memory_info"));
  int64_t physical = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(Pelmora::dictionaryValue(memory, "total_physical")),
                   kCFNumberSInt64Type, &physical);
  EXPECT_EQ(physical, 1 << 30);
}

}  // namespace
