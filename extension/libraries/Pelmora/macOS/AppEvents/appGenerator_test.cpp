// The application inventory: which folders count as applications, what is read from them, and
// how the inventory file is kept.
#include "AppEvents/appGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppGenerator;
using Pelmora::AppInfo;
using Pelmora::testing::InfoPlist;
using Pelmora::testing::MakeBundle;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace oslog = platform::oslog::control;

// Keeps the order and the duplicates of the inventory, since the tests check both. An entry
// without "app_path" makes at() throw, which fails the test instead of hiding the entry.
std::vector<std::string> Paths(const std::vector<AppInfo>& apps) {
  std::vector<std::string> paths;
  for (const AppInfo& app : apps) {
    paths.push_back(app.properties.at("app_path"));
  }
  return paths;
}

// Each test gets its own fixture, so bundles, accounts and the cache folder of one test do not
// reach another. The log is captured because several rules of the generator show only as a message
// or as silence.
class AppGeneratorTest : public ::testing::Test {
 protected:
  // Resets before it starts the capture, so a test may call it again midway to drop the messages
  // gathered so far.
  void SetUp() override {
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
  }
  void TearDown() override { oslog::Reset(); }

  std::string Cache() const { return m_root.Path() + "/cache"; }
  // Only the texts are returned, in the order they were captured; a test built on this does not
  // check the level of a message.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : oslog::Captured()) {
      messages.push_back(entry.message);
    }
    return messages;
  }

  TestRoot m_root;
};

// Zed.app is created before Alpha.app, so creation order cannot pass for name order. The order is
// by bytes: "Z" (0x5A) comes before "w" (0x77), which puts webapp after Zed.app. A folder that is
// searched further comes before what it holds, as webapp does before Nested.app.
TEST_F(AppGeneratorTest, ListsBundlesOfTheSystemFoldersThenOfEachAccountsHome) {
  const std::string apps = m_root.Under("/Applications");
  MakeBundle(apps + "/Zed.app");
  MakeBundle(apps + "/Alpha.app");
  MakeBundle(apps + "/Alpha.app/Contents/Helpers/Inner.app");  // inside a bundle
  MakeBundle(apps + "/Utilities/Tool.app");
  MakeBundle(apps + "/webapp");  // no dot, no package: listed and searched further
  MakeBundle(apps + "/webapp/Nested.app");
  MakeBundle(apps + "/Kit.framework/Hidden.app");  // inside a package
  MakeBundle(apps + "/.Secret.app");
  // Has the right name and a Contents folder but no Info.plist, so it must be missing from the
  // result.
  telemetry::testing::MakeFolders(apps + "/NoList.app/Contents");
  // The link points to a bundle that is listed under its own path; if links were followed,
  // Link.app would appear as well.
  ASSERT_EQ(::symlink((apps + "/Zed.app").c_str(), (apps + "/Link.app").c_str()), 0);
  MakeBundle(m_root.Under("/System/Applications/Calculator.app"));
  MakeBundle(m_root.Under("/Users/Shared/Applications/Shared.app"));
  const std::string alice = m_root.Path() + "/home/alice";
  const std::string bob = m_root.Path() + "/home/bob";
  MakeBundle(alice + "/Applications/Mine.app");
  MakeBundle(bob + "/Applications/Bobs.app");
  // The two accounts that add nothing stand between alice and bob, so bob's bundle is found only
  // if passing over an account does not end the round.
  Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, alice},
                                           {"daemon", 1, m_root.Path() + "/home/daemon"},
                                           {"nohome", 1003, ""},
                                           {"bob", 1002, bob}});
  // The bundle exists on disk, so its absence below comes from the account being passed over and
  // not from an empty folder.
  MakeBundle(m_root.Path() + "/home/daemon/Applications/System.app");  // not a person

  AppGenerator generator(Cache());
  EXPECT_THAT(Paths(generator.genApps()),
              ElementsAre(apps + "/Alpha.app", apps + "/Utilities/Tool.app",
                          apps + "/Zed.app", apps + "/webapp", apps + "/webapp/Nested.app",
                          m_root.Under("/System/Applications/Calculator.app"),
                          m_root.Under("/Users/Shared/Applications/Shared.app"),
                          alice + "/Applications/Mine.app", bob + "/Applications/Bobs.app"));
  EXPECT_EQ(generator.appContext()[0].properties.at("app_plist"),
            apps + "/Alpha.app/Contents/Info.plist");
}

