// The install history reader: which entries are operating-system installs, what the cache holds
// and when it is written.
#include "systemUpdateEventGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/cfUtils.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::SystemUpdateEventGenerator;
using Pelmora::SystemUpdateEventType;
using Pelmora::SystemUpdateInfo;
using Pelmora::SystemUpdateInfoSet;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::UnorderedElementsAre;
namespace oslog = platform::oslog::control;

// Values go into the XML unescaped, so they must not contain "&" or "<". Without a displayVersion
// the key is left out entirely, which is not the same as an empty string element.
struct HistoryEntry {
  std::string processName;
  std::string displayName;
  std::optional<std::string> displayVersion;
  std::string date;        // ISO 8601 in a <date>, or the text of a <string> when dateAsText
  bool dateAsText = false;
};

// The XML form serves for the history and also for hand-written cache files: the decoder accepts
// it although the generator itself stores the binary form.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
         "\n</plist>\n";
}

std::string History(const std::vector<HistoryEntry>& entries) {
  std::string body = "<array>\n";
  for (const HistoryEntry& e : entries) {
    body += "<dict><key>processName</key><string>" + e.processName +
            "</string><key>displayName</key><string>" + e.displayName + "</string>";
    if (e.displayVersion) {
      body += "<key>displayVersion</key><string>" + *e.displayVersion + "</string>";
    }
    // The conditional is evaluated before the append, so exactly one whole date element is added.
    // The text form keeps the same key and characters and differs only in the value's type.
    body += e.dateAsText ? "<key>date</key><string>" + e.date + "</string>"
                         : "<key>date</key><date>" + e.date + "</date>";
    body += "</dict>\n";
  }
  return Plist(body + "</array>");
}

// 2024-01-15T10:00:00Z and 2024-03-01T08:30:00Z in milliseconds since 1970.
constexpr uint64_t kJanuary = 1705312800000;
// 46 days less 90 minutes after kJanuary, 2024 being a leap year: 46 * 86400 - 5400 = 3969000
// seconds.
constexpr uint64_t kMarch = 1709281800000;

class SystemUpdateEventGeneratorTest : public ::testing::Test {
 protected:
  // Also called by hand inside the case loops below, where it drops the lines captured for earlier
  // cases.
  void SetUp() override {
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
  }
  void TearDown() override { oslog::Reset(); }

  // The generator takes no history path, so the file must lie where the test root maps the fixed
  // system path. The cache folder, by contrast, is handed to the constructor.
  void WriteHistory(const std::vector<HistoryEntry>& entries) {
    WriteFile(m_root.Under("/Library/Receipts/InstallHistory.plist"), History(entries));
  }
  std::string CacheFolder() const { return m_root.Path() + "/cache"; }
  std::string CacheFile() const { return CacheFolder() + "/SystemInstall.plist"; }
  // rfind with position 0 can match only at the start of a message, so a prefix that occurs
  // further inside does not count.
  bool Logged(const std::string& prefix) const {
    const auto entries = oslog::Captured();
    return std::any_of(entries.begin(), entries.end(), [&](const oslog::Entry& e) {
      return e.message.rfind(prefix, 0) == 0;
    });
  }

  // The framework builds a new fixture for each test, so histories and caches do not leak between
  // tests; the cases of a loop inside one test do share them.
  TestRoot m_root;
};