// ElementsAre also checks the count, so removing duplicates anywhere in the search would fail
// here.
TEST_F(AppGeneratorTest, AHomeThatTwoAccountsShareIsListedTwice) {
  const std::string home = m_root.Path() + "/home/shared";
  MakeBundle(home + "/Applications/One.app");
  Pelmora::testing::WriteAccounts(m_root, {{"first", 1001, home}, {"second", 1002, home}});
  AppGenerator generator(Cache());
  EXPECT_THAT(Paths(generator.genApps()),
              ElementsAre(home + "/Applications/One.app", home + "/Applications/One.app"));
}

TEST_F(AppGeneratorTest, FactsComeFromTheInfoListAsText) {
  struct Case {
    const char* what;
    std::string list;  // the Info.plist's content
    std::map<std::string, std::string> facts;  // the properties beside the two paths
  };
  const std::vector<Case> cases = {
      {"three texts", InfoPlist("2.1", "210", "© Maker"),
       {{"bundle_short_version", "2.1"}, {"bundle_version", "210"}, {"copyright", "© Maker"}}},
      {"a number and no copyright",
       "<plist><dict><key>CFBundleShortVersionString</key><string>YES</string>"
       "<key>CFBundleVersion</key><integer>7</integer></dict></plist>",
       {{"bundle_short_version", "1"}, {"bundle_version", ""}, {"copyright", ""}}},
      {"no and false",
       "<plist><dict><key>CFBundleShortVersionString</key><string>No</string>"
       "<key>CFBundleVersion</key><string>FALSE</string>"
       "<key>NSHumanReadableCopyright</key><true/></dict></plist>",
       {{"bundle_short_version", "0"}, {"bundle_version", "0"}, {"copyright", ""}}},
      {"an empty dictionary", "<plist><dict/></plist>",
       {{"bundle_short_version", ""}, {"bundle_version", ""}, {"copyright", ""}}},
      {"not a property list", "this is no list", {}},
      {"an array", "<plist><array/></plist>", {}},
  };
  for (const Case& c : cases) {
    // The case's description doubles as the bundle's name, as in "no and false.app", so
    // descriptions must be unique and free of slashes.
    WriteFile(m_root.Under("/Applications/") + c.what + ".app/Contents/Info.plist", c.list);
  }
  const std::vector<AppInfo> apps = AppGenerator(Cache()).genApps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bundle = m_root.Under("/Applications/") + c.what + ".app";
    std::map<std::string, std::string> expected = c.facts;
    expected["app_path"] = bundle;
    expected["app_plist"] = bundle + "/Contents/Info.plist";
    // Compares whole entries, so an extra property fails as surely as a missing or wrong one.
    EXPECT_THAT(apps, ::testing::Contains(AppInfo{expected}));
  }
}

TEST_F(AppGeneratorTest, AnInfoListThatIsALinkIsNotRead) {
  const std::string bundle = m_root.Under("/Applications/Sneaky.app");
  WriteFile(m_root.Path() + "/private.plist", InfoPlist("9", "9", "secret"));
  telemetry::testing::MakeFolders(bundle + "/Contents");
  ASSERT_EQ(::symlink((m_root.Path() + "/private.plist").c_str(),
                      (bundle + "/Contents/Info.plist").c_str()),
            0);
  AppGenerator generator(Cache());
  const auto apps = generator.genApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].properties.count("copyright"), 0u);
}

TEST_F(AppGeneratorTest, TheInventoryFileIsReplacedWholeAndReadBack) {
  MakeBundle(m_root.Under("/Applications/One.app"), "1.0", "100", "c");
  AppGenerator generator(Cache());
  const std::vector<AppInfo> apps = generator.genApps();
  const std::string file = Cache() + "/apps.plist";
  // rfind with position 0 can match only at the start, so this asks whether the file begins with
  // the mark of a binary property list.
  EXPECT_EQ(ReadFile(file).rfind("bplist00", 0), 0u);

  // A second generator has no inventory of its own yet, so what it returns must have come from the
  // file.
  AppGenerator reader(Cache());
  const auto cached = reader.retrieveCachedAppSearchResult();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, apps);
  EXPECT_EQ(reader.appContext(), apps);

  // An empty scan leaves the file of the earlier one.
  std::filesystem::remove_all(m_root.Under("/Applications"));
  const std::string before = ReadFile(file);
  // The reader holds One.app from the cache at this point. Its folder is now gone rather than
  // unreadable, so the entry drops out instead of being kept.
  EXPECT_TRUE(reader.genApps().empty());
  EXPECT_EQ(ReadFile(file), before);
  // One entry in the cache folder means that no temporary file was left beside the inventory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Cache()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AppGeneratorTest, AnInventoryFileOfAnotherShapeOrNoneGivesNothing) {
  // The file field has three states: no value leaves the path missing, an empty text puts a folder
  // there, and other text becomes the file's content. No value in logged means that nothing at all
  // may be logged.
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"a number value",
       "<plist><array><dict><key>app_path</key><integer>1</integer></dict></array></plist>",
       "Error: Exception happened when decoding cache file."},
      {"a dictionary", "<plist><dict/></plist>",
       "Error: Exception happened when decoding cache file."},
      {"a folder", std::string(), "Failed to load the cache file " + Cache() + "/apps.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh capture
    // SetUp renews the log only; the test root stays the same, so the previous case's file or
    // folder has to be removed by hand.
    std::filesystem::remove_all(Cache());
    if (c.file && c.file->empty()) {
      telemetry::testing::MakeFolders(Cache() + "/apps.plist");
    } else if (c.file) {
      WriteFile(Cache() + "/apps.plist", *c.file);
    }
    AppGenerator generator(Cache());
    EXPECT_FALSE(generator.retrieveCachedAppSearchResult());
    if (c.logged) {
      EXPECT_THAT(Messages(), ElementsAre(*c.logged));
    } else {
      EXPECT_THAT(Messages(), ElementsAre());
    }
  }
}

// The search itself does not depend on the cache: the bundle is still returned. One message comes
// from the retrieval and one from the write after the search.
TEST_F(AppGeneratorTest, WithoutACacheFolderBothCacheOperationsSaySo) {
  MakeBundle(m_root.Under("/Applications/One.app"));
  Pelmora::testing::WriteAccounts(m_root, {});
  AppGenerator generator("");
  EXPECT_FALSE(generator.retrieveCachedAppSearchResult());
  EXPECT_EQ(generator.genApps().size(), 1u);
  EXPECT_THAT(Messages(), ElementsAre("Error: The app list cache path is not set.",
                                      "Error: The app list cache path is not set."));
}

// "Churn" sorts before "Stable", so in name order the search meets the vanishing folders first; if
// one of them ended it, stable bundles would be missing. The churn folders hold no Info.plist and
// their names do not end in "app", so they are never listed themselves.
TEST_F(AppGeneratorTest, AnEntryThatVanishesDuringTheSearchEndsNothing) {
  const std::string apps = m_root.Under("/Applications");
  std::vector<std::string> stable;
  for (int i = 0; i < 100; ++i) {
    stable.push_back(apps + "/Stable" + std::to_string(i) + ".app");
    MakeBundle(stable.back());
  }
  Pelmora::testing::WriteAccounts(m_root, {});
  // Folders that come and go while the search runs: between the folder's listing and their
  // status.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      for (int i = 0; i < 100; ++i) {
        ::mkdir((apps + "/Churn" + std::to_string(i)).c_str(), 0755);
      }
      for (int i = 0; i < 100; ++i) {
        ::rmdir((apps + "/Churn" + std::to_string(i)).c_str());
      }
    }
  });
  AppGenerator generator(Cache());
  for (int pass = 0; pass < 50; ++pass) {
    const std::vector<std::string> found = Paths(generator.genApps());
    ASSERT_THAT(found, ::testing::IsSupersetOf(stable)) << "pass " << pass;
  }
  // The loop ends only on this flag, so it must be set before the join, which would otherwise wait
  // forever.
  done = true;
  churn.join();
}