// Eight entries leave two installs. The repeated 14.2 collapses in the set, and the others fail
// one condition each: title prefix, its case, process name, date type, and a date one second
// before 1970. The entry without a version stays, with an empty revision.
TEST_F(SystemUpdateEventGeneratorTest, KeepsOnlyOperatingSystemInstallsOfTheSoftwareUpdater) {
  WriteHistory({
      {"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"},
      {"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"},  // the same
      {"softwareupdated", "macOS Sonoma 14.4", std::nullopt, "2024-03-01T08:30:00Z"},
      {"softwareupdated", "Safari 17.3", "17.3", "2024-01-15T10:00:00Z"},
      {"softwareupdated", "MACOS Sonoma 14.3", "14.3", "2024-01-15T10:00:00Z"},
      {"installer", "macOS Sonoma 14.3", "14.3", "2024-01-15T10:00:00Z"},
      {"softwareupdated", "macOS text date", "1", "2024-01-15T10:00:00Z", true},
      {"softwareupdated", "macOS before 1970", "1", "1969-12-31T23:59:59Z"},
  });
  SystemUpdateEventGenerator generator(CacheFolder());
  EXPECT_THAT(generator.genSystemUpdateInfos(),
              UnorderedElementsAre(
                  SystemUpdateInfo{SystemUpdateEventType::install, kJanuary, "macOS Sonoma 14.2",
                                   "14.2"},
                  SystemUpdateInfo{SystemUpdateEventType::install, kMarch, "macOS Sonoma 14.4",
                                   ""}));
  EXPECT_TRUE(generator.commit());
  EXPECT_TRUE(generator.genSystemUpdateInfos().empty());
  // The cache is a binary list, replaced whole: nothing else is left in its folder.
  EXPECT_EQ(ReadFile(CacheFile()).rfind("bplist00", 0), 0u);
  // A temporary file left behind by the replacement would raise this count to 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(CacheFolder()),
                          std::filesystem::directory_iterator()),
            1);
}

// A restart is played by a new generator over the same folder: the memory copy goes with the old
// object, so only what commit() wrote to the file carries over.
TEST_F(SystemUpdateEventGeneratorTest, InstallsNotCommittedComeAgainAfterARestart) {
  WriteHistory({{"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"}});
  {
    SystemUpdateEventGenerator interrupted(CacheFolder());
    EXPECT_EQ(interrupted.genSystemUpdateInfos().size(), 1u);
    // The process ends before the install was delivered: nothing was stored.
  }
  SystemUpdateEventGenerator next(CacheFolder());
  EXPECT_EQ(next.genSystemUpdateInfos().size(), 1u);
  EXPECT_TRUE(next.commit());
  SystemUpdateEventGenerator afterCommit(CacheFolder());
  EXPECT_TRUE(afterCommit.genSystemUpdateInfos().empty());

  // A later install is new; the stored set is the whole current history.
  WriteHistory({{"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"},
                {"softwareupdated", "macOS Sonoma 14.4", "14.4", "2024-03-01T08:30:00Z"}});
  // This generator already holds its cache in memory, but the history is read again at each call,
  // so the added entry shows up without a restart.
  EXPECT_THAT(afterCommit.genSystemUpdateInfos(),
              UnorderedElementsAre(SystemUpdateInfo{SystemUpdateEventType::install, kMarch,
                                                    "macOS Sonoma 14.4", "14.4"}));
  EXPECT_TRUE(afterCommit.commit());
  auto stored = SystemUpdateEventGenerator::decodeCache(ReadFile(CacheFile()), nullptr);
  ASSERT_TRUE(stored);
  // Only one install was new, yet two are stored: writing just the new ones would report 14.2
  // again after a restart.
  EXPECT_EQ(stored->size(), 2u);
}