// Both links lead to a real bundle or its Contents, so following either one would add an entry.
// Borrowed.app sorts before Real.app, so the result also shows that the search goes on after a
// refused bundle.
TEST_F(AppGeneratorTest, NoLinkBelowAHomeFolderIsFollowed) {
  const std::string alice = m_root.Path() + "/home/alice";
  const std::string bob = m_root.Path() + "/home/bob";
  const std::string elsewhere = m_root.Path() + "/elsewhere";
  MakeBundle(elsewhere + "/Private.app", "9", "9", "private");
  MakeBundle(bob + "/Applications/Real.app");
  telemetry::testing::MakeFolders(alice);
  // alice's Applications folder names another folder; bob's bundle takes its Contents from one.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (alice + "/Applications").c_str()), 0);
  telemetry::testing::MakeFolders(bob + "/Applications/Borrowed.app");
  ASSERT_EQ(::symlink((elsewhere + "/Private.app/Contents").c_str(),
                      (bob + "/Applications/Borrowed.app/Contents").c_str()),
            0);
  Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, alice}, {"bob", 1002, bob}});
  EXPECT_THAT(Paths(AppGenerator(Cache()).genApps()),
              ElementsAre(bob + "/Applications/Real.app"));
}

// The bytes 0xFF and 0xFE never occur in UTF-8, so this path cannot be stored as property list
// text and takes the data form instead. They also sort after "P", which puts the odd bundle last.
TEST_F(AppGeneratorTest, ABundlePathThatIsNotUtf8IsKeptInTheInventoryFile) {
  const std::string odd = m_root.Under("/Applications/\xff\xfe.app");
  MakeBundle(odd, "1.0", "1", "odd");
  MakeBundle(m_root.Under("/Applications/Plain.app"));
  Pelmora::testing::WriteAccounts(m_root, {});
  AppGenerator generator(Cache());
  const std::vector<AppInfo> apps = generator.genApps();
  ASSERT_THAT(Paths(apps), ElementsAre(m_root.Under("/Applications/Plain.app"), odd));
  // A fresh run reads back the same inventory, byte for byte.
  const auto cached = AppGenerator(Cache()).retrieveCachedAppSearchResult();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, apps);
}

TEST_F(AppGeneratorTest, ASearchListsABoundedNumberOfBundlesAndSaysSoOnce) {
  const std::string alice = m_root.Path() + "/home/alice";
  // The loop includes its upper limit and so makes one bundle more than the bound. Starting at
  // 100000 gives every name six digits, so name order equals number order: with a bound of 2000
  // the names run from 100000 to 102000, and 101999 is the last one listed.
  for (size_t i = 0; i <= AppGenerator::kBundlesPerSearch; ++i) {
    MakeBundle(alice + "/Applications/" + std::to_string(100000 + i) + ".app");
  }
  MakeBundle(m_root.Under("/Applications/System.app"));
  Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, alice}});
  AppGenerator generator(Cache());
  // Both scans use the same generator because it remembers which folders it has already reported;
  // a new one would log again.
  for (int scan = 0; scan < 2; ++scan) {
    const std::vector<std::string> paths = Paths(generator.genApps());
    // The extra one is System.app: the bound applies to each top folder separately. On the second
    // scan the count also shows that entries kept from the previous inventory neither repeat the
    // found ones nor lift the total above the bound.
    ASSERT_EQ(paths.size(), AppGenerator::kBundlesPerSearch + 1);
    EXPECT_EQ(paths.front(), m_root.Under("/Applications/System.app"));
    EXPECT_EQ(paths.back(), alice + "/Applications/" +
                                std::to_string(100000 + AppGenerator::kBundlesPerSearch - 1) +
                                ".app");
  }
  EXPECT_THAT(Messages(), ElementsAre("The search of " + alice + "/Applications ends after " +
                                      std::to_string(AppGenerator::kBundlesPerSearch) +
                                      " applications; what lies beyond is not listed."));
}

}  // namespace