// The history holds one install throughout, so fresh is 0 only if the cache decodes to that very
// install. A stored uninstall is valid but differs in type, which is part of equality, so the
// install still counts as new.
TEST_F(SystemUpdateEventGeneratorTest, ARejectedCacheCountsAsEmptyAndIsRewritten) {
  const std::string entry =
      "<dict><key>type</key><integer>%TYPE%</integer><key>timestamp</key>%TS%"
      "<key>title</key><string>macOS Sonoma 14.2</string>"
      "<key>revisionNumber</key><string>14.2</string></dict>";
  // The lengths 6 and 4 are those of the two placeholders. The timestamp comes with its own
  // element, so that a case can change its type as well as its value.
  auto cache = [&](const std::string& type, const std::string& timestamp) {
    std::string e = entry;
    e.replace(e.find("%TYPE%"), 6, type);
    e.replace(e.find("%TS%"), 4, timestamp);
    return Plist("<array>" + e + "</array>");
  };
  // Has to equal kJanuary, the history entry's date in milliseconds; otherwise the first case
  // would find the install new.
  const std::string ts = "<integer>1705312800000</integer>";
  struct Case {
    const char* what;
    std::string file;
    bool accepted;
    size_t fresh;  // installs of the history that count as new
  };
  const std::vector<Case> cases = {
      {"the install stored", cache("0", ts), true, 0},
      {"an uninstall stored", cache("1", ts), true, 1},
      {"type 2", cache("2", ts), false, 1},
      {"negative time", cache("0", "<integer>-1</integer>"), false, 1},
      {"time as a real", cache("0", "<real>1.5</real>"), false, 1},
      {"time as text", cache("0", "<string>1</string>"), false, 1},
      {"missing title",
       Plist("<array><dict><key>type</key><integer>0</integer><key>timestamp</key>" + ts +
             "<key>revisionNumber</key><string>1</string></dict></array>"),
       false, 1},
      {"not an array", Plist("<dict/>"), false, 1},
      {"not a property list", "garbage", false, 1},
  };
  WriteHistory({{"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A decode failure captured for an earlier case would otherwise satisfy Logged for the later
    // ones.
    SetUp();  // a fresh capture
    WriteFile(CacheFile(), c.file);
    // A generator reads its cache file only once, so each case needs its own, built after the file
    // is in place.
    SystemUpdateEventGenerator generator(CacheFolder());
    const auto fresh = generator.genSystemUpdateInfos();
    EXPECT_EQ(fresh.size(), c.fresh);
    EXPECT_EQ(Logged("Fail decode cache data "), !c.accepted);
    generator.commit();
    if (!c.accepted) {
      // The rejected file must have been replaced by a readable one, or every later start would
      // report the install again.
      EXPECT_TRUE(SystemUpdateEventGenerator::decodeCache(ReadFile(CacheFile()), nullptr));
    }
  }
}

// One generator with a committed install goes through all cases. Were an unreadable history taken
// for a current set and stored, the install would come back as new once the history was readable
// again.
TEST_F(SystemUpdateEventGeneratorTest, AMissingOrBrokenHistoryGivesNothingAndKeepsTheCache) {
  WriteHistory({{"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"}});
  SystemUpdateEventGenerator generator(CacheFolder());
  ASSERT_EQ(generator.genSystemUpdateInfos().size(), 1u);
  ASSERT_TRUE(generator.commit());
  const std::string stored = ReadFile(CacheFile());

  struct Case {
    const char* what;
    std::optional<std::string> history;
    const char* logged;
  };
  // A null logged means the case checks no message: the last two are valid property lists of the
  // wrong shape, which yield an empty set and not a failure.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "The install history plist "},
      {"not a property list", "<plist><array><dict>", "Error reading install history plist: "},
      {"a dictionary", Plist("<dict/>"), nullptr},
      {"an array holding a text", Plist("<array><string>x</string></array>"), nullptr},
  };
  const std::string path = m_root.Under("/Library/Receipts/InstallHistory.plist");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh capture
    // Removed first so that the missing case really finds no file; the first round deletes the
    // history written at the top of the test.
    std::filesystem::remove(path);
    if (c.history) {
      WriteFile(path, *c.history);
    }
    EXPECT_TRUE(generator.genSystemUpdateInfos().empty());
    // With nothing new there is nothing pending, and commit() counts that as success.
    EXPECT_TRUE(generator.commit());
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged));
    }
    EXPECT_EQ(ReadFile(CacheFile()), stored);
  }
}

// A folder cannot be created below a regular file whatever the user's rights, so this fails even
// for root, where a read-only folder might not.
TEST_F(SystemUpdateEventGeneratorTest, WithoutAWritableCacheFolderTheSameInstallsComeEveryTime) {
  WriteHistory({{"softwareupdated", "macOS Sonoma 14.2", "14.2", "2024-01-15T10:00:00Z"}});
  WriteFile(m_root.Path() + "/file", "a file where a folder should be");
  SystemUpdateEventGenerator generator(m_root.Path() + "/file/cache");
  // If a failed write still updated the memory copy, the second round would find 0 installs
  // instead of 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(generator.genSystemUpdateInfos().size(), 1u);
    EXPECT_FALSE(generator.commit());
  }
  EXPECT_TRUE(Logged("Fail to create cache directory "));
}

}  // namespace
